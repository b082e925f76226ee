// LoadLdcBitmap: the LDC image as 8-bit grey in memory.
#include <png.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/state_store.h"
#include "core/svr_log.h"

namespace {

constexpr uint32_t LDC_FALLBACK_WIDTH = 60;
constexpr uint32_t LDC_FALLBACK_HEIGHT = 33;
constexpr uint8_t LDC_FALLBACK_LEVEL = 128;
// Far above any camera's LDC image; a header claiming more is damaged or hostile.
constexpr uint32_t LDC_MAX_SIDE = 8192;
constexpr size_t LDC_MAX_BYTES = size_t{64} << 20;

// Decodes a PNG file to 8-bit grey, one byte per pixel, rows of `width` bytes.
bool DecodePngGray(const char* path, std::vector<uint8_t>& pixels, uint32_t& width,
                   uint32_t& height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path)) return false;
  if (image.width == 0 || image.height == 0 || image.width > LDC_MAX_SIDE ||
      image.height > LDC_MAX_SIDE ||
      size_t{image.width} * size_t{image.height} > LDC_MAX_BYTES) {
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_GRAY;
  try {
    pixels.assign(size_t{image.width} * image.height, 0);
  } catch (const std::bad_alloc&) {
    png_image_free(&image);
    return false;
  }
  if (!png_image_finish_read(&image, nullptr, pixels.data(), static_cast<png_int_32>(image.width),
                             nullptr)) {
    png_image_free(&image);
    return false;
  }
  width = image.width;
  height = image.height;
  return true;
}

// Owner of the published pixels; replaced (and the old one freed) on each load.
std::unique_ptr<std::vector<uint8_t>> g_ldcPixels;

}  // namespace

int LoadLdcBitmap(const char* path) {
  auto pixels = std::make_unique<std::vector<uint8_t>>();
  uint32_t width = 0;
  uint32_t height = 0;
  if (path == nullptr || !DecodePngGray(path, *pixels, width, height)) {
    LogPrint(1, "LoadLdcBitmap %s failed, use %ux%u.\n", path ? path : "(null)", LDC_FALLBACK_WIDTH,
             LDC_FALLBACK_HEIGHT);
    width = LDC_FALLBACK_WIDTH;
    height = LDC_FALLBACK_HEIGHT;
    pixels->assign(size_t{width} * height, LDC_FALLBACK_LEVEL);
  }

  std::unique_ptr<std::vector<uint8_t>> previous;
  {
    std::lock_guard<CritSec> lock(g_csLdcBitmap);
    previous = std::move(g_ldcPixels);
    g_ldcPixels = std::move(pixels);
    g_LdcMapping.handle = g_ldcPixels.get();
    g_LdcMapping.name[0] = '\0';
    g_LdcMapping.view = g_ldcPixels->data();
    g_LdcMapping.width = width;
    g_LdcMapping.height = height;
  }
  // Readers of the pixels hold g_csLdcBitmap, so the old image can go now.
  return 0;
}
