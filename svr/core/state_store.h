// Records shared by every thread of the service, the locks that guard them
// and their accessors. One lock at a time: copy a record whole under its lock,
// release it, then work on the copy.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/event.h"

// A Windows critical section may be entered again by the thread that holds it.
using CritSec = std::recursive_mutex;

extern CritSec g_csPlatform;        // PlatformSelection
extern CritSec g_csRuntime;         // RuntimeState and the statistics action list
extern CritSec g_csFaceData;        // g_FaceData
extern CritSec g_csEtOptions;       // g_EtOptions
extern CritSec g_csPreset3D;        // g_Preset3D
extern CritSec g_csWeaveResult;     // g_WeaveResult
extern CritSec g_csLdcBitmap;       // g_LdcMapping
extern CritSec g_csFeatureStatus;   // g_FeatureStatus
extern CritSec g_csStatusWords;     // g_StatusWords
extern CritSec g_csPlatformStatus;  // g_PlatformStatus
extern CritSec g_csClients;         // g_ClientInfoArray
extern CritSec g_csTrayList;        // tray session entry
extern CritSec g_csTrayCountdown;   // tray start countdown
extern CritSec g_csBroadcast;       // broadcast mode word
extern CritSec g_csInfoReady;       // g_InfoReadyMask

constexpr int STATE_NAME_LEN = 256;
constexpr int STATE_NAME_SLOTS = 20;
constexpr uint32_t DEVICE_SERIAL_UNKNOWN = 0xFFFFFFFFu;

// Run-time values shared by the core and the display control (g_csRuntime).
struct RuntimeState {
  uint8_t filmOn;                // 3D film switched on
  uint8_t moduleRunning;         // eye-tracking module program runs
  uint64_t moduleCloseDeadline;  // GetUtcTimeMs scale
  uint64_t filmCloseDeadline;    // GetUtcTimeMs scale
  uint32_t moduleResetRequest;   // 1: close and start the module program again
  uint32_t weaveBlocked;         // non-zero: WeavingTransform refuses
  uint32_t defaultParamsRequest; // 1: ask the display peer for default parameters
  uint32_t cameraNotice;         // CURRENT_CAMERA_STATUS of the last SERVER_MSG 22
  uint32_t filmAck;              // STATUS of the last SERVER_MSG 90
  uint32_t peerAlive;            // 1: the display peer answered a keep-alive
  uint32_t faceState;            // 0 nothing new, 1 no face, 2 face
  uint32_t presetMarkerB;
  uint32_t presetMarkerC;
  uint32_t restartWord;          // stop request of the main loop
  uint32_t deviceSerial;         // DEVICE_SERIAL_UNKNOWN while unknown
  uint32_t firmwareVersion;
  char eidText[128];
  char pcUuid[128];
};

// Platform and module selection with the lists reported to clients (g_csPlatform).
struct PlatformSelection {
  int32_t curPlatformIdx;
  int32_t reqPlatformIdx;
  int32_t platformNum;
  char platformNames[STATE_NAME_SLOTS][STATE_NAME_LEN];
  int32_t curEyeTrackIdx;
  int32_t reqEyeTrackIdx;
  int32_t supportedEyeTrackNum;
  char supportedEyeTrackNames[STATE_NAME_SLOTS][STATE_NAME_LEN];
  int32_t eyeTrackNum;
  char eyeTrackNames[STATE_NAME_SLOTS][STATE_NAME_LEN];
  uint32_t deviceFlags;  // bit 1: do not refresh the device with weaving values
  int32_t filmAckMode;   // 1: the film waits for the display peer's acknowledgement
};

constexpr uint32_t DEVICE_FLAG_NO_REFRESH = 0x2;

// Ten status words (g_csStatusWords): 0-4 are the copy of 5-9 as last notified.
struct StatusWords {
  uint32_t word[10];
};
constexpr int SW_SENT_COPY = 0;        // words 0-4
constexpr int SW_RESERVED = 5;
constexpr int SW_STATUS_0 = 6;
constexpr int SW_STATUS_1 = 7;
constexpr int SW_STATUS_CHANGE_FLAGS = 8;
constexpr int SW_PLUGIN_DEVICE_STATUS = 9;

// STATUS_0 fields.
constexpr uint32_t STATUS0_DEVICE_STATE_MASK = 0x0000000Fu;
constexpr uint32_t STATUS0_HW_MODE_MASK = 0x0000FF00u;
constexpr uint32_t STATUS0_DISPLAY_REG_MASK = 0x00FF0000u;
constexpr uint32_t STATUS0_FILM_MASK = 0x0F000000u;
constexpr uint32_t STATUS0_EYETRACK_MASK = 0xF0000000u;
// STATUS_1 fields.
constexpr uint32_t STATUS1_PLATFORM_MASK = 0x000000FFu;
constexpr uint32_t STATUS1_EYETRACK_MASK = 0x0000FF00u;
constexpr uint32_t STATUS1_PLATFORM_LIST_LOCKED = 0x00010000u;
constexpr uint32_t STATUS1_EYETRACK_LIST_LOCKED = 0x00020000u;

// The LDC image published in memory (g_csLdcBitmap): 8-bit grey, row after
// row, row length = width.
struct LdcMapping {
  void* handle;     // the mapping (platform::SharedMemory) that holds the pixels
  char name[256];   // no name is set
  uint8_t* view;    // first pixel byte
  uint32_t width;
  uint32_t height;
};

extern RuntimeState g_RuntimeState;
extern PlatformSelection g_PlatformSelection;
extern StatusWords g_StatusWords;
extern uint32_t g_FeatureStatus;   // FEATURE_0
extern uint16_t g_PlatformStatus;  // PLATFORM_STATUS, bit 0 device not ready
extern LdcMapping g_LdcMapping;

// Film-ack mode in use: copied from GetFilmAckMode at start-up, read by the film control.
extern std::atomic<int> g_FilmAckModeInUse;

// Statistics flags, read and written without a lock.
extern std::atomic<int> g_StatEnabled;
extern std::atomic<bool> g_InternetOnline;
extern std::atomic<bool> g_InternetCheckRequested;

// Manual-reset events, created once by CreateStateEvents and kept until the
// process ends; null before. Set them through SetStateEvent: a set on an event
// that does not exist yet does nothing.
extern std::atomic<platform::Event*> g_WakeupMainLoop;    // main loop, up to 1500 ms
extern std::atomic<platform::Event*> g_WakeupPostInfo;    // statistics thread, up to 60000 ms
extern std::atomic<platform::Event*> g_WakeupInitClient;  // each new ClientThread, up to 2000 ms

int CreateStateEvents();
void SetStateEvent(const std::atomic<platform::Event*>& event);

void InitStateLocks();
void DeleteStateLocks();

void InitPlatformList();
void InitEyeTrackModuleList();

// Copies taken under the record's lock.
PlatformSelection GetPlatformSelection();
StatusWords GetStatusWords();
RuntimeState GetRuntimeState();

int SetFilmAckMode(int mode);
int GetFilmAckMode();
int SetFilmStatus(uint32_t code);
int SetEyeTrackStatus(uint32_t code);
int SetPluginDeviceStatus(int kind, uint32_t value);
void SetRestartWord(uint32_t word);
uint32_t GetRestartWord();
void Set3DFilmState(int on);
int Get3DFilmState();
void SetEyeTrackRunning(int on);
int GetEyeTrackRunning();
int IsEyeTrackRunning();
void SetWeaveBlocked(uint32_t v);
uint32_t GetWeaveBlocked();
void SetDefaultParamsRequest(uint32_t v);
uint32_t GetDefaultParamsRequest();
void SetPeerAlive(uint32_t v);
uint32_t GetPeerAlive();
// The display peer's film acknowledgement: set on SERVER_MSG 90; taken (read
// and cleared in one step) by the film control.
void SetFilmAck(uint32_t status);
uint32_t TakeFilmAck();

int GetStatisticsEnabled();
void SetStatisticsEnabled(int enabled);
bool GetInternetStatus();
void SetInternetStatus(bool online);
bool GetInternetCheckRequest();
void SetInternetCheckRequest(bool requested);

void ResetPlatformSelection();
void ResetRuntimeState();
void ResetFeatureStatus();
void ResetStatusWords();
void ResetSharedState();

// Decodes the PNG at path (UTF-8) into an 8-bit grey image and publishes it in
// g_LdcMapping; a file that cannot be used gives 60 x 33 pixels of 128. Returns 0.
int LoadLdcBitmap(const char* path);
