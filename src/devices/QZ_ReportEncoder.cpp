#include "devices/QZ_ReportEncoder.h"

#include "devices/QZ_CounterInterface.h"
#include "foundation/QZ_Utils.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace {

constexpr uint64_t kMantissaLimit = uint64_t{1} << 52;
constexpr uint64_t kMantissaMask = kMantissaLimit - 1;

// Scaling of the 7-byte values by interval index (plus 14 with header bit 1),
// as the receiver applies it: exponent offset and divisor.
constexpr std::array<int, 21> kExpoOffset = {0,  1,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                             13, 14, 15, 8,  15, 15, 15, 15, 15, 15};
constexpr std::array<double, 21> kDivisor = {1,     2,     5,     10,    20,    50,   100,
                                             200,   500,   1000,  2000,  5000,  10000, 20000,
                                             250,   25000, 25000, 25000, 31250, 31250, 31250};

size_t IntervalIdx(uint16_t header) {
  const size_t idx = ((header >> 8) & 0xF) + ((header & 2) ? 14 : 0);
  return idx < kExpoOffset.size() ? idx : kExpoOffset.size() - 1;
}

void PutValue(uint8_t* out7, int exponent, uint64_t m) {
  out7[0] = static_cast<uint8_t>(((exponent & 0xF) << 4) | ((m >> 48) & 0xF));
  out7[1] = static_cast<uint8_t>(m >> 40);
  out7[2] = static_cast<uint8_t>(m >> 32);
  out7[3] = static_cast<uint8_t>(m >> 24);
  out7[4] = static_cast<uint8_t>(m >> 16);
  out7[5] = static_cast<uint8_t>(m >> 8);
  out7[6] = static_cast<uint8_t>(m);
}

constexpr double kExactLimit = 0x1p52;  // from here on every double is whole

// std::round for 0 <= x < 2^52 as an integer, without the library call and
// without a branch: x less its whole part is exact there.
uint64_t RoundSmall(double x) {
  const auto whole = static_cast<int64_t>(x);
  return static_cast<uint64_t>(whole) + (x - static_cast<double>(whole) >= 0.5);
}

// 2^k for k = 0..15: the factors ldexp would apply, exact as they are.
constexpr std::array<double, 16> kPow2 = {1,    2,    4,    8,     16,    32,    64,    128,
                                          256,  512,  1024, 2048,  4096,  8192,  16384, 32768};

// Smallest exponent 1..16 whose mantissa for `magnitude` stays below `limit`:
// the finest resolution the value allows. scaleAt16 is the factor at exponent 16.
void FitExponent(double magnitude, double scaleAt16, uint64_t limit, int& exponent,
                 uint64_t& m) {
  // limit is at most 2^52: a rounded value below it is one below 2^52.
  for (int e = 1; e <= 16; ++e) {
    const double x = magnitude * (scaleAt16 * kPow2[16 - e]);
    if (!(x < kExactLimit)) continue;
    const uint64_t r = RoundSmall(x);
    if (r < limit) {
      exponent = e;
      m = r;
      return;
    }
  }
  exponent = 16;  // out of range: the largest value the format has
  m = limit - 1;
}

// What the 7-byte values of a report with one header have in common, worked
// out once per report.
struct TValueScale {
  TValueScale(uint16_t header, int phaseExponent) {
    mode = (header >> 12) & 7;
    average = (header & 0x1000) != 0;
    const size_t idx = IntervalIdx(header);
    // Factor from value to mantissa at exponent 16 for phases (and differences):
    // value = m · 2^(e−35), averaged m · 2^(e+offset−35) / divisor.
    const double phaseScale =
        average ? std::ldexp(kDivisor[idx], 19 - kExpoOffset[idx]) : std::ldexp(1.0, 19);
    switch (mode) {
      case 0:
      case 1:
        // The counter's phase runs modulo 2^(e+17); the receiver adds the wraps back.
        exponent = phaseExponent;
        range = std::ldexp(1.0, exponent + 17);
        scale = std::ldexp(phaseScale, 16 - exponent);
        break;
      case 2:
      case 3: {
        // value = m · 2^(e−35) / divisor, averaged m · 2^(e+offset−35) / divisor².
        const double d = kDivisor[idx];
        scale = average ? std::ldexp(d * d, 19 - kExpoOffset[idx]) : std::ldexp(d, 19);
        break;
      }
      case 4:
      case 5:
        scale = phaseScale;
        firstScale = average ? std::ldexp(1.0, 19) : phaseScale;
        break;
      default: break;
    }
  }

  int mode;
  bool average;
  int exponent = 16;  // phases: the fixed exponent
  double range = 0;   // phases: where they wrap
  double scale = 1;
  // Differences: the first channel of an averaged multi-channel report.
  double firstScale = 1;
};

void EncodeScaled(const TValueScale& s, double v, size_t channel, size_t channelCount,
                  uint8_t* out7) {
  if (!std::isfinite(v)) v = 0;
  switch (s.mode) {
    case 0:
    case 1: {
      double p = v;  // mostly sent within the range already
      if (!(v >= 0 && v < s.range)) {
        p = std::fmod(v, s.range);
        if (p < 0) p += s.range;
      }
      const double x = p * s.scale;
      uint64_t m = x < kExactLimit ? RoundSmall(x) : static_cast<uint64_t>(std::round(x));
      if (!s.average) m &= kMantissaMask;  // rounding up to the range is a wrap to 0
      PutValue(out7, s.exponent, m < kMantissaLimit ? m : kMantissaMask);
      break;
    }
    case 2:
    case 3: {
      int e = 1;
      uint64_t m = 0;
      FitExponent(v > 0 ? v : 0, s.scale, kMantissaLimit, e, m);
      PutValue(out7, e, m);
      break;
    }
    case 4:
    case 5: {
      // Signed 52-bit mantissa; the first channel of an averaged multi-channel
      // report is scaled without averaging.
      const double scale = (channel == 0 && channelCount > 1) ? s.firstScale : s.scale;
      int e = 1;
      uint64_t m = 0;
      FitExponent(std::fabs(v), scale, kMantissaLimit >> 1, e, m);
      if (v < 0) m = (kMantissaLimit - m) & kMantissaMask;
      PutValue(out7, e, m);
      break;
    }
    default: {
      // Raw counter words: the value as a 48-bit number in bytes 0..5.
      const double r = std::round(v);
      const uint64_t m =
          r <= 0 ? 0 : (r >= 281474976710655.0 ? 0xFFFFFFFFFFFFull : static_cast<uint64_t>(r));
      for (int i = 0; i < 6; ++i) out7[i] = static_cast<uint8_t>(m >> (8 * (5 - i)));
      out7[6] = 0;
      break;
    }
  }
}

}  // namespace

// --- simulator records -----------------------------------------------------------

int TQZ_SimulRecordEncoder::WrapBits(uint16_t header) {
  const uint64_t ms = std::max<uint32_t>(RateIntervalMs(static_cast<uint8_t>((header >> 8) & 0xF)), 1);
  constexpr uint64_t kPeriodsPerMs = 20000;  // 20 MHz
  return std::bit_width(kPeriodsPerMs * ms - 1);
}

bool TQZ_SimulRecordEncoder::AppendCommandReport(std::string& out, uint16_t code,
                                                 std::string_view payload) const {
  if (payload.size() > 255) return false;
  const char head[] = {static_cast<char>(kMarker),         static_cast<char>(kMarker),
                       static_cast<char>(kMarker),         static_cast<char>(kCommandMarker),
                       static_cast<char>(code >> 8),       static_cast<char>(code),
                       static_cast<char>(payload.size())};
  out.append(head, sizeof head);
  out.append(payload);
  return true;
}

bool TQZ_SimulRecordEncoder::AppendDataReport(std::string& out, uint16_t header,
                                              std::span<const double> values) const {
  if (values.size() > 255) return false;
  const char head[] = {static_cast<char>(kMarker),   static_cast<char>(kMarker),
                       static_cast<char>(kMarker),   static_cast<char>(kMarker),
                       static_cast<char>(header >> 8), static_cast<char>(header),
                       static_cast<char>(values.size())};
  const size_t at = out.size();
  out.resize(at + sizeof head + 8 * values.size());
  char* p = out.data() + at;
  std::memcpy(p, head, sizeof head);
  p += sizeof head;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, values.data(), 8 * values.size());
  } else {
    for (double v : values) {
      const uint64_t bits = std::bit_cast<uint64_t>(v);
      for (int i = 0; i < 8; ++i) *p++ = static_cast<char>(bits >> (8 * i));
    }
  }
  return true;
}

// --- counter frames ----------------------------------------------------------------

TQZ_CounterFrameEncoder::TQZ_CounterFrameEncoder(uint8_t phaseExponent, TQZ_FrameStyle style)
    : FPhaseExponent(phaseExponent >= 1 && phaseExponent <= 16 ? phaseExponent : 16), FStyle(style) {}

bool TQZ_CounterFrameEncoder::AppendFrame(std::string& out, std::string_view body) {
  return QZ_AppendBinaryFrame(out, body);
}

bool TQZ_CounterFrameEncoder::Frame(std::string& out, std::string_view body) const {
  return FStyle == TQZ_FrameStyle::Serial ? QZ_AppendSerialFrame(out, body) : QZ_AppendBinaryFrame(out, body);
}

bool TQZ_CounterFrameEncoder::AppendCommandReport(std::string& out, uint16_t code,
                                                  std::string_view payload) const {
  std::array<char, kMaxBody> body;
  if (payload.size() + 2 > body.size()) return false;
  body[0] = static_cast<char>(code >> 8);
  body[1] = static_cast<char>(code);
  payload.copy(body.data() + 2, payload.size());
  return Frame(out, std::string_view(body.data(), payload.size() + 2));
}

bool TQZ_CounterFrameEncoder::AppendDataReport(std::string& out, uint16_t header,
                                               std::span<const double> values) const {
  std::array<char, kMaxBody> body;
  const size_t len = 2 + kValueSize * values.size();
  if (len > body.size()) return false;
  body[0] = static_cast<char>(header >> 8);
  body[1] = static_cast<char>(header);
  const TValueScale scale(header, FPhaseExponent);
  for (size_t i = 0; i < values.size(); ++i)
    EncodeScaled(scale, values[i], i, values.size(),
                 reinterpret_cast<uint8_t*>(body.data() + 2 + kValueSize * i));
  return Frame(out, std::string_view(body.data(), len));
}

void TQZ_CounterFrameEncoder::EncodeValue(double v, uint16_t header, size_t channel,
                                          size_t channelCount, uint8_t* out7) const {
  EncodeScaled(TValueScale(header, FPhaseExponent), v, channel, channelCount, out7);
}
