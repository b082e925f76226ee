/*
 * Checks how a reported device status turns into the texts and visible parts of the status page. A
 * report is handed straight to the client, which stores it and posts a window message to the fake
 * host; pumping the host passes that message to the dialog, and a page built on the dialog works
 * out its texts in OnInitDialog. The order matters: dialog first, then report, then page. No test
 * here starts the client's connection, so the port numbers in the fixture are placeholders.
 */
#include "tray/status_page.h"

#include <gtest/gtest.h>

#include "common/registry.h"
#include "tray/main_dlg.h"
#include "tray/messages.h"
#include "tray/texts.h"
#include "tray_test_util.h"

namespace {

using traytest::FakeHost;
using traytest::TrayTest;
using namespace tray;

// The bare solution text as the table row holds it; in the page's detail text the error code line
// and "Solutions:" come before it.
const char* kUsbEn =
    "USBIIC device connection error or driver error, please check the USB cable and reinstall the software.";
const char* kUsbCn = "USBIIC设备连接或驱动检测错误,请检查USB线连接并重新安装软件之后再试.";

// Y6_STATUS as the service reports it; the page sees (Y6_STATUS >> 8) & 0xFFFF.
struct Case {
  uint32_t y6;
  const char* english;
  const char* chinese;
};

// The printed code is the 16-bit complement of the extracted one: 0x1800 >> 8 is 0x18, and 0xFFFF
// - 0x18 gives FFE7.
const Case kCases[] = {
    {0x300, "Error code:FFFC\nSolutions:USBIIC Bus error, please contact customer service.",
     "错误代码：FFFC\n解决方法：IIC总线异常,请联系客服"},
    {0x100, "Error code:FFFE\nSolutions:USBIIC device connection error or driver error, please check the USB cable and "
            "reinstall the software.",
     "错误代码：FFFE\n解决方法：USBIIC设备连接或驱动检测错误,请检查USB线连接并重新安装软件之后再试."},
    {0x200, "Error code:FFFD\nSolutions:USBIIC device connection error or driver error, please check the USB cable and "
            "reinstall the software.",
     "错误代码：FFFD\n解决方法：USBIIC设备连接或驱动检测错误,请检查USB线连接并重新安装软件之后再试."},
    {0x1800, "Error code:FFE7\nSolutions:Device data error, please contact customer service.",
     "错误代码：FFE7\n解决方法：设备数据异常,请联系售后处理."},
    {0x4000, "Error code:FFBF\nSolutions:Device data error, please contact customer service.",
     "错误代码：FFBF\n解决方法：设备数据异常,请联系售后处理."},
    {0x20000, "Error code:FDFF\nSolutions:Eye tracking device error, please contact customer service.",
     "错误代码：FDFF\n解决方法：眼睛追踪设备异常,请联系售后处理."},
    // The tracker bits win over the link bits.
    {0x10300, "Error code:FEFC\nSolutions:Eye tracking device error, please contact customer service.",
     "错误代码：FEFC\n解决方法：眼睛追踪设备异常,请联系售后处理."},
    {0x400, "Error code:FFFB\nSolutions:Please contact customer service.", "错误代码：FFFB\n解决方法：请联系售后处理."},
    // Bits above the low 16 of the code do not count.
    {0x1000100, "Error code:FFFE\nSolutions:USBIIC device connection error or driver error, please check the USB cable "
                "and reinstall the software.",
     "错误代码：FFFE\n解决方法：USBIIC设备连接或驱动检测错误,请检查USB线连接并重新安装软件之后再试."},
};

class StatusPageTest : public TrayTest {
 protected:
  void SetUp() override {
    TrayTest::SetUp();
    ClientEnv env;
    env.ports = {1, 1, 1};
    env.post = [this](unsigned m) { host.PostToMain(m); };
    client = std::make_unique<TrayTcpClient>(env);
  }
  // Replaces the dialog but keeps the client, so device data stored under one language is still
  // there when the next dialog is made.
  void MakeDlg(unsigned lang) { dlg = std::make_unique<CVantSVRtrayDlg>(host, *client, lang); }
  // Needs MakeDlg first, because the pump hands the posted messages to *dlg.
  void Report(uint32_t y6) {
    Json::Value m = NqsNewMessage(NQS_MSG_DEVICE_STATUS, 254);
    m[NQS_KEY_Y6_STATUS] = y6;
    client->OnServerMessage(m, nullptr);
    host.Pump(*dlg);
  }

  // Declaration order sets the teardown order: dlg goes first, then client, then host, so the
  // client's post callback cannot reach a host that is already destroyed.
  FakeHost host;
  std::unique_ptr<TrayTcpClient> client;
  std::unique_ptr<CVantSVRtrayDlg> dlg;
};

TEST_F(StatusPageTest, DetailTextOfEachReportedStatusInBothLanguages) {
  for (unsigned lang : {kLangEnglish, kLangChinese}) {
    MakeDlg(lang);
    for (const Case& c : kCases) {
      Report(c.y6);
      // A new page for each report keeps flags and texts of the previous case from satisfying the
      // checks.
      CSUBDLG_Register page(*dlg);
      page.OnInitDialog();
      SCOPED_TRACE(testing::Message() << std::hex << c.y6 << " lang " << std::dec << lang);
      EXPECT_TRUE(page.showException);
      EXPECT_TRUE(page.showDetail);
      EXPECT_FALSE(page.showState);
      EXPECT_EQ(page.detailText, lang == kLangChinese ? c.chinese : c.english);
    }
  }
}

TEST_F(StatusPageTest, CodeZeroShowsTheNormalState) {
  for (unsigned lang : {kLangEnglish, kLangChinese}) {
    MakeDlg(lang);
    Report(0x3);  // the hardware mode byte is shifted out
    CSUBDLG_Register page(*dlg);
    page.OnInitDialog();
    EXPECT_FALSE(page.showException);
    EXPECT_FALSE(page.showDetail);
    EXPECT_TRUE(page.showState);
    EXPECT_EQ(page.stateText, lang == kLangChinese ? "设备工作正常" : "Device status normal");
    EXPECT_EQ(page.detailText, "");
  }
}

TEST_F(StatusPageTest, RowsTheBitTestsPick) {
  // Several codes can share a row: 0x0008 and 0x0080 both give FFBF, although their own
  // complements are FFF7 and FF7F. The row's code is therefore not always the one printed.
  const std::pair<uint16_t, uint32_t> picks[] = {{0x0100, 0xF9FF}, {0x2000, 0xF9FF}, {0x0003, 0xFFFC}, {0x0001, 0xFFFE},
                                                 {0x0002, 0xFFFD}, {0x0008, 0xFFBF}, {0x0080, 0xFFBF}};
  for (auto [code, row] : picks) {
    const DeviceStatusRow* r = FindDeviceStatusRow(code);
    ASSERT_NE(r, nullptr) << code;
    EXPECT_EQ(r->code, row) << code;
  }
  EXPECT_EQ(FindDeviceStatusRow(0x0004), nullptr);
  EXPECT_EQ(FindDeviceStatusRow(0xC000), nullptr);
  // Without a matching row the code line is still built, 0xFFFF - 0x0004 = FFFB, and a general
  // solution follows it.
  EXPECT_EQ(DeviceStatusDetail(0x0004, kLangEnglish), "Error code:FFFB\nSolutions:Please contact customer service.");
  EXPECT_EQ(std::string(kUsbEn), FindDeviceStatusRow(1)->english);
  EXPECT_EQ(std::string(kUsbCn), FindDeviceStatusRow(1)->chinese);
}

TEST_F(StatusPageTest, MenuClearsTheHolderAndThePageStartReplacesIt) {
  MakeDlg(kLangEnglish);
  Report(0x100);
  // A platform status (SERVER_MSG 106) lands in the holder only.
  Json::Value m = NqsNewMessage(NQS_MSG_PLATFORM_STATUS, 254);
  m[NQS_KEY_PLATFORM_STATUS] = 0x8u;
  client->OnServerMessage(m, nullptr);
  EXPECT_EQ(client->statusCode.load(), 0x8u);
  client->SetConnectState(kStateAcknowledged);
  // The command takes the holder from 8 to 0 before a page exists. OnInitDialog then fills it with
  // 1, the code of the device status reported earlier (0x100 >> 8), so the platform value does not
  // reach the page.
  dlg->OnCommand(ID_MENU_STATUS);
  ASSERT_EQ(host.pages, std::vector<Page>{Page::Status});
  EXPECT_EQ(client->statusCode.load(), 0u);
  CSUBDLG_Register page(*dlg);
  page.OnInitDialog();
  EXPECT_EQ(client->statusCode.load(), 1u);
  EXPECT_EQ(page.detailText.substr(0, 16), "Error code:FFFE\n");

  // Not connected: the box, no page.
  client->SetConnectState(kStateFailed);
  dlg->OnCommand(ID_MENU_STATUS);
  EXPECT_EQ(host.pages.size(), 1u);
  ASSERT_EQ(host.boxes.size(), 1u);
  EXPECT_EQ(host.boxes[0].first, "No connection to NOVIQ!");
}

}  // namespace
