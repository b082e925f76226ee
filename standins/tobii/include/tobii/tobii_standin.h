// Test hooks of the Tobii stand-in: which simulated viewer is the tracker.
#pragma once

#include <memory>

#include "viewer/viewer_sim.h"

namespace tobii_standin {

// The tracker of the next tobii_api_create. Without one the stand-in reads
// the scenario file named by NOVIQ_TOBII_VIEWER (real clock); without that
// no tracker is found.
void SetViewer(std::shared_ptr<viewer::ViewerSim> viewer);

// Enumeration calls made since the last SetViewer (or process start).
int EnumerationCalls();

}  // namespace tobii_standin
