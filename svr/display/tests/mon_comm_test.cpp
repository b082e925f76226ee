/*
 * Checks the monitor I2C link: how a write is cut into pieces on the DDC channel, how reads are
 * retried, and how opening picks between the CH341 bridge and DDC. The fixture's fake GPU callback
 * records the pieces, and the tests steer it through maxSize, failPiece and readErrors.
 */
#include <cstring>

#include "sim_link.h"

namespace {

struct Piece {
  uint32_t reg;
  uint32_t size;
};

// One GPU with one output whose DDC channel answers the EDID probe and
// takes writes up to maxSize bytes.
class Ddc : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDevClock(&clock);
    Ch341UseDevice(nullptr);
    // A transfer can shrink this global and it stays shrunk, so both ends of the fixture put it
    // back to 120.
    g_DdcChunk = 120;
    NvStandinGpu gpu;
    gpu.outputs = 0x4;
    gpu.i2c = [this](bool write, NV_I2C_INFO& info) -> NvAPI_Status {
      // The EDID probe is answered without being recorded, so it never shows up in pieces or
      // reads.
      if (info.i2cDevAddress == 0xA0) return NVAPI_OK;
      if (!write) {
        ++reads;
        if (readErrors > 0) {
          --readErrors;
          return NVAPI_ERROR;
        }
        std::memset(info.pbData, 0x42, info.cbSize);
        return NVAPI_OK;
      }
      // A refused size is not recorded either, so pieces holds only what got past this check.
      if (info.cbSize > maxSize) return NVAPI_ARGUMENT_EXCEED_MAX_SIZE;
      // The failed piece is still recorded, so its index cannot match again and a retry would show
      // up as a further entry.
      if (failPiece == static_cast<int>(pieces.size())) {
        pieces.push_back({0, 0});
        return NVAPI_ERROR;
      }
      pieces.push_back({static_cast<uint32_t>(info.pbI2cRegAddress[0] << 8 | info.pbI2cRegAddress[1]), info.cbSize});
      return NVAPI_OK;
    };
    NvStandinSetGpus({gpu});
    ASSERT_EQ(MonCommInit(slots, 0, 0), 1);
    h = slots[0];
    ASSERT_EQ(h->transport, MONCOMM_DDC);
  }
  void TearDown() override {
    MonComm_Free(slots[0]);
    NvStandinSetGpus({});
    SetDevClock(nullptr);
    g_DdcChunk = 120;
  }
  int Write(uint32_t n) {
    std::vector<uint8_t> data(n, 1);
    const uint8_t reg[2] = {0x10, 0x00};
    pieces.clear();
    return MonComm_I2CWrite(h, 0xBA, reg, 2, data.data(), n);
  }

  FakeDevClock clock;
  MonComm* slots[kMonCommMaxSlots] = {};
  MonComm* h = nullptr;
  std::vector<Piece> pieces;
  uint32_t maxSize = 1000;
  int failPiece = -1;
  int readErrors = 0;
  int reads = 0;
};

TEST_F(Ddc, PiecesNeverLeaveASingleLastByte) {
  // Cutting 121 into 60 and 60 would leave one byte, so the second piece gives one up: 60 + 59 +
  // 2, at offsets 0, 60 and 119.
  g_DdcChunk = 60;
  ASSERT_EQ(Write(121), 1);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size, 60u);
  EXPECT_EQ(pieces[1].size, 59u);
  EXPECT_EQ(pieces[1].reg, 0x1000u + 60);
  EXPECT_EQ(pieces[2].size, 2u);
  EXPECT_EQ(pieces[2].reg, 0x1000u + 119);
}

TEST_F(Ddc, ChunkShrinksWhenTheDriverRefusesTheSize) {
  // 120 is refused, the chunk drops by 8 to 112 and that fits, leaving 8 bytes. The smaller chunk
  // stays for later transfers.
  maxSize = 112;
  ASSERT_EQ(Write(120), 1);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size, 112u);
  EXPECT_EQ(pieces[1].size, 8u);
  EXPECT_EQ(pieces[1].reg, 0x1000u + 112);
  EXPECT_EQ(g_DdcChunk, 112u);
}

TEST_F(Ddc, ChunkThatWouldFallBelowTwoFailsTheTransfer) {
  // Steps of 8 lead from 120 down to 8; the next would be 0, so the transfer gives up.
  maxSize = 1;
  EXPECT_EQ(Write(120), 0);
  EXPECT_GE(g_DdcChunk, 2u);
  g_DdcChunk = 120;
  EXPECT_EQ(Write(5), 0) << "a short piece the driver refuses cannot shrink by 8";
}

TEST_F(Ddc, AnyFailedPieceFailsTheWrite) {
  g_DdcChunk = 60;
  failPiece = 0;
  EXPECT_EQ(Write(121), 0);
  EXPECT_EQ(pieces.size(), 1u) << "nothing is sent after a failed piece";
}

TEST_F(Ddc, ReadsRetryWhileTheDriverReportsAnError) {
  const uint8_t reg[2] = {0x10, 0x00};
  uint8_t buf[6] = {};
  readErrors = 3;
  ASSERT_EQ(MonComm_I2CWriteRead(h, 0xBA, reg, 2, buf, 6), 1);
  EXPECT_EQ(reads, 4);
  EXPECT_EQ(buf[5], 0x42);
  // More errors than the read will sit through: it stops after the first try and ten retries, 11
  // reads in all.
  readErrors = 100;
  reads = 0;
  EXPECT_EQ(MonComm_I2CWriteRead(h, 0xBA, reg, 2, buf, 6), 0);
  EXPECT_EQ(reads, 11);
}

TEST_F(Ddc, GoneGpuIsReEnumeratedAndAnEmptyPairFails) {
  NvStandinSetGpus({});
  const uint8_t reg[2] = {0x10, 0x00};
  uint8_t buf[2] = {};
  EXPECT_EQ(MonComm_I2CWriteRead(h, 0xBA, reg, 2, buf, 2), 0);
  EXPECT_EQ(h->displayCount, 0u);
}

TEST(MonCommOpen, BridgeWinsOverDdcAndNothingFails) {
  FakeDevClock clock;
  SetDevClock(&clock);
  y6sim::Device dev;
  NvStandinGpu gpu;
  gpu.outputs = 1;
  gpu.i2c = [](bool, NV_I2C_INFO&) { return NVAPI_OK; };
  NvStandinSetGpus({gpu});
  MonComm* slots[kMonCommMaxSlots] = {};
  Ch341UseDevice(&dev);
  ASSERT_EQ(MonCommInit(slots, 0, 0), 1);
  EXPECT_EQ(slots[0]->transport, MONCOMM_CH341);
  // Both routes are available here: the bridge carries the traffic, yet the GPU's display is still
  // counted.
  EXPECT_EQ(slots[0]->displayCount, 1u);
  EXPECT_EQ(slots[0]->ch341Index, 0);
  MonComm_Free(slots[0]);
  Ch341UseDevice(nullptr);
  NvStandinSetGpus({});
  EXPECT_EQ(MonCommInit(slots, 3, 0), 0);
  EXPECT_EQ(slots[3], nullptr);
  SetDevClock(nullptr);
}

TEST(MonCommOpen, DirectReadAsksForTwoMoreBytes) {
  y6sim::Device dev;
  Ch341UseDevice(&dev);
  MonComm* slots[kMonCommMaxSlots] = {};
  ASSERT_EQ(MonCommInit(slots, 0, 0), 1);
  dev.Poke(0x2000, {1, 2, 3, 4});
  uint8_t out[4] = {};
  ASSERT_TRUE(tq_iic_block_read(slots[0], 0xBA, 0x2000, out, 4));
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[3], 4);
  // the CH341 stream carries the address byte with bit 0 clear
  const uint8_t w[] = {0xBB, 0x20, 0x00};
  uint8_t r[6] = {};
  EXPECT_NE(CH341StreamI2C(0, 3, w, 6, r), 0);
  // The 4 poked bytes start at index 2 of the 6 read, so tq_iic_block_read has to drop two leading
  // bytes to return 1 in out[0].
  EXPECT_EQ(r[2], 1);
  MonComm_Free(slots[0]);
  Ch341UseDevice(nullptr);
}

}  // namespace
