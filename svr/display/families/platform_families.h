// Display platform families and eye-tracking module families, chosen by index.
#pragma once

#include <cstdint>

enum PlatformIdx : int32_t {
  PLATFORM_NORLUND = 0,
  PLATFORM_MORLEN = 1,
  PLATFORM_BELCOR27 = 2,
  PLATFORM_Y6DUALCAMERA = 3,
  PLATFORM_FERROW = 4,
  PLATFORM_TALVANEUDP = 5,
  PLATFORM_SWITCHABLE27 = 6,
};
constexpr int PLATFORM_NUM = 7;

enum EyeTrackIdx : int32_t {
  EYETRACK_OPENCV = 0,
  EYETRACK_TOBII = 1,
  EYETRACK_DUALCAMERA = 2,
  EYETRACK_DUALCAMERA_MEDICAL = 3,
  EYETRACK_TALVANEUDP = 4,
  EYETRACK_OPALIS = 5,
};
constexpr int EYETRACK_NUM = 6;

// The names the service reports in its platform and module lists.
extern const char* const PLATFORM_NAMES[PLATFORM_NUM];
extern const char* const EYETRACK_NAMES[EYETRACK_NUM];

// MODE of the film message to the display peer (client type 6).
constexpr int PEER_FILM_OPEN = 1;
constexpr int PEER_FILM_CLOSE = 2;
// The poll gives up waiting for the peer's keep-alive answer after this long.
constexpr uint64_t PEER_POLL_WAIT_MS = 200;

// Families with operations of their own; the rest of each family's table is
// a fixed answer in the facade.
namespace PF_Norlund {
int Open3DFilm();
int Close3DFilm();
}
namespace PF_Morlen {
int Open3DFilm();
int Close3DFilm();
}
namespace PF_Belcor27 {
int Open3DFilm();
int Close3DFilm();
int GetDefaultParams(int mode);
int OnDevicePlug(int kind, int state);
}
namespace PF_Y6DualCamera {
int Open3DFilm();
int Close3DFilm();
}
namespace PF_Ferrow {
int Open3DFilm();
int Close3DFilm();
}
namespace PF_TalvaneUDP {
int Open3DFilm();
int Close3DFilm();
}
namespace PF_Switchable {
int Open3DFilm();
int Close3DFilm();
}

// Facade over the current platform index (PlatformSelection). An index
// outside the table answers -2 (false or 0 where the operation says so).
int Platform_Open3DFilm();
int Platform_Close3DFilm();
int Platform_GetEyeTrackModuleNum();
int Platform_GetDefaultEyeTrackIdx();
bool Platform_IsEyeTrackSupported(int module);
int Platform_GetDefaultParams(int mode);
int Platform_OnDevicePlug(int kind, int state);

// Main-loop steps. SwitchPlatform: 0 a new platform is stored and the service
// must end, -1 the registry write failed, -4 nothing to do.
int SwitchPlatform();
int PollDefaultParamsPeer();

// Tests: the poll back to idle.
void ResetPeerPoll();
