/*
 * Tests how the eye-tracking options are loaded from the registry, kept in the shared g_EtOptions
 * and saved again. Each test works on a private registry and log folder and starts from reset
 * options. It stores texts under the keys or changes the shared options under their lock, runs a
 * load or save, and compares a locked copy of the options, the stored texts or the log.
 */
#include "display/weaving/eyetrack_options.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"
#include "display/display_registry.h"
#include "core/state_store.h"
#include "display/tests/display_test_util.h"

namespace {

// This key holds one group of options plus faceWidthCoefficient, which is read on its own and does
// not depend on the group being complete.
const char* const kEt = "SOFTWARE\\NOVIQ\\OLD\\eyetrackoption";
const char* const kTobii = "SOFTWARE\\NOVIQ\\OLD\\tobiioption";
const char* const kTobiiNew = "SOFTWARE\\NOVIQ\\OLD\\tobiioptionnew";

class EyetrackOptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log subfolder is created before logging starts, because the tests read the log file
        // back to check the messages.
        std::filesystem::create_directory(reg_.dir() / "log");
        LogConfig cfg = ServiceLogConfig();
        cfg.folder = reg_.dir();
        LogInit(cfg);
        LogSetLevel(3, 0);
        ResetEyetrackOptions();
    }

    // A failed ASSERT here leaves only this helper; the test itself carries on with the value
    // unset.
    static void Put(const char* key, const char* name, const std::string& text) {
        ASSERT_EQ(DisplayRegWriteString(key, name, text.c_str(),
                                 static_cast<uint32_t>(text.size())),
                  0);
    }

    static std::string Get(const char* key, const char* name) {
        char buf[256];
        EXPECT_EQ(DisplayRegReadString(key, name, buf, sizeof buf), 0) << name;
        return buf;
    }

    // Returns a copy made under the lock, so the checks can run without holding it.
    static EyetrackOptions Options() {
        std::lock_guard<CritSec> g(g_csEtOptions);
        return g_EtOptions;
    }

    static std::string LogText() {
        std::ifstream f(LogCurrentFile());
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }

    displaytest::TempRegistry reg_;
};

TEST_F(EyetrackOptionsTest, NoKeyGivesTheBuiltInValues) {
    LoadEyetrackOptions();
    EyetrackOptions o = Options();
    EXPECT_EQ(o.faceWidthCoefficient, 1.0);
    EXPECT_EQ(o.thresholdSpeed, 0.0001);
    EXPECT_EQ(o.thresholdVariance, 5.0);
    EXPECT_EQ(o.checkEnable, 0);
    EXPECT_EQ(o.tobiiCameraX, 960);
    EXPECT_EQ(o.tobiiCameraY, 1080);
    EXPECT_EQ(o.tobiiSlant, -0.799716);
    EXPECT_EQ(o.tobiiPitchA, 4.90074929);
    EXPECT_EQ(o.tobiiPitchN, 1.5102199);
    EXPECT_EQ(o.tobiiPeriodA, 0.1814708);
    EXPECT_EQ(o.tobiiPeriodB, 38.22386446);
    EXPECT_EQ(o.tobiiOffset, 16.5);
    EXPECT_EQ(o.newPeriodTan, 0.272854);
    EXPECT_EQ(o.newSlant, -0.755849);
    EXPECT_EQ(o.newPitch, 4.958611);
    EXPECT_EQ(o.newFaceWidth, 157.622269);
    EXPECT_EQ(o.newKpf, 3.89803e-5);
    EXPECT_EQ(o.newCenterView, 1.0);
    EXPECT_EQ(o.screenWidthState, SCREEN_WIDTH_WAITING);
    EXPECT_EQ(o.screenWidth, 0);
    const std::string log = LogText();
    EXPECT_NE(log.find("Could not get faceWidthCoefficient from registry. use default value: 1.\n"),
              std::string::npos);
    EXPECT_NE(log.find("Could not get Eyetrack options from registry. use default value.\n"),
              std::string::npos);
}

// The first group lacks thresholdSpeed, so its stored 7.5 is ignored and thresholdVariance stays
// 5.0, while faceWidthCoefficient still becomes 0.85. The second group has all eight values and is
// taken, with "abc" read as 0. The third has only its slant and keeps the built-in values.
TEST_F(EyetrackOptionsTest, GroupIsTakenOnlyWhole) {
    Put(kEt, "faceWidthCoefficient", "0.85");
    Put(kEt, "thresholdVariance", "7.5");
    Put(kEt, "checkEnable", "1");  // thresholdSpeed missing
    Put(kTobii, "tobiiCameraX", "100");
    Put(kTobii, "tobiiCameraY", "200");
    Put(kTobii, "tobiiSlant", "-0.5");
    Put(kTobii, "tobiiPitchA", "1");
    Put(kTobii, "tobiiPitchN", "2");
    Put(kTobii, "tobiiPeriodA", "3");
    Put(kTobii, "tobiiPeriodB", "4");
    Put(kTobii, "tobiiOffset", "abc");  // present but not a number: 0
    Put(kTobiiNew, "slant", "9");       // the others missing
    LoadEyetrackOptions();
    EyetrackOptions o = Options();
    EXPECT_EQ(o.faceWidthCoefficient, 0.85);
    EXPECT_EQ(o.thresholdVariance, 5.0);
    EXPECT_EQ(o.thresholdSpeed, 0.0001);
    EXPECT_EQ(o.checkEnable, 0);
    EXPECT_EQ(o.tobiiCameraX, 100);
    EXPECT_EQ(o.tobiiSlant, -0.5);
    EXPECT_EQ(o.tobiiOffset, 0.0);
    EXPECT_EQ(o.newSlant, -0.755849);
    EXPECT_NE(LogText().find("faceWidthCoefficient: 0.8500000000\n"), std::string::npos);
}

TEST_F(EyetrackOptionsTest, SaveAndLoadRoundTrip) {
    LoadEyetrackOptions();
    {
        std::lock_guard<CritSec> g(g_csEtOptions);
        g_EtOptions.thresholdVariance = 2.25;
        g_EtOptions.thresholdSpeed = 0.5;
        g_EtOptions.checkEnable = 1;
        g_EtOptions.tobiiCameraX = -12;
        g_EtOptions.tobiiPeriodB = 40.125;
        g_EtOptions.faceWidthCoefficient = 1.25;  // never written by the service
    }
    EXPECT_EQ(SaveEyetrackOption(), 0);
    EXPECT_EQ(SaveTobiiOption(), 0);
    EXPECT_EQ(Get(kTobii, "tobiiCameraY"), "1080");
    // Floating-point options are stored as text with ten decimals, while whole-number options such
    // as the camera position are stored plain.
    EXPECT_EQ(Get(kTobii, "tobiiSlant"), "-0.7997160000");
    EXPECT_EQ(Get(kEt, "checkEnable"), "1");
    char unused[8];
    // Result 2 is the Windows code for a value that was not found: saving the group leaves
    // faceWidthCoefficient out.
    EXPECT_EQ(DisplayRegReadString(kEt, "faceWidthCoefficient", unused, sizeof unused), 2);

    // Clears the options in memory, so the values checked below can only come from the registry.
    ResetEyetrackOptions();
    LoadEyetrackOptions();
    EyetrackOptions o = Options();
    EXPECT_EQ(o.thresholdVariance, 2.25);
    EXPECT_EQ(o.thresholdSpeed, 0.5);
    EXPECT_EQ(o.checkEnable, 1);
    EXPECT_EQ(o.tobiiCameraX, -12);
    EXPECT_EQ(o.tobiiPeriodB, 40.125);
    EXPECT_EQ(o.tobiiSlant, -0.799716);
    // The 1.25 set above was lost with the reset and the built-in value is back.
    EXPECT_EQ(o.faceWidthCoefficient, 1.0);
}

}  // namespace
