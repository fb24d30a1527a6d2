#pragma once
// Helpers shared by the device tests: a log file to read back, and readers for
// the simulator's records and the counters' binary frames written from the
// receiving side's rules, so that the encoders are checked against the format
// and not against themselves.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/LogUnit.h"
#include "support/TempDir.h"

namespace devtest {

// Lines of a diagnostic log file without their time and thread columns.
inline std::vector<std::string> LogFileTexts(const std::string& file) {
  std::ifstream f(file, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string all = ss.str();
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t p; (p = all.find("\r\n", start)) != std::string::npos; start = p + 2) {
    const std::string line = all.substr(start, p - start);
    out.push_back(line.size() > 22 ? line.substr(22) : std::string());
  }
  return out;
}

inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// A diagnostic log in a temporary folder. Texts() closes it and answers the
// text of every line (without the time and thread columns).
class TLogCapture {
 public:
  TLogCapture() {
    FId = LogNewId();
    LogSetFileName(FId, FDir.path + "/device.log");
  }
  ~TLogCapture() { LogSetFileName(FId, ""); }
  TLogCapture(const TLogCapture&) = delete;
  TLogCapture& operator=(const TLogCapture&) = delete;

  int Id() const { return FId; }

  std::vector<std::string> Texts() {
    LogSetFileName(FId, "");
    return LogFileTexts(FDir.path + "/device.log");
  }

 private:
  vel_test::TTempDir FDir{"devtest_log"};
  int FId = -1;
};

inline bool HasLine(const std::vector<std::string>& texts, std::string_view line) {
  for (const auto& t : texts)
    if (t == line) return true;
  return false;
}

inline bool HasLineStartingWith(const std::vector<std::string>& texts, std::string_view prefix) {
  for (const auto& t : texts)
    if (t.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

// One report taken apart: the code or header word, and the payload (command
// reports) or values (measurement reports).
struct TReport {
  bool data = false;
  uint16_t word = 0;
  std::string payload;
  std::vector<double> values;
};

// Length of the simulator record at the front of s, 0 while incomplete, -1
// when s does not start with a record marker.
inline int SimulRecordLength(std::string_view s) {
  if (s.size() < 7) return 0;
  for (int i = 0; i < 3; ++i)
    if (static_cast<uint8_t>(s[i]) != 0xFB) return -1;
  const auto kind = static_cast<uint8_t>(s[3]);
  const int n = static_cast<uint8_t>(s[6]);
  const int len = kind == 0xFB ? 7 + 8 * n : kind == 0xFC ? 7 + n : -1;
  if (len < 0) return -1;
  return static_cast<int>(s.size()) >= len ? len : 0;
}

inline TReport ParseSimulRecord(std::string_view r) {
  TReport rep;
  rep.data = static_cast<uint8_t>(r[3]) == 0xFB;
  rep.word = static_cast<uint16_t>((static_cast<uint8_t>(r[4]) << 8) | static_cast<uint8_t>(r[5]));
  const int n = static_cast<uint8_t>(r[6]);
  if (!rep.data) {
    rep.payload = std::string(r.substr(7, n));
    return rep;
  }
  for (int i = 0; i < n; ++i) {
    uint64_t bits = 0;
    for (int k = 7; k >= 0; --k) bits = (bits << 8) | static_cast<uint8_t>(r[7 + 8 * i + k]);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    rep.values.push_back(v);
  }
  return rep;
}

// A binary frame at the front of s, read by the receiver's rules: escape count,
// length byte (0..3 = 256..259), escaped body and checksum, end byte. Answers the
// body, or nothing for a broken frame; frameSize gets the bytes used.
inline std::optional<std::string> DecodeFrame(std::string_view s, size_t* frameSize = nullptr) {
  if (s.size() < 2) return std::nullopt;
  const size_t e = static_cast<uint8_t>(s[0]);
  const size_t n = static_cast<uint8_t>(s[1]);
  const size_t l = n <= 3 ? n + 256 : n;
  if (s.size() < e + l + 2) return std::nullopt;
  const auto end = static_cast<uint8_t>(s[e + l + 1]);
  if (end != 0xBF && end != 0xBD) return std::nullopt;
  unsigned sum = static_cast<unsigned>(n);
  int offset = 0;
  std::string decoded;
  for (size_t i = 2; i < e + l + 1; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b == 0xBC) {
      offset = -4;
      continue;
    }
    if (b >= 0xBD && b <= 0xBF) return std::nullopt;
    const auto d = static_cast<uint8_t>(b + offset);
    offset = 0;
    decoded.push_back(static_cast<char>(d));
    sum += d;
  }
  if (decoded.size() != l - 1) return std::nullopt;
  const bool high = !decoded.empty() && (static_cast<uint8_t>(decoded[0]) & 0x80);
  if ((sum & (high ? 0x7F : 0xFF)) != 0) return std::nullopt;
  if (frameSize) *frameSize = e + l + 2;
  decoded.pop_back();  // checksum
  return decoded;
}

// Counter's 7-byte value back to a number, by the receiver's scaling rules
// (header: mode, averaging and interval index). No phase unwrapping.
inline double DecodeValue7(const uint8_t* b, uint16_t header, size_t channel, size_t count,
                           int* exponent = nullptr) {
  static const int kOffset[] = {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 8, 15, 15, 15, 15, 15, 15};
  static const double kDiv[] = {1,    2,     5,     10,    20,    50,    100,
                                200,  500,   1000,  2000,  5000,  10000, 20000,
                                250,  25000, 25000, 25000, 31250, 31250, 31250};
  int e = b[0] >> 4;
  if (e == 0) e = 16;
  if (exponent) *exponent = e;
  uint64_t m = b[0] & 0x0F;
  for (int i = 1; i < 7; ++i) m = (m << 8) | b[i];
  const int mode = (header >> 12) & 7;
  const bool avg = (header & 0x1000) != 0;
  const int idx = ((header >> 8) & 0xF) + ((header & 2) ? 14 : 0);
  switch (mode) {
    case 0:
    case 1:
      return avg ? std::ldexp(static_cast<double>(m), e + kOffset[idx] - 35) / kDiv[idx]
                 : std::ldexp(static_cast<double>(m), e - 35);
    case 2:
    case 3:
      return avg ? std::ldexp(static_cast<double>(m), e + kOffset[idx] - 35) / kDiv[idx] / kDiv[idx]
                 : std::ldexp(static_cast<double>(m), e - 35) / kDiv[idx];
    case 4:
    case 5: {
      const bool negative = (b[0] & 0x08) != 0;
      const uint64_t mag = negative ? ((uint64_t{1} << 52) - m) : m;
      const bool plain = !avg || (channel == 0 && count > 1);
      const double s = plain ? std::ldexp(static_cast<double>(mag), e - 35)
                             : std::ldexp(static_cast<double>(mag), e + kOffset[idx] - 35) / kDiv[idx];
      return negative ? -s : s;
    }
    default: {
      // Raw words: T1 T2 T3 in bytes 0..5.
      uint64_t w = 0;
      for (int i = 0; i < 6; ++i) w = (w << 8) | b[i];
      return static_cast<double>(w);
    }
  }
}

// A counter's measurement or command report body taken apart.
inline TReport ParseFrameBody(std::string_view body) {
  TReport rep;
  rep.word = static_cast<uint16_t>((static_cast<uint8_t>(body[0]) << 8) | static_cast<uint8_t>(body[1]));
  rep.data = ((rep.word >> 12) & 7) != 7;
  if (!rep.data) {
    rep.payload = std::string(body.substr(2));
    return rep;
  }
  const size_t n = (body.size() - 2) / 7;
  for (size_t i = 0; i < n; ++i)
    rep.values.push_back(DecodeValue7(reinterpret_cast<const uint8_t*>(body.data()) + 2 + 7 * i,
                                      rep.word, i, n));
  return rep;
}

}  // namespace devtest
