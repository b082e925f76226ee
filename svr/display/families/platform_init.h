// Start-up of the current display platform: its weave parameter sets.
#pragma once

namespace PF_Norlund {
int Init();
int LoadPreset3DParams();
}
namespace PF_Morlen {
int Init();
}
namespace PF_Belcor27 {
int Init();
}
namespace PF_Y6DualCamera {
int Init();
}
namespace PF_Ferrow {
// Loads the camera library and the camera's calibration: 0, or -1 without
// the library.
int Init();
int PrintPlatform();
}
namespace PF_TalvaneUDP {
int Init();
}
namespace PF_Switchable {
int Init();
}

// The Init of the current platform (PlatformSelection); -2 for an index
// outside the platform table.
int Platform_Init();
// The platform-0 presets; 0 for the other platforms, -2 outside the table.
int Platform_LoadPreset3DParams();
