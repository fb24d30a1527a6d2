#pragma once
// Digits in and out of byte buffers, for the number texts that every
// measurement line passes through: two decimal digits per division when
// writing, eight per step when reading; hexadecimal digits of report codes
// and digital inputs; trimming of fields. Inline, so that the callers' fixed
// widths unroll.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qz_digits {

inline constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline constexpr uint64_t kPow10[20] = {1ull,
                                        10ull,
                                        100ull,
                                        1000ull,
                                        10000ull,
                                        100000ull,
                                        1000000ull,
                                        10000000ull,
                                        100000000ull,
                                        1000000000ull,
                                        10000000000ull,
                                        100000000000ull,
                                        1000000000000ull,
                                        10000000000000ull,
                                        100000000000000ull,
                                        1000000000000000ull,
                                        10000000000000000ull,
                                        100000000000000000ull,
                                        1000000000000000000ull,
                                        10000000000000000000ull};

// `width` (at most 9) digits of v, zero-padded.
inline void Put32(char* p, uint32_t v, int width) {
  int i = width;
  while (i >= 2) {
    const uint32_t q = v / 100;
    const size_t r = static_cast<size_t>(v - q * 100) * 2;
    p[--i] = kPairs[r + 1];
    p[--i] = kPairs[r];
    v = q;
  }
  if (i == 1) p[0] = static_cast<char>('0' + v % 10);
}

}  // namespace qz_digits

// `width` digits of v, zero-padded (v must fit); returns the end.
inline char* QZ_PutDigits(char* p, uint64_t v, int width) {
  char* const end = p + width;
  // The low eight digits at a time in 32-bit arithmetic.
  while (width > 9) {
    const uint64_t high = v / 100000000u;
    qz_digits::Put32(p + width - 8, static_cast<uint32_t>(v - high * 100000000u), 8);
    v = high;
    width -= 8;
  }
  qz_digits::Put32(p, static_cast<uint32_t>(v), width);
  return end;
}

// As many digits as v has; returns the end.
inline char* QZ_PutUnsigned(char* p, uint64_t v) {
  // From the bit length (1233/4096 ~ log10(2)): exact or one too many.
  int width = (static_cast<int>(std::bit_width(v)) * 1233 >> 12) + 1;
  if (width > 1 && v < qz_digits::kPow10[width - 1]) --width;
  return QZ_PutDigits(p, v, width);
}

// The digits of v written so that they end just before `end`; returns their start.
inline char* QZ_PutUnsignedBefore(char* end, uint64_t v) {
  using qz_digits::kPairs;
  while (v >= 100) {
    const uint64_t q = v / 100;
    const size_t r = static_cast<size_t>(v - q * 100) * 2;
    *--end = kPairs[r + 1];
    *--end = kPairs[r];
    v = q;
  }
  if (v >= 10) {
    *--end = kPairs[v * 2 + 1];
    *--end = kPairs[v * 2];
  } else {
    *--end = static_cast<char>('0' + v);
  }
  return end;
}

namespace qz_digits {

// Eight ASCII digits in a little-endian word: true and their value when all are digits.
inline bool Eight(uint64_t w, uint64_t& value) {
  const uint64_t d = w - 0x3030303030303030ull;
  // Every byte 0x30..0x3F (so no borrow crossed a byte), and none above 9.
  if ((w & 0xF0F0F0F0F0F0F0F0ull) != 0x3030303030303030ull ||
      ((d + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) != 0)
    return false;
  uint64_t v = (d * 10) + (d >> 8);  // pairs
  v = (((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
       (((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
      32;
  value = v;
  return true;
}

}  // namespace qz_digits

// The value of n decimal digits (n at most 19); false when a character is no digit.
inline bool QZ_ParseDigits(const char* p, size_t n, uint64_t& out) {
  uint64_t v = 0;
  while (n >= 8) {
    uint64_t w, eight;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    if (!qz_digits::Eight(w, eight)) return false;
    v = v * 100000000u + eight;
    p += 8;
    n -= 8;
  }
  for (; n > 0; --n, ++p) {
    const unsigned c = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
    if (c > 9) return false;
    v = v * 10 + c;
  }
  out = v;
  return true;
}

// --- hexadecimal digits and blanks ---------------------------------------------

// Upper-case hexadecimal digits, as report codes and digital inputs are written.
inline constexpr char QZ_HexDigits[] = "0123456789ABCDEF";

// The low `digits` hexadecimal digits of v, most significant first.
inline void QZ_AppendHex(std::string& s, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) s.push_back(QZ_HexDigits[(v >> (4 * i)) & 15]);
}

// 0 ... 15, or -1 for anything but a hexadecimal digit (either case).
constexpr int QZ_HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The whole of `s` (1 ... 8 digits) as a number; false for anything else.
constexpr bool QZ_ParseHex(std::string_view s, uint32_t& out) {
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (char c : s) {
    const int d = QZ_HexValue(c);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  out = v;
  return true;
}

// Without leading and trailing blanks and control characters.
constexpr std::string_view QZ_TrimBlanks(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}
