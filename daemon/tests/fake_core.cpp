// Plays NOVIQService for the starter's tests: owns the hidden window and
// writes what happens to core_events.txt in its working folder; it ends
// by itself after two idle minutes. The file
// exit_delay_ms (when present) says how long it takes to end after the stop
// message; -1 means it never ends by itself.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/window.h"

namespace {

void Event(const std::string& text) {
    std::ofstream("core_events.txt", std::ios::app) << text << "\n";
}

}  // namespace

int main() {
    auto window = platform::HiddenWindow::Create("HiddenWin_TQ_NQserver");
    Event("start " + std::to_string(platform::CurrentProcessId()) + (window ? "" : " nowindow"));
    int delay = 0;
    std::ifstream("exit_delay_ms") >> delay;
    // A test that died leaves no core behind for long.
    for (int idle = 0; idle < 120; ++idle) {
        platform::WindowMsg msg;
        if (!window) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            continue;
        }
        if (window->Receive(&msg, 1000) != WAIT_OBJECT_0 || msg.message != 2024) continue;
        idle = 0;
        Event("stop " + std::to_string(msg.wParam) + " " + std::to_string(msg.lParam));
        if (delay < 0) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        Event("exit");
        std::_Exit(0);
    }
    Event("idle");
    std::_Exit(0);
}
