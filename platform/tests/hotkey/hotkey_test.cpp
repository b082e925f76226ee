// The global hotkey. Without a display it cannot be registered; on a display
// (the Xvfb run) a key press made through XTest reaches the callback, also with
// NumLock on, and a second registration of the same key is refused.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/hotkey.h"

// After gtest: X11's macros (None, Bool ...) clash with its names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using platform::GlobalHotkey;

bool WaitFor(const std::atomic<int>& count, int value) {
    for (int i = 0; i < 2000 && count < value; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return count >= value;
}

void Press(Display* d, std::initializer_list<KeySym> keys) {
    for (KeySym k : keys) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, 0);
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) {
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, *it), False, 0);
    }
    XFlush(d);
}

TEST(GlobalHotkey, NoDisplayNoHotkey) {
    const char* display = getenv("DISPLAY");
    std::string saved = display ? display : "";
    unsetenv("DISPLAY");
    DWORD error = 0;
    EXPECT_EQ(GlobalHotkey::Register(platform::kHotkeyControl, 'D', [] {}, &error), nullptr);
    EXPECT_EQ(error, ERROR_INVALID_WINDOW_HANDLE);
    if (display) setenv("DISPLAY", saved.c_str(), 1);
}

TEST(GlobalHotkey, PressOnTheDisplayReachesTheCallback) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "runs under Xvfb";
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    std::atomic<int> presses{0};
    DWORD error = 0;
    auto hotkey = GlobalHotkey::Register(platform::kHotkeyControl, 'D', [&] { ++presses; }, &error);
    ASSERT_NE(hotkey, nullptr) << error;

    Press(d, {XK_Control_L, XK_d});
    EXPECT_TRUE(WaitFor(presses, 1));
    // With NumLock on the grab still holds.
    Press(d, {XK_Num_Lock});
    Press(d, {XK_Control_L, XK_d});
    EXPECT_TRUE(WaitFor(presses, 2));
    Press(d, {XK_Num_Lock});
    // D alone is not the hotkey.
    Press(d, {XK_d});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(presses, 2);

    // Held: another registration of the same key is refused.
    EXPECT_EQ(GlobalHotkey::Register(platform::kHotkeyControl, 'D', [] {}, &error), nullptr);
    EXPECT_EQ(error, ERROR_HOTKEY_ALREADY_REGISTERED);
    // Released: it can be had again, and an OEM key works as well.
    hotkey.reset();
    hotkey = GlobalHotkey::Register(platform::kHotkeyControl, 'D', [] {}, &error);
    EXPECT_NE(hotkey, nullptr);
    auto oem = GlobalHotkey::Register(platform::kHotkeyAlt | platform::kHotkeyControl, 0xBA, [&] { ++presses; }, &error);
    ASSERT_NE(oem, nullptr);
    Press(d, {XK_Control_L, XK_Alt_L, XK_semicolon});
    EXPECT_TRUE(WaitFor(presses, 3));
    XCloseDisplay(d);
}

TEST(GlobalHotkey, KeyWithoutAPlaceIsRefused) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "runs under Xvfb";
    DWORD error = 0;
    EXPECT_EQ(GlobalHotkey::Register(platform::kHotkeyControl, 0xFF, [] {}, &error), nullptr);
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
}

}  // namespace
