// The LDC image as an uncompressed 8-bit grey BMP (a palette of 256 greys,
// rows bottom-up, each padded to four bytes): the file ldc_bmp names.
#pragma once

#include <filesystem>

#include "platform/image.h"

// ERROR_SUCCESS, ERROR_INVALID_PARAMETER (empty or inconsistent image),
// ERROR_WRITE_FAULT.
DWORD WriteGrayBmp(const std::filesystem::path& file, const platform::GrayImage& image);
// Reads an uncompressed 8-bit palette BMP, each pixel the grey of its
// palette entry. ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_BAD_FORMAT (not
// such a BMP, or cut short), ERROR_NOT_ENOUGH_MEMORY (above kMaxImagePixels).
DWORD ReadGrayBmp(const std::filesystem::path& file, platform::GrayImage* image);
