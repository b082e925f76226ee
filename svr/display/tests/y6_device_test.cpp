/*
 * Runs the Y6Device_ layer against a simulated device, adapter and clock, checking the globals it
 * keeps and the two status words built from them. The usual path is Y6Device_Attach, then
 * Y6Device_ReadyCheck, then clearing factoryDataInvalid by hand, since a mode switch is refused
 * until all of that is done. Detach, resume and display changes act on linkState and
 * detachedByUsb. Register writes are judged from the simulator's log. One last test covers the
 * encrypted factory file.
 */
#include <fstream>
#include <vector>

#include "common/crypto.h"
#include "device_fixture.h"
#include "test_registry.h"

namespace {

using Device = DeviceFixture;

// Builds the word up one input at a time. The low byte is currentMode, a link error shows as
// 0x100, and a device that is not ready gives 0x5003 for firmware 0xFFFF or 0x5803 for a zero
// serial. ET status 9 adds 0x10000 to 0x0103.
TEST_F(Device, StatusWordParts) {
  EXPECT_EQ(Status(), 0x5000u) << "before the first attach";
  g_Y6Comm.attached = 1;
  g_Y6Comm.currentMode = 3;
  g_Y6Device.firmwareVersion = 0xFFFF;
  EXPECT_EQ(Status(), 0x5003u);
  g_Y6Device.firmwareVersion = 0x1111;
  g_Y6Device.serialNumber = 0;
  EXPECT_EQ(Status(), 0x5803u);
  g_Y6Device.serialNumber = 0x1234;
  g_Y6Device.factoryDataInvalid = 0;
  EXPECT_EQ(Status(), 0x0003u) << "firmware and serial fine, just not ready yet";
  g_Y6Device.ready = 1;
  g_Y6Device.firmwareVersion = 0xFFFF;
  EXPECT_EQ(Status(), 0x0003u) << "ready hides the not-ready codes";
  g_Y6Device.ready = 0;
  g_Y6Comm.attached = 0;
  g_Y6Comm.linkType = LINK_DDCERR;
  EXPECT_EQ(Status(), 0x0103u) << "a link error hides the not-ready codes";
  Y6Device_SetEtStatus(9);
  EXPECT_EQ(Status(), 0x10103u);
  Y6Device_SetEtStatus(255);
  EXPECT_EQ(g_EtStatusCode, 9) << "255 keeps the code";
}

TEST_F(Device, AttachSetsTwoDAndStatus) {
  // Starting in mode 1 means the mode 3 expected below can only come from the attach.
  dev.Poke(0xFFF8, {1});
  EXPECT_EQ(Y6Device_Attach(), 1);
  EXPECT_EQ(g_Y6Device.linkState, 1);
  EXPECT_EQ(g_Y6Device.deviceState, 1);
  EXPECT_EQ(g_Y6Device.ready, 0) << "ready comes with the ready check";
  EXPECT_EQ(g_DeviceAttachWanted, 1);
  EXPECT_EQ(dev.Mode(), 3);
  EXPECT_EQ(Status0() & 0xF, 0u);
  // Bits 8 to 15 carry the mode, bits 16 to 23 the low byte of the focus depth.
  EXPECT_EQ((Status0() >> 8) & 0xFF, 3u);
  EXPECT_EQ(Y6Device_GetFeatureLevel(), 0xF);
  EXPECT_EQ(GetPlatformSelection().deviceFlags & DEVICE_FLAG_NO_REFRESH, 0u);
  EXPECT_TRUE(Y6Device_NeedReadyCheck());
  EXPECT_EQ(Y6Device_Attach(), 0) << "already attached";
}

TEST_F(Device, RegisterStatusFillsTheRecord) {
  ASSERT_EQ(Y6Comm_Attach(), 0);
  dev.Poke(0xF459, {0x2A});
  SwitchModeRecord r{};
  // The 9s mark fields the call has not touched, so a field still at 9 was left alone.
  r.mode = 9;
  r.focusDepth = 9;
  EXPECT_EQ(Y6Device_ReadRegStatus(&r), 0);
  EXPECT_EQ(r.mode, 3);
  EXPECT_EQ(r.focusDepth, 0x2A);
  EXPECT_EQ((Status0() >> 8) & 0xFFFF, 0x2A03u);
  dev.SetUnplugged(true);
  r.mode = 9;
  EXPECT_EQ(Y6Device_ReadRegStatus(&r), -1);
  EXPECT_EQ(r.mode, 9) << "an unread register leaves the word";
  EXPECT_EQ((Status0() >> 8) & 0xFFFF, 0xFFFFu);
}

TEST_F(Device, AttachWithoutAdapter) {
  // With no adapter the attach returns -1. With an adapter whose device cannot be read it returns
  // 0, though deviceState ends at 2 both times.
  Ch341UseDevice(nullptr);
  EXPECT_EQ(Y6Device_Attach(), -1);
  EXPECT_EQ(g_Y6Device.linkState, 2);
  EXPECT_EQ(g_Y6Device.deviceState, 2);
  EXPECT_EQ(Status() & 0xF00, 0x100u) << "no adapter (not even a DDC channel)";
}

TEST_F(Device, AttachOfAnUnreadableDevice) {
  dev.SetUnplugged(true);
  EXPECT_EQ(Y6Device_Attach(), 0);
  EXPECT_EQ(g_Y6Device.deviceState, 2);
  EXPECT_EQ(g_Y6Device.firmwareVersion, 0xFFFFu);
  EXPECT_EQ(GetRuntimeState().deviceSerial, 0xFFFFFFFFu);
  EXPECT_NE(GetPlatformSelection().deviceFlags & DEVICE_FLAG_NO_REFRESH, 0u);
  // The mask drops bits 4 to 7 and the top byte. That leaves 1 in the low nibble, 0xFF as mode and
  // 0x3F as depth.
  EXPECT_EQ(Status0() & 0x00FFFF0F, 0x003FFF01u);
}

// Firmware 0x1110 stays not ready and 0x1111 becomes ready. This is no exact match: the
// refused-mode test gets a successful switch with 0x1211.
TEST_F(Device, ReadyCheckNeedsFirmware1111) {
  for (uint16_t fw : {0x1110, 0x1111}) {
    y6sim::Identity id;
    id.firmware = fw;
    dev.Reset(id);
    // Without these resets the second pass would find the first attach still in place, and
    // Y6Device_Attach would return 0.
    Y6Comm_ResetForTest();
    Y6Device_Reset();
    ASSERT_EQ(Y6Device_Attach(), 1);
    Y6Device_ReadyCheck();
    EXPECT_EQ(g_Y6Device.ready, fw == 0x1111 ? 1 : 0) << std::hex << fw;
  }
  EXPECT_EQ(GetRuntimeState().deviceSerial, 0x0A0B0C0Du);
  EXPECT_EQ(GetRuntimeState().firmwareVersion, 0x1111u);
  EXPECT_EQ(Y6Device_GetFeatureLevel(), 0xA);
  EXPECT_EQ(g_Y6Device.factoryDataInvalid, 1) << "no calibration source yet";
  EXPECT_EQ(Status() & 0x4000, 0x4000u);
  EXPECT_FALSE(Y6Device_NeedReadyCheck());
}

TEST_F(Device, ReadyCheckLoadsTheOffset) {
  TestRegWriteString("SOFTWARE\\NOVIQ\\Eyetrack", "offset", "-3.5");
  ASSERT_EQ(Y6Device_Attach(), 1);
  Y6Device_ReadyCheck();
  EXPECT_FLOAT_EQ(g_ViewOffset.load(), -3.5f);
}

TEST_F(Device, FailCounterForcesAttachEveryFifthCheck) {
  Ch341UseDevice(nullptr);
  Y6Device_Attach();
  // Each check adds one to g_AttachFailCount. The forced attach is recorded once, at the 10th
  // check; the 15th reports the exception instead.
  for (int i = 1; i <= 15; ++i) {
    Y6Device_ReadyCheck();
    EXPECT_EQ(CountActions("ATTACH", "FORCE"), i >= 10 ? 1 : 0) << i;
  }
  EXPECT_EQ(g_AttachFailCount, 15);
  EXPECT_EQ(CountActions("EXCEPTION", DeviceExceptionText(Status())), 1) << "reported at the 15th";
  Ch341UseDevice(&dev);
  Y6Device_Attach();
  Y6Device_ReadyCheck();
  EXPECT_EQ(g_Y6Device.ready, 1);
  EXPECT_EQ(g_AttachFailCount, 0);
}

TEST_F(Device, UsbDetachWaitsForTheAdapter) {
  ASSERT_EQ(Y6Device_Attach(), 1);
  // Argument 1 marks a detach caused by USB. While detachedByUsb is set, neither a resume nor a
  // display change re-attaches; a direct Y6Device_Attach does, and clears the flag.
  Y6Device_Detach(1);
  EXPECT_EQ(g_Y6Device.detachedByUsb, 1);
  EXPECT_EQ(g_Y6Device.linkState, 2);
  EXPECT_EQ(g_Y6CommInstance, nullptr);
  Y6Device_ResumeCheck();
  EXPECT_EQ(g_Y6Device.linkState, 2) << "no re-attach before the adapter arrives";
  Y6Device_DisplayChanged(1);
  EXPECT_EQ(g_Y6Device.linkState, 2);
  EXPECT_EQ(Y6Device_Attach(), 1);
  EXPECT_EQ(g_Y6Device.detachedByUsb, 0);
  Y6Device_Detach(0);
  const uint64_t t0 = clock.NowMs();
  Y6Device_DisplayChanged(1);
  EXPECT_EQ(clock.NowMs() - t0, 2500u);
  EXPECT_EQ(g_Y6Device.linkState, 1) << "a plain detach re-attaches on resume";
  EXPECT_EQ(g_Y6Device.deviceState, 1);
}

TEST_F(Device, ResumeWhileReadyChangesNothing) {
  ASSERT_EQ(Y6Device_Attach(), 1);
  Y6Device_ReadyCheck();
  ASSERT_EQ(g_Y6Device.ready, 1);
  dev.ClearLog();
  Y6Device_ResumeCheck();
  EXPECT_EQ(g_Y6Device.ready, 1);
  EXPECT_TRUE(dev.Writes().empty());
}

SwitchModeRecord Record(int hwMode) {
  SwitchModeRecord r{};
  r.replySocket = 7;
  r.clientType = 3;
  r.mode = hwMode;
  // 0x145 does not fit in a byte, so the status tests can show that just 0x45 is reported.
  r.focusDepth = 0x145;
  r.hwMode = hwMode;
  return r;
}

TEST_F(Device, SwitchModeNeedsReadyAndCalibration) {
  ASSERT_EQ(Y6Device_Attach(), 1);
  const SwitchModeRecord r = Record(1);
  EXPECT_EQ(Y6Device_SwitchMode(&r), -1) << "not ready";
  Y6Device_ReadyCheck();
  EXPECT_EQ(Y6Device_SwitchMode(&r), -1) << "no calibration";
  // The ready check leaves this flag at 1 for want of a calibration source, so the test clears it
  // to reach the switch itself.
  g_Y6Device.factoryDataInvalid = 0;
  EXPECT_EQ(Y6Device_SwitchMode(&r), 0);
  EXPECT_EQ(dev.Mode(), 1);
  EXPECT_EQ((Status0() >> 8) & 0xFF, 1u);
  EXPECT_EQ((Status0() >> 16) & 0xFF, 0x45u);
  EXPECT_EQ(CountActions("SWMD", "SBS_3"), 1);
  const IwdtData v{0.3f, 6.0f, 2.0f};
  Y6Device_Refresh(&v, 1);
  EXPECT_EQ(dev.UnguardedWrites(), 0) << "every write went under host access";
}

TEST_F(Device, RefusedModeKeepsTheStatusOfTheAppliedOne) {
  y6sim::Identity id;
  // With this firmware mode 0 is refused and mode 1 accepted, which gives a refusal after the
  // ready and calibration conditions are met.
  id.firmware = 0x1211;
  dev.Reset(id);
  ASSERT_EQ(Y6Device_Attach(), 1);
  Y6Device_ReadyCheck();
  g_Y6Device.factoryDataInvalid = 0;
  const uint32_t depthBefore = (Status0() >> 16) & 0xFF;
  // If the old depth were 0x45 already, the check below could not tell a kept depth from a
  // recorded one.
  ASSERT_NE(depthBefore, 0x45u);
  const SwitchModeRecord r = Record(0);
  EXPECT_EQ(Y6Device_SwitchMode(&r), -1);
  EXPECT_EQ((Status0() >> 8) & 0xFF, 3u);
  EXPECT_EQ((Status0() >> 16) & 0xFF, depthBefore) << "the refused depth is not recorded";
  EXPECT_EQ(Status() & 0xFF, 3u);
  const SwitchModeRecord sbs = Record(1);
  EXPECT_EQ(Y6Device_SwitchMode(&sbs), 0);
  EXPECT_EQ(Status() & 0xFF, 1u);
  EXPECT_EQ((Status0() >> 16) & 0xFF, 0x45u);
}

TEST_F(Device, FilmOnTimeIsReportedAfterHalfAnHour) {
  ASSERT_EQ(Y6Device_Attach(), 1);
  int32_t on = 1, off = 0;
  Y6Device_SwitchCmd(CMD_SWITCH_FILM, &on);
  // One millisecond over half an hour, so a single stretch is reported and the total returns to 0.
  // Shorter stretches add up: 1,000,000 ms is kept, and the second one makes 2,000,000 and clears
  // it.
  clock.Advance(1800001);
  Y6Device_SwitchCmd(CMD_SWITCH_FILM, &off);
  EXPECT_EQ(g_3DOnTotal, 0u) << "1800 s reported";
  for (int i = 0; i < 2; ++i) {
    Y6Device_SwitchCmd(CMD_SWITCH_FILM, &on);
    clock.Advance(1000000);
    Y6Device_SwitchCmd(CMD_SWITCH_FILM, &off);
    EXPECT_EQ(g_3DOnTotal, i == 0 ? 1000000u : 0u);
  }
  Y6Device_Detach(0);
  Y6Device_SwitchCmd(CMD_SWITCH_FILM, &on);
  EXPECT_EQ(g_3DOnStart, 0u) << "dropped while detached";
}

TEST_F(Device, RefreshAddsTheViewOffset) {
  ASSERT_EQ(Y6Device_Attach(), 1);
  // View plus offset is rounded, then wrapped into 0 to 27: 27.5 + 1 = 28.5 rounds to 29 and gives
  // 1, and 1 - 3 = -2 gives 26.
  const struct {
    float view, offset;
    int phase;
  } cases[] = {{27.5f, 1.0f, 1}, {1.0f, -3.0f, 26}, {3.0f, 0.0f, 3}};
  for (const auto& c : cases) {
    g_ViewOffset = c.offset;
    const IwdtData v{0.0f, 6.0f, c.view};
    Y6Device_Refresh(&v, 1);
    EXPECT_EQ(dev.Phase(), c.phase) << c.view << " " << c.offset;
  }
  Y6Device_Detach(0);
  dev.ClearLog();
  const IwdtData v{0.0f, 6.0f, 1.0f};
  Y6Device_Refresh(&v, 0);
  EXPECT_TRUE(dev.Writes().empty());
}

TEST_F(Device, FactoryFileIsEncryptedAndBounded) {
  const auto cfg = dir / "config";
  std::filesystem::create_directories(cfg);
  {
    // The enclosing block closes the stream, which flushes the file before LoadCryptoKeys reads
    // it.
    std::ofstream keys(cfg / "noviq_keys.ini");
    keys << "[AES]\nconfig_key=0123456789abcdef0123456789abcdef\nconfig_iv=0123456789abcdef\n"
            "factory_key=fedcba9876543210fedcba9876543210\nfactory_iv=fedcba9876543210\n";
  }
  LoadCryptoKeys(cfg);
  // The 32 characters of the key text count as 32 key bytes; they are not decoded from hex into
  // 16.
  ASSERT_EQ(FactoryAesKey().size(), 32u);
  // A width and height of 60 claim 3600 bytes, but the buffer holds 1980, so the writer has to
  // stop there or read past its end.
  std::vector<uint8_t> ldc(1980, 0x11);
  ASSERT_EQ(Y6Device_WriteFactoryFile(0xAB12, "EIDTXT", 5, 60, 60, ldc.data(), "UUID-1", cfg), 0);
  std::ifstream f(cfg / "S0000ab12.ini", std::ios::binary);
  std::string b64((std::istreambuf_iterator<char>(f)), {});
  ASSERT_FALSE(b64.empty());
  EXPECT_EQ(b64.back(), '\0') << "written with its NUL";
  std::vector<unsigned char> cipher(b64.size());
  const int n = Base64Decode(b64.c_str(), b64.size() - 1, cipher.data(), cipher.size());
  ASSERT_GT(n, 0);
  ASSERT_EQ(n % 16, 0);
  // The extra zero byte ends the decrypted text, which becomes a string up to its first NUL.
  std::vector<unsigned char> plain(static_cast<size_t>(n) + 1, 0);
  ASSERT_EQ(AesDecrypt(cipher.data(), FactoryAesKey(), static_cast<size_t>(n), FactoryAesIv(), plain.data(),
                       plain.size()),
            1);
  const std::string text(reinterpret_cast<char*>(plain.data()));
  EXPECT_EQ(text.rfind("SN=0000ab12\nEID=EIDTXT\n107=5\nLCDWIDTH=60\nLDCHEIGHT=60\nUUID=UUID-1\nLDCDATA=", 0), 0u);
  const auto data = text.substr(text.find("LDCDATA=") + 8);
  // 1980 bytes make 1980 / 3 * 4 = 2640 Base64 characters with no padding.
  EXPECT_EQ(data.size(), Base64EncodedSize(1980) - 1 + 1) << "1980 bytes at most, then the newline";
  EXPECT_EQ(Y6Device_WriteFactoryFile(0xAB12, "E", 5, 2, 2, ldc.data(), "U", dir / "missing" / "folder"), -1);
}

}  // namespace
