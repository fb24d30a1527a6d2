// Lines per second on the whole road of a counter session, without pacing:
// 24-channel phase frames in the counter's binary format go into a device's
// ring buffer, and the session's report thread reads them through the source,
// interprets each line and hands it to the data management. The report thread
// does all the work, on one core; the benchmark's thread only feeds and waits.
// Target: at least 100,000 lines a second.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "devices/QZ_BaseDevice.h"
#include "devices/QZ_ReportEncoder.h"
#include "engine/QZ_Source.h"
#include "engine/QZ_ZMTQ_Routinen.h"
#include "foundation/LogUnit.h"
#include "sessions/App_UiDispatcher.h"
#include "sessions/VEL_DataManagement.h"
#include "sessions/VEL_Sessions.h"

namespace {

constexpr int kChannels = 24;
constexpr int kFramesPerBatch = 2000;  // well inside the 1 MiB ring
constexpr int kBatches = 8;

class TBenchDevice : public TQZ_BaseDevice {
 public:
  explicit TBenchDevice(int logId) : TQZ_BaseDevice(logId) {
    FDevType = QZ_CDC;
    FPortIsOpened = true;
    FBlockingIO = true;
  }
  void Feed(const std::string& bytes) { FReceiveBuffer->WriteAnsiString(bytes); }
  bool CheckDeviceClosed() override { return false; }
  void ClosePort() override { FPortIsOpened = false; }
  bool OpenPort(std::string&) override { return FPortIsOpened = true; }
  bool DeviceWrite(const std::string&) override { return true; }
};

// Batches of 1 ms phase frames, every channel a 10 MHz signal of its own
// offset; the phases go on from batch to batch.
std::vector<std::string> PhaseBatches() {
  const TQZ_CounterFrameEncoder encoder;
  std::vector<std::string> batches(kBatches);
  std::vector<double> phase(kChannels);
  for (int c = 0; c < kChannels; ++c) phase[static_cast<size_t>(c)] = 1000.0 * c;
  for (std::string& b : batches)
    for (int f = 0; f < kFramesPerBatch; ++f) {
      for (int c = 0; c < kChannels; ++c) phase[static_cast<size_t>(c)] += 10000.0 + 1e-6 * c;
      encoder.AppendDataReport(b, 0x0000, phase);
    }
  return batches;
}

void BM_SessionLines24Channels(benchmark::State& state) {
  static const std::vector<std::string> batches = PhaseBatches();
  TQueuedUiDispatcher ui;
  std::atomic<int64_t> lines{0};
  std::atomic<int64_t> target{0};
  auto session = std::make_unique<TQZSessionItem>(-1, 0, ui);
  session->SetOnMeasurement([&](int, const TVEL_DataManagement&) {
    // The last line of a batch wakes the feeding thread.
    if (lines.fetch_add(1, std::memory_order_relaxed) + 1 == target.load(std::memory_order_relaxed))
      ui.PostToUiThread([] {});
  });
  TSourceItem* src = Multi_GetSource(session->MultiId());
  auto dev = std::make_unique<TBenchDevice>(src->LogId());
  TBenchDevice* d = dev.get();
  src->SetActualDevice(std::move(dev), true);
  session->StartThread();

  size_t next = 0;
  for (auto _ : state) {
    target.store(target.load() + kFramesPerBatch);
    d->Feed(batches[next]);
    next = (next + 1) % batches.size();
    while (lines.load() < target.load()) ui.ServePendingCalls(std::chrono::milliseconds(100));
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines.load()), benchmark::Counter::kIsRate);
  session->CloseDevice();
}
BENCHMARK(BM_SessionLines24Channels)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
