/*
 * Checks how the weave parameter sets are filled and read back: from built-in defaults, from
 * values a caller stores, from registry options and from platform start-up. The sets and the last
 * loaded values outlive a single call, so a test loads or clears what it is about to read. Two
 * sets behave differently from the others used here: one keeps its values in the shared preset
 * block, and one accepts a store but keeps nothing. Tests that read options run on a temporary
 * registry.
 */
#include "display/weaving/weave_params.h"

#include <cstring>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "display/display_registry.h"
#include "core/shared_resets.h"
#include "core/state_store.h"
#include "display/families/platform_init.h"
#include "display/tests/display_test_util.h"

namespace {

struct Eight {
    int32_t cameraX, cameraY;
    double slant, pitch;
    float centerView, period;
    int32_t faceWidth;
    double kpf;
};

constexpr Eight kMorlenRow{1920, -40, -0.258608, 4.80311, 10.404f, 129.0f, 180, 6.81004e-5};

// A template because both WeaveParams and WeaveParamsEx are compared. The comparison is exact, so
// a default that passed through a narrower type on the way would fail.
template <typename Rec>
void ExpectEight(const Rec& p, const Eight& e) {
    EXPECT_EQ(p.cameraX, e.cameraX);
    EXPECT_EQ(p.cameraY, e.cameraY);
    EXPECT_EQ(p.slant, e.slant);
    EXPECT_EQ(p.pitch, e.pitch);
    EXPECT_EQ(p.centerView, e.centerView);
    EXPECT_EQ(p.period, e.period);
    EXPECT_EQ(p.faceWidth, e.faceWidth);
    EXPECT_EQ(p.kpf, e.kpf);
}

TEST(WeaveSets, BuiltInRows) {
    struct Case {
        int (*load)();
        int (*get)(WeaveParams&);
        Eight row;
    };
    const Case cases[] = {
        {CC_Norlund_Tobii::LoadDefaults, CC_Norlund_Tobii::GetParams,
         {960, 540, -0.26457, 4.911503, 13.0f, 0.242023f, 228, 5.22214e-5}},
        {CC_Norlund_Opalis::LoadDefaults, CC_Norlund_Opalis::GetParams,
         {960, -200, -0.26953, 4.9178, 12.5f, 131.0f, 180, 6.857e-5}},
        {CC_Morlen_OpenCV::LoadDefaults, CC_Morlen_OpenCV::GetParams, kMorlenRow},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.load(), 0);
        WeaveParams p{};
        c.get(p);
        ExpectEight(p, c.row);
    }
}

TEST(WeaveSets, GetParamsLeavesTheSample) {
    CC_Morlen_OpenCV::LoadDefaults();
    WeaveParams p{};
    // These four fields belong to the sample, not to the stored set. GetParams has to fill its
    // eight fields in place; assigning a whole record would wipe the caller's face data.
    p.FACENUM = 1;
    p.LX = 12.5f;
    p.FW = 44;
    p.faceWidthCoefficient = 0.75f;
    CC_Morlen_OpenCV::GetParams(p);
    EXPECT_EQ(p.FACENUM, 1);
    EXPECT_EQ(p.LX, 12.5f);
    EXPECT_EQ(p.FW, 44);
    EXPECT_EQ(p.faceWidthCoefficient, 0.75f);
    ExpectEight(p, kMorlenRow);
}

TEST(WeaveSets, EverySetIsUsableWithoutItsPlatformInit) {
    // The dual-camera set is written by clients whatever the platform is.
    WeaveParams in{};
    in.period = 77.0f;
    in.slant = 0.5;
    EXPECT_EQ(CC_Y6_DualCamera::SetParams(in), 0);
    WeaveParams out{};
    EXPECT_EQ(CC_Y6_DualCamera::GetParams(out), 0);
    EXPECT_EQ(out.period, 77.0f);
    EXPECT_EQ(out.slant, 0.5);
}

TEST(WeaveSets, NorlundCameraSetLivesInThePresetBlock) {
    ResetPreset3DParams();
    WeaveParams in{};
    in.faceWidth = 180;
    in.centerView = 12.5f;
    in.period = 131.0f;
    in.cameraX = -3;
    CC_Norlund_OpenCV::SetParams(in);
    WeaveParams out{};
    CC_Norlund_OpenCV::GetParams(out);
    EXPECT_EQ(out.faceWidth, 180);
    EXPECT_EQ(out.centerView, 12.5f);
    EXPECT_EQ(out.cameraX, -3);
    {
        std::lock_guard<CritSec> g(g_csPreset3D);
        EXPECT_EQ(g_Preset3D.period, 131.0);
        // The block holds faceWidth as a double while WeaveParams holds an int. Reading it back
        // cuts the fraction, so 180.9 gives 180, where rounding would give 181.
        g_Preset3D.faceWidth = 180.9;
    }
    CC_Norlund_OpenCV::GetParams(out);
    EXPECT_EQ(out.faceWidth, 180);
}

TEST(WeaveSets, TalvaneStoresNothing) {
    WeaveParams p{};
    p.period = 5;
    EXPECT_EQ(CC_Talvane_UDP::SetParams(p), 0);
    WeaveParams out{};
    EXPECT_EQ(CC_Talvane_UDP::GetParams(out), 0);
    EXPECT_EQ(out.period, 0);
}

class WeaveOptionTest : public ::testing::Test {
protected:
    static void Put(const char* key, const char* name, const std::string& text) {
        // ASSERT_EQ returns from Put only, so the calling test carries on after a failed write.
        // The length passed leaves out the terminating null.
        ASSERT_EQ(DisplayRegWriteString(key, name, text.c_str(),
                                 static_cast<uint32_t>(text.size())),
                  0);
    }
    displaytest::TempRegistry reg_;
};

TEST_F(WeaveOptionTest, SwitchableWithoutAnyValueTakesItsSingleDefaults) {
    CC_Switchable_Tobii::LoadOption();
    WeaveParams p{};
    CC_Switchable_Tobii::GetParams(p);
    // Same numbers as kMorlenRow except cameraY, which is 1080 here and -40 there. That field
    // tells the two fallbacks apart.
    ExpectEight(p, {1920, 1080, -0.258608, 4.80311, 10.404f, 129.0f, 180, 6.81004e-5});
}

TEST_F(WeaveOptionTest, SwitchableSingleValues) {
    Put(kEyetrackTobiiKey, "pitch", "5.5");
    // Converted by cutting toward zero: "-170.9" becomes -170, while rounding down would give
    // -171.
    Put(kEyetrackTobiiKey, "facewidth", "-170.9");
    Put(kEyetrackTobiiKey, "CamY", "");  // empty: default
    CC_Switchable_Tobii::LoadOption();
    WeaveParams p{};
    CC_Switchable_Tobii::GetParams(p);
    EXPECT_EQ(p.pitch, 5.5);
    EXPECT_EQ(p.faceWidth, -170);
    EXPECT_EQ(p.cameraY, 1080);
    EXPECT_EQ(p.cameraX, 1920);
    EXPECT_EQ(GetLoadedWeaveValues().pitch, 5.5f);
}

TEST_F(WeaveOptionTest, SwitchableWithAnOptionThatIsNotBase64) {
    Put(kEyetrackTobiiKey, "option", "%%% not base64 %%%");
    Put(kEyetrackTobiiKey, "pitch", "5.5");  // not used: the option value exists
    CC_Switchable_Tobii::LoadOption();
    WeaveParams p{};
    CC_Switchable_Tobii::GetParams(p);
    // An option value that exists but cannot be decoded selects the built-in row, with cameraY -40
    // and pitch 4.80311, and not the single-value defaults.
    ExpectEight(p, kMorlenRow);
}

TEST_F(WeaveOptionTest, MorlenPlatformInitFillsItsTwoSets) {
    ResetPlatformSelection();
    InitPlatformList();
    // Both sets and the loaded values are zeroed first, so whatever is found after Platform_Init
    // was put there by it.
    CC_Morlen_OpenCV::SetParams(WeaveParams{});
    CC_Morlen_Tobii::SetParams(WeaveParamsEx{});
    SetLoadedWeaveValues(LoadedWeaveValues{});
    EXPECT_EQ(Platform_Init(), 0);
    WeaveParams cv{};
    CC_Morlen_OpenCV::GetParams(cv);
    ExpectEight(cv, kMorlenRow);
    WeaveParamsEx tobii{};
    CC_Morlen_Tobii::GetParams(tobii);
    ExpectEight(tobii, kMorlenRow);  // no option value: built-in values
    LoadedWeaveValues l = GetLoadedWeaveValues();
    // The loaded values are floats, so the expected doubles are narrowed the same way; 4.80311 as
    // a double would not compare equal.
    EXPECT_EQ(l.pitch, static_cast<float>(4.80311));
    EXPECT_EQ(l.slant, static_cast<float>(-0.258608));
    EXPECT_EQ(l.centerView, 10.404f);
    EXPECT_EQ(l.period, 129.0f);
    EXPECT_EQ(l.kpf, static_cast<float>(6.81004e-5));
    EXPECT_EQ(l.faceWidth, 180.0f);
    EXPECT_EQ(l.cameraX, 1920.0f);
    EXPECT_EQ(l.cameraY, -40.0f);
}

}  // namespace
