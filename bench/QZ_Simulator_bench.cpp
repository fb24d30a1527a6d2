// The simulator's cost per step with 24 channels in either wire format, and
// whether its timing thread keeps the wall-clock rate at 1 ms (1000 measurements
// a second; a fixed sleep after every step falls visibly short).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "devices/QZ_ReportGenerator.h"
#include "devices/QZ_Simulator.h"

namespace {

struct TCountingOutput : TQZ_ReportOutput {
  void Deliver(TQZ_SimReportKind, std::string_view bytes) override { total += bytes.size(); }
  uint64_t total = 0;
};

template <class TEncoder>
void BM_GeneratorStep24Channels(benchmark::State& state) {
  TQZ_ReportGenerator gen(1);
  gen.ApplyCommand(std::string(1, '\x20'));  // 1 ms
  gen.ApplyCommand(std::string(1, '\x30'));  // 24 channels
  const TEncoder encoder;
  TCountingOutput out;
  for (auto _ : state) gen.Step(encoder, out);
  state.SetBytesProcessed(static_cast<int64_t>(out.total));
}
BENCHMARK_TEMPLATE(BM_GeneratorStep24Channels, TQZ_SimulRecordEncoder);
BENCHMARK_TEMPLATE(BM_GeneratorStep24Channels, TQZ_CounterFrameEncoder);

// Measurements that reach the receive buffer in two seconds at 1 ms.
void BM_SimulatorPacingAt1ms(benchmark::State& state) {
  for (auto _ : state) {
    TQZ_SimulDevice dev(-1, 1);
    dev.SetBlockingIO(true);
    std::string msg;
    dev.OpenPort(msg);
    dev.DeviceWrite(std::string(1, '\x20'));
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(2);
    uint64_t data = 0;
    while (std::chrono::steady_clock::now() < end) {
      const std::string head = dev.PeekData(7);
      if (head.size() < 7) continue;
      const auto n = static_cast<uint8_t>(head[6]);
      const bool isData = static_cast<uint8_t>(head[3]) == 0xFB;
      const uint32_t size = isData ? 7u + 8u * n : 7u + n;
      if (dev.DeviceRead(size).empty()) continue;
      data += isData;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    dev.ClosePort();
    state.counters["measurements_per_s"] = static_cast<double>(data) / seconds;
  }
}
BENCHMARK(BM_SimulatorPacingAt1ms)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
