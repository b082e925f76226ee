// LoadLdcBitmap: the LDC image as 8-bit grey in an anonymous shared mapping.
#include <cstring>
#include <fstream>
#include <memory>

#include "common/log.h"
#include "core/state_store.h"
#include "display/calib/ldc_bmp.h"
#include "platform/image.h"
#include "platform/shm.h"

namespace {

constexpr uint32_t LDC_FALLBACK_WIDTH = 60;
constexpr uint32_t LDC_FALLBACK_HEIGHT = 33;
constexpr uint8_t LDC_FALLBACK_LEVEL = 128;

// Owner of the published mapping; replaced (and the old one released) on each load.
std::unique_ptr<platform::SharedMemory> g_ldcMemory;

// The camera step saves the image as a BMP; a PNG is read as well.
DWORD ReadLdcImage(const char* path, platform::GrayImage* image) {
  char magic[2] = {};
  std::ifstream(path, std::ios::binary).read(magic, sizeof magic);
  if (magic[0] == 'B' && magic[1] == 'M') return ReadGrayBmp(path, image);
  return platform::ReadPngGray(path, image);
}

}  // namespace

int LoadLdcBitmap(const char* path) {
  // The reader refuses images above platform::kMaxImagePixels before allocating.
  platform::GrayImage image;
  bool loaded = path != nullptr && ReadLdcImage(path, &image) == ERROR_SUCCESS &&
                image.width != 0 && image.height != 0;
  if (!loaded) {
    image.width = LDC_FALLBACK_WIDTH;
    image.height = LDC_FALLBACK_HEIGHT;
  }
  const size_t size = size_t{image.width} * image.height;
  std::unique_ptr<platform::SharedMemory> memory = platform::SharedMemory::Create("", size);
  if (!memory && loaded) {
    // No room for the image: publish the small grey one instead.
    loaded = false;
    image.width = LDC_FALLBACK_WIDTH;
    image.height = LDC_FALLBACK_HEIGHT;
    memory = platform::SharedMemory::Create("", size_t{image.width} * image.height);
  }
  if (!memory) {
    LogPrint(0, "LoadLdcBitmap could not map %ux%u bytes.\n", image.width, image.height);
    return 0;
  }
  auto* view = static_cast<uint8_t*>(memory->Data());
  if (loaded) {
    std::memcpy(view, image.pixels.data(), size);
  } else {
    LogPrint(1, "LoadLdcBitmap %s failed, use %ux%u.\n", path ? path : "(null)", image.width, image.height);
    std::memset(view, LDC_FALLBACK_LEVEL, size_t{image.width} * image.height);
  }

  std::unique_ptr<platform::SharedMemory> previous;
  {
    std::lock_guard<CritSec> lock(g_csLdcBitmap);
    previous = std::move(g_ldcMemory);
    g_ldcMemory = std::move(memory);
    g_LdcMapping.handle = g_ldcMemory.get();
    g_LdcMapping.name[0] = '\0';
    g_LdcMapping.view = view;
    g_LdcMapping.width = image.width;
    g_LdcMapping.height = image.height;
  }
  // Readers of the pixels hold g_csLdcBitmap, so the old mapping can go now.
  return 0;
}
