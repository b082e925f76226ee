// BroardcastThread: runs, one at a time and in arrival order, the jobs other
// threads post to it: the weave broadcast after each eye-data message, the reply
// to a 3D-mode request once the device applied it, and the backup and reload of
// the last weaving values.
#pragma once

#include <atomic>
#include <cstdint>

#include "display/device/hwifc_types.h"
#include "display/weaving/weave_params.h"
#include "platform/msgqueue.h"

// Messages of the broadcast thread's queue (wParam 0). 2030-2032 mean other
// things on the hardware-interface thread's queue; the queues are separate.
constexpr UINT BCAST_MSG_MODE_REPLY = 2030;  // lParam: the reply's mailbox entry
constexpr UINT BCAST_MSG_WEAVE = 2031;
constexpr UINT BCAST_MSG_QUIT = 2032;
constexpr UINT BCAST_MSG_XYZ_BACKUP = 2033;
constexpr UINT BCAST_MSG_XYZ_RELOAD = 2034;

// Broadcast mode word (g_csBroadcast), initially 1: 0 no weave broadcast, 2 with
// SLANT, PITCH and CTVIEW, any other value without them.
extern uint32_t g_BroadcastMode;
// The values last sent to the device or restored from XYZ (broadcast thread only).
extern IwdtData g_IwdtValues;
// CNT of the weave broadcast; advances once per broadcast job that is not off.
extern std::atomic<uint32_t> g_WeaveCounter;

// The thread routine (InitTcpServer starts it).
void BroardcastThread();
// The thread's id once its queue exists, else 0: posts fail until then.
platform::ThreadId GetBroadcastThreadId();

// Eye-data samples waiting for the weave broadcast, each with its own values, in
// arrival order. More than this many waiting: the oldest are skipped. The
// thread also runs the XYZ backup, whose store write can take seconds on a busy
// disk; 512 samples are over 4 s of a 120 Hz tracker, and as many frames as a
// client's outgoing queue holds.
constexpr uint32_t WEAVE_SAMPLE_RING = 512;
// Adds the sample that was just stored in g_FaceData; the caller holds g_csFaceData.
void PushWeaveSampleLocked(const FaceData& face, uint32_t faceState);
// Samples skipped since the start because the broadcast thread fell behind.
uint64_t GetSkippedWeaveSamples();
// Forgets the samples still waiting (a fresh start: nothing is broadcast from before it).
void ResetWeaveSamples();

// Posters, from any thread: 0 posted, -1 not (the job is lost).
int PostModeReply(const SwitchModeRecord* record);
int PostWeaveBroadcast();  // one broadcast of the latest g_FaceData
int PostWeaveSamples();    // one broadcast per waiting sample
int StopBroadcastThread();
int PostXyzBackup();
int PostXyzReload();

// Jobs, run on the broadcast thread.
void Send3DModeAck(const SwitchModeRecord* record);
int WeavingBroadcast();  // 0 done, -1 device not ready
// Broadcasts every waiting sample once, in order; the device is refreshed with
// the newest only. The number of samples broadcast.
int WeavingBroadcastSamples();
void BackupWeavingParam();
void ReloadWeavingParam();

// The device side the weave broadcast calls: Y6Device_IsReady and
// HWIFC_RefreshIwdt unless a test puts others in their place (null: default).
struct BroadcastDevice {
  int (*isReady)();
  int (*refresh)(const IwdtData* values);
};
void SetBroadcastDevice(const BroadcastDevice& device);
