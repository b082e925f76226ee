/*
 * Drives the tray's main dialog without a window or a real service. Each test passes timer
 * numbers, messages and menu commands in by hand, and the fake host records the timers, pages,
 * boxes and icon calls that come out. Connection state belongs to the client and changes on its
 * own thread, so tests wait for it with Eventually. Posted messages stay in the host until Pump
 * hands them to the dialog on the test's thread, so a check on their effect belongs after a Pump.
 * Make has to run first in a test, because it builds the client and then the dialog that refers to
 * it.
 */
#include "tray/main_dlg.h"

#include <gtest/gtest.h>

#include "common/registry.h"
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

// Port 0 lets the system pick a free port. The listener is a temporary that ends with this
// statement, so the number returned is one where a connection attempt is expected to fail quickly.
uint16_t ClosedPort() { return platform::TcpListener::Listen(0, 1)->Port(); }

class MainDlgTest : public TrayTest {
 protected:
  // Tests that need a service put its port first and closed ports in the other two places. The
  // session is fixed at 1 and isService accepts any connection, so the fake passes as the real
  // service. The post callback captures the fixture and feeds the same host that the dialog uses.
  void Make(std::array<uint16_t, 3> ports, unsigned lang = kLangEnglish) {
    ClientEnv env;
    env.ports = ports;
    env.post = [this](unsigned m) { host.PostToMain(m); };
    env.activeSession = [] { return DWORD{1}; };
    env.isService = [](const platform::TcpConnection&) { return true; };
    client = std::make_unique<TrayTcpClient>(env);
    dlg = std::make_unique<CVantSVRtrayDlg>(host, *client, lang);
  }
  // Stops at the acknowledged state, before any initial request has gone out. A test that needs
  // the running state fires timer 3 afterwards. A failed ASSERT here returns from this helper
  // only, not from the test that called it.
  void Connect() {
    dlg->OnTimer(2);
    ASSERT_TRUE(Eventually([&] { return client->GetConnectState() == kStateAcknowledged; }));
  }
  // Separators are kept and show up as id 0, so the result also fixes where the dividing line
  // stands.
  static std::vector<unsigned> Ids(const std::vector<MenuItem>& items) {
    std::vector<unsigned> ids;
    for (auto& i : items) ids.push_back(i.id);
    return ids;
  }

  // The order matters at the end of a test: members go in reverse, so the dialog ends before the
  // client it refers to, and the client before the host it posts to.
  FakeHost host;
  std::unique_ptr<TrayTcpClient> client;
  std::unique_ptr<CVantSVRtrayDlg> dlg;
};

TEST_F(MainDlgTest, ConnectionCycleThroughTimersTwoAndThree) {
  FakeService service;
  Make({service.port(), ClosedPort(), ClosedPort()});
  dlg->OnInitDialog();
  // The whole map is compared, so this also proves that no other timer is set. Initialising makes
  // no connection attempt itself; it leaves that to timer 2.
  EXPECT_EQ(host.timers, (std::map<unsigned, unsigned>{{2, 1000}}));
  EXPECT_EQ(client->GetConnectState(), kStateNone);

  // Timer 2 starts an attempt and checks it a second later.
  dlg->OnTimer(2);
  // Timer 2 is gone from the map: it removes itself and hands over to timer 3, so just one of the
  // two is pending.
  EXPECT_EQ(host.timers, (std::map<unsigned, unsigned>{{3, 1000}}));
  ASSERT_TRUE(Eventually([&] { return client->GetConnectState() == kStateAcknowledged; }));

  // Timer 3 on a new acknowledged connection: the initial requests.
  dlg->OnTimer(3);
  EXPECT_EQ(client->GetConnectState(), kStateRunning);
  // Timer 3 slows from 1000 to 5000 ms once the state is running. The hourly timers 5 and 10 and
  // the ten-second timer 12 start at the same moment.
  EXPECT_EQ(host.timers, (std::map<unsigned, unsigned>{{3, 5000}, {5, 3600000}, {10, 3600000}, {12, 10000}}));
  for (int n : {63, 65, 67, 81}) EXPECT_TRUE(service.Take(n, nullptr)) << n;
  // Request 13 is looked for only after this queued message has been delivered, unlike the four
  // requests above, which need no pump.
  ASSERT_TRUE(host.PumpUntil(*dlg, WM_NQ_ASK_DEVICE_STATUS));
  EXPECT_TRUE(service.Take(13, nullptr));
  EXPECT_EQ(host.timers[11], 15000u);

  // While running, timer 3 only looks again.
  dlg->OnTimer(3);
  EXPECT_EQ(host.timers[3], 5000u);
  // count is used because operator[] would insert a zero entry for a missing timer and disturb
  // later comparisons of the map.
  EXPECT_EQ(host.timers.count(2), 0u);

  // The connection ends: state 4, and timer 3 schedules a new attempt.
  service.CloseAll();
  // The client notices the closed connection on its own thread, so the state has to be waited for
  // before timer 3 may read it.
  ASSERT_TRUE(Eventually([&] { return client->GetConnectState() == kStateEnded; }));
  dlg->OnTimer(3);
  EXPECT_EQ(host.timers[2], 3000u);
  EXPECT_EQ(host.timers.count(3), 0u);

  // The next acknowledged connection gets the requests again.
  service.Clear();
  // The requests of the first connection have been cleared from the fake, so the numbers taken
  // below can only come from this one.
  Connect();
  dlg->OnTimer(3);
  EXPECT_EQ(client->GetConnectState(), kStateRunning);
  for (int n : {63, 65, 67, 81}) EXPECT_TRUE(service.Take(n, nullptr)) << n;
}

TEST_F(MainDlgTest, WithoutAServiceTimersTwoAndThreeAlternate) {
  Make({ClosedPort(), ClosedPort(), ClosedPort()});
  // Three rounds show that the cycle neither speeds up nor gives up. Timer 3 fires 1000 ms after
  // an attempt and timer 2 another 3000 ms later, which makes about one attempt every four
  // seconds.
  for (int round = 0; round < 3; ++round) {
    dlg->OnTimer(2);
    EXPECT_EQ(host.timers, (std::map<unsigned, unsigned>{{3, 1000}}));
    // Timer 3 must see the failure and not an attempt still under way, so the test waits for the
    // state first.
    ASSERT_TRUE(Eventually([&] { return client->GetConnectState() == kStateFailed; }));
    dlg->OnTimer(3);
    EXPECT_EQ(host.timers, (std::map<unsigned, unsigned>{{2, 3000}}));
  }
  // Status and Restart answer with the box; no page opens.
  dlg->OnCommand(ID_MENU_STATUS);
  dlg->OnCommand(ID_MENU_RESTART);
  ASSERT_EQ(host.boxes.size(), 2u);
  // The first string is the message and the second the caption, which is a single space.
  EXPECT_EQ(host.boxes[0], std::make_pair(std::string("No connection to NOVIQ!"), std::string(" ")));
  EXPECT_TRUE(host.pages.empty());
}

TEST_F(MainDlgTest, AnEndBetweenTheReadAndTheRunningStateIsNotLost) {
  Make({ClosedPort(), ClosedPort(), ClosedPort()});
  // Timer 3 read 2; the receive thread ended before it set 5.
  client->SetConnectState(kStateEnded);
  // The exchange succeeds only if the state is still 2. A plain store would replace 4 with 5, and
  // timer 3 would go on looking every 5000 ms at a connection that has ended instead of starting a
  // new attempt.
  EXPECT_FALSE(client->ExchangeConnectState(kStateAcknowledged, kStateRunning));
  EXPECT_EQ(client->GetConnectState(), kStateEnded);
  dlg->OnTimer(3);
  EXPECT_EQ(host.timers[2], 3000u);
}

// The Settings entry, id 32798, depends on show3d, and BuildMenu reads the value afresh at each
// call. With 0 the menu has five entries, with 1 it has six; the others keep their order.
TEST_F(MainDlgTest, MenuFollowsTheFeatureValueInBothLanguages) {
  for (unsigned lang : {kLangEnglish, kLangChinese}) {
    Make({ClosedPort(), ClosedPort(), ClosedPort()}, lang);
    dlg->features.show3d = 0;
    std::vector<MenuItem> menu = dlg->BuildMenu();
    EXPECT_EQ(Ids(menu), (std::vector<unsigned>{32792, 32783, 0, 32779, 32782}));
    dlg->features.show3d = 1;
    menu = dlg->BuildMenu();
    EXPECT_EQ(Ids(menu), (std::vector<unsigned>{32792, 32783, 0, 32798, 32779, 32782}));
    std::vector<std::string> texts;
    for (auto& i : menu) texts.push_back(i.text);
    // The language entry carries both names in either language, so a user who can't read the
    // current one still finds it. The current language comes first.
    if (lang == kLangEnglish) {
      EXPECT_EQ(texts, (std::vector<std::string>{"Language/语言", "Status", "", "Settings", "Restart", "About"}));
    } else {
      EXPECT_EQ(texts, (std::vector<std::string>{"语言/Language", "设备状态", "", "设置", "重启服务", "关于"}));
    }
    EXPECT_EQ(menu[0].bitmap, 161u);
    // Index 3 is the Settings entry only because show3d is 1 here; with 0 the Restart entry would
    // stand there.
    EXPECT_EQ(menu[3].bitmap, 174u);
  }
}

TEST_F(MainDlgTest, IconClickAsksForStatusAndShowsTheMenu) {
  FakeService service;
  Make({service.port(), ClosedPort(), ClosedPort()});
  Connect();
  EXPECT_EQ(dlg->OnTrayIconNotify(kTrayIconId, WM_RBUTTONUP), 0);
  EXPECT_TRUE(service.Take(13, nullptr));
  ASSERT_EQ(host.menus.size(), 1u);
  // Windows needs the owner in the foreground before a popup menu is shown, otherwise the menu
  // stays open when the user clicks elsewhere.
  EXPECT_EQ(host.foreground, 1);
  EXPECT_EQ(dlg->OnTrayIconNotify(kTrayIconId, WM_LBUTTONDOWN), 0);
  EXPECT_EQ(host.menus.size(), 2u);
  // Other events and other icons do nothing.
  EXPECT_EQ(dlg->OnTrayIconNotify(kTrayIconId, 512), 0);
  // The return value separates the two cases: 0 for the tray's own icon, even when the event is
  // ignored, and 1 for another icon's id.
  EXPECT_EQ(dlg->OnTrayIconNotify(7, WM_LBUTTONDOWN), 1);
  EXPECT_EQ(host.menus.size(), 2u);
}

TEST_F(MainDlgTest, MenuCommandsSendTheirStatisticsAndOpenTheirPages) {
  FakeService service;
  Make({service.port(), ClosedPort(), ClosedPort()});
  Connect();
  // Moves the connection from acknowledged to running before the commands are tried.
  dlg->OnTimer(3);
  // Language and Restart have no statistics value because choosing them in the menu reports
  // nothing; their pages send an action once the user decides.
  struct Case {
    unsigned id;
    const char* value;  // statistics value, or null
    Page page;
  } cases[] = {{ID_MENU_LANGUAGE, nullptr, Page::Language},
               {ID_MENU_STATUS, "DEVSTATUS", Page::Status},
               {ID_MENU_SETTINGS, "SETTINGS", Page::Settings},
               {ID_MENU_RESTART, nullptr, Page::Restart},
               {ID_MENU_ABOUT, "ABOUT", Page::About}};
  for (const Case& c : cases) {
    // Cleared for each case so that the comparison below sees the titles hidden by one command
    // only.
    host.hidden.clear();
    dlg->OnCommand(c.id);
    EXPECT_EQ(host.pages.back(), c.page) << c.id;
    // The open dialogs are hidden by their six titles first.
    EXPECT_EQ(host.hidden, (std::vector<std::string>{"Status", "About", "Restart", "Language", "Settings",
                                                     "VersionCheck"}));
    if (c.value) {
      Json::Value m;
      ASSERT_TRUE(service.Take(NQS_MSG_STAT_ACTION, &m)) << c.id;
      EXPECT_EQ(m["ACTION"].asString(), "MENU");
      EXPECT_EQ(m["VALUE"].asString(), c.value);
    }
  }
  EXPECT_TRUE(host.boxes.empty());
  // The loop has taken the three expected actions out of the fake, so one found now would have
  // come from Language or Restart.
  EXPECT_FALSE(service.Take(NQS_MSG_STAT_ACTION, nullptr, 100));
}

TEST_F(MainDlgTest, ChineseTitlesAndNoConnectionBox) {
  Make({ClosedPort(), ClosedPort(), ClosedPort()}, kLangChinese);
  dlg->OnCommand(ID_MENU_STATUS);
  // The titles are hidden although there is no connection, so this step does not depend on the
  // check that leads to the box.
  EXPECT_EQ(host.hidden, (std::vector<std::string>{"设备状态", "关于", "重启服务", "语言", "设置", "版本检查"}));
  ASSERT_EQ(host.boxes.size(), 1u);
  EXPECT_EQ(host.boxes[0].first, "未连接到NOVIQ!");
  EXPECT_EQ(host.boxes[0].second, " ");
}

// A window with the prompt's title counts as an open prompt. The fake host opens no real windows,
// so the test enters the title itself before the second call.
TEST_F(MainDlgTest, UpgradePromptOpensOnceByTitle) {
  Make({ClosedPort(), ClosedPort(), ClosedPort()});
  EXPECT_EQ(dlg->OnUpgradePrompt(), 0);
  EXPECT_EQ(host.pages, std::vector<Page>{Page::Upgrade});
  host.existing = {"Upgrade"};
  dlg->OnUpgradePrompt();
  EXPECT_EQ(host.pages.size(), 1u);
}

TEST_F(MainDlgTest, IconAddIsRetriedEveryTwoSeconds) {
  Make({ClosedPort(), ClosedPort(), ClosedPort()});
  host.iconOk = false;
  dlg->OnInitDialog();
  EXPECT_FALSE(dlg->iconAdded);
  EXPECT_EQ(host.timers[4], 2000u);
  dlg->OnTimer(4);
  EXPECT_EQ(host.timers[4], 2000u);
  host.iconOk = true;
  dlg->OnTimer(4);
  EXPECT_TRUE(dlg->iconAdded);
  EXPECT_EQ(host.timers.count(4), 0u);
  // The count covers attempts, not successes: one from OnInitDialog, one failed retry and one
  // successful retry.
  EXPECT_EQ(host.iconAdds, 3);
  // After an Explorer restart the icon is added again.
  EXPECT_EQ(dlg->OnTaskbarCreated(), 1);
  EXPECT_EQ(host.iconAdds, 4);
}

// The flag works once: OnInitDialog resets it to 0 and sets timer 1, and the timer opens the page
// 200 ms later. Without the reset each later start would open the page again.
TEST_F(MainDlgTest, RestartFlagInTheRegistryOpensTheLanguagePage) {
  trayreg::SetRegRestart(1);
  Make({ClosedPort(), ClosedPort(), ClosedPort()});
  dlg->OnInitDialog();
  // Preset to 9 so that the 0 below must have been read from the registry.
  DWORD restart = 9;
  trayreg::GetRegRestart(&restart);
  EXPECT_EQ(restart, 0u);
  EXPECT_EQ(host.timers[1], 200u);
  dlg->OnTimer(1);
  EXPECT_EQ(host.pages, std::vector<Page>{Page::Language});
  EXPECT_EQ(host.timers.count(1), 0u);
}

TEST_F(MainDlgTest, ServiceExitRemovesIconAndHotkeyAndEnds) {
  Make({ClosedPort(), ClosedPort(), ClosedPort()});
  dlg->OnInitDialog();
  // The message sets the flag and posts a close; the icon and the dialog go when that close is
  // pumped.
  dlg->OnMessage(WM_NQ_TRAY_EXIT);
  EXPECT_TRUE(dlg->exitFlag);
  host.Pump(*dlg);  // WM_CLOSE
  EXPECT_EQ(host.iconRemoves, 1);
  // A lower bound, because setting up the features releases the hotkey too.
  EXPECT_GE(host.unregisters, 1);
  EXPECT_EQ(host.destroyed, 1);
  EXPECT_EQ(host.restarts, 0);
}

TEST_F(MainDlgTest, RestartMessageStartsTheTrayAgain) {
  Make({ClosedPort(), ClosedPort(), ClosedPort()});
  dlg->OnMessage(WM_NQ_TRAY_RESTART);
  host.Pump(*dlg);
  EXPECT_EQ(host.restarts, 1);
  EXPECT_EQ(host.destroyed, 1);
  DWORD restart = 0;
  trayreg::GetRegRestart(&restart);
  // This is the flag that makes the next start open the language page.
  EXPECT_EQ(restart, 1u);
  // A close without either flag leaves the tray running.
  dlg->OnClose();
  EXPECT_EQ(host.destroyed, 1);
}

// In the stored text '*' stands for a quotation mark. A name runs from the ':' after its key to
// the next ',', so *CHN*:*平台*, gives "平台" with its quotes. Without a closing ',' the name stays
// empty, and blanks inside it are kept, as in " x ".
struct NamesCase {
  const char* stored;
  const char* chn;
  const char* eng;
};

class PlatformNamesTest : public MainDlgTest, public ::testing::WithParamInterface<NamesCase> {};

TEST_P(PlatformNamesTest, NamesAreCutFromTheVersionText) {
  const NamesCase& c = GetParam();
  std::string s = c.stored;
  // The length leaves out the terminating zero.
  RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Version", "PLATFORM", s.c_str(), static_cast<DWORD>(s.size()));
  Make({ClosedPort(), ClosedPort(), ClosedPort()});
  dlg->OnInitDialog();
  EXPECT_EQ(dlg->platformNameChn, c.chn);
  EXPECT_EQ(dlg->platformNameEng, c.eng);
}

INSTANTIATE_TEST_SUITE_P(
    Names, PlatformNamesTest,
    ::testing::Values(NamesCase{"{*CHN*:*平台*,*ENG*:*Desk*,}", "\"平台\"", "\"Desk\""},
                      // English last without a ',' after it.
                      NamesCase{"{*CHN*:*平台*,*ENG*:*Desk*}", "\"平台\"", ""},
                      NamesCase{"nothing", "", ""},
                      NamesCase{"*ENG*: x ,*CHN*:y,", "y", " x "}));

// value is the path as stored in the registry, and file is what the test puts on disk before the
// dialog starts. They differ where the value tries to reach outside the package folder.
struct PackageCase {
  const char* value;
  const char* file;  // relative to the installation folder
  bool deleted;
};

class LeftoverInstallerTest : public MainDlgTest, public ::testing::WithParamInterface<PackageCase> {};

TEST_P(LeftoverInstallerTest, OnlyPackageFilesAreDeleted) {
  const PackageCase& c = GetParam();
  // The stored paths are relative to the installation folder, so the test moves there and back.
  // The checks in between are EXPECTs, which do not return early, so the restore is reached when
  // one fails.
  const fs::path old = fs::current_path();
  fs::current_path(dir_);
  WriteFile(dir_ / c.file, "x");
  std::string v = c.value;
  RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\UPD", "Packagename", v.c_str(), static_cast<DWORD>(v.size()));
  Make({ClosedPort(), ClosedPort(), ClosedPort()});
  dlg->OnInitDialog();
  EXPECT_EQ(fs::exists(dir_ / c.file), !c.deleted) << c.value;
  // The value goes in every case.
  EXPECT_EQ(RegValueExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\UPD", "Packagename"), ERROR_FILE_NOT_FOUND);
  fs::current_path(old);
}

// Files directly in UPD_PACKAGE or in its online folder are deleted, with either kind of slash. A
// bare name, a path with "..", an absolute path and any other subfolder are left alone. For /etc/x
// the file is UPD_PACKAGE/x, which shows that the last part of a path is not simply looked up in
// the package folder.
INSTANTIATE_TEST_SUITE_P(Packages, LeftoverInstallerTest,
                         ::testing::Values(PackageCase{".\\UPD_PACKAGE\\setup.exe", "UPD_PACKAGE/setup.exe", true},
                                           PackageCase{"UPD_PACKAGE/online/s.exe", "UPD_PACKAGE/online/s.exe", true},
                                           PackageCase{"setup.exe", "setup.exe", false},
                                           PackageCase{"UPD_PACKAGE\\..\\registry.db", "registry.db", false},
                                           PackageCase{"/etc/x", "UPD_PACKAGE/x", false},
                                           PackageCase{"UPD_PACKAGE\\sub\\x.exe", "UPD_PACKAGE/sub/x.exe", false}));

TEST_F(MainDlgTest, FeatureSetupRegistersTheHotkeyAndTellsTheService) {
  FakeService service;
  Make({service.port(), ClosedPort(), ClosedPort()});
  Connect();
  // No stored hotkey: Ctrl+D, written back.
  dlg->loadFeatureSwitches = [](uint32_t, FeatureSwitches& f) {
    // The order is broadcast, show3d, statistics, which the message to the service below repeats
    // by name.
    f = {1, 1, 0};
    return 0;
  };
  dlg->SetupFeaturesAndHotkey();
  EXPECT_EQ(host.registered.back(), std::make_pair(2u, 0x44u));
  DWORD v = 0;
  RegReadDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Tray", "HotKey", &v);
  // The modifier is in the upper 16 bits and the key in the lower: 2 << 16 | 0x44 is 0x20044.
  EXPECT_EQ(v, 0x20044u);
  Json::Value m;
  ASSERT_TRUE(service.Take(NQS_MSG_SET_BROADCAST_MODE, &m));
  EXPECT_EQ(m["BROADCAST_MODE"].asInt(), 1);
  EXPECT_EQ(m["STATISTICS_EN"].asInt(), 0);
  EXPECT_EQ(m["3DSHOW_EN"].asInt(), 1);
  EXPECT_EQ(Ids(dlg->BuildMenu()).size(), 6u);

  // A refused registration keeps the stored value.
  trayreg::SetRegHotkey(1, 0x41);
  host.hotkeyOk = false;
  dlg->SetupFeaturesAndHotkey();
  EXPECT_EQ(host.registered.back(), std::make_pair(1u, 0x41u));
  RegReadDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Tray", "HotKey", &v);
  // Still 1 << 16 | 0x41, so a refusal does not bring back the default Ctrl+D.
  EXPECT_EQ(v, 0x10041u);

  // 3DShow 0: no hotkey, no Settings item.
  dlg->loadFeatureSwitches = LoadFeatureSwitches;
  // The real loader is back for this part and yields show3d 0. The counts are remembered so that
  // only this last setup is measured.
  const std::size_t registrations = host.registered.size();
  const int unregisters = host.unregisters;
  dlg->SetupFeaturesAndHotkey();
  EXPECT_EQ(host.registered.size(), registrations);
  // The hotkey is released although none is registered afterwards; otherwise one from an earlier
  // setup would stay active.
  EXPECT_EQ(host.unregisters, unregisters + 1);
  EXPECT_EQ(Ids(dlg->BuildMenu()).size(), 5u);
  ASSERT_TRUE(service.Take(NQS_MSG_SET_BROADCAST_MODE, &m));
  // The second and third setup each sent a message. The first Take removes the older one, so m
  // ends up with the latest values.
  ASSERT_TRUE(service.Take(NQS_MSG_SET_BROADCAST_MODE, &m));
  EXPECT_EQ(m["BROADCAST_MODE"].asInt(), 1);
  EXPECT_EQ(m["3DSHOW_EN"].asInt(), 0);
}

TEST_F(MainDlgTest, DeviceStatusSetsTheStatusCode) {
  Make({ClosedPort(), ClosedPort(), ClosedPort()});
  Json::Value m = NqsNewMessage(NQS_MSG_DEVICE_STATUS, 254);
  m[NQS_KEY_Y6_STATUS] = 0x41803u;
  client->OnServerMessage(m, nullptr);
  host.Pump(*dlg);
  // The low byte is dropped: 0x41803 >> 8 is 0x418.
  EXPECT_EQ(dlg->statusCode, 0x418u);
}

// The gate in each place its lock can live: the installation's run/, and the
// user's runtime folder where run/ cannot hold it (here a file stands in the
// way, which binds root too).
TEST_F(MainDlgTest, SecondInstanceIsTurnedAwayUnlessRestarting) {
  const fs::path runtime = dir_ / "runtime";
  fs::create_directory(runtime);
  // A runtime folder is expected to be open to its owner alone, so the permissions are set
  // explicitly and do not depend on the umask.
  fs::permissions(runtime, fs::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  for (bool runBlocked : {false, true}) {
    SCOPED_TRACE(runBlocked ? "runtime folder" : "run/");
    if (runBlocked) {
      // The first round may have left its lock here. The folder is replaced by a file of the same
      // name, so it can't be created again.
      fs::remove_all(dir_ / "run");
      std::ofstream(dir_ / "run").put('\n');
    }
    auto first = InstanceGate::Pass(false, "NOVIQTrayTest");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->Holds());
    EXPECT_FALSE(InstanceGate::Pass(false, "NOVIQTrayTest"));
    // A restarting copy is let in while the old one still runs, but without the lock. Turning it
    // away would end the restart with no tray at all once the old copy closes.
    auto restarted = InstanceGate::Pass(true, "NOVIQTrayTest");
    ASSERT_TRUE(restarted);
    EXPECT_FALSE(restarted->Holds());
    // Once the old copy is gone the new one holds the lock.
    first.reset();
    // The waiting copy takes the lock by itself some time after its release, hence the wait. From
    // then on it keeps others out as the first one did.
    EXPECT_TRUE(Eventually([&] { return restarted->Holds(); }));
    EXPECT_FALSE(InstanceGate::Pass(false, "NOVIQTrayTest"));
  }
  // The variable belongs to the whole process and would otherwise reach later tests.
  unsetenv("XDG_RUNTIME_DIR");
}

// No place for the lock keeps no copy out.
TEST_F(MainDlgTest, ALockThatCannotBeMadeLetsEveryCopyRun) {
  std::ofstream(dir_ / "run").put('\n');
  // With run/ blocked as well, neither place is left for the lock.
  unsetenv("XDG_RUNTIME_DIR");
  auto first = InstanceGate::Pass(false, "NOVIQTrayTest");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->Holds());
  // Passes although the first copy is still alive, since that copy holds nothing to be found.
  auto second = InstanceGate::Pass(false, "NOVIQTrayTest");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Holds());
}

}  // namespace
