/*
 * Runs the real hardware interface thread against a simulated device and checks what posted
 * messages do to the device state. Tests post from their own thread and the hardware thread
 * applies the messages to the shared g_Y6Device. A test therefore starts the thread, posts, drains
 * the queue and only then looks at the state. The last test feeds the same queue from a window
 * message.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "device_fixture.h"
#include "display/device/dev_notify.h"
#include "display/device/hwifc.h"
#include "platform/window.h"

namespace {

class Hwifc : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    SetDevClock(nullptr);  // the thread's waits are real here; none is long
    g_HwifcRefreshCount = 0;
    g_HwifcTickCount = 0;
  }
  // The thread is stopped first because it may still be inside a device write, calling the
  // observer that is removed next.
  void TearDown() override {
    Stop();
    dev.SetWriteObserver(nullptr);
    DeviceFixture::TearDown();
  }
  void Start() {
    ASSERT_EQ(HWIFC_Start(), 0);
    // HWIFC_Start can return before the thread has published its id, and messages are posted to
    // that id, so this polls for it up to 2000 times.
    for (int i = 0; i < 2000 && g_HwifcThread.threadId == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(g_HwifcThread.threadId, 0u);
  }
  // Waits until the thread handled everything posted so far: once a tick
  // posted now has been taken from the queue, every earlier message is done.
  void Drain() {
    HWIFC_Tick();
    // The limit keeps a stuck thread from hanging the run; on timeout Drain just returns, and the
    // caller's next check has to catch it.
    for (int i = 0; i < 10000 && platform::ThreadQueueLength(g_HwifcThread.threadId) > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    if (!g_HwifcThread.running) return;
    HWIFC_Quit();
    for (int i = 0; i < 5000 && g_HwifcThread.running; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void AttachReady() {
    Start();
    HWIFC_OnUsbPlugIn();
    // Queued behind the plug-in, so the attach has been handled by the time the ready check runs.
    HWIFC_RequestReadyCheck();
    Drain();
    ASSERT_EQ(g_Y6Device.ready, 1);
    g_Y6Device.factoryDataInvalid = 0;
  }
};

TEST_F(Hwifc, PostersFailWithoutTheThread) {
  EXPECT_EQ(HWIFC_Quit(), 0);
  EXPECT_EQ(HWIFC_RequestReadyCheck(), 0);
  EXPECT_EQ(HWIFC_Tick(), 0);
  const IwdtData v{1, 2, 3};
  // A refresh returns 0 and is counted even with no thread, while a null pointer is turned down
  // before the count moves.
  EXPECT_EQ(HWIFC_RefreshIwdt(&v), 0);
  EXPECT_EQ(g_HwifcRefreshCount, 1u);
  EXPECT_EQ(HWIFC_RefreshIwdt(nullptr), -1);
  EXPECT_EQ(g_HwifcRefreshCount, 1u);
  EXPECT_EQ(HWIFC_OnUsbPlugIn(), -1);
  EXPECT_EQ(HWIFC_OnHdmiPullOut(), -1);
  const SwitchModeRecord r{};
  EXPECT_EQ(HWIFC_SwitchMode(&r), -1);
  EXPECT_EQ(HWIFC_SwitchFilm(1), -1);
  EXPECT_EQ(HWIFC_PendingSwitches(), 0u) << "a failed post drops its mailbox entry";
  EXPECT_EQ(CountActions("USBIIC", "PLUGIN"), 1);
}

TEST_F(Hwifc, PlugInAttachesAndReadyCheckMakesReady) {
  AttachReady();
  EXPECT_EQ(g_Y6Device.deviceState, 1);
  EXPECT_EQ(dev.Mode(), 3);
}

TEST_F(Hwifc, RefreshesCoalesceAndSwitchesKeepTheirOwnRecords) {
  AttachReady();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Parks the hardware thread inside its first write to 0xF4C8, so everything posted meanwhile
  // piles up in the queue. Later writes find entered set and pass.
  dev.SetWriteObserver([&](const y6sim::WriteRecord& w) {
    if (w.reg != 0xF4C8) return;
    std::unique_lock<std::mutex> lock(mu);
    if (entered) return;
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  dev.ClearLog();
  const IwdtData a{0.0f, 6.0f, 1.0f}, b{0.0f, 6.0f, 2.0f}, c{0.0f, 4.0f, 5.0f};
  HWIFC_RefreshIwdt(&a);
  {
    // Posting b before this point could replace a's values before the first refresh had read them.
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  HWIFC_RefreshIwdt(&b);
  HWIFC_RefreshIwdt(&c);
  SwitchModeRecord s1{}, s2{};
  s1.hwMode = 1;
  s2.hwMode = 3;
  ASSERT_EQ(HWIFC_SwitchMode(&s1), 0);
  ASSERT_EQ(HWIFC_SwitchMode(&s2), 0);
  EXPECT_EQ(HWIFC_PendingSwitches(), 2u);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  Drain();
  dev.SetWriteObserver(nullptr);
  const auto words = dev.WritesTo(0xF4C8);
  // Three posts give three writes with the values of a, c and c: b was overwritten while the
  // thread was parked. The last phase of 5 is c's third value, where b had 2.
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[1].data, words[2].data) << "both later posts apply the newest values";
  EXPECT_NE(words[0].data, words[1].data);
  const auto phases = dev.WritesTo(0xF447);
  ASSERT_EQ(phases.size(), 3u);
  EXPECT_EQ(phases[2].data[0], 5);
  const auto modes = dev.WritesTo(0xFFF8);
  // Unlike the refreshes, both switches arrive with their own data and in posting order: s1's mode
  // 1, then s2's mode 3.
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0].data[0], 1);
  EXPECT_EQ(modes[1].data[0], 3);
  EXPECT_EQ(HWIFC_PendingSwitches(), 0u);
  EXPECT_EQ(g_HwifcRefreshCount, 3u);
}

TEST_F(Hwifc, QuitDetachesPlatformQuitDoesNot) {
  AttachReady();
  HWIFC_OnMonitorPower(3);
  platform::PostThreadMsg(g_HwifcThread.threadId, 2050, 0, 0);
  Drain();
  EXPECT_EQ(g_Y6Device.deviceState, 1) << "monitor state 3 and message 2050 change nothing";
  // A bare WM_QUIT ends the thread and leaves the device attached at state 1, while HWIFC_Quit
  // below also detaches it to state 2.
  platform::PostThreadMsg(g_HwifcThread.threadId, WM_QUIT, 0, 0);
  for (int i = 0; i < 5000 && g_HwifcThread.running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(g_HwifcThread.running);
  EXPECT_EQ(g_Y6Device.deviceState, 1);
  Start();
  HWIFC_Quit();
  for (int i = 0; i < 5000 && g_HwifcThread.running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(g_Y6Device.deviceState, 2);
}

TEST_F(Hwifc, MonitorOffDetachesAndOnResumes) {
  AttachReady();
  HWIFC_OnMonitorPower(0);
  Drain();
  EXPECT_EQ(g_Y6Device.deviceState, 2);
  HWIFC_OnMonitorPower(1);
  Drain();
  EXPECT_EQ(g_Y6Device.deviceState, 1);
  // Coming back on attaches the device again but does not bring back ready.
  EXPECT_EQ(g_Y6Device.ready, 0);
  HWIFC_OnUsbPullOut();
  Drain();
  EXPECT_EQ(g_Y6Device.detachedByUsb, 1);
  EXPECT_EQ(Y6Comm_GetLinkError(), 0x100u);
  HWIFC_OnResume();
  Drain();
  EXPECT_EQ(g_Y6Device.linkState, 2) << "waits for the adapter";
}

// The plug path end to end: a Windows-style device name delivered to a hidden
// window, handed to the plug events, posted to the hardware thread.
TEST_F(Hwifc, UsbRemovalAndArrivalThroughTheWindow) {
  setenv("NOVIQ_INSTALL_DIR", dir.c_str(), 1);
  auto window = platform::HiddenWindow::Create("Y6PlugTestWindow");
  ASSERT_NE(window, nullptr);
  AttachReady();
  // Takes the whole route on the test thread: post to the window by name, receive, hand to the
  // plug handler, then drain what that posted.
  auto deliver = [&](WPARAM event) {
    const std::string name = "\\\\?\\USB#VID_1A86&PID_5512#6&1b2c3d4&0&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    const auto data = platform::MakeDeviceBroadcast(DBT_DEVTYP_DEVICEINTERFACE, name);
    ASSERT_TRUE(platform::PostWindowMessage("Y6PlugTestWindow", WM_DEVICECHANGE, event, 0, data.data(), data.size()));
    platform::WindowMsg got;
    ASSERT_EQ(window->Receive(&got, 2000), WAIT_OBJECT_0);
    ASSERT_EQ(got.message, WM_DEVICECHANGE);
    OnDeviceChangeMsg(got);
    Drain();
  };
  // The simulated adapter goes away before the removal is delivered and returns before the
  // arrival, so the device matches the event while the thread handles it.
  dev.SetUnplugged(true);
  deliver(DBT_DEVICEREMOVECOMPLETE);
  EXPECT_EQ(g_Y6Device.deviceState, 2);
  EXPECT_EQ(g_Y6Device.detachedByUsb, 1);
  EXPECT_EQ(GetStatusWords().word[SW_PLUGIN_DEVICE_STATUS] & 0xC, 0x8u);
  EXPECT_EQ(Status() & 0xF00, 0x100u) << "no USB adapter";
  // In the monitor power test the same call re-attached; here the removal by USB holds that back
  // until an arrival.
  HWIFC_OnMonitorPower(1);
  Drain();
  EXPECT_EQ(g_Y6Device.linkState, 2) << "the display coming on does not re-attach";
  dev.SetUnplugged(false);
  deliver(DBT_DEVICEARRIVAL);
  EXPECT_EQ(g_Y6Device.deviceState, 1);
  EXPECT_EQ(GetStatusWords().word[SW_PLUGIN_DEVICE_STATUS] & 0xC, 0x4u);
  EXPECT_EQ(Status() & 0xF00, 0u);
  window.reset();
  unsetenv("NOVIQ_INSTALL_DIR");
}

}  // namespace
