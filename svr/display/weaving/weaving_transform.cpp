/*
 * Turns an eye sample and the calibration of one set into the published weave values: a pitch
 * corrected for viewing distance, a slant, and a view position on a cycle of 28. WeavingTransform
 * picks the set from two indexes, and its Transform copies the shared inputs under their locks,
 * calculates without holding them and publishes only on success. The eye-position sets divide eye
 * coordinates by depth, while the camera-image sets average the distance between the eyes in the
 * image and take a remainder by the period. The averages and the rate counters are plain statics
 * without a lock, so transforms must not overlap.
 */
#include "display/weaving/weaving_transform.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "core/state_store.h"
#include "core/svr_log.h"
#include "display/weaving/eyetrack_options.h"
#include "display/weaving/weave_math.h"

namespace {

// Ring of the last 16 eye distances of one camera set.
struct MovingAverageState {
    double ring[16];
    int index;
    int count;

    // Gives back the raw value until 16 samples have come in since the last reset, then the mean
    // of the ring: fifteen values of 100 and one of 116 give 101. A reset clears only the count.
    // The older values cannot reach a mean, because all 16 slots are overwritten before the next
    // one is taken.
    double Next(double v, bool reset) {
        if (index >= 16) index = 0;
        if (reset) count = 0;
        ring[index] = v;
        ++index;
        ++count;
        if (count < 16) return v;
        // Holds the count above the threshold, so it cannot overflow however long the service
        // runs.
        count = 17;
        double sum = 0;
        for (double x : ring) sum += x;
        return sum / 16;
    }
};

// Each ring is shared by the transform of its set and the public MovingAverage, so an outside call
// to that function shifts the average of the live samples.
MovingAverageState s_maMorlenOpenCV;
MovingAverageState s_maFerrowOpenCV;
MovingAverageState s_maNorlundOpalis;
MovingAverageState s_maNorlundOpenCV;

uint32_t SteadyTickMs() {
    using namespace std::chrono;
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

WeaveTickSource s_tickSource = SteadyTickMs;
uint32_t s_transformCount = 0;
uint32_t s_lastRateTick = 0;

// Values that reach the device must be numbers.
bool Finite(const WeaveResult& r) {
    // Only these three are tested; eyeX, eyeY and the copied coordinates can still be non-finite.
    return std::isfinite(r.pitch) && std::isfinite(r.slant) && std::isfinite(r.view);
}

// Leaves pitch, slant, view, eyeX, eyeY and distance to the caller. FW is not copied, since
// distance takes its place when the result is published.
template <typename Rec>
void CopySample(const Rec& in, WeaveResult& out) {
    out.cameraX = in.cameraX;
    out.cameraY = in.cameraY;
    out.LX = in.LX;
    out.LY = in.LY;
    out.LZ = in.LZ;
    out.RX = in.RX;
    out.RY = in.RY;
    out.RZ = in.RZ;
    out.FX = in.FX;
    out.FY = in.FY;
    out.FH = in.FH;
}

// ---- eye-position style ----

enum class Numerator { SlantTerm, SlantThird };    // a + b*slant, a + (b*slant)/3
enum class Divisor { PeriodPerMille, Period };     // period/1000, period
enum class WrapOrder { A, B };                     // fmod first, fmod last

struct EyePositionStyle {
    Numerator numerator;
    Divisor divisor;
    WrapOrder order;
    // Goes with the numerator: in each style below, the published slant is three times the factor
    // applied to b, either slant*3 against slant or slant against slant/3.
    bool slantTimesThree;
};

constexpr EyePositionStyle kBelcor{Numerator::SlantTerm, Divisor::PeriodPerMille, WrapOrder::A, true};
constexpr EyePositionStyle kSwitchable{Numerator::SlantTerm, Divisor::PeriodPerMille, WrapOrder::A, true};
constexpr EyePositionStyle kNorlundTobii{Numerator::SlantTerm, Divisor::Period, WrapOrder::A, true};
constexpr EyePositionStyle kMorlenTobii{Numerator::SlantTerm, Divisor::PeriodPerMille, WrapOrder::B, true};
constexpr EyePositionStyle kY6DualCamera{Numerator::SlantThird, Divisor::Period, WrapOrder::B, false};

// x, y, z: the eye centre (y already negated).
template <typename Rec>
int EyePositionCalc(const Rec& in, float x, float y, float z, const EyePositionStyle& st,
                    WeaveResult& out) {
    // Grows as the face comes nearer: z of 500 gives 200. Against a faceWidth of 180 that is 20
    // too many, and 20 * kpf is added to the pitch.
    float d = 100000 / z;
    double a = x / z;
    double b = y / z;
    double n = st.numerator == Numerator::SlantTerm ? a + b * in.slant : a + (b * in.slant) / 3.0;
    double dv = st.divisor == Divisor::PeriodPerMille ? static_cast<double>(in.period / 1000)
                                                      : static_cast<double>(in.period);
    // With x 60, y 0, z 600 and a period of 129 per mille, n is 0.1 and p is about 21.71.
    float p = NarrowToFloat(n / dv * 28.0);
    if (st.order == WrapOrder::A) {
        // Only the offset is wrapped, so the sum with centerView can pass 28: 21.71 + 10.404 stays
        // 32.11. In order B the same numbers end at 4.11.
        p = static_cast<float>(std::fmod(static_cast<double>(p), 28.0));
        p = p + in.centerView;
        if (p < 0) p = p + 28;
    } else {
        p = p + in.centerView;
        if (p < 0) p = p + 28;
        // Comes last, so the result is below 28, but a sum under -28 is lifted only once and can
        // stay negative: -60 becomes -32 and then -4.
        p = static_cast<float>(std::fmod(static_cast<double>(p), 28.0));
    }

    WeaveResult r;
    r.pitch = static_cast<double>(d - static_cast<float>(in.faceWidth)) * in.kpf + in.pitch;
    r.slant = st.slantTimesThree ? in.slant * 3.0 : in.slant;
    r.view = p;
    r.eyeX = x;
    r.eyeY = y;
    CopySample(in, r);
    r.distance = TruncToInt32(d);
    // out is written only after this test, so a refused sample leaves the caller's result as it
    // was.
    if (!Finite(r)) return -1;
    out = r;
    return 0;
}

template <typename Rec>
bool EyePositionInputOk(const Rec& in) {
    // NaN compares false here and gets through. In the mean of the eyes or in the period it
    // carries on into pitch or view, where Finite refuses it.
    return !(in.LZ <= 0 || in.RZ <= 0 || in.period <= 0);
}

int EyeCentreCalc(const WeaveParams& in, const EyePositionStyle& st, WeaveResult& out) {
    if (!EyePositionInputOk(in)) return -1;
    float x = (in.LX + in.RX) / 2;
    float y = -(in.LY + in.RY) / 2;
    float z = (in.LZ + in.RZ) / 2;
    return EyePositionCalc(in, x, y, z, st, out);
}

// ---- camera-image style ----

enum class CameraSet { MorlenOpenCV, FerrowOpenCV, NorlundOpalis };

// Works in three steps: the averaged eye distance gives the pitch, the midpoint between the eyes
// gives an offset s along the slant, and the remainder of s by the period gives the view.
int CameraImageCalc(const WeaveParams& in, CameraSet set, MovingAverageState& ma, WeaveResult& out) {
    float dx = in.LX - in.RX;
    float dy = in.LY - in.RY;
    float e = static_cast<float>(std::sqrt(static_cast<double>(dx * dx + dy * dy)));
    double ep = e * 100.0 / 39.0;
    if (set == CameraSet::MorlenOpenCV) ep = NarrowToFloat(ep);
    // The ring takes the sample before any of the checks below, so one that is refused later still
    // counts in the average. A sample without a face restarts it.
    float m = NarrowToFloat(ma.Next(ep, in.FACENUM == 0));

    // A coefficient of 0 would divide the distance term by zero.
    if (set == CameraSet::MorlenOpenCV && in.faceWidthCoefficient == 0) return -1;
    // Only MorlenOpenCV scales by the coefficient: an average of 225 with 1.25 gives 180, which
    // cancels a faceWidth of 180.
    float bracket = set == CameraSet::MorlenOpenCV
                        ? m / in.faceWidthCoefficient - static_cast<float>(in.faceWidth)
                        : m - static_cast<float>(in.faceWidth);
    double pitch = static_cast<double>(bracket) * in.kpf + in.pitch;

    float xm = (in.LX + in.RX) / 2;
    float ym = (in.LY + in.RY) / 2;
    float xp, yp, s;
    // The midpoint (640, 360) gives s = 0 here, and s falls as xm grows. In the other branch x is
    // mirrored, so s is 0 at (320, 240) and grows with xm.
    if (set == CameraSet::NorlundOpalis) {
        xp = xm;
        yp = ym;
        s = NarrowToFloat((640 - xp) - (360 - yp) * in.slant);
    } else {
        xp = 640 - xm;
        yp = ym;
        s = NarrowToFloat((320 - xp) - (240 - yp) * in.slant);
    }

    if (set != CameraSet::MorlenOpenCV && in.period <= 0) return -1;
    // A period that truncates to 0 has no integer remainder.
    int32_t si = 0, pi = 0;
    if (!TruncFitsInt32(s, si) || !TruncFitsInt32(in.period, pi) || pi == 0) return -1;
    // The sign follows si: an s of -140.6 and a period of 131 give -140 % 131 = -9, a phase of
    // about -1.92. The 64-bit operand keeps INT32_MIN % -1 defined.
    int32_t rem = static_cast<int32_t>(static_cast<int64_t>(si) % pi);
    double phase = static_cast<double>(static_cast<float>(rem) / in.period) * 28.0;

    float view = NarrowToFloat(in.centerView + phase);
    // Only this set wraps at the top: a remainder of 120 by 131 gives 25.65, plus 12.5 is 38.15,
    // which becomes 10.15. For the others such a sum stays above 28.
    if (set == CameraSet::NorlundOpalis) view = static_cast<float>(std::fmod(static_cast<double>(view), 28.0));
    if (view < 0) view = view + 28;

    WeaveResult r;
    r.pitch = pitch;
    r.slant = in.slant * 3.0;
    r.view = view;
    r.eyeX = xp;
    r.eyeY = yp;
    CopySample(in, r);
    // MorlenOpenCV reports its averaged distance; the other two pass on the face width of the
    // sample.
    r.distance = set == CameraSet::MorlenOpenCV ? TruncToInt32(m) : in.FW;
    if (!Finite(r)) return -1;
    out = r;
    return 0;
}

// ---- Transform ----

struct Inputs {
    PublishedWeave weave;
    FaceData face;
    EyetrackOptions options;
};

// The sample this thread transforms now, when it is not g_FaceData.
thread_local const FaceData* t_sample = nullptr;

// Each lock is released before the next is taken, so no lock order has to be kept, but the copies
// can stem from slightly different moments.
Inputs CopyInputs(bool withOptions) {
    Inputs in;
    {
        std::lock_guard<CritSec> g(g_csWeaveResult);
        in.weave = g_WeaveResult;
    }
    if (t_sample != nullptr) {
        in.face = *t_sample;
    } else {
        std::lock_guard<CritSec> g(g_csFaceData);
        in.face = g_FaceData;
    }
    if (withOptions) {
        std::lock_guard<CritSec> g(g_csEtOptions);
        in.options = g_EtOptions;
    } else {
        in.options = EyetrackOptions{};
        // A neutral factor, for a set that does without the options.
        in.options.faceWidthCoefficient = 1.0;
    }
    return in;
}

template <typename Rec>
void FillSample(const FaceData& f, Rec& rec) {
    rec.EYETRACKID = f.EYETRACKID;
    rec.FACENUM = f.FACENUM;
    rec.LX = f.LX;
    rec.LY = f.LY;
    rec.LZ = f.LZ;
    rec.RX = f.RX;
    rec.RY = f.RY;
    rec.RZ = f.RZ;
    // WeaveParams has no midpoint fields, so this branch must be dropped at compile time for it.
    if constexpr (std::is_same_v<Rec, WeaveParamsEx>) {
        rec.MX = f.MX;
        rec.MY = f.MY;
        rec.MZ = f.MZ;
    }
    rec.FX = f.FX;
    rec.FY = f.FY;
    rec.FW = f.FW;
    rec.FH = f.FH;
}

// Every present field of w is replaced, so nothing older survives; a field added to PublishedWeave
// but not set here would keep its earlier value. The single assignment under the lock lets readers
// see a whole record.
void Publish(PublishedWeave w, const WeaveResult& r) {
    w.pitch = r.pitch;
    w.slant = r.slant;
    w.view = r.view;
    w.cameraX = r.cameraX;
    w.cameraY = r.cameraY;
    w.LX = r.LX;
    w.LY = r.LY;
    w.LZ = r.LZ;
    w.RX = r.RX;
    w.RY = r.RY;
    w.RZ = r.RZ;
    w.FX = r.FX;
    w.FY = r.FY;
    w.FW = r.distance;
    w.FH = r.FH;
    std::lock_guard<CritSec> g(g_csWeaveResult);
    g_WeaveResult = w;
}

// The record starts at zero because a getParams may write nothing. When calc refuses the sample,
// the last published values stay in force.
template <typename Rec>
int RunTransform(int (*getParams)(Rec&), int (*calc)(const Rec&, WeaveResult&), bool withOptions) {
    Inputs in = CopyInputs(withOptions);
    Rec rec{};
    getParams(rec);
    FillSample(in.face, rec);
    rec.faceWidthCoefficient = NarrowToFloat(in.options.faceWidthCoefficient);
    WeaveResult r;
    if (calc(rec, r) != 0) return -1;
    Publish(in.weave, r);
    return 0;
}

}  // namespace

bool IsDoubleZero(double x) { return x >= -1e-16 && x <= 1e-16; }

// A null source brings back the steady clock. The last tick is kept, so the first rate logged
// after a switch compares two clocks.
void SetWeaveTickSource(WeaveTickSource source) { s_tickSource = source ? source : SteadyTickMs; }

// ---- eye-position sets ----

int CC_Belcor_Tobii::Calc(const WeaveParams& in, WeaveResult& out) { return EyeCentreCalc(in, kBelcor, out); }
int CC_Switchable_Tobii::Calc(const WeaveParams& in, WeaveResult& out) { return EyeCentreCalc(in, kSwitchable, out); }
int CC_Norlund_Tobii::Calc(const WeaveParams& in, WeaveResult& out) { return EyeCentreCalc(in, kNorlundTobii, out); }

// Uses the midpoint supplied with the sample instead of the mean of both eyes. LZ and RZ are still
// tested although MZ is the divisor; an MZ of 0 gives non-finite values and is refused at the end.
int CC_Morlen_Tobii::Calc(const WeaveParamsEx& in, WeaveResult& out) {
    if (!EyePositionInputOk(in)) return -1;
    return EyePositionCalc(in, in.MX, -in.MY, in.MZ, kMorlenTobii, out);
}

int CC_Y6_DualCamera::Calc(const WeaveParams& in, WeaveResult& out) {
    // EyeCentreCalc repeats this test; it is made here first so that the refused values get
    // logged.
    if (!EyePositionInputOk(in)) {
        LogPrint(0, "Weave Params error!Lz=%f,Rz=%f,Period=%f\n", in.LZ, in.RZ, in.period);
        return -1;
    }
    return EyeCentreCalc(in, kY6DualCamera, out);
}

// ---- camera-image sets ----

double CC_Morlen_OpenCV::MovingAverage(double v, bool reset) { return s_maMorlenOpenCV.Next(v, reset); }
double CC_Ferrow_OpenCV::MovingAverage(double v, bool reset) { return s_maFerrowOpenCV.Next(v, reset); }
double CC_Norlund_Opalis::MovingAverage(double v, bool reset) { return s_maNorlundOpalis.Next(v, reset); }
double CC_Norlund_OpenCV::MovingAverage(double v, bool reset) { return s_maNorlundOpenCV.Next(v, reset); }

int CC_Morlen_OpenCV::Calc(const WeaveParams& in, WeaveResult& out) {
    return CameraImageCalc(in, CameraSet::MorlenOpenCV, s_maMorlenOpenCV, out);
}
int CC_Ferrow_OpenCV::Calc(const WeaveParams& in, WeaveResult& out) {
    return CameraImageCalc(in, CameraSet::FerrowOpenCV, s_maFerrowOpenCV, out);
}
int CC_Norlund_Opalis::Calc(const WeaveParams& in, WeaveResult& out) {
    return CameraImageCalc(in, CameraSet::NorlundOpalis, s_maNorlundOpalis, out);
}

// ---- pass-through ----

int CC_Talvane_UDP::Calc(const WeaveParams& in, WeaveResult& out) {
    // Zeroed because pitch, slant, view and the eye position are not set afterwards and are
    // published as 0.
    WeaveResult r{};
    CopySample(in, r);
    r.cameraX = 0;
    r.cameraY = 0;
    r.distance = in.FW;
    out = r;
    return 0;
}

// ---- transforms ----

int CC_Belcor_Tobii::Transform() { return RunTransform<WeaveParams>(GetParams, Calc, true); }
int CC_Switchable_Tobii::Transform() { return RunTransform<WeaveParams>(GetParams, Calc, true); }
int CC_Norlund_Tobii::Transform() { return RunTransform<WeaveParams>(GetParams, Calc, true); }
int CC_Morlen_Tobii::Transform() { return RunTransform<WeaveParamsEx>(GetParams, Calc, true); }
int CC_Y6_DualCamera::Transform() { return RunTransform<WeaveParams>(GetParams, Calc, true); }
int CC_Morlen_OpenCV::Transform() { return RunTransform<WeaveParams>(GetParams, Calc, true); }
int CC_Ferrow_OpenCV::Transform() { return RunTransform<WeaveParams>(GetParams, Calc, true); }
int CC_Norlund_Opalis::Transform() { return RunTransform<WeaveParams>(GetParams, Calc, true); }
int CC_Talvane_UDP::Transform() { return RunTransform<WeaveParams>(GetParams, Calc, false); }

// Works on the preset block in double and skips GetParams, which would narrow the period and cut
// the fraction off faceWidth.
int CC_Norlund_OpenCV::Transform() {
    uint32_t markerB, markerC;
    {
        std::lock_guard<CritSec> g(g_csRuntime);
        markerB = g_RuntimeState.presetMarkerB;
        markerC = g_RuntimeState.presetMarkerC;
    }
    // One marker is enough. With neither set it returns 1 before the average or the published
    // values are touched.
    if (markerB != PRESET_MARKER_SET && markerC != PRESET_MARKER_SET) return 1;

    Inputs in = CopyInputs(true);
    PresetBlock preset;
    {
        std::lock_guard<CritSec> g(g_csPreset3D);
        preset = g_Preset3D;
    }
    const FaceData& f = in.face;

    float dx = f.LX - f.RX;
    float dy = f.LY - f.RY;
    double e = static_cast<float>(std::sqrt(static_cast<double>(dx * dx + dy * dy)));
    double ep = e * 100.0 / 39.0;
    double m = MovingAverage(ep, f.FACENUM == 0);

    // The clamp keeps the stored option as it is.
    double c = std::clamp(in.options.faceWidthCoefficient, 0.5, 1.5);
    double pitch = (m / c - preset.faceWidth) * preset.kpf + preset.pitch;

    double xm = static_cast<float>((f.LX + f.RX) / 2);
    double ym = static_cast<float>((f.LY + f.RY) / 2);
    double xp = 640 - xm;
    double yp = ym;
    double s = (320 - xp) - (240 - yp) * preset.slant;

    if (IsDoubleZero(preset.period)) return -1;
    int32_t si = 0, pi = 0;
    if (!TruncFitsInt32(s, si) || !TruncFitsInt32(preset.period, pi) || pi == 0) return -1;
    int32_t rem = static_cast<int32_t>(static_cast<int64_t>(si) % pi);
    double phase = static_cast<double>(static_cast<float>(rem) / NarrowToFloat(preset.period)) * 28.0;
    double view = phase + preset.centerView;
    // There is no wrap at the top, so a view above 28 is published as it is.
    if (view < 0) view += 28;

    double slant = preset.slant * 3.0;
    if (!std::isfinite(pitch) || !std::isfinite(view) || !std::isfinite(slant)) return -1;

    PublishedWeave w = in.weave;
    w.pitch = pitch;
    w.slant = slant;
    w.view = view;
    w.cameraX = preset.cameraX;
    w.cameraY = preset.cameraY;
    w.LX = f.LX;
    w.LY = f.LY;
    w.LZ = f.LZ;
    w.RX = f.RX;
    w.RY = f.RY;
    w.RZ = f.RZ;
    w.FX = f.FX;
    w.FY = f.FY;
    // FW is the face width of the sample here, whereas Publish puts the distance in this field.
    w.FW = f.FW;
    w.FH = f.FH;
    std::lock_guard<CritSec> g(g_csWeaveResult);
    g_WeaveResult = w;
    return 0;
}

// ---- dispatch ----

int WeavingTransform(int platformIdx, int eyeTrackIdx) {
    if (s_transformCount % 200 == 0) {
        uint32_t now = s_tickSource();
        // Unsigned subtraction stays right when the millisecond counter wraps: from 4294967096 to
        // 800 is 1000 ms, which logs 200 fps. Blocked calls are counted too.
        uint32_t elapsed = now - s_lastRateTick;
        float rate = elapsed == 0 ? INFINITY : 200000.0f / static_cast<float>(elapsed);
        s_lastRateTick = now;
        LogPrint(3, "Weaving transform %6.4ffps -%d\n", rate, static_cast<int>(s_transformCount));
    }
    ++s_transformCount;

    if (GetWeaveBlocked() != 0) return -4;

    switch (platformIdx) {
        case 0:
            if (eyeTrackIdx == 0) return CC_Norlund_OpenCV::Transform();
            if (eyeTrackIdx == 1) return CC_Norlund_Tobii::Transform();
            if (eyeTrackIdx == 5) return CC_Norlund_Opalis::Transform();
            break;
        case 1:
            if (eyeTrackIdx == 0) return CC_Morlen_OpenCV::Transform();
            if (eyeTrackIdx == 1) return CC_Morlen_Tobii::Transform();
            break;
        case 2:
            if (eyeTrackIdx == 1) return CC_Belcor_Tobii::Transform();
            break;
        case 3:
            if (eyeTrackIdx == 2 || eyeTrackIdx == 3) return CC_Y6_DualCamera::Transform();
            break;
        case 4:
            if (eyeTrackIdx == 0) return CC_Ferrow_OpenCV::Transform();
            break;
        case 5:
            if (eyeTrackIdx == 4) return CC_Talvane_UDP::Transform();
            break;
        case 6:
            if (eyeTrackIdx == 1) return CC_Switchable_Tobii::Transform();
            break;
        default:
            break;
    }
    return -3;
}

// Transforms the caller's sample without touching g_FaceData. The pointer is seen by this thread
// only and is cleared on every way out, so face need only live, unchanged, until the call returns.
int WeavingTransform(int platformIdx, int eyeTrackIdx, const FaceData& face) {
    struct Scope {
        explicit Scope(const FaceData* f) { t_sample = f; }
        ~Scope() { t_sample = nullptr; }
    } scope(&face);
    return WeavingTransform(platformIdx, eyeTrackIdx);
}
