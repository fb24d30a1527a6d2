/*
 * Turns the value bytes of counter reports and simulator records into text fields of a report
 * line. Decode7 splits a 7-byte value into exponent and mantissa. Each mode picks a shift and a
 * divisor from the header's interval index and builds a denominator, and ExactSplit computes the
 * integer part and the rounded fraction in 128-bit integers. AppendValueField then lays the field
 * out. Phases carry a TPhaseUnwrap per channel that the caller keeps between reports, so values
 * must arrive in order for the wrap count to hold.
 */
#include "engine/QZ_ProcessReport.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "devices/QZ_ReportEncoder.h"
#include "foundation/QZ_Digits.h"
#include "foundation/QZ_Utils.h"

namespace {

using u128 = unsigned __int128;

// Fraction digits by exponent 1..16 (index 0 unused).
constexpr int kDecimals[17] = {0, 11, 11, 11, 10, 10, 10, 9, 9, 9, 8, 8, 8, 7, 7, 7, 7};
// Exponent offset and divisor of averaged values, by interval index 0..20.
constexpr int kExpoOffset[21] = {0,  1,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                 13, 14, 15, 8,  15, 15, 15, 15, 15, 15};
constexpr uint32_t kDivisor[21] = {1,    2,    5,     10,    20,    50,    100,
                                   200,  500,  1000,  2000,  5000,  10000, 20000,
                                   250,  25000, 25000, 25000, 31250, 31250, 31250};
constexpr uint64_t kMask62 = (uint64_t{1} << 62) - 1;

using qz_digits::kPow10;

// Indexes beyond the tables (extended intervals above 20) use the last entry.
int TableIndex(uint32_t header) {
  // QZ_ValueIndex can reach 29 (bits 11..8 up to 15, plus 14), so larger indexes are clamped
  // before any table lookup.
  const int idx = QZ_ValueIndex(header);
  return idx > 20 ? 20 : idx;
}

bool Average(uint32_t header) { return (header & 0x1000) != 0; }

struct TValue7 {
  int e;           // 1..16
  int nibble;      // mantissa bits 51..48
  uint64_t m;      // 52-bit mantissa
};

// Example: bytes 30 00 00 00 00 00 01 give e = 3 and m = 1; a high nibble of 0 stands for exponent
// 16.
TValue7 Decode7(const uint8_t* p) {
  TValue7 v;
  v.e = p[0] >> 4;
  if (v.e == 0) v.e = 16;
  v.nibble = p[0] & 0x0F;
  v.m = static_cast<uint64_t>(v.nibble);
  for (int i = 1; i < 7; ++i) v.m = (v.m << 8) | p[i];
  return v;
}

// m / den split into an integer part and `decimals` rounded fraction digits.
void ExactSplit(u128 m, u128 den, int decimals, uint64_t& intPart, uint64_t& fraction) {
  const u128 scale = kPow10[decimals];
  u128 ip, f;
  // Rounds half up, as floor((2·r·10^d + den) / (2·den)). Example: m = 3, den = 2, d = 1 gives ip
  // 1, r 1 and f = 22 >> 2 = 5, that is 1.5.
  if ((den & (den - 1)) == 0) {
    // A power of two (every value that is not an average): shifts only.
    const uint64_t lo = static_cast<uint64_t>(den), hi = static_cast<uint64_t>(den >> 64);
    const int s = lo ? std::countr_zero(lo) : 64 + std::countr_zero(hi);
    ip = m >> s;
    const u128 r = m & (den - 1);
    f = (r * scale * 2 + den) >> (s + 1);
  } else {
    ip = m / den;
    const u128 r = m % den;
    f = (r * scale * 2 + den) / (den * 2);
  }
  // Rounding can reach 10^d, which carries into the integer part: m = 2, den = 3, d = 0 gives f =
  // 1, so ip becomes 1 and f becomes 0.
  if (f >= scale) {
    f -= scale;
    ++ip;
  }
  intPart = static_cast<uint64_t>(ip);
  fraction = static_cast<uint64_t>(f);
}

// Denominator of m * 2^shift / div with shift <= 0.
u128 Denominator(int shift, u128 div) { return div << (-shift); }

// Exact decimal split of a finite double's magnitude.
void SplitDouble(double v, int decimals, uint64_t& intPart, uint64_t& fraction) {
  intPart = 0;
  fraction = 0;
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t M = bits & ((uint64_t{1} << 52) - 1);
  if (biased == 0x7FF || (biased == 0 && M == 0)) return;  // not finite, or zero
  // |v| = M * 2^shift with M below 2^53 (subnormals have no hidden bit).
  int shift;
  // Subnormals keep M as it is at the smallest exponent; normals get the hidden bit, so M lies in
  // 2^52..2^53-1.
  if (biased == 0) {
    shift = -1074;
  } else {
    M |= uint64_t{1} << 52;
    shift = biased - 1075;
  }
  if (shift >= 0) {
    // A normal M shifted by 12 or more reaches 2^64, so the integer part saturates.
    if (shift > 11) {  // 2^64 and above: no fraction left anyway
      intPart = UINT64_MAX;
      return;
    }
    intPart = M << shift;
    return;
  }
  // Exponents below -120 leave the value as zero instead of building a larger denominator.
  if (-shift > 120) return;
  ExactSplit(M, u128{1} << (-shift), decimals, intPart, fraction);
}

}  // namespace

int QZ_ValueIndex(uint32_t header) {
  int idx = static_cast<int>((header >> 8) & 0xF);
  if (header & 0x2) idx += 14;
  return idx;
}

void AppendValueField(std::string& line, bool negative, uint64_t intPart, uint64_t fraction,
                      int decimals, char decSep) {
  // Built backwards from the end: fraction, separator, integer digits, sign, blanks, ";".
  const int width = 25 - decimals;  // room of the integer part
  char buf[96];
  char* const end = buf + sizeof buf;
  char* p = end - decimals;
  QZ_PutDigits(p, fraction, decimals);
  *--p = decSep;
  char* const intEnd = p;
  p = QZ_PutUnsignedBefore(intEnd, intPart);
  // Cut at the left end when too long; the sign stays.
  const int room = std::max(width - (negative ? 1 : 0), 0);
  if (intEnd - p > room) p = intEnd - room;
  if (negative) *--p = '-';
  const ptrdiff_t pad = p - (intEnd - width);
  if (pad > 0) {
    p -= pad;
    std::memset(p, ' ', static_cast<size_t>(pad));
  }
  *--p = ';';
  line.append(p, static_cast<size_t>(end - p));
}

void PhaseValues(std::string& line, const uint8_t* values, int count, uint32_t header,
                 TPhaseUnwrap& st, char decSep) {
  const int idx = TableIndex(header);
  const bool avg = Average(header);
  for (int i = 0; i < count && i < QZ_ValueChannels; ++i) {
    const TValue7 v = Decode7(values + QZ_CounterValueSize * i);
    // Non-averaged values get shift e - 35 (at most -19) and averaged ones add the table offset
    // (at most -4), so Denominator always receives a shift below zero.
    const int shift = avg ? v.e + kExpoOffset[idx] - 35 : v.e - 35;
    const u128 den = Denominator(shift, avg ? kDivisor[idx] : 1);
    const double s = static_cast<double>(static_cast<long double>(v.m) /
                                         static_cast<long double>(den));

    const double p = st.Low[i];
    // Low starts at 0, so a channel's first value only sets the state. When the new value falls
    // below the last one, 2^(e+16) or 2^(e+17) is added to High, chosen by how the exponent moved.
    // A rise of more than 2^(e+16) after a larger exponent takes that amount back. When the
    // exponent shrank, bits 3..2 of the previous nibble and bit 3 of the new one pick the amount.
    if (p > 0) {
      const int pe = st.ExpoAlt[i];
      const int e = v.e;
      auto W = [](int k) { return uint64_t{1} << k; };
      uint64_t& hi = st.High[i];
      if (pe < e) {
        if (p > s) hi = (hi + W(e + 16)) & kMask62;
        if (s > p + std::ldexp(1.0, e + 16)) hi = (hi - W(e + 16)) & kMask62;
      } else if (pe == e) {
        if (p > s) hi = (hi + W(e + 17)) & kMask62;
      } else if (p > s) {
        const bool bit3 = (v.nibble & 0x8) != 0;
        switch (st.NumAlt[i] & 0xC) {
          case 4:
            if (!bit3) hi = (hi + W(e + 17)) & kMask62;
            break;
          case 8:
            hi = (hi + W(e + 17)) & kMask62;
            break;
          case 12:
            hi = (hi + W(bit3 ? e + 17 : e + 18)) & kMask62;
            break;
          default:
            break;
        }
      }
    }
    st.Low[i] = s;
    st.ExpoAlt[i] = v.e;
    st.NumAlt[i] = v.nibble;

    const int d = kDecimals[v.e];
    uint64_t ip, frac;
    ExactSplit(v.m, den, d, ip, frac);
    // The accumulated wraps are added to the integer part only; the fraction stays that of the
    // current value.
    AppendValueField(line, false, ip + st.High[i], frac, d, decSep);
  }
}

void FrequencyValues(std::string& line, const uint8_t* values, int count, uint32_t header,
                     char decSep) {
  const int idx = TableIndex(header);
  const bool avg = Average(header);
  const u128 div = kDivisor[idx];
  for (int i = 0; i < count && i < QZ_ValueChannels; ++i) {
    const TValue7 v = Decode7(values + QZ_CounterValueSize * i);
    const int shift = avg ? v.e + kExpoOffset[idx] - 35 : v.e - 35;
    // Averaged frequencies divide by the square of the interval divisor, and every frequency gets
    // five more fraction digits than a phase.
    const u128 den = Denominator(shift, avg ? div * div : div);
    const int d = kDecimals[v.e] + 5;
    uint64_t ip, frac;
    ExactSplit(v.m, den, d, ip, frac);
    AppendValueField(line, false, ip, frac, d, decSep);
  }
}

void PhaseDiffValues(std::string& line, const uint8_t* values, int count, uint32_t header,
                     char decSep) {
  const int idx = TableIndex(header);
  const bool avg = Average(header);
  for (int i = 0; i < count && i < QZ_ValueChannels; ++i) {
    const TValue7 v = Decode7(values + QZ_CounterValueSize * i);
    // Bit 51 is a sign and the magnitude is 2^52 - m, so m = 2^52 - 1 gives magnitude 1 with a
    // minus sign.
    const bool neg = (v.m >> 51) & 1;
    const uint64_t mag = neg ? (uint64_t{1} << 52) - v.m : v.m;
    // Averaged reports scale every channel but the first of a multi-channel report.
    const bool scaled = avg && !(i == 0 && count > 1);
    const int shift = scaled ? v.e + kExpoOffset[idx] - 35 : v.e - 35;
    const u128 den = Denominator(shift, scaled ? kDivisor[idx] : 1);
    const int d = kDecimals[v.e];
    uint64_t ip, frac;
    ExactSplit(mag, den, d, ip, frac);
    AppendValueField(line, neg, ip, frac, d, decSep);
  }
}

namespace {

// "; T1,T2,T3", each word as four hex digits.
void AppendRawField(std::string& line, uint32_t t1, uint32_t t2, uint32_t t3) {
  line.append("; ");
  QZ_AppendHex(line, t1, 4);
  line.push_back(',');
  QZ_AppendHex(line, t2, 4);
  line.push_back(',');
  QZ_AppendHex(line, t3, 4);
}

}  // namespace

void RawValues(std::string& line, const uint8_t* values, int count) {
  for (int i = 0; i < count && i < QZ_ValueChannels; ++i) {
    const uint8_t* p = values + QZ_CounterValueSize * i;
    // Three big-endian 16-bit words from bytes 0..5; the seventh byte is not shown.
    AppendRawField(line, static_cast<uint32_t>(p[0] << 8 | p[1]), static_cast<uint32_t>(p[2] << 8 | p[3]),
                   static_cast<uint32_t>(p[4] << 8 | p[5]));
  }
}

void SimulValues(std::string& line, const uint8_t* values, int count, uint32_t header,
                 TPhaseUnwrap& st, char decSep) {
  // Mode is header bits 14..12. Modes 2 and 3 get 15 fraction digits and the others 11, and only
  // modes 0 and 1 unwrap.
  const uint32_t h = header & 0x7FFF;
  const uint32_t mode = h >> 12;
  const int d = mode == 2 || mode == 3 ? 15 : 11;
  const uint64_t range =
      mode <= 1 ? uint64_t{1} << TQZ_SimulRecordEncoder::WrapBits(static_cast<uint16_t>(h)) : 0;
  for (int i = 0; i < count && i < QZ_ValueChannels; ++i) {
    uint64_t bits;
    std::memcpy(&bits, values + QZ_SimulValueSize * i, sizeof bits);
    // Records are little-endian, so big-endian hosts swap the bytes before reinterpreting them.
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
    const double v = std::bit_cast<double>(bits);
    if (mode == 6) {
      // Mode 6 carries a 48-bit number as a double; values outside 0..2^48 print as zero words,
      // and w >> 32 yields the top 16 bits.
      const uint64_t w = v > 0 && v < 0x1p48 ? static_cast<uint64_t>(v) : 0;
      AppendRawField(line, static_cast<uint32_t>(w >> 32), static_cast<uint32_t>(w >> 16 & 0xFFFF),
                     static_cast<uint32_t>(w & 0xFFFF));
      continue;
    }
    uint64_t ip, frac;
    SplitDouble(v, d, ip, frac);
    if (range != 0 && v >= 0) {
      // A non-negative value below the last positive one adds the range; negative values neither
      // unwrap nor update Low.
      if (st.Low[i] > 0 && v < st.Low[i]) st.High[i] = (st.High[i] + range) & kMask62;
      st.Low[i] = v;
      ip += st.High[i];
    }
    // A minus appears only when some digit is non-zero, so -0.0 and values that round to zero
    // print unsigned.
    AppendValueField(line, v < 0 && (ip != 0 || frac != 0), ip, frac, d, decSep);
  }
}

std::string NSZText(const uint8_t* p, size_t len, char decSep) {
  if (len == 0) return "; ";
  uint8_t b[6] = {0, 0, 0, 0, 0, 0};
  std::memcpy(b, p, len < 6 ? len : 6);
  // a takes byte 0 and the low nibble of byte 1, and bb takes the high nibble of byte 1 and byte
  // 2; both are 12-bit. c is a 24-bit little-endian number from bytes 3..5. A shorter payload is
  // padded with zeros.
  const int a = (b[1] & 0x0F) * 256 + b[0];
  const int bb = b[2] * 16 + (b[1] >> 4);
  const long c = static_cast<long>(b[5]) * 65536 + b[4] * 256 + b[3];
  double value = ((a - bb) / 2000.0 + static_cast<double>(c)) * 100.0;
  if (value > 999999999.999) value = 999999999.999;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%13.2f;", value);
  // In the 13-wide result the point sits at index 10, e.g. "        12.50", and is replaced by the
  // separator.
  if (std::strlen(buf) > 10) buf[10] = decSep;
  return std::string("; ") + buf;
}
