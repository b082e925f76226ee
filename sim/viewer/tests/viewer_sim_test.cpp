/*
 * Checks the viewer simulation on fake clocks, so no test waits for real time: first the computed
 * head path and its tick arithmetic, then a scenario file with replayed samples.
 */
#include "viewer/viewer_sim.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testsupport/temp_dir.h"

namespace viewer {
namespace {

namespace fs = std::filesystem;

TEST(ViewerSim, DeterministicPathAtTheTrackerRate) {
    ViewerConfig c;
    c.absentUs.push_back({2000000, 2500000});
    // Different start times show that samples do not depend on when the viewer started.
    ViewerSim a(c, std::make_shared<FakeClock>(5000000));
    ViewerSim b(c, std::make_shared<FakeClock>(9000000));
    EXPECT_EQ(a.TickTimeUs(90), 1000000);
    EXPECT_EQ(a.LastTickAt(0), 0);
    // Tick 1 is due at 11111.1 us, rounded to 11111, so the change falls exactly between these two
    // values.
    EXPECT_EQ(a.LastTickAt(11110), 0);
    EXPECT_EQ(a.LastTickAt(11111), 1);
    const ViewerSample s = a.SampleAt(90);  // one second: a quarter of the 4-s period
    EXPECT_TRUE(s.leftValid && s.rightValid);
    EXPECT_FLOAT_EQ(s.left[0], 0.65f);       // 0.5 + 0.2 - 0.05
    EXPECT_FLOAT_EQ(s.right[0], 0.75f);
    EXPECT_NEAR(s.left[2], 0.5f, 1e-6);       // cos at a quarter period
    EXPECT_EQ(b.SampleAt(90).left[1], s.left[1]);
    // Tick 180 is 2.0 s, the first moment of the absence; tick 225 is 2.5 s, its excluded end.
    EXPECT_FALSE(a.SampleAt(180).leftValid);  // inside the absence
    EXPECT_TRUE(a.SampleAt(225).leftValid);  // 2.5 s: back
}

TEST(ViewerSim, ScenarioFileWithReplay) {
    const testsupport::TempDir tmp("viewer_sim_");
    const fs::path dir = tmp.path();
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // LoadScenario reads it.
    std::ofstream(dir / "samples.txt") << "# t_ms lvalid lx ly lz rvalid rx ry rz\n"
                                          "0 1 0.1 0.2 0.3 1 0.4 0.5 0.6\n"
                                          "100 0 0 0 0 1 0.4 0.5 0.6\n";
    std::ofstream(dir / "scenario.cfg") << "present = 1\nappear_at=5\nlost_after_ms=2000\nrate_hz=10\n"
                                           "display_area=none\nreplay=samples.txt\n";
    ViewerConfig c;
    std::string error;
    ASSERT_TRUE(LoadScenario(dir / "scenario.cfg", c, &error)) << error;
    EXPECT_EQ(c.appearAtEnumeration, 5);
    EXPECT_EQ(c.lostAfterUs, 2000000);
    EXPECT_FALSE(c.hasDisplayArea);
    ViewerSim v(c, std::make_shared<FakeClock>());
    EXPECT_FLOAT_EQ(v.SampleAt(0).left[2], 0.3f);
    // At 10 Hz tick 1 falls on 100 ms, exactly the time of the second sample.
    EXPECT_FALSE(v.SampleAt(1).leftValid);
    EXPECT_FALSE(v.SampleAt(7).leftValid);  // the last sample is held
    EXPECT_FALSE(v.LostAt(1999999));
    EXPECT_TRUE(v.LostAt(2000000));

    std::ofstream(dir / "bad.cfg") << "rate_hz=fast\n";
    EXPECT_FALSE(LoadScenario(dir / "bad.cfg", c, &error));
    EXPECT_NE(error.find("rate_hz"), std::string::npos);
}

}  // namespace
}  // namespace viewer
