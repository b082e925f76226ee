// varu.cfg: the per-display transforms and the Kalman parameters.
#pragma once

#include <filesystem>

#include "ettobii/pipeline.h"

namespace ettobii {

// ".\config\varu.cfg" under the working folder.
std::filesystem::path VaruConfigPath();

// Each reads its one section of the file into the context.
void LoadKalmanParameters(TrackerContext& ctx, const std::filesystem::path& file = VaruConfigPath());
void LoadStereoEuler(TrackerContext& ctx, const std::filesystem::path& file = VaruConfigPath());
void LoadStereoEulerBackup(TrackerContext& ctx, const std::filesystem::path& file = VaruConfigPath());
void LoadStereoRt(TrackerContext& ctx, const std::filesystem::path& file = VaruConfigPath());
void LoadStereoTrt(TrackerContext& ctx, const std::filesystem::path& file = VaruConfigPath());

// The run's loading order for a display index and matrix option (nothing for index 0).
void LoadVaruConfig(TrackerContext& ctx, const std::filesystem::path& file = VaruConfigPath());

}  // namespace ettobii
