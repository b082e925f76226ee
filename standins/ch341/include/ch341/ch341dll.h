// Stand-in for the WCH CH341 USB-to-I2C bridge library (CH341DLL): the calls
// the service makes, backed by the simulated Y6 controller.
//
// Where the simulator lives:
//  - in-process: a test hands a y6sim::Device to Ch341UseDevice;
//  - otherwise: the simulator process (sim/y6, program y6sim), found through
//    the port it writes to run/y6sim.port under the working folder
//    (the installation folder). No simulator running = no bridge plugged in.
#pragma once

#include <cstdint>

namespace y6sim {
class Device;
}

typedef intptr_t CH341_HANDLE;
constexpr CH341_HANDLE CH341_INVALID_HANDLE = -1;

typedef void (*CH341_NOTIFY_ROUTINE)(uint32_t event);

// Opens bridge `index` (only 0 exists): a handle, or CH341_INVALID_HANDLE.
CH341_HANDLE CH341OpenDevice(uint32_t index);
void CH341CloseDevice(uint32_t index);
// One I2C stream: writeLen bytes (the first is the address byte), then, when
// readLen is not 0, a read of readLen bytes from the same address. Non-zero
// on success (every byte acknowledged).
int CH341StreamI2C(uint32_t index, uint32_t writeLen, const void* writeBuf, uint32_t readLen, void* readBuf);
// Plug notifications are not simulated: accepted and never called.
int CH341SetDeviceNotify(uint32_t index, const char* deviceId, CH341_NOTIFY_ROUTINE routine);

// Stand-in control, not part of the library's interface.
// dev != null: the bridge talks to this in-process device; null: back to the
// simulator process. An open bridge stays bound to what it opened.
void Ch341UseDevice(y6sim::Device* dev);
