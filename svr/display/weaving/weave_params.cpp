/*
 * Keeps the eight calibration values of each display and eye-tracker pair and hands out copies of
 * them under a lock. A set is filled from a built-in row, by its SetParams, or by LoadOption,
 * which takes a registry string through base64, RSA and JSON into a record and falls back to
 * built-in values when that fails. LoadOption also mirrors what it stored, as floats, into one
 * shared record, where each load replaces the one before. CC_Norlund_OpenCV keeps no record here
 * but works on the preset block, and CC_Talvane_UDP stores nothing.
 */
#include "display/weaving/weave_params.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <json/json.h>

#include "common/crypto.h"
#include "display/display_registry.h"
#include "core/shared_resets.h"
#include "core/state_store.h"
#include "core/svr_log.h"
#include "display/weaving/weave_math.h"

FaceData g_FaceData;
PublishedWeave g_WeaveResult;
PresetBlock g_Preset3D;

const char* const kEyetrackTobiiKey = "SOFTWARE\\NOVIQ\\Eyetrack\\Tobii";
const char* const kEyetrackDualCameraKey = "SOFTWARE\\NOVIQ\\Eyetrack\\DualCamera";

namespace {

std::mutex g_csLoadedWeaveValues;
LoadedWeaveValues g_LoadedWeaveValues;

// Leaves the eye-sample fields of the target as they were. A calibration field added to the
// records must be added here too, or neither Get nor Set carries it.
template <typename A, typename B>
void CopyEight(const A& from, B& to) {
    to.pitch = from.pitch;
    to.slant = from.slant;
    to.kpf = from.kpf;
    to.centerView = from.centerView;
    to.period = from.period;
    to.cameraX = from.cameraX;
    to.cameraY = from.cameraY;
    to.faceWidth = from.faceWidth;
}

// One set: a record behind its own lock, both alive from process start.
template <typename Rec>
struct WeaveSet {
    std::mutex cs;
    Rec rec{};

    void Get(Rec& out) {
        std::lock_guard<std::mutex> g(cs);
        CopyEight(rec, out);
    }
    void Set(const Rec& in) {
        std::lock_guard<std::mutex> g(cs);
        CopyEight(in, rec);
    }
};

WeaveSet<WeaveParams> s_NorlundTobii;
WeaveSet<WeaveParams> s_NorlundOpalis;
WeaveSet<WeaveParams> s_MorlenOpenCV;
WeaveSet<WeaveParamsEx> s_MorlenTobii;
WeaveSet<WeaveParams> s_BelcorTobii;
WeaveSet<WeaveParams> s_Y6DualCamera;
WeaveSet<WeaveParams> s_FerrowOpenCV;
WeaveSet<WeaveParams> s_SwitchableTobii;
std::mutex s_NorlundOpenCVLock;  // taken only by CC_Norlund_OpenCV::GetParams

struct Row {
    int32_t cameraX, cameraY;
    double slant, pitch;
    float centerView, period;
    int32_t faceWidth;
    double kpf;
};

// The periods of these rows are not on one scale: 0.242023 is a divisor as it stands, while 129 is
// first divided by 1000 in the CC_Morlen_Tobii and CC_Switchable_Tobii formulas and is an integer
// modulus in the camera-image ones.
constexpr Row kNorlundTobiiRow{960, 540, -0.26457, 4.911503, 13.0f, 0.242023f, 228, 5.22214e-5};
constexpr Row kNorlundOpalisRow{960, -200, -0.26953, 4.9178, 12.5f, 131.0f, 180, 6.857e-5};
constexpr Row kMorlenRow{1920, -40, -0.258608, 4.80311, 10.404f, 129.0f, 180, 6.81004e-5};
// Differs from kMorlenRow in cameraY alone, 1080 against -40, so the two fallbacks of
// CC_Switchable_Tobii::LoadOption give different camera positions.
constexpr Row kSwitchableSingleRow{1920, 1080, -0.258608, 4.80311, 10.404f, 129.0f, 180, 6.81004e-5};

template <typename Rec>
void FillRow(Rec& p, const Row& r) {
    p.cameraX = r.cameraX;
    p.cameraY = r.cameraY;
    p.slant = r.slant;
    p.pitch = r.pitch;
    p.centerView = r.centerView;
    p.period = r.period;
    p.faceWidth = r.faceWidth;
    p.kpf = r.kpf;
}

// The two locks are taken one after the other, never nested, so for a moment a reader can see the
// new set beside the older float values.
template <typename Rec>
void StoreLoaded(WeaveSet<Rec>& set, const Rec& rec) {
    set.Set(rec);
    LoadedWeaveValues v;
    v.pitch = static_cast<float>(rec.pitch);
    v.slant = static_cast<float>(rec.slant);
    v.centerView = rec.centerView;
    v.period = rec.period;
    v.kpf = static_cast<float>(rec.kpf);
    v.faceWidth = static_cast<float>(rec.faceWidth);
    v.cameraX = static_cast<float>(rec.cameraX);
    v.cameraY = static_cast<float>(rec.cameraY);
    SetLoadedWeaveValues(v);
}

// NoValue means the registry read itself failed; Unusable means a text was there but could not be
// turned into a record. Only CC_Switchable_Tobii treats the two differently.
enum class BlobResult { Loaded, NoValue, Unusable };

// A member absent or null reads 0; one that is not a number makes the blob
// unusable (so does a number its field cannot hold, which jsoncpp throws on).
bool MemberIsUsable(const Json::Value& root, const char* name) {
    // On a const value, operator[] returns null for a missing name and adds nothing. It accepts
    // only an object or null, which is why the caller checks the type of root first.
    const Json::Value& m = root[name];
    return m.isNull() || m.isNumeric();
}

// The `option` blob under key: base64 text of RSA blocks of a JSON object.
template <typename Rec>
BlobResult ReadOptionBlob(const char* key, Rec& rec) {
    char text[1024];
    std::memset(text, 0, sizeof text);
    if (DisplayRegReadString(key, "option", text, sizeof text) != 0)
        return BlobResult::NoValue;

    unsigned char decoded[1024];
    size_t decodedLen = 0;
    if (Base64DecodeEx(text, std::strlen(text), decoded, sizeof decoded, &decodedLen, false) < 0)
        return BlobResult::Unusable;
    // The buffer is reused for the plain text. Zeroing it first ends a shorter plain text with a
    // zero byte, where the base64 characters would otherwise follow it.
    std::memset(text, 0, sizeof text);
    int plain = RsaDecryptBlocks(decoded, static_cast<int>(decodedLen),
                                 reinterpret_cast<unsigned char*>(text), sizeof text);
    if (plain < 0) return BlobResult::Unusable;

    Json::Value root;
    Json::Reader reader;
    // A plain text that fills all 1024 bytes has no terminator; the end of the buffer then serves
    // as its end.
    const char* end = static_cast<const char*>(std::memchr(text, '\0', sizeof text));
    reader.parse(text, end ? end : text + sizeof text, root, false);
    // A root that is still null counts as usable, and all eight members then read 0.
    bool usable = root.isNull() || root.isObject();
    if (usable) {
        for (const char* name : {"CAMERAX", "CAMERAY", "FACEWIDTH", "CENTERVIEW", "PERIOD",
                                 "PITCH", "SLANT", "KPF"}) {
            if (!MemberIsUsable(root, name)) usable = false;
        }
    }
    // Kept apart from usable so that the log can tell a value too large for float from a member of
    // the wrong type.
    bool inRange = true;
    if (usable) {
        try {
            // asInt throws when the number does not fit: a FACEWIDTH of 3000000000 ends in the
            // catch below and makes the whole blob unusable.
            rec.cameraX = root["CAMERAX"].asInt();
            rec.cameraY = root["CAMERAY"].asInt();
            rec.faceWidth = root["FACEWIDTH"].asInt();
            // A number such as 1e39 fits a double but narrows to infinity, which the isfinite test
            // then turns into a refusal.
            rec.centerView = NarrowToFloat(root["CENTERVIEW"].asDouble());
            rec.period = NarrowToFloat(root["PERIOD"].asDouble());
            // An infinity would spoil every sample of the set.
            inRange = std::isfinite(rec.centerView) && std::isfinite(rec.period);
            rec.pitch = root["PITCH"].asDouble();
            rec.slant = root["SLANT"].asDouble();
            rec.kpf = root["KPF"].asDouble();
        } catch (const Json::Exception&) {
            usable = false;
        }
    }
    if (!usable) {
        LogPrint(1, "Eyetrack option under %s has a member that is not a number, use default values.\n",
                 key);
        return BlobResult::Unusable;
    }
    if (!inRange) {
        LogPrint(1, "Eyetrack option under %s has a value beyond its range, use default values.\n", key);
        return BlobResult::Unusable;
    }
    return BlobResult::Loaded;
}

template <typename Rec>
int LoadOptionInto(WeaveSet<Rec>& set, const char* key) {
    Rec rec{};
    if (ReadOptionBlob(key, rec) != BlobResult::Loaded) {
        // A failed read may already have filled some members, so the record is cleared before the
        // built-in row goes in.
        rec = Rec{};
        FillRow(rec, kMorlenRow);
    }
    StoreLoaded(set, rec);
    return 0;
}

// One single value of the Switchable fallback: true with its number when the
// value is present and not empty.
bool ReadSingleValue(const char* name, double& out) {
    // The result of the registry call is not consulted: the zeroed buffer staying empty is what
    // marks a value as missing, and out is then left alone. Text that does not start with a number
    // counts as present and gives 0, as atof does.
    char buf[100];
    std::memset(buf, 0, sizeof buf);
    DisplayRegReadString(kEyetrackTobiiKey, name, buf, sizeof buf);
    if (buf[0] == '\0') return false;
    out = std::atof(buf);
    return true;
}

}  // namespace

LoadedWeaveValues GetLoadedWeaveValues() {
    std::lock_guard<std::mutex> g(g_csLoadedWeaveValues);
    return g_LoadedWeaveValues;
}

void SetLoadedWeaveValues(const LoadedWeaveValues& v) {
    std::lock_guard<std::mutex> g(g_csLoadedWeaveValues);
    g_LoadedWeaveValues = v;
}

// Zeroing also puts valid at its initial state and period at 0, with which
// CC_Norlund_OpenCV::Transform publishes nothing.
void ResetPreset3DParams() {
    std::lock_guard<CritSec> g(g_csPreset3D);
    std::memset(&g_Preset3D, 0, sizeof g_Preset3D);
}

void ResetWeaveResult() {
    std::lock_guard<CritSec> g(g_csWeaveResult);
    std::memset(&g_WeaveResult, 0, sizeof g_WeaveResult);
}

// With LZ and RZ at 0 the eye-position sets refuse the record, so nothing is computed from it
// before a real sample arrives.
void ResetFaceData() {
    std::lock_guard<CritSec> g(g_csFaceData);
    std::memset(&g_FaceData, 0, sizeof g_FaceData);
}

void FillMorlenDefaults(WeaveParams& p) { FillRow(p, kMorlenRow); }

// The locks are static objects: Init has nothing left to create.
#define NOVIQ_WEAVE_SET_DEF(NS, REC, SET)                 \
    int NS::Init() { return 0; }                          \
    int NS::GetParams(REC& out) { SET.Get(out); return 0; } \
    int NS::SetParams(REC in) { SET.Set(in); return 0; }

NOVIQ_WEAVE_SET_DEF(CC_Norlund_Tobii, WeaveParams, s_NorlundTobii)
NOVIQ_WEAVE_SET_DEF(CC_Norlund_Opalis, WeaveParams, s_NorlundOpalis)
NOVIQ_WEAVE_SET_DEF(CC_Morlen_OpenCV, WeaveParams, s_MorlenOpenCV)
NOVIQ_WEAVE_SET_DEF(CC_Morlen_Tobii, WeaveParamsEx, s_MorlenTobii)
NOVIQ_WEAVE_SET_DEF(CC_Belcor_Tobii, WeaveParams, s_BelcorTobii)
NOVIQ_WEAVE_SET_DEF(CC_Y6_DualCamera, WeaveParams, s_Y6DualCamera)
NOVIQ_WEAVE_SET_DEF(CC_Switchable_Tobii, WeaveParams, s_SwitchableTobii)

#undef NOVIQ_WEAVE_SET_DEF

// Init loads the camera library (camera_xu.cpp); the lock lives from start-up.
int CC_Ferrow_OpenCV::GetParams(WeaveParams& out) { s_FerrowOpenCV.Get(out); return 0; }
int CC_Ferrow_OpenCV::SetParams(WeaveParams in) { s_FerrowOpenCV.Set(in); return 0; }

// Stores through Set and not through StoreLoaded, as the other LoadDefaults do, so the shared
// float values keep what the last LoadOption left there.
int CC_Norlund_Tobii::LoadDefaults() {
    WeaveParams p{};
    FillRow(p, kNorlundTobiiRow);
    s_NorlundTobii.Set(p);
    return 0;
}

int CC_Norlund_Opalis::LoadDefaults() {
    WeaveParams p{};
    FillRow(p, kNorlundOpalisRow);
    s_NorlundOpalis.Set(p);
    return 0;
}

int CC_Morlen_OpenCV::LoadDefaults() {
    WeaveParams p{};
    FillRow(p, kMorlenRow);
    s_MorlenOpenCV.Set(p);
    return 0;
}

// Reads the same registry key as CC_Switchable_Tobii, so one blob serves both sets.
int CC_Morlen_Tobii::LoadOption() { return LoadOptionInto(s_MorlenTobii, kEyetrackTobiiKey); }

int CC_Y6_DualCamera::LoadOption() { return LoadOptionInto(s_Y6DualCamera, kEyetrackDualCameraKey); }

// A good blob is stored whole, and a blob that cannot be used gives the Morlen row. Only when
// there is no blob are the values looked up one by one, each with its own default: with just a
// period of "150" in the registry, period becomes 150 and cameraY 1080.
int CC_Switchable_Tobii::LoadOption() {
    WeaveParams rec{};
    BlobResult r = ReadOptionBlob(kEyetrackTobiiKey, rec);
    if (r == BlobResult::Unusable) {
        rec = WeaveParams{};
        FillRow(rec, kMorlenRow);
    } else if (r == BlobResult::NoValue) {
        const Row& d = kSwitchableSingleRow;
        double v = 0;
        rec.pitch = ReadSingleValue("pitch", v) ? v : d.pitch;
        rec.slant = ReadSingleValue("slant", v) ? v : d.slant;
        // The fraction is dropped, so a text of "180.9" gives a face width of 180.
        rec.faceWidth = ReadSingleValue("facewidth", v) ? TruncToInt32(v) : d.faceWidth;
        rec.centerView = ReadSingleValue("centerview", v) ? NarrowToFloat(v) : d.centerView;
        rec.kpf = ReadSingleValue("kpf", v) ? v : d.kpf;
        rec.period = ReadSingleValue("period", v) ? NarrowToFloat(v) : d.period;
        rec.cameraX = ReadSingleValue("CamX", v) ? TruncToInt32(v) : d.cameraX;
        rec.cameraY = ReadSingleValue("CamY", v) ? TruncToInt32(v) : d.cameraY;
        LogPrint(2, "Read params from registry!\n");
    }
    StoreLoaded(s_SwitchableTobii, rec);
    return 0;
}

// The platform-0 values live in the preset block.
int CC_Norlund_OpenCV::Init() { return 0; }

// Returns the preset values in the narrower types of the record: a faceWidth of 180.7 comes out as
// 180. The preset lock is released before the second lock is taken, so the two are never held
// together.
int CC_Norlund_OpenCV::GetParams(WeaveParams& out) {
    WeaveParams p{};
    {
        std::lock_guard<CritSec> g(g_csPreset3D);
        p.slant = g_Preset3D.slant;
        p.pitch = g_Preset3D.pitch;
        p.kpf = g_Preset3D.kpf;
        p.period = NarrowToFloat(g_Preset3D.period);
        p.centerView = NarrowToFloat(g_Preset3D.centerView);
        p.faceWidth = TruncToInt32(g_Preset3D.faceWidth);
        p.cameraX = g_Preset3D.cameraX;
        p.cameraY = g_Preset3D.cameraY;
    }
    std::lock_guard<std::mutex> g(s_NorlundOpenCVLock);
    CopyEight(p, out);
    return 0;
}

// Replaces the calibration values only; valid, the two texts and eyeDistance stay. Values read
// with GetParams and written back lose the precision that the narrowing took from them.
int CC_Norlund_OpenCV::SetParams(WeaveParams in) {
    std::lock_guard<CritSec> g(g_csPreset3D);
    g_Preset3D.slant = in.slant;
    g_Preset3D.pitch = in.pitch;
    g_Preset3D.kpf = in.kpf;
    g_Preset3D.period = in.period;
    g_Preset3D.centerView = in.centerView;
    g_Preset3D.faceWidth = in.faceWidth;
    g_Preset3D.cameraX = in.cameraX;
    g_Preset3D.cameraY = in.cameraY;
    return 0;
}

// Leaves out untouched, so a caller that needs defined values has to initialise the record itself,
// as RunTransform does.
int CC_Talvane_UDP::GetParams(WeaveParams&) { return 0; }
int CC_Talvane_UDP::SetParams(WeaveParams) { return 0; }
