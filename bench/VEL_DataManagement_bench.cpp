// Counter data management on its hot path: 24-channel phase report lines as
// the report processing writes them, each parsed, turned into phases,
// frequencies, offsets and phase differences, and laid out as the log texts
// for the multi-sampler and the data server. Target: at least 200,000 lines a
// second on one core, with no allocation per value once the texts have grown.
// Allocations are counted by the program's replaced global operator new
// (support/AllocationCounter.h).

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "sessions/App_SessionLinks.h"
#include "sessions/VEL_DataManagement.h"
#include "support/AllocationCounter.h"

namespace {

constexpr int kChannels = 24;
constexpr int kLines = 4096;

// Takes the texts without keeping them, as a sampler without open files does.
class TNullSampler : public TMultiSamplerLink {
 public:
  void AddStrings(int, int, const std::array<std::string, 4>& texts) override {
    bytes += texts[0].size() + texts[1].size() + texts[2].size();
  }
  void UpdateSession(int, int, const std::string&) override {}
  size_t bytes = 0;
};

class TNullServer : public TDataServerLink {
 public:
  void TcpReportLog(int, const std::string& text, int) override { bytes += text.size(); }
  size_t bytes = 0;
};

std::vector<std::string> MakeLines() {
  std::vector<std::string> lines;
  lines.reserve(kLines);
  char field[64];
  for (int f = 0; f < kLines; ++f) {
    std::string line = "0900";
    for (int ch = 0; ch < kChannels; ++ch) {
      const double v = 10000000.0 * f + 0.37 * ch + 0.000123 * f * (ch + 1);
      std::snprintf(field, sizeof field, ";%26.11f", v);
      line += field;
    }
    lines.push_back(line);
  }
  return lines;
}

void BM_DataManagementPhaseLines24Channels(benchmark::State& state) {
  const std::vector<std::string> lines = MakeLines();
  TNullSampler sampler;
  TNullServer server;
  TVEL_DataManagement dm(-1, 0);
  dm.SetLogDecimalSeparator('.');
  dm.SetMultiSampler(&sampler);
  dm.SetDataServer(&server);
  dm.SetLinCombMult(1, 1, 1);
  dm.SetLinCombMult(1, 2, -1);
  dm.SetLCenabled(1, true);
  // One pass first: the texts reach their full size.
  for (const std::string& l : lines) dm.ExtractData(l);

  uint64_t processed = 0;
  const vel_test::TAllocationScope counted;
  for (auto _ : state) {
    for (const std::string& l : lines) benchmark::DoNotOptimize(dm.ExtractData(l));
    processed += lines.size();
  }
  const uint64_t allocations = counted.Count();
  state.SetItemsProcessed(static_cast<int64_t>(processed));
  state.counters["allocs_per_line"] =
      benchmark::Counter(processed ? static_cast<double>(allocations) / processed : 0);
  benchmark::DoNotOptimize(sampler.bytes + server.bytes);
}
BENCHMARK(BM_DataManagementPhaseLines24Channels)->Unit(benchmark::kMillisecond);

}  // namespace
