// Reading and writing 8-bit grey images as PNG files (GDI+ on Windows).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/wintypes.h"

namespace platform {

// Images larger than this are refused.
constexpr uint64_t kMaxImagePixels = 64ull * 1024 * 1024;

struct GrayImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;   // row after row, width bytes per row
};

// Reads any PNG as 8-bit grey (colour converted, alpha dropped).
// ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_BAD_FORMAT (not a PNG or
// damaged), ERROR_NOT_ENOUGH_MEMORY (more than kMaxImagePixels).
DWORD ReadPngGray(const std::filesystem::path& file, GrayImage* image);
// ERROR_SUCCESS, ERROR_INVALID_PARAMETER (empty or inconsistent image),
// ERROR_WRITE_FAULT.
DWORD WritePngGray(const std::filesystem::path& file, const GrayImage& image);

}  // namespace platform
