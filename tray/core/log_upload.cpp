/*
 * Turns a log's upload mode into a timer period and builds the dated file name and the storage key
 * for the upload.
 */
#include "tray/log_upload.h"

#include <cstdio>

namespace tray {

unsigned UploadPeriodMs(unsigned mode) {
  // Milliseconds by mode: 1 is 30 seconds and 4 is one day, while 5 to 7 repeat the periods of 2
  // to 4. 0 means no upload.
  static constexpr unsigned kPeriods[8] = {0, 30000, 60000, 3600000, 86400000, 60000, 3600000, 86400000};
  return mode < 8 ? kPeriods[mode] : 0;
}

std::string UploadLogFileName(LogUpload which, const platform::LocalTime& date) {
  char name[48] = {};
  switch (which) {
    case LogUpload::Daemon: std::snprintf(name, sizeof name, "NQDaemonLog_%04d.log", date.year); break;
    case LogUpload::Service:
      std::snprintf(name, sizeof name, "NQServeLog_%04d%02d%02d.log", date.year, date.month, date.day);
      break;
    case LogUpload::Tray: std::snprintf(name, sizeof name, "NOVIQTrayLog_%04d%02d.log", date.year, date.month); break;
    case LogUpload::EyeTrack:
      std::snprintf(name, sizeof name, "NQEyeTrackLog_%04d%02d.log", date.year, date.month);
      break;
  }
  return name;
}

std::string UploadLogKey(const std::string& product, uint32_t sn, const std::string& uuid,
                         const std::string& fileName) {
  char snText[16] = {};
  // Neither value identifies a device, so the UUID becomes an extra level of the key, followed by
  // ffffffff.
  if (sn == 0 || sn == 0xFFFFFFFFu) {
    std::snprintf(snText, sizeof snText, "%08x", 0xFFFFFFFFu);
    return product + "/" + (uuid.empty() ? std::string("Invalid UUID") : uuid) + "/" + snText + "/" + fileName;
  }
  std::snprintf(snText, sizeof snText, "%08x", sn);
  return product + "/" + snText + "/" + fileName;
}

}  // namespace tray
