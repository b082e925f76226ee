// The dispatcher's remaining cases: status and information queries, the lists,
// forwarding to the eye-tracking module and back, the module's and the display
// peer's reports, client control, the legacy eye-tracking options, the LDC
// queries and the loopback exemption.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/text.h"
#include "core/dispatcher_cases.h"
#include "core/state_store.h"
#include "core/tcp_server.h"
#include "core/weave_requests.h"
#include "display/device/y6_device.h"
#include "display/weaving/eyetrack_options.h"
#include "display/weaving/weave_math.h"
#include "display/weaving/weave_params.h"
#include "display/weaving/weaving_transform.h"
#include "platform/process.h"

namespace {

using Guard = std::lock_guard<CritSec>;

constexpr const char* NQSERVER_VERSION = "5.1.x.x";
constexpr const char* PROTOCOL_VERSION = "3.0.4";
constexpr const char* COMPANION_KEY = "SOFTWARE\\Brisvale\\BRSV";
constexpr const char* DEFAULT_PARAMS_KEY = "SOFTWARE\\NOVIQ\\DefaultParams";
constexpr const char* EXEMPT_TOOL = "CheckNetIsolation.exe";
constexpr const char* EXEMPT_NAME_PREFIX = "-n=";
constexpr std::size_t LDC_PATH_BYTES = 256;
// Includes the terminating zero, so at most 1023 characters of option text are kept.
constexpr std::size_t OPTION_LOG_BYTES = 1024;
// Both ends of the range are accepted: 0.5 and 1.5 pass, 1.51 does not.
constexpr double FACE_WIDTH_MIN = 0.5;
constexpr double FACE_WIDTH_MAX = 1.5;

// Answers go to identified connections only.
void Answer(const Json::Value& reply, ConnId socket) { SendJsonToClient(reply, socket, true); }

// Returns an id, not a connection, and the lock is released on return. The module may therefore be
// gone when the caller sends; since ids are never reused, the message cannot reach a different
// client instead.
ConnId FindModule() {
  ConnId module = NO_CONN;
  Guard lock(g_csClients);
  if (ClientManage::FindClientByType(CLIENT_TYPE_EYETRACK_MODULE, &module, 0, nullptr) != 0) return NO_CONN;
  return module;
}

// Peers copy SOURCE_SOCK as an unsigned 32-bit number: the connection id, which
// stays below 2^32.
Json::UInt SourceSockOf(ConnId socket) { return static_cast<Json::UInt>(ConnIdValue(socket)); }

// The ranges are spelled out because isalnum depends on the locale and is undefined for negative
// char values. The underscore is left out, as it separates the two halves of the name.
bool IsPackageNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// An upper-case letter in the publisher id refuses the whole name.
bool IsPublisherIdChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// "Logs the option text" formatted under g_csEtOptions: bounded, cut when the
// values are huge.
std::string FormatOptionText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatOptionText(const char* format, ...) {
  char text[OPTION_LOG_BYTES];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts at the buffer size and still writes the terminator, so the conversion to
  // std::string below stays within the array.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

}  // namespace

// ---- loopback exemption ----

bool IsPackageFamilyName(const std::string& name) {
  // Splits at the first underscore. A second one would fall into the publisher part and be refused
  // there. For example abc_0123456789abc splits into a package of 3 characters and a publisher of
  // 13 and passes, while ab_0123456789abc fails on the package length.
  const std::size_t underscore = name.find('_');
  if (underscore == std::string::npos) return false;
  const std::string package = name.substr(0, underscore);
  const std::string publisher = name.substr(underscore + 1);
  if (package.size() < 3 || package.size() > 50 || publisher.size() != 13) return false;
  for (char c : package) {
    if (!IsPackageNameChar(c)) return false;
  }
  for (char c : publisher) {
    if (!IsPublisherIdChar(c)) return false;
  }
  return true;
}

// The ANSI code page of this machine is UTF-8.
std::u16string AnsiToWide(const std::string& text) { return Utf8ToUtf16(text); }

int AddLoopbackExempt(const std::string& name) {
  // This check must stay ahead of the process start, since the name becomes part of an argument of
  // an elevated program. It admits only ASCII letters, digits, periods, hyphens and the
  // underscore, so the round trip through UTF-16 below gives back the same text.
  if (!IsPackageFamilyName(name)) return -1;
  const std::u16string wide = AnsiToWide(name);
  // One argument, no command interpreter: the name cannot add options or commands.
  const std::vector<std::string> args = {"LoopbackExempt", "-a", EXEMPT_NAME_PREFIX + Utf16ToUtf8(wide)};
  const std::filesystem::path dir = platform::InstallDir();
  auto tool = platform::StartProcessElevated(dir / EXEMPT_TOOL, args, dir);
  // Success means that the tool was started. Its exit code is not looked at here, so 0 does not
  // prove that the exemption was added.
  return tool ? 0 : -1;
}

// ---- status and information ----

void OnGetDeviceStatus(const ClientRequest& s) {
  // The gate uses the registered type, not the stated one: a message that merely states the tray
  // type gets no answer.
  if (s.registeredType != CLIENT_TYPE_TRAY) return;
  uint32_t y6Status = 0;
  Y6Device_GetStatus(&y6Status);
  uint32_t camera = 0, serial = 0;
  std::string uuid;
  {
    // Each state lock is taken in its own block and released before the next, so two are never
    // held together here. The price is that the values in one reply can come from slightly
    // different moments.
    Guard lock(g_csRuntime);
    camera = g_RuntimeState.cameraNotice;
    serial = g_RuntimeState.deviceSerial;
    // strnlen bounds the copy by the array, so a UUID that fills it without a terminator is still
    // read correctly.
    uuid.assign(g_RuntimeState.pcUuid, strnlen(g_RuntimeState.pcUuid, sizeof g_RuntimeState.pcUuid));
  }
  uint32_t features = 0;
  {
    Guard lock(g_csFeatureStatus);
    features = g_FeatureStatus;
  }
  Json::Value reply = NqsNewMessage(NQS_MSG_DEVICE_STATUS, CLIENT_TYPE_TRAY);
  reply[NQS_KEY_EYE_TRACK_STATUS] = camera;
  reply[NQS_KEY_SN] = serial;
  reply[NQS_KEY_UUID] = uuid;
  reply[NQS_KEY_Y6_STATUS] = y6Status;
  // The feature word is split here: bits 12 to 15 become the Y6 support value and bits 16 to 31
  // the support mode. A word of 0x0003A000 gives 10 and 3.
  reply[NQS_KEY_Y6_SUPPORT] = (features >> 12) & 0xFu;
  reply[NQS_KEY_SUPPORT_MODE] = features >> 16;
  // The mode is the low byte of the status word sent whole above: 0x0102 gives mode 2.
  reply[NQS_KEY_Y6_MODE] = y6Status & 0xFFu;
  Answer(reply, s.socket);
}

void OnGetVersion(const ClientRequest& s) {
  // In both fields 1 means on and 2 means off, so the defaults stand unless the runtime state says
  // otherwise. 0 is not sent.
  int eyeTrack = 2, film = 2;
  {
    Guard lock(g_csRuntime);
    if (g_RuntimeState.moduleRunning != 0) eyeTrack = 1;
    if (g_RuntimeState.filmOn != 0) film = 1;
  }
  Json::Value reply = NqsNewMessage(NQS_MSG_VERSION, s.statedType);
  reply[NQS_KEY_NQSERVER_VER] = NQSERVER_VERSION;
  reply[NQS_KEY_PROTOCOL_VER] = PROTOCOL_VERSION;
  reply[NQS_KEY_ON_OFF_EYETRACK] = eyeTrack;
  reply[NQS_KEY_ON_OFF_3DFILM] = film;
  Answer(reply, s.socket);
}

void OnGetFeatures(const ClientRequest& s) {
  uint32_t features = 0;
  {
    Guard lock(g_csFeatureStatus);
    features = g_FeatureStatus;
  }
  Json::Value reply = NqsNewMessage(NQS_MSG_FEATURES, s.statedType);
  // The word goes out whole here, while OnGetDeviceStatus sends parts of it as separate members.
  reply[NQS_KEY_FEATURE_0] = features;
  Answer(reply, s.socket);
}

void OnGetStatusWords(const ClientRequest& s) {
  const StatusWords words = GetStatusWords();
  Json::Value reply = NqsNewMessage(NQS_MSG_STATUS_WORDS, s.statedType);
  reply[NQS_KEY_STATUS_0] = words.word[SW_STATUS_0];
  reply[NQS_KEY_STATUS_1] = words.word[SW_STATUS_1];
  Answer(reply, s.socket);
}

void OnGetPlatformStatus(const ClientRequest& s) {
  uint32_t status = 0;
  {
    Guard lock(g_csPlatformStatus);
    // Only the low 16 bits are reported: 0x00051234 is answered as 0x1234. Whoever puts a new
    // state into the upper half will not see it in this reply.
    status = g_PlatformStatus & 0xFFFFu;
  }
  Json::Value reply = NqsNewMessage(NQS_MSG_PLATFORM_STATUS, s.statedType);
  reply[NQS_KEY_PLATFORM_STATUS] = status;
  Answer(reply, s.socket);
}

void OnCheckCompanionApp(const ClientRequest& s) {
  const LSTATUS found = RegValueExists(HKEY_LOCAL_MACHINE, COMPANION_KEY, "version");
  // 1 means found and 2 not found. Any other registry error gives 0, so a failed lookup is not
  // reported as a missing application.
  const int status = found == ERROR_SUCCESS ? 1 : found == ERROR_FILE_NOT_FOUND ? 2 : 0;
  Json::Value reply = NqsNewMessage(NQS_MSG_COMPANION_APP, s.statedType);
  reply[NQS_KEY_STATUS] = status;
  Answer(reply, s.socket);
}

void OnGetLdcPath(const ClientRequest& s) {
  // Zero-filled, so that a read that fails without writing gives an empty path. The reply is sent
  // in that case too, with action status 2.
  char path[LDC_PATH_BYTES] = {};
  const LSTATUS read = RegReadString(HKEY_LOCAL_MACHINE, DEFAULT_PARAMS_KEY, "LDCPath", path, sizeof path, nullptr);
  Json::Value reply = NqsNewMessage(NQS_MSG_LDC_PATH, s.statedType);
  reply[NQS_KEY_LDC_FULLPATH] = std::string(path, strnlen(path, sizeof path));
  reply[NQS_KEY_ACTION_STATUS] = read == ERROR_SUCCESS ? 1 : 2;
  Answer(reply, s.socket);
}

void OnGetLdcData(const ClientRequest& s) {
  Json::Value reply = NqsNewMessage(NQS_MSG_LDC_DATA, s.statedType);
  {
    // The view test and both dimensions are read under one lock, so they describe the same
    // mapping.
    Guard lock(g_csLdcBitmap);
    if (g_LdcMapping.view != nullptr) {
      // The mapping has no name to give.
      reply[NQS_KEY_LDC_DATA_NAME] = false;
      // Width goes into the upper 16 bits and height into the lower: 1920 by 1080 gives
      // 0x07800438. The height must stay below 65536, or it would run into the width.
      reply[NQS_KEY_LDC_DIMENSION] = (g_LdcMapping.width << 16) | g_LdcMapping.height;
      reply[NQS_KEY_ACTION_STATUS] = 1;
    } else {
      // Without a mapping the name is an empty string, whereas a present mapping gives the boolean
      // false; a client should go by the action status.
      reply[NQS_KEY_LDC_DATA_NAME] = "";
      reply[NQS_KEY_LDC_DIMENSION] = 0;
      reply[NQS_KEY_ACTION_STATUS] = 2;
    }
  }
  Answer(reply, s.socket);
}

// ---- lists and selection ----

void OnGetPlatformList(const ClientRequest& s) {
  const PlatformSelection sel = GetPlatformSelection();
  Json::Value reply = NqsNewMessage(NQS_MSG_PLATFORM_LIST, s.statedType);
  // Names sit in fixed-size arrays, so the length is bounded by STATE_NAME_LEN and a name without
  // a terminator is not read past its end.
  const auto name = [](const char* n) { return std::string(n, strnlen(n, STATE_NAME_LEN)); };
  // The index is checked before use; with a value such as -1 the current platform is sent as an
  // empty name.
  const bool current = sel.curPlatformIdx >= 0 && sel.curPlatformIdx < STATE_NAME_SLOTS;
  reply[NQS_KEY_CURRENT_PLATFORM] = current ? name(sel.platformNames[sel.curPlatformIdx]) : std::string();
  reply[NQS_KEY_PLATFORM_NUM] = sel.platformNum;
  // Bounded by the count and by the array size. A count of zero or less adds no names.
  for (int i = 0; i < sel.platformNum && i < STATE_NAME_SLOTS; ++i) {
    reply[NqsIndexedKey(NQS_KEY_PLATFORM_PREFIX, i)] = name(sel.platformNames[i]);
  }
  Answer(reply, s.socket);
}

void OnGetEyeTrackModuleList(const ClientRequest& s) {
  const PlatformSelection sel = GetPlatformSelection();
  Json::Value reply = NqsNewMessage(NQS_MSG_EYETRACK_MODULE_LIST, s.statedType);
  const auto name = [](const char* n) { return std::string(n, strnlen(n, STATE_NAME_LEN)); };
  const bool current = sel.curEyeTrackIdx >= 0 && sel.curEyeTrackIdx < STATE_NAME_SLOTS;
  // The current name comes from eyeTrackNames, but the list below from supportedEyeTrackNames.
  // curEyeTrackIdx is therefore not an index into the list that the client receives.
  reply[NQS_KEY_CURRENT_EYETRACK_MODULE] = current ? name(sel.eyeTrackNames[sel.curEyeTrackIdx]) : std::string();
  reply[NQS_KEY_EYETRACK_MODULE_NUM] = sel.supportedEyeTrackNum;
  for (int i = 0; i < sel.supportedEyeTrackNum && i < STATE_NAME_SLOTS; ++i) {
    reply[NqsIndexedKey(NQS_KEY_EYETRACK_MODULE_PREFIX, i)] = name(sel.supportedEyeTrackNames[i]);
  }
  Answer(reply, s.socket);
}

// Selection by message is switched off: nothing changes.
void OnSelectPlatform(const ClientRequest& s) {
  Json::Value reply = NqsNewMessage(NQS_MSG_SELECT_PLATFORM_ACK, s.statedType);
  reply[NQS_KEY_STATUS] = 2;
  Answer(reply, s.socket);
}

void OnSelectEyeTrackModule(const ClientRequest& s) {
  // As for the platform, the request is not even looked at and status 2 is the fixed answer.
  Json::Value reply = NqsNewMessage(NQS_MSG_SELECT_EYETRACK_MODULE_ACK, s.statedType);
  reply[NQS_KEY_STATUS] = 2;
  Answer(reply, s.socket);
}

// ---- forwarding to the eye-tracking module and back ----

void OnShowEyeTrackImage(const ClientRequest&) {
  const ConnId module = FindModule();
  // With no module connected the request is dropped, and the sender gets no answer.
  if (module == NO_CONN) return;
  SendJsonToClient(NqsNewMessage(NQS_MSG_SHOW_EYETRACK_IMAGE, CLIENT_TYPE_EYETRACK_MODULE), module, true);
}

void OnGetEyeTrackCameraList(const ClientRequest& s) {
  const ConnId module = FindModule();
  if (module != NO_CONN) {
    Json::Value msg = NqsNewMessage(NQS_MSG_GET_EYETRACK_CAMERA_LIST, CLIENT_TYPE_EYETRACK_MODULE);
    // The asker's id and type travel with the request, and no record of it is kept here. The
    // module's answer carries them back, and OnEyeTrackCameraList uses the id to find the asker.
    msg[NQS_KEY_SOURCE_SOCK] = SourceSockOf(s.socket);
    msg[NQS_KEY_SOURCE_TYPE] = s.statedType;
    SendJsonToClient(msg, module, true);
    return;
  }
  // With no module to ask, the asker gets an empty list at once instead of waiting for an answer
  // that cannot come.
  Json::Value reply = NqsNewMessage(NQS_MSG_EYETRACK_CAMERA_LIST, s.statedType);
  reply[NQS_KEY_SOURCE_SOCK] = 0;
  reply[NQS_KEY_SOURCE_TYPE] = 0;
  reply[NQS_KEY_EYETRACK_CAMERA_NUM] = 0;
  Answer(reply, s.socket);
}

void OnEyeTrackCameraList(const ClientRequest& s) {
  // SOURCE_SOCK in the message decides which connection receives it, so it is accepted only from
  // the connection registered as the module.
  if (s.registeredType != CLIENT_TYPE_EYETRACK_MODULE) return;
  const NqsReader& r = s.reader;
  const uint32_t source = r.UInt(NQS_KEY_SOURCE_SOCK);
  const uint32_t sourceType = r.UInt(NQS_KEY_SOURCE_TYPE);
  // The count is read as unsigned and then taken as signed, so 4294967295 becomes -1 and counts as
  // 0. A stated 40 is cut to 32, which bounds the loop below whatever the module states.
  const int32_t stated = static_cast<int32_t>(r.UInt(NQS_KEY_EYETRACK_CAMERA_NUM));
  const int count = stated < 0 ? 0 : stated > EYETRACK_CAMERA_FORWARD_MAX ? EYETRACK_CAMERA_FORWARD_MAX : stated;
  Json::Value msg = NqsNewMessage(NQS_MSG_EYETRACK_CAMERA_LIST, static_cast<int>(sourceType));
  // Set from the unsigned value, because the cast to int above would turn a type such as
  // 4294967295 into -1.
  msg[NQS_KEY_CLIENT_TYPE] = sourceType;
  msg[NQS_KEY_SOURCE_SOCK] = source;
  msg[NQS_KEY_EYETRACK_CAMERA_NUM] = count;
  msg[NQS_KEY_CURRENT_EYETRACK_CAMERA] = r.Text(NQS_KEY_CURRENT_EYETRACK_CAMERA);
  for (int i = 0; i < count; ++i) {
    const std::string key = NqsIndexedKey(NQS_KEY_EYETRACK_CAMERA_PREFIX, i);
    msg[key] = r.Text(key.c_str());
  }
  // 0 is NO_CONN: there is no asker to send to. The test comes after the members are read, so a
  // malformed list is still reported as malformed.
  if (source == 0) return;
  // The asker may have left since it asked. Its id is never given to another connection, so a late
  // list cannot go to the wrong client.
  SendJsonToClient(msg, ConnId{source}, true);
}

void OnSelectEyeTrackCamera(const ClientRequest& s) {
  // Read before the module is looked up, so a malformed item drops the message whether or not a
  // module is connected.
  const std::string item = s.reader.Text(NQS_KEY_SELECTED_ITEM);
  const ConnId module = FindModule();
  if (module != NO_CONN) {
    Json::Value msg = NqsNewMessage(NQS_MSG_SELECT_EYETRACK_CAMERA, CLIENT_TYPE_EYETRACK_MODULE);
    msg[NQS_KEY_SOURCE_SOCK] = SourceSockOf(s.socket);
    msg[NQS_KEY_SOURCE_TYPE] = s.statedType;
    msg[NQS_KEY_SELECTED_ITEM] = item;
    SendJsonToClient(msg, module, true);
    return;
  }
  Json::Value reply = NqsNewMessage(NQS_MSG_SELECT_EYETRACK_CAMERA_ACK, s.statedType);
  reply[NQS_KEY_SOURCE_SOCK] = 0;
  reply[NQS_KEY_SOURCE_TYPE] = 0;
  // Status 3 is the service's own answer when no module is connected; the statuses the module
  // reports are passed on by OnSelectEyeTrackCameraAck. The item is echoed so that the asker can
  // match the answer to its choice.
  reply[NQS_KEY_STATUS] = 3;
  reply[NQS_KEY_SELECTED_ITEM] = item;
  Answer(reply, s.socket);
}

void OnSelectEyeTrackCameraAck(const ClientRequest& s) {
  // As with the camera list, the message names its own receiver, so only the registered module may
  // send it.
  if (s.registeredType != CLIENT_TYPE_EYETRACK_MODULE) return;
  const NqsReader& r = s.reader;
  const uint32_t source = r.UInt(NQS_KEY_SOURCE_SOCK);
  const uint32_t sourceType = r.UInt(NQS_KEY_SOURCE_TYPE);
  Json::Value msg = NqsNewMessage(NQS_MSG_SELECT_EYETRACK_CAMERA_ACK, static_cast<int>(sourceType));
  msg[NQS_KEY_CLIENT_TYPE] = sourceType;
  msg[NQS_KEY_SOURCE_SOCK] = source;
  msg[NQS_KEY_SOURCE_TYPE] = sourceType;
  msg[NQS_KEY_SELECTED_ITEM] = r.Text(NQS_KEY_SELECTED_ITEM);
  // The module's status is passed on unchanged, with no check of its range.
  msg[NQS_KEY_STATUS] = r.UInt(NQS_KEY_STATUS);
  if (source == 0) return;
  SendJsonToClient(msg, ConnId{source}, true);
}

// ---- reports of the eye-tracking module ----

void OnEyeTrackStatus(const ClientRequest& s) {
  if (s.registeredType != CLIENT_TYPE_EYETRACK_MODULE) return;
  // Both members are read before anything changes, so a malformed report leaves the status words
  // and the device untouched.
  const int32_t code = s.reader.Int(NQS_KEY_ETSTATUS);
  const uint32_t flag = s.reader.UInt(NQS_KEY_STATUS_CHANGE_FLAG);
  {
    Guard lock(g_csStatusWords);
    // The flags are added with OR: bits from earlier reports remain until other code clears them,
    // and a report with flag 0 changes nothing.
    g_StatusWords.word[SW_STATUS_CHANGE_FLAGS] |= flag;
  }
  // Called after the guard has ended, so g_csStatusWords is not held during the device call.
  Y6Device_SetEtStatus(code);
  // Asks the module for its camera status, which the module start waits for.
  Json::Value reply = NqsNewMessage(NQS_MSG_GET_CAMERA_STATUS, CLIENT_TYPE_EYETRACK_MODULE);
  reply[NQS_KEY_SOURCE_SOCK] = 0;
  reply[NQS_KEY_SOURCE_TYPE] = 0;
  // s.socket is the module itself here, because of the gate at the top. The source fields are 0
  // since no client asked.
  Answer(reply, s.socket);
}

// ---- reports of the display peer ----

void OnPeer3DFilmAck(const ClientRequest& s) {
  if (s.registeredType != CLIENT_TYPE_DISPLAY_PEER) return;
  // Read ahead of the assignment, so a malformed status leaves the previous filmAck in place.
  const uint32_t status = s.reader.UInt(NQS_KEY_STATUS);
  Guard lock(g_csRuntime);
  g_RuntimeState.filmAck = status;
}

void OnPeerDefaultParams(const ClientRequest& s) {
  if (s.registeredType != CLIENT_TYPE_DISPLAY_PEER) return;
  const NqsReader& r = s.reader;
  const uint32_t status = r.UInt(NQS_KEY_STATUS);
  const uint32_t platform = r.UInt(NQS_KEY_PLATFORM);
  const uint32_t eyeTrack = r.UInt(NQS_KEY_EYETRACK);
  LogPrint(1, "FPC ACK, status:%d.\n", static_cast<int>(status));
  if (status == 1 || status == 2) {
    // Full parameters are taken only for platform 2 with eye tracking 1. Another combination ends
    // here, with the log line above as its only trace.
    if (platform != 2 || eyeTrack != 1) return;
    // Filled as a local and handed over in one call. If a member cannot be converted, the
    // exception leaves before SetParams and the parameters in use stay as they are.
    WeaveParams p{};
    p.cameraX = r.Int(NQS_KEY_CAMERA_X);
    p.cameraY = r.Int(NQS_KEY_CAMERA_Y);
    p.slant = r.Real(NQS_KEY_SLANT);
    p.pitch = r.Real(NQS_KEY_PITCH);
    p.centerView = NarrowToFloat(r.Real(NQS_KEY_CENTER_VIEW));
    p.kpf = r.Real(NQS_KEY_KPF);
    p.period = NarrowToFloat(r.Real(NQS_KEY_PERIOD));
    p.faceWidth = r.Int(NQS_KEY_FACE_WIDTH);
    CC_Belcor_Tobii::SetParams(p);
    // Comes after SetParams, so the block is lifted only once the new parameters have been handed
    // over.
    SetWeaveBlocked(0);
    LogPrint(1,
             "CC_Belcor_Tobii, CameraX:%d; CameraY:%d; Slant:%f; Pitch:%f;\n      CenterView:%f; kpf:%e; "
             "Period:%f; FaceWidth:%d.\n",
             p.cameraX, p.cameraY, p.slant, p.pitch, static_cast<double>(p.centerView), p.kpf,
             static_cast<double>(p.period), p.faceWidth);
  } else if (status == 3) {
    // Status 3 updates the weave result and not the parameter set: period, kpf and face width are
    // not read, the platform is not checked, and the weave block is left as it is.
    const int32_t cameraX = r.Int(NQS_KEY_CAMERA_X);
    const int32_t cameraY = r.Int(NQS_KEY_CAMERA_Y);
    const double slant = r.Real(NQS_KEY_SLANT);
    const double pitch = r.Real(NQS_KEY_PITCH);
    const float view = NarrowToFloat(r.Real(NQS_KEY_CENTER_VIEW));
    {
      // The five values are written under one lock, so a reader that takes the same lock never
      // sees a mixture of old and new ones.
      Guard lock(g_csWeaveResult);
      g_WeaveResult.cameraX = cameraX;
      g_WeaveResult.cameraY = cameraY;
      g_WeaveResult.slant = slant;
      g_WeaveResult.pitch = pitch;
      g_WeaveResult.view = view;
    }
    LogPrint(1, "CC_Belcor_Tobii, CameraX:%d; CameraY:%d; Slant:%f; Pitch:%f; CenterView:%f.\n", cameraX, cameraY,
             slant, pitch, static_cast<double>(view));
  } else {
    LogPrint(0, "MSG 92 received unexpected data!\n");
  }
}

// ---- client control ----

void OnSetClientControl(const ClientRequest& s) {
  const uint32_t mask = s.reader.UInt(NQS_KEY_CLIENT_CONTROL);
  int found = -1;
  {
    Guard lock(g_csClients);
    // The slot is looked up by connection and registered type; the stated type is used only in the
    // reply. A mask of 3 sets both bits that ClientInfo describes, no weave broadcast and no
    // status notice.
    found = ClientManage::SetClientControl(s.socket, s.registeredType, mask);
  }
  Json::Value reply = NqsNewMessage(NQS_MSG_SET_CLIENT_CONTROL_ACK, s.statedType);
  // The mask is echoed even if no slot was found, so only the status tells the client whether it
  // was stored: 1 for yes, 2 for no.
  reply[NQS_KEY_CLIENT_CONTROL] = mask;
  reply[NQS_KEY_STATUS] = found == 0 ? 1 : 2;
  Answer(reply, s.socket);
}

void OnGetClientControl(const ClientRequest& s) {
  uint32_t mask = 0;
  int found = -1;
  {
    Guard lock(g_csClients);
    found = ClientManage::GetClientControl(s.socket, s.registeredType, &mask);
  }
  Json::Value reply = NqsNewMessage(NQS_MSG_CLIENT_CONTROL, s.statedType);
  // A failed lookup gives 0 as well, so a client must read the status to tell it from a real mask
  // of 0.
  reply[NQS_KEY_CLIENT_CONTROL] = found == 0 ? mask : 0u;
  reply[NQS_KEY_STATUS] = found == 0 ? 1 : 2;
  Answer(reply, s.socket);
}

// ---- legacy eye-tracking options ----

void OnSetEyeTrackOption(const ClientRequest& s) {
  const NqsReader& r = s.reader;
  const double speed = r.Real(NQS_KEY_TRHESHOLD_SPEED);
  const double variance = r.Real(NQS_KEY_TRHESHOLD_VARIANCE);
  const int32_t check = r.Int(NQS_KEY_CHECK_ENABLE);
  {
    // All members have been read by now, so a malformed one changes none of the options, and the
    // three are replaced together.
    Guard lock(g_csEtOptions);
    g_EtOptions.thresholdSpeed = speed;
    g_EtOptions.thresholdVariance = variance;
    g_EtOptions.checkEnable = check;
  }
  // Called with g_csEtOptions released, as is the logging further down; keep both outside the
  // guarded blocks.
  SaveEyetrackOption();
  LogPrint(1, "Client sets eyetrack option:\n");
  std::string text;
  {
    // The text is built from the shared options and not from the request. If another client
    // changed them in between, the log shows the newer values.
    Guard lock(g_csEtOptions);
    text = FormatOptionText("Threshold_variance: %.10f, Threshold_speed: %.10f, CheckEnable: %d\n",
                            g_EtOptions.thresholdVariance, g_EtOptions.thresholdSpeed, g_EtOptions.checkEnable);
  }
  LogPrint(1, "%s\n", text.c_str());
  Answer(NqsNewMessage(NQS_MSG_SET_EYETRACK_OPTION_ACK, s.statedType), s.socket);
}

void OnSetFaceWidth(const ClientRequest& s) {
  const double width = s.reader.Real(NQS_KEY_FACE_WIDTH);
  // 3 stays the answer for a refused width, and the coefficient in use is then unchanged. An
  // accepted one gives 1 and, unlike the other options here, is not followed by a save call.
  int status = 3;
  // A NaN fails both comparisons: refused like any value outside the range.
  if (width >= FACE_WIDTH_MIN && width <= FACE_WIDTH_MAX) {
    Guard lock(g_csEtOptions);
    g_EtOptions.faceWidthCoefficient = width;
    status = 1;
  }
  Json::Value reply = NqsNewMessage(NQS_MSG_SET_FACE_WIDTH_ACK, s.statedType);
  reply[NQS_KEY_STATUS] = status;
  Answer(reply, s.socket);
}

void OnGetFaceWidth(const ClientRequest& s) {
  double width = 0;
  {
    Guard lock(g_csEtOptions);
    width = g_EtOptions.faceWidthCoefficient;
  }
  Json::Value reply = NqsNewMessage(NQS_MSG_FACE_WIDTH, s.statedType);
  reply[NQS_KEY_FACE_WIDTH] = width;
  Answer(reply, s.socket);
}

void OnSetTobiiOption(const ClientRequest& s) {
  const NqsReader& r = s.reader;
  const int32_t cameraX = r.Int(NQS_KEY_CAMERA_X);
  const int32_t cameraY = r.Int(NQS_KEY_CAMERA_Y);
  const double slant = r.Real(NQS_KEY_SLANT);
  const double pitchA = r.Real(NQS_KEY_PITCH_A);
  const double pitchN = r.Real(NQS_KEY_PITCH_N);
  const double periodA = r.Real(NQS_KEY_PERIOD_A);
  const double periodB = r.Real(NQS_KEY_PERIOD_B);
  const double offset = r.Real(NQS_KEY_OFFSET);
  {
    // The eight values are read before the lock and stored together, so neither a malformed member
    // nor a reader under the lock meets a half-changed set.
    Guard lock(g_csEtOptions);
    g_EtOptions.tobiiCameraX = cameraX;
    g_EtOptions.tobiiCameraY = cameraY;
    g_EtOptions.tobiiSlant = slant;
    g_EtOptions.tobiiPitchA = pitchA;
    g_EtOptions.tobiiPitchN = pitchN;
    g_EtOptions.tobiiPeriodA = periodA;
    g_EtOptions.tobiiPeriodB = periodB;
    g_EtOptions.tobiiOffset = offset;
  }
  SaveTobiiOption();
  LogPrint(2, "Client sets Tobii option:\n");
  std::string text;
  {
    Guard lock(g_csEtOptions);
    // The reference is to shared state and is valid for reading only while the guard lives; the
    // text is a copy that can be logged afterwards.
    const EyetrackOptions& o = g_EtOptions;
    text = FormatOptionText(
        "tobiiCameraX: %d, tobiiCameraY: %d, tobiiSlant: %.10f, tobiiPitchA: %.10f, tobiiPitchN: %.10f, "
        "tobiiPeriodA: %.10f, tobiiPeriodB: %.10f, tobiiOffset: %.10f\n",
        o.tobiiCameraX, o.tobiiCameraY, o.tobiiSlant, o.tobiiPitchA, o.tobiiPitchN, o.tobiiPeriodA, o.tobiiPeriodB,
        o.tobiiOffset);
  }
  LogPrint(2, "%s", text.c_str());
  Answer(NqsNewMessage(NQS_MSG_SET_TOBII_OPTION_ACK, s.statedType), s.socket);
}

void OnScreenWidth(const ClientRequest& s) {
  {
    Guard lock(g_csEtOptions);
    // A width that nobody is waiting for is ignored. The lock is released here because the steps
    // below take other state locks.
    if (g_EtOptions.screenWidthState != SCREEN_WIDTH_WAITING) return;
  }
  // With another status the state remains SCREEN_WIDTH_WAITING, so a later message can still
  // deliver the width.
  if (s.reader.UInt(NQS_KEY_STATUS) != 1) return;
  const int32_t width = s.reader.Int(NQS_KEY_SCREEN_WIDTH);
  uint32_t markerC = 0;
  {
    Guard lock(g_csRuntime);
    markerC = g_RuntimeState.presetMarkerC;
  }
  if (markerC == PRESET_MARKER_SET) {
    // The camera is put at the middle of the screen: a width of 1920 gives 960, and 1367 gives 683
    // because the division drops the remainder. This is done only while the preset marker is set.
    const int32_t half = width / 2;
    {
      Guard lock(g_csWeaveResult);
      g_WeaveResult.cameraX = half;
    }
    {
      Guard lock(g_csPreset3D);
      g_Preset3D.cameraX = half;
    }
  }
  {
    Guard lock(g_csEtOptions);
    g_EtOptions.screenWidth = width;
    // The state changes last, after both cameraX values, so code that sees SCREEN_WIDTH_RECEIVED
    // under this lock finds them already updated.
    g_EtOptions.screenWidthState = SCREEN_WIDTH_RECEIVED;
  }
  LogPrint(1, "Get ScreenWidth: %d by DUDiruzeRi.\n", width);
}

// ---- loopback exemption ----

void OnRegUwpAppExempt(const ClientRequest& s) {
  LogDebugPrint("received NQS_MSG_REG_UWP_APP_TO_SYS_EXEMPT_POOL\n");
  const std::string name = s.reader.Text(NQS_KEY_APP_NAME);
  // The condition covers both tests, so 1 needs a non-empty name and a started tool. An empty
  // name, a malformed one and a failed start all give 2.
  const int status = !name.empty() && AddLoopbackExempt(name) == 0 ? 1 : 2;
  LogDebugPrint("REG_UWP_APP_TO_SYS_EXEMPT_POOL status: %d\n", status);
  Json::Value reply = NqsNewMessage(NQS_MSG_REG_UWP_APP_TO_SYS_EXEMPT_POOL_ACK, s.statedType);
  reply[NQS_KEY_STATUS] = status;
  Answer(reply, s.socket);
}

// ---- weave parameters ----

void OnWeaveParamsRequest(const ClientRequest& s) {
  // The handlers get this copy and the connection id, but not the registered type; one that needs
  // a gate on the type has to look it up itself.
  const Json::Value copy = s.msg;
  switch (s.serverMsg) {
    case NQS_MSG_SET_DUALCAMERA_PARAMS: OnSetDualCameraParams(copy, s.socket); break;
    case NQS_MSG_SET_DEFAULT_PARAMS_OFFSET: OnSetDefaultParamsOffset(copy, s.socket); break;
    case NQS_MSG_GET_DEFAULT_PARAMS_OFFSET: OnGetDefaultParamsOffset(copy, s.socket); break;
    case NQS_MSG_SET_WEAVE_PARAMS: OnSetWeaveParams(copy, s.socket); break;
    case NQS_MSG_GET_WEAVE_PARAMS: OnGetWeaveParams(copy, s.socket); break;
    // Not reached through Dispatch, which sends only these five numbers here. A new weave message
    // needs a case in both switches.
    default: break;
  }
}
