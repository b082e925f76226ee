#include "display/pending_device.h"

