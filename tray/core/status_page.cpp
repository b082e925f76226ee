/*
 * Turns a 16-bit device status code into the text the register page shows. Bit tests pick a table
 * row, the row and the language give the message, and the page switches between error detail and
 * the plain working state. Code 0 means no error.
 */
#include "tray/status_page.h"

#include <cstdio>

#include "tray/main_dlg.h"
#include "tray/texts.h"

namespace tray {
namespace {

constexpr const char* kEyeCn = "眼睛追踪设备异常,请联系售后处理.";
constexpr const char* kEyeEn = "Eye tracking device error, please contact customer service.";
constexpr const char* kDataCn = "设备数据异常,请联系售后处理.";
constexpr const char* kDataEn = "Device data error, please contact customer service.";
constexpr const char* kUsbCn = "USBIIC设备连接或驱动检测错误,请检查USB线连接并重新安装软件之后再试.";
constexpr const char* kUsbEn =
    "USBIIC device connection error or driver error, please check the USB cable and reinstall the software.";

// Rows the bit tests never pick are kept: they name the codes of the display.
constexpr DeviceStatusRow kRows[] = {
    {0xF9FF, kEyeCn, kEyeEn},
    {0xFDFF, kEyeCn, kEyeEn},
    {0xFEFF, kEyeCn, kEyeEn},
    {0xFFBF, kDataCn, kDataEn},
    {0xFFCF, "3D显示器处于待机状态,请按显示器右下方的电源按钮唤醒显示器.",
     "The 3D display is on standby,press the power button to start the display."},
    {0xFFDF, kDataCn, kDataEn},
    {0xFFEF, kDataCn, kDataEn},
    {0xFFF7, kDataCn, kDataEn},
    {0xFFFC, "IIC总线异常,请联系客服", "USBIIC Bus error, please contact customer service."},
    {0xFFFD, kUsbCn, kUsbEn},
    {0xFFFE, kUsbCn, kUsbEn},
};

const DeviceStatusRow* Row(uint32_t code) {
  for (const DeviceStatusRow& r : kRows) {
    if (r.code == code) return &r;
  }
  return nullptr;
}

}  // namespace

// The tests run from high to low priority and the first hit wins, so 0x0101 gives the eye tracking
// row. Bits outside the masks, such as 0x0004, give null, which DeviceStatusDetail() replaces with
// a general text.
const DeviceStatusRow* FindDeviceStatusRow(uint16_t c) {
  if (c & 0x3F00) return Row(0xF9FF);
  // Must precede the single-bit tests, or 3 would be taken for 1.
  if ((c & 3) == 3) return Row(0xFFFC);
  if (c & 1) return Row(0xFFFE);
  if (c & 2) return Row(0xFFFD);
  if (c & 0xF8) return Row(0xFFBF);
  return nullptr;
}

std::string DeviceStatusDetail(uint16_t code, unsigned lang) {
  char codeText[16];
  // The display shows the complement, as the table does: code 0x0003 prints FFFC.
  std::snprintf(codeText, sizeof codeText, "%X\n", static_cast<unsigned>(code ^ 0xFFFF));
  const DeviceStatusRow* row = FindDeviceStatusRow(code);
  if (PrimaryLanguage(lang) == 4) {
    return std::string("错误代码：") + codeText + "解决方法：" + (row ? row->chinese : "请联系售后处理.");
  }
  return std::string("Error code:") + codeText + "Solutions:" + (row ? row->english : "Please contact customer service.");
}

void CSUBDLG_Register::OnInitDialog() {
  main_.client().statusCode = main_.statusCode;
  // One local copy keeps the zero test and the text on the same value, since the receive thread
  // also writes this field.
  const uint16_t code = main_.client().statusCode;
  if (code != 0) {
    detailText = DeviceStatusDetail(code, main_.lang());
    showException = true;
    showDetail = true;
    showState = false;
  } else {
    showException = false;
    showDetail = false;
    showState = true;
    stateText = TrayText(Text::StatusWorking, main_.lang());
  }
}

}  // namespace tray
