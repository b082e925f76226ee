/*
 * Turns PNG files into 8-bit gray pixels and back through libpng. The public functions own the
 * FILE, the libpng structs and a job, while ReadPng and WritePng make the libpng calls that may
 * end in a longjmp. Both outcomes, a normal return or a jump, come back to the same cleanup, and
 * only the job tells them apart: it starts as failed and is marked good in the last step. The
 * pixel limit is checked on reading and on writing.
 */
#include "platform/image.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

void Warn(png_structp, png_const_charp) {}   // recoverable oddities are not reported

// libpng requires that an error handler does not return. The jump lands in the setjmp of ReadPng
// or WritePng, where the 1 makes setjmp yield nonzero and the helper return.
void Fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

struct ReadJob {
    std::FILE* file = nullptr;
    std::vector<uint8_t> pixels;
    // Pointers into pixels, one per row, so pixels must keep its size once they are set.
    std::vector<png_bytep> rows;
    uint32_t width = 0;
    uint32_t height = 0;
    // Failure is the starting value, so a jump out of any libpng call is reported as a bad format
    // without further code.
    DWORD status = ERROR_BAD_FORMAT;
};

// Only plain data and the job pointer live across setjmp here, so a
// longjmp from libpng leaves nothing half-built behind.
void ReadPng(png_structp png, png_infop info, ReadJob* job) {
    if (setjmp(png_jmpbuf(png))) return;
    png_init_io(png, job->file);
    png_read_info(png, info);
    png_uint_32 w = png_get_image_width(png, info);
    png_uint_32 h = png_get_image_height(png, info);
    if (w == 0 || h == 0) return;
    // Multiplied in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass.
    if (static_cast<uint64_t>(w) * h > kMaxImagePixels) {
        job->status = ERROR_NOT_ENOUGH_MEMORY;
        return;
    }
    int colorType = png_get_color_type(png, info);
    int depth = png_get_bit_depth(png, info);
    // The steps from here to the update bring each accepted colour type to one byte per pixel:
    // palettes become RGB, low gray depths are scaled up (a 1-bit 1 becomes 255), 16 bits are cut
    // to 8, alpha is dropped rather than blended, and colour is weighted into gray with libpng's
    // default weights (the two -1).
    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (depth == 16) png_set_strip_16(png);
    png_set_strip_alpha(png);
    if (colorType == PNG_COLOR_TYPE_RGB || colorType == PNG_COLOR_TYPE_RGB_ALPHA ||
        colorType == PNG_COLOR_TYPE_PALETTE)
        png_set_rgb_to_gray_fixed(png, 1, -1, -1);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // Valid only after the update, which makes info describe the converted rows. The rows below
    // are w bytes apart, so a longer one would run into the next and past the buffer: at width
    // 100, RGB would need 300.
    if (png_get_rowbytes(png, info) != w) return;
    job->pixels.resize(static_cast<std::size_t>(w) * h);
    job->rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) job->rows[y] = job->pixels.data() + static_cast<std::size_t>(y) * w;
    png_read_image(png, job->rows.data());
    // Reads the chunks after the pixels too; an error there still fails the whole read.
    png_read_end(png, nullptr);
    job->width = w;
    job->height = h;
    job->status = ERROR_SUCCESS;
}

struct WriteJob {
    std::FILE* file = nullptr;
    const GrayImage* image = nullptr;
    std::vector<png_bytep> rows;
    // Set after png_write_end only, so an interrupted write stays false.
    bool ok = false;
};

void WritePng(png_structp png, png_infop info, WriteJob* job) {
    if (setjmp(png_jmpbuf(png))) return;
    png_init_io(png, job->file);
    png_set_IHDR(png, info, job->image->width, job->image->height, 8, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, job->rows.data());
    png_write_end(png, nullptr);
    job->ok = true;
}

}  // namespace

// *image is changed only on success; each failure returns before the assignments at the end.
DWORD ReadPngGray(const std::filesystem::path& file, GrayImage* image) {
    if (image == nullptr) return ERROR_INVALID_PARAMETER;
    ReadJob job;
    job.file = std::fopen(file.c_str(), "rb");
    if (job.file == nullptr) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    // Signature and IHDR: the size is judged before libpng allocates anything.
    png_byte head[24] = {};
    // The 24 bytes are the signature (0-7), the chunk length (8-11), the type "IHDR" (12-15), the
    // width (16-19) and the height (20-23). A shorter file is a bad format.
    if (std::fread(head, 1, sizeof head, job.file) != sizeof head || png_sig_cmp(head, 0, 8) != 0 ||
        std::memcmp(head + 12, "IHDR", 4) != 0) {
        std::fclose(job.file);
        return ERROR_BAD_FORMAT;
    }
    uint64_t w = png_get_uint_32(head + 16), h = png_get_uint_32(head + 20);
    if (w * h > kMaxImagePixels) {
        std::fclose(job.file);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Goes back to just after the signature; this must agree with the 8 given to
    // png_set_sig_bytes, or libpng would look for its chunks in the wrong place.
    std::fseek(job.file, 8, SEEK_SET);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Warn);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(job.file);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    png_set_sig_bytes(png, 8);
    // Lifts libpng's own limit per side, so a long, narrow image is judged by its pixel count
    // alone.
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    ReadPng(png, info, &job);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(job.file);
    if (job.status != ERROR_SUCCESS) return job.status;
    image->width = job.width;
    image->height = job.height;
    image->pixels = std::move(job.pixels);
    return ERROR_SUCCESS;
}

DWORD WritePngGray(const std::filesystem::path& file, const GrayImage& image) {
    if (image.width == 0 || image.height == 0 ||
        static_cast<uint64_t>(image.width) * image.height > kMaxImagePixels ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * image.height)
        return ERROR_INVALID_PARAMETER;
    // Written beside the target and renamed, so a failed write never leaves
    // a half file under the real name.
    std::filesystem::path tmp = file;
    tmp += ".tmp";
    WriteJob job;
    job.image = &image;
    // The rows point straight into the caller's pixels without a copy. The cast only satisfies
    // libpng's row type; writing does not change them.
    job.rows.resize(image.height);
    for (uint32_t y = 0; y < image.height; ++y)
        job.rows[y] = const_cast<png_bytep>(image.pixels.data() + static_cast<std::size_t>(y) * image.width);
    job.file = std::fopen(tmp.c_str(), "wb");
    if (job.file == nullptr) return ERROR_WRITE_FAULT;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Warn);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (png != nullptr && info != nullptr) WritePng(png, info, &job);
    png_destroy_write_struct(&png, &info);
    // Buffered data may reach the disk only now, so a full disk can first show here and counts as
    // a failed write.
    bool closed = std::fclose(job.file) == 0;
    std::error_code ec;
    if (!job.ok || !closed) {
        std::filesystem::remove(tmp, ec);
        return ERROR_WRITE_FAULT;
    }
    // On POSIX this replaces an existing target in one step: a reader sees the old file or the new
    // one.
    std::filesystem::rename(tmp, file, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        return ERROR_WRITE_FAULT;
    }
    return ERROR_SUCCESS;
}

}  // namespace platform
