#pragma once
// Device status page (dialog 138): turns the display's status code into the
// page's texts, without drawing.
#include <cstdint>
#include <string>

namespace tray {

class CVantSVRtrayDlg;

struct DeviceStatusRow {
  uint32_t code;  // 16-bit complement of the status bits the row stands for
  const char* chinese;
  const char* english;
};

// The row for a code, by the first bit test that holds; nullptr for none.
const DeviceStatusRow* FindDeviceStatusRow(uint16_t code);
// "Error code:" FFFE "\n" "Solutions:" ... in the UI language.
std::string DeviceStatusDetail(uint16_t code, unsigned lang);

class CSUBDLG_Register {
 public:
  explicit CSUBDLG_Register(CVantSVRtrayDlg& main) : main_(main) {}

  // Takes the main dialog's status code into the code holder and fills the
  // texts and what is shown.
  void OnInitDialog();

  bool showException = false;  // static 1052
  bool showDetail = false;     // static 1050
  bool showState = true;       // static 1049
  std::string stateText;       // 1049
  std::string detailText;      // 1050

 private:
  CVantSVRtrayDlg& main_;
};

}  // namespace tray
