// Kept for code that still includes it: the log is common/log.h.
#pragma once

#include "common/log.h"
