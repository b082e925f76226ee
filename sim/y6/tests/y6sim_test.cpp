/*
 * Exercises the simulated display controller as a host would, through register transactions, and
 * compares the result with the device's own records. The two helpers build direct-form messages;
 * the framed and stream tests assemble their own bytes. Each test starts with a fresh Device or
 * needs none, so they can run in any order.
 */
#include "y6sim/y6sim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "testsupport/temp_dir.h"

namespace {

using y6sim::Device;

// The address goes to Write as its own argument, so the buffer starts with the register's high
// byte.
bool WriteReg(Device& d, uint16_t reg, std::vector<uint8_t> data) {
  std::vector<uint8_t> w{static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)};
  w.insert(w.end(), data.begin(), data.end());
  return d.Write(0xBA, w.data(), w.size());
}

// Asks for n + 2 bytes because the answer begins with the register number, which is checked and
// stripped. A NACK gives an empty vector, so a caller expecting one should pass ok and not index
// the result.
std::vector<uint8_t> ReadReg(Device& d, uint16_t reg, size_t n, bool* ok = nullptr) {
  uint8_t w[3] = {0xBA, static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)};
  std::vector<uint8_t> r(n + 2);
  const bool done = d.Transfer(w, 3, r.data(), r.size());
  if (ok) *ok = done;
  if (!done) return {};
  EXPECT_EQ(r[0], reg >> 8);
  EXPECT_EQ(r[1], reg & 0xFF);
  return {r.begin() + 2, r.end()};
}

TEST(Y6Sim, HostIsGrantedOnlyAfterTheRequestGuard) {
  Device d;
  // The write itself is acknowledged; the refusal shows only when bit 0 is read back as 1.
  ASSERT_TRUE(WriteReg(d, 0xFFFF, {0x00}));
  EXPECT_EQ(ReadReg(d, 0xFFFF, 1)[0] & 1, 1) << "no guard written: the firmware keeps the device";
  ASSERT_TRUE(WriteReg(d, 0x0000, {y6sim::kGuardRequest}));
  ASSERT_TRUE(WriteReg(d, 0xFFFF, {0x00}));
  EXPECT_EQ(ReadReg(d, 0xFFFF, 1)[0] & 1, 0);
  EXPECT_TRUE(d.HostHeld());
  // Giving the device back mirrors the request: bit 0 returns to 1, then the release guard is
  // written.
  ASSERT_TRUE(WriteReg(d, 0xFFFF, {0x01}));
  ASSERT_TRUE(WriteReg(d, 0x0000, {y6sim::kGuardRelease}));
  EXPECT_FALSE(d.HostHeld());
  EXPECT_EQ(d.GuardRequests(), 1);
  EXPECT_EQ(d.GuardReleases(), 1);
  d.SetRefuseHost(true);
  ASSERT_TRUE(WriteReg(d, 0x0000, {y6sim::kGuardRequest}));
  ASSERT_TRUE(WriteReg(d, 0xFFFF, {0x00}));
  EXPECT_EQ(ReadReg(d, 0xFFFF, 1)[0] & 1, 1);
}

TEST(Y6Sim, IdentityIsLaidOutInTheDataArea) {
  y6sim::Identity id;
  id.firmware = 0x2311;
  id.serial = 0xDEADBEEF;
  id.eid = "EIDTEXT";
  Device d(id);
  const auto base = ReadReg(d, 0xFFF6, 2);
  // The base address is stored high byte first: 0x40, 0x00 gives 0x4000.
  const uint16_t b = static_cast<uint16_t>(base[0] << 8 | base[1]);
  EXPECT_EQ(b, y6sim::kDefaultDataBase);
  EXPECT_EQ(ReadReg(d, b, 1)[0], 0x11);
  EXPECT_EQ(ReadReg(d, y6sim::kDefaultCodeBase + 9, 1)[0], 0x23);
  EXPECT_EQ(ReadReg(d, b + 40, 4), (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
  // Nine bytes cover the tag, the length byte and the seven characters of the text.
  const auto eid = ReadReg(d, b + 0x1F00, 9);
  EXPECT_EQ(eid[0], 0xA1);
  EXPECT_EQ(eid[1], 7);
  EXPECT_EQ(std::string(eid.begin() + 2, eid.end()), "EIDTEXT");
}

TEST(Y6Sim, WritesAreRecordedWithTheirBank) {
  Device d;
  ASSERT_TRUE(WriteReg(d, 0xF4C8, {1, 2, 3, 4}));
  // Writing 1 to 0xF8FF selects bank 1, so the following write to 0x1234 lands at 0x11234; writing
  // 0 switches back.
  ASSERT_TRUE(WriteReg(d, 0xF8FF, {1}));
  ASSERT_TRUE(WriteReg(d, 0x1234, {9}));
  ASSERT_TRUE(WriteReg(d, 0xF8FF, {0}));
  EXPECT_EQ(d.Peek(0x11234), 9);
  EXPECT_EQ(d.Peek(0x1234), 0);
  const auto w = d.Writes();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].reg, 0xF4C8u);
  EXPECT_EQ(w[0].data, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(w[2].reg, 0x11234u);
  // The four bytes written at 0xF4C8 hold two words, high byte first: pitch, then slant.
  EXPECT_EQ(d.PitchWord(), 0x0102);
  EXPECT_EQ(d.SlantWord(), 0x0304);
  // Four writes were recorded, but the two bank selections do not count as unguarded.
  EXPECT_EQ(d.UnguardedWrites(), 2) << "the weaving and bank-1 writes came without host access";
}

TEST(Y6Sim, FcPageTakesOneBytePerTransaction) {
  Device d;
  EXPECT_FALSE(WriteReg(d, 0xFC10, {1, 2}));
  EXPECT_TRUE(WriteReg(d, 0xFC10, {1}));
  bool ok = true;
  // The limit concerns data bytes: this read NACKs for two, while the one below passes although
  // its answer also carries the two register bytes.
  ReadReg(d, 0xFC10, 2, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(ReadReg(d, 0xFC10, 1)[0], 1);
}

TEST(Y6Sim, MailboxAnswersWithItsCommandAfterTheDelay) {
  Device d;
  d.SetMailboxDelay(2);
  // The first byte is the command and the other two are its parameters. With a delay of 2, two
  // reads show 0 and the third shows the command.
  ASSERT_TRUE(WriteReg(d, 0xFFF9, {2, 0x12, 0x34}));
  EXPECT_EQ(ReadReg(d, 0xFFF9, 1)[0], 0);
  EXPECT_EQ(ReadReg(d, 0xFFF9, 1)[0], 0);
  EXPECT_EQ(ReadReg(d, 0xFFF9, 1)[0], 2);
  const auto posts = d.MailboxPosts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].command, 2);
  EXPECT_EQ(posts[0].params, (std::vector<uint8_t>{0x12, 0x34}));
  d.SetMailboxDead(true);
  ASSERT_TRUE(WriteReg(d, 0xFFF9, {1, 0, 0}));
  EXPECT_EQ(ReadReg(d, 0xFFF9, 1)[0], 0);
}

TEST(Y6Sim, ModeRegisterAppliesValidModesOnly) {
  Device d;
  d.SetModeDelay(1);
  ASSERT_TRUE(WriteReg(d, 0xFFF8, {1}));
  // One read still shows the power-on mode 3 before the new mode 1 appears.
  EXPECT_EQ(ReadReg(d, 0xFFF8, 1)[0], 3);
  EXPECT_EQ(ReadReg(d, 0xFFF8, 1)[0], 1);
  // An invalid mode is acknowledged but not applied, so a host must read the register back to
  // learn the outcome.
  ASSERT_TRUE(WriteReg(d, 0xFFF8, {9}));
  EXPECT_EQ(d.Mode(), 1);
  ASSERT_TRUE(WriteReg(d, 0xFFF8, {0xFF}));
  // Two reads outlast the delay of one, so a late change to 0xFF would be seen.
  EXPECT_EQ(ReadReg(d, 0xFFF8, 1)[0], 1);
  EXPECT_EQ(ReadReg(d, 0xFFF8, 1)[0], 1);
  d.SetModeStuck(true);
  ASSERT_TRUE(WriteReg(d, 0xFFF8, {0}));
  EXPECT_EQ(d.Mode(), 1);
}

TEST(Y6Sim, FramedTransfersCheckTheirSums) {
  Device d;
  d.SetFramed(true);
  // write 2 bytes at 0xF447, bank 0
  std::vector<uint8_t> w{0xBA, 4, 0xF4, 0x47, 5, 1};
  unsigned s = 0;
  // The sum starts after the address byte: 4 + 0xF4 + 0x47 + 5 + 1 = 0x145, cut to 0x45. The
  // leading 4 counts the two register bytes and two data bytes.
  for (size_t i = 1; i < w.size(); ++i) s += w[i];
  w.push_back(static_cast<uint8_t>(s));
  uint8_t ack[3] = {};
  ASSERT_TRUE(d.Transfer(w.data(), w.size(), ack, 3));
  EXPECT_EQ(ack[2], static_cast<uint8_t>(s));
  EXPECT_EQ(d.Phase(), 5);
  // a wrong sum is refused
  w.back() ^= 1;
  EXPECT_FALSE(d.Transfer(w.data(), w.size(), ack, 3));
  // read 2 bytes back
  uint8_t rq[5] = {0xBA, 2 | 0x40, 0xF4, 0x47, static_cast<uint8_t>((2 | 0x40) + 0xF4 + 0x47)};
  uint8_t r[5] = {};
  ASSERT_TRUE(d.Transfer(rq, 5, r, 5));
  EXPECT_EQ(r[2], 5);
  EXPECT_EQ(r[3], 1);
  // The answer's sum covers the data alone: 5 + 1 = 6.
  EXPECT_EQ(r[4], 6);
  // bank 1 through the frame flag
  std::vector<uint8_t> wb{0xBA, 3 | 0x80, 0x12, 0x34, 7};
  wb.push_back(static_cast<uint8_t>((3 | 0x80) + 0x12 + 0x34 + 7));
  ASSERT_TRUE(d.Transfer(wb.data(), wb.size(), ack, 3));
  EXPECT_EQ(d.Peek(0x11234), 7);
}

TEST(Y6Sim, FaultsNack) {
  Device d;
  d.FailNext(1);
  EXPECT_FALSE(WriteReg(d, 0xF447, {1}));
  EXPECT_TRUE(WriteReg(d, 0xF447, {1}));
  uint8_t w[3] = {0xB0, 0xF4, 0x47};
  // The register bytes are well formed, so the address is the reason for the NACK.
  EXPECT_FALSE(d.Write(0xB0, w + 1, 2)) << "wrong address";
  d.SetUnplugged(true);
  EXPECT_FALSE(WriteReg(d, 0xF447, {1}));
}

TEST(Y6Sim, TablePackingRoundTrips) {
  std::vector<uint16_t> e(64);
  // The mask keeps entries within twelve bits, as higher bits would not survive packing.
  for (size_t i = 0; i < 64; ++i) e[i] = static_cast<uint16_t>((i * 331) & 0xFFF);
  const auto packed = y6sim::PackTable(e);
  ASSERT_EQ(packed.size(), 96u);
  EXPECT_EQ(y6sim::UnpackTable(packed), e);
  // The middle byte joins the top four bits of both entries: 5 from 0x544 in its low half and 6
  // from 0x665 in its high half give 0x65. The outer bytes are the entries' low bytes.
  const auto p = y6sim::PackTable({0x544, 0x665});
  EXPECT_EQ(p[0], 0x44);
  EXPECT_EQ(p[1], 0x65);
  EXPECT_EQ(p[2], 0x65);
}

TEST(Y6Sim, FixtureLoads) {
  const testsupport::TempDir tmp("y6fixture_");
  const auto path = tmp.path() / "fixture.ini";
  {
    std::ofstream f(path);
    // The second '=' in the eid line checks that the split happens at the first one. The fill byte
    // is repeated 3 x 2 = 6 times.
    f << "# test\nfirmware=0x1111\nserial=42\neid=ABC=D\nldc_width=3\nldc_height=2\nldc_fill=0x7\nmode=1\n";
  }
  y6sim::Identity id;
  ASSERT_TRUE(y6sim::LoadIdentity(path.string(), id));
  EXPECT_EQ(id.firmware, 0x1111);
  EXPECT_EQ(id.serial, 42u);
  EXPECT_EQ(id.eid, "ABC=D");
  EXPECT_EQ(id.ldc, std::vector<uint8_t>(6, 7));
  EXPECT_EQ(id.mode, 1);
  {
    std::ofstream f(path);
    f << "firmware=zz\n";
  }
  std::string err;
  EXPECT_FALSE(y6sim::LoadIdentity(path.string(), id, &err));
  EXPECT_NE(err.find("line 1"), std::string::npos);
  EXPECT_TRUE(y6sim::LoadIdentity(std::string(NOVIQ_SOURCE_DIR) + "/sim/y6/fixtures/y6_default.ini", id));
}

TEST(Y6Sim, StreamRequestsCarryTransfers) {
  Device d;
  const uint8_t w[] = {0xBA, 0xF4, 0x47, 9, 1};
  std::vector<uint8_t> answer;
  // A read length of 0 makes this a pure write, answered by the ACK byte alone.
  auto req = y6sim::EncodeRequest(w, sizeof w, 0);
  EXPECT_EQ(y6sim::RequestSize(req.data(), req.size()), static_cast<long>(req.size()));
  y6sim::ServeRequest(d, req, answer);
  EXPECT_EQ(answer, std::vector<uint8_t>{1});
  EXPECT_EQ(d.Phase(), 9);
  const uint8_t r[] = {0xBA, 0xF4, 0x47};
  // The read length of 4 includes the two register bytes that precede the data.
  req = y6sim::EncodeRequest(r, sizeof r, 4);
  y6sim::ServeRequest(d, req, answer);
  EXPECT_EQ(answer, (std::vector<uint8_t>{1, 0xF4, 0x47, 9, 1}));
  d.SetUnplugged(true);
  y6sim::ServeRequest(d, req, answer);
  EXPECT_EQ(answer, std::vector<uint8_t>{0});
  // The write length decodes to 65535, above kMaxTransfer, so the four header bytes are enough to
  // refuse it.
  const uint8_t huge[4] = {0xFF, 0xFF, 0, 0};
  EXPECT_EQ(y6sim::RequestSize(huge, 4), -1);
}

}  // namespace
