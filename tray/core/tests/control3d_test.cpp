/*
 * Follows the 3D hotkey from the key press to the messages a service receives, and checks how the
 * settings page captures, stores and registers a new hotkey. The fixture builds a client and a
 * dialog on a fake host, while a fake service on a local port records what the client sends and
 * can answer with status words. A test connects first, then presses, then pumps the host's posted
 * messages, so the dialog reacts on the test's own thread. Registry values serve as the shared
 * state and have to be written before the dialog or page reads them.
 */
#include "tray/control3d.h"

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
using Edit = CaptureOutcome::Edit;

// Port 0 lets the system pick a free port. The listener is a temporary that ends with this
// statement, so nothing of the test listens on the returned port and a connection to it fails.
uint16_t ClosedPort() { return platform::TcpListener::Listen(0, 1)->Port(); }

// Holds the host, client and dialog of one test. Make has to run before anything else is used, and
// a test with a live service calls ConnectRunning after it.
class Control3DTest : public TrayTest {
 protected:
  void Make(uint16_t port, unsigned lang = kLangEnglish) {
    ClientEnv env;
    // Of the three ports just the first can belong to a service, so a connection can come about
    // through that one alone.
    env.ports = {port, ClosedPort(), ClosedPort()};
    env.post = [this](unsigned m) { host.PostToMain(m); };
    // The session number and the check of the peer are fixed, so the result does not depend on the
    // session or account the test runs in.
    env.activeSession = [] { return DWORD{1}; };
    env.isService = [](const platform::TcpConnection&) { return true; };
    client = std::make_unique<TrayTcpClient>(env);
    dlg = std::make_unique<CVantSVRtrayDlg>(host, *client, lang);
  }
  // Connected with the initial requests sent and received.
  void ConnectRunning(FakeService& service) {
    dlg->OnTimer(2);
    // A failed ASSERT in this helper leaves the helper, not the test that called it. Timer 3 is
    // fired after the acknowledgement, and the status request taken below proves that the service
    // has received what was sent at the start.
    ASSERT_TRUE(Eventually([&] { return client->GetConnectState() == kStateAcknowledged; }));
    dlg->OnTimer(3);
    ASSERT_TRUE(service.Take(NQS_MSG_GET_STATUS_WORDS, nullptr));
    // Messages posted and requests recorded while connecting are dropped, so that a test sees what
    // its own steps cause.
    host.TakePosted();
    service.Clear();
  }

  // Members are destroyed in reverse order: the dialog goes before the client and the host that it
  // was built on.
  FakeHost host;
  std::unique_ptr<TrayTcpClient> client;
  std::unique_ptr<CVantSVRtrayDlg> dlg;
};

// ---------------------------------------------------------------------------
// The hotkey road against a fake service: 111 and 81, the answer 82, then 85,
// 27 and 29 in this order.

struct RoadCase {
  // The second byte decides the direction of the switch: 0x0201 carries hardware mode 2 there,
  // 0x0301 carries 3.
  uint32_t status0;   // STATUS_0 of the 82
  DWORD storedMode;   // Y6_3DMode; 99: missing
  uint32_t mode;      // MODE of the 85
  // Expected in both 27 and 29, which carry the same three values: 0, 1, 2000 when leaving 3D and
  // 1, 0, 0 when entering it.
  uint32_t onOff, config, delay;
};

// One press for each RoadCase, with a dialog and a service of its own.
class HotkeyRoadTest : public Control3DTest, public ::testing::WithParamInterface<RoadCase> {};

// The press by itself records the action and asks for the status. The mode is chosen when the
// answer arrives, because the direction depends on what the hardware reports and not on what was
// sent last.
TEST_P(HotkeyRoadTest, PressSwitchesAgainstTheReportedMode) {
  const RoadCase& c = GetParam();
  // For 99 the value is left unwritten, which tests the default for a missing one.
  if (c.storedMode != 99) trayreg::SetRegY6Mode(c.storedMode);
  trayreg::SetRegHotkey(3, 'A');
  FakeService service;
  Make(service.port());
  ConnectRunning(service);
  service.Clear();
  dlg->features.show3d = 1;

  dlg->OnMessage(WM_HOTKEY);
  Json::Value m;
  ASSERT_TRUE(service.Take(NQS_MSG_STAT_ACTION, &m));
  EXPECT_EQ(m["ACTION"].asString(), "HOTKEY");
  EXPECT_EQ(m["VALUE"].asString(), "3+A");
  ASSERT_TRUE(service.Take(NQS_MSG_GET_STATUS_WORDS, nullptr));

  Json::Value words = NqsNewMessage(NQS_MSG_STATUS_WORDS, CLIENT_TYPE_TRAY);
  words[NQS_KEY_STATUS_0] = c.status0;
  words[NQS_KEY_STATUS_1] = 0;
  service.Send(words);
  // The status words arrive on the client's side and reach the dialog as a posted message. Without
  // pumping, the dialog would not act on them.
  ASSERT_TRUE(host.PumpUntil(*dlg, WM_NQ_3D_STATUS_CHANGED));
  host.Pump(*dlg);  // 85, then 27 and 29

  ASSERT_TRUE(service.Take(NQS_MSG_SET_3D_MODE, &m));
  EXPECT_EQ(m["MODE"].asUInt(), c.mode);
  EXPECT_EQ(m["OPTION"].asUInt(), 2u);
  EXPECT_EQ(m["FOCUS_DEPTH"].asUInt(), 63u);
  EXPECT_EQ(m["Y6ENABLE"].asUInt(), 0u);
  EXPECT_EQ(m["IS2D"].asUInt(), 0u);
  for (int n : {NQS_MSG_TURN_EYETRACK, NQS_MSG_TURN_3DFILM}) {
    ASSERT_TRUE(service.Take(n, &m)) << n;
    EXPECT_EQ(m["ON_OFF_OPTION"].asUInt(), c.onOff) << n;
    EXPECT_EQ(m["CONFIG"].asUInt(), c.config) << n;
    EXPECT_EQ(m["DELAY_TIME"].asUInt(), c.delay) << n;
  }
  // A later 82 that nobody asked for switches nothing.
  service.Clear();
  service.Send(words);
  ASSERT_TRUE(host.PumpUntil(*dlg, WM_NQ_3D_STATUS_CHANGED));
  host.Pump(*dlg);
  // Absence can only be shown by waiting, so a short limit is given here to keep the test quick.
  EXPECT_FALSE(service.Take(NQS_MSG_SET_3D_MODE, nullptr, 200));
}

// STATUS_0 0x0201 has 2 in bits 8 to 15, so the press leaves 3D with MODE 3, and the missing
// stored mode does not matter. 0x0301 has 3 there, so the stored mode 2 is sent as it is. 0xFF01
// counts as 2D as well, and with nothing stored the mode becomes 1.
INSTANTIATE_TEST_SUITE_P(Road, HotkeyRoadTest,
                         ::testing::Values(
                             // In 3D (hardware mode 1 or 2): to 2D.
                             RoadCase{0x0201, 99, 3, 0, 1, 2000}, RoadCase{0x0101, 2, 3, 0, 1, 2000},
                             // In 2D: to the stored 3D mode.
                             RoadCase{0x0301, 2, 2, 1, 0, 0}, RoadCase{0x0401, 1, 1, 1, 0, 0},
                             RoadCase{0xFF01, 99, 1, 1, 0, 0},
                             // A stored 0 or a value above 2 switches to 3D-LR.
                             RoadCase{0x0301, 0, 1, 1, 0, 0}, RoadCase{0x0301, 7, 1, 1, 0, 0}));

// Looks at the sequence, which the test above cannot show because it takes each message by its
// number.
TEST_F(Control3DTest, PressSendsTheWholeRoadInOrder) {
  FakeService service;
  Make(service.port());
  ConnectRunning(service);
  dlg->features.show3d = 1;
  service.Clear();
  dlg->OnMessage(WM_HOTKEY);
  ASSERT_TRUE(service.Take(NQS_MSG_GET_STATUS_WORDS, nullptr));
  Json::Value words = NqsNewMessage(NQS_MSG_STATUS_WORDS, CLIENT_TYPE_TRAY);
  words[NQS_KEY_STATUS_0] = 0x0301;
  service.Send(words);
  ASSERT_TRUE(host.PumpUntil(*dlg, WM_NQ_SEND_ON_OFF));
  // The recorded numbers are read after the film message has come in. Read earlier, the list could
  // lack messages that are still on their way.
  ASSERT_TRUE(service.Take(NQS_MSG_TURN_3DFILM, nullptr));
  std::vector<int> order;
  for (int n : service.Numbers()) {
    if (n == 111 || n == 85 || n == 27) order.push_back(n);
  }
  EXPECT_EQ(order, (std::vector<int>{111, 85, 27}));
}

// The two conditions are tested apart: first the feature is on without a connection, then the
// connection stands with the feature off. Each failure therefore points to one condition.
TEST_F(Control3DTest, PressDoesNothingWhileNotConnectedOrWithout3DShow) {
  FakeService service;
  Make(service.port());
  dlg->features.show3d = 1;
  dlg->OnMessage(WM_HOTKEY);  // state 0
  EXPECT_FALSE(dlg->control3d.pending);
  ConnectRunning(service);
  service.Clear();
  dlg->features.show3d = 0;
  dlg->OnMessage(WM_HOTKEY);
  EXPECT_FALSE(dlg->control3d.pending);
  EXPECT_FALSE(service.Take(NQS_MSG_GET_STATUS_WORDS, nullptr, 200));
}

// ---------------------------------------------------------------------------
// Key capture

struct Key {
  KeyEvent event;
  unsigned vk;
  // State of the modifier keys at the time of the event. It is handed in with the key, so the test
  // needs no real keyboard state.
  bool ctrl, alt;
};

// lastEdit, lastText and consumed describe the outcome of the last key in the list, while mods and
// key are what the page holds after the whole list.
struct CaptureCase {
  const char* name;
  std::vector<Key> keys;
  Edit lastEdit;
  std::string lastText;
  // Modifiers as Windows counts them for hotkeys: 1 is Alt, 2 is Ctrl, 3 is both.
  unsigned mods, key;
  bool consumed;
};

class CaptureTest : public Control3DTest, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(CaptureTest, KeysBecomeTheHotkeyText) {
  const CaptureCase& c = GetParam();
  Make(ClosedPort());
  CSUBDLG_3DControl page(*dlg);
  CaptureOutcome out;
  // Each key overwrites the outcome of the one before, but the captured values build up in the
  // page.
  for (const Key& k : c.keys) out = page.PreTranslateKey(k.event, k.vk, k.ctrl, k.alt);
  EXPECT_EQ(out.edit, c.lastEdit) << c.name;
  EXPECT_EQ(out.text, c.lastText) << c.name;
  EXPECT_EQ(out.consumed, c.consumed) << c.name;
  EXPECT_EQ(page.capturedModifiers, c.mods) << c.name;
  EXPECT_EQ(page.capturedKey, c.key) << c.name;
}

constexpr KeyEvent KD = KeyEvent::KeyDown, SKD = KeyEvent::SysKeyDown, KU = KeyEvent::KeyUp,
                   OTHER = KeyEvent::Other;

// F5 (0x74) is no key the capture accepts, so Ctrl+F5 leaves the text at "Ctrl + " and the key at
// 0. Page Up (0x21) is accepted and appears as "!", the character with that code. Alt+F4 is
// swallowed and leaves the earlier Ctrl+K in place, whereas Enter drops it to 0 and 0. Releasing a
// key while the modifiers are held changes nothing; without modifiers it clears the text.
INSTANTIATE_TEST_SUITE_P(
    Keys, CaptureTest,
    ::testing::Values(
        CaptureCase{"CtrlAltK", {{KD, 0x11, true, false}, {SKD, 0x4B, true, true}}, Edit::SetText,
                    "Alt + Ctrl + K", 3, 0x4B, true},
        CaptureCase{"CtrlAltKReleased", {{SKD, 0x4B, true, true}, {KU, 0x4B, true, true}}, Edit::Unchanged, "", 3,
                    0x4B, true},
        CaptureCase{"CtrlF5", {{KD, 0x74, true, false}}, Edit::SetText, "Ctrl + ", 2, 0, true},
        CaptureCase{"CtrlSemicolon", {{KD, 0xBA, true, false}}, Edit::SetText, "Ctrl + ;", 2, 0xBA, true},
        CaptureCase{"CtrlApostrophe", {{KD, 0xDE, true, false}}, Edit::SetText, "Ctrl + '", 2, 0xDE, true},
        CaptureCase{"AltDigit", {{SKD, 0x35, false, true}}, Edit::SetText, "Alt + 5", 1, 0x35, true},
        CaptureCase{"CtrlPageUp", {{KD, 0x21, true, false}}, Edit::SetText, "Ctrl + !", 2, 0x21, true},
        CaptureCase{"DAlone", {{KD, 0x44, false, false}}, Edit::Clear, "", 0, 0, true},
        CaptureCase{"DAloneReleased", {{KD, 0x44, false, false}, {KU, 0x44, false, false}}, Edit::Clear, "", 0, 0,
                    true},
        CaptureCase{"OtherMessageWithoutModifiers", {{OTHER, 0, false, false}}, Edit::Clear, "", 0, 0, false},
        CaptureCase{"AltF4", {{KD, 0x4B, true, false}, {SKD, 0x73, false, true}}, Edit::Unchanged, "", 2, 0x4B,
                    true},
        CaptureCase{"Enter", {{KD, 0x4B, true, false}, {KD, 0x0D, false, false}}, Edit::Refresh, "", 0, 0, true},
        CaptureCase{"Escape", {{KD, 0x1B, false, false}}, Edit::Unchanged, "", 0, 0, true}),
    [](const ::testing::TestParamInfo<CaptureCase>& i) { return std::string(i.param.name); });

// StatKeyText names the modifiers just for 1 and 2. Other values appear as a number, so Ctrl+Alt+K
// becomes "3+K" and an empty hotkey "0+".
TEST(KeyText, StatisticsAndDisplayForms) {
  EXPECT_EQ(StatKeyText(1, 'A'), "Alt+A");
  EXPECT_EQ(StatKeyText(2, 'D'), "Ctrl+D");
  EXPECT_EQ(StatKeyText(3, 'K'), "3+K");
  EXPECT_EQ(StatKeyText(0, 0), "0+");
  // An OEM key code is a character of the ANSI code page.
  EXPECT_EQ(StatKeyText(2, 0xBA), "Ctrl+\xC2\xBA");
  EXPECT_EQ(KeyCharText(0xBA), ";");
  EXPECT_EQ(KeyCharText(0xDC), "\\");
  EXPECT_EQ(KeyCharText('Q'), "Q");
}

// ---------------------------------------------------------------------------
// The page

struct InitCase {
  // Modifiers in the high word, virtual key in the low word: 0x30041 is Ctrl and Alt (3) with A
  // (0x41).
  DWORD hotkey;  // 0xFFFFFFFF: missing
  const char* text;
  unsigned registeredMods, registeredKey;  // the last registration
};

class PageInitTest : public Control3DTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(PageInitTest, ShowsTheStoredHotkey) {
  const InitCase& c = GetParam();
  if (c.hotkey != 0xFFFFFFFF) RegWriteDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Tray", "HotKey", c.hotkey);
  Make(ClosedPort());
  CSUBDLG_3DControl page(*dlg);
  CSUBDLG_3DControl::PageView view = page.OnInitDialog();
  EXPECT_EQ(view.hotkeyText, c.text);
  // The last registration counts, since earlier ones may have been made before the page was
  // opened.
  EXPECT_EQ(host.registered.back(), std::make_pair(c.registeredMods, c.registeredKey));
}

// A missing value, the key 0x90 and modifiers above 3 all lead to Ctrl+D. That default is written
// without spaces, while a stored hotkey is shown as "Alt + A".
INSTANTIATE_TEST_SUITE_P(Init, PageInitTest,
                         ::testing::Values(InitCase{0x10041, "Alt + A", 1, 0x41},
                                           InitCase{0x30041, "Alt + Ctrl + A", 3, 0x41},
                                           InitCase{0x200BA, "Ctrl + ;", 2, 0xBA},
                                           InitCase{0xFFFFFFFF, "Ctrl+D", 2, 'D'},
                                           InitCase{0x20090, "Ctrl+D", 2, 'D'},   // NumLock is not shown
                                           InitCase{0x70041, "Ctrl+D", 2, 'D'}));  // modifiers 7

TEST_F(Control3DTest, PageStartCreatesTheElacValuesAndTellsTheService) {
  FakeService service;
  Make(service.port());
  ConnectRunning(service);
  CSUBDLG_3DControl page(*dlg);
  CSUBDLG_3DControl::PageView view = page.OnInitDialog();
  EXPECT_FALSE(view.elacChecked);
  EXPECT_EQ(view.elacItem, 1);
  EXPECT_EQ(view.actionItem, 0);
  // Starts at a value that neither check expects, so a read that leaves it untouched is noticed.
  DWORD v = 9;
  ASSERT_EQ(trayreg::GetRegElac(&v), ERROR_SUCCESS);
  EXPECT_EQ(v, 0u);
  ASSERT_EQ(trayreg::GetRegElacMode(&v), ERROR_SUCCESS);
  EXPECT_EQ(v, 1u);
  Json::Value m;
  ASSERT_TRUE(service.Take(NQS_MSG_RELOAD_TRAY_OPTIONS, &m));
  EXPECT_EQ(m["ENABLE"].asInt(), 0);
  EXPECT_EQ(m["MODE"].asInt(), 1);

  // ELAC_MODE 2 selects no item and stays 2; Y6_3DMode 2 selects "3D-2DZ".
  trayreg::SetRegElacMode(2);
  trayreg::SetRegElac(1);
  trayreg::SetRegY6Mode(2);
  view = page.OnInitDialog();
  EXPECT_EQ(view.elacItem, -1);
  EXPECT_TRUE(view.elacChecked);
  // The action item is the stored mode less one: mode 2 selects item 1, and the missing mode above
  // selected item 0.
  EXPECT_EQ(view.actionItem, 1);
  trayreg::GetRegElacMode(&v);
  EXPECT_EQ(v, 2u);

  // The check box and the combo take effect at once.
  page.OnElacClicked(true);
  // Two messages are waiting: the first comes from the second page start, the second from the
  // click. The values are checked on the later one.
  ASSERT_TRUE(service.Take(NQS_MSG_RELOAD_TRAY_OPTIONS, &m));
  ASSERT_TRUE(service.Take(NQS_MSG_RELOAD_TRAY_OPTIONS, &m));
  EXPECT_EQ(m["ENABLE"].asInt(), 1);
  EXPECT_EQ(m["MODE"].asInt(), 2);
  // Here the item index is the mode itself, unlike the action combo, so item 0 stores 0.
  page.OnElacModeChanged(0);
  ASSERT_TRUE(service.Take(NQS_MSG_RELOAD_TRAY_OPTIONS, &m));
  EXPECT_EQ(m["ENABLE"].asInt(), 1);
  EXPECT_EQ(m["MODE"].asInt(), 0);
  trayreg::GetRegElacMode(&v);
  EXPECT_EQ(v, 0u);
  page.OnElacClicked(false);
  trayreg::GetRegElac(&v);
  EXPECT_EQ(v, 0u);
}

TEST_F(Control3DTest, OkRegistersACapturedHotkey) {
  FakeService service;
  Make(service.port());
  ConnectRunning(service);
  CSUBDLG_3DControl page(*dlg);
  page.OnInitDialog();
  page.PreTranslateKey(KeyEvent::SysKeyDown, 0x4B, true, true);
  page.OnActionChanged(1);
  page.OnOK();
  // Ctrl+Alt+K is registered as 3 and 0x4B and stored as 3 * 0x10000 + 0x4B = 0x3004B.
  EXPECT_EQ(host.registered.back(), std::make_pair(3u, 0x4Bu));
  Json::Value m;
  ASSERT_TRUE(service.Take(NQS_MSG_STAT_ACTION, &m));
  EXPECT_EQ(m["VALUE"].asString(), "HTK:3+K");
  DWORD v = 0;
  RegReadDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Tray", "HotKey", &v);
  EXPECT_EQ(v, 0x3004Bu);
  trayreg::GetRegY6Mode(&v);
  // Action item 1 is stored as mode 2.
  EXPECT_EQ(v, 2u);
}

// Ctrl+F5 leaves modifiers without a key. OK then takes the hotkey from the registry and shows no
// error box.
TEST_F(Control3DTest, OkWithoutAKeyRegistersTheStoredOneAgain) {
  trayreg::SetRegHotkey(1, 'A');
  FakeService service;
  Make(service.port());
  ConnectRunning(service);
  CSUBDLG_3DControl page(*dlg);
  page.OnInitDialog();
  page.PreTranslateKey(KeyEvent::KeyDown, 0x74, true, false);  // Ctrl+F5
  // Counted after the page start, so that the difference covers OK alone.
  const int unregisters = host.unregisters;
  page.OnOK();
  EXPECT_EQ(host.unregisters, unregisters + 1);
  EXPECT_EQ(host.registered.back(), std::make_pair(1u, 0x41u));
  Json::Value m;
  ASSERT_TRUE(service.Take(NQS_MSG_STAT_ACTION, &m));
  EXPECT_EQ(m["VALUE"].asString(), "HTK:Alt+A");
  EXPECT_TRUE(host.boxes.empty());
}

TEST_F(Control3DTest, RefusedHotkeyKeepsTheStoredValue) {
  trayreg::SetRegHotkey(1, 'A');
  Make(ClosedPort());
  CSUBDLG_3DControl page(*dlg);
  page.OnInitDialog();
  page.PreTranslateKey(KeyEvent::KeyDown, 'B', true, false);
  // Set after the page has started, so that the refusal hits the registration made by OK.
  host.hotkeyOk = false;
  page.OnOK();
  DWORD v = 0;
  RegReadDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Tray", "HotKey", &v);
  EXPECT_EQ(v, 0x10041u);
}

TEST_F(Control3DTest, InvalidHotkeyBoxInBothLanguages) {
  for (unsigned lang : {kLangEnglish, kLangChinese}) {
    Make(ClosedPort(), lang);
    // One host serves both rounds, so the box of the first must be gone before the boxes are
    // counted.
    host.boxes.clear();
    CSUBDLG_3DControl page(*dlg);
    // Modifiers 0 with a key: only a key the capture never keeps, set directly.
    page.capturedModifiers = 0;
    page.capturedKey = 0x41;
    page.OnOK();
    ASSERT_EQ(host.boxes.size(), 1u);
    if (lang == kLangEnglish) {
      EXPECT_EQ(host.boxes[0], std::make_pair(std::string("Invalid Hotkey"), std::string("Error")));
    } else {
      EXPECT_EQ(host.boxes[0], std::make_pair(std::string("无效热键"), std::string("错误")));
    }
  }
}

}  // namespace
