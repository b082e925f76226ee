// Micro-benchmarks of the per-sample work on the eye-data road, each on one
// thread: the weaving transform of every (platform, module) pair, the register
// words of one device refresh, and NOVIQVaru's pipeline step.
//
//   noviq_bench_micro                      the full run (Google Benchmark flags apply)
//   noviq_bench_micro --smoke              a few hundred iterations each: shows that
//                                          every benchmark still runs, figures unread
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "display/device/y6_regs.h"
#include "display/weaving/weave_params.h"
#include "display/weaving/weaving_transform.h"
#include "ettobii/pipeline.h"

namespace {

// Every pair the transform serves.
struct Pair {
  int platform;
  int module;
};
constexpr Pair kPairs[] = {{0, 0}, {0, 1}, {0, 5}, {1, 0}, {1, 1}, {2, 1},
                           {3, 2}, {3, 3}, {4, 0}, {5, 4}, {6, 1}};

void InitSets() {
  CC_Norlund_OpenCV::Init();
  CC_Norlund_Tobii::Init();
  CC_Norlund_Opalis::Init();
  CC_Morlen_OpenCV::Init();
  CC_Morlen_Tobii::Init();
  CC_Belcor_Tobii::Init();
  CC_Y6_DualCamera::Init();
  CC_Ferrow_OpenCV::Init();
  CC_Switchable_Tobii::Init();
  CC_Norlund_Tobii::LoadDefaults();
  CC_Norlund_Opalis::LoadDefaults();
  CC_Morlen_OpenCV::LoadDefaults();
}

void BM_WeavingTransform(benchmark::State& state) {
  static const bool once = (InitSets(), true);
  (void)once;
  const Pair p = kPairs[state.range(0)];
  FaceData face{};
  face.FACENUM = 1;
  face.EYETRACKID = p.module;
  face.FW = 120;
  face.FH = 130;
  int i = 0;
  for (auto _ : state) {
    // A viewer moving a little from sample to sample.
    const float dx = static_cast<float>(i++ % 64);
    face.LX = -30.0f + dx;
    face.RX = 30.0f + dx;
    face.LY = face.RY = 10.0f;
    face.LZ = face.RZ = 600.0f;
    face.MX = (face.LX + face.RX) / 2;
    face.MY = 10.0f;
    face.MZ = 600.0f;
    face.FX = 300 + static_cast<int>(dx);
    face.FY = 200;
    benchmark::DoNotOptimize(WeavingTransform(p.platform, p.module, face));
  }
  state.SetLabel("platform " + std::to_string(p.platform) + ", module " + std::to_string(p.module));
}
BENCHMARK(BM_WeavingTransform)->DenseRange(0, static_cast<int>(sizeof kPairs / sizeof kPairs[0]) - 1);

// The pitch and slant words of a refresh and the packed weave table of the
// first one.
void BM_RefreshRegisterWords(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    const double slant = -0.775824 + 0.0001 * (i % 100);
    const double pitch = 4.802202 + 0.0001 * (i++ % 50);
    int pitchRef = 0, slantRef = 0;
    uint16_t pw = 0, sw = 0;
    uint8_t sign = 0;
    benchmark::DoNotOptimize(
        tq_pitch_slant_regs(slant, pitch, 28, &pitchRef, &slantRef, 2.0, &pw, &sw, &sign, true));
    benchmark::DoNotOptimize(pw);
    benchmark::DoNotOptimize(sw);
    std::vector<uint8_t> packed = tq_pack_table(tq_weave_table(0, 0));
    benchmark::DoNotOptimize(packed.data());
  }
}
BENCHMARK(BM_RefreshRegisterWords);

// One sample through NOVIQVaru: display transform of both eyes, the three
// Kalman filters corrected and predicted, the eye record.
void BM_VaruPipelineStep(benchmark::State& state) {
  using namespace ettobii;
  TrackerContext ctx;
  double now = 100.0;
  ctx.clock = [&now] { return now; };
  BuildDisplayTransformFrom(ctx, nullptr);
  ctx.matrixOption = kMatrixTrt;
  ctx.rt.R[0][0] = 10;
  ctx.rt.R[1][1] = -10;
  ctx.rt.R[2][2] = -100;
  ctx.rt.T[2] = 400;
  ctx.kalman.procNoiseX = ctx.kalman.procNoiseY = ctx.kalman.procNoiseZ = 1;
  ctx.kalman.procNoiseDX = ctx.kalman.procNoiseDY = ctx.kalman.procNoiseDZ = 1;
  ctx.kalman.measNoiseX = ctx.kalman.measNoiseY = ctx.kalman.measNoiseZ = 0.1;
  ctx.kalman.measNoiseScaleX = ctx.kalman.measNoiseScaleY = ctx.kalman.measNoiseScaleZ = 1;
  ctx.kalman.predictionTime_s = 0.05;
  ctx.faceValid = 1;
  PipelineState st;
  CreateAxisFilters(ctx, st);
  int i = 0;
  for (auto _ : state) {
    const float d = 0.001f * static_cast<float>(i++ % 100);
    Point3 left{0.45f + d, 0.5f, 0.5f};
    Point3 right{0.55f + d, 0.5f, 0.5f};
    now += 0.001;  // 1 kHz tracker
    RunPipelineStep(ctx, st, left, right, now);
    EyeRecord r = MakeEyeRecord(ctx, st);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_VaruPipelineStep);

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::vector<char*> argvOut;
  std::string smokeIters = "--benchmark_min_time=0.0001";
  for (std::string& a : args) {
    if (a == "--smoke") {
      a = smokeIters;
    }
    argvOut.push_back(a.data());
  }
  int n = static_cast<int>(argvOut.size());
  benchmark::Initialize(&n, argvOut.data());
  if (benchmark::ReportUnrecognizedArguments(n, argvOut.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
