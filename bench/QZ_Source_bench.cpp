// Report lines per second of one source: 24-channel binary phase frames in the
// counter's format go through the ring buffer, the report reader, the report
// processing and Multi_GetReport, on one core.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "devices/QZ_BaseDevice.h"
#include "engine/QZ_Source.h"
#include "engine/QZ_ZMTQ_Routinen.h"
#include "foundation/QZ_Utils.h"

namespace {

class TBenchDevice : public TQZ_BaseDevice {
 public:
  explicit TBenchDevice(int logId) : TQZ_BaseDevice(logId) {
    FDevType = QZ_CDC;
    FPortIsOpened = true;
  }
  bool Feed(const std::string& bytes) { return FReceiveBuffer->WriteAnsiString(bytes); }
  bool CheckDeviceClosed() override { return false; }
  void ClosePort() override { FPortIsOpened = false; }
  bool OpenPort(std::string&) override { return FPortIsOpened = true; }
  bool DeviceWrite(const std::string&) override { return true; }
};

// 1000 frames of 24 phases each, every channel advancing like a 10 MHz signal.
std::string PhaseFrames() {
  std::string all;
  uint64_t m[24];
  for (int c = 0; c < 24; ++c) m[c] = (uint64_t{1} << 40) + static_cast<uint64_t>(c) * 977;
  for (int f = 0; f < 1000; ++f) {
    std::string body("\x00\x00", 2);  // phase, 1 ms
    for (int c = 0; c < 24; ++c) {
      m[c] = (m[c] + 0x2540BE4000ull + static_cast<uint64_t>(c)) & ((uint64_t{1} << 52) - 1);
      body.push_back(static_cast<char>(0x00 | ((m[c] >> 48) & 0x0F)));  // exponent 16
      for (int i = 5; i >= 0; --i) body.push_back(static_cast<char>((m[c] >> (8 * i)) & 0xFF));
    }
    all += QZ_BuildBinaryFrame(body);
  }
  return all;
}

void BM_SourceLines24Channels(benchmark::State& state) {
  static const std::string frames = PhaseFrames();
  const int id = Multi_AddSource();
  TSourceItem* src = Multi_GetSource(id);
  auto dev = std::make_unique<TBenchDevice>(src->LogId());
  TBenchDevice* d = dev.get();
  src->SetActualDevice(std::move(dev), false);
  char buf[QZ_TextBufferSize];
  int64_t lines = 0;
  for (auto _ : state) {
    d->Feed(frames);
    for (;;) {
      Multi_GetReport(id, buf, sizeof buf);
      if (!buf[0]) break;
      ++lines;
    }
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  Multi_CloseConnection(id);
}
BENCHMARK(BM_SourceLines24Channels)->Unit(benchmark::kMillisecond);

}  // namespace
