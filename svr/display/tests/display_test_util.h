#pragma once
// A private registry store in a temporary folder for each test (the shared helper).
#include "testsupport/temp_dir.h"

namespace displaytest {

using testsupport::TempDir;
using testsupport::TempRegistry;

}  // namespace displaytest
