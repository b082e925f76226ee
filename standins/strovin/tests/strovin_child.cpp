// Started by the tests without arguments: marks its start in its working
// folder, then waits to be ended (or ends by itself after a minute).
#include <chrono>
#include <fstream>
#include <thread>

int main() {
    std::ofstream("started.txt") << "started\n";
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}
