// The weaving transform: one eye-data sample and a set's parameters become
// pitch, slant and view phase, published in g_WeaveResult.
#pragma once

#include <cstdint>

#include "display/weaving/weave_params.h"

// Preset-marker value that enables the platform-0 camera transform.
constexpr uint32_t PRESET_MARKER_SET = 0x5A5A5A5A;

// Picks the set of the (platform, module) pair and runs its Transform.
// 0 published; -4 weave blocked; -3 no set for the pair; else the Transform's
// result (-1 failed, 1 no platform-0 preset loaded).
int WeavingTransform(int platformIdx, int eyeTrackIdx);
// The same for the given sample in place of g_FaceData (the broadcast thread
// transforms each queued sample with its own values).
int WeavingTransform(int platformIdx, int eyeTrackIdx, const FaceData& face);

// Millisecond tick of the rate log; tests replace it.
using WeaveTickSource = uint32_t (*)();
void SetWeaveTickSource(WeaveTickSource source);

// True for -1e-16 <= x <= 1e-16 (false for NaN).
bool IsDoubleZero(double x);

// Each Calc returns 0 with out written, or -1 with out untouched.
// Each Transform returns 0 (published) or -1 (nothing published).
namespace CC_Belcor_Tobii {
int Calc(const WeaveParams& in, WeaveResult& out);
int Transform();
}
namespace CC_Switchable_Tobii {
int Calc(const WeaveParams& in, WeaveResult& out);
int Transform();
}
namespace CC_Norlund_Tobii {
int Calc(const WeaveParams& in, WeaveResult& out);
int Transform();
}
namespace CC_Morlen_Tobii {
int Calc(const WeaveParamsEx& in, WeaveResult& out);
int Transform();
}
namespace CC_Y6_DualCamera {
int Calc(const WeaveParams& in, WeaveResult& out);
int Transform();
}
namespace CC_Morlen_OpenCV {
double MovingAverage(double v, bool reset);
int Calc(const WeaveParams& in, WeaveResult& out);
int Transform();
}
namespace CC_Ferrow_OpenCV {
double MovingAverage(double v, bool reset);
int Calc(const WeaveParams& in, WeaveResult& out);
int Transform();
}
namespace CC_Norlund_Opalis {
double MovingAverage(double v, bool reset);
int Calc(const WeaveParams& in, WeaveResult& out);
int Transform();
}
namespace CC_Norlund_OpenCV {
double MovingAverage(double v, bool reset);
// 1 while no preset has been chosen (nothing done).
int Transform();
}
namespace CC_Talvane_UDP {
int Calc(const WeaveParams& in, WeaveResult& out);
int Transform();
}
