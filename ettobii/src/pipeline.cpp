/*
 * Turns pairs of raw eye positions into smoothed ones predicted a little ahead in time. The
 * tracker callback stores a sample and raises a flag under the sample mutex; the run loop takes it
 * and hands it to the pipeline step. That step maps both eyes into the output frame, filters their
 * midpoint with one Kalman filter per axis and sets the eyes around the predicted midpoint. The
 * axis filters copy the Kalman parameters, so those must be loaded first.
 */
#include "ettobii/pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <initializer_list>

namespace ettobii {

double SteadyTickSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The state is position and velocity, and only the position is measured, hence the matrix [1 0].
// The noise values are starting points: prediction rewrites the process noise and correction the
// measurement noise. lastTime 0 marks a filter without a sample.
AxisKalman AxisKalman_Create(double posNoise, double velNoise, double forgetFactor) {
    AxisKalman f;
    f.kf.init(2, 1, 0, CV_32F);
    f.kf.measurementMatrix = (cv::Mat_<float>(1, 2) << 1, 0);
    cv::setIdentity(f.kf.processNoiseCov, cv::Scalar::all(1e-4));
    cv::setIdentity(f.kf.measurementNoiseCov, cv::Scalar::all(0.1));
    cv::setIdentity(f.kf.errorCovPost, cv::Scalar::all(10));
    f.kf.statePre = cv::Mat::zeros(2, 1, CV_32F);
    f.posNoise = posNoise;
    f.velNoise = velNoise;
    f.forgetFactor = forgetFactor;
    f.lastTime = 0;
    return f;
}

// With update the filter moves to time t. Without it the state stays untouched and only the
// position expected at t comes back: position 600 and velocity 100, asked for 0.02 s after
// lastTime, give 602.
double AxisKalman_Predict(AxisKalman& f, double t, bool update) {
    // A sample handed in again (one eye lost) carries an older time than the
    // last prediction: never step backwards, the noise would turn negative.
    const double dt = std::max(0.0, t - f.lastTime);
    // Share of the velocity kept over the step, floored at 0 so that it cannot change sign. With
    // forgetFactor 1 a step of 0.01 s keeps 0.7, and one of 0.04 s keeps nothing.
    const double decay = std::max(0.0, 1.0 - 30.0 * std::fabs(dt) * f.forgetFactor);
    const float fdt = static_cast<float>(dt);
    const float fdecay = static_cast<float>(decay);
    if (!update) {
        // [1 dt; 0 decay] * statePost, first row only: no matrices built per sample.
        const double s0 = f.kf.statePost.at<float>(0) + static_cast<double>(fdt) * f.kf.statePost.at<float>(1);
        return static_cast<float>(s0);
    }
    // Written in place: the filter's matrices keep their buffers from one sample to the next.
    cv::Mat& A = f.kf.transitionMatrix;
    A.at<float>(0, 0) = 1;
    A.at<float>(0, 1) = fdt;
    A.at<float>(1, 0) = 0;
    A.at<float>(1, 1) = fdecay;
    cv::Mat& Q = f.kf.processNoiseCov;
    // Noise grows with the step. At dt 0 it is zero and the transition is the identity, so
    // predicting changes nothing.
    Q.at<float>(0, 0) = static_cast<float>(f.posNoise * f.posNoise * dt);
    Q.at<float>(0, 1) = 0;
    Q.at<float>(1, 0) = 0;
    Q.at<float>(1, 1) = static_cast<float>(f.velNoise * f.velNoise * dt);
    const cv::Mat& s = f.kf.predict();
    f.lastTime = std::max(f.lastTime, t);
    return s.at<float>(0);
}

// Returns the corrected position. A refused value leaves state and time alone and returns 0, which
// is then no reading.
double AxisKalman_Correct(AxisKalman& f, double t, double z, double noise) {
    if (!std::isfinite(z) || z < -10000.0 || z > 10000.0) return 0;
    if (f.lastTime > 1) {
        AxisKalman_Predict(f, t, true);
    } else {
        // The first sample seeds the filter with position z, velocity 0 and a variance of 1000.
        // With noise 0.1 the gain is 1000 / 1000.1, the result is z and the variance falls to
        // about 0.1.
        f.lastTime = t;
        f.kf.statePre = (cv::Mat_<float>(2, 1) << static_cast<float>(z), 0);
        f.kf.errorCovPre.at<float>(0, 0) = 1000;
    }
    f.kf.measurementNoiseCov.at<float>(0, 0) = static_cast<float>(noise);
    float zf = static_cast<float>(z);
    // m only points at zf, which must live until correct returns.
    const cv::Mat m(1, 1, CV_32F, &zf);
    const cv::Mat& s = f.kf.correct(m);
    return s.at<float>(0);
}

static Point3 toPoint(const float v[3]) { return Point3{v[0], v[1], v[2]}; }

// A position the tracker calls valid but that holds no number is no position.
static bool finite(const float v[3]) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

void OnUserPosition(const tobii_user_position_guide_t* sample, void* context) {
    auto& ctx = *static_cast<TrackerContext*>(context);
    std::lock_guard<std::mutex> lock(ctx.sampleMutex);
    if (sample->left_position_validity == TOBII_VALIDITY_VALID &&
        sample->right_position_validity == TOBII_VALIDITY_VALID && finite(sample->left_position_normalized_xyz) &&
        finite(sample->right_position_normalized_xyz)) {
        // Our own clock, not the tracker's timestamp, because the filters compare this time with
        // later readings of ctx.clock.
        ctx.sampleTime = ctx.clock();
        ctx.trackerTimeUs = static_cast<double>(sample->timestamp_us);
        ctx.rawLeft = toPoint(sample->left_position_normalized_xyz);
        ctx.rawRight = toPoint(sample->right_position_normalized_xyz);
        ctx.left = NormalizedToMm(ctx, ctx.rawLeft);
        ctx.right = NormalizedToMm(ctx, ctx.rawRight);
        ctx.newSample = true;
        ctx.faceValid = 1;
    } else {
        // The previous positions go through the filters once more.
        ctx.faceValid = 0;
        // sampleTime keeps its old value, so after an earlier step the filters predict over a zero
        // step and correct with the old position. faceValid 0 makes the record report no face.
        ctx.newSample = true;
    }
}

void BuildDisplayTransform(TrackerContext& ctx) {
    tobii_display_area_t area{};
    if (tobii_get_display_area(ctx.device, &area) != TOBII_ERROR_NO_ERROR) {
        std::fprintf(stderr, "Failed to tobii_get_display_area.\n");
        BuildDisplayTransformFrom(ctx, nullptr);
        return;
    }
    BuildDisplayTransformFrom(ctx, &area);
}

// Builds a 4x4 matrix that takes p to R * (p - c). R has the unit screen edges and their normal as
// columns, with the z row negated. With u along x and v along y, n is (0, 0, -1) and R is the
// identity.
void BuildDisplayTransformFrom(TrackerContext& ctx, const tobii_display_area_t* area) {
    if (area == nullptr) {
        ctx.displayTransform = cv::Mat();
        return;
    }
    const cv::Vec3f tl(area->top_left_mm_xyz), tr(area->top_right_mm_xyz), bl(area->bottom_left_mm_xyz);
    cv::Vec3f u = tr - tl;
    cv::Vec3f v = tl - bl;
    cv::Vec3f n = v.cross(u);
    for (cv::Vec3f* w : {&u, &v, &n}) {
        const double len = cv::norm(*w);
        if (len > 0) *w = *w * static_cast<float>(1.0 / len);
    }
    // The centre is taken with the unit vectors, as the stored calibrations were made.
    const cv::Vec3f c = bl + v * 0.5f + u * 0.5f;
    const cv::Matx33f R(u[0], v[0], n[0], u[1], v[1], n[1], -u[2], -v[2], -n[2]);
    const cv::Vec3f t = R * c;
    cv::Mat m = cv::Mat::eye(4, 4, CV_32F);
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) m.at<float>(r, k) = R(r, k);
        m.at<float>(r, 3) = -t[r];
    }
    ctx.displayTransform = m;
}

Point3 NormalizedToMm(const TrackerContext& ctx, Point3 p) {
    if (ctx.displayTransform.empty()) return p;
    // By hand: a product through cv::Mat allocates on every sample.
    const double in[4] = {p.x, p.y, p.z, 1.0};
    float out[4];
    for (int r = 0; r < 4; ++r) {
        const float* row = ctx.displayTransform.ptr<float>(r);
        double acc = 0;
        for (int k = 0; k < 4; ++k) acc += static_cast<double>(row[k]) * in[k];
        out[r] = static_cast<float>(acc);
    }
    float x = out[0], y = out[1], z = out[2];
    const float w = out[3];
    if (w != 1.0f) {
        x /= w;
        y /= w;
        z /= w;
    }
    return Point3{x, y, z};
}

// With zero angles and offsets this returns (-x, -y, z). The pipeline step negates x and y
// beforehand, so an eye at (30, 20, 600) goes in as (-30, -20, 600) and comes out as it was.
Point3 EulerTransform(const TrackerContext& ctx, Point3 p) {
    const EulerParams& e = ctx.euler;
    const double toRad = 3.1415926 / 180.0;
    const float cx = static_cast<float>(std::cos(e.Xrot_deg * toRad)), sx = static_cast<float>(std::sin(e.Xrot_deg * toRad));
    const float cy = static_cast<float>(std::cos(e.Yrot_deg * toRad)), sy = static_cast<float>(std::sin(e.Yrot_deg * toRad));
    const float cz = static_cast<float>(std::cos(e.Zrot_deg * toRad)), sz = static_cast<float>(std::sin(e.Zrot_deg * toRad));
    const double A = p.y * cy - p.z * sy + e.Yoff_cm;
    const double B = p.x * cx - p.z * sx + e.Xoff_cm;
    Point3 out;
    out.x = static_cast<float>(-(sz * A + cz * B));
    out.y = static_cast<float>(-(cz * A - sz * B));
    // The offsets are multiplied by tangents: Xrot_deg 45 with Xoff_cm 10 adds 10 to z. Angles
    // must stay away from 90 degrees, where the divisors near 0.
    out.z = static_cast<float>(sx * e.Xoff_cm / cx + sy * e.Yoff_cm / cy + cx * cy * p.z + p.y * sy + p.x * sx +
                               e.Zoff_cm);
    return out;
}

void CreateAxisFilters(const TrackerContext& ctx, PipelineState& st) {
    const KalmanParams& k = ctx.kalman;
    st.x = AxisKalman_Create(k.procNoiseX, k.procNoiseDX, k.forgetFactorD);
    st.y = AxisKalman_Create(k.procNoiseY, k.procNoiseDY, k.forgetFactorD);
    st.z = AxisKalman_Create(k.procNoiseZ, k.procNoiseDZ, k.forgetFactorD);
}

// Eyes nearer than 200, or 30 or more apart in depth, count as no face: 600 and 625 pass, 600 and
// 630 give 0. Passing depths return faceValid, so a lost eye still gives 0.
int FaceCount(float LZ, float RZ, int faceValid) {
    // Positions that overflowed (or hold no number) are no face.
    if (!std::isfinite(LZ) || !std::isfinite(RZ)) return 0;
    if (LZ == 0 || RZ == 0 || std::fabs(LZ - RZ) >= 30 || LZ < 200 || RZ < 200) return 0;
    return faceValid;
}

namespace {

struct Vec3d {
    double x = 0, y = 0, z = 0;
};

Vec3d applyRt(const RtParams& rt, Point3 p) {
    const double in[3] = {p.x, p.y, p.z};
    double out[3];
    for (int r = 0; r < 3; ++r) out[r] = rt.R[r][0] * in[0] + rt.R[r][1] * in[1] + rt.R[r][2] * in[2] + rt.T[r];
    return Vec3d{out[0], out[1], out[2]};
}

}  // namespace

void RunPipelineStep(TrackerContext& ctx, PipelineState& st, Point3 left, Point3 right, double sampleTime) {
    const Point3 El = EulerTransform(ctx, Point3{-left.x, -left.y, left.z});
    const Point3 Er = EulerTransform(ctx, Point3{-right.x, -right.y, right.z});

    Vec3d Ml, Mr;
    if (ctx.matrixOption == kMatrixRt) {
        // The Rt matrix works on the raw tracker positions in ctx, the Trt matrix on the
        // display-transformed ones passed in.
        Ml = applyRt(ctx.rt, ctx.rawLeft);
        Mr = applyRt(ctx.rt, ctx.rawRight);
    } else if (ctx.matrixOption == kMatrixTrt) {
        Ml = applyRt(ctx.rt, left);
        Mr = applyRt(ctx.rt, right);
    }

    const bool euler = ctx.matrixOption == kMatrixEuler;
    const bool matrix = ctx.matrixOption == kMatrixRt || ctx.matrixOption == kMatrixTrt;
    if (euler) {
        ctx.centre = Point3{(El.x + Er.x) / 2, (El.y + Er.y) / 2, (El.z + Er.z) / 2};
    } else if (matrix) {
        ctx.centre = Point3{static_cast<float>((Ml.x + Mr.x) / 2), static_cast<float>((Ml.y + Mr.y) / 2),
                            static_cast<float>((Ml.z + Mr.z) / 2)};
    }

    const KalmanParams& k = ctx.kalman;
    // Only the midpoint is filtered. The order matters: correct at the sample's time, advance to
    // now, then look ahead from there. Advancing first would apply the old measurement to a state
    // already moved past it.
    AxisKalman_Correct(st.x, sampleTime, ctx.centre.x, k.measNoiseX * k.measNoiseScaleX);
    AxisKalman_Correct(st.y, sampleTime, ctx.centre.y, k.measNoiseY * k.measNoiseScaleY);
    AxisKalman_Correct(st.z, sampleTime, ctx.centre.z, k.measNoiseZ * k.measNoiseScaleZ);

    const double now = ctx.clock();
    AxisKalman_Predict(st.x, now, true);
    AxisKalman_Predict(st.y, now, true);
    AxisKalman_Predict(st.z, now, true);

    const double ahead = now + k.predictionTime_s;
    ctx.predictedCentre = Point3{static_cast<float>(AxisKalman_Predict(st.x, ahead, false)),
                                 static_cast<float>(AxisKalman_Predict(st.y, ahead, false)),
                                 static_cast<float>(AxisKalman_Predict(st.z, ahead, false))};

    double hx, hy, hz;
    if (euler) {
        // Half the eye distance comes unfiltered from this sample: a predicted centre x of 5 and
        // hx 32 give LX -27 and RX 37.
        hx = (Er.x - El.x) / 2.0;
        hy = (Er.y - El.y) / 2.0;
        hz = (Er.z - El.z) / 2.0;
    } else if (matrix) {
        hx = (Mr.x - Ml.x) / 2;
        hy = (Mr.y - Ml.y) / 2;
        hz = (Mr.z - Ml.z) / 2;
    } else {
        // Another matrixOption leaves the eye positions in st as they were, though the filters
        // have run.
        return;
    }
    const Point3& p = ctx.predictedCentre;
    st.LX = static_cast<float>(p.x - hx);
    st.LY = static_cast<float>(p.y - hy);
    st.LZ = static_cast<float>(p.z - hz);
    st.RX = static_cast<float>(p.x + hx);
    st.RY = static_cast<float>(p.y + hy);
    st.RZ = static_cast<float>(p.z + hz);
}

bool EyesFinite(const PipelineState& st) {
    for (float v : {st.LX, st.LY, st.LZ, st.RX, st.RY, st.RZ})
        if (!std::isfinite(v)) return false;
    return true;
}

EyeRecord MakeEyeRecord(TrackerContext& ctx, const PipelineState& st) {
    EyeRecord r;
    {
        std::lock_guard<std::mutex> lock(ctx.sampleMutex);
        r.FACENUM = FaceCount(st.LZ, st.RZ, ctx.faceValid);
    }
    r.LX = st.LX;
    r.LY = st.LY;
    r.LZ = st.LZ;
    r.RX = st.RX;
    r.RY = st.RY;
    r.RZ = st.RZ;
    return r;
}

}  // namespace ettobii
