/*
 * Converts simulator records into the counter's report form for the archive. Non-measurement
 * records are passed through unchanged. Measurement values are re-encoded at the counter's value
 * size. Phase values get the simulator's wraps added, kept per channel in FLow and FHigh. The wrap
 * state is cleared whenever the masked header changes.
 */
#include "engine/QZ_SimulCounterForm.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "devices/QZ_CounterInterface.h"
#include "devices/QZ_ReportEncoder.h"

// Clamped to 1..16. For example, WrapBits 20 gives 3, a range of 2^20, and WrapBits 17 gives 0,
// which is clamped to 1, a range of 2^18.
int TQZ_SimulCounterForm::PhaseExponent(uint16_t header) {
  // A counter's phase runs modulo 2^(exponent + 17).
  return std::clamp(TQZ_SimulRecordEncoder::WrapBits(header) - 17, 1, 16);
}

void TQZ_SimulCounterForm::Reset() {
  FHeader = 0;
  FLow.fill(0);
  FHigh.fill(0);
}

std::string TQZ_SimulCounterForm::Convert(std::string_view record) {
  if (record.size() < 2) return {};
  const auto header = static_cast<uint16_t>((static_cast<uint8_t>(record[0]) << 8) |
                                            static_cast<uint8_t>(record[1]));
  if (!IsMeasurementHeader(header)) return std::string(record);

  // The top bit is masked, so a header that differs only in that bit keeps the wraps carried so
  // far.
  const auto h = static_cast<uint16_t>(header & 0x7FFF);
  if (h != FHeader) {
    // Another interval or mode: the earlier wraps say nothing of this one.
    FLow.fill(0);
    FHigh.fill(0);
    FHeader = h;
  }
  const size_t count = std::min<size_t>((record.size() - 2) / QZ_SimulValueSize, QZ_ValueChannels);
  // Mode bits 0 and 1 are the phase kinds. Any other kind gets no unwrapping and exponent 16.
  const bool phases = ((h >> 12) & 7) <= 1;
  const int exponent = phases ? PhaseExponent(h) : 16;
  const TQZ_CounterFrameEncoder encoder(static_cast<uint8_t>(exponent));
  const uint64_t simulRange = uint64_t{1} << TQZ_SimulRecordEncoder::WrapBits(h);
  const uint64_t counterRange = uint64_t{1} << (exponent + 17);

  std::string out(record.substr(0, 2));
  out.resize(2 + QZ_CounterValueSize * count);
  for (size_t i = 0; i < count; ++i) {
    uint64_t bits;
    std::memcpy(&bits, record.data() + 2 + QZ_SimulValueSize * i, sizeof bits);
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
    double v = std::bit_cast<double>(bits);
    if (phases && v >= 0) {
      // A value below the previous one counts as a simulator wrap. A first value never counts,
      // because FLow is 0. With WrapBits 17 the ranges are 2^17 and 2^18, so FHigh alternates 0,
      // 2^17, 0.
      if (FLow[i] > 0 && v < FLow[i]) FHigh[i] = (FHigh[i] + simulRange) % counterRange;
      FLow[i] = v;
      v += static_cast<double>(FHigh[i]);
    }
    encoder.EncodeValue(v, h, i, count, reinterpret_cast<uint8_t*>(out.data() + 2 + QZ_CounterValueSize * i));
  }
  return out;
}
