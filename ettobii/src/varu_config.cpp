/*
 * Reads calibration and filter settings from an INI file into the tracker context. The display
 * index picks the sections and the matrix option picks which matrix is read, so both must be set
 * before loading. A missing section is logged and leaves the values already in the context alone,
 * so whatever was set beforehand stays in force.
 */
#include "ettobii/varu_config.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

#include "common/ini.h"
#include "ettobii/varu_log.h"

namespace ettobii {

namespace {

using Section = std::map<std::string, std::string>;

bool readSection(const std::filesystem::path& file, Section& out, const std::string& name) {
    return ReadIniSection(file, out, name);
}

// The file's numbers: text that is no number reads as 0, and so do "nan",
// "inf" and values beyond a double, which would poison every later sample.
double number(const std::string& text) {
    // Trailing text is ignored: "12abc" reads as 12, "abc" as 0 and "1e999" as infinity, which the
    // next line makes 0.
    const double v = std::strtod(text.c_str(), nullptr);
    return std::isfinite(v) ? v : 0.0;
}

// Reads the keys in order into the targets, stopping at the first absent key.
bool loadTransformSection(const std::filesystem::path& file, const std::string& name,
                          const std::initializer_list<std::pair<const char*, double*>>& keys) {
    Section section;
    if (!readSection(file, section, name) || section.empty()) {
        VaruLog(1, "Can't find varu.cfg(trans)\n");
        return false;
    }
    for (const auto& [key, target] : keys) {
        const auto it = section.find(key);
        // Keys after a gap are not looked at: without Zrot_deg the three offsets keep their old
        // values even if the file has them, while Xrot_deg and Yrot_deg are already stored.
        if (it == section.end()) break;
        *target = number(it->second);
    }
    return true;
}

std::string indexText(const TrackerContext& ctx) { return std::to_string(ctx.displayIndex); }

void loadEuler(EulerParams& e, const std::filesystem::path& file, const std::string& name) {
    loadTransformSection(file, name,
                         {{"Xrot_deg", &e.Xrot_deg}, {"Yrot_deg", &e.Yrot_deg}, {"Zrot_deg", &e.Zrot_deg},
                          {"Xoff_cm", &e.Xoff_cm}, {"Yoff_cm", &e.Yoff_cm}, {"Zoff_cm", &e.Zoff_cm}});
}

// R is read row by row and T as a column, matching how applyRt multiplies.
void loadMatrix(RtParams& m, const std::filesystem::path& file, const std::string& name) {
    loadTransformSection(file, name,
                         {{"R00", &m.R[0][0]}, {"R01", &m.R[0][1]}, {"R02", &m.R[0][2]},
                          {"R10", &m.R[1][0]}, {"R11", &m.R[1][1]}, {"R12", &m.R[1][2]},
                          {"R20", &m.R[2][0]}, {"R21", &m.R[2][1]}, {"R22", &m.R[2][2]},
                          {"T00", &m.T[0]}, {"T10", &m.T[1]}, {"T20", &m.T[2]}});
}

}  // namespace

std::filesystem::path VaruConfigPath() { return std::filesystem::path("config") / "varu.cfg"; }

void LoadKalmanParameters(TrackerContext& ctx, const std::filesystem::path& file) {
    Section section;
    if (!readSection(file, section, "KalmanFilterParameters") || section.empty()) {
        VaruLog(1, "Can't find varu.cfg(Kalman)\n");
        return;
    }
    KalmanParams& k = ctx.kalman;
    // One value text for all keys: an absent key repeats the previous key's value.
    std::string value;
    // The order of the calls below therefore matters: with predictionTime_s = 0.03 and no
    // predictionTimeScene_s, both become 0.03. An absent first key gives 0.
    auto next = [&](const char* key) {
        const auto it = section.find(key);
        if (it != section.end()) value = it->second;
        return number(value);
    };
    k.kalmanFilterOff = next("kalmanFilterOff");
    k.predictionTime_s = next("predictionTime_s");
    k.predictionTimeScene_s = next("predictionTimeScene_s");
    k.forgetFactorD = next("forgetFactorD");
    k.smoothThres = next("smoothThres");
    k.smoothMaxScale = next("smoothMaxScale");
    k.procNoiseX = next("procNoiseX");
    k.procNoiseDX = next("procNoiseDX");
    k.procNoiseY = next("procNoiseY");
    k.procNoiseDY = next("procNoiseDY");
    k.procNoiseZ = next("procNoiseZ");
    k.procNoiseDZ = next("procNoiseDZ");
    // These results are dropped: the measurement noise is 0.1 whatever the file says.
    next("measNoiseX");
    next("measNoiseY");
    next("measNoiseZ");
    k.measNoiseX = k.measNoiseY = k.measNoiseZ = 0.1;
}

void LoadStereoEuler(TrackerContext& ctx, const std::filesystem::path& file) {
    loadEuler(ctx.euler, file, "Stereo_Matrix_" + indexText(ctx));
}

void LoadStereoEulerBackup(TrackerContext& ctx, const std::filesystem::path& file) {
    loadEuler(ctx.eulerBackup, file, "Stereo_Matrix_" + indexText(ctx) + "bak");
}

void LoadStereoRt(TrackerContext& ctx, const std::filesystem::path& file) {
    loadMatrix(ctx.rt, file, "Stereo_Matrix_RT_" + indexText(ctx));
}

// Rt and Trt share ctx.rt, so a second load would overwrite the first; LoadVaruConfig picks one.
void LoadStereoTrt(TrackerContext& ctx, const std::filesystem::path& file) {
    loadMatrix(ctx.rt, file, "Stereo_Matrix_TRT_" + indexText(ctx));
}

void LoadVaruConfig(TrackerContext& ctx, const std::filesystem::path& file) {
    // Index 0 is also what an absent registry value gives; the context then stays as it is. With
    // index 2 the sections are Stereo_Matrix_2, Stereo_Matrix_2bak and, by option,
    // Stereo_Matrix_RT_2 or Stereo_Matrix_TRT_2.
    if (ctx.displayIndex == 0) return;
    LoadStereoEuler(ctx, file);
    LoadKalmanParameters(ctx, file);
    LoadStereoEulerBackup(ctx, file);
    if (ctx.matrixOption == kMatrixRt) LoadStereoRt(ctx, file);
    else if (ctx.matrixOption == kMatrixTrt) LoadStereoTrt(ctx, file);
}

}  // namespace ettobii
