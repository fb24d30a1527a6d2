// Throughput of the receive ring buffer between a transport thread writing 1 KiB
// pieces and a reader peeking and confirming 100-byte frames, as a device and
// its report reader use it.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "foundation/CircularBuffer.h"
#include "foundation/QZ_Event.h"

namespace {

constexpr size_t kFrameLen = 100;
constexpr size_t kPiece = 1024;
constexpr size_t kPerIteration = 64u << 20;  // bytes moved per iteration

// A stream of 100-byte frames ending in 0xBF, long enough to hand out 1 KiB
// pieces at any frame phase without copying.
std::string MakeStream() {
  std::string s;
  for (size_t f = 0; f < (kPiece + kFrameLen) / kFrameLen + 1; ++f) {
    for (size_t i = 0; i + 1 < kFrameLen; ++i) s.push_back(static_cast<char>((f + i) % 0x80));
    s.push_back('\xBF');
  }
  return s;
}

void BM_WriterReaderThroughput(benchmark::State& state) {
  const std::string stream = MakeStream();
  TEvent ev;
  auto buf = std::make_unique<TCircularBuffer>(-1, true, &ev);
  uint64_t checksum = 0;

  for (auto _ : state) {
    std::thread writer([&] {
      size_t phase = 0, written = 0;
      while (written < kPerIteration) {
        const std::string_view piece(stream.data() + phase, kPiece);
        if (buf->WriteAnsiString(piece)) {
          written += kPiece;
          phase = (phase + kPiece) % kFrameLen;
        } else {
          std::this_thread::yield();  // full: the reader makes room
        }
      }
    });
    uint8_t frame[kFrameLen];
    size_t read = 0;
    while (read < kPerIteration / kFrameLen * kFrameLen) {
      if (!buf->PeekInto(frame, kFrameLen)) {
        ev.WaitFor(200);
        continue;
      }
      checksum += frame[kFrameLen - 1];
      buf->ConfirmPeekedData(kFrameLen);
      read += kFrameLen;
    }
    writer.join();
    // What the writer added after the last whole frame.
    buf->ConfirmPeekedData(buf->Amount());
  }
  benchmark::DoNotOptimize(checksum);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}
BENCHMARK(BM_WriterReaderThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
