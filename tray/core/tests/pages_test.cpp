/*
 * Runs the tray's pages as plain objects and reads their lists, captions and button states
 * directly. Data from the service goes in through the client's message handler, which stores it
 * and posts a window message; pumping that message lets the dialog refresh the page. A user's
 * choice takes the opposite way, from the page through a field of the client and a posted message
 * to the service. Both directions need a Pump before the result can be checked.
 */
#include "tray/pages.h"

#include <gtest/gtest.h>

#include "common/registry.h"
#include "tray/main_dlg.h"
#include "tray/messages.h"
#include "tray/texts.h"
#include "tray/tray_registry.h"
#include "tray_test_util.h"

namespace {

using traytest::Eventually;
using traytest::FakeHost;
using traytest::FakeService;
using traytest::TrayTest;
using namespace tray;

// The listener ends with this statement, so attempts to connect to the returned port are expected
// to fail.
uint16_t ClosedPort() { return platform::TcpListener::Listen(0, 1)->Port(); }

class PagesTest : public TrayTest {
 protected:
  // Only the first port can lead to a service. Tests that feed messages in directly pass a closed
  // port there and never connect.
  void Make(unsigned lang, uint16_t port) {
    ClientEnv env;
    env.ports = {port, ClosedPort(), ClosedPort()};
    env.post = [this](unsigned m) { host.PostToMain(m); };
    env.activeSession = [] { return DWORD{1}; };
    env.isService = [](const platform::TcpConnection&) { return true; };
    client = std::make_unique<TrayTcpClient>(env);
    dlg = std::make_unique<CVantSVRtrayDlg>(host, *client, lang);
  }
  // Leaves the connection acknowledged without running timer 3, so the fake service holds none of
  // the initial requests when a test starts counting messages.
  void Connect() {
    dlg->OnTimer(2);
    ASSERT_TRUE(Eventually([&] { return client->GetConnectState() == kStateAcknowledged; }));
  }
  // A list message as the receive thread gets it.
  void List(int number, const char* numKey, const char* currentKey, const char* prefix, int count) {
    Json::Value m = NqsNewMessage(number, 254);
    m[numKey] = count;
    m[currentKey] = "cur";
    // Builds one numbered key per entry: a count of 2 adds "n0" and "n1". The count travels under
    // its own key.
    for (int i = 0; i < count; ++i) m[NqsIndexedKey(prefix, i)] = "n" + std::to_string(i);
    client->OnServerMessage(m, nullptr);
  }
  void Status1(uint32_t status1) {
    Json::Value m = NqsNewMessage(NQS_MSG_STATUS_WORDS, 254);
    m[NQS_KEY_STATUS_1] = status1;
    client->OnServerMessage(m, nullptr);
    // Empties the queue so that the next Pump delivers only what a list message posts. The status
    // word itself stays in the client, where the page reads it at the refresh.
    host.TakePosted();
  }

  // Destruction runs in reverse, so the dialog and its pages end before the client and the host
  // they use.
  FakeHost host;
  std::unique_ptr<TrayTcpClient> client;
  std::unique_ptr<CVantSVRtrayDlg> dlg;
};

TEST_F(PagesTest, LanguageChangeSendsItsActionWritesTheRegistryAndChangesTheNextMenu) {
  FakeService service;
  Make(kLangEnglish, service.port());
  Connect();
  SUBDLG_LANGUAGE page(*dlg);
  page.OnInitDialog();
  EXPECT_EQ(page.items, (std::vector<std::string>{"English", "中文，简体"}));
  EXPECT_EQ(page.selected, 0);
  EXPECT_EQ(page.caption, "Language");

  // English again: nothing.
  EXPECT_FALSE(page.OnSelChange(0));
  DWORD lang = 0;
  // The read fails because no value exists yet: neither opening the page nor choosing the current
  // language writes one.
  EXPECT_NE(trayreg::GetRegLanguage(&lang), ERROR_SUCCESS);
  EXPECT_FALSE(service.Take(NQS_MSG_STAT_ACTION, nullptr, 200));

  // true means that the language has changed. The page, the dialog, the registry and the service
  // all learn of it within this one call, with no Pump needed.
  EXPECT_TRUE(page.OnSelChange(1));
  EXPECT_EQ(page.selected, 1);
  EXPECT_EQ(page.caption, "语言");
  EXPECT_EQ(dlg->lang(), kLangChinese);
  ASSERT_EQ(trayreg::GetRegLanguage(&lang), ERROR_SUCCESS);
  // The registry holds Windows language identifiers: 2052 for simplified Chinese and, further
  // down, 1033 for US English.
  EXPECT_EQ(lang, 2052u);
  Json::Value m;
  ASSERT_TRUE(service.Take(NQS_MSG_STAT_ACTION, &m));
  EXPECT_EQ(m["ACTION"].asString(), "MENU");
  EXPECT_EQ(m["VALUE"].asString(), "LANG-CH");
  std::vector<std::string> texts;
  // Set so that the Settings entry is present and all six texts can be compared.
  dlg->features.show3d = 1;
  for (const MenuItem& i : dlg->BuildMenu()) texts.push_back(i.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"语言/Language", "设备状态", "", "设置", "重启服务", "关于"}));

  // Chinese again: nothing; then back to English.
  EXPECT_FALSE(page.OnSelChange(1));
  EXPECT_FALSE(service.Take(NQS_MSG_STAT_ACTION, nullptr, 200));
  EXPECT_TRUE(page.OnSelChange(0));
  EXPECT_EQ(page.caption, "Language");
  ASSERT_TRUE(service.Take(NQS_MSG_STAT_ACTION, &m));
  EXPECT_EQ(m["VALUE"].asString(), "LANG-EN");
  ASSERT_EQ(trayreg::GetRegLanguage(&lang), ERROR_SUCCESS);
  EXPECT_EQ(lang, 1033u);
  // The menu has no cached texts: the same dialog gives English again right after the change.
  EXPECT_EQ(dlg->BuildMenu()[1].text, "Status");
}

TEST_F(PagesTest, RestartYesSendsTheUserStopAndNoSendsNothing) {
  FakeService service;
  Make(kLangEnglish, service.port());
  Connect();
  CSUBDLG_General page(*dlg);
  page.OnNo();
  EXPECT_FALSE(service.Take(NQS_MSG_STAT_ACTION, nullptr, 200));
  EXPECT_FALSE(service.Take(NQS_MSG_RESTART_SERVICE, nullptr, 10));
  page.OnYes();
  // The statistics action goes first.
  ASSERT_TRUE(Eventually([&] { return service.Numbers().size() == 2; }));
  // Two messages in all, since timer 3 has not run and added its requests. Numbers leaves them in
  // place, so each can still be taken below.
  EXPECT_EQ(service.Numbers(), (std::vector<int>{NQS_MSG_STAT_ACTION, NQS_MSG_RESTART_SERVICE}));
  Json::Value m;
  ASSERT_TRUE(service.Take(NQS_MSG_STAT_ACTION, &m));
  EXPECT_EQ(m["VALUE"].asString(), "RESTART");
  ASSERT_TRUE(service.Take(NQS_MSG_RESTART_SERVICE, &m));
  EXPECT_EQ(m[NQS_KEY_RESTART_WORD].asUInt(), 0x55534552u);  // "USER"
}

TEST_F(PagesTest, PlatformPageRefreshesOnceAndFollowsTheLockBit) {
  Make(kLangChinese, ClosedPort());
  dlg->platformNameChn = "平台";
  dlg->platformNameEng = "Platform";
  int updates = 0;
  dlg->platformPage.updateControls = [&] { ++updates; };
  // The switch button needs more than one platform and bit 16 of the status word clear. Count 1
  // with status 0 leaves it off, count 2 turns it on, and count 3 with bit 16 set turns it off
  // again. Bit 17 has no effect on this page.
  struct Case {
    int count;
    uint32_t status1;
    bool switchEnabled, listEnabled;
  } cases[] = {{1, 0, false, true}, {2, 0, true, true}, {3, 1u << 16, false, false},
               // Once locked the list box stays disabled; the button follows the count.
               {3, 1u << 17, true, false}};
  // The cases run in order on one page, and the last relies on the lock of the one before: its
  // list box is still disabled although bit 16 is clear.
  for (const Case& c : cases) {
    Status1(c.status1);
    List(NQS_MSG_PLATFORM_LIST, NQS_KEY_PLATFORM_NUM, NQS_KEY_CURRENT_PLATFORM, NQS_KEY_PLATFORM_PREFIX, c.count);
    host.Pump(*dlg);
    const CSUBDLG_Platform& p = dlg->platformPage;
    EXPECT_EQ(p.switchEnabled, c.switchEnabled) << c.count << " " << c.status1;
    EXPECT_EQ(p.list.enabled, c.listEnabled) << c.count << " " << c.status1;
    // The page shows the dialog's Chinese platform name, not the "cur" that the message carried.
    EXPECT_EQ(p.current.entries, std::vector<std::string>{"平台"});
    EXPECT_TRUE(p.list.entries.empty());
  }
  // One refresh for each of the four cases.
  EXPECT_EQ(updates, 4);
  // Two lists before the refresh: the second message finds the flag clear.
  List(NQS_MSG_PLATFORM_LIST, NQS_KEY_PLATFORM_NUM, NQS_KEY_CURRENT_PLATFORM, NQS_KEY_PLATFORM_PREFIX, 2);
  List(NQS_MSG_PLATFORM_LIST, NQS_KEY_PLATFORM_NUM, NQS_KEY_CURRENT_PLATFORM, NQS_KEY_PLATFORM_PREFIX, 2);
  host.Pump(*dlg);
  // Two lists add one refresh, not two: 4 + 1 is 5.
  EXPECT_EQ(updates, 5);
}

TEST_F(PagesTest, EyeTrackPageRefreshesModulesAndCameras) {
  Make(kLangEnglish, ClosedPort());
  int updates = 0;
  dlg->eyeTrackPage.updateControls = [&] { ++updates; };
  // Bit 17 locks the modules, as bit 16 locks the platforms.
  Status1(1u << 17);
  List(NQS_MSG_EYETRACK_MODULE_LIST, NQS_KEY_EYETRACK_MODULE_NUM, NQS_KEY_CURRENT_EYETRACK_MODULE,
       NQS_KEY_EYETRACK_MODULE_PREFIX, 2);
  List(NQS_MSG_EYETRACK_MODULE_LIST, NQS_KEY_EYETRACK_MODULE_NUM, NQS_KEY_CURRENT_EYETRACK_MODULE,
       NQS_KEY_EYETRACK_MODULE_PREFIX, 2);
  List(NQS_MSG_EYETRACK_CAMERA_LIST, NQS_KEY_EYETRACK_CAMERA_NUM, NQS_KEY_CURRENT_EYETRACK_CAMERA,
       NQS_KEY_EYETRACK_CAMERA_PREFIX, 2);
  host.Pump(*dlg);
  const CSUBDLG_EyeTrack& p = dlg->eyeTrackPage;
  // The two module lists share one refresh and the camera list has its own, so modules and cameras
  // are tracked separately.
  EXPECT_EQ(updates, 2);
  EXPECT_EQ(p.currentModule.entries, std::vector<std::string>{"cur"});
  // Two modules would be enough for the button, but the lock bit outweighs the count.
  EXPECT_FALSE(p.switchModuleEnabled);
  EXPECT_FALSE(p.modules.enabled);
  EXPECT_TRUE(p.modules.entries.empty());
  EXPECT_EQ(p.currentCamera.entries, std::vector<std::string>{"cur"});
  // The module lock does not extend to the cameras, so two entries enable this button.
  EXPECT_TRUE(p.switchCameraEnabled);
  EXPECT_TRUE(p.cameras.entries.empty());
}

TEST_F(PagesTest, SwitchSendsTheSelectedEntryOnlyAfterOk) {
  FakeService service;
  Make(kLangEnglish, service.port());
  Connect();
  ListBoxState box;
  // Nothing selected: the box, then nothing.
  SwitchSelected(*dlg, box, "en?", "zh?", &client->selectedPlatform, WM_NQ_SELECT_PLATFORM);
  ASSERT_EQ(host.confirms.size(), 1u);
  // The question is asked even with nothing selected. The selection is looked at after OK, and
  // without one nothing is posted.
  EXPECT_EQ(host.confirms[0], std::make_pair(std::string("en?"), kLangEnglish));
  EXPECT_TRUE(host.TakePosted().empty());

  box.entries = {"PF-A", "PF-B"};
  box.selected = 1;
  // Cancel must leave the client and the queue untouched even though an entry is selected.
  host.confirmAnswer = false;
  SwitchSelected(*dlg, box, "en?", "zh?", &client->selectedPlatform, WM_NQ_SELECT_PLATFORM);
  EXPECT_TRUE(host.TakePosted().empty());

  host.confirmAnswer = true;
  SwitchSelected(*dlg, box, "en?", "zh?", &client->selectedPlatform, WM_NQ_SELECT_PLATFORM);
  // The entry is stored in the client before the message is handled, because the message carries
  // only a number and its handler fetches the text from this field.
  EXPECT_EQ(client->selectedPlatform, "PF-B");
  host.Pump(*dlg);
  Json::Value m;
  ASSERT_TRUE(service.Take(NQS_MSG_SELECT_PLATFORM, &m));
  // Searches the whole message for the name, so the test does not depend on the key it is sent
  // under.
  EXPECT_EQ(m.toStyledString().find("PF-B") != std::string::npos, true);

  // A long entry is cut to the 512-byte buffer.
  box.entries = {std::string(600, 'x')};
  box.selected = 0;
  dlg->SetLang(kLangChinese);
  SwitchSelected(*dlg, box, "en?", "zh?", &client->selectedCamera, WM_NQ_SELECT_CAMERA);
  // One of the 512 bytes is for the terminating zero, which leaves 511 of the 600 characters.
  EXPECT_EQ(client->selectedCamera.size(), 511u);
  EXPECT_EQ(host.confirms.back(), std::make_pair(std::string("zh?"), kLangChinese));

  // The page buttons use their own texts.
  dlg->SetLang(kLangEnglish);
  // The page's list is empty here, so the confirmed question leads to no switch; only its text is
  // under test.
  dlg->eyeTrackPage.OnSwitchModule();
  EXPECT_EQ(host.confirms.back().first, "Are you sure you want to switch Eye Tracking Module?");
  dlg->platformPage.OnSwitch();
  EXPECT_EQ(host.confirms.back().first,
            "Are you sure you want to switch platform? Tray will reconnect to Vant server if switching.");
}

}  // namespace
