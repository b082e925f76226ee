// A simulated tracked viewer: a deterministic head path (or replayed samples)
// on an injectable clock, with the tracker present, late or lost as a test
// chooses. The Tobii stand-in reads its samples from here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace viewer {

class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t NowUs() = 0;
    virtual void SleepUntilUs(int64_t us) = 0;
};

// The machine's monotonic clock.
class SteadyClock : public Clock {
public:
    int64_t NowUs() override;
    void SleepUntilUs(int64_t us) override;
};

// A clock that only moves when slept on or advanced.
class FakeClock : public Clock {
public:
    explicit FakeClock(int64_t startUs = 1000000) : now_(startUs) {}
    int64_t NowUs() override;
    void SleepUntilUs(int64_t us) override;
    void AdvanceUs(int64_t us);

private:
    std::mutex lock_;
    int64_t now_;
};

struct ViewerSample {
    int64_t timeUs = 0;  // since the viewer started
    bool leftValid = false, rightValid = false;
    float left[3] = {}, right[3] = {};
};

struct ViewerConfig {
    bool present = true;              // the tracker can be found at all
    int appearAtEnumeration = 1;      // found from this enumeration call on (1 = the first)
    int64_t lostAfterUs = -1;         // the connection fails from this time on (-1: never)
    std::string url = "tobii-prp://IS5LARGEPELL-SIM0001";
    bool hasDisplayArea = true;
    float topLeft[3] = {-300.0f, 340.0f, 0.0f};
    float topRight[3] = {300.0f, 340.0f, 0.0f};
    float bottomLeft[3] = {-300.0f, 0.0f, 0.0f};
    double rateHz = 90.0;
    // Head path in the tracker's normalized box: centre + amplitude * sin(2 pi t / period).
    double centre[3] = {0.5, 0.5, 0.5};
    double amplitude[3] = {0.2, 0.05, 0.1};
    double periodS = 4.0;
    double eyeSeparation = 0.1;
    // No face in [from, to) microseconds.
    std::vector<std::pair<int64_t, int64_t>> absentUs;
    // When not empty: these samples in turn (by time), the last one held.
    std::vector<ViewerSample> replay;
};

class ViewerSim {
public:
    ViewerSim(ViewerConfig config, std::shared_ptr<Clock> clock);

    const ViewerConfig& Config() const { return config_; }
    Clock& GetClock() { return *clock_; }
    // Microseconds since the viewer started.
    int64_t ElapsedUs();
    int64_t StartUs() const { return start_; }

    // The sample of the k-th tick (time k / rate).
    ViewerSample SampleAt(int64_t tick) const;
    int64_t TickTimeUs(int64_t tick) const;
    // The last tick due at the elapsed time (-1 before the first).
    int64_t LastTickAt(int64_t elapsedUs) const;
    bool LostAt(int64_t elapsedUs) const;

private:
    ViewerConfig config_;
    std::shared_ptr<Clock> clock_;
    int64_t start_;
};

// Scenario text: key=value lines ("#" comments), keys present, appear_at,
// lost_after_ms, url, display_area (nine numbers or "none"), rate_hz, centre,
// amplitude (three numbers each), period_s, eye_separation, absent_ms
// ("from-to", repeatable), replay (a file of lines "t_ms lvalid lx ly lz
// rvalid rx ry rz"). false with a reason for a bad line.
bool LoadScenario(const std::filesystem::path& file, ViewerConfig& config, std::string* error);

}  // namespace viewer
