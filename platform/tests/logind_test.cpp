// Power and session events and the console session from logind, through a
// private system bus with python3-dbusmock's logind on it.
#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "platform/process.h"
#include "platform/session.h"
#include "platform/system_events.h"
#include "platform/window.h"
#include "../posix/internal.h"
#include "silent_fuse.h"
#include "test_support.h"
#include "testsupport/user_bus_mock.h"

using namespace platform;

namespace {

constexpr DWORD kEventMs = 10000;   // a signal through the bus and the window, on a loaded machine
constexpr DWORD kQuietMs = 700;     // how long "nothing more arrives" is watched

// The program that looks at the user's side, where the service has it.
void CopySessionEnvProgram(const fs::path& installDir) {
    fs::copy_file(fs::path(NOVIQ_BIN_DIR) / "noviq-session-env", installDir / "noviq-session-env",
                  fs::copy_options::overwrite_existing);
}

struct Event {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// Gives each test a hidden window that receives the events and a mock logind that causes them. A
// test changes the mock's state or emits a signal and then reads the window's messages in order,
// so an unexpected event shows up at the next expectation.
class LogindTest : public InstallDirTest {
protected:
    void SetUp() override {
        InstallDirTest::SetUp();
        // The process id keeps the window names of test programs running side by side apart.
        window_ = HiddenWindow::Create("NqLogindTest" + std::to_string(getpid()));
        ASSERT_TRUE(window_);
        logind_ = std::make_unique<testsupport::LogindMock>();
    }
    void TearDown() override {
        // The mock goes before the window, the reverse of their creation.
        logind_.reset();
        window_.reset();
        InstallDirTest::TearDown();
    }

    // The next power or session message (the display state that the power
    // registration delivers skipped).
    bool Next(Event* e, DWORD timeoutMs = kEventMs) {
        // Skipped messages start the wait anew, so the timeout bounds the gap between messages
        // rather than the whole call.
        for (;;) {
            WindowMsg msg;
            if (window_->Receive(&msg, timeoutMs) != WAIT_OBJECT_0) return false;
            if (msg.message == WM_POWERBROADCAST && msg.wParam == PBT_POWERSETTINGCHANGE) continue;
            *e = {msg.message, msg.wParam, msg.lParam};
            return true;
        }
    }
    // Takes exactly one message from the window. An event too many is therefore found by the
    // following call, which gets it in place of its own. The ASSERT leaves this helper alone; the
    // calling test goes on.
    void ExpectSession(WPARAM event, DWORD session, const char* what) {
        Event e{};
        ASSERT_TRUE(Next(&e)) << what;
        EXPECT_EQ(e.message, WM_WTSSESSION_CHANGE) << what;
        EXPECT_EQ(e.wParam, event) << what;
        EXPECT_EQ(static_cast<DWORD>(e.lParam), session) << what;
    }
    // Waits out the whole of kQuietMs when nothing arrives, so it stands at the end of a sequence
    // rather than after each step.
    void ExpectQuiet(const char* what) {
        Event e{};
        EXPECT_FALSE(Next(&e, kQuietMs)) << what << ": message " << e.message << " " << e.wParam;
    }
    // The arguments of SessionNew and SessionRemoved as GVariant text, a string and an object path
    // to match the signature "so".
    std::string SessionArgs(const std::string& id) {
        return "[<'" + id + "'>, <objectpath '" + testsupport::LogindMock::SessionPath(id) + "'>]";
    }

    std::unique_ptr<HiddenWindow> window_;
    std::unique_ptr<testsupport::LogindMock> logind_;
};

TEST_F(LogindTest, PrepareForSleepArrivesAsSuspendAndResumeUntilUnregistered) {
    auto power = RegisterPowerNotification(*window_);
    ASSERT_TRUE(power);
    // The signal's one argument tells the direction: true before sleeping, false after waking.
    const struct {
        const char* args;
        WPARAM event;
    } cases[] = {{"[<true>]", PBT_APMSUSPEND}, {"[<false>]", PBT_APMRESUMEAUTOMATIC}};
    for (const auto& c : cases) {
        ASSERT_TRUE(logind_->EmitManager("PrepareForSleep", "b", c.args));
        Event e{};
        ASSERT_TRUE(Next(&e)) << c.args;
        EXPECT_EQ(e.message, WM_POWERBROADCAST);
        EXPECT_EQ(e.wParam, c.event) << c.args;
    }
    // Dropping the returned object is what unregisters; the signal sent next must no longer reach
    // the window.
    power.reset();
    ASSERT_TRUE(logind_->EmitManager("PrepareForSleep", "b", "[<true>]"));
    ExpectQuiet("after unregistering");
}

TEST_F(LogindTest, ConsoleSessionIsSeat0sActiveSessionWithItsUserOverTheSetting) {
    // The setting names session 3, yet while logind answers it counts for nothing, even when
    // logind has no session to offer. It comes into play at the end of the test, when the bus is
    // stopped.
    WriteFile(RunPath() / "console_session", "3 nobody");
    EXPECT_EQ(ActiveConsoleSessionId(), kNoConsoleSession);   // logind has no seat0 session yet
    std::string name;
    EXPECT_FALSE(SessionUserName(3, &name));

    // Adding a session on seat0 to the mock also makes it the active one, so no separate
    // SetActiveSession is needed.
    ASSERT_TRUE(logind_->AddSession("7", "seat0", 65534, "nobody"));
    EXPECT_EQ(ActiveConsoleSessionId(), 7u);
    ASSERT_TRUE(SessionUserName(7, &name));
    EXPECT_EQ(name, "nobody");
    EXPECT_FALSE(SessionUserName(3, &name));   // not the console session

    // A session of another seat does not take the console.
    ASSERT_TRUE(logind_->AddSession("8", "seat1", 0, "root"));
    EXPECT_EQ(ActiveConsoleSessionId(), 7u);

    // A non-decimal id: the same value at each query, never 0 or "no session".
    ASSERT_TRUE(logind_->AddSession("c2", "seat0", 0, "root"));
    // The number for "c2" is not fixed by the test. It has to be stable, must not collide with the
    // two reserved values, and must not be the 2 that a parser skipping the letter would give,
    // since that could be another session's id.
    const DWORD c2 = ActiveConsoleSessionId();
    EXPECT_NE(c2, 0u);
    EXPECT_NE(c2, kNoConsoleSession);
    EXPECT_NE(c2, 2u);
    EXPECT_EQ(ActiveConsoleSessionId(), c2);
    ASSERT_TRUE(SessionUserName(c2, &name));
    EXPECT_EQ(name, "root");

    // User id 4242 has no account here: the session still owns the console, but no name can be
    // given for it.
    ASSERT_TRUE(logind_->AddSession("9", "seat0", 4242, "no-such-account-here"));
    EXPECT_EQ(ActiveConsoleSessionId(), 9u);
    EXPECT_FALSE(SessionUserName(9, &name));   // a user without an account

    // An empty id clears the seat's active session while logind stays reachable, so the answer is
    // "no session" and not the setting's 3.
    ASSERT_TRUE(logind_->SetActiveSession(""));
    EXPECT_EQ(ActiveConsoleSessionId(), kNoConsoleSession);

    // The bus gone: the setting again.
    logind_->StopBus();
    EXPECT_EQ(ActiveConsoleSessionId(), 3u);
    ASSERT_TRUE(SessionUserName(3, &name));
    EXPECT_EQ(name, "nobody");
}

// Each row's session becomes the active one on seat0, so a false row also shows that an earlier
// graphical session does not linger as the console. The user name must be refused for exactly the
// rows whose session is not the console.
TEST_F(LogindTest, OnlyAGraphicalUserSessionOnSeat0IsTheConsoleSession) {
    const struct {
        const char* id;
        const char* type;
        const char* sessionClass;
        bool console;
    } cases[] = {
        {"11", "x11", "user", true},
        {"12", "wayland", "user", true},
        {"13", "mir", "user", true},
        {"14", "tty", "user", false},            // a text login on a virtual terminal
        {"15", "unspecified", "user", false},
        {"16", "x11", "greeter", false},         // a login manager's greeter
        {"17", "wayland", "lock-screen", false},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.type) + "/" + c.sessionClass;
        ASSERT_TRUE(logind_->AddSession(c.id, "seat0", 65534, "nobody", "", c.type, c.sessionClass)) << what;
        const DWORD id = static_cast<DWORD>(std::stoul(c.id));
        EXPECT_EQ(ActiveConsoleSessionId(), c.console ? id : kNoConsoleSession) << what;
        std::string name;
        EXPECT_EQ(SessionUserName(id, &name), c.console) << what;
    }
}

TEST_F(LogindTest, SessionUserStartGetsTheSessionsDisplayAndAccount) {
    const fs::path out = dir_ / "out";
    testsupport::TempDir runtimeTmp("noviq-runtime-");
    const fs::path runtime = runtimeTmp.path() / "runtime";
    fs::create_directories(out);
    fs::create_directories(runtime);
    // The helper runs as "nobody" and writes its result here, so that account needs write access.
    fs::permissions(out, fs::perms::all);
    ASSERT_EQ(chown(runtime.c_str(), 65534, 65534), 0);
    // Others may pass through the parent without listing it, which is enough for "nobody" to reach
    // its own runtime folder.
    fs::permissions(runtimeTmp.path(), fs::perms::owner_all | fs::perms::others_exec);
    CopySessionEnvProgram(dir_);
    ASSERT_TRUE(logind_->AddSession("7", "seat0", 65534, "nobody", ":77"));
    // Sets the RuntimePath property of logind's user object, from which XDG_RUNTIME_DIR is to
    // come.
    ASSERT_TRUE(logind_->Call("/org/freedesktop/login1/user/65534", "org.freedesktop.DBus.Mock.UpdateProperties",
                              {"org.freedesktop.login1.User", "{'RuntimePath': <'" + runtime.string() + "'>}"}));
    passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    const std::string home = pw->pw_dir;
    setenv("XAUTHORITY", "/root/.Xauthority", 1);   // the service's own: never passed on
    // The helper prints one line for each name in this order, so the expected texts below follow
    // it.
    const std::vector<std::string> names = {"DISPLAY", "HOME",           "USER",      "LOGNAME",
                                            "XDG_RUNTIME_DIR", "XDG_SESSION_ID", "XAUTHORITY"};
    // Starts the helper in session 7 and returns what it wrote. A failed start comes back as text
    // with the error number, so the comparison fails with a readable message.
    auto run = [&](const fs::path& file) {
        std::vector<std::string> args = {"env", file.string()};
        args.insert(args.end(), names.begin(), names.end());
        DWORD error = 0;
        auto child = StartProcessAsSessionUser(7, HelperPath(), args, out, &error);
        if (!child) return std::string("not started, error ") + std::to_string(error);
        child->Wait(10000);
        return ReadFile(file);
    };
    EXPECT_EQ(run(out / "env1.txt"), "DISPLAY=:77\nHOME=" + home + "\nUSER=nobody\nLOGNAME=nobody\nXDG_RUNTIME_DIR=" +
                                         runtime.string() + "\nXDG_SESSION_ID=7\nXAUTHORITY unset\n");

    // A runtime folder that does not exist, or is not the account's own, is not named.
    const std::string unnamed =
        "DISPLAY=:77\nHOME=" + home + "\nUSER=nobody\nLOGNAME=nobody\nXDG_RUNTIME_DIR unset\nXDG_SESSION_ID=7\n"
        "XAUTHORITY unset\n";
    fs::remove(runtime);
    EXPECT_EQ(run(out / "env2.txt"), unnamed);
    // Recreated by the test's own account and not handed over, so the folder exists but belongs to
    // the wrong user.
    fs::create_directories(runtime);
    EXPECT_EQ(run(out / "env3.txt"), unnamed);
    unsetenv("XAUTHORITY");

    // No active session: no user, nothing starts.
    ASSERT_TRUE(logind_->SetActiveSession(""));
    DWORD error = 0;
    // Session 7 still exists in the mock; what it lacks is being active on seat0.
    EXPECT_FALSE(StartProcessAsSessionUser(7, HelperPath(), {}, out, &error));
    EXPECT_EQ(error, ERROR_NO_TOKEN);
}

TEST_F(LogindTest, SessionChangesArriveAsTheirEventsUntilUnregistered) {
    ASSERT_TRUE(RegisterSessionNotification(*window_));
    EXPECT_FALSE(RegisterSessionNotification(*window_));   // once per window

    // As logind has it: the session is there by its SessionNew, then seat0 shows it.
    ASSERT_TRUE(logind_->Call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSeat", {"seat0"}));
    // With an empty seat the session is added without touching seat0, so the logon is seen apart
    // from the console change that follows.
    ASSERT_TRUE(logind_->AddSession("5", "", 65534, "nobody"));
    // Adding the session to the mock does not stand in for the signal, so SessionNew is sent by
    // hand here.
    ASSERT_TRUE(logind_->EmitManager("SessionNew", "so", SessionArgs("5")));
    ExpectSession(WTS_SESSION_LOGON, 5, "SessionNew");
    ASSERT_TRUE(logind_->SetActiveSession("5"));   // seat0: none -> 5
    ExpectSession(WTS_CONSOLE_CONNECT, 5, "first active session");

    ASSERT_TRUE(logind_->AddSession("c6", "seat0", 0, "root"));   // seat0: 5 -> c6
    // The disconnect of the old session has to come before the connect of the new one.
    ExpectSession(WTS_CONSOLE_DISCONNECT, 5, "active session left");
    // The number for "c6" has to be asked for, as it is not a decimal id. Asking between the two
    // expectations takes no message from the window.
    const DWORD c6 = ActiveConsoleSessionId();
    ExpectSession(WTS_CONSOLE_CONNECT, c6, "active session came");

    const std::string path = testsupport::LogindMock::SessionPath("c6");
    const std::string session = "org.freedesktop.login1.Session";
    ASSERT_TRUE(logind_->Call(path, session + ".Lock", {}));
    ExpectSession(WTS_SESSION_LOCK, c6, "Lock");
    // A hint that repeats the known state gives no event. If it did, the next expectation would
    // find a second lock where it wants the unlock.
    ASSERT_TRUE(logind_->Call(path, session + ".SetLockedHint", {"true"}));   // the same lock
    ASSERT_TRUE(logind_->Call(path, session + ".Unlock", {}));
    ExpectSession(WTS_SESSION_UNLOCK, c6, "Unlock");
    // From here the hint changes without a Lock or Unlock call, and each change must bring its
    // event by itself.
    ASSERT_TRUE(logind_->Call(path, session + ".SetLockedHint", {"true"}));
    ExpectSession(WTS_SESSION_LOCK, c6, "LockedHint true");
    ASSERT_TRUE(logind_->Call(path, session + ".SetLockedHint", {"false"}));
    ExpectSession(WTS_SESSION_UNLOCK, c6, "LockedHint false");

    ASSERT_TRUE(logind_->EmitManager("SessionRemoved", "so", SessionArgs("5")));
    ExpectSession(WTS_SESSION_LOGOFF, 5, "SessionRemoved");
    ASSERT_TRUE(logind_->SetActiveSession(""));
    ExpectSession(WTS_CONSOLE_DISCONNECT, c6, "no active session");

    // Session 11 is announced just as session 5 was, but its logon must not arrive any more.
    UnregisterSessionNotification(*window_);
    ASSERT_TRUE(logind_->AddSession("11", "", 65534, "nobody"));
    ASSERT_TRUE(logind_->EmitManager("SessionNew", "so", SessionArgs("11")));
    ExpectQuiet("after unregistering");
}

TEST_F(LogindTest, SessionsWithoutADesktopHaveNoEvents) {
    // Known only from the listing at registration: their objects are gone by their removal.
    ASSERT_TRUE(logind_->AddSession("40", "", 0, "root", "", "tty"));
    // A graphical session on another seat: it never owns the console, yet it is a desktop session,
    // so its end is reported.
    ASSERT_TRUE(logind_->AddSession("41", "seat1", 65534, "nobody"));
    ASSERT_TRUE(RegisterSessionNotification(*window_));

    // An ssh login: no seat, a text session, remote; it locks, unlocks and ends.
    ASSERT_TRUE(logind_->AddSession("42", "", 0, "root", "", "tty"));
    ASSERT_TRUE(logind_->EmitManager("SessionNew", "so", SessionArgs("42")));
    const std::string session = "org.freedesktop.login1.Session";
    ASSERT_TRUE(logind_->Call(testsupport::LogindMock::SessionPath("42"), session + ".Lock", {}));
    ASSERT_TRUE(logind_->Call(testsupport::LogindMock::SessionPath("42"), session + ".SetLockedHint", {"false"}));
    for (const char* id : {"42", "40", "41"}) {
        // The object is removed before the signal goes out, so the kind of session can no longer
        // be looked up and must be remembered from earlier.
        ASSERT_TRUE(logind_->Call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock.RemoveObject",
                                  {testsupport::LogindMock::SessionPath(id)}));
        ASSERT_TRUE(logind_->EmitManager("SessionRemoved", "so", SessionArgs(id)));
    }
    // The graphical session of seat1 is the first event.
    ExpectSession(WTS_SESSION_LOGOFF, 41, "a desktop session listed at registration ended");
    ExpectQuiet("nothing for the text sessions");
}

TEST_F(LogindTest, Seat0OnAGreeterOrATextLoginIsTheConsoleWithoutASession) {
    ASSERT_TRUE(logind_->AddSession("8", "seat0", 0, "root", "", "tty"));   // a text login on a terminal
    ASSERT_TRUE(RegisterSessionNotification(*window_));

    // The greeter takes seat0 from the text login. No event is expected for it, and the next
    // expectation, the user's connect, would fail if one came.
    ASSERT_TRUE(logind_->AddSession("20", "seat0", 1, "daemon", "", "x11", "greeter"));
    ASSERT_TRUE(logind_->EmitManager("SessionNew", "so", SessionArgs("20")));
    ASSERT_TRUE(logind_->AddSession("7", "seat0", 65534, "nobody"));   // the user logs in at the greeter
    ExpectSession(WTS_CONSOLE_CONNECT, 7, "the user's session after the greeter");

    // Moves between two sessions that both stay open. Going to a session that does not count gives
    // one disconnect and no connect.
    ASSERT_TRUE(logind_->SetActiveSession("8"));
    ExpectSession(WTS_CONSOLE_DISCONNECT, 7, "seat0 to the text login");
    ASSERT_TRUE(logind_->SetActiveSession("7"));
    ExpectSession(WTS_CONSOLE_CONNECT, 7, "seat0 back to the user's session");
    // The final quiet check covers the greeter, for which a connect could still follow this
    // disconnect.
    ASSERT_TRUE(logind_->SetActiveSession("20"));
    ExpectSession(WTS_CONSOLE_DISCONNECT, 7, "seat0 to the greeter");
    ExpectQuiet("nothing for the greeter or the text login");
}

TEST_F(LogindTest, AVanishedBusEndsTheWatchQuietly) {
    ASSERT_TRUE(RegisterSessionNotification(*window_));
    auto power = RegisterPowerNotification(*window_);
    ASSERT_TRUE(power);
    logind_->StopBus();
    double user0 = 0, kernel0 = 0, user1 = 0, kernel1 = 0;
    // The two readings enclose a sleep of one second, so the difference is what the rest of the
    // process used meanwhile. A watcher that spins on a closed connection would use most of that
    // second.
    ASSERT_TRUE(ProcessCpuTimes(CurrentProcessId(), &user0, &kernel0));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_TRUE(ProcessCpuTimes(CurrentProcessId(), &user1, &kernel1));
    EXPECT_LT(user1 + kernel1 - user0 - kernel0, 300.0) << "no busy loop";
    ExpectQuiet("bus gone");
    // Unregistering and dropping the power registration must also work once the bus is gone.
    UnregisterSessionNotification(*window_);
    power.reset();
}

// Stands apart from the fixture because that one starts a bus. The bus address and the install
// folder are therefore set here, before the window is made, and removed at the end.
TEST(LogindNoBusTest, WithoutABusNothingIsWatched) {
    testsupport::TempDir dir("nqlogind.");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", testsupport::NoBusAddress(dir.path()).c_str(), 1);
    setenv("NOVIQ_INSTALL_DIR", dir.path().c_str(), 1);
    auto window = HiddenWindow::Create("NqLogindNoBus" + std::to_string(getpid()));
    ASSERT_TRUE(window);
    // Without a bus the session registration reports failure, while the power registration below
    // still succeeds.
    EXPECT_FALSE(RegisterSessionNotification(*window));
    UnregisterSessionNotification(*window);   // harmless
    EXPECT_TRUE(RegisterPowerNotification(*window));
    // The window is closed while the environment it was made under is still in place.
    window.reset();
    unsetenv("NOVIQ_INSTALL_DIR");
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace

namespace {

// The launcher's bound on the user's bus: about a second, on the watchdog's tick.
constexpr DWORD kUserBusMs = 1000;
// Room for a start on a loaded sanitizer run.
constexpr DWORD kStartRoomMs = 1500;

// The helper is asked for these names in this order and Lines prints them in the same order. A
// name added here is checked in all tests that use StartedEnv.
const std::vector<std::string> kEnvNames = {
    "DISPLAY",          "XAUTHORITY",          "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
    "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "HOME",            "USER",                     "LOGNAME",
    "XDG_SESSION_ID",   "PATH",                "LD_PRELOAD",      "NOVIQ_CALLER_OWN"};

// Session 7 of "nobody" on seat0 whose user's runtime folder is given later.
class SessionEnvTest : public LogindTest {
protected:
    // Prepares everything except the runtime folder, which each test sets with SetRuntimePath
    // before its first start. The variables set at the end act as bait: all but the last must be
    // missing from the started program unless the user's side supplies them.
    void SetUp() override {
        LogindTest::SetUp();
        out_ = dir_ / "out";
        fs::create_directories(out_);
        fs::permissions(out_, fs::perms::all);
        ASSERT_TRUE(logind_->AddSession("7", "seat0", 65534, "nobody", ":77"));
        CopySessionEnvProgram(dir_);
        passwd* pw = getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        // Copied at once, because getpwnam returns storage that a later call may overwrite.
        home_ = pw->pw_dir;
        // The service's own display access, bus and desktop: never the user's program's.
        for (const auto& [name, value] :
             std::vector<std::pair<std::string, std::string>>{{"XAUTHORITY", "/root/.Xauthority"},
                                                              {"WAYLAND_DISPLAY", "wayland-root"},
                                                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/root-bus"},
                                                              {"XDG_SESSION_TYPE", "tty"},
                                                              {"XDG_CURRENT_DESKTOP", "ROOT"},
                                                              {"NOVIQ_CALLER_OWN", "kept"}})
            setenv(name.c_str(), value.c_str(), 1);
    }
    void TearDown() override {
        for (const char* name : {"XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_SESSION_TYPE",
                                 "XDG_CURRENT_DESKTOP", "NOVIQ_CALLER_OWN"})
            unsetenv(name);
        LogindTest::TearDown();
    }
    // The path carries user id 65534, the owner of session 7.
    bool SetRuntimePath(const fs::path& folder) {
        return logind_->Call("/org/freedesktop/login1/user/65534", "org.freedesktop.DBus.Mock.UpdateProperties",
                             {"org.freedesktop.login1.User", "{'RuntimePath': <'" + folder.string() + "'>}"});
    }
    // What the helper started in session 7 sees of kEnvNames; *ms how long the start took.
    std::string StartedEnv(DWORD* ms = nullptr) {
        // A new file for each start, env1.txt and then env2.txt, so that a start that writes
        // nothing cannot be credited with an earlier result.
        const fs::path file = out_ / ("env" + std::to_string(++runs_) + ".txt");
        std::vector<std::string> args = {"env", file.string()};
        args.insert(args.end(), kEnvNames.begin(), kEnvNames.end());
        DWORD error = 0;
        // The clock stops when the start call returns, before the helper is waited for, so the
        // measured time is that of the launcher alone.
        const auto start = std::chrono::steady_clock::now();
        auto child = StartProcessAsSessionUser(7, HelperPath(), args, out_, &error);
        if (ms != nullptr)
            *ms = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
        if (!child) return "not started, error " + std::to_string(error);
        child->Wait(10000);
        return ReadFile(file);
    }
    // The helper's lines for these values of kEnvNames in order (absent: unset).
    static std::string Lines(const std::map<std::string, std::string>& values) {
        std::string text;
        for (const std::string& name : kEnvNames) {
            auto it = values.find(name);
            text += it != values.end() ? name + "=" + it->second + "\n" : name + " unset\n";
        }
        return text;
    }
    // The caller's own values that a started program keeps.
    std::map<std::string, std::string> Kept() const {
        // PATH and LD_PRELOAD are included when this process has them; otherwise the expected text
        // says "unset" for them.
        std::map<std::string, std::string> kept = {{"NOVIQ_CALLER_OWN", "kept"}};
        for (const char* name : {"PATH", "LD_PRELOAD"})
            if (const char* value = getenv(name)) kept[name] = value;
        return kept;
    }
    // Today's environment: logind's display, the account's home (so its
    // ~/.Xauthority) and runtime folder, nothing of the caller's session.
    std::map<std::string, std::string> Fallback(const fs::path& runtime) const {
        auto values = Kept();
        // insert leaves existing keys alone, which does no harm here as Kept supplies none of
        // these names.
        values.insert({{"DISPLAY", ":77"}, {"XDG_RUNTIME_DIR", runtime.string()}, {"HOME", home_}, {"USER", "nobody"},
                       {"LOGNAME", "nobody"}, {"XDG_SESSION_ID", "7"}});
        return values;
    }

    fs::path out_;
    std::string home_;
    int runs_ = 0;
};

TEST_F(SessionEnvTest, SessionUserStartTakesTheListedNamesFromTheUsersManager) {
    std::unique_ptr<testsupport::UserBusMock> bus;
    ASSERT_NO_THROW(bus = std::make_unique<testsupport::UserBusMock>(65534, 65534));
    const std::string runtime = bus->RuntimeDir().string();
    // Quotes, a command substitution and a semicolon in the value: it must arrive byte for byte.
    // Were it ever run through a shell, the touch would leave the file that is looked for after
    // the start.
    const std::string cookie = runtime + "/.mutter-Xwaylandauth 'A' \"b\" $(touch /tmp/nq-pwned); rm -rf ~";
    // The entries test the merging rules as well. The WAYLAND_DISPLAY with a line feed is dropped,
    // so wayland-0 stays although it came first, and the bare XAUTHORITY does not erase the
    // earlier value. For XDG_CURRENT_DESKTOP the later of two valid entries wins.
    ASSERT_TRUE(bus->SetEnvironment({
        "DISPLAY=:1",
        "XAUTHORITY=" + cookie,
        "WAYLAND_DISPLAY=wayland-0",
        "WAYLAND_DISPLAY=wayland-9\nLD_PRELOAD=/tmp/evil.so",   // a line feed: not taken
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus",
        "XDG_RUNTIME_DIR=" + runtime,
        "XDG_SESSION_TYPE=wayland",
        "XDG_CURRENT_DESKTOP=GNOME",
        "XDG_CURRENT_DESKTOP=ubuntu:GNOME",   // repeated: the last, as the manager merges
        "XAUTHORITY",                         // no value at all
        "HOME=/home/elsewhere", "USER=someone", "LOGNAME=someone", "XDG_SESSION_ID=99",   // the account's and logind's
        "PATH=/tmp/evil/bin", "LD_PRELOAD=/tmp/evil.so", "NOVIQ_CALLER_OWN=manager",      // not of the list
    }));
    ASSERT_TRUE(SetRuntimePath(runtime));
    // Starts from the caller's kept values, so the manager's PATH, LD_PRELOAD and NOVIQ_CALLER_OWN
    // would each show up as a difference.
    auto expected = Kept();
    expected.insert({{"DISPLAY", ":1"}, {"XAUTHORITY", cookie}, {"WAYLAND_DISPLAY", "wayland-0"},
                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/bus"}, {"XDG_RUNTIME_DIR", runtime},
                     {"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}, {"HOME", home_},
                     {"USER", "nobody"}, {"LOGNAME", "nobody"}, {"XDG_SESSION_ID", "7"}});
    EXPECT_EQ(StartedEnv(), Lines(expected));
    EXPECT_FALSE(fs::exists("/tmp/nq-pwned"));

    // A manager that names no display: logind's, and none of the caller's others.
    ASSERT_TRUE(bus->SetEnvironment({"XDG_SESSION_TYPE=x11"}));
    expected = Fallback(runtime);
    expected["XDG_SESSION_TYPE"] = "x11";
    EXPECT_EQ(StartedEnv(), Lines(expected));
}

// Descriptors this process holds.
std::size_t OpenDescriptors() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// Children of this process that run (or ran, unreaped) the session-env program.
int SessionEnvChildren() {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = ReadFile(entry.path() / "stat");
        // The last closing parenthesis ends the name, even if the name contains one itself.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(noviq-session") == std::string::npos) continue;
        // Four characters past the parenthesis, after a space, the one-letter state and another
        // space, begins the parent's process id.
        if (std::strtol(stat.c_str() + close + 4, nullptr, 10) == getpid()) ++n;
    }
    return n;
}

TEST_F(SessionEnvTest, WithoutAnAnsweringManagerTheStartHasTodaysEnvironmentInTime) {
    using Kind = testsupport::UserBusMock::Kind;
    // Chooses what stands behind the runtime folder. The Kind in each row matters just for kBus
    // and kFlood, the two that create a UserBusMock.
    enum class Peer { kNone, kBus, kFlood, kFuse };
    const struct {
        const char* what;
        Peer peer;
        Kind kind;
    } cases[] = {
        {"no bus socket", Peer::kNone, Kind::kManager},
        {"no manager on the bus", Peer::kBus, Kind::kEmptyBus},
        {"a bus that never answers", Peer::kBus, Kind::kSilent},
        {"a manager that answers with 400,000 strings", Peer::kFlood, Kind::kManager},
        {"a bus that passes a lingering socket in the authentication", Peer::kBus, Kind::kPassesSocket},
        {"a file system over the runtime folder that never answers", Peer::kFuse, Kind::kManager},
    };
    for (const auto& c : cases) {
        if (c.peer == Peer::kFuse && !SilentFuse::Available()) {
            std::printf("skipped row \"%s\": this machine has no /dev/fuse\n", c.what);
            continue;
        }
        // Taken before the inner block, whose end destroys the bus, the folder and the file
        // system, so both counts see the process without them.
        const std::size_t descriptors = OpenDescriptors();
        {
            std::unique_ptr<testsupport::UserBusMock> bus;
            std::unique_ptr<testsupport::TempDir> plain;
            // Declared last and so destroyed first: the file system goes before the folder it
            // covers is removed.
            std::unique_ptr<SilentFuse> fuse;
            fs::path runtime;
            if (c.peer == Peer::kNone || c.peer == Peer::kFuse) {
                // The account's own runtime folder without a bus.
                plain = std::make_unique<testsupport::TempDir>("noviq-runtime-");
                runtime = plain->path();
                // Ownership is set before the file system is laid over the folder, so the folder
                // itself is acceptable and what fails is the missing answer.
                ASSERT_EQ(chown(runtime.c_str(), 65534, 65534), 0) << c.what;
            } else {
                ASSERT_NO_THROW(bus = std::make_unique<testsupport::UserBusMock>(65534, 65534, c.kind)) << c.what;
                runtime = bus->RuntimeDir();
            }
            if (c.peer == Peer::kFlood) {
                ASSERT_TRUE(bus->FloodEnvironment(400000)) << c.what;
            }
            if (c.peer == Peer::kFuse) {
                fuse = std::make_unique<SilentFuse>(runtime, 65534, 65534);
                ASSERT_TRUE(fuse->ok()) << c.what << ": " << fuse->error();
            }
            ASSERT_TRUE(SetRuntimePath(runtime)) << c.what;
            DWORD ms = 0;
            EXPECT_EQ(StartedEnv(&ms), Lines(Fallback(runtime))) << c.what;
            // 1000 + 1500 = 2500 ms, the waiting limit on the user's side plus the room for the
            // start itself.
            EXPECT_LT(ms, kUserBusMs + kStartRoomMs) << c.what;
            if (fuse) {
                // The next start does not add a second look that would only wait with the first.
                EXPECT_EQ(StartedEnv(&ms), Lines(Fallback(runtime))) << c.what;
                EXPECT_LT(ms, kUserBusMs + kStartRoomMs) << c.what;
                // Two starts have been made, but just the first one's child may exist, still stuck
                // on the silent file system.
                EXPECT_EQ(SessionEnvChildren(), 1) << c.what;
            }
        }
        // Whatever the user's side did, nothing of it stays with us once it is gone.
        EXPECT_TRUE(WaitFor([] {
            // An ended child stays in /proc until it is reaped and would still be counted, so each
            // poll reaps before it looks.
            posix::ReapDroppedChildren();
            return SessionEnvChildren() == 0;
        })) << c.what;
        // Checked after the children are gone. In the row with the passed socket this shows that
        // the descriptor handed over was not kept.
        EXPECT_EQ(OpenDescriptors(), descriptors) << c.what;
    }
}

}  // namespace
