/*
 * Small configuration texts are written to a temporary file, loaded into a fresh TrackerContext,
 * and the resulting fields compared exactly. The loaders run singly at first, then together
 * through LoadVaruConfig, which picks its sections by displayIndex and matrixOption. The fixture
 * collects log lines, so a test can tell a quiet default from a reported missing section. Values
 * are chosen so that a wrong source shows up as a wrong number.
 */
#include "ettobii/varu_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ettobii/varu_log.h"
#include "testsupport/temp_dir.h"

namespace ettobii {
namespace {

namespace fs = std::filesystem;

class VaruConfig : public ::testing::Test {
protected:
    // Only the path of varu.cfg is prepared here; the file exists once write() has run. The sink's
    // lambda holds this, so it must be removed before the fixture is destroyed.
    void SetUp() override {
        tmp_ = std::make_unique<testsupport::TempDir>("varu_cfg_");
        dir_ = tmp_->path();
        file_ = dir_ / "varu.cfg";
        SetVaruLogSink([this](int, const std::string& line) { lines_.push_back(line); });
    }
    void TearDown() override {
        SetVaruLogSink(nullptr);
        tmp_.reset();
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // loader opens it. A second call replaces the earlier text.
    void write(const std::string& text) { std::ofstream(file_) << text; }

    std::unique_ptr<testsupport::TempDir> tmp_;
    fs::path dir_, file_;
    std::vector<std::string> lines_;
};

TEST_F(VaruConfig, NumbersThatAreNotFiniteReadAsZero) {
    // 1e999 overflows a double to infinity while being read. R11 follows four such values and
    // still loads as 2.5, so a value that is not finite counts as present and does not stop the
    // reading.
    write("[Stereo_Matrix_RT_2]\nR00=nan\nR01=inf\nR02=-INFINITY\nR10=1e999\nR11=2.5\n");
    TrackerContext ctx;
    ctx.displayIndex = 2;
    LoadStereoRt(ctx, file_);
    EXPECT_EQ(ctx.rt.R[0][0], 0.0);
    EXPECT_EQ(ctx.rt.R[0][1], 0.0);
    EXPECT_EQ(ctx.rt.R[0][2], 0.0);
    EXPECT_EQ(ctx.rt.R[1][0], 0.0);
    EXPECT_EQ(ctx.rt.R[1][1], 2.5);
}

TEST_F(VaruConfig, KalmanKeysCarryTheLastValueOverAbsentKeys) {
    write("[KalmanFilterParameters]\n"
          "predictionTime_s = 0.03   # ahead\n"
          "forgetFactorD=0.5\n"
          "procNoiseX=2\nprocNoiseDX=3\nprocNoiseY=4\n"
          "procNoiseZ=6\nprocNoiseDZ=notanumber\n"
          "measNoiseX=5\n");
    TrackerContext ctx;
    LoadKalmanParameters(ctx, file_);
    const KalmanParams& k = ctx.kalman;
    EXPECT_EQ(k.kalmanFilterOff, 0.0);               // first key absent: empty text
    EXPECT_EQ(k.predictionTime_s, 0.03);
    EXPECT_EQ(k.predictionTimeScene_s, 0.03);        // absent: the previous key's value
    EXPECT_EQ(k.forgetFactorD, 0.5);
    // The value passes through several absent keys in a row: forgetFactorD's 0.5 reaches
    // smoothThres and then smoothMaxScale.
    EXPECT_EQ(k.smoothThres, 0.5);
    EXPECT_EQ(k.smoothMaxScale, 0.5);
    EXPECT_EQ(k.procNoiseX, 2.0);
    EXPECT_EQ(k.procNoiseDX, 3.0);
    EXPECT_EQ(k.procNoiseY, 4.0);
    EXPECT_EQ(k.procNoiseDY, 4.0);                   // takes procNoiseY's value
    EXPECT_EQ(k.procNoiseZ, 6.0);
    // The key is present, so procNoiseZ's 6 is not carried over; only absence does that.
    EXPECT_EQ(k.procNoiseDZ, 0.0);                   // no number
    EXPECT_EQ(k.measNoiseX, 0.1);                    // whatever the file says
    EXPECT_EQ(k.measNoiseY, 0.1);
    EXPECT_EQ(k.measNoiseZ, 0.1);
    // Absent keys inside a section that exists are not reported.
    EXPECT_TRUE(lines_.empty());
}

TEST_F(VaruConfig, TransformSectionsStopAtTheFirstAbsentKey) {
    // R12 is left out of the first section and Zrot_deg of the second. The keys after each gap
    // hold nonzero values, so reading past the gap would be seen.
    write("[Stereo_Matrix_RT_1]\nR00=1\nR01=2\nR02=3\nR10=4\nR11=5\nR20=7\nR21=8\nR22=9\nT00=10\nT10=11\nT20=12\n"
          "[Stereo_Matrix_1]\nXrot_deg=1\nYrot_deg=2\nXoff_cm=4\nYoff_cm=5\nZoff_cm=6\n");
    TrackerContext ctx;
    ctx.displayIndex = 1;
    LoadStereoRt(ctx, file_);
    const double expected[12] = {1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0};
    // Index 5 is R[1][2], the missing key; from there on, 7, 8 and 9 in the file must not arrive.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(ctx.rt.R[i / 3][i % 3], expected[i]) << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ctx.rt.T[i], 0.0) << i;
    LoadStereoEuler(ctx, file_);
    EXPECT_EQ(ctx.euler.Xrot_deg, 1.0);
    EXPECT_EQ(ctx.euler.Yrot_deg, 2.0);
    EXPECT_EQ(ctx.euler.Zrot_deg, 0.0);
    EXPECT_EQ(ctx.euler.Xoff_cm, 0.0);
    EXPECT_EQ(ctx.euler.Zoff_cm, 0.0);
}

// Every value names its source: 21 is the plain section of display 2, 22 its backup, 120 its RT
// matrix and 220 its TRT matrix. Display 1 has neither a backup nor a TRT section.
const char kTwoDisplays[] =
    "[KalmanFilterParameters]\nforgetFactorD=0.25\n"
    "[Stereo_Matrix_1]\nXrot_deg=11\n"
    "[Stereo_Matrix_2]\nXrot_deg=21\n"
    "[Stereo_Matrix_2bak]\nXrot_deg=22\n"
    "[Stereo_Matrix_RT_1]\nR00=110\n"
    "[Stereo_Matrix_RT_2]\nR00=120\n"
    "[Stereo_Matrix_TRT_2]\nR00=220\n";

TEST_F(VaruConfig, TheDisplayIndexAndOptionChooseTheSections) {
    write(kTwoDisplays);
    struct Case {
        int index, option;
        double xrot, xrotBak, r00, forget;
    };
    const Case cases[] = {
        {2, kMatrixRt, 21, 22, 120, 0.25},
        {2, kMatrixTrt, 21, 22, 220, 0.25},
        {2, kMatrixEuler, 21, 22, 0, 0.25},
        {1, kMatrixRt, 11, 0, 110, 0.25},
        {0, kMatrixRt, 0, 0, 0, 0},  // no display link: the file is not read
    };
    for (const Case& c : cases) {
        // A new context for each case keeps values of the previous case from passing as loaded
        // ones.
        TrackerContext ctx;
        ctx.displayIndex = c.index;
        ctx.matrixOption = c.option;
        LoadVaruConfig(ctx, file_);
        EXPECT_EQ(ctx.euler.Xrot_deg, c.xrot) << c.index << c.option;
        EXPECT_EQ(ctx.eulerBackup.Xrot_deg, c.xrotBak) << c.index << c.option;
        EXPECT_EQ(ctx.rt.R[0][0], c.r00) << c.index << c.option;
        EXPECT_EQ(ctx.kalman.forgetFactorD, c.forget) << c.index << c.option;
    }
}

TEST_F(VaruConfig, MissingFileOrSectionsLogAndLeaveZeros) {
    TrackerContext ctx;
    ctx.displayIndex = 3;
    LoadVaruConfig(ctx, dir_ / "absent.cfg");
    // A file that was read gives 0.1 here, so zero shows that the Kalman loader left before
    // setting its constants.
    EXPECT_EQ(ctx.kalman.measNoiseX, 0.0);
    EXPECT_EQ(ctx.rt.R[0][0], 0.0);
    const std::vector<std::string> expected = {"Can't find varu.cfg(trans)\n", "Can't find varu.cfg(Kalman)\n",
                                               "Can't find varu.cfg(trans)\n", "Can't find varu.cfg(trans)\n"};
    EXPECT_EQ(lines_, expected);

    lines_.clear();
    write(kTwoDisplays);
    LoadVaruConfig(ctx, file_);  // index 3 has no sections of its own
    // The Kalman section does not depend on the index and is found this time, which leaves three
    // of the four messages.
    EXPECT_EQ(lines_.size(), 3u);
    EXPECT_EQ(ctx.kalman.forgetFactorD, 0.25);

    lines_.clear();
    // With displayIndex left unset the loader returns before looking for the file, so even a
    // missing one is not reported.
    TrackerContext none;
    LoadVaruConfig(none, dir_ / "absent.cfg");
    EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace ettobii
