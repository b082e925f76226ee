// Weave parameter records and the per-pair parameter sets.
//
// Every supported (platform, module) pair owns one set: one record of the eight
// calibration values behind a lock of its own. The locks are plain static
// objects, so they exist before main runs and every set can be used from any
// thread whatever platform the service runs on.
#pragma once

#include <cstdint>

// The last eye-data sample, written by the dispatcher (g_csFaceData).
struct FaceData {
    int32_t FACENUM;
    int32_t EYETRACKID;
    float LX, LY, LZ;
    float RX, RY, RZ;
    float MX, MY, MZ;
    int32_t FX, FY, FW, FH;
};

// Input of Calc; the record every set stores (only the last eight fields).
struct WeaveParams {
    int32_t EYETRACKID;
    int32_t FACENUM;
    float LX, LY, LZ, RX, RY, RZ;
    int32_t FX, FY, FW, FH;
    float faceWidthCoefficient;
    double pitch;
    double slant;
    double kpf;
    float centerView;
    float period;
    int32_t cameraX, cameraY;
    int32_t faceWidth;
};

// The same with the eye midpoint; the record of CC_Morlen_Tobii.
struct WeaveParamsEx {
    int32_t EYETRACKID;
    int32_t FACENUM;
    float LX, LY, LZ, RX, RY, RZ;
    float MX, MY, MZ;
    int32_t FX, FY, FW, FH;
    float faceWidthCoefficient;
    double pitch;
    double slant;
    double kpf;
    float centerView;
    float period;
    int32_t cameraX, cameraY;
    int32_t faceWidth;
};

// Output of Calc.
struct WeaveResult {
    double pitch;
    double slant;
    float view;
    float eyeX, eyeY;
    int32_t cameraX, cameraY;
    float LX, LY, LZ, RX, RY, RZ;
    int32_t FX, FY;
    int32_t distance;
    int32_t FH;
};

// The published weave values (g_csWeaveResult); FW carries the distance term.
struct PublishedWeave {
    double pitch;
    double slant;
    double view;
    int32_t cameraX, cameraY;
    float LX, LY, LZ, RX, RY, RZ;
    int32_t FX, FY, FW, FH;
};

// Values of the last LoadOption of any set, as floats, for the factory-data step.
struct LoadedWeaveValues {
    float pitch, slant, centerView, period, kpf, faceWidth, cameraX, cameraY;
};

// The platform-0 preset block (g_csPreset3D).
struct PresetBlock {
    int32_t valid;  // -1 invalid, 0 initial, 1 valid
    char eidText[512];
    char prodIdText[512];
    double slant;
    double pitch;
    double period;
    double centerView;
    double faceWidth;
    double kpf;
    double eyeDistance;
    int32_t cameraX;
    int32_t cameraY;
};

extern FaceData g_FaceData;            // guarded by g_csFaceData
extern PublishedWeave g_WeaveResult;   // guarded by g_csWeaveResult
extern PresetBlock g_Preset3D;         // guarded by g_csPreset3D

// g_LoadedWeaveValues is read and written as one unit under its own lock.
LoadedWeaveValues GetLoadedWeaveValues();
void SetLoadedWeaveValues(const LoadedWeaveValues& v);

// Start-up resets, each under its record's lock.
void ResetPreset3DParams();
void ResetWeaveResult();
void ResetFaceData();

// Registry keys holding the option blobs.
extern const char* const kEyetrackTobiiKey;       // SOFTWARE\NOVIQ\Eyetrack\Tobii
extern const char* const kEyetrackDualCameraKey;  // SOFTWARE\NOVIQ\Eyetrack\DualCamera

// Built-in rows.
void FillMorlenDefaults(WeaveParams& p);  // also the values without a usable blob

#define NOVIQ_WEAVE_SET_DECL(NS, REC)          \
    namespace NS {                             \
    int Init();                                \
    int GetParams(REC& out);                   \
    int SetParams(REC in);                     \
    }

NOVIQ_WEAVE_SET_DECL(CC_Norlund_OpenCV, WeaveParams)
NOVIQ_WEAVE_SET_DECL(CC_Norlund_Tobii, WeaveParams)
NOVIQ_WEAVE_SET_DECL(CC_Norlund_Opalis, WeaveParams)
NOVIQ_WEAVE_SET_DECL(CC_Morlen_OpenCV, WeaveParams)
NOVIQ_WEAVE_SET_DECL(CC_Morlen_Tobii, WeaveParamsEx)
NOVIQ_WEAVE_SET_DECL(CC_Belcor_Tobii, WeaveParams)
NOVIQ_WEAVE_SET_DECL(CC_Y6_DualCamera, WeaveParams)
NOVIQ_WEAVE_SET_DECL(CC_Ferrow_OpenCV, WeaveParams)
NOVIQ_WEAVE_SET_DECL(CC_Switchable_Tobii, WeaveParams)

#undef NOVIQ_WEAVE_SET_DECL

namespace CC_Norlund_Tobii { int LoadDefaults(); }
namespace CC_Norlund_Opalis { int LoadDefaults(); }
namespace CC_Morlen_OpenCV { int LoadDefaults(); }
namespace CC_Morlen_Tobii { int LoadOption(); }
namespace CC_Y6_DualCamera { int LoadOption(); }
namespace CC_Switchable_Tobii { int LoadOption(); }

// Stores nothing: both operations do nothing and return 0.
namespace CC_Talvane_UDP {
int GetParams(WeaveParams& out);
int SetParams(WeaveParams in);
}
