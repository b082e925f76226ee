#include "display/pending_device.h"

// Replaced by the EID check of the calibration component: no calibration on the device.
int CheckEid(char*) { return -1; }

// Replaced by the settings-file reader of the calibration component: no settings file.
int check_params_in_files(uint32_t, char*, int, char*) { return -1; }

// Replaced by the PC UUID reader of the calibration component: no UUID known.
int GetPcUuid(char*) { return -1; }

// Replaced by the player-file reader of the calibration component: no player file.
int LoadPlayerIni() { return -1; }

// Replaced by the platform-family control: nothing to do.
int Platform_OnDevicePlug(int, int) { return 0; }
