/*
 * Checks the way from a tracker sample to an EyeRecord, first in parts (axis filter, display
 * transform, Euler transform, face test) and then as a whole. In the whole, OnUserPosition stores
 * a sample in the TrackerContext, RunPipelineStep transforms and filters it into the
 * PipelineState, and MakeEyeRecord builds the result from both. CreateAxisFilters has to run
 * before the first step. The tests replace ctx.clock, so each time step is known and the expected
 * numbers can be worked out by hand.
 */
#include "ettobii/pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ettobii {
namespace {

// Puts a filter in mid-run without a correction. Element 0 of the state is the position, element 1
// the velocity, and lastTime is the time they belong to.
void setState(AxisKalman& f, float x, float v, double lastTime) {
    f.kf.statePost = (cv::Mat_<float>(2, 1) << x, v);
    f.lastTime = lastTime;
}

float state(const AxisKalman& f, int i) { return f.kf.statePost.at<float>(i); }

TEST(AxisKalman, FirstCorrectionTakesTheMeasurementWithZeroVelocity) {
    AxisKalman f = AxisKalman_Create(1, 1, 0);
    // The result is the measurement itself, not a blend with the filter's zero start.
    EXPECT_FLOAT_EQ(AxisKalman_Correct(f, 10.0, 100.0, 0.1), 100.0f);
    EXPECT_FLOAT_EQ(state(f, 1), 0.0f);
    EXPECT_EQ(f.lastTime, 10.0);
    EXPECT_FLOAT_EQ(AxisKalman_Predict(f, 11.0, false), 100.0f);
}

// One hand-computed run of the filter equations (double precision reference).
TEST(AxisKalman, PredictAndCorrectFollowTheFilterEquations) {
    AxisKalman f = AxisKalman_Create(1, 1, 0);
    AxisKalman_Correct(f, 10.0, 100.0, 0.1);
    EXPECT_NEAR(f.kf.errorCovPost.at<float>(0, 0), 0.09999, 1e-4);  // float arithmetic

    // The velocity is still 0, so the position stays. The variance grows by 1^2 x 0.5: 0.09999 +
    // 0.5 = 0.59999.
    EXPECT_FLOAT_EQ(AxisKalman_Predict(f, 10.5, true), 100.0f);
    EXPECT_FLOAT_EQ(f.kf.processNoiseCov.at<float>(0, 0), 0.5f);  // posNoise^2 * dt
    EXPECT_FLOAT_EQ(f.kf.processNoiseCov.at<float>(1, 1), 0.5f);
    EXPECT_NEAR(f.kf.errorCovPost.at<float>(0, 0), 0.59999, 1e-4);
    EXPECT_NEAR(f.kf.errorCovPost.at<float>(1, 1), 0.5, 1e-6);

    // The step to 11 brings the position variance to 0.59999 + 0.5^2 x 0.5 + 0.5 = 1.22499 and the
    // covariance to 0.5 x 0.5 = 0.25. With measurement noise 0.1 the gains are 1.22499 / 1.32499 =
    // 0.92453 and 0.25 / 1.32499 = 0.18868. Multiplied by the innovation of 10 they give the two
    // values below.
    AxisKalman_Correct(f, 11.0, 110.0, 0.1);  // predicts to 11 first
    EXPECT_NEAR(state(f, 0), 109.245277, 1e-4);
    EXPECT_NEAR(state(f, 1), 1.886807, 1e-4);
    // 109.245277 + 1.886807 x 0.5 = 110.188681.
    EXPECT_NEAR(AxisKalman_Predict(f, 11.5, false), 110.188681, 1e-4);
    EXPECT_EQ(f.lastTime, 11.0);  // a prediction without update changes nothing
}

TEST(AxisKalman, ForgetFactorDecaysTheVelocity) {
    struct Case {
        double forget, dt;
        float velocity;
    };
    const Case cases[] = {
        {0.0, 0.5, 2.0f},         // no forgetting
        {1.0, 0.01, 1.4f},        // 1 - 30 * 0.01
        {1.0, 1.0 / 30, 0.0f},    // reaches 1: dropped
        {2.0, 0.1, 0.0f},         // beyond 1: dropped, not reversed
    };
    for (const Case& c : cases) {
        AxisKalman f = AxisKalman_Create(0, 0, c.forget);
        setState(f, 10, 2, 5.0);
        // The position moves with the velocity from before the decay, hence 2 x dt in each case.
        EXPECT_NEAR(AxisKalman_Predict(f, 5.0 + c.dt, true), 10 + 2 * c.dt, 1e-5) << c.forget << " " << c.dt;
        EXPECT_NEAR(state(f, 1), c.velocity, 1e-5) << c.forget << " " << c.dt;
    }
}

TEST(AxisKalman, AnOlderTimeDoesNotPredictBackwards) {
    AxisKalman f = AxisKalman_Create(3, 3, 0);
    setState(f, 10, 2, 5.0);
    f.kf.errorCovPost = cv::Mat::eye(2, 2, CV_32F);
    // A step of 4 - 5 = -1 s would give 10 - 2 = 8 and a negative process noise. It counts as no
    // step instead, so position, covariance and time stay as they are.
    EXPECT_FLOAT_EQ(AxisKalman_Predict(f, 4.0, true), 10.0f);
    EXPECT_EQ(f.lastTime, 5.0);
    EXPECT_GE(f.kf.processNoiseCov.at<float>(0, 0), 0.0f);
    EXPECT_FLOAT_EQ(f.kf.errorCovPost.at<float>(0, 0), 1.0f);
    EXPECT_FLOAT_EQ(AxisKalman_Predict(f, 4.0, false), 10.0f);
}

TEST(AxisKalman, OutOfRangeAndNonFiniteMeasurementsAreIgnored) {
    const double ignored[] = {10000.5, -10000.5, std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), std::nan("")};
    for (double z : ignored) {
        AxisKalman f = AxisKalman_Create(1, 1, 0);
        // An ignored measurement returns 0 and leaves the filter's time untouched.
        EXPECT_EQ(AxisKalman_Correct(f, 10.0, z, 0.1), 0.0) << z;
        EXPECT_EQ(f.lastTime, 0.0) << z;
    }
    // Both limits are inclusive: 10000 is taken, 10000.5 is not.
    AxisKalman f = AxisKalman_Create(1, 1, 0);
    EXPECT_FLOAT_EQ(AxisKalman_Correct(f, 10.0, 10000.0, 0.1), 10000.0f);
    AxisKalman g = AxisKalman_Create(1, 1, 0);
    EXPECT_FLOAT_EQ(AxisKalman_Correct(g, 10.0, -10000.0, 0.1), -10000.0f);
}

// A display tilted back: u along x, v = (0, 0.6, 0.8) * 500, bottom left at (10, 20, 30).
tobii_display_area_t tiltedDisplay() {
    // The corners are top left, top right, bottom left. The width is 400 along x, and top left
    // minus bottom left is (0, 300, 400), which has length 500.
    return tobii_display_area_t{{10, 320, 430}, {410, 320, 430}, {10, 20, 30}};
}

TEST(DisplayTransform, KnownRectangle) {
    TrackerContext ctx;
    const tobii_display_area_t area = tiltedDisplay();
    BuildDisplayTransformFrom(ctx, &area);
    ASSERT_EQ(ctx.displayTransform.rows, 4);
    // The rows hold the unit vectors along the width, the height and the normal. The last column
    // is minus the bottom left corner projected on each, with another -0.5 in the first two: -10 -
    // 0.5, -(12 + 24) - 0.5 and -(-16 + 18).
    const float expected[4][4] = {{1, 0, 0, -10.5f}, {0, 0.6f, 0.8f, -36.5f}, {0, -0.8f, 0.6f, -2.0f}, {0, 0, 0, 1}};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(ctx.displayTransform.at<float>(r, c), expected[r][c], 1e-5) << r << c;

    // By hand: 1 - 10.5 = -9.5, 1.2 + 2.4 - 36.5 = -32.9, -1.6 + 1.8 - 2 = -1.8.
    const Point3 p = NormalizedToMm(ctx, Point3{1, 2, 3});
    EXPECT_NEAR(p.x, -9.5, 1e-4);
    EXPECT_NEAR(p.y, -32.9, 1e-4);
    EXPECT_NEAR(p.z, -1.8, 1e-4);
}

TEST(DisplayTransform, WithoutADisplayAreaPositionsPassUnchanged) {
    TrackerContext ctx;
    // With no area there is nothing to convert with, so the result is the normalized input itself
    // and not millimetres.
    BuildDisplayTransformFrom(ctx, nullptr);
    const Point3 p = NormalizedToMm(ctx, Point3{0.25f, 0.5f, 0.75f});
    EXPECT_EQ(p.x, 0.25f);
    EXPECT_EQ(p.y, 0.5f);
    EXPECT_EQ(p.z, 0.75f);
}

TEST(EulerTransform, RotationsAndOffsets) {
    TrackerContext ctx;
    // No rotation: x and y change sign, offsets enter as written.
    ctx.euler = EulerParams{0, 0, 0, 1, 2, 3};
    // The offset is added before the sign changes: -(10 + 1) and -(20 + 2), while z is 30 + 3.
    Point3 p = EulerTransform(ctx, Point3{10, 20, 30});
    EXPECT_FLOAT_EQ(p.x, -11.0f);
    EXPECT_FLOAT_EQ(p.y, -22.0f);
    EXPECT_FLOAT_EQ(p.z, 33.0f);
    // A quarter turn about z swaps the axes.
    ctx.euler = EulerParams{0, 0, 90, 0, 0, 0};
    // Angles are in degrees. The sign change applies here too: (10, 20) becomes (-10, -20), and a
    // clockwise quarter turn takes that to (-20, 10).
    p = EulerTransform(ctx, Point3{10, 20, 30});
    EXPECT_NEAR(p.x, -20.0, 1e-4);
    EXPECT_NEAR(p.y, 10.0, 1e-4);
    EXPECT_NEAR(p.z, 30.0, 1e-4);
}

// A face needs the valid flag, both depths at 200 or more, and less than 30 between them. So 500
// and 529 count, 500 and 530 do not in either order, and 199.9 is too near. Two infinite depths
// are above 200, but their difference is NaN, and they give no face.
TEST(FaceCount, Table) {
    struct Case {
        float lz, rz;
        int faceValid, expected;
    };
    const Case cases[] = {
        {190, 195, 1, 0}, {500, 529, 1, 1}, {500, 530, 1, 0}, {530, 500, 1, 0}, {0, 500, 1, 0},
        {500, 0, 1, 0},   {200, 200, 1, 1}, {199.9f, 210, 1, 0}, {500, 529, 0, 0},
        {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(), 1, 0},
        {std::nanf(""), 500, 1, 0}, {500, std::nanf(""), 1, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(FaceCount(c.lz, c.rz, c.faceValid), c.expected) << c.lz << " " << c.rz;
}

// Only the left flag follows valid, so an invalid sample stands for one lost eye.
tobii_user_position_guide_t sample(bool valid, Point3 l, Point3 r) {
    tobii_user_position_guide_t s{};
    s.timestamp_us = 123;
    s.left_position_validity = valid ? TOBII_VALIDITY_VALID : TOBII_VALIDITY_INVALID;
    s.right_position_validity = TOBII_VALIDITY_VALID;
    s.left_position_normalized_xyz[0] = l.x;
    s.left_position_normalized_xyz[1] = l.y;
    s.left_position_normalized_xyz[2] = l.z;
    s.right_position_normalized_xyz[0] = r.x;
    s.right_position_normalized_xyz[1] = r.y;
    s.right_position_normalized_xyz[2] = r.z;
    return s;
}

// Normalized sample -> display area -> TRT matrix -> filters -> eyes, on a fixed clock.
TEST(PipelineStep, EndToEndOnAFixedClock) {
    TrackerContext ctx;
    double now = 100.0;
    // The clock reads now by reference, so an assignment to now moves the pipeline's time.
    ctx.clock = [&now] { return now; };
    const tobii_display_area_t area = tiltedDisplay();
    BuildDisplayTransformFrom(ctx, &area);
    ctx.matrixOption = kMatrixTrt;
    // R is diagonal, so each axis is scaled alone and only z is shifted: -9.5 x 10 = -95, -32.9 x
    // -10 = 329, -1.8 x -100 + 400 = 580.
    ctx.rt.R[0][0] = 10;
    ctx.rt.R[1][1] = -10;
    ctx.rt.R[2][2] = -100;
    ctx.rt.T[2] = 400;
    ctx.kalman.procNoiseX = ctx.kalman.procNoiseY = ctx.kalman.procNoiseZ = 1;
    ctx.kalman.procNoiseDX = ctx.kalman.procNoiseDY = ctx.kalman.procNoiseDZ = 1;
    ctx.kalman.measNoiseX = ctx.kalman.measNoiseY = ctx.kalman.measNoiseZ = 0.1;
    ctx.kalman.measNoiseScaleX = ctx.kalman.measNoiseScaleY = ctx.kalman.measNoiseScaleZ = 1;
    ctx.kalman.predictionTime_s = 0.05;
    PipelineState st;
    // The filters are created from the settings in ctx, so the noise values are set first.
    CreateAxisFilters(ctx, st);

    // mm: left (-9.5, -32.9, -1.8), right (-8.5, -32.9, -1.8); after R, T: (-95, 329, 580), (-85, 329, 580).
    const tobii_user_position_guide_t good = sample(true, {1, 2, 3}, {2, 2, 3});
    OnUserPosition(&good, &ctx);
    ASSERT_TRUE(ctx.newSample);
    // The time comes from the clock, not from the sample's own timestamp_us.
    EXPECT_EQ(ctx.sampleTime, 100.0);
    now = 100.01;
    // A first sample gives no velocity, so looking 0.05 s ahead moves nothing and the transformed
    // positions come out as they are.
    RunPipelineStep(ctx, st, ctx.left, ctx.right, ctx.sampleTime);
    EyeRecord r = MakeEyeRecord(ctx, st);
    EXPECT_NEAR(r.LX, -95.0, 1e-3);
    EXPECT_NEAR(r.LY, 329.0, 1e-3);
    EXPECT_NEAR(r.LZ, 580.0, 1e-3);
    EXPECT_NEAR(r.RX, -85.0, 1e-3);
    EXPECT_NEAR(r.RY, 329.0, 1e-3);
    EXPECT_NEAR(r.RZ, 580.0, 1e-3);
    EXPECT_EQ(r.FACENUM, 1);
    EXPECT_EQ(r.FX + r.FY + r.FW + r.FH, 0);

    // One eye lost: no face, the previous positions once more with the older sample time.
    const tobii_user_position_guide_t lost = sample(false, {5, 5, 5}, {5, 5, 5});
    OnUserPosition(&lost, &ctx);
    EXPECT_EQ(ctx.sampleTime, 100.0);
    now = 100.02;
    RunPipelineStep(ctx, st, ctx.left, ctx.right, ctx.sampleTime);
    r = MakeEyeRecord(ctx, st);
    EXPECT_EQ(r.FACENUM, 0);
    EXPECT_NEAR(r.LX, -95.0, 1e-3);
    EXPECT_NEAR(r.RZ, 580.0, 1e-3);
    // The repeated sample is no newer than the filter's state; a negative time step could have
    // pushed this variance below zero.
    EXPECT_GE(st.x.kf.errorCovPost.at<float>(0, 0), 0.0f);

    // A sample called valid that holds no number counts as an invalid one.
    const tobii_user_position_guide_t garbage = sample(true, {std::nanf(""), 2, 3}, {2, 2, 3});
    OnUserPosition(&garbage, &ctx);
    now = 100.03;
    RunPipelineStep(ctx, st, ctx.left, ctx.right, ctx.sampleTime);
    r = MakeEyeRecord(ctx, st);
    EXPECT_EQ(r.FACENUM, 0);
    EXPECT_NEAR(r.LX, -95.0, 1e-3);
    EXPECT_NEAR(r.RZ, 580.0, 1e-3);
}

// The Euler option on a moving viewer, predicted ahead. Worked by hand:
// position noise 0, velocity noise 1, measurement noise 0 and forget factor 1
// make each correction take the measured centre exactly, and the second one the
// velocity 0.7 / dt x (centre change) (dt 0.01 s, decay 1 - 30 x 0.01 = 0.7).
// Zero angles with offsets (10, 20, 5): EulerTransform(-x, -y, z) = (x - 10, y - 20, z + 5).
TEST(PipelineStep, EulerOptionPredictsAMovingCentreAhead) {
    TrackerContext ctx;
    double now = 0;
    ctx.clock = [&now] { return now; };
    ctx.matrixOption = kMatrixEuler;
    ctx.euler = EulerParams{0, 0, 0, 10, 20, 5};
    ctx.kalman.procNoiseDX = ctx.kalman.procNoiseDY = ctx.kalman.procNoiseDZ = 1;
    ctx.kalman.measNoiseScaleX = ctx.kalman.measNoiseScaleY = ctx.kalman.measNoiseScaleZ = 1;
    ctx.kalman.forgetFactorD = 1;
    ctx.kalman.predictionTime_s = 0.05;
    PipelineState st;
    CreateAxisFilters(ctx, st);

    // Eyes 60 mm apart at y 50, z 600: centre (-10, 30, 605), half separation (30, 0, 0).
    now = 10.01;
    // The filters follow the point midway between the eyes, and half the eye separation is put
    // back on each side afterwards.
    RunPipelineStep(ctx, st, Point3{-30, 50, 600}, Point3{30, 50, 600}, 10.0);
    EXPECT_NEAR(st.LX, -40.0, 1e-3);  // nothing moves yet
    EXPECT_NEAR(st.RX, 20.0, 1e-3);

    // 6 mm to the right: centre x -4 at 10.02 s, velocity 0.7 / 0.01 x 6 = 420 mm/s.
    // At 10.03 s: -4 + 420 x 0.01 = 0.2, velocity 420 x 0.7 = 294;
    // 0.05 s ahead: 0.2 + 294 x 0.05 = 14.9.
    now = 10.03;
    RunPipelineStep(ctx, st, Point3{-24, 50, 600}, Point3{36, 50, 600}, 10.02);
    // Only x has moved, so y and z have no velocity and stay at the measured centre.
    const float expected[6] = {14.9f - 30, 30, 605, 14.9f + 30, 30, 605};
    const float got[6] = {st.LX, st.LY, st.LZ, st.RX, st.RY, st.RZ};
    const char* names[6] = {"LX", "LY", "LZ", "RX", "RY", "RZ"};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(got[i], expected[i], 1e-2) << names[i];
}

TEST(PipelineStep, WithoutConfigurationTheMatrixOptionsGiveZeroAndNoFace) {
    TrackerContext ctx;
    ctx.clock = [] { return 50.0; };
    PipelineState st;
    CreateAxisFilters(ctx, st);
    const tobii_user_position_guide_t good = sample(true, {0.4f, 0.5f, 0.6f}, {0.6f, 0.5f, 0.6f});
    OnUserPosition(&good, &ctx);
    // With nothing configured each position becomes zero. A depth of 0 is below the 200 a face
    // needs, so FACENUM is 0 although the sample is valid.
    RunPipelineStep(ctx, st, ctx.left, ctx.right, ctx.sampleTime);
    const EyeRecord r = MakeEyeRecord(ctx, st);
    EXPECT_EQ(r.LX, 0.0f);
    EXPECT_EQ(r.RZ, 0.0f);
    EXPECT_EQ(r.FACENUM, 0);
}

}  // namespace
}  // namespace ettobii
