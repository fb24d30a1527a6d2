// The multi-sampler on its hot path: one definition over four counters of 24
// channels, phase values, fed as four 1 ms sessions of one device would feed
// it (a time stamp per counter every 1000 reports, then the reports in turn).
// Target: at least 200,000 lines a second on one core; the report buffers and
// the line reuse their strings, so the steady state does not allocate.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "logging/VEL_MultiSampler.h"
#include "sessions/App_SessionKinds.h"

namespace {

constexpr int kSources = 4;
constexpr int kChannels = 24;
constexpr int kReportsPerSecond = 1000;

class TBenchSource : public TSamplerSource {
 public:
  explicit TBenchSource(int index) : FIndex(index) {}
  int SessionIndex() const override { return FIndex; }
  int SessionType() const override { return stCounter; }
  uint32_t IntervalMs() const override { return 1; }
  uint32_t GetSerialNumber() const override { return 4711; }
  int ChannelCount() const override { return kChannels; }

 private:
  int FIndex;
};

// Counts what a log file would get, without the file.
class TCountingOutput : public TSamplerOutput {
 public:
  void NewFile(int, const TLogDefinition&, const std::vector<std::string>&) override {}
  void WriteLine(int, const std::string& line) override {
    ++Lines;
    Bytes += line.size();
  }
  void CloseFile(int, const std::string&) override {}
  void Warning(int, const std::string&) override {}
  int64_t Lines = 0;
  size_t Bytes = 0;
};

// A phase report as the data management hands it: sync flag, then one 26-wide column per channel.
std::array<std::string, 4> PhaseTexts(int source) {
  std::string value = "S";
  for (int c = 0; c < kChannels; ++c) {
    char col[32];
    std::snprintf(col, sizeof col, "%26.15e", 1.0e-9 * (source * 100 + c + 1));
    value += col;
  }
  return {value, "", "", ""};
}

void BM_MultiSampler_FourCountersPhase(benchmark::State& state) {
  std::vector<std::unique_ptr<TBenchSource>> sources;
  std::vector<TSamplerSource*> list;
  for (int s = 0; s < kSources; ++s) {
    sources.push_back(std::make_unique<TBenchSource>(s));
    list.push_back(sources.back().get());
  }
  TCountingOutput out;
  TVEL_MultiSampler sampler(-1);
  sampler.SetOutput(&out);
  sampler.UpdateSessionList(list);
  auto def = std::make_unique<TLogDefinition>();
  TLogEnabledArray all{};
  for (int c = 1; c <= kChannels; ++c) SetLogEnabled(all, 1, c, true);
  for (int s = 0; s < kSources; ++s) def->AddDefinition(std::make_unique<TSimpleLogDefinition>(s, all, ltPhase));
  def->FAddHeder = false;
  sampler.AddDefinition(std::move(def));

  std::array<std::array<std::string, 4>, kSources> texts;
  for (int s = 0; s < kSources; ++s) texts[static_cast<size_t>(s)] = PhaseTexts(s);
  int32_t second = 1000;
  int report = 0;
  for (auto _ : state) {
    if (report == 0) {
      ++second;
      for (int s = 0; s < kSources; ++s) sampler.AddTimeStamp(s, second);
    }
    for (int s = 0; s < kSources; ++s) sampler.AddStrings(s, ltPhase, texts[static_cast<size_t>(s)]);
    if (++report == kReportsPerSecond) report = 0;
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(out.Lines), benchmark::Counter::kIsRate);
  state.counters["lines/round"] =
      benchmark::Counter(static_cast<double>(out.Lines) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(out.Bytes));
}
BENCHMARK(BM_MultiSampler_FourCountersPhase);

}  // namespace
