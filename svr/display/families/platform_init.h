// Start-up of the current display platform: its weave parameter sets.
#pragma once

namespace PF_Morlen {
int Init();
}

// Runs the Init of the current platform (PlatformSelection); -2 for an index
// outside the platform table.
int Platform_Init();
