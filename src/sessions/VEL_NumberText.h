#pragma once
// Number texts of the counter data that must read exactly as printf's "%.*f"
// and "%.7e" would, without printf: every line's frequency, offset and phase
// texts pass through here, so the usual cases scale by an exact power of ten
// and round; a value too close to a rounding tie for that to be certain takes
// the exact general conversion instead. Always '.' as separator; callers put
// in their own. Inline, so that a caller's fixed number of decimals unrolls.
//
// Threads: pure functions, any thread.

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "foundation/QZ_Digits.h"

namespace vel_number_text {

// Up to 10^23: the scientific texts scale by 10^(7 - e) with e down to -16.
inline constexpr double kPow10[24] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23};
// Scaled values below 1e11 carry an error under 2e-5; this margin is far above it.
inline constexpr double kTieMargin = 1e-3;
inline constexpr int kFastDecimals = 11;

// round(x) for 0 <= x < 2^53; false when x is too close to a tie to be sure.
inline bool RoundScaled(double x, uint64_t& out) {
  const uint64_t whole = static_cast<uint64_t>(x);  // truncation is floor here
  const double rest = x - static_cast<double>(whole);
  if (std::fabs(rest - 0.5) < kTieMargin) return false;
  out = whole + (rest > 0.5 ? 1 : 0);
  return true;
}

}  // namespace vel_number_text

// "%.*f" of v with `decimals` digits (0 ... 24) into [p, end); returns the end.
inline char* VEL_PutFixed(char* p, char* end, double v, int decimals) {
  using namespace vel_number_text;
  const double a = std::fabs(v);
  if (decimals <= kFastDecimals && a < 4.0e15) {
    uint64_t whole = static_cast<uint64_t>(a);
    uint64_t digits;
    if (RoundScaled((a - static_cast<double>(whole)) * kPow10[decimals], digits)) {
      if (digits == qz_digits::kPow10[decimals]) {
        whole += 1;
        digits = 0;
      }
      if (std::signbit(v)) *p++ = '-';
      p = QZ_PutUnsigned(p, whole);
      if (decimals > 0) {
        *p++ = '.';
        p = QZ_PutDigits(p, digits, decimals);
      }
      return p;
    }
  }
  const auto r = std::to_chars(p, end, v, std::chars_format::fixed, decimals);
  return r.ec == std::errc() ? r.ptr : p;
}

// "%.7e" of v into [p, end); returns the end.
inline char* VEL_PutScientific7(char* p, char* end, double v) {
  using namespace vel_number_text;
  const double a = std::fabs(v);
  if (a == 0 && !std::signbit(v)) {
    std::memcpy(p, "0.0000000e+00", 13);
    return p + 13;
  }
  if (std::isfinite(a) && a >= 1e-15 && a < 1e15) {
    // log10(2) times the binary exponent: at most one off, corrected below.
    const int bin = static_cast<int>((std::bit_cast<uint64_t>(a) >> 52) & 0x7FF) - 1023;
    int e = bin * 30103 / 100000 - (bin < 0 ? 1 : 0);
    // Eight significant digits: a * 10^(7 - e) in [1e7, 1e8).
    auto scaled = [&](int ex) {
      const int k = 7 - ex;
      return k >= 0 ? a * kPow10[k] : a / kPow10[-k];
    };
    double sc = scaled(e);
    while (sc < 1e7 && e > -16) sc = scaled(--e);
    while (sc >= 1e8 && e < 15) sc = scaled(++e);
    uint64_t digits;
    if (sc >= 1e7 && sc < 1e8 && RoundScaled(sc, digits)) {
      if (digits == 100000000ull) {
        digits = 10000000ull;
        ++e;
      }
      if (std::signbit(v)) *p++ = '-';
      *p++ = static_cast<char>('0' + digits / 10000000ull);
      *p++ = '.';
      p = QZ_PutDigits(p, digits % 10000000ull, 7);
      *p++ = 'e';
      *p++ = e < 0 ? '-' : '+';
      const int ae = e < 0 ? -e : e;
      return QZ_PutDigits(p, static_cast<uint64_t>(ae), ae >= 100 ? 3 : 2);
    }
  }
  const auto r = std::to_chars(p, end, v, std::chars_format::scientific, 7);
  return r.ec == std::errc() ? r.ptr : p;
}
