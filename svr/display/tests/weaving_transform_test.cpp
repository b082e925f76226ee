/*
 * Checks the arithmetic that turns an eye sample and a parameter set into view, pitch, slant and
 * distance. The first half calls the Calc function of each set directly, against worked values and
 * bad input. The second half goes through WeavingTransform, which takes the sample from g_FaceData
 * and the parameters from the stored sets, and publishes to g_WeaveResult only on success. The
 * camera sets keep a moving average between calls, so a test that expects exact numbers has to
 * restart it first. The last tests cover concurrent writers and the rate line in the log.
 */
#include "display/weaving/weaving_transform.h"

#include <cmath>
#include <limits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "core/shared_resets.h"
#include "core/state_store.h"
#include "display/weaving/eyetrack_options.h"
#include "display/tests/display_test_util.h"
#include "display/weaving/weave_params.h"

namespace {

WeaveParams MorlenParams() {
    WeaveParams p{};
    FillMorlenDefaults(p);
    // The camera calculations divide by this coefficient and fail when it is 0, so the helper
    // gives a neutral 1.
    p.faceWidthCoefficient = 1.0f;
    return p;
}

template <typename Rec>
void SetEyes(Rec& p, float lx, float ly, float lz, float rx, float ry, float rz) {
    p.LX = lx;
    p.LY = ly;
    p.LZ = lz;
    p.RX = rx;
    p.RY = ry;
    p.RZ = rz;
}

// The two record types are copied field by field. The midpoint is filled in as well, for example
// eyes at x -30 and 30 give MX 0.
WeaveParamsEx MorlenTobiiParams(float lx, float ly, float lz, float rx, float ry, float rz) {
    WeaveParams base = MorlenParams();
    WeaveParamsEx p{};
    p.pitch = base.pitch;
    p.slant = base.slant;
    p.kpf = base.kpf;
    p.centerView = base.centerView;
    p.period = base.period;
    p.cameraX = base.cameraX;
    p.cameraY = base.cameraY;
    p.faceWidth = base.faceWidth;
    p.FACENUM = 1;
    SetEyes(p, lx, ly, lz, rx, ry, rz);
    p.MX = (lx + rx) / 2;
    p.MY = (ly + ry) / 2;
    p.MZ = (lz + rz) / 2;
    return p;
}

// A first sample after a reset: the moving average gives the value back.
WeaveResult CameraFirstSample(int (*calc)(const WeaveParams&, WeaveResult&), WeaveParams p) {
    // FACENUM 0 is what restarts the moving average; without it the result would depend on samples
    // from earlier tests. The record is passed by value, so the caller's copy keeps its own count.
    p.FACENUM = 0;
    WeaveResult r{};
    EXPECT_EQ(calc(p, r), 0);
    return r;
}

}  // namespace

// ---- golden values of the worked examples ----

namespace {

// Expected values as printed; a NaN means the example prints none.
// Views and phases are checked to half a unit of their last printed digit
// (tol), pitch and slant to 5e-7.
struct Golden {
    const char* name;
    WeaveResult (*run)();
    double view, rawPhase, tol, pitch, slant;
    int distance;  // -1: not printed
};

// NaN is unequal even to itself, so users of the table must test for it with std::isnan, not with
// ==.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

WeaveResult RunMorlenTobii(float lx, float rx) {
    WeaveResult r{};
    EXPECT_EQ(CC_Morlen_Tobii::Calc(MorlenTobiiParams(lx, 10, 600, rx, 10, 600), r), 0);
    return r;
}

// Raw phase p = x / z / period * 28 with slant 0: x = p, z = 1, period 28.
WeaveResult RunRawPhase(int (*calc)(const WeaveParams&, WeaveResult&), float p) {
    WeaveParams in{};
    in.FACENUM = 1;
    in.period = 28;
    in.centerView = 10;
    // Both eyes sit at the same point, so their midpoint is exactly p and the phase can be read
    // straight from the argument.
    SetEyes(in, p, 0, 1, p, 0, 1);
    WeaveResult r{};
    EXPECT_EQ(calc(in, r), 0);
    return r;
}

// The orders differ in when the phase is wrapped to 28. Order A wraps first and then adds the
// centre view: 19.02339 + 10.404 = 29.42739, which may pass 28. Order B wraps the sum, so the same
// input gives 29.42739 - 28 = 1.42739.
const Golden kGolden[] = {
    {"Morlen Tobii, centred viewer", [] { return RunMorlenTobii(-30, 30); },
     11.33953, 0.93553, 5e-6, 4.802202, -0.775824, 166},
    {"Morlen Tobii, order B wraps after centring", [] { return RunMorlenTobii(20, 80); },
     1.42739, kNone, 5e-6, kNone, kNone, -1},
    {"order A with the same values",
     [] {
         WeaveParams a = MorlenParams();
         a.FACENUM = 1;
         SetEyes(a, 20, 10, 600, 80, 10, 600);
         WeaveResult r{};
         EXPECT_EQ(CC_Switchable_Tobii::Calc(a, r), 0);
         return r;
     },
     29.42739, 19.02339, 5e-6, kNone, kNone, -1},
    {"Morlen OpenCV, first sample after a reset",
     [] {
         WeaveParams p = MorlenParams();
         // The phase 13.02326 is 60 * 28 / 129, and adding the centre view 10.404 gives 23.42726.
         // The pitch follows from the eye distance of 40: 40 * 100 / 39 = 102.5641, and (102.5641
         // - 180) * 6.81004e-5 + 4.80311 = 4.797837. The distance is the same 102.5641 cut to 102.
         SetEyes(p, 350, 200, 0, 390, 200, 0);
         return CameraFirstSample(CC_Morlen_OpenCV::Calc, p);
     },
     23.42726, 13.02326, 5e-6, 4.797837, -0.775824, 102},
    {"camera remainder keeps the dividend sign (s -7.5, r -7)",
     [] {
         // s = xm - 320 with slant 0.
         WeaveParams p = MorlenParams();
         p.slant = 0;
         // The midpoint 312.5 gives s = -7.5, cut to the integer -7. The phase is then -7 * 28 /
         // 129 = -1.519. A remainder lifted into the positive range would be 122 and move the view
         // by a full 28.
         SetEyes(p, 312.5f, 240, 0, 312.5f, 240, 0);
         return CameraFirstSample(CC_Morlen_OpenCV::Calc, p);
     },
     10.404 - 1.519, -1.519, 5e-4, kNone, kNone, -1},
    {"order A, p 27", [] { return RunRawPhase(CC_Norlund_Tobii::Calc, 27); }, 37, kNone, 1e-5, kNone, kNone, -1},
    {"order B, p 27", [] { return RunRawPhase(CC_Y6_DualCamera::Calc, 27); }, 9, kNone, 1e-5, kNone, kNone, -1},
    {"order A, p -5", [] { return RunRawPhase(CC_Norlund_Tobii::Calc, -5); }, 5, kNone, 1e-5, kNone, kNone, -1},
    {"order B, p -5", [] { return RunRawPhase(CC_Y6_DualCamera::Calc, -5); }, 5, kNone, 1e-5, kNone, kNone, -1},
};

}  // namespace

TEST(WeaveGolden, WorkedExamples) {
    for (const Golden& g : kGolden) {
        SCOPED_TRACE(g.name);
        WeaveResult r = g.run();
        EXPECT_NEAR(r.view, g.view, g.tol);
        // The raw phase is recovered by taking off the Morlen centre view 10.404, so it may be
        // given only in rows that use that centre. The rows built by RunRawPhase use 10 and leave
        // it out.
        if (!std::isnan(g.rawPhase)) {
            EXPECT_NEAR(r.view - 10.404f, g.rawPhase, g.tol);
        }
        if (!std::isnan(g.pitch)) {
            EXPECT_NEAR(r.pitch, g.pitch, 5e-7);
        }
        if (!std::isnan(g.slant)) {
            EXPECT_NEAR(r.slant, g.slant, 5e-7);
        }
        if (g.distance >= 0) {
            EXPECT_EQ(r.distance, g.distance);
        }
    }
}

TEST(WeaveGolden, EyeCentreAndCameraOffsets) {
    WeaveResult t = RunMorlenTobii(-30, 30);
    EXPECT_FLOAT_EQ(t.eyeX, 0.0f);
    EXPECT_FLOAT_EQ(t.eyeY, -10.0f);  // y is negated
    EXPECT_EQ(t.cameraX, 1920);
    EXPECT_EQ(t.cameraY, -40);

    WeaveParams p = MorlenParams();
    SetEyes(p, 350, 200, 0, 390, 200, 0);
    WeaveResult c = CameraFirstSample(CC_Morlen_OpenCV::Calc, p);
    // The midpoint is (350 + 390) / 2 = 370; mirrored about the image centre 320 it becomes 270.
    EXPECT_FLOAT_EQ(c.eyeX, 270.0f);  // mirrored
    EXPECT_FLOAT_EQ(c.eyeY, 200.0f);
}

TEST(WeaveGolden, SlantPerSet) {
    WeaveParams in = MorlenParams();
    in.FACENUM = 1;
    SetEyes(in, -30, 10, 600, 30, 10, 600);
    WeaveResult r{};
    ASSERT_EQ(CC_Y6_DualCamera::Calc(in, r), 0);
    EXPECT_DOUBLE_EQ(r.slant, -0.258608);  // the dual-camera set passes it unchanged
    ASSERT_EQ(CC_Belcor_Tobii::Calc(in, r), 0);
    // This set triples the slant: -0.258608 * 3 = -0.775824, the value also expected in the Morlen
    // rows of the golden table.
    EXPECT_DOUBLE_EQ(r.slant, -0.258608 * 3.0);
}

// ---- failures ----

TEST(WeaveCalc, EyePositionRejectsZeroDepthOrPeriod) {
    WeaveParams base = MorlenParams();
    SetEyes(base, -30, 10, 600, 30, 10, 600);
    WeaveResult untouched{};
    untouched.view = 7.0f;
    // Each pass spoils one field of a good record. With RZ = -1 the mean depth is still 299.5, so
    // a check on the midpoint alone would not notice it; the depth of each eye matters.
    for (int which = 0; which < 3; ++which) {
        WeaveParams in = base;
        if (which == 0) in.LZ = 0;
        if (which == 1) in.RZ = -1;
        if (which == 2) in.period = 0;
        for (auto calc : {CC_Belcor_Tobii::Calc, CC_Switchable_Tobii::Calc, CC_Norlund_Tobii::Calc,
                          CC_Y6_DualCamera::Calc}) {
            // The view is preset to 7 to show that a failing Calc leaves the caller's result as it
            // was.
            WeaveResult r = untouched;
            EXPECT_EQ(calc(in, r), -1) << which;
            EXPECT_EQ(r.view, 7.0f);
        }
    }
}

TEST(WeaveCalc, CameraPeriodTruncatingToZeroFails) {
    WeaveParams p = MorlenParams();
    // The camera sets take an integer remainder by the period. 0.5 is not zero but becomes 0 as an
    // integer, which would be a division by zero, so the test must come after the conversion. -0.9
    // below is cut to 0 as well.
    p.period = 0.5f;
    SetEyes(p, 350, 200, 0, 390, 200, 0);
    for (auto calc : {CC_Morlen_OpenCV::Calc, CC_Ferrow_OpenCV::Calc, CC_Norlund_Opalis::Calc}) {
        WeaveResult r{};
        r.view = 7.0f;
        EXPECT_EQ(calc(p, r), -1);
        EXPECT_EQ(r.view, 7.0f);
    }
    p.period = -0.9f;  // only the OpenCV set of platform 1 tests no sign
    WeaveResult r{};
    EXPECT_EQ(CC_Morlen_OpenCV::Calc(p, r), -1);
}

TEST(WeaveCalc, CameraFaceWidthCoefficientZeroFails) {
    WeaveParams p = MorlenParams();
    // The eye distance term is divided by this coefficient, so 0 has no usable result.
    p.faceWidthCoefficient = 0.0f;
    SetEyes(p, 350, 200, 0, 390, 200, 0);
    WeaveResult r{};
    EXPECT_EQ(CC_Morlen_OpenCV::Calc(p, r), -1);
}

TEST(WeaveCalc, OutOfRangeInputsNeverGiveInfinities) {
    WeaveParams p = MorlenParams();
    // Each input is a finite float, but 3e38 / 1e-30 is far beyond the float range of about
    // 3.4e38. The calculation must report failure and not pass on an infinity.
    SetEyes(p, 3e38f, 0, 1e-30f, 3e38f, 0, 1e-30f);
    WeaveResult r{};
    EXPECT_EQ(CC_Norlund_Tobii::Calc(p, r), -1);
    // The midpoint here is a harmless 0, but the distance between the eyes is 6e38 and overflows a
    // float.
    SetEyes(p, 3e38f, 0, 0, -3e38f, 0, 0);
    EXPECT_EQ(CC_Ferrow_OpenCV::Calc(p, r), -1);
    EXPECT_EQ(CC_Ferrow_OpenCV::MovingAverage(0, true), 0);  // leave a clean average behind
}

// Until 16 values are in, the average returns the newest value unchanged. The 16th call gives the
// mean of 10 to 160, 1360 / 16 = 85. The next value, 330, pushes out the 10 and gives 1680 / 16 =
// 105.
TEST(WeaveCalc, MovingAverageAfterReset) {
    double expectSum = 0;
    for (int i = 1; i <= 16; ++i) {
        double got = CC_Norlund_Opalis::MovingAverage(i * 10.0, i == 1);
        expectSum += i * 10.0;
        if (i < 16)
            EXPECT_EQ(got, i * 10.0);
        else
            EXPECT_DOUBLE_EQ(got, expectSum / 16);
    }
    // From then on: the mean of the last 16.
    EXPECT_DOUBLE_EQ(CC_Norlund_Opalis::MovingAverage(330.0, false), (expectSum - 10.0 + 330.0) / 16);
}

// The limit lies between 1e-16 and 2e-16 and applies to both signs. NaN does not count as zero, so
// this test alone does not keep it out of a division.
TEST(WeaveCalc, IsDoubleZero) {
    EXPECT_TRUE(IsDoubleZero(0.0));
    EXPECT_TRUE(IsDoubleZero(1e-16));
    EXPECT_TRUE(IsDoubleZero(-1e-16));
    EXPECT_FALSE(IsDoubleZero(2e-16));
    EXPECT_FALSE(IsDoubleZero(std::nan("")));
}

TEST(WeaveCalc, PassThrough) {
    WeaveParams p{};
    SetEyes(p, 1, 2, 3, 4, 5, 6);
    p.FX = 7;
    p.FY = 8;
    p.FW = 9;
    p.FH = 10;
    // Set to show that it is not passed on: the result has cameraX 0, while the eye and face box
    // fields come through and distance takes the value of FW.
    p.cameraX = 11;
    WeaveResult r{};
    ASSERT_EQ(CC_Talvane_UDP::Calc(p, r), 0);
    EXPECT_EQ(r.pitch, 0);
    EXPECT_EQ(r.view, 0);
    EXPECT_EQ(r.cameraX, 0);
    EXPECT_EQ(r.distance, 9);
    EXPECT_EQ(r.RZ, 6);
    EXPECT_EQ(r.FH, 10);
}

// ---- transforms over the shared records ----

class WeaveTransformTest : public ::testing::Test {
protected:
    // Puts the shared records into a known state, because they outlive each test. The coefficient
    // is set after its options are reset, so the reset cannot overwrite it. The cleared markers
    // mean that no preset counts as loaded until LoadNorlundPreset runs.
    void SetUp() override {
        ResetFaceData();
        ResetWeaveResult();
        ResetEyetrackOptions();
        ResetPreset3DParams();
        {
            std::lock_guard<CritSec> g(g_csEtOptions);
            g_EtOptions.faceWidthCoefficient = 1.0;
        }
        {
            std::lock_guard<CritSec> g(g_csRuntime);
            g_RuntimeState.presetMarkerB = 0;
            g_RuntimeState.presetMarkerC = 0;
        }
        SetWeaveBlocked(0);
        WeaveParams m = MorlenParams();
        CC_Morlen_OpenCV::SetParams(m);
        // The eye positions stored here are zero because WeavingTransform takes them from
        // g_FaceData. Only the calibration fields of this record matter.
        CC_Morlen_Tobii::SetParams(MorlenTobiiParams(0, 0, 0, 0, 0, 0));
    }

    // Writes the whole sample under one lock, so a transform on another thread cannot see one eye
    // from the old sample and one from the new.
    static void Sample(int faces, float lx, float ly, float lz, float rx, float ry, float rz, int fw = 0) {
        std::lock_guard<CritSec> g(g_csFaceData);
        g_FaceData.FACENUM = faces;
        g_FaceData.LX = lx;
        g_FaceData.LY = ly;
        g_FaceData.LZ = lz;
        g_FaceData.RX = rx;
        g_FaceData.RY = ry;
        g_FaceData.RZ = rz;
        g_FaceData.MX = (lx + rx) / 2;
        g_FaceData.MY = (ly + ry) / 2;
        g_FaceData.MZ = (lz + rz) / 2;
        g_FaceData.FW = fw;
    }

    static PublishedWeave Published() {
        std::lock_guard<CritSec> g(g_csWeaveResult);
        // The copy is made while the lock is still held; callers then compare a consistent record
        // without locking.
        return g_WeaveResult;
    }

    static void SetPublishedView(double v) {
        std::lock_guard<CritSec> g(g_csWeaveResult);
        g_WeaveResult.view = v;
    }

    // The inner block drops the preset lock before the runtime lock is taken, so the two are not
    // held together. The marker is set last, once the values it announces are in place.
    static void LoadNorlundPreset(double period) {
        {
            std::lock_guard<CritSec> g(g_csPreset3D);
            g_Preset3D.slant = -0.258608;
            g_Preset3D.pitch = 4.80311;
            g_Preset3D.period = period;
            g_Preset3D.centerView = 10.404;
            g_Preset3D.faceWidth = 180;
            g_Preset3D.kpf = 6.81004e-5;
            g_Preset3D.cameraX = 960;
            g_Preset3D.cameraY = 5;
        }
        std::lock_guard<CritSec> g(g_csRuntime);
        g_RuntimeState.presetMarkerC = PRESET_MARKER_SET;
    }
};

TEST_F(WeaveTransformTest, PublishesTheGoldenValues) {
    Sample(1, -30, 10, 600, 30, 10, 600, 123);
    ASSERT_EQ(WeavingTransform(1, 1), 0);
    PublishedWeave w = Published();
    EXPECT_NEAR(w.view, 11.33953, 5e-6);
    EXPECT_NEAR(w.pitch, 4.802202, 5e-7);
    EXPECT_NEAR(w.slant, -0.775824, 5e-7);
    EXPECT_EQ(w.FW, 166);  // the distance term, not the face box width
    EXPECT_EQ(w.cameraX, 1920);
    EXPECT_EQ(w.LX, -30);
}

TEST_F(WeaveTransformTest, FailureLeavesThePublishedValues) {
    SetPublishedView(5.5);
    // The left depth of 0 makes the calculation fail; the 5.5 set before must survive.
    Sample(1, -30, 10, 0, 30, 10, 600);
    EXPECT_EQ(WeavingTransform(1, 1), -1);
    EXPECT_EQ(Published().view, 5.5);
}

TEST_F(WeaveTransformTest, ZeroCoefficientFromTheOptionsFailsTheSample) {
    {
        std::lock_guard<CritSec> g(g_csEtOptions);
        g_EtOptions.faceWidthCoefficient = 0;
    }
    SetPublishedView(5.5);
    Sample(1, 350, 200, 0, 390, 200, 0);
    EXPECT_EQ(WeavingTransform(1, 0), -1);
    EXPECT_EQ(Published().view, 5.5);
}

TEST_F(WeaveTransformTest, BlockedAndUnknownPairs) {
    Sample(1, -30, 10, 600, 30, 10, 600);
    EXPECT_EQ(WeavingTransform(1, 2), -3);
    EXPECT_EQ(WeavingTransform(7, 0), -3);
    SetWeaveBlocked(1);
    EXPECT_EQ(WeavingTransform(1, 1), -4);
    // The block flag is global, and tests outside this fixture do not run SetUp, so it is cleared
    // here.
    SetWeaveBlocked(0);
}

TEST_F(WeaveTransformTest, CoefficientClampedOnlyForPlatformZeroCamera) {
    {
        std::lock_guard<CritSec> g(g_csEtOptions);
        // 2.0 is above the limit of 1.5 that applies to platform 0 only. With 40 * 100 / 39 =
        // 102.5641, platform 1 uses 102.5641 / 2 = 51.28 and platform 0 uses 102.5641 / 1.5 =
        // 68.38. The pitches differ by about 0.0012, far more than either tolerance.
        g_EtOptions.faceWidthCoefficient = 2.0;
    }
    Sample(0, 350, 200, 0, 390, 200, 0);  // no face: resets the averages
    ASSERT_EQ(WeavingTransform(1, 0), 0);
    const double e = 40.0 * 100.0 / 39.0;
    EXPECT_NEAR(Published().pitch, (static_cast<float>(e) / 2.0f - 180) * 6.81004e-5 + 4.80311, 1e-6);

    LoadNorlundPreset(129);
    ASSERT_EQ(WeavingTransform(0, 0), 0);
    PublishedWeave w = Published();
    EXPECT_NEAR(w.pitch, (e / 1.5 - 180) * 6.81004e-5 + 4.80311, 1e-9);
    EXPECT_NEAR(w.view, 23.42726, 5e-6);
    EXPECT_EQ(w.cameraY, 5);
    std::lock_guard<CritSec> g(g_csEtOptions);
    EXPECT_EQ(g_EtOptions.faceWidthCoefficient, 2.0);  // the option itself is kept
}

TEST_F(WeaveTransformTest, NorlundCameraNeedsAPreset) {
    Sample(1, 350, 200, 0, 390, 200, 0);
    SetPublishedView(5.5);
    // A missing preset returns 1, apart from the negative failure codes, and publishes nothing.
    EXPECT_EQ(WeavingTransform(0, 0), 1);
    EXPECT_EQ(Published().view, 5.5);

    LoadNorlundPreset(0.5);  // passes the zero test, truncates to 0
    EXPECT_EQ(WeavingTransform(0, 0), -1);
    // Small enough for IsDoubleZero to take it as zero, so it is refused by the other of the two
    // period checks.
    LoadNorlundPreset(1e-17);
    EXPECT_EQ(WeavingTransform(0, 0), -1);
    EXPECT_EQ(Published().view, 5.5);
}

TEST_F(WeaveTransformTest, PassThroughPublishesZeros) {
    // A nonzero start value shows that the zeros below were published, not left over.
    SetPublishedView(5.5);
    Sample(1, 1, 2, 3, 4, 5, 6, 77);
    ASSERT_EQ(WeavingTransform(5, 4), 0);
    PublishedWeave w = Published();
    EXPECT_EQ(w.view, 0);
    EXPECT_EQ(w.pitch, 0);
    EXPECT_EQ(w.FW, 77);
    EXPECT_EQ(w.RZ, 6);
}

TEST_F(WeaveTransformTest, ClientsWriteWhileTheBroadcastTransforms) {
    Sample(1, -30, 10, 600, 30, 10, 600);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        WeaveParamsEx p = MorlenTobiiParams(0, 0, 0, 0, 0, 0);
        for (int i = 0; i < 2000; ++i) {
            // The centre view runs from 0 to 19 while the transform reads the set. This set wraps
            // the sum, so whatever mix of sample and centre is used, the view must stay in 0 to
            // 28. A NaN would fail the check as well.
            p.centerView = static_cast<float>(i % 20);
            CC_Morlen_Tobii::SetParams(p);
            Sample(1, -30.0f + i % 7, 10, 600, 30, 10, 600);
            CC_Y6_DualCamera::SetParams(WeaveParams{});
        }
        done = true;
    });
    int published = 0;
    while (!done) {
        if (WeavingTransform(1, 1) == 0) ++published;
        double v = Published().view;
        EXPECT_TRUE(v >= 0 && v < 28) << v;
    }
    writer.join();
    // A busy machine may let the writer finish before the loop ran once.
    if (WeavingTransform(1, 1) == 0) ++published;
    EXPECT_GT(published, 0);
}

namespace {
uint32_t g_fakeTick = 0;
uint32_t FakeTick() { return g_fakeTick; }
}  // namespace

TEST(WeaveRateLog, OneLinePer200CallsWithTheRate) {
    displaytest::TempRegistry reg;
    std::filesystem::create_directory(reg.dir() / "log");
    LogConfig cfg = ServiceLogConfig();
    cfg.folder = reg.dir();
    LogInit(cfg);
    LogSetLevel(3, 0);
    SetWeaveTickSource(FakeTick);
    for (int i = 0; i < 400; ++i) {
        // The fake clock moves 5 ms per call, so 200 calls make 1000 ms and a rate of 200.0000.
        // 400 calls give two lines.
        g_fakeTick += 5;  // 200 calls take one second
        // No such pair exists, yet the call is still counted; the rate covers calls, not published
        // results.
        WeavingTransform(9, 9);
    }
    SetWeaveTickSource(nullptr);
    std::ifstream f(LogCurrentFile());
    std::ostringstream s;
    s << f.rdbuf();
    const std::string log = s.str();
    size_t lines = 0;
    for (size_t at = log.find("Weaving transform "); at != std::string::npos;
         at = log.find("Weaving transform ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u);
    EXPECT_NE(log.find("Weaving transform 200.0000fps -"), std::string::npos) << log;
}
