/*
 * Converts weaving values to and from EID text and keeps those read from the device as an
 * encrypted registry option. CheckEid reads and decodes the text, tests the values, looks up the
 * key path and passes a record to StoreEtOption, which writes the option before the current
 * platform's set reloads it. EncodeEid works in the other direction and stamps the text with a day
 * count. Both directions give the codec the same template before they touch a property.
 */
#include "display/calib/calib_eid.h"

#include <cstring>

#include <json/json.h>

#include "common/crypto.h"
#include "common/log.h"
#include "core/state_store.h"
#include "display/calib/calib_files.h"
#include "display/display_registry.h"
#include "display/families/platform_families.h"
#include "display/weaving/weave_params.h"
#include "display/device/y6_comm.h"
#include "parvex/Parvex.h"
#include "platform/clock.h"

// The property names passed to setPropVal and getPropVal below are spelled as they are here.
const char* const kEidTemplate =
    "Ver=0#1.0;slant=0.26777#-8.5;pitch=4.26251#7.5;period=120.01#5.2;centerview=13.5#3.1;"
    "facewidth=65.55#5.2;kpf=0.00004261#9.8;eyedistance=64.8#3.1;cam_x=960#-4.0;cam_y=-47#-4.0";
const char* const kEyetrackKey = "SOFTWARE\\NOVIQ\\Eyetrack";

namespace {

// A caller's eid buffer needs this size: up to 255 characters and a NUL are written to it.
constexpr int kEidBufferSize = 256;
constexpr size_t kBlobArea = 2048;

// Characters before the first NUL, at most limit.
size_t BoundedLength(const char* text, size_t limit) {
    const void* end = std::memchr(text, '\0', limit);
    return end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - text) : limit;
}

bool IsLeapYear(int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// Only the first five characters count, in either case, so "Error 3" is an error as well. A
// shorter text differs at its NUL, which ends the loop before anything past it is read. Null
// counts as an error.
bool IsCodecError(const char* text) {
    static const char kError[] = "ERROR";
    if (text == nullptr) return true;
    for (int i = 0; i < 5; ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != kError[i]) return false;
    }
    return true;
}

// The table gives February 29 days, and one is taken off after February in a common year: 1 March
// is day 60 counted from 1 January in 2016, but day 59 in 2017. Only the difference of two results
// is meaningful.
int32_t DayNumber(DayDate date) {
    static const int32_t kMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int32_t y = date.year;
    int32_t n = 365 * y + (y - 1) / 4 - (y - 1) / 100 + (y - 1) / 400;
    for (int32_t m = 1; m < date.month && m <= 12; ++m) n += kMonthDays[m - 1];
    if (date.month > 2 && !IsLeapYear(y)) n -= 1;
    return n + date.day - 1;
}

// Local time decides the date. 1 January 2016 gives 0 and 1 January 2017 gives 366.
int32_t EidDayCount() {
    const platform::LocalTime now = platform::LocalTimeNow();
    return DayNumber({now.year, now.month, now.day}) - DayNumber({2016, 1, 1});
}

// Returns 0 on every path. When the codec gives no text, eid becomes an empty string, and a null
// eid is skipped.
int EncodeEid(float pitch, float slant, float centerView, float period, float kpf, float faceWidth,
              float cameraX, float cameraY, char* eid) {
    Parvex codec;
    codec.setDays(static_cast<unsigned short>(EidDayCount()));
    codec.setLns(0);
    codec.setNos(0);
    codec.setVer(0);
    codec.initPropertys(kEidTemplate);
    codec.setPropVal("pitch", pitch);
    codec.setPropVal("slant", slant);
    codec.setPropVal("centerview", centerView);
    codec.setPropVal("period", period);
    codec.setPropVal("kpf", kpf);
    codec.setPropVal("facewidth", faceWidth);
    codec.setPropVal("cam_x", cameraX);
    codec.setPropVal("cam_y", cameraY);
    codec.setPropVal("eyedistance", 65.0);
    const char* text = codec.ezenc(1);
    if (eid != nullptr) {
        const size_t n = text != nullptr ? BoundedLength(text, kEidBufferSize - 1) : 0;
        if (n > 0) std::memcpy(eid, text, n);
        eid[n] = '\0';
    }
    return 0;
}

// The record becomes JSON, then RSA blocks, then Base64 text. A step that fails returns -1 before
// the platform's set is told to reload.
int StoreEtOption(EtOptionRecord record, std::string keyPath) {
    Json::Value root;
    root["PITCH"] = static_cast<double>(record.pitch);
    root["SLANT"] = static_cast<double>(record.slant);
    root["CENTERVIEW"] = static_cast<double>(record.centerView);
    root["KPF"] = record.kpf;
    root["FACEWIDTH"] = static_cast<double>(record.faceWidth);
    root["PERIOD"] = static_cast<double>(record.period);
    root["CAMERAX"] = static_cast<double>(record.cameraX);
    root["CAMERAY"] = static_cast<double>(record.cameraY);
    const std::string json = Json::FastWriter().write(root);

    unsigned char encrypted[kBlobArea];
    std::memset(encrypted, 0, sizeof encrypted);
    const int n = RsaEncryptBlocks(reinterpret_cast<const unsigned char*>(json.data()), static_cast<int>(json.size()),
                                   encrypted, sizeof encrypted);
    if (n <= 0) return -1;
    char blob[kBlobArea];
    std::memset(blob, 0, sizeof blob);
    const int length = Base64Encode(encrypted, static_cast<size_t>(n), blob, sizeof blob);
    if (length <= 0) return -1;

    // An empty path selects the default key.
    if (keyPath.empty()) keyPath = kEyetrackKey;
    // The extra byte stores the terminating NUL with the text.
    if (DisplayRegWriteString(keyPath.c_str(), "option", blob, static_cast<uint32_t>(length) + 1) != 0) return -1;
    LogPrint(2, "ETOption=%s, Stored in RegTbl\n", blob);

    // Comes after the write, so the reload follows the new option. On other platforms nothing is
    // reloaded and the result is still 0.
    switch (GetPlatformSelection().curPlatformIdx) {
    case PLATFORM_MORLEN:
        CC_Morlen_Tobii::LoadOption();
        break;
    case PLATFORM_SWITCHABLE27:
        CC_Switchable_Tobii::LoadOption();
        break;
    case PLATFORM_Y6DUALCAMERA:
        CC_Y6_DualCamera::LoadOption();
        break;
    default:
        break;
    }
    return 0;
}

int CheckEid(char* eid) {
    char text[kEidBufferSize];
    std::memset(text, 0, sizeof text);
    uint32_t length = 0;
    const int read = Y6Comm_ReadEID(text, sizeof text, &length);
    if (read != 0) {
        LogPrint(1, "Read EID failed!\n");
        return read;
    }
    // Guarantees an end for the decoder even if the device filled all 256 bytes.
    text[sizeof text - 1] = '\0';

    Parvex codec;
    codec.initPropertys(kEidTemplate);
    if (IsCodecError(codec.ezdec(text))) return -1;

    const float pitch = static_cast<float>(codec.getPropVal("pitch"));
    // Zero passes. Period, kpf and faceWidth have the same lower bound, slant and centerView may
    // go down to -99999, and the camera position is taken without a test.
    if (pitch < 0) return -1;
    const float slant = static_cast<float>(codec.getPropVal("slant"));
    if (slant < -99999) return -1;
    const float centerView = static_cast<float>(codec.getPropVal("centerview"));
    if (centerView < -99999) return -1;
    const float period = static_cast<float>(codec.getPropVal("period"));
    if (period < 0) return -1;
    const float kpf = static_cast<float>(codec.getPropVal("kpf"));
    if (kpf < 0) return -1;
    const float faceWidth = static_cast<float>(codec.getPropVal("facewidth"));
    if (faceWidth < 0) return -1;
    const float cameraX = static_cast<float>(codec.getPropVal("cam_x"));
    const float cameraY = static_cast<float>(codec.getPropVal("cam_y"));

    // Filled before the path lookup and the store, so the caller can hold the EID text even when
    // the result is an error.
    if (eid != nullptr) {
        const size_t n = BoundedLength(text, kEidBufferSize - 1);
        std::memcpy(eid, text, n);
        eid[n] = '\0';
    }

    EtOptionRecord record{};
    record.pitch = pitch;
    record.slant = slant;
    record.centerView = centerView;
    record.period = period;
    record.kpf = kpf;
    record.faceWidth = faceWidth;
    record.cameraX = cameraX;
    record.cameraY = cameraY;

    char keyPath[kKeyPathBufferSize];
    std::memset(keyPath, 0, sizeof keyPath);
    // A nonzero result goes back to the caller unchanged, and nothing is stored.
    const int files = check_params_in_files(0, keyPath, 0, nullptr);
    if (files != 0) {
        LogPrint(2, "check_params_in_files err\n");
        return files;
    }
    return StoreEtOption(record, keyPath);
}
