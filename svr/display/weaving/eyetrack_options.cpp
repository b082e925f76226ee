/*
 * Loads eye-tracking settings, stored as text in the registry, into g_EtOptions and writes two
 * groups of them back. LoadEyetrackOptions reads a whole group into locals through ReadGroup, puts
 * in that group's defaults if any value is missing, and copies the result over under
 * g_csEtOptions. The save functions go the other way, from a copy taken under the same lock
 * through WriteGroup. Registry calls happen outside the lock, so other users of the options do not
 * wait for them.
 */
#include "display/weaving/eyetrack_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "display/display_registry.h"
#include "core/shared_resets.h"
#include "core/state_store.h"
#include "core/svr_log.h"

EyetrackOptions g_EtOptions;

namespace {

const char* const kEyetrackOptionKey = "SOFTWARE\\NOVIQ\\OLD\\eyetrackoption";
const char* const kTobiiOptionKey = "SOFTWARE\\NOVIQ\\OLD\\tobiioption";
const char* const kTobiiOptionNewKey = "SOFTWARE\\NOVIQ\\OLD\\tobiioptionnew";

// Has to match the type behind Field::target, since the void pointer is cast by it: Real on an
// int32_t would write eight bytes into four.
enum class Kind { Real, Int };

struct Field {
    const char* name;
    Kind kind;
    void* target;  // double* or int32_t* inside a local copy
};

// Reads every value of a group; false when any of them could not be read.
// A missing key fails every read, so it fails the group too.
bool ReadGroup(const char* key, const Field* fields, size_t n) {
    // Values that could be read are stored even when the result is false, so the caller must then
    // overwrite the whole group.
    bool ok = true;
    for (size_t i = 0; i < n; ++i) {
        char buf[256];
        std::memset(buf, 0, sizeof buf);
        if (DisplayRegReadString(key, fields[i].name, buf, sizeof buf) != 0) {
            ok = false;
            continue;
        }
        // Text that is not a number parses as 0 and still counts as read, so no default replaces
        // it.
        if (fields[i].kind == Kind::Real)
            *static_cast<double*>(fields[i].target) = std::atof(buf);
        else
            *static_cast<int32_t*>(fields[i].target) = std::atoi(buf);
    }
    return ok;
}

// Writes each value as REG_SZ with its NUL; a failed write makes the result -1
// and the next value is still written.
int WriteGroup(const char* key, const Field* fields, size_t n) {
    int result = 0;
    for (size_t i = 0; i < n; ++i) {
        char buf[256];
        std::memset(buf, 0, sizeof buf);
        // Ten fixed decimals: 0.0001 is stored as 0.0001000000, and anything past the tenth place
        // is lost.
        if (fields[i].kind == Kind::Real)
            std::snprintf(buf, sizeof buf, "%.10f", *static_cast<const double*>(fields[i].target));
        else
            std::snprintf(buf, sizeof buf, "%d", *static_cast<const int32_t*>(fields[i].target));
        if (DisplayRegWriteString(key, fields[i].name, buf,
                           static_cast<uint32_t>(std::strlen(buf) + 1)) != 0)
            result = -1;
    }
    return result;
}

}  // namespace

// Leaves zeros, not the defaults; those come from LoadEyetrackOptions.
void ResetEyetrackOptions() {
    std::lock_guard<CritSec> g(g_csEtOptions);
    std::memset(&g_EtOptions, 0, sizeof g_EtOptions);
}

// The groups fall back independently of each other and are published in three separate lock
// periods, so a reader in between can see new thresholds beside old tobii values.
void LoadEyetrackOptions() {
    LogPrint(2, "Get faceWidthCoefficient from registry...\n");
    double coef = 0;
    Field coefField{"faceWidthCoefficient", Kind::Real, &coef};
    if (ReadGroup(kEyetrackOptionKey, &coefField, 1)) {
        {
            std::lock_guard<CritSec> g(g_csEtOptions);
            g_EtOptions.faceWidthCoefficient = coef;
        }
        LogPrint(2, "faceWidthCoefficient: %.10f\n", coef);
    } else {
        {
            std::lock_guard<CritSec> g(g_csEtOptions);
            g_EtOptions.faceWidthCoefficient = 1.0;
        }
        LogPrint(2, "Could not get faceWidthCoefficient from registry. use default value: 1.\n");
    }

    LogPrint(2, "Get Eyetrack options from registry...\n");
    double variance = 0, speed = 0;
    int32_t check = 0;
    const Field et[] = {{"thresholdVariance", Kind::Real, &variance},
                        {"thresholdSpeed", Kind::Real, &speed},
                        {"checkEnable", Kind::Int, &check}};
    bool etOk = ReadGroup(kEyetrackOptionKey, et, 3);
    if (!etOk) {
        // One missing value discards the other two: if thresholdVariance reads 7 but checkEnable
        // is absent, the group becomes 5.0, 0.0001 and 0.
        variance = 5.0;
        speed = 0.0001;
        check = 0;
    }
    {
        std::lock_guard<CritSec> g(g_csEtOptions);
        g_EtOptions.thresholdVariance = variance;
        g_EtOptions.thresholdSpeed = speed;
        g_EtOptions.checkEnable = check;
    }
    if (!etOk) LogPrint(2, "Could not get Eyetrack options from registry. use default value.\n");

    // Gathers both tobii groups before anything is published; the field tables below point into
    // this local.
    EyetrackOptions t{};
    const Field tobii[] = {{"tobiiCameraX", Kind::Int, &t.tobiiCameraX},
                           {"tobiiCameraY", Kind::Int, &t.tobiiCameraY},
                           {"tobiiSlant", Kind::Real, &t.tobiiSlant},
                           {"tobiiPitchA", Kind::Real, &t.tobiiPitchA},
                           {"tobiiPitchN", Kind::Real, &t.tobiiPitchN},
                           {"tobiiPeriodA", Kind::Real, &t.tobiiPeriodA},
                           {"tobiiPeriodB", Kind::Real, &t.tobiiPeriodB},
                           {"tobiiOffset", Kind::Real, &t.tobiiOffset}};
    if (!ReadGroup(kTobiiOptionKey, tobii, 8)) {
        t.tobiiCameraX = 960;
        t.tobiiCameraY = 1080;
        t.tobiiSlant = -0.799716;
        t.tobiiPitchA = 4.90074929;
        t.tobiiPitchN = 1.5102199;
        t.tobiiPeriodA = 0.1814708;
        t.tobiiPeriodB = 38.22386446;
        t.tobiiOffset = 16.5;
    }
    const Field tobiiNew[] = {{"period_tan", Kind::Real, &t.newPeriodTan},
                              {"slant", Kind::Real, &t.newSlant},
                              {"pitch0", Kind::Real, &t.newPitch},
                              {"facewidth0", Kind::Real, &t.newFaceWidth},
                              {"kpf", Kind::Real, &t.newKpf},
                              {"centerview0", Kind::Real, &t.newCenterView}};
    // This group has its own key, so falling back here leaves the values read for the group above
    // in place.
    if (!ReadGroup(kTobiiOptionNewKey, tobiiNew, 6)) {
        t.newPeriodTan = 0.272854;
        t.newSlant = -0.755849;
        t.newPitch = 4.958611;
        t.newFaceWidth = 157.622269;
        t.newKpf = 3.89803e-5;
        t.newCenterView = 1.0;
    }

    // Copied field by field because t still holds zeros for faceWidthCoefficient and the
    // thresholds stored earlier; assigning the whole struct would wipe them.
    std::lock_guard<CritSec> g(g_csEtOptions);
    g_EtOptions.tobiiCameraX = t.tobiiCameraX;
    g_EtOptions.tobiiCameraY = t.tobiiCameraY;
    g_EtOptions.tobiiSlant = t.tobiiSlant;
    g_EtOptions.tobiiPitchA = t.tobiiPitchA;
    g_EtOptions.tobiiPitchN = t.tobiiPitchN;
    g_EtOptions.tobiiPeriodA = t.tobiiPeriodA;
    g_EtOptions.tobiiPeriodB = t.tobiiPeriodB;
    g_EtOptions.tobiiOffset = t.tobiiOffset;
    g_EtOptions.newPeriodTan = t.newPeriodTan;
    g_EtOptions.newSlant = t.newSlant;
    g_EtOptions.newPitch = t.newPitch;
    g_EtOptions.newFaceWidth = t.newFaceWidth;
    g_EtOptions.newKpf = t.newKpf;
    g_EtOptions.newCenterView = t.newCenterView;
    // Every load returns the state to waiting, under the same lock as the new values, so both
    // become visible together.
    g_EtOptions.screenWidthState = SCREEN_WIDTH_WAITING;
}

int SaveEyetrackOption() {
    EyetrackOptions o;
    {
        // The copy keeps the three values consistent with each other while the registry writes run
        // without the lock. A change made meanwhile is not saved by this call.
        std::lock_guard<CritSec> g(g_csEtOptions);
        o = g_EtOptions;
    }
    const Field et[] = {{"thresholdVariance", Kind::Real, &o.thresholdVariance},
                        {"thresholdSpeed", Kind::Real, &o.thresholdSpeed},
                        {"checkEnable", Kind::Int, &o.checkEnable}};
    return WriteGroup(kEyetrackOptionKey, et, 3);
}

// Writes the eight values of the older tobii key; neither save function writes the new* values or
// faceWidthCoefficient. After a -1 some values may already be stored, because WriteGroup carries
// on past a failure.
int SaveTobiiOption() {
    EyetrackOptions o;
    {
        std::lock_guard<CritSec> g(g_csEtOptions);
        o = g_EtOptions;
    }
    const Field tobii[] = {{"tobiiCameraX", Kind::Int, &o.tobiiCameraX},
                           {"tobiiCameraY", Kind::Int, &o.tobiiCameraY},
                           {"tobiiSlant", Kind::Real, &o.tobiiSlant},
                           {"tobiiPitchA", Kind::Real, &o.tobiiPitchA},
                           {"tobiiPitchN", Kind::Real, &o.tobiiPitchN},
                           {"tobiiPeriodA", Kind::Real, &o.tobiiPeriodA},
                           {"tobiiPeriodB", Kind::Real, &o.tobiiPeriodB},
                           {"tobiiOffset", Kind::Real, &o.tobiiOffset}};
    return WriteGroup(kTobiiOptionKey, tobii, 8);
}
