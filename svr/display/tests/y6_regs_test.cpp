/*
 * Checks the tq_ register functions on a simulated link: raw reads and writes, numbered commands,
 * mode switching and the refresh that turns slant, pitch and view into register words. The
 * arithmetic underneath, such as table packing, word conversion, rounding and calibration, is
 * tested separately without a device. tq_refresh ties these together: it converts a sample, writes
 * the weave table when the pitch reference has to move, and keeps that reference for later calls.
 * Timeouts are measured on the simulator's clock.
 */
#include <cmath>
#include <limits>

#include "sim_link.h"

namespace {

using Regs = SimLink;

// Argument 0 takes host access and 1 gives it back; the bit read back is 0 while the host holds
// it. The two calls leave one guard byte each at address 0, request before release.
TEST_F(Regs, HostAccessBracketsWithTheGuardBytes) {
  ASSERT_EQ(tq_host_access(h, A, 0), 0);
  EXPECT_TRUE(dev.HostHeld());
  uint8_t bit = 9;
  ASSERT_EQ(tq_get_host_access(h, A, &bit), 0);
  EXPECT_EQ(bit, 0);
  ASSERT_EQ(tq_host_access(h, A, 1), 0);
  EXPECT_FALSE(dev.HostHeld());
  const auto guards = dev.WritesTo(0x0000);
  ASSERT_EQ(guards.size(), 2u);
  EXPECT_EQ(guards[0].data[0], kY6GuardRequest);
  EXPECT_EQ(guards[1].data[0], kY6GuardRelease);
}

TEST_F(Regs, HostAccessTimesOutAfterFiveSeconds) {
  dev.SetRefuseHost(true);
  const uint64_t t0 = clock.NowMs();
  EXPECT_EQ(tq_host_access(h, A, 0), -1);
  // A refused request is retried until 5 s have passed. The upper bound limits how far the last
  // wait may overshoot.
  EXPECT_GE(clock.NowMs() - t0, 5000u);
  EXPECT_LT(clock.NowMs() - t0, 5100u);
  dev.SetUnplugged(true);
  EXPECT_EQ(tq_host_access(h, A, 0), -1);
}

TEST_F(Regs, WritesAreChunkedPerTransport) {
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(tq_write(h, A, 0x2000, data.data(), 300), 300);
  auto w = dev.Writes();
  // 300 bytes split into 120, 120 and 60, so the pieces start at 0x2000, 0x2078 and 0x20F0.
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].reg, 0x2000u);
  EXPECT_EQ(w[0].data.size(), 120u);
  EXPECT_EQ(w[1].reg, 0x2078u);
  EXPECT_EQ(w[2].reg, 0x20F0u);
  EXPECT_EQ(w[2].data.size(), 60u);
  EXPECT_EQ(dev.PeekBytes(0x2000, 300), data);
  std::vector<uint8_t> back(300);
  ASSERT_EQ(tq_read(h, A, 0x2000, back.data(), 300), 300);
  EXPECT_EQ(back, data);

  // framed transfers go in 32-byte pieces
  dev.SetFramed(true);
  // The handle has to agree with the simulator's framed setting. 70 bytes then travel as 32, 32
  // and 6.
  h->direct = 0;
  dev.ClearLog();
  ASSERT_EQ(tq_write(h, A, 0x3000, data.data(), 70), 70);
  w = dev.Writes();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[1].reg, 0x3020u);
  EXPECT_EQ(w[2].data.size(), 6u);
  ASSERT_EQ(tq_read(h, A, 0x3000, back.data(), 70), 70);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 70, data.begin()));
  dev.SetReadCorruption(true);
  EXPECT_EQ(tq_read(h, A, 0x3000, back.data(), 4), 0) << "a wrong sum is a failed read";

  // Changing the transport on a copy leaves the fixture's own handle as it was.
  MonComm iss = *h;
  iss.transport = MONCOMM_ISS;
  EXPECT_EQ(tq_chunk_size(&iss), 58u);
}

// Three bytes would fit one piece elsewhere, but addresses in 0xFCxx are split into single-byte
// transfers, for writes and reads alike.
TEST_F(Regs, FcPageMovesOneBytePerTransaction) {
  const uint8_t data[3] = {1, 2, 3};
  ASSERT_EQ(tq_write(h, A, 0xFC10, data, 3), 3);
  const auto w = dev.Writes();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[2].reg, 0xFC12u);
  uint8_t back[3] = {};
  ASSERT_EQ(tq_read(h, A, 0xFC10, back, 3), 3);
  EXPECT_EQ(back[2], 3);
}

TEST_F(Regs, BankOneIsSelectedAroundTheTransfer) {
  const uint8_t v[2] = {7, 8};
  ASSERT_EQ(tq_write(h, A, 0x11234, v, 2), 2);
  const auto w = dev.Writes();
  ASSERT_EQ(w.size(), 3u);
  // Address 0x11234 needs the bank byte at 0xF8FF set to 1 first and put back to 0 afterwards.
  // Left at 1, later accesses to plain 16-bit addresses would reach the wrong bank.
  EXPECT_EQ(w[0].reg, 0xF8FFu);
  EXPECT_EQ(w[0].data[0], 1);
  EXPECT_EQ(w[1].reg, 0x11234u);
  EXPECT_EQ(w[2].data[0], 0);
  EXPECT_EQ(dev.Peek(0x11235), 8);
  EXPECT_EQ(dev.Peek(0x1234), 0);
}

TEST_F(Regs, BlocksAreRetriedThreeTimes) {
  const uint8_t v = 5;
  // Two failures leave the third try to succeed. Three use up the tries, and the call then reports
  // 0 bytes written rather than -1.
  dev.FailNext(2);
  EXPECT_EQ(tq_write(h, A, 0xF447, &v, 1), 1);
  dev.FailNext(3);
  EXPECT_EQ(tq_write(h, A, 0xF448, &v, 1), 0);
  EXPECT_EQ(dev.Peek(0xF448), 0);
}

TEST_F(Regs, CommandsReachTheDataAreaAndMailbox) {
  uint8_t b[4] = {};
  ASSERT_EQ(tq_cmd(h, A, 3, 40, b, 4), 4);
  // Offset 40 of the data area holds the serial number high byte first, so the default 0x0A0B0C0D
  // starts with 0x0A.
  EXPECT_EQ(b[0], 0x0A);
  uint8_t sn[4] = {1, 2, 3, 4};
  // A late mailbox answer has to be waited for. One that never comes ends the command with -1
  // after 5 s.
  dev.SetMailboxDelay(3);
  ASSERT_EQ(tq_cmd(h, A, 4, 40, sn, 4), 4);
  EXPECT_EQ(dev.PeekBytes(y6sim::kDefaultDataBase + 40, 4), std::vector<uint8_t>(sn, sn + 4));
  auto posts = dev.MailboxPosts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].command, 2);
  dev.SetMailboxDead(true);
  const uint64_t t0 = clock.NowMs();
  EXPECT_EQ(tq_cmd(h, A, 4, 40, sn, 4), -1);
  EXPECT_GE(clock.NowMs() - t0, 5000u);
  dev.SetMailboxDead(false);

  uint8_t m = 0x0F;
  // Command 13 ORs its byte into the register: 0xF0 with 0x0F gives 0xFF.
  dev.Poke(0x2000, {0xF0});
  EXPECT_EQ(tq_cmd(h, A, 13, 0x2000, &m, 1), 1);
  EXPECT_EQ(dev.Peek(0x2000), 0xFF);
  m = 0x3C;
  EXPECT_EQ(tq_cmd(h, A, 14, 0x2000, &m, 0), 1) << "length 0 counts as 1";
  EXPECT_EQ(dev.Peek(0x2000), 0x3C);
  EXPECT_EQ(tq_cmd(h, A, 15, 0, b, 1), 0);
  // The words at 0xFFF2 and 0xFFF4 give the bases of the code area and the data area. A zero base
  // is refused, with -2 for code and -1 for data, instead of being used as an address.
  dev.Poke(0xFFF2, {0, 0});
  EXPECT_EQ(tq_cmd(h, A, 8, 0, b, 1), -2);
  dev.Poke(0xFFF4, {0, 0});
  EXPECT_EQ(tq_cmd(h, A, 3, 0, b, 1), -1) << "no data area";
}

TEST_F(Regs, WriteCommandsPostTheirMailboxCommands) {
  const uint16_t base = y6sim::kDefaultDataBase;
  dev.Poke(base + 10, {0x01, 0x00});  // script offset 0x100
  struct Case {
    int command;
    uint32_t reg;
    uint32_t writtenAt;
    std::vector<std::vector<uint8_t>> posts;  // command byte, then parameters
  };
  // Commands 5, 6, 9 and 10 write inside the data area, 7 at the plain address and 8 in the code
  // area. Command 6 posts twice, 1 before 2. Commands 7 and 9 pass an address high byte first, so
  // 0x2345 becomes 0x23, 0x45.
  const Case cases[] = {
      {5, 0, base + 0x300u, {{1, 0, 0}}},
      {6, 0x10, base + 0x10u, {{1, 0, 0}, {2, 0, 0}}},
      {7, 0x2345, 0x2345u, {{5, 0x23, 0x45, 0x50, 0x00}}},
      {8, 0x20, y6sim::kDefaultCodeBase + 0x20u, {{3, 0, 2}}},
      {9, 0, base + 0x100u, {{4, static_cast<uint8_t>((base + 0x100) >> 8), static_cast<uint8_t>(base + 0x100)}}},
      {10, 0x40, base + 0x40u, {{2, 0, 0}}},
  };
  for (const auto& c : cases) {
    // Clearing the log keeps the posts of the previous command out of the count.
    dev.ClearLog();
    uint8_t data[2] = {0xC1, 0xC2};
    EXPECT_EQ(tq_cmd(h, A, c.command, c.reg, data, 2), 2) << c.command;
    EXPECT_EQ(dev.PeekBytes(c.writtenAt, 2), (std::vector<uint8_t>{0xC1, 0xC2})) << c.command;
    const auto posts = dev.MailboxPosts();
    ASSERT_EQ(posts.size(), c.posts.size()) << c.command;
    for (size_t i = 0; i < posts.size(); ++i) {
      std::vector<uint8_t> got{posts[i].command};
      got.insert(got.end(), posts[i].params.begin(), posts[i].params.end());
      EXPECT_EQ(got, c.posts[i]) << c.command;
    }
  }
  dev.SetMailboxDead(true);
  uint8_t b = 0;
  EXPECT_EQ(tq_cmd(h, A, 6, 0x10, &b, 1), -1);
}

TEST_F(Regs, IdentityReaders) {
  uint32_t v = 0;
  ASSERT_EQ(tq_read_fmv(h, A, &v), 0);
  EXPECT_EQ(v, 0x1234u);
  ASSERT_EQ(tq_read_sn(h, A, &v), 0);
  EXPECT_EQ(v, 0x0A0B0C0Du);
  ASSERT_EQ(tq_write_sn(h, A, 0xCAFEF00D), 0);
  ASSERT_EQ(tq_read_sn(h, A, &v), 0);
  EXPECT_EQ(v, 0xCAFEF00Du);
  uint8_t l07 = 0;
  ASSERT_EQ(tq_read_l07(h, A, &l07), 0);
  EXPECT_EQ(l07, 7);
  dev.SetUnplugged(true);
  EXPECT_EQ(tq_read_fmv(h, A, &v), -1);
  // A failed read zeroes the output, so the serial number left there by the call before cannot
  // pass for a firmware version.
  EXPECT_EQ(v, 0u);
}

TEST_F(Regs, EidCopiesAreBounded) {
  char text[256] = {};
  uint32_t len = 0;
  ASSERT_EQ(tq_write_eid(h, A, "HELLO", 5), 0);
  ASSERT_EQ(tq_read_eid(h, A, text, sizeof text, &len), 0);
  EXPECT_EQ(len, 5u);
  EXPECT_STREQ(text, "HELLO");
  EXPECT_EQ(tq_write_eid(h, A, text, 63), -1);

  y6sim::Identity id;
  id.eid = std::string(62, 'E');
  // The length byte claims 250 characters, more than the block can hold, so the reader has to cut
  // it to 62.
  id.eidLengthByte = 250;  // beyond the block
  dev.Reset(id);
  // The '#' filling shows how far the reader writes: the NUL lands at index 62 and index 63 stays
  // as it was.
  std::string big(300, '#');
  ASSERT_EQ(tq_read_eid(h, A, big.data(), static_cast<uint32_t>(big.size()), &len), 0);
  EXPECT_EQ(len, 62u);
  EXPECT_EQ(big[62], '\0');
  EXPECT_EQ(big[63], '#') << "nothing past the block's text is written";
  char small[10];
  ASSERT_EQ(tq_read_eid(h, A, small, sizeof small, &len), 0);
  // Ten bytes take nine characters and the NUL, and len reports the shortened length.
  EXPECT_EQ(len, 9u);
  EXPECT_EQ(small[9], '\0');

  id.eidTagValid = false;
  dev.Reset(id);
  // An invalid EID tag has its own result, -2. The E7 tag does not depend on it and can still be
  // written and read.
  EXPECT_EQ(tq_read_eid(h, A, text, sizeof text, &len), -2);
  ASSERT_EQ(tq_write_tag_e7(h, A, "TAG", 3), 0);
  ASSERT_EQ(tq_read_tag_e7(h, A, text, sizeof text, &len), 0);
  EXPECT_STREQ(text, "TAG");
}

TEST_F(Regs, LdcIsReadWhole) {
  y6sim::Identity id;
  id.ldcWidth = 44;
  id.ldcHeight = 45;
  // 44 * 45 = 1980 bytes need many transfers. The pattern repeats after 256 bytes, so a piece
  // placed 120 bytes off would show.
  for (int i = 0; i < 1980; ++i) id.ldc.push_back(static_cast<uint8_t>(i * 7));
  dev.Reset(id);
  uint8_t w = 0, hh = 0;
  std::vector<uint8_t> img(1980);
  ASSERT_EQ(tq_read_ldc(h, A, &w, &hh, img.data()), 0);
  EXPECT_EQ(w, 44);
  EXPECT_EQ(hh, 45);
  EXPECT_EQ(img, id.ldc);
  EXPECT_EQ(tq_read_ldc(h, A, &w, nullptr, img.data()), -1);
}

TEST_F(Regs, SetModeWritesOnlyAChange) {
  ASSERT_EQ(tq_set_mode(h, A, 3), 0);
  EXPECT_TRUE(dev.WritesTo(0xFFF8).empty());
  // The new mode appears late in the register, so the function has to poll for it. If it never
  // appears, the call gives up with -1 after 5 s.
  dev.SetModeDelay(5);
  ASSERT_EQ(tq_set_mode(h, A, 1), 0);
  EXPECT_EQ(dev.Mode(), 1);
  dev.SetModeStuck(true);
  const uint64_t t0 = clock.NowMs();
  EXPECT_EQ(tq_set_mode(h, A, 0), -1);
  EXPECT_GE(clock.NowMs() - t0, 5000u);
}

TEST_F(Regs, SetModeWritesTheModeWhenItsFirstReadFails) {
  // Mode 3 is already set: a failed read (all three tries) still ends in one write of it.
  constexpr int kFailedRead = 3;
  dev.FailNext(kFailedRead);
  ASSERT_EQ(tq_set_mode(h, A, 3), 0);
  EXPECT_EQ(Data(0xFFF8), std::vector<uint8_t>{3});
  dev.ClearLog();
  dev.FailNext(kFailedRead);
  ASSERT_EQ(tq_set_mode(h, A, 1), 0);
  EXPECT_EQ(dev.Mode(), 1);
  EXPECT_EQ(Data(0xFFF8), std::vector<uint8_t>{1});
  // The refresh goes on after such a read as well.
  dev.FailNext(kFailedRead);
  EXPECT_EQ(tq_refresh(h, A, 0.0f, 6.0f, 3.0f, 3), 0);
  EXPECT_EQ(dev.Mode(), 3);
  // tq_set_mode_ex keeps its failure.
  dev.FailNext(kFailedRead);
  EXPECT_EQ(tq_set_mode_ex(h, A, 0, false), -1);
}

TEST_F(Regs, SetModeExWritesTheFlatTable) {
  ASSERT_EQ(tq_set_mode_ex(h, A, 1, true), 0);
  EXPECT_EQ(dev.Mode(), 1);
  const auto t = dev.Table();
  // The 28 leading entries all hold 552. 0xF44A becomes 0x80, as it does after tq_refresh has
  // written a table, and goes to 0 when the flag is false.
  for (int i = 0; i < 28; ++i) EXPECT_EQ(t[i], 552) << i;
  EXPECT_EQ(t[59], 28);
  EXPECT_EQ(t[63], 6);
  EXPECT_EQ(dev.Peek(0xF44A), 0x80);
  ASSERT_EQ(tq_set_mode_ex(h, A, 0, false), 0);
  EXPECT_EQ(dev.Mode(), 0);
  EXPECT_EQ(dev.Peek(0xF44A), 0);
}

TEST(Y6Pack, TablePackingMatchesTheLayout) {
  const auto t = tq_weave_table(0, 0);
  const auto p = tq_pack_table(t);
  // 64 entries of 12 bits make 96 bytes.
  ASSERT_EQ(p.size(), 96u);
  // entries 0 and 1: 1348 = 0x544, 1637 = 0x665
  EXPECT_EQ(p[0], 0x44);
  // Two entries share three bytes: the low byte of the first, both top nibbles, then the low byte
  // of the second. 0x544 and 0x665 thus give 0x44, 0x65 (5 in the low nibble, 6 in the high one)
  // and 0x65.
  EXPECT_EQ(p[1], 0x65);
  EXPECT_EQ(p[2], 0x65);
  EXPECT_EQ(y6sim::UnpackTable(p), t);
  EXPECT_EQ(tq_weave_table(3, 1)[0], 371);
  EXPECT_EQ(tq_weave_table(3, 0)[27], 1315);
  EXPECT_EQ(tq_weave_table(0, 5)[26], 136);
  EXPECT_EQ(tq_weave_table(0, 0)[58], 0);
  EXPECT_EQ(tq_weave_table(0, 0)[60], 18);
}

// One slant and pitch with all that tq_pitch_slant_regs must make of them. The result is 0 when
// the references stay and 1 when the pitch reference moved.
struct WordCase {
  double slant, pitch;
  int result, pitchRef, slantRef;
  uint16_t pitchWord, slantWord;
  uint8_t sign;
};

TEST(Y6Words, PitchAndSlantWords) {
  // p is 84 / pitch, and the pitch word is its distance from the reference times 2048, with bit 15
  // set when p lies above. Pitch 6 gives 14, 4 below 18, so 4 * 2048 = 8192. Slant works alike
  // around 3 with 4096: 3 * 4096 + 32768 = 45056. As bit 15 is taken, a pitch distance must stay
  // below 16; p = 40 is 22 from 18, but 14 from 26.
  const WordCase cases[] = {
      // p = 14 below 18; s = 0 below B = 3, sign 1
      {0.0, 6.0, 0, 18, 6, 8192, 45056, 1},
      // p = 21 above 18 -> direction bit; s = 28*0.6/4 = 4.2 above 3
      {0.6, 4.0, 0, 18, 6, static_cast<uint16_t>(3 * 2048 + 32768), static_cast<uint16_t>(std::trunc(1.2 * 4096)), 1},
      // negative slant: the other way round
      {-0.6, 4.0, 0, 18, 6, static_cast<uint16_t>(3 * 2048 + 32768),
       static_cast<uint16_t>(std::trunc(1.2 * 4096) + 32768), 0},
      // p = 40: the pitch reference moves to 26
      {0.0, 2.1, 1, 26, 6, static_cast<uint16_t>(std::trunc((84.0 / 2.1 - 26) * 2048 + 32768)), 45056, 1},
  };
  for (const auto& c : cases) {
    // Both references are passed in and out, so every case starts again from 18 and 6; a moved one
    // would otherwise carry over into the next.
    int P = 18, S = 6;
    uint16_t pw = 0, sw = 0;
    uint8_t sign = 9;
    EXPECT_EQ(tq_pitch_slant_regs(c.slant, c.pitch, 28, &P, &S, 2.0, &pw, &sw, &sign, true), c.result)
        << c.pitch;
    EXPECT_EQ(P, c.pitchRef);
    EXPECT_EQ(S, c.slantRef);
    EXPECT_EQ(pw, c.pitchWord) << c.pitch;
    EXPECT_EQ(sw, c.slantWord) << c.slant;
    EXPECT_EQ(sign, c.sign);
  }
}

TEST(Y6Words, ZeroNanAndOutOfRangeAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double bad[][2] = {{0.0, 0.0}, {0.0, nan}, {nan, 6.0}, {0.0, inf}, {inf, 6.0}};
  for (const auto& b : bad) {
    int P = 18, S = 6;
    uint16_t pw = 0, sw = 0;
    uint8_t sign = 0;
    EXPECT_EQ(tq_pitch_slant_regs(b[0], b[1], 28, &P, &S, 2.0, &pw, &sw, &sign, true), -1) << b[0] << " " << b[1];
  }
  int P = 18, S = 6;
  uint16_t pw = 0, sw = 0;
  uint8_t sign = 0;
  // Without permission to move the reference, the input that gave 1 above gives -1. Slant has its
  // own code, -2: 28 * 20 / 6 = 93.3 is far beyond what the word can hold.
  EXPECT_EQ(tq_pitch_slant_regs(0.0, 2.1, 28, &P, &S, 2.0, &pw, &sw, &sign, false), -1) << "no re-centring";
  EXPECT_EQ(tq_pitch_slant_regs(20.0, 6.0, 28, &P, &S, 2.0, &pw, &sw, &sign, false), -2) << "slant";
}

TEST(Y6Round, HalvesAwayFromZero) {
  EXPECT_EQ(tq_round(2.5), 3);
  EXPECT_EQ(tq_round(-2.5), -3);
  EXPECT_EQ(tq_round(-1.4), -1);
  // Converting NaN or 1e300 to int is undefined in C++, so both come back as 0.
  EXPECT_EQ(tq_round(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(tq_round(1e300), 0);
}

TEST_F(Regs, RefreshWritesWordsAndPhase) {
  ASSERT_EQ(tq_refresh(h, A, 0.0f, 6.0f, 3.0f, 3), 0);
  EXPECT_EQ(dev.PitchWord(), 8192);
  EXPECT_EQ(dev.SlantWord(), 45056);
  EXPECT_EQ(dev.Phase(), 3);
  EXPECT_EQ(dev.Peek(0xF448), 1);
  EXPECT_TRUE(dev.WritesTo(0xF500).empty()) << "no re-centring, no table";
  EXPECT_TRUE(dev.WritesTo(0xFFF8).empty()) << "mode unchanged";
  // The view is rounded before it is wrapped: -0.5 becomes -1 and then 27, while 27.5 becomes 28
  // and then 0. Wrapping first would turn -0.5 into 27.5 and end at 0.
  const std::pair<float, int> phases[] = {{-1.0f, 27}, {28.0f, 0}, {27.5f, 0}, {-0.5f, 27}, {55.4f, 27}};
  for (const auto& [view, phase] : phases) {
    ASSERT_EQ(tq_refresh(h, A, 0.0f, 6.0f, view, 3), 0);
    EXPECT_EQ(dev.Phase(), phase) << view;
  }
}

TEST_F(Regs, RefreshWritesTheTableOnceAndKeepsWorking) {
  dev.Poke(0xF418, {1});
  dev.Poke(0xF44A, {3});
  ASSERT_EQ(tq_refresh(h, A, 0.0f, 2.1f, 0.0f, 1), 0);  // p = 40: re-centred to 26
  EXPECT_EQ(dev.Table(), tq_weave_table(3, 1));
  EXPECT_EQ(dev.Peek(0xF44A), 0x80);
  EXPECT_EQ(dev.Mode(), 1);
  auto st = tq_refresh_state();
  EXPECT_TRUE(st.tableWritten);
  EXPECT_EQ(st.pitchRef, 26);
  EXPECT_EQ(st.slantRef, 6);
  // A sample that needs no re-centring now converts against 26, not 18.
  ASSERT_EQ(tq_refresh(h, A, 0.0f, 6.0f, 1.0f, 1), 0);
  // 84 / 6 = 14 is 12 below the new reference 26. Against 18 the distance would be 4, and the word
  // would not match the table on the device.
  EXPECT_EQ(dev.PitchWord(), 12 * 2048);
  // A sample outside the written references is refused alone...
  dev.ClearLog();
  // 84 / 1 is 58 away from 26, and with the table written the reference may not move again.
  EXPECT_EQ(tq_refresh(h, A, 0.0f, 1.0f, 1.0f, 1), -1);
  EXPECT_TRUE(dev.WritesTo(0xF4C8).empty());
  // ...and the weaving goes on with the next one.
  EXPECT_EQ(tq_refresh(h, A, 0.0f, 3.0f, 2.0f, 1), 0);
  // 84 / 3 = 28 lies 2 above 26, so bit 15 is added.
  EXPECT_EQ(dev.PitchWord(), static_cast<uint16_t>(2 * 2048 + 32768));
  EXPECT_EQ(dev.WritesTo(0xF500).size(), 0u) << "the table goes out once";
}

TEST_F(Regs, RefreshRefusesBadSamplesWithoutWriting) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float bad[][3] = {{0.0f, 0.0f, 1.0f}, {0.0f, nan, 1.0f}, {0.0f, 6.0f, nan}, {nan, 6.0f, 1.0f}};
  // A bad value in any of the three inputs is caught before the first write, so the device keeps
  // its last good words.
  for (const auto& b : bad) EXPECT_EQ(tq_refresh(h, A, b[0], b[1], b[2], 3), -1);
  EXPECT_TRUE(dev.Writes().empty());
  EXPECT_FALSE(tq_refresh_state().tableNeeded);
}

TEST_F(Regs, RefreshWithUnknownSelectorWritesNothing) {
  dev.Poke(0xF44A, {1});
  // Pitch 2.1 needs the table, which is where the selector in 0xF44A counts. Value 1 is not
  // accepted, and the call ends before the pitch words or the phase go out.
  EXPECT_EQ(tq_refresh(h, A, 0.0f, 2.1f, 0.0f, 3), -2);
  EXPECT_TRUE(dev.WritesTo(0xF4C8).empty());
  EXPECT_TRUE(dev.WritesTo(0xF447).empty());
  EXPECT_FALSE(tq_refresh_state().tableWritten);
}

TEST_F(Regs, RefreshExUsesTheCallersReferences) {
  // 84 / 4 = 21 gives 3 * 2048 + 32768 = 0x9800, stored high byte first. View 29 wraps to 1 in
  // 0xF447, and the sign byte in 0xF448 is 0 for a negative slant.
  ASSERT_EQ(tq_refresh_ex(h, A, -0.6f, 4.0f, 29.0f, 3, 28, 18, 6, 2.0), 0);
  EXPECT_EQ(dev.PeekBytes(0xF4C8, 2), (std::vector<uint8_t>{0x98, 0x00}));
  EXPECT_EQ(dev.Peek(0xF448), 0);
  EXPECT_EQ(dev.Peek(0xF447), 1);
  // This variant never re-centres: p = 40 is refused where tq_refresh would move the reference to
  // 26.
  EXPECT_EQ(tq_refresh_ex(h, A, 0.0f, 2.1f, 0.0f, 3, 28, 18, 6, 2.0), -1);
}

// A group is a size byte, the register's high byte, a count and then the entries, each a low
// address byte and a value, high byte first. Size byte 0x02 goes with 4-byte values, 0x00 with
// single bytes. Two zero bytes end a script, and so does the end of the buffer.
TEST(Y6Script, ParseMergeAndSerialize) {
  // group 0x02F4 (4-byte values) with 1 entry; group 0x00F5 with 2 one-byte entries; end
  const uint8_t s1[] = {0x02, 0xF4, 1, 0x10, 0, 0, 0x12, 0x34, 0x00, 0xF5, 2, 0x01, 0xAA, 0x02, 0xBB, 0, 0};
  RegScript list;
  ASSERT_EQ(tq_script_parse(list, s1, sizeof s1), 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].entries[0].value, 0x1234u);
  // replace 0x01, append 0x03: the count grows by one
  const uint8_t s2[] = {0x00, 0xF5, 2, 0x01, 0xCC, 0x03, 0xDD};
  ASSERT_EQ(tq_script_parse(list, s2, sizeof s2), 0);
  EXPECT_EQ(list[1].count, 3);
  EXPECT_EQ(list[1].entries[0].value, 0xCCu);
  uint8_t out[64] = {};
  const int n = tq_script_serialize(list, out, sizeof out);
  // Two headers of 3 bytes, one entry of 5 and three of 2 make 17; no end mark is counted.
  ASSERT_EQ(n, 3 + 5 + 3 + 6);
  uint8_t val[4];
  // The group's 0xF5 and the entry's 0x03 together match register 0xF503. The result is the
  // value's size, or 0 for a register not listed.
  EXPECT_EQ(tq_script_lookup(out, sizeof out, 0xF503, val, 1), 1);
  EXPECT_EQ(val[0], 0xDD);
  EXPECT_EQ(tq_script_lookup(out, sizeof out, 0xF410, val, 4), 4);
  EXPECT_EQ(val[3], 0x34);
  EXPECT_EQ(tq_script_lookup(out, sizeof out, 0xF499, val, 4), 0);
  EXPECT_EQ(tq_script_serialize(list, out, 10), -1) << "no room";

  RegScript bad;
  const uint8_t truncated[] = {0x00, 0xF5, 3, 0x01, 0xAA};
  EXPECT_EQ(tq_script_parse(bad, truncated, sizeof truncated), -1);
  // A list whose count disagrees with its entries is refused both when merging into it and when
  // serializing it.
  RegScript empty{{{0x00, 0xF5}, 2, {}}};
  const uint8_t three[] = {0x00, 0xF5, 3, 1, 1, 2, 2, 3, 3};
  EXPECT_EQ(tq_script_parse(empty, three, sizeof three), -1) << "count not match";
  RegScript mismatch{{{0x00, 0xF5}, 2, {{1, 1}}}};
  EXPECT_EQ(tq_script_serialize(mismatch, out, sizeof out), -1);
}

TEST_F(Regs, ScriptCommandsWorkOnTheDevice) {
  const uint16_t base = y6sim::kDefaultDataBase;
  dev.Poke(base + 10, {0x01, 0x00});  // script at base + 0x100
  dev.Poke(base + 0x100, {0x00, 0xF5, 1, 0x01, 0x11, 0xFF, 0xFF});
  uint8_t add[] = {0x00, 0xF5, 1, 0x02, 0x22};
  // Command 11 reads the script from the device, merges the new entry and writes it back with the
  // count raised to 2.
  ASSERT_EQ(tq_cmd(h, A, 11, 0, add, sizeof add), static_cast<int>(sizeof add));
  EXPECT_EQ(dev.PeekBytes(base + 0x100, 7), (std::vector<uint8_t>{0x00, 0xF5, 2, 0x01, 0x11, 0x02, 0x22}));
  EXPECT_EQ(dev.MailboxPosts().back().command, 2);
  uint8_t v = 0;
  ASSERT_EQ(tq_cmd(h, A, 12, 0xF502, &v, 1), 1);
  EXPECT_EQ(v, 0x22);
  dev.Poke(base + 10, {0, 0});
  EXPECT_EQ(tq_cmd(h, A, 10, 0, add, sizeof add), -1) << "no script offset";
}

TEST_F(Regs, DetectStable) {
  uint8_t out = 9;
  // Even steps of 100 give 0, and steps growing as n * n * 37 give 1.
  dev.SetCounterStep([](int) { return 100u; });
  ASSERT_EQ(tq_detect_stable(h, A, &out), 0);
  EXPECT_EQ(out, 0);
  dev.SetCounterStep([](int n) { return static_cast<uint32_t>(n * n * 37); });
  ASSERT_EQ(tq_detect_stable(h, A, &out), 0);
  EXPECT_EQ(out, 1);
  dev.SetUnplugged(true);
  EXPECT_EQ(tq_detect_stable(h, A, &out), -1);
  EXPECT_GE(clock.NowMs(), 12000u);
}

TEST(Y6Calib, LinearInInverseDistance) {
  double pitch = 0, view = 0;
  int word = 0;
  EXPECT_EQ(tq_calib_set(500, 6.0, 500, 7.0, 0, 0), -1);
  // Pitch is a straight line in 1 / distance: 6 at 500 and 5 at 1000 give 4 + 1000 / distance, so
  // 250 yields 8. Two equal distances define no line and distance 0 has no inverse, hence the -1
  // results.
  ASSERT_EQ(tq_calib_set(500, 6.0, 1000, 5.0, -3.0, 42), 0);
  ASSERT_EQ(tq_calib_calc(500, 1.0, &pitch, &view, &word), 0);
  EXPECT_DOUBLE_EQ(pitch, 6.0);
  // 1 - 3 = -2 wraps to 26.
  EXPECT_DOUBLE_EQ(view, 26.0);
  EXPECT_EQ(word, 42);
  ASSERT_EQ(tq_calib_calc(250, 1.0, &pitch, &view, &word), 0);
  EXPECT_DOUBLE_EQ(pitch, 8.0);
  EXPECT_EQ(tq_calib_calc(0, 1.0, &pitch, &view, &word), -1);
}

TEST_F(Regs, GpioAndModePin) {
  dev.Poke(0xF918 + 2, {0x03});
  // The second register's address is a sum cut to 16 bits: 0xF91A + 0xF901 = 0x1F21B, so 0xF21B.
  // Pin 2 is bit 0x04 there.
  ASSERT_EQ(tq_set_gpio(h, A, 1, 2, 1), 0);
  EXPECT_EQ(dev.Peek(0xF91A), 0x02);
  EXPECT_EQ(dev.Peek((0xF91A + 0xF901) & 0xFFFF), 0x04);
  dev.Poke(0xFFE8, {0x00, 0x10});
  // One call switches the mode and drives the pin: the 0x04 set above is cleared again.
  ASSERT_EQ(tq_set_mode_pin(h, A, 1, 1, 2, 0), 0);
  EXPECT_EQ(dev.Mode(), 1);
  EXPECT_EQ(dev.Peek((0xF91A + 0xF901) & 0xFFFF), 0x00);
  EXPECT_EQ(dev.WritesTo(0xFFEA).back().data[0], 1);
  ASSERT_EQ(tq_reapply_mode(h, A), 0);
  EXPECT_EQ(tq_set_bit_fffe(h, A, 1), 0);
  EXPECT_EQ(dev.Peek(0xFFFE) & 1, 1);
}

}  // namespace
