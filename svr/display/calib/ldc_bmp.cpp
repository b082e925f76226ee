/*
 * Converts between an 8-bit grey image in memory and an uncompressed BMP file with a palette.
 * WriteGrayBmp builds the whole file in one buffer and writes it at once; ReadGrayBmp loads the
 * whole file, checks the header fields against the real size and then turns palette colours into
 * grey. In memory the rows run top to bottom without padding, while in the file they are padded
 * and usually stored bottom row first.
 */
#include "display/calib/ldc_bmp.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kPaletteEntries = 256;
// 14 + 40 + 1024 = 1078, the place of the first pixel byte in written files.
constexpr uint32_t kPixelsOffset = kFileHeaderSize + kInfoHeaderSize + kPaletteEntries * 4;
// Larger files are not LDC images; refused before reading them whole.
constexpr uint64_t kMaxFileSize = kPixelsOffset + platform::kMaxImagePixels + 4ull * 65536;

// BMP rows take a multiple of four bytes: a width of 5 gives 8, and a width of 8 stays 8.
uint32_t RowBytes(uint32_t width) { return (width + 3u) & ~3u; }

// BMP numbers are stored low byte first; writing single bytes makes this independent of the
// machine's byte order and of alignment.
void Put16(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
}

void Put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    Put16(out, at, v & 0xFFFF);
    Put16(out, at + 2, v >> 16);
}

uint32_t Get16(const std::vector<uint8_t>& in, size_t at) {
    return static_cast<uint32_t>(in[at] | (in[at + 1] << 8));
}

uint32_t Get32(const std::vector<uint8_t>& in, size_t at) { return Get16(in, at) | (Get16(in, at + 2) << 16); }

}  // namespace

DWORD WriteGrayBmp(const std::filesystem::path& file, const platform::GrayImage& image) {
    // The product is formed in 64 bits so that it cannot wrap. The pixel count must match exactly,
    // because the row copies below rely on it.
    if (image.width == 0 || image.height == 0 ||
        static_cast<uint64_t>(image.width) * image.height > platform::kMaxImagePixels ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height)
        return ERROR_INVALID_PARAMETER;
    const uint32_t row = RowBytes(image.width);
    const uint32_t dataSize = row * image.height;
    // The zero fill supplies what is not set below: reserved fields, compression 0, the fourth
    // byte of the palette entries and the row padding.
    std::vector<uint8_t> out(kPixelsOffset + static_cast<size_t>(dataSize), 0);
    out[0] = 'B';
    out[1] = 'M';
    Put32(out, 2, static_cast<uint32_t>(out.size()));
    Put32(out, 10, kPixelsOffset);
    Put32(out, 14, kInfoHeaderSize);
    Put32(out, 18, image.width);
    Put32(out, 22, image.height);  // positive: bottom-up
    Put16(out, 26, 1);             // planes
    Put16(out, 28, 8);             // bits per pixel
    Put32(out, 34, dataSize);
    Put32(out, 38, 2835);  // 72 dpi
    Put32(out, 42, 2835);
    Put32(out, 46, kPaletteEntries);
    for (uint32_t i = 0; i < kPaletteEntries; ++i) {
        const size_t at = kFileHeaderSize + kInfoHeaderSize + 4 * i;
        // Entry i is the grey (i, i, i), so a pixel's index is also its brightness.
        out[at] = out[at + 1] = out[at + 2] = static_cast<uint8_t>(i);
    }
    for (uint32_t y = 0; y < image.height; ++y) {
        // File row 0 is the lowest image row: with height 3, y = 0 copies row 2.
        const uint8_t* src = image.pixels.data() + static_cast<size_t>(image.height - 1 - y) * image.width;
        std::memcpy(out.data() + kPixelsOffset + static_cast<size_t>(y) * row, src, image.width);
    }
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    if (!f) return ERROR_WRITE_FAULT;
    f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    f.close();
    return f ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

DWORD ReadGrayBmp(const std::filesystem::path& file, platform::GrayImage* image) {
    if (image == nullptr) return ERROR_INVALID_PARAMETER;
    std::error_code ec;
    const uintmax_t fileSize = std::filesystem::file_size(file, ec);
    if (ec) return ERROR_FILE_NOT_FOUND;
    if (fileSize > kMaxFileSize) return ERROR_NOT_ENOUGH_MEMORY;
    std::ifstream f(file, std::ios::binary);
    if (!f) return ERROR_FILE_NOT_FOUND;
    const std::vector<uint8_t> in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // With 54 bytes present, the header reads below, the last ending at byte 49, stay inside the
    // buffer.
    if (in.size() < kFileHeaderSize + kInfoHeaderSize || in[0] != 'B' || in[1] != 'M') return ERROR_BAD_FORMAT;
    const uint32_t offset = Get32(in, 10);
    const uint32_t headerSize = Get32(in, 14);
    const int32_t width = static_cast<int32_t>(Get32(in, 18));
    const int32_t height = static_cast<int32_t>(Get32(in, 22));
    const uint32_t bits = Get16(in, 28);
    const uint32_t compression = Get32(in, 30);
    uint32_t colours = Get32(in, 46);
    // INT32_MIN is refused because it has no positive counterpart and the height is negated below.
    if (headerSize < kInfoHeaderSize || bits != 8 || compression != 0 || width <= 0 || height == 0 ||
        height == INT32_MIN)
        return ERROR_BAD_FORMAT;
    // In the BMP format a count of 0 stands for the full palette.
    if (colours == 0) colours = kPaletteEntries;
    // The palette follows the info header, whose size may exceed 40. The sum is kept in 64 bits so
    // that a huge headerSize cannot wrap past the check.
    const uint64_t paletteAt = uint64_t{kFileHeaderSize} + headerSize;
    if (colours > kPaletteEntries || paletteAt + 4ull * colours > in.size()) return ERROR_BAD_FORMAT;
    const bool bottomUp = height > 0;
    const uint32_t w = static_cast<uint32_t>(width);
    const uint32_t h = static_cast<uint32_t>(bottomUp ? height : -height);
    if (uint64_t{w} * h > platform::kMaxImagePixels) return ERROR_NOT_ENOUGH_MEMORY;
    const uint64_t row = RowBytes(w);
    // A 5 x 2 image has 8-byte rows, so with its pixels at 1078 the file needs at least 1094
    // bytes.
    if (offset < paletteAt || offset + row * h > in.size()) return ERROR_BAD_FORMAT;

    // Indexes beyond the file's palette stay 0 and come out black.
    uint8_t grey[kPaletteEntries] = {};
    for (uint32_t i = 0; i < colours; ++i) {
        const uint8_t* e = in.data() + paletteAt + 4 * i;  // blue, green, red, reserved
        // The weights add up to 1000 and the 500 rounds to nearest, so a grey entry keeps its
        // value and files from WriteGrayBmp read back unchanged; pure blue, 29070 + 500, gives 29.
        grey[i] = static_cast<uint8_t>((e[2] * 299u + e[1] * 587u + e[0] * 114u + 500u) / 1000u);
    }
    // The caller's image is first changed here, after the checks, so a refused file leaves it as
    // it was.
    image->pixels.resize(static_cast<size_t>(w) * h);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* src = in.data() + offset + (bottomUp ? h - 1 - y : y) * row;
        uint8_t* dst = image->pixels.data() + static_cast<size_t>(y) * w;
        for (uint32_t x = 0; x < w; ++x) dst[x] = grey[src[x]];
    }
    image->width = w;
    image->height = h;
    return ERROR_SUCCESS;
}
