// The stability estimator of one channel: what a sample costs on the report
// thread (Add, which must not allocate), and what the display pays for all
// six deviations with their noise types and confidence bounds (Compute) once
// 2^24 samples have filled 23 octaves.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "sessions/VEL_Stability.h"
#include "support/AllocationCounter.h"

namespace {

constexpr size_t kBatch = 65536;

std::vector<double> Noise(unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> g;
  std::vector<double> v(kBatch);
  for (double& x : v) x = 1e-11 * g(gen);
  return v;
}

void BM_StabilityAdd(benchmark::State& state) {
  const auto input = state.range(0) ? TVEL_StabInput::Phase : TVEL_StabInput::Frequency;
  const std::vector<double> y = Noise(1);
  TVEL_Stability st(1e-3, input);
  double ramp = 0;
  for (int r = 0; r < (1 << 22) / static_cast<int>(kBatch); ++r)  // the octaves up to 2^20 in use
    for (double v : y) st.Add(v + (ramp += 1e-9));
  uint64_t added = 0;
  const vel_test::TAllocationScope counted;
  for (auto _ : state) {
    for (double v : y) st.Add(v + (ramp += 1e-9));  // a phase ramp, or a frequency drift
    added += y.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(added));
  state.counters["allocs_per_add"] = benchmark::Counter(added ? static_cast<double>(counted.Count()) / added : 0);
  state.counters["levels"] = static_cast<double>(st.Compute(TVEL_StabKind::Oadev).size());
}
BENCHMARK(BM_StabilityAdd)->ArgName("phase")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_StabilityComputeAllKinds(benchmark::State& state) {
  static const TVEL_Stability* filled = [] {
    auto* st = new TVEL_Stability(1e-3, TVEL_StabInput::Frequency);
    const std::vector<double> y = Noise(2);
    for (int r = 0; r < (1 << 24) / static_cast<int>(kBatch); ++r)
      for (double v : y) st->Add(v);
    return st;
  }();
  size_t points = 0;
  for (auto _ : state) {
    for (TVEL_StabKind kind : {TVEL_StabKind::Adev, TVEL_StabKind::Oadev, TVEL_StabKind::Mdev, TVEL_StabKind::Tdev,
                               TVEL_StabKind::Hdev, TVEL_StabKind::Ohdev}) {
      const std::vector<TVEL_StabPoint> pts = filled->Compute(kind);
      points += pts.size();
      benchmark::DoNotOptimize(pts.data());
    }
  }
  state.counters["points"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StabilityComputeAllKinds)->Unit(benchmark::kMicrosecond);

}  // namespace
