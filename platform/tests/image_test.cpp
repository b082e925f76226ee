/*
 * Writes grey images with WritePngGray, reads them back with ReadPngGray and compares error codes
 * and pixels, with the test folder dir_ holding each file. Bad input comes in two ways: a good
 * file is written first and its bytes are then cut or altered, or a PNG is assembled by hand from
 * Chunk, Be32 and Crc. The hand-made one has correct checksums, so that its announced size is what
 * gets it refused.
 */
#include "platform/image.h"

#include <png.h>

#include <cstring>
#include <random>

#include "test_support.h"

using namespace platform;

namespace {

// CRC-32 as PNG chunks use it, one bit at a time. The factor 0u - (c & 1u) is all ones when the
// low bit is set and zero otherwise, so the polynomial is applied without a branch. For "IEND" the
// result is AE426082.
uint32_t Crc(const std::string& bytes) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Most significant byte first, as PNG stores numbers: 10000 is 0x2710 and becomes 00 00 27 10.
std::string Be32(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}

// The length counts the data alone, while the checksum covers type and data together.
std::string Chunk(const std::string& type, const std::string& data) {
    return Be32(static_cast<uint32_t>(data.size())) + type + data + Be32(Crc(type + data));
}

}  // namespace

class ImageTest : public InstallDirTest {};

TEST_F(ImageTest, GreyRoundTrip) {
    GrayImage img;
    img.width = 37;
    img.height = 5;
    // The fixed seed gives the same pixels on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (uint32_t i = 0; i < img.width * img.height; ++i) img.pixels.push_back(static_cast<uint8_t>(rng()));
    fs::path file = dir_ / "LDC" / "FerrowLDC.png";
    fs::create_directories(file.parent_path());
    ASSERT_EQ(WritePngGray(file, img), ERROR_SUCCESS);
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    GrayImage back;
    ASSERT_EQ(ReadPngGray(file, &back), ERROR_SUCCESS);
    EXPECT_EQ(back.width, 37u);
    EXPECT_EQ(back.height, 5u);
    EXPECT_EQ(back.pixels, img.pixels);
}

TEST_F(ImageTest, ColourPngReadAsGrey) {
    png_image pi;
    std::memset(&pi, 0, sizeof pi);
    pi.version = PNG_IMAGE_VERSION;
    pi.width = 3;
    pi.height = 1;
    pi.format = PNG_FORMAT_RGB;
    const uint8_t rgb[9] = {255, 255, 255, 0, 0, 0, 255, 0, 0};
    fs::path file = dir_ / "colour.png";
    ASSERT_TRUE(png_image_write_to_file(&pi, file.c_str(), 0, rgb, 0, nullptr));
    GrayImage img;
    ASSERT_EQ(ReadPngGray(file, &img), ERROR_SUCCESS);
    ASSERT_EQ(img.pixels.size(), 3u);
    EXPECT_EQ(img.pixels[0], 255);
    EXPECT_EQ(img.pixels[1], 0);
    EXPECT_GT(img.pixels[2], 30);   // red is a darker grey
    EXPECT_LT(img.pixels[2], 160);
}

TEST_F(ImageTest, DamagedOrForeignFilesRejected) {
    GrayImage img;
    img.width = 64;
    img.height = 64;
    img.pixels.assign(64 * 64, 0);
    for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<uint8_t>(i * 7);
    fs::path good = dir_ / "good.png";
    ASSERT_EQ(WritePngGray(good, img), ERROR_SUCCESS);
    std::string bytes = ReadFile(good);

    GrayImage out;
    const auto check = [&](const std::string& content, DWORD want, const char* what) {
        fs::path f = dir_ / "bad.png";
        WriteFile(f, content);
        EXPECT_EQ(ReadPngGray(f, &out), want) << what;
    };
    check(bytes.substr(0, bytes.size() / 2), ERROR_BAD_FORMAT, "truncated");
    std::string flipped = bytes;
    flipped[bytes.size() / 2] = static_cast<char>(flipped[bytes.size() / 2] ^ 0x55);
    check(flipped, ERROR_BAD_FORMAT, "corrupted data");
    check("BM this is a bitmap, not a png", ERROR_BAD_FORMAT, "not a png");
    check("", ERROR_BAD_FORMAT, "empty");

    // A header announcing 10000 x 10000 pixels is refused before any allocation.
    std::string ihdr = Be32(10000) + Be32(10000) + std::string{8, 0, 0, 0, 0};
    // The explicit length 8 takes exactly the signature bytes.
    check(std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) + Chunk("IEND", ""),
          ERROR_NOT_ENOUGH_MEMORY, "too large");

    EXPECT_EQ(ReadPngGray(dir_ / "missing.png", &out), ERROR_FILE_NOT_FOUND);
}

TEST_F(ImageTest, WriteRejectsInconsistentImage) {
    GrayImage img;
    img.width = 4;
    img.height = 4;
    // One byte short of the 4 x 4 = 16 that the dimensions need.
    img.pixels.assign(15, 0);
    EXPECT_EQ(WritePngGray(dir_ / "x.png", img), ERROR_INVALID_PARAMETER);
    // Zero width agrees with an empty pixel buffer, so here the dimension itself is refused.
    img.width = 0;
    img.pixels.clear();
    EXPECT_EQ(WritePngGray(dir_ / "x.png", img), ERROR_INVALID_PARAMETER);
    img.width = 4;
    img.pixels.assign(16, 1);
    EXPECT_EQ(WritePngGray(dir_ / "no-such-folder" / "x.png", img), ERROR_WRITE_FAULT);
    EXPECT_FALSE(fs::exists(dir_ / "x.png"));
}
