/*
 * Computes where a simulated viewer's eyes are at a given tick, and reads the scenario that
 * configures this. LoadScenario fills a ViewerConfig, ViewerSim keeps its own copy and notes the
 * clock's start time, and a caller can turn ElapsedUs into a tick with LastTickAt and that tick
 * into eye positions with SampleAt. Samples depend on configuration and tick alone, not on the
 * clock, so equal configurations give equal samples.
 */
#include "viewer/viewer_sim.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

namespace viewer {

int64_t SteadyClock::NowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void SteadyClock::SleepUntilUs(int64_t us) {
    const int64_t wait = us - NowUs();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait));
}

int64_t FakeClock::NowUs() {
    std::lock_guard<std::mutex> g(lock_);
    return now_;
}

// A target already passed leaves now_ as it is, so a late sleeper cannot turn the time back for
// others sharing the clock.
void FakeClock::SleepUntilUs(int64_t us) {
    std::lock_guard<std::mutex> g(lock_);
    if (us > now_) now_ = us;
}

void FakeClock::AdvanceUs(int64_t us) {
    std::lock_guard<std::mutex> g(lock_);
    now_ += us;
}

// The clock must not be null, as it is read right here. start_ is declared after clock_, so clock_
// is already set when start_ uses it; keep that order in the class.
ViewerSim::ViewerSim(ViewerConfig config, std::shared_ptr<Clock> clock)
    : config_(std::move(config)), clock_(std::move(clock)), start_(clock_->NowUs()) {
    // Written as a negation so that NaN also falls back to 90; TickTimeUs divides by this rate.
    if (!(config_.rateHz > 0)) config_.rateHz = 90.0;
}

int64_t ViewerSim::ElapsedUs() { return clock_->NowUs() - start_; }

int64_t ViewerSim::TickTimeUs(int64_t tick) const {
    return static_cast<int64_t>(std::llround(static_cast<double>(tick) * 1e6 / config_.rateHz));
}

int64_t ViewerSim::LastTickAt(int64_t elapsedUs) const {
    if (elapsedUs < 0) return -1;
    // The floor is a first guess that the loops correct against the rounded tick times. At 90 Hz
    // tick 1 is due at 11111 us, yet 11111 * 90 / 1e6 is 0.99999 and floors to 0; the second loop
    // raises it to 1.
    int64_t tick = static_cast<int64_t>(std::floor(static_cast<double>(elapsedUs) * config_.rateHz / 1e6));
    while (tick > 0 && TickTimeUs(tick) > elapsedUs) --tick;
    while (TickTimeUs(tick + 1) <= elapsedUs) ++tick;
    return tick;
}

bool ViewerSim::LostAt(int64_t elapsedUs) const {
    return config_.lostAfterUs >= 0 && elapsedUs >= config_.lostAfterUs;
}

ViewerSample ViewerSim::SampleAt(int64_t tick) const {
    const int64_t t = TickTimeUs(tick);
    if (!config_.replay.empty()) {
        // The first sample also serves ticks earlier than its own time. After that the last entry
        // in list order with a time not after t wins, so the list should be in time order.
        ViewerSample s = config_.replay.front();
        for (const ViewerSample& r : config_.replay)
            if (r.timeUs <= t) s = r;
        s.timeUs = t;
        return s;
    }
    ViewerSample s;
    s.timeUs = t;
    // During an absence both eyes stay invalid with zero positions, and the time is still filled
    // in.
    for (const auto& [from, to] : config_.absentUs)
        if (t >= from && t < to) return s;
    // With the default path, t = 1 s of a 4 s period gives a phase of pi/2: x is 0.5 + 0.2 = 0.7,
    // while y (sine of the doubled phase) and z (cosine) are back at 0.5. The eyes then lie at x
    // 0.65 and 0.75.
    const double phase = 2.0 * 3.14159265358979323846 * (static_cast<double>(t) / 1e6) / config_.periodS;
    const double head[3] = {config_.centre[0] + config_.amplitude[0] * std::sin(phase),
                            config_.centre[1] + config_.amplitude[1] * std::sin(2 * phase),
                            config_.centre[2] + config_.amplitude[2] * std::cos(phase)};
    for (int k = 0; k < 3; ++k) {
        s.left[k] = static_cast<float>(head[k]);
        s.right[k] = static_cast<float>(head[k]);
    }
    s.left[0] = static_cast<float>(head[0] - config_.eyeSeparation / 2);
    s.right[0] = static_cast<float>(head[0] + config_.eyeSeparation / 2);
    s.leftValid = s.rightValid = true;
    return s;
}

namespace {

// Numbers may be separated by blanks or by a comma directly after the number. Text left over after
// the last one makes the value invalid, so "10 20" fails where one number is wanted.
bool numbers(const std::string& text, double* out, int count) {
    std::istringstream in(text);
    for (int i = 0; i < count; ++i) {
        if (!(in >> out[i])) return false;
        char comma;
        if (i + 1 < count && in.peek() == ',') in >> comma;
    }
    std::string rest;
    return !(in >> rest);
}

std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

bool loadReplay(const std::filesystem::path& file, std::vector<ViewerSample>& out) {
    std::ifstream in(file);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        std::istringstream s(line);
        double tMs;
        int lv, rv;
        ViewerSample v;
        if (!(s >> tMs >> lv >> v.left[0] >> v.left[1] >> v.left[2] >> rv >> v.right[0] >> v.right[1] >> v.right[2]))
            return false;
        v.timeUs = static_cast<int64_t>(std::llround(tMs * 1000));
        v.leftValid = lv != 0;
        v.rightValid = rv != 0;
        out.push_back(v);
    }
    // A file without samples counts as a failure, since an empty list would make SampleAt use the
    // computed path instead.
    return !out.empty();
}

}  // namespace

// Lines are applied to c as they are read, so a failure leaves the earlier ones in place. Repeated
// absent_ms and replay lines add to their lists; for other keys the later line wins.
bool LoadScenario(const std::filesystem::path& file, ViewerConfig& c, std::string* error) {
    std::ifstream in(file);
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (!in) return fail("cannot open " + file.string());
    std::string line;
    while (std::getline(in, line)) {
        // The cut at '#' applies anywhere in a line, so no value can contain that character.
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) return fail("no '=' in: " + line);
        const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        double v[9] = {};
        bool ok = true;
        if (key == "present") {
            ok = numbers(value, v, 1);
            c.present = v[0] != 0;
        } else if (key == "appear_at") {
            ok = numbers(value, v, 1);
            c.appearAtEnumeration = static_cast<int>(v[0]);
        } else if (key == "lost_after_ms") {
            ok = numbers(value, v, 1);
            c.lostAfterUs = static_cast<int64_t>(v[0] * 1000);
        } else if (key == "url") {
            c.url = value;
        } else if (key == "display_area") {
            if (value == "none") {
                c.hasDisplayArea = false;
            } else if ((ok = numbers(value, v, 9))) {
                for (int k = 0; k < 3; ++k) {
                    c.topLeft[k] = static_cast<float>(v[k]);
                    c.topRight[k] = static_cast<float>(v[3 + k]);
                    c.bottomLeft[k] = static_cast<float>(v[6 + k]);
                }
            }
        } else if (key == "rate_hz") {
            ok = numbers(value, v, 1) && v[0] > 0;
            c.rateHz = v[0];
        } else if (key == "centre" || key == "amplitude") {
            double* target = key == "centre" ? c.centre : c.amplitude;
            if ((ok = numbers(value, v, 3)))
                for (int k = 0; k < 3; ++k) target[k] = v[k];
        } else if (key == "period_s") {
            ok = numbers(value, v, 1) && v[0] > 0;
            c.periodS = v[0];
        } else if (key == "eye_separation") {
            ok = numbers(value, v, 1);
            c.eyeSeparation = v[0];
        } else if (key == "absent_ms") {
            // The search starts at 1 so that a leading minus sign is not taken for the separator.
            // "2000-2500" splits into 2000 and 2500 and is stored as 2000000 and 2500000 us.
            const size_t dash = value.find('-', 1);
            ok = dash != std::string::npos && numbers(value.substr(0, dash), v, 1) &&
                 numbers(value.substr(dash + 1), v + 1, 1);
            if (ok) c.absentUs.emplace_back(static_cast<int64_t>(v[0] * 1000), static_cast<int64_t>(v[1] * 1000));
        } else if (key == "replay") {
            std::filesystem::path p = value;
            // A relative path is taken from the scenario file's folder, not from the working
            // directory.
            if (p.is_relative()) p = file.parent_path() / p;
            ok = loadReplay(p, c.replay);
        } else {
            return fail("unknown key: " + key);
        }
        if (!ok) return fail("bad value in: " + line);
    }
    return true;
}

}  // namespace viewer
