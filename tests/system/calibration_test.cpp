// Calibration of the display through NOVIQService and y6sim: a controller whose
// EID block holds the calibration code becomes ready with calibration and takes
// a 3D mode switch; one without stays uncalibrated and refuses it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "common/crypto.h"
#include "common/registry.h"
#include "harness.h"

namespace {

using namespace systest;

constexpr DWORD WAIT_MS = kStepMs;
// The watchdog asks for the ready check 16 s after the start.
constexpr DWORD READY_WAIT_MS = kReadyWaitMs;

struct Case {
  const char* fixture;
  bool calibrated;
};

constexpr const char* kConfigKey = "0123456789abcdef0123456789ABCDEF";
constexpr const char* kConfigIv = "fedcba9876543210";

// The settings file's form: base64 of AES-256-CBC of the text with the configuration key.
std::string EncryptSettings(const std::string& text) {
  std::string cipher(AesEncryptedSize(text.size()), '\0');
  EXPECT_EQ(AesEncrypt(text.c_str(), kConfigKey, kConfigIv, reinterpret_cast<unsigned char*>(&cipher[0]), cipher.size()),
            1);
  std::string out(Base64EncodedSize(cipher.size()), '\0');
  const int n = Base64Encode(reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size(), &out[0], out.size());
  EXPECT_GT(n, 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

class Calibration : public ::testing::TestWithParam<Case> {};

TEST_P(Calibration, ThreeDModeSwitchNeedsCalibration) {
  const Case& c = GetParam();
  Installation inst;
  // The installation's key material (the calibration blob is RSA-encrypted), a
  // settings file naming the key where the calibration goes, and log level 2,
  // where the calibration steps are logged.
  std::ofstream(inst.Dir() / "config" / "noviq_keys.ini")
      << "[AES]\nconfig_key=" << kConfigKey << "\nconfig_iv=" << kConfigIv
      << "\nfactory_key=FACTORYkey-0123456789abcdefghijk\nfactory_iv=factoryIV-012345\n";
  std::ofstream(inst.Dir() / "config" / "svr_reg.ini") << EncryptSettings("REG_PATH=SOFTWARE\\NOVIQ\\Eyetrack\\Tobii\n");
  const std::string keys = "bash '" + (fs::path(NOVIQ_SOURCE_DIR) / "scripts/make-keys").string() + "' '" +
                           (inst.Dir() / "config").string() + "'";
  ASSERT_EQ(std::system(keys.c_str()), 0);
  ASSERT_EQ(RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Log", "NQSERVER", "1285", 5), ERROR_SUCCESS);
  ASSERT_EQ(RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Log", "LOGLEVEL", "2", 2), ERROR_SUCCESS);
  inst.AddProgram("y6sim");
  platform::ChildProcess* sim =
      inst.Start("y6sim", {"--fixture", (fs::path(NOVIQ_SOURCE_DIR) / "sim/y6/fixtures" / c.fixture).string()});
  ASSERT_NE(sim, nullptr);
  for (int i = 0; i < 1000 && !fs::exists(inst.Dir() / "run" / "y6sim.port"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(inst.StartService(), nullptr);
  ASSERT_TRUE(inst.WaitForLog("Y6Device ready FMV=1234 SN=0A0B0C0D ready=1", READY_WAIT_MS)) << inst.ReadLogs();
  // Calibration is looked for during the ready check (factoryDataInvalid 0 or 1).
  EXPECT_TRUE(inst.WaitForLog(c.calibrated ? "CheckEID=" : "CheckEID Failed!", WAIT_MS)) << inst.ReadLogs();

  auto app = Client::Connect(inst.WaitServicePort(WAIT_MS));
  ASSERT_TRUE(app);
  ASSERT_EQ(app->Register(CLIENT_TYPE_APP1), 0);
  Json::Value mode = NqsNewMessage(NQS_MSG_SET_3D_MODE, CLIENT_TYPE_APP1);
  mode[NQS_KEY_OPTION] = 2;
  mode[NQS_KEY_Y6ENABLE] = 1;
  mode[NQS_KEY_MODE] = 1;  // 3D
  mode[NQS_KEY_FOCUS_DEPTH] = 0;
  mode[NQS_KEY_IS2D] = 0;
  mode[NQS_KEY_BYPASSFILMSWITCH] = 0;
  ASSERT_TRUE(app->Send(mode));
  Json::Value reply;
  if (c.calibrated) {
    ASSERT_TRUE(app->ReceiveMsg(NQS_MSG_SET_3D_MODE_ACK, &reply, WAIT_MS)) << inst.ReadLogs();
    EXPECT_EQ(reply[NQS_KEY_STATUS].asUInt(), 1u) << "switched";
    EXPECT_EQ(reply[NQS_KEY_MODE].asUInt(), 1u);
    EXPECT_NE(inst.ReadLogs().find("Save factory done, EVF=0"), std::string::npos) << inst.ReadLogs();
  } else {
    // Refused without a reply.
    EXPECT_TRUE(inst.WaitForLog("Y6Device Exception can't switch mode!", WAIT_MS)) << inst.ReadLogs();
    EXPECT_FALSE(app->ReceiveMsg(NQS_MSG_SET_3D_MODE_ACK, &reply, 1000));
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Calibration,
                         ::testing::Values(Case{"y6_calibrated.ini", true}, Case{"y6_uncalibrated.ini", false}));

}  // namespace
