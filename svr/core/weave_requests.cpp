/*
 * Moves weaving values between client messages, the calibration sets and registry text, with
 * EightValues as the common form in between. Handlers for the current pair take the platform and
 * module from the shared status word, let FindWeaveSet pick a set, and reach it through function
 * pointers, so they do not depend on its record type. Values bound for a set pass Acceptable
 * first, while registry offsets only have to fit their text buffer. Whole-record messages are read
 * strictly through NqsReader; the merge instead starts from the stored values and skips members
 * that are not numbers.
 */
#include "core/weave_requests.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/log.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "display/families/platform_families.h"
#include "core/state_store.h"
#include "core/tcp_server.h"
#include "display/weaving/weave_math.h"
#include "display/weaving/weave_params.h"

namespace {

// The eight weaving values as the messages carry them.
struct EightValues {
  int32_t cameraX = 0, cameraY = 0;
  double slant = 0, pitch = 0;
  float centerView = 0;
  double kpf = 0;
  float period = 0;
  int32_t faceWidth = 0;
};

// One bit per value, used in three places: the members a message gave, the members Acceptable
// judges, and the mask a client sends with the offsets. The numbers are therefore part of the
// protocol: a mask of 0x44 selects slant and period.
enum Member : unsigned {
  M_CAMERA_X = 0x01,
  M_CAMERA_Y = 0x02,
  M_SLANT = 0x04,
  M_PITCH = 0x08,
  M_CENTER_VIEW = 0x10,
  M_KPF = 0x20,
  M_PERIOD = 0x40,
  M_FACE_WIDTH = 0x80,
  M_ALL = 0xFF,
};

// What a set's Calc needs of its period.
enum class PeriodRule {
  Positive,         // divides by the period
  NonZeroInt,       // takes an integer remainder by its truncation
  // Both conditions apply: 0.5 is positive but truncates to 0, and -3 has a nonzero integer part
  // but is negative, so both are refused.
  PositiveNonZeroInt,
  Unused,           // the set's values are not computed with
};

// A template because the sets use two record types, WeaveParams and WeaveParamsEx; a record only
// needs these eight member names.
template <typename Rec>
EightValues FromRecord(const Rec& r) {
  EightValues v;
  v.cameraX = r.cameraX;
  v.cameraY = r.cameraY;
  v.slant = r.slant;
  v.pitch = r.pitch;
  v.centerView = r.centerView;
  v.kpf = r.kpf;
  v.period = r.period;
  v.faceWidth = r.faceWidth;
  return v;
}

// Overwrites the eight shared members and leaves whatever else the record has alone. The setters
// of the weave sets rely on this.
template <typename Rec>
void IntoRecord(const EightValues& v, Rec& r) {
  r.cameraX = v.cameraX;
  r.cameraY = v.cameraY;
  r.slant = v.slant;
  r.pitch = v.pitch;
  r.centerView = v.centerView;
  r.kpf = v.kpf;
  r.period = v.period;
  r.faceWidth = v.faceWidth;
}

// Plain pointers that the capture-free lambdas below convert to. In a value-initialized WeaveSet
// they are null, so get and set may be called only after FindWeaveSet has returned true.
struct WeaveSet {
  PeriodRule rule;
  EightValues (*get)();
  void (*set)(const EightValues&);
};

// The setter reads the current record, replaces the eight values and writes the record back.
// Without that read, any further members of the record would fall back to their initial values on
// each change.
#define NOVIQ_WEAVE_SET(NS, REC, RULE)          \
  WeaveSet {                                    \
    RULE, [] {                                  \
      REC r{};                                  \
      NS::GetParams(r);                         \
      return FromRecord(r);                     \
    },                                          \
        [](const EightValues& v) {              \
          REC r{};                              \
          NS::GetParams(r);                     \
          IntoRecord(v, r);                     \
          NS::SetParams(r);                     \
        }                                       \
  }

// The set of a (platform, module) pair, as the weaving transform picks it.
bool FindWeaveSet(int platform, int module, WeaveSet* out) {
  // The platform forms the high hex digit and the module the low one: platform 2 with module 1
  // gives 2 * 16 + 1 = 0x21.
  switch (platform * 16 + module) {
    case 0x00: *out = NOVIQ_WEAVE_SET(CC_Norlund_OpenCV, WeaveParams, PeriodRule::Unused); return true;
    case 0x01: *out = NOVIQ_WEAVE_SET(CC_Norlund_Tobii, WeaveParams, PeriodRule::Positive); return true;
    case 0x05:
      *out = NOVIQ_WEAVE_SET(CC_Norlund_Opalis, WeaveParams, PeriodRule::PositiveNonZeroInt);
      return true;
    case 0x10: *out = NOVIQ_WEAVE_SET(CC_Morlen_OpenCV, WeaveParams, PeriodRule::NonZeroInt); return true;
    case 0x11: *out = NOVIQ_WEAVE_SET(CC_Morlen_Tobii, WeaveParamsEx, PeriodRule::Positive); return true;
    case 0x21: *out = NOVIQ_WEAVE_SET(CC_Belcor_Tobii, WeaveParams, PeriodRule::Positive); return true;
    // Modules 2 and 3 of platform 3 share one set, so a change made under one is seen under the
    // other.
    case 0x32:
    case 0x33: *out = NOVIQ_WEAVE_SET(CC_Y6_DualCamera, WeaveParams, PeriodRule::Positive); return true;
    case 0x40:
      *out = NOVIQ_WEAVE_SET(CC_Ferrow_OpenCV, WeaveParams, PeriodRule::PositiveNonZeroInt);
      return true;
    case 0x54: *out = NOVIQ_WEAVE_SET(CC_Talvane_UDP, WeaveParams, PeriodRule::Unused); return true;
    case 0x61: *out = NOVIQ_WEAVE_SET(CC_Switchable_Tobii, WeaveParams, PeriodRule::Positive); return true;
    // *out stays as it was; the weave handlers then reply with status 0.
    default: return false;
  }
}

#undef NOVIQ_WEAVE_SET

// The integer rules judge the period by its truncation, as the remainder in the set will use it:
// 0.9 becomes 0 and is refused, 1.2 passes as 1. TruncFitsInt32 comes before the look at
// truncated, so a period outside int32 is refused without using that number.
bool PeriodFits(PeriodRule rule, float period) {
  int32_t truncated = 0;
  switch (rule) {
    case PeriodRule::Positive: return period > 0;
    case PeriodRule::NonZeroInt: return TruncFitsInt32(period, truncated) && truncated != 0;
    case PeriodRule::PositiveNonZeroInt: return period > 0 && TruncFitsInt32(period, truncated) && truncated != 0;
    case PeriodRule::Unused: return true;
  }
  return true;
}

// A value the set's computation would fail on is not stored: with it every
// weave of the set would fail. Only the members in `given` are judged.
bool Acceptable(const EightValues& v, unsigned given, PeriodRule rule) {
  // Members outside given are passed over, so a stored period that breaks the rule does not block
  // a message that changes only the slant. The integer members have no check, since any int32 is
  // accepted.
  if ((given & M_SLANT) && !std::isfinite(v.slant)) return false;
  if ((given & M_PITCH) && !std::isfinite(v.pitch)) return false;
  if ((given & M_CENTER_VIEW) && !std::isfinite(v.centerView)) return false;
  if ((given & M_KPF) && !std::isfinite(v.kpf)) return false;
  // Infinity is greater than 0 and would satisfy the Positive rule, so finiteness is tested before
  // the rule.
  if (given & M_PERIOD) return std::isfinite(v.period) && PeriodFits(rule, v.period);
  return true;
}

// The eight values of a message read strictly, absent ones 0: a member that
// cannot be converted drops the message.
EightValues ReadAll(const NqsReader& r) {
  EightValues v;
  v.cameraX = r.Int(NQS_KEY_CAMERA_X);
  v.cameraY = r.Int(NQS_KEY_CAMERA_Y);
  v.slant = r.Real(NQS_KEY_SLANT);
  v.pitch = r.Real(NQS_KEY_PITCH);
  v.centerView = NarrowToFloat(r.Real(NQS_KEY_CENTER_VIEW));
  v.kpf = r.Real(NQS_KEY_KPF);
  v.period = NarrowToFloat(r.Real(NQS_KEY_PERIOD));
  v.faceWidth = r.Int(NQS_KEY_FACE_WIDTH);
  return v;
}

// Replaces the values whose member is a number. False when one of them cannot
// be converted to its type; *given gets the members taken.
bool MergeNumbers(const Json::Value& msg, EightValues* v, unsigned* given) {
  *given = 0;
  // Null both for an absent member and for one of another type, so a string in place of a number
  // leaves the current value and its bit alone.
  const auto number = [&msg](const char* key) -> const Json::Value* {
    const Json::Value* m = msg.find(key, key + std::strlen(key));
    return m != nullptr && m->isNumeric() ? m : nullptr;
  };
  // An absent member counts as success; false means a number was there that NqsToInt could not
  // convert.
  const auto takeInt = [&](const char* key, unsigned bit, int32_t* out) {
    const Json::Value* m = number(key);
    if (m == nullptr) return true;
    *given |= bit;
    return NqsToInt(*m, out);
  };
  // Reports no failure: a value that is not finite is taken here and refused later by Acceptable.
  const auto takeReal = [&](const char* key, unsigned bit, double* out) {
    const Json::Value* m = number(key);
    if (m != nullptr) {
      *given |= bit;
      *out = m->asDouble();
    }
  };
  // Narrowed at this point so that Acceptable judges the float that will be stored, not the double
  // of the message.
  const auto takeFloat = [&](const char* key, unsigned bit, float* out) {
    const Json::Value* m = number(key);
    if (m != nullptr) {
      *given |= bit;
      *out = NarrowToFloat(m->asDouble());
    }
  };
  // A failing integer ends the merge with v partly changed. The caller passes a local copy and
  // drops it on false, so the set itself is not affected.
  if (!takeInt(NQS_KEY_CAMERA_X, M_CAMERA_X, &v->cameraX)) return false;
  if (!takeInt(NQS_KEY_CAMERA_Y, M_CAMERA_Y, &v->cameraY)) return false;
  takeReal(NQS_KEY_SLANT, M_SLANT, &v->slant);
  takeReal(NQS_KEY_PITCH, M_PITCH, &v->pitch);
  takeFloat(NQS_KEY_CENTER_VIEW, M_CENTER_VIEW, &v->centerView);
  takeReal(NQS_KEY_KPF, M_KPF, &v->kpf);
  takeFloat(NQS_KEY_PERIOD, M_PERIOD, &v->period);
  return takeInt(NQS_KEY_FACE_WIDTH, M_FACE_WIDTH, &v->faceWidth);
}

// The two floats are widened to double, so the reply shows exactly what is stored: the float
// nearest to 120.01 goes out as about 120.0100021.
void PutValues(Json::Value& reply, const EightValues& v) {
  reply[NQS_KEY_CAMERA_X] = v.cameraX;
  reply[NQS_KEY_CAMERA_Y] = v.cameraY;
  reply[NQS_KEY_FACE_WIDTH] = v.faceWidth;
  reply[NQS_KEY_SLANT] = v.slant;
  reply[NQS_KEY_PITCH] = v.pitch;
  reply[NQS_KEY_CENTER_VIEW] = static_cast<double>(v.centerView);
  reply[NQS_KEY_KPF] = v.kpf;
  reply[NQS_KEY_PERIOD] = static_cast<double>(v.period);
}

Json::Value NewReply(int number, uint32_t clientType, int status) {
  Json::Value reply(Json::objectValue);
  reply[NQS_KEY_SERVER_MSG] = number;
  reply[NQS_KEY_CLIENT_TYPE] = clientType;
  reply[NQS_KEY_ACTION_STATUS] = status;
  return reply;
}

// The platform (byte 0) and module (byte 1) of STATUS_1.
void CurrentPair(int* platform, int* module) {
  // The word is copied under the lock and split afterwards, so platform and module come from the
  // same state even if another thread changes the word meanwhile. A word of 0x0102 gives platform
  // 2 and module 1.
  uint32_t word = 0;
  {
    std::lock_guard<CritSec> lock(g_csStatusWords);
    word = g_StatusWords.word[SW_STATUS_1];
  }
  *platform = static_cast<int>(word & 0xFFu);
  *module = static_cast<int>((word >> 8) & 0xFFu);
}

// (PLATFORM, EYETRACK) is the Belcor 27 platform with the Tobii module.
bool IsPeerPair(uint32_t platform, uint32_t module) {
  // Platform 2 and module 1 give 2 * 65536 + 1 = 0x20001.
  return static_cast<uint32_t>(platform * 65536u + module) == 0x20001u;
}

// Ties a mask bit to the message key and to the registry value name. OnGetDefaultParamsOffset
// spells the same names out again, so a rename here has to be made there too.
struct OffsetValue {
  unsigned bit;
  const char* key;
  const char* name;
};

// A row's index is also the index of its text in OnSetDefaultParamsOffset, whose array and loops
// are fixed at eight.
constexpr OffsetValue OFFSET_VALUES[] = {
    {M_CAMERA_X, NQS_KEY_CAMERA_X, "CameraX"},   {M_CAMERA_Y, NQS_KEY_CAMERA_Y, "CameraY"},
    {M_SLANT, NQS_KEY_SLANT, "slant"},           {M_PITCH, NQS_KEY_PITCH, "pitch0"},
    {M_CENTER_VIEW, NQS_KEY_CENTER_VIEW, "centerView"}, {M_KPF, NQS_KEY_KPF, "kpf"},
    {M_PERIOD, NQS_KEY_PERIOD, "period"},        {M_FACE_WIDTH, NQS_KEY_FACE_WIDTH, "facewidth"},
};

// These two take a single member bit, not a mask. A bit that neither accepts, such as M_KPF, is
// formatted as a double.
bool IsIntegerMember(unsigned bit) { return bit == M_CAMERA_X || bit == M_CAMERA_Y || bit == M_FACE_WIDTH; }
bool IsFloatMember(unsigned bit) { return bit == M_CENTER_VIEW || bit == M_PERIOD; }

// The registry text of one offset; false when it does not fit the buffer.
bool FormatOffset(const NqsReader& r, const OffsetValue& v, char (&text)[DEFAULT_PARAMS_OFFSET_BYTES]) {
  // snprintf returns the length the whole text needs, so 128 or more means it was cut. 1e200 needs
  // 201 digits, a point and 10 decimals, 212 characters, and is refused.
  int n = 0;
  if (IsIntegerMember(v.bit)) {
    n = std::snprintf(text, sizeof text, "%d", r.Int(v.key));
  } else {
    double value = r.Real(v.key);
    if (IsFloatMember(v.bit)) value = static_cast<double>(NarrowToFloat(value));
    n = std::snprintf(text, sizeof text, "%.10f", value);
  }
  return n >= 0 && static_cast<std::size_t>(n) < sizeof text;
}

}  // namespace

// A wrong mode or option, or values that Acceptable refuses, end without a reply. All eight values
// are replaced, not merged: an absent slant is stored as 0, and an absent period, being 0, fails
// the Positive rule and refuses the whole message.
int OnSetDualCameraParams(Json::Value msg, ConnId socket) {
  const NqsReader r(msg);
  const uint32_t mode = r.UInt(NQS_KEY_MODE);
  const uint32_t option = r.UInt(NQS_KEY_OPTION);
  if (mode != 1 || option != DUALCAMERA_PARAMS_OPTION) return 0;
  const EightValues v = ReadAll(r);
  if (!Acceptable(v, M_ALL, PeriodRule::Positive)) {
    LogPrint(1, "Dual camera params refused: the set cannot weave with them.\n");
    return 0;
  }
  WeaveParams p{};
  IntoRecord(v, p);
  CC_Y6_DualCamera::SetParams(p);
  SendJsonToClient(NewReply(NQS_MSG_SET_DUALCAMERA_PARAMS_ACK, r.UInt(NQS_KEY_CLIENT_TYPE), 1), socket, true);
  return 0;
}

// Writes just the offsets whose bit is in the mask: 0x0C changes slant and pitch0 and leaves the
// other six. A mask of 0 writes none and is still acknowledged.
int OnSetDefaultParamsOffset(Json::Value msg, ConnId socket) {
  const NqsReader r(msg);
  const uint32_t platform = r.UInt(NQS_KEY_PLATFORM);
  const uint32_t module = r.UInt(NQS_KEY_EYETRACK);
  const uint32_t mode = r.UInt(NQS_KEY_MODE);
  const uint32_t mask = r.UInt(NQS_KEY_MASK);
  if (mode != 1 || !IsPeerPair(platform, module)) return 0;
  // Every selected text is made before the first write: one that does not fit
  // leaves the stored offsets as they were.
  char texts[8][DEFAULT_PARAMS_OFFSET_BYTES] = {};
  for (int i = 0; i < 8; ++i) {
    const OffsetValue& v = OFFSET_VALUES[i];
    if ((mask & v.bit) == 0) continue;
    if (!FormatOffset(r, v, texts[i])) {
      LogPrint(1, "Default params offset %s refused: the value does not fit.\n", v.name);
      return 0;
    }
  }
  for (int i = 0; i < 8; ++i) {
    const OffsetValue& v = OFFSET_VALUES[i];
    if ((mask & v.bit) == 0) continue;
    RegWriteString(HKEY_LOCAL_MACHINE, DEFAULT_PARAMS_OFFSET_KEY, v.name, texts[i], DEFAULT_PARAMS_OFFSET_BYTES);
  }
  PF_Belcor27::GetDefaultParams(1);
  Json::Value reply = NewReply(NQS_MSG_SET_DEFAULT_PARAMS_OFFSET_ACK, r.UInt(NQS_KEY_CLIENT_TYPE), 1);
  reply[NQS_KEY_PLATFORM] = platform;
  reply[NQS_KEY_EYETRACK] = module;
  SendJsonToClient(reply, socket, true);
  return 0;
}

int OnGetDefaultParamsOffset(Json::Value msg, ConnId socket) {
  const NqsReader r(msg);
  const uint32_t platform = r.UInt(NQS_KEY_PLATFORM);
  const uint32_t module = r.UInt(NQS_KEY_EYETRACK);
  // The value is not used; the read keeps the strict conversion check on this member.
  r.UInt(NQS_KEY_MODE);
  if (!IsPeerPair(platform, module)) return 0;
  // The buffer starts zeroed, so if nothing is put into it the text is empty, and atoi and atof
  // turn that into 0.
  const auto read = [](const char* name) {
    char text[DEFAULT_PARAMS_OFFSET_BYTES] = {};
    RegReadString(HKEY_LOCAL_MACHINE, DEFAULT_PARAMS_OFFSET_KEY, name, text, sizeof text, nullptr);
    return std::string(text);
  };
  EightValues v;
  v.cameraX = std::atoi(read("CameraX").c_str());
  v.cameraY = std::atoi(read("CameraY").c_str());
  v.slant = std::atof(read("slant").c_str());
  v.pitch = std::atof(read("pitch0").c_str());
  v.centerView = NarrowToFloat(std::atof(read("centerView").c_str()));
  v.kpf = std::atof(read("kpf").c_str());
  v.period = NarrowToFloat(std::atof(read("period").c_str()));
  v.faceWidth = std::atoi(read("facewidth").c_str());
  Json::Value reply = NewReply(NQS_MSG_DEFAULT_PARAMS_OFFSET, r.UInt(NQS_KEY_CLIENT_TYPE), 1);
  reply[NQS_KEY_PLATFORM] = platform;
  reply[NQS_KEY_EYETRACK] = module;
  PutValues(reply, v);
  SendJsonToClient(reply, socket, true);
  return 0;
}

// A refusal is answered too, with status 0, as is a pair that has no set. Since the merge starts
// from the stored values, a message with only a slant changes only the slant.
int OnSetWeaveParams(Json::Value msg, ConnId socket) {
  const uint32_t clientType = NqsReader(msg).UInt(NQS_KEY_CLIENT_TYPE);
  int platform = 0, module = 0;
  CurrentPair(&platform, &module);
  WeaveSet set{};
  int status = 0;
  if (FindWeaveSet(platform, module, &set)) {
    EightValues v = set.get();
    unsigned given = 0;
    // The merge has to run first because it fills given for Acceptable. set.set is reached only
    // when both succeed, so a refused message changes none of the values. With no numeric member
    // at all, the same values are written back and the status is 1.
    if (MergeNumbers(msg, &v, &given) && Acceptable(v, given, set.rule)) {
      set.set(v);
      status = 1;
    } else {
      LogPrint(1, "Weave params refused: the set cannot weave with them.\n");
    }
  }
  SendJsonToClient(NewReply(NQS_MSG_SET_WEAVE_PARAMS_ACK, clientType, status), socket, true);
  return 0;
}

// Without a set the reply has status 0 and none of the eight values, so a client has to look at
// the status before reading them.
int OnGetWeaveParams(Json::Value msg, ConnId socket) {
  const uint32_t clientType = NqsReader(msg).UInt(NQS_KEY_CLIENT_TYPE);
  int platform = 0, module = 0;
  CurrentPair(&platform, &module);
  WeaveSet set{};
  if (!FindWeaveSet(platform, module, &set)) {
    SendJsonToClient(NewReply(NQS_MSG_WEAVE_PARAMS, clientType, 0), socket, true);
    return 0;
  }
  Json::Value reply = NewReply(NQS_MSG_WEAVE_PARAMS, clientType, 1);
  PutValues(reply, set.get());
  SendJsonToClient(reply, socket, true);
  return 0;
}
