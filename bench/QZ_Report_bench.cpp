// Report reader on its hot path: 24-channel binary measurement frames (header
// word and 24 seven-byte values, as a counter sends them over USB) cut out of a
// device's ring buffer through GetReport. Target: at least a million frames a
// second on one core.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>

#include "devices/QZ_BaseDevice.h"
#include "devices/QZ_ReportEncoder.h"
#include "engine/QZ_Report.h"
#include "foundation/CircularBuffer.h"

namespace {

constexpr int kChannels = 24;
constexpr int kFramesPerBatch = 4096;

// A CDC device whose ring buffer the benchmark fills directly.
class TBenchDevice : public TQZ_BaseDevice {
 public:
  TBenchDevice() : TQZ_BaseDevice(-1) {
    FDevType = QZ_CDC;
    FPortIsOpened = true;
  }
  bool Feed(std::string_view bytes) { return FReceiveBuffer->WriteAnsiString(bytes); }
  bool CheckDeviceClosed() override { return false; }
  void ClosePort() override {}
  bool OpenPort(std::string&) override { return true; }
  bool DeviceWrite(const std::string&) override { return true; }
};

// Phase values of 24 channels at 1 s, escapes included where the values give them.
std::string MakeBatch(int frames) {
  const TQZ_CounterFrameEncoder encoder;
  std::array<double, kChannels> values{};
  std::string batch;
  for (int f = 0; f < frames; ++f) {
    for (int ch = 0; ch < kChannels; ++ch) values[ch] = 10000000.0 * (ch + 1) + 0.000123 * f + 0.37 * ch;
    encoder.AppendDataReport(batch, 0x0900, values);
  }
  return batch;
}

void BM_UsbFrames24Channels(benchmark::State& state) {
  const std::string batch = MakeBatch(kFramesPerBatch);
  TBenchDevice device;
  TQZ_ReportDevice reader(&device);
  TQZ_ReportResult result;
  result.Report.reserve(512);
  int64_t frames = 0;
  for (auto _ : state) {
    device.Feed(batch);
    for (int i = 0; i < kFramesPerBatch; ++i) {
      if (reader.GetReport(result) != QZ_No_Err || result.Report.size() != 2 + 7 * kChannels) {
        state.SkipWithError("frame not read");
        return;
      }
      benchmark::DoNotOptimize(result.Report.data());
    }
    frames += kFramesPerBatch;
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(static_cast<int64_t>(batch.size() / kFramesPerBatch) * frames);
}
BENCHMARK(BM_UsbFrames24Channels);

}  // namespace
