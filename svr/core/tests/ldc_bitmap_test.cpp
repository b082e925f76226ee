/*
 * Loads PNG files through LoadLdcBitmap and checks what it publishes in g_LdcMapping. A test
 * writes a picture with libpng, or raw bytes in its place, into a folder that lives as long as the
 * fixture, loads it, and compares the copy that Current takes under g_csLdcBitmap. Input that
 * cannot be used is expected to publish a 60 x 33 picture filled with 128. The call returns 0 in
 * that case as well, so the tests tell a loaded picture from the fallback by the mapping and not
 * by the return value.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/state_store.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class LdcBitmapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<testsupport::TempDir>("ldc_test_");
    dir_ = tmp_->path();
  }
  void TearDown() override { tmp_.reset(); }

  std::string WritePng(const std::string& name, uint32_t w, uint32_t h, png_uint_32 format,
                       const std::vector<uint8_t>& pixels) {
    const std::string path = (dir_ / name).string();
    png_image image;
    // libpng expects the whole struct, its opaque pointer included, to be zero before the version
    // is filled in.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = format;
    // A row stride of 0 tells libpng that the rows are packed without padding, so pixels must hold
    // w * h samples for each channel. A failed write marks the test as failed but still returns
    // the path.
    EXPECT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr));
    return path;
  }

  static std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  std::unique_ptr<testsupport::TempDir> tmp_;
  fs::path dir_;
};

struct Published {
  uint32_t width;
  uint32_t height;
  std::vector<uint8_t> pixels;
};

// Copies the pixels while the lock is held, so the result stays valid after a later load replaces
// the mapping. A null view leaves pixels empty whatever the width and height say.
Published Current() {
  std::lock_guard<CritSec> lock(g_csLdcBitmap);
  Published p{g_LdcMapping.width, g_LdcMapping.height, {}};
  if (g_LdcMapping.view != nullptr) {
    // Widening the width to size_t makes the product 64 bits wide on a 64-bit build; two uint32_t
    // factors would wrap at 2^32.
    p.pixels.assign(g_LdcMapping.view, g_LdcMapping.view + size_t{p.width} * p.height);
  }
  return p;
}

// An ASSERT in here leaves this helper but not the calling test, which goes on to its next step
// after a failure.
void ExpectFallback() {
  const Published p = Current();
  EXPECT_EQ(p.width, 60u);
  EXPECT_EQ(p.height, 33u);
  ASSERT_EQ(p.pixels.size(), 60u * 33u);
  for (uint8_t v : p.pixels) ASSERT_EQ(v, 128);
}

// Computes the CRC that PNG chunks carry, lowest bit first. The term 0u - (crc & 1u) is all ones
// when the low bit is set and zero otherwise, so the polynomial is applied without a branch.
uint32_t Crc32(const uint8_t* data, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// PNG stores its integers with the highest byte first: 8193 (0x2001) becomes 00 00 20 01.
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

TEST_F(LdcBitmapTest, GreyImageLandsRowByRow) {
  const std::vector<uint8_t> px = {0, 10, 20, 30, 40, 50};  // 3 x 2
  EXPECT_EQ(LoadLdcBitmap(WritePng("g.png", 3, 2, PNG_FORMAT_GRAY, px).c_str()), 0);
  const Published p = Current();
  EXPECT_EQ(p.width, 3u);
  EXPECT_EQ(p.height, 2u);
  EXPECT_EQ(p.pixels, px);
  std::lock_guard<CritSec> lock(g_csLdcBitmap);
  EXPECT_STREQ(g_LdcMapping.name, "");
}

TEST_F(LdcBitmapTest, ColourImageBecomesGrey) {
  // White, black, and a grey pixel given as RGB.
  const std::vector<uint8_t> px = {255, 255, 255, 0, 0, 0, 77, 77, 77};
  EXPECT_EQ(LoadLdcBitmap(WritePng("c.png", 3, 1, PNG_FORMAT_RGB, px).c_str()), 0);
  const Published p = Current();
  ASSERT_EQ(p.pixels.size(), 3u);
  EXPECT_EQ(p.pixels[0], 255);
  EXPECT_EQ(p.pixels[1], 0);
  // Turning RGB into grey may round, so one step of difference is accepted.
  EXPECT_NEAR(p.pixels[2], 77, 1);
}

TEST_F(LdcBitmapTest, MissingFileGivesGreyFallback) {
  EXPECT_EQ(LoadLdcBitmap((dir_ / "absent.png").string().c_str()), 0);
  ExpectFallback();
  EXPECT_EQ(LoadLdcBitmap(nullptr), 0);
  ExpectFallback();
}

TEST_F(LdcBitmapTest, DamagedFilesGiveGreyFallback) {
  std::vector<uint8_t> px(64 * 64);
  // The cast keeps the low byte: pixel 36 is 252, and pixel 37 is 259 - 256 = 3.
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7);
  const std::string good = WritePng("d.png", 64, 64, PNG_FORMAT_GRAY, px);
  const std::vector<uint8_t> bytes = ReadAll(good);

  const std::string truncated = (dir_ / "truncated.png").string();
  // The first half still holds the signature and the header, so the picture's size can be read
  // while its data ends early.
  WriteAll(truncated, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2)));
  EXPECT_EQ(LoadLdcBitmap(truncated.c_str()), 0);
  ExpectFallback();

  const std::string text = (dir_ / "text.png").string();
  WriteAll(text, {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'});
  EXPECT_EQ(LoadLdcBitmap(text.c_str()), 0);
  ExpectFallback();

  const std::string empty = (dir_ / "empty.png").string();
  WriteAll(empty, {});
  EXPECT_EQ(LoadLdcBitmap(empty.c_str()), 0);
  ExpectFallback();
}

TEST_F(LdcBitmapTest, OversizedHeaderGivesGreyFallback) {
  const std::vector<uint8_t> px = {1, 2, 3, 4};
  const std::vector<uint8_t> bytes = ReadAll(WritePng("small.png", 2, 2, PNG_FORMAT_GRAY, px));
  // IHDR data starts at 16 (8 signature + 4 length + 4 type); its CRC follows 13 bytes later.
  const std::pair<uint32_t, uint32_t> sizes[] = {{100000, 100000}, {8193, 8193}, {0x7FFFFFFF, 2}};
  // 100000 x 100000 is 10^10, which in 32 bits would wrap to 1410065408, so a size check on a
  // 32-bit product could be fooled. 0x7FFFFFFF is the largest width PNG permits.
  for (const auto& [w, h] : sizes) {
    std::vector<uint8_t> big = bytes;
    PutBe32(&big[16], w);
    PutBe32(&big[20], h);
    // The CRC covers the 4 type bytes at 12 and the 13 data bytes after them, 17 in all. Without a
    // new value the file would count as damaged, and the test would no longer reach the size
    // check.
    PutBe32(&big[29], Crc32(&big[12], 17));
    const std::string path = (dir_ / "big.png").string();
    WriteAll(path, big);
    EXPECT_EQ(LoadLdcBitmap(path.c_str()), 0);
    ExpectFallback();
  }
}

// The two pictures differ in shape and pixel count, so anything kept from the first would show.
// The last load proves that a failure also replaces a good picture instead of leaving it
// published.
TEST_F(LdcBitmapTest, SecondCallReplacesTheFirst) {
  EXPECT_EQ(LoadLdcBitmap(WritePng("a.png", 2, 1, PNG_FORMAT_GRAY, {9, 8}).c_str()), 0);
  const std::vector<uint8_t> px = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(LoadLdcBitmap(WritePng("b.png", 1, 6, PNG_FORMAT_GRAY, px).c_str()), 0);
  Published p = Current();
  EXPECT_EQ(p.width, 1u);
  EXPECT_EQ(p.height, 6u);
  EXPECT_EQ(p.pixels, px);
  EXPECT_EQ(LoadLdcBitmap((dir_ / "gone.png").string().c_str()), 0);
  ExpectFallback();
}

}  // namespace
