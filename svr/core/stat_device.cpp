// ReportDeviceException sits apart: it needs the device module's status query.
#include <cstdint>

#include "common/log.h"
#include "core/statistics.h"
#include "display/device/y6_device.h"

int ReportDeviceException() {
  uint32_t status = 0;
  Y6Device_GetStatus(&status);
  LogPrint(1, "EXCEPTION = %d\n", static_cast<int>(status));
  if (status != 0) AddStatAction("EXCEPTION", DeviceExceptionText(status));
  return 0;
}
