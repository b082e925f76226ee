// The client protocol of NOVIQService: message numbers, client types, member keys,
// framing and the member reader. Every program that speaks the protocol (the service,
// the tray, the eye-tracker bridge, the WebSocket bridge, tests) uses this header.
//
// Wire format: one flat JSON object written by Json::FastWriter (compact, members
// sorted by name, a line feed after the closing brace), then one NUL byte.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------------------
// Transport

// Port table of the service's listener; the first that binds wins and its index is
// stored as NOVIQ_PortIdx under HKLM\SOFTWARE\NOVIQ so clients try it first.
constexpr int NQS_PORT_COUNT = 3;
constexpr uint16_t NQS_PORTS[NQS_PORT_COUNT] = {9647, 6143, 25938};
constexpr const char* NQS_REG_KEY = "SOFTWARE\\NOVIQ";
constexpr const char* NQS_REG_PORT_IDX = "NOVIQ_PortIdx";

// The greeting the service sends on every new connection: this literal text and
// its NUL (35 bytes), without the line feed FastWriter would add.
constexpr const char NQS_GREETING_TEXT[] = "{\"CLIENT_TYPE\":254,\"SERVER_MSG\":1}";
constexpr std::size_t NQS_GREETING_BYTES = sizeof(NQS_GREETING_TEXT);  // 34 + NUL

// Hidden window of the service and the window message that stops it (the starter
// posts it; WM_USER + 1000).
constexpr const char* NQS_HIDDEN_WINDOW_TITLE = "HiddenWin_TQ_NQserver";
constexpr unsigned WM_NQ_SERVICE_STOP = 2024;

// Restart words (member RESTART_WORD of message 11 and the service's stop request).
constexpr uint32_t RESTART_WORD_STOP_SYSTEM = 0x53595354u;  // "SYST"
constexpr uint32_t RESTART_WORD_STOP_USER = 0x55534552u;    // "USER"

// ---------------------------------------------------------------------------
// Client types

constexpr int CLIENT_TYPE_EYE_DATA = 0;
constexpr int CLIENT_TYPE_APP1 = 1;
constexpr int CLIENT_TYPE_APP2 = 2;
constexpr int CLIENT_TYPE_APP3 = 3;
constexpr int CLIENT_TYPE_DEBUG_TOOL = 4;
constexpr int CLIENT_TYPE_EYETRACK_MODULE = 5;
constexpr int CLIENT_TYPE_DISPLAY_PEER = 6;
constexpr int CLIENT_TYPE_TRAY = 7;
constexpr int CLIENT_TYPE_ETCLIENT = 8;
constexpr int CLIENT_TYPE_UNKNOWN = 254;
constexpr int CLIENT_TYPE_BROADCAST = 255;
// Registrable types are 0 to CLIENT_TYPE_MAX_REGISTRABLE.
constexpr int CLIENT_TYPE_MAX_REGISTRABLE = 8;

// ---------------------------------------------------------------------------
// Message numbers (SERVER_MSG)

constexpr int NQS_MSG_GET_CLIENT_TYPE = 1;
constexpr int NQS_MSG_CLIENT_TYPE = 2;
constexpr int NQS_MSG_NOTICE_CLIENT_TYPE = 3;
constexpr int NQS_MSG_CLIENT_TYPE_ACK = 4;
constexpr int NQS_MSG_KEEP_ALIVE = 5;
constexpr int NQS_MSG_KEEP_ALIVE_ACK = 6;
constexpr int NQS_MSG_WEAVE_BROADCAST = 7;
constexpr int NQS_MSG_RESTART_SERVICE = 11;
constexpr int NQS_MSG_GET_DEVICE_STATUS = 13;
constexpr int NQS_MSG_DEVICE_STATUS = 14;
constexpr int NQS_MSG_SHOW_EYETRACK_IMAGE = 15;
constexpr int NQS_MSG_EYETRACK_STATUS = 19;
constexpr int NQS_MSG_GET_CAMERA_STATUS = 21;
constexpr int NQS_MSG_CAMERA_STATUS = 22;
constexpr int NQS_MSG_SET_CLIENT_CONTROL = 23;
constexpr int NQS_MSG_SET_CLIENT_CONTROL_ACK = 24;
constexpr int NQS_MSG_GET_CLIENT_CONTROL = 25;
constexpr int NQS_MSG_CLIENT_CONTROL = 26;
constexpr int NQS_MSG_TURN_EYETRACK = 27;
constexpr int NQS_MSG_TURN_EYETRACK_ACK = 28;
constexpr int NQS_MSG_TURN_3DFILM = 29;
constexpr int NQS_MSG_TURN_3DFILM_ACK = 30;
constexpr int NQS_MSG_SET_EYETRACK_OPTION = 35;
constexpr int NQS_MSG_SET_EYETRACK_OPTION_ACK = 36;
constexpr int NQS_MSG_SET_FACE_WIDTH = 37;
constexpr int NQS_MSG_SET_FACE_WIDTH_ACK = 38;
constexpr int NQS_MSG_EYETRACK_NOTICE = 39;
constexpr int NQS_MSG_EYE_DATA = 41;
constexpr int NQS_MSG_GET_VERSION = 43;
constexpr int NQS_MSG_VERSION = 44;
constexpr int NQS_MSG_SET_TOBII_OPTION = 45;
constexpr int NQS_MSG_SET_TOBII_OPTION_ACK = 46;
constexpr int NQS_MSG_SCREEN_WIDTH = 47;
constexpr int NQS_MSG_GET_FACE_WIDTH = 57;
constexpr int NQS_MSG_FACE_WIDTH = 58;
constexpr int NQS_MSG_SET_DUALCAMERA_PARAMS = 59;
constexpr int NQS_MSG_SET_DUALCAMERA_PARAMS_ACK = 60;
constexpr int NQS_MSG_GET_PLATFORM_LIST = 63;
constexpr int NQS_MSG_PLATFORM_LIST = 64;
constexpr int NQS_MSG_GET_EYETRACK_MODULE_LIST = 65;
constexpr int NQS_MSG_EYETRACK_MODULE_LIST = 66;
constexpr int NQS_MSG_GET_EYETRACK_CAMERA_LIST = 67;
constexpr int NQS_MSG_EYETRACK_CAMERA_LIST = 68;
constexpr int NQS_MSG_SELECT_PLATFORM = 69;
constexpr int NQS_MSG_SELECT_PLATFORM_ACK = 70;
constexpr int NQS_MSG_SELECT_EYETRACK_MODULE = 71;
constexpr int NQS_MSG_SELECT_EYETRACK_MODULE_ACK = 72;
constexpr int NQS_MSG_SELECT_EYETRACK_CAMERA = 73;
constexpr int NQS_MSG_SELECT_EYETRACK_CAMERA_ACK = 74;
constexpr int NQS_MSG_CHECK_COMPANION_APP = 75;
constexpr int NQS_MSG_COMPANION_APP = 76;
constexpr int NQS_MSG_GET_FEATURES = 79;
constexpr int NQS_MSG_FEATURES = 80;
constexpr int NQS_MSG_GET_STATUS_WORDS = 81;
constexpr int NQS_MSG_STATUS_WORDS = 82;
constexpr int NQS_MSG_STATUS_CHANGED = 83;
constexpr int NQS_MSG_SET_3D_MODE = 85;
constexpr int NQS_MSG_SET_3D_MODE_ACK = 86;
constexpr int NQS_MSG_REG_UWP_APP_TO_SYS_EXEMPT_POOL = 87;
constexpr int NQS_MSG_REG_UWP_APP_TO_SYS_EXEMPT_POOL_ACK = 88;
constexpr int NQS_MSG_PEER_3DFILM = 89;
constexpr int NQS_MSG_PEER_3DFILM_ACK = 90;
constexpr int NQS_MSG_PEER_GET_DEFAULT_PARAMS = 91;
constexpr int NQS_MSG_PEER_DEFAULT_PARAMS = 92;
constexpr int NQS_MSG_SET_DEFAULT_PARAMS_OFFSET = 93;
constexpr int NQS_MSG_SET_DEFAULT_PARAMS_OFFSET_ACK = 94;
constexpr int NQS_MSG_GET_DEFAULT_PARAMS_OFFSET = 95;
constexpr int NQS_MSG_DEFAULT_PARAMS_OFFSET = 96;
constexpr int NQS_MSG_GET_LDC_PATH = 97;
constexpr int NQS_MSG_LDC_PATH = 98;
constexpr int NQS_MSG_GET_LDC_DATA = 99;
constexpr int NQS_MSG_LDC_DATA = 100;
constexpr int NQS_MSG_SET_WEAVE_PARAMS = 101;
constexpr int NQS_MSG_SET_WEAVE_PARAMS_ACK = 102;
constexpr int NQS_MSG_GET_WEAVE_PARAMS = 103;
constexpr int NQS_MSG_WEAVE_PARAMS = 104;
constexpr int NQS_MSG_GET_PLATFORM_STATUS = 105;
constexpr int NQS_MSG_PLATFORM_STATUS = 106;
constexpr int NQS_MSG_SET_BROADCAST_MODE = 107;
constexpr int NQS_MSG_SET_BROADCAST_MODE_ACK = 108;
constexpr int NQS_MSG_LOG_DEBUG_SETTING = 109;
constexpr int NQS_MSG_STAT_ACTION = 111;
constexpr int NQS_MSG_TRAY_EXIT = 113;
constexpr int NQS_MSG_RELOAD_TRAY_OPTIONS = 115;

// Highest number the service handles; anything above (or below 2) is ignored.
constexpr int NQS_MSG_MAX = 115;

// Notice numbers of NQS_MSG_EYETRACK_NOTICE (member NOTICE_NO).
constexpr uint32_t NQS_NOTICE_CAMERA_OPEN_ERROR = 0x10001;
constexpr uint32_t NQS_NOTICE_MODULE_STARTED = 0x20002;
constexpr uint32_t NQS_NOTICE_MODULE_START_ERROR = 0x30003;
constexpr uint32_t NQS_NOTICE_TIMEOUT = 0x40004;

// CLIENT_CONTROL opt-out bits.
constexpr uint32_t NQS_CONTROL_NO_WEAVE_BROADCAST = 1u << 0;
constexpr uint32_t NQS_CONTROL_NO_STATUS_NOTICE = 1u << 1;

// ---------------------------------------------------------------------------
// Member keys

#define NQS_DEFINE_KEY(name) constexpr const char* NQS_KEY_##name = #name
// Envelope
NQS_DEFINE_KEY(SERVER_MSG);
NQS_DEFINE_KEY(CLIENT_TYPE);
// Replies and status
NQS_DEFINE_KEY(ACTION_STATUS);
NQS_DEFINE_KEY(STATUS);
NQS_DEFINE_KEY(NOTICE_NO);
// Weave broadcast
NQS_DEFINE_KEY(FACE_NUM);
NQS_DEFINE_KEY(CTVIEW);
NQS_DEFINE_KEY(CAMERAX);
NQS_DEFINE_KEY(CAMERAY);
NQS_DEFINE_KEY(CNT);
NQS_DEFINE_KEY(HT);
// Eye data (also in the broadcast)
NQS_DEFINE_KEY(EYETRACKID);
NQS_DEFINE_KEY(FACENUM);
NQS_DEFINE_KEY(LX);
NQS_DEFINE_KEY(LY);
NQS_DEFINE_KEY(LZ);
NQS_DEFINE_KEY(RX);
NQS_DEFINE_KEY(RY);
NQS_DEFINE_KEY(RZ);
NQS_DEFINE_KEY(FX);
NQS_DEFINE_KEY(FY);
NQS_DEFINE_KEY(FW);
NQS_DEFINE_KEY(FH);
// The eight weaving values
NQS_DEFINE_KEY(CAMERA_X);
NQS_DEFINE_KEY(CAMERA_Y);
NQS_DEFINE_KEY(SLANT);
NQS_DEFINE_KEY(PITCH);
NQS_DEFINE_KEY(CENTER_VIEW);
NQS_DEFINE_KEY(KPF);
NQS_DEFINE_KEY(PERIOD);
NQS_DEFINE_KEY(FACE_WIDTH);
// Status notices and words
NQS_DEFINE_KEY(STATUS_0);
NQS_DEFINE_KEY(STATUS_1);
NQS_DEFINE_KEY(STATUS_CHANGE_FLAGS);
NQS_DEFINE_KEY(PLUGIN_DEVICE_STATUS);
// 3D mode
NQS_DEFINE_KEY(OPTION);
NQS_DEFINE_KEY(Y6ENABLE);
NQS_DEFINE_KEY(MODE);
NQS_DEFINE_KEY(FOCUS_DEPTH);
NQS_DEFINE_KEY(IS2D);
NQS_DEFINE_KEY(BYPASSFILMSWITCH);
// Restart, module status, camera
NQS_DEFINE_KEY(RESTART_WORD);
NQS_DEFINE_KEY(ETSTATUS);
NQS_DEFINE_KEY(STATUS_CHANGE_FLAG);
NQS_DEFINE_KEY(CLIENT_ID);
NQS_DEFINE_KEY(SOURCE_SOCK);
NQS_DEFINE_KEY(SOURCE_TYPE);
NQS_DEFINE_KEY(CURRENT_CAMERA_IDX);
NQS_DEFINE_KEY(CURRENT_CAMERA_ID);
NQS_DEFINE_KEY(CURRENT_CAMERA_STATUS);
// Eye tracking and film requests
NQS_DEFINE_KEY(ON_OFF_OPTION);
NQS_DEFINE_KEY(CONFIG);
NQS_DEFINE_KEY(DELAY_TIME);
// Device status and version
NQS_DEFINE_KEY(EYE_TRACK_STATUS);
NQS_DEFINE_KEY(SN);
NQS_DEFINE_KEY(UUID);
NQS_DEFINE_KEY(Y6_STATUS);
NQS_DEFINE_KEY(Y6_SUPPORT);
NQS_DEFINE_KEY(SUPPORT_MODE);
NQS_DEFINE_KEY(Y6_MODE);
NQS_DEFINE_KEY(NQSERVER_VER);
NQS_DEFINE_KEY(PROTOCOL_VER);
NQS_DEFINE_KEY(ON_OFF_EYETRACK);
NQS_DEFINE_KEY(ON_OFF_3DFILM);
NQS_DEFINE_KEY(FEATURE_0);
NQS_DEFINE_KEY(LDC_FULLPATH);
NQS_DEFINE_KEY(LDC_DATA_NAME);
NQS_DEFINE_KEY(LDC_DIMENSION);
NQS_DEFINE_KEY(PLATFORM_STATUS);
// Lists and selection (the numbered members are made by NqsIndexedKey)
NQS_DEFINE_KEY(CURRENT_PLATFORM);
NQS_DEFINE_KEY(PLATFORM_NUM);
NQS_DEFINE_KEY(CURRENT_EYETRACK_MODULE);
NQS_DEFINE_KEY(EYETRACK_MODULE_NUM);
NQS_DEFINE_KEY(EYETRACK_CAMERA_NUM);
NQS_DEFINE_KEY(CURRENT_EYETRACK_CAMERA);
NQS_DEFINE_KEY(SELECTED_ITEM);
// Options and settings
NQS_DEFINE_KEY(CLIENT_CONTROL);
NQS_DEFINE_KEY(TRHESHOLD_SPEED);
NQS_DEFINE_KEY(TRHESHOLD_VARIANCE);
NQS_DEFINE_KEY(CHECK_ENABLE);
NQS_DEFINE_KEY(PITCH_A);
NQS_DEFINE_KEY(PITCH_N);
NQS_DEFINE_KEY(PERIOD_A);
NQS_DEFINE_KEY(PERIOD_B);
NQS_DEFINE_KEY(OFFSET);
NQS_DEFINE_KEY(SCREEN_WIDTH);
NQS_DEFINE_KEY(BROADCAST_MODE);
NQS_DEFINE_KEY(STATISTICS_EN);
NQS_DEFINE_KEY(BROADCAST_ACK);
NQS_DEFINE_KEY(LOG_DEBUG_SETTING);
NQS_DEFINE_KEY(ACTION);
NQS_DEFINE_KEY(VALUE);
NQS_DEFINE_KEY(DATE);
NQS_DEFINE_KEY(TIME);
NQS_DEFINE_KEY(ENABLE);
// Weave-parameter requests and the display peer
NQS_DEFINE_KEY(PLATFORM);
NQS_DEFINE_KEY(EYETRACK);
NQS_DEFINE_KEY(MASK);
// Other
NQS_DEFINE_KEY(APP_NAME);
#undef NQS_DEFINE_KEY
// A key that does not form an identifier.
constexpr const char* NQS_KEY_3DSHOW_EN = "3DSHOW_EN";

// Numbered list members: NqsIndexedKey("PLATFORM_", 2) gives "PLATFORM_2".
constexpr const char* NQS_KEY_PLATFORM_PREFIX = "PLATFORM_";
constexpr const char* NQS_KEY_EYETRACK_MODULE_PREFIX = "EYETRACK_MODULE_";
constexpr const char* NQS_KEY_EYETRACK_CAMERA_PREFIX = "EYETRACK_CAMERA_";
std::string NqsIndexedKey(const char* prefix, int index);

// ---------------------------------------------------------------------------
// Building and framing

// A new message object holding the envelope members.
Json::Value NqsNewMessage(int serverMsg, int clientType);

// The text Json::FastWriter makes of the message (line feed included), without NUL.
std::string NqsWriteText(const Json::Value& msg);

// The bytes to send for one message: FastWriter text and its terminating NUL.
std::string NqsFrameMessage(const Json::Value& msg);

// The greeting's 35 bytes (text and NUL).
std::string_view NqsGreetingFrame();

// ---------------------------------------------------------------------------
// Member reader
//
// Absent members read as 0, 0.0, "" or false. A member present with a value that
// cannot be converted to the type read makes the whole message malformed: the
// reader throws NqsMalformedMessage and the receiver drops the message without an
// answer, keeping the connection. Conversions follow jsoncpp's own (a real within
// range read as an integer is truncated, a boolean reads as 0 or 1, a number reads
// as text in its decimal form); what jsoncpp refuses, the reader refuses.

class NqsMalformedMessage : public std::runtime_error {
 public:
  explicit NqsMalformedMessage(const std::string& member);
  const std::string& Member() const { return member_; }

 private:
  std::string member_;
};

// One value converted; false when it cannot be converted (out untouched).
bool NqsToInt(const Json::Value& v, int32_t* out);
bool NqsToUInt(const Json::Value& v, uint32_t* out);
bool NqsToUInt64(const Json::Value& v, uint64_t* out);
bool NqsToReal(const Json::Value& v, double* out);
bool NqsToText(const Json::Value& v, std::string* out);
bool NqsToBool(const Json::Value& v, bool* out);

class NqsReader {
 public:
  // The message must outlive the reader. A value that is not an object has no
  // members: every read gives the absent value.
  explicit NqsReader(const Json::Value& msg) : msg_(msg) {}

  int32_t Int(const char* key) const;
  uint32_t UInt(const char* key) const;
  uint64_t UInt64(const char* key) const;
  double Real(const char* key) const;
  std::string Text(const char* key) const;
  bool Bool(const char* key) const;

  // Lenient forms for the few reads that skip a bad member instead of dropping the
  // message: true and the value only when the member is present and a number
  // (jsoncpp isNumeric: integer, real or boolean).
  bool Has(const char* key) const;
  bool NumberIfPresent(const char* key, double* out) const;

  // The two envelope members, read strictly.
  int ServerMsg() const { return Int(NQS_KEY_SERVER_MSG); }
  int ClientType() const { return Int(NQS_KEY_CLIENT_TYPE); }

 private:
  const Json::Value* Find(const char* key) const;
  const Json::Value& msg_;
};

// ---------------------------------------------------------------------------
// Stream de-framer
//
// Cuts the byte stream of one connection into messages. Bytes are kept between
// reads, so a message split over several reads is delivered whole. Every JSON
// object is handed on as soon as its closing brace arrives: the terminating NUL
// is not needed (a client may omit it), and bytes outside an object (the line
// feed, the NUL, stray text) are skipped. A text that fails to parse is dropped.
// A NUL inside an unfinished object ends it (it is then dropped as cut). An
// object longer than NQS_MAX_MESSAGE_BYTES is dropped up to its end (its closing
// brace or the next NUL) and counted as oversized; the stream goes on after it.

constexpr std::size_t NQS_MAX_MESSAGE_BYTES = 64 * 1024;

class NqsDeframer {
 public:
  struct Result {
    std::vector<Json::Value> messages;  // complete objects, in stream order
    int oversized = 0;                  // messages dropped for their size
    int malformed = 0;                  // complete texts that did not parse
  };

  NqsDeframer();
  ~NqsDeframer();
  NqsDeframer(const NqsDeframer&) = delete;
  NqsDeframer& operator=(const NqsDeframer&) = delete;

  Result Feed(const char* data, std::size_t len);
  Result Feed(std::string_view bytes) { return Feed(bytes.data(), bytes.size()); }

  // Bytes held for an object not finished yet.
  std::size_t Pending() const { return cur_.size(); }

 private:
  enum class Mode { Idle, InObject, Discard };
  void Finish(Result& out);

  Mode mode_ = Mode::Idle;
  int64_t depth_ = 0;
  bool inString_ = false;
  bool escape_ = false;
  std::string cur_;
  std::unique_ptr<Json::CharReader> reader_;
};
