// The whole road of a counter session fed from a recording, and beside it the
// same road fed by the simulator.
//
// BM_SessionReplay24Channels: a recording of a 24-channel counter at 1 ms
// (binary frames as a USB counter sends them, made here with the report
// generator and the frame encoder, as the test counter writes them) replayed
// without pacing. The session opens the file by its name, its report thread
// loads the file into the receive buffer, frames, turns every report into its
// line and hands it to the data management, until the end of the file ends
// the thread. One iteration is one whole replay, opening and closing included.
// Target: at least 100,000 measurement lines a second, as for the session fed
// from memory (BM_SessionLines24Channels).
//
// BM_SessionDemoData1ms24Channels: a session on "DemoData" at 1 ms with 24
// channels. Its lines per second are the simulator's pace (1000); the figure
// to watch is the process's CPU share of one core while it runs.

#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "devices/QZ_CounterInterface.h"
#include "devices/QZ_ReportEncoder.h"
#include "devices/QZ_ReportGenerator.h"
#include "engine/QZ_ZMTQ_Routinen.h"
#include "sessions/App_UiDispatcher.h"
#include "sessions/VEL_DataManagement.h"
#include "sessions/VEL_Sessions.h"
#include "support/TempDir.h"

namespace {

constexpr int kChannels = 24;
// Seconds of measurement in the recording: 600,000 lines at 1 ms (about 115 MB),
// so that one replay runs well over a second even at three times the target.
constexpr uint64_t kRecordedSeconds = 600;
constexpr auto kDemoWindow = std::chrono::seconds(3);

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Writes the frames to the file in pieces and counts the measurements.
class TRecordingWriter final : public TQZ_ReportOutput {
 public:
  explicit TRecordingWriter(std::FILE* f) : FFile(f) { FBuffer.reserve(kChunk + 4096); }
  void Deliver(TQZ_SimReportKind kind, std::string_view bytes) override {
    FBuffer.append(bytes);
    ++Reports;
    if (kind == srData) ++Measurements;
    if (FBuffer.size() >= kChunk) Flush();
  }
  void Flush() {
    if (!FBuffer.empty() && std::fwrite(FBuffer.data(), 1, FBuffer.size(), FFile) != FBuffer.size())
      Failed = true;
    Bytes += FBuffer.size();
    FBuffer.clear();
  }
  uint64_t Reports = 0;
  uint64_t Measurements = 0;
  uint64_t Bytes = 0;
  bool Failed = false;

 private:
  static constexpr size_t kChunk = 1 << 20;
  std::FILE* FFile;
  std::string FBuffer;
};

struct TRecording {
  std::string Path;  // empty when it could not be written
  uint64_t Reports = 0;  // a digital-input report comes with every measurement at 1 ms
  uint64_t Measurements = 0;
  uint64_t Bytes = 0;
};

TRecording WriteRecording(const std::string& folder) {
  TRecording r;
  if (folder.empty()) return r;
  const std::string path = folder + "/counter_usb_24ch_1ms.bin";
  TQZ_ReportGenerator gen(1);
  gen.ApplyCommand(CmdTransmitChannels(0));  // all 24
  gen.ApplyCommand(CmdRate(0));              // 1 ms
  const TQZ_CounterFrameEncoder encoder(16, TQZ_FrameStyle::Binary);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return r;
  TRecordingWriter out(f);
  const uint64_t steps = kRecordedSeconds * 1000 / gen.StepWaitMs();
  for (uint64_t i = 0; i < steps; ++i) gen.Step(encoder, out);
  out.Flush();
  if (std::fclose(f) != 0 || out.Failed) return r;
  r.Path = path;
  r.Reports = out.Reports;
  r.Measurements = out.Measurements;
  r.Bytes = out.Bytes;
  return r;
}

void BM_SessionReplay24Channels(benchmark::State& state) {
  const vel_test::TTempDir tmp("vel_replaybench");
  const TRecording rec = WriteRecording(tmp.path);
  if (rec.Path.empty()) {
    state.SkipWithError("the recording could not be written");
    return;
  }
  Multi_SetReplayPaced(false);

  TQueuedUiDispatcher ui;
  std::atomic<int64_t> lines{0};
  auto session = std::make_unique<TQZSessionItem>(-1, 0, ui);
  session->SetOpenParams(rec.Path, -1, "", clAqua);
  session->SetOnMeasurement([&](int, const TVEL_DataManagement&) { lines.fetch_add(1, std::memory_order_relaxed); });

  int64_t total = 0;
  double cpu = 0;
  for (auto _ : state) {
    lines.store(0);
    const double cpu0 = ProcessCpuSeconds();
    const std::string error = session->OpenDevice();
    if (!error.empty()) {
      state.SkipWithError(("OpenDevice: " + error).c_str());
      break;
    }
    // The end of the file ends the report thread; its end reaches us as a UI call.
    while (session->IsRunning()) ui.ServePendingCalls(std::chrono::milliseconds(100));
    session->CloseDevice();
    cpu += ProcessCpuSeconds() - cpu0;
    total += lines.load();
    if (lines.load() != static_cast<int64_t>(rec.Measurements)) {
      state.SkipWithError(("replayed " + std::to_string(lines.load()) + " of " +
                           std::to_string(rec.Measurements) + " measurements")
                              .c_str());
      break;
    }
  }
  Multi_SetReplayPaced(true);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(rec.Bytes));
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["reports/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(rec.Reports), benchmark::Counter::kIsRate);
  if (total > 0) state.counters["cpu_us/line"] = 1e6 * cpu / static_cast<double>(total);
}
BENCHMARK(BM_SessionReplay24Channels)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SessionDemoData1ms24Channels(benchmark::State& state) {
  TQueuedUiDispatcher ui;
  std::atomic<int64_t> lines{0};
  auto session = std::make_unique<TQZSessionItem>(-1, 0, ui);
  session->SetOpenParams("DemoData", -1, "", clAqua);
  session->SetDemoSetup(kChannels, 0, 0);  // phase, 1 ms
  session->SetOnMeasurement([&](int, const TVEL_DataManagement&) { lines.fetch_add(1, std::memory_order_relaxed); });
  const std::string error = session->OpenDevice();
  if (!error.empty()) {
    state.SkipWithError(("OpenDevice: " + error).c_str());
    return;
  }
  // The simulator starts at its defaults; counted from when the session's set-up
  // (channels, then mode and rate) has taken hold.
  const auto settleEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (session->IntervalIndex() != 0 && std::chrono::steady_clock::now() < settleEnd)
    ui.ServePendingCalls(std::chrono::milliseconds(10));
  if (session->IntervalIndex() != 0) {
    session->CloseDevice();
    state.SkipWithError("the simulator did not take the 1 ms rate");
    return;
  }
  const auto warmEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < warmEnd) ui.ServePendingCalls(std::chrono::milliseconds(50));

  int64_t counted = 0;
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const int64_t lines0 = lines.load();
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + kDemoWindow;
    while (std::chrono::steady_clock::now() < end) ui.ServePendingCalls(std::chrono::milliseconds(100));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += ProcessCpuSeconds() - cpu0;
    counted += lines.load() - lines0;
  }
  session->CloseDevice();
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(counted), benchmark::Counter::kIsRate);
  if (wall > 0) state.counters["cpu_%_core"] = 100.0 * cpu / wall;
  if (counted > 0) state.counters["cpu_us/line"] = 1e6 * cpu / static_cast<double>(counted);
}
BENCHMARK(BM_SessionDemoData1ms24Channels)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
