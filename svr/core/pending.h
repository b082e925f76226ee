// Entry points of service components that are not built yet. Each is defined in
// pending.cpp doing the least; the component that owns it replaces the definition
// (and moves the declaration into its own header).
#pragma once

#include <atomic>
#include <cstdint>

#include "display/device/hwifc_types.h"
#include "platform/wintypes.h"

// Display platform families: their own headers.
#include "display/families/platform_families.h"
#include "display/families/platform_init.h"

// 3D film control: its own header.
#include "display/families/film_control.h"

// Hardware-interface thread and device plug events: their own headers.
#include "display/device/dev_notify.h"
#include "display/device/hwifc.h"

// Notices to clients: their own header.
#include "core/notices.h"

// Worker threads: the statistics worker has its own header.
#include "core/stat_upload.h"
