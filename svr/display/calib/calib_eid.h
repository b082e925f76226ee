// Calibration values as an EID text (the Parvex codec over a fixed template)
// and as the `option` blob the weave sets load (JSON, RSA blocks, base64).
#pragma once

#include <cstdint>
#include <string>

// The eight calibration values; `sn` is only filled from the settings file:
// eight upper-case hex digits, not NUL-terminated.
struct EtOptionRecord {
    char sn[8];
    float pitch;
    float slant;
    float centerView;
    float period;
    float faceWidth;
    double kpf;
    float cameraX;
    float cameraY;
};

struct DayDate {
    int32_t year;
    int32_t month;
    int32_t day;
};

// Every EID text is made and read against this template.
extern const char* const kEidTemplate;
// Where StoreEtOption writes when the caller names no key.
extern const char* const kEyetrackKey;  // SOFTWARE\NOVIQ\Eyetrack

// The codec's failure texts start with "ERROR", in any case (null counts too).
bool IsCodecError(const char* text);
// The Gregorian ordinal of the date; only differences of two results count.
int32_t DayNumber(DayDate date);
// Days from 1 January 2016 to the PC's local date.
int32_t EidDayCount();

// The EID text of the values into eid (256 bytes, NUL-terminated). Always 0.
int EncodeEid(float pitch, float slant, float centerView, float period, float kpf, float faceWidth,
              float cameraX, float cameraY, char* eid);
// Writes the record's option blob under HKLM keyPath (empty: kEyetrackKey)
// and reloads the current platform's weave set. 0, or -1.
int StoreEtOption(EtOptionRecord record, std::string keyPath);
// Reads and checks the display controller's EID, copies it into eid (256
// bytes) and stores its values under the settings file's key path. 0, the
// read's code, -1 for an undecodable or out-of-bounds EID, or the settings
// file's code.
int CheckEid(char* eid);
