/*
 * Feeds report bodies straight into a TSourceItem, with no device behind it. ProcessBinReport and
 * ProcessSimulReport turn each body into one text line, or into "" when nothing is to be shown.
 * CheckDataPerSecondCounter compares the measurements counted between two time stamps with the
 * count the interval header implies. The supervision tests call ResetPhaseData first and then feed
 * whole seconds through Second. The caller owns the time stamp counter, so successive seconds stay
 * consecutive across calls.
 */
#include "engine/QZ_Source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each int is cut to its low byte by the char cast, so callers may pass header >> 8 or a full
// 16-bit code without masking the high part.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Two code bytes, high byte first, then the payload as given; Code(0x7015, Be32(123)) is the six
// bytes 70 15 00 00 00 7B.
std::string Code(uint16_t code, const std::string& payload = {}) {
  return Bytes({code >> 8, code & 0xFF}) + payload;
}

std::string Be32(uint32_t v) { return Bytes({int(v >> 24), int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)}); }

// A phase report of `channels` values of 1.0 (e = 1, m = 2^34).
std::string Phase(uint16_t header, int channels) {
  std::string r = Bytes({header >> 8, header & 0xFF});
  // Seven bytes per value, so a report of n channels is 2 + 7n bytes long.
  for (int i = 0; i < channels; ++i) r += Bytes({0x10, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00});
  return r;
}

// Feeds one second: `n` measurements, then a time stamp; returns the check's message.
std::string Second(TSourceItem& s, uint16_t header, int n, uint32_t& ts) {
  for (int i = 0; i < n; ++i) s.ProcessBinReport(Phase(header, 1));
  // Pre-increment keeps stamps consecutive: the first second carries 1, the next 2, and so on.
  const std::string line = s.ProcessBinReport(Code(0x7015, Be32(++ts)));
  EXPECT_EQ(line, "7015; " + std::to_string(ts));
  return s.CheckDataPerSecondCounter();
}

}  // namespace

TEST(SourceProcessing, StatusCodes) {
  TSourceItem s;
  const struct {
    std::string report;
    std::string line;
  } cases[] = {
      {Code(0x7000), "7000;"},
      {Code(0x7015, Be32(123)), "7015; 123"},
      {Code(0x7016, Be32(130)), "7015; 13"},
      {Code(0x7016, Be32(123)), "7000;"},
      {Code(0x7020, Bytes({0x19, 0x00})), "7020; $1900"},
      {Code(0x7022), "7022; Buffer cleared"},
      {Code(0x7F23), "7F23; Buffer cleared after buffer overflow"},
      {Code(0x7F51, " Measurement re-synchronized "), "7F51: Measurement re-synchronized"},
      {Code(0x7002, Bytes({0xAB, 0x01})), "7002; $AB01"},
      {Code(0x7003), "7003; Block done"},
      {Code(0x7004, Bytes({1, 2, 3, 4})), "7004; $0102, $0304"},
      {Code(0x7005, Bytes({1, 2, 3})), "7005; $010203"},
      {Code(0x7040, Bytes({0xDE, 0xAD})), "7040; DEAD"},
      {Code(0x7D1A, Bytes({0x12, 0x34})), "7D1A; $1234"},
      {Code(0x7ADC, Bytes({1, 0xFF})), "7ADC 01 FF"},
      {Code(0x7900, Bytes({0xD0, 0x07, 0x00, 0x05, 0x00, 0x00})), "7900;        600.00;"},
      {Code(0x7900), "7900; "},
      {Code(0x7123, "  some text "), "7123: some text"},
      {Code(0x7FFA, "no more"), "7FFA: no more"},
      {Code(0x7001, "VERSION CF 2.1 User2 rest"), "7001VERSION CF 2.1 User2 / 18.1.1 190925"},
      {Code(0x7001, " VERSION 3.0 190101 "), "7001VERSION 3.0 190101 / 18.1.1 190925"},
  };
  // The separator must be set before the cases, because the 7900 line prints 600.00 with it.
  s.SetDecimalSeparator('.');
  for (const auto& c : cases) EXPECT_EQ(s.ProcessBinReport(c.report), c.line);
  // Reports 0x7021 and 0x7114 give no line at all.
  EXPECT_EQ(s.ProcessBinReport(Code(0x7021, Bytes({0, 0, 3}))), "");
  EXPECT_EQ(s.ProcessBinReport(Code(0x7114, Be32(1))), "");
}

TEST(SourceProcessing, MeasurementLinesAndChannelLimit) {
  TSourceItem s;
  s.SetDecimalSeparator('.');
  const std::string line = s.ProcessBinReport(Phase(0x0900, 2));
  EXPECT_EQ(line, "0900;             1.00000000000;             1.00000000000");
  const std::string lost = s.ProcessBinReport(Phase(0x8900, 1));
  EXPECT_EQ(lost.substr(0, 4), "8900");  // the lost bit stays in the line
  // Twenty-six values are sent but only 24 fields of 27 characters come back, so the line stops at
  // 24 channels.
  EXPECT_EQ(s.ProcessBinReport(Phase(0x0900, 26)).size(), 4u + 24 * 27);
  // With header 0x6900 the value bytes 10 00 04 00 00 00 00 come out as hexadecimal words,
  // 1000,0400,0000.
  EXPECT_EQ(s.ProcessBinReport(Phase(0x6900, 1)), "6900; 1000,0400,0000");
}

TEST(SourceProcessing, SimulatorRecords) {
  TSourceItem s;
  s.SetDecimalSeparator('.');
  // A simulator record carries an 8-byte double in host byte order after the header, not the
  // counter's seven-byte value form.
  std::string r = Bytes({0x09, 0x00});
  const double v = 10000030.0;
  r.append(reinterpret_cast<const char*>(&v), 8);
  EXPECT_EQ(s.ProcessSimulReport(r), "0900;      10000030.00000000000");
  EXPECT_EQ(s.ProcessSimulReport(Code(0x7015, Be32(7))), "7015; 7");
  EXPECT_EQ(s.ProcessSimulReport(Code(0x7100, " FFFFFFFE")), "7100: FFFFFFFE");
  EXPECT_EQ(s.ProcessSimulReport(Code(0x7001, "VERSION Simulator: 1.1 190926")),
            "7001VERSION Simulator: 1.1 190926 / 18.1.1 190925");
  // A 7900 record whose payload is not understood gives back only its code.
  EXPECT_EQ(s.ProcessSimulReport(Code(0x7900, "xx")), "7900");
}

TEST(Supervision, FastIntervalCountsPerSecond) {
  TSourceItem s;
  uint32_t ts = 0;
  // At 10 ms a second holds 100 measurements, the count every message below expects.
  const uint16_t h = 0x0300;  // 10 ms
  s.ResetPhaseData();
  EXPECT_EQ(Second(s, h, 100, ts), "");  // first time stamp: nothing seen yet
  EXPECT_EQ(Second(s, h, 100, ts), "");  // first check only synchronises
  EXPECT_EQ(Second(s, h, 100, ts), "");
  // One short gives "measurement missing"; one over gives "timestamp missing" on the next second.
  EXPECT_EQ(Second(s, h, 99, ts), "7F22: expected 100, found 99 -> measurement missing");
  EXPECT_EQ(Second(s, h, 101, ts), "7F22: expected 100, found 101 -> timestamp missing");
  EXPECT_EQ(Second(s, h, 100, ts), "");
}

TEST(Supervision, FirstCheckAfterOpeningIsSilent) {
  TSourceItem s;
  uint32_t ts = 0;
  s.ResetPhaseData();
  EXPECT_EQ(Second(s, 0x0300, 50, ts), "");  // the first check only synchronises
  EXPECT_EQ(Second(s, 0x0300, 50, ts), "7F22: expected 100, found 50 -> measurement missing");
  // A lost-data header resets the check; the next check is silent again.
  s.ProcessBinReport(Phase(0x8300, 1));
  EXPECT_EQ(Second(s, 0x0300, 50, ts), "");
  EXPECT_EQ(Second(s, 0x0300, 50, ts), "7F22: expected 100, found 50 -> measurement missing");
}

TEST(Supervision, SlowIntervalWaitsForItsMeasurement) {
  TSourceItem s;
  uint32_t ts = 0;
  // At 5 s one measurement falls due every fifth time stamp; the seconds between carry none and
  // stay silent.
  const uint16_t h = 0x0B00;  // 5 s
  s.ResetPhaseData();
  EXPECT_EQ(Second(s, h, 1, ts), "");  // first check: synchronised on this measurement
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Second(s, h, 0, ts), "") << i;
  EXPECT_EQ(Second(s, h, 1, ts), "");  // due with the fifth time stamp
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Second(s, h, 0, ts), "") << i;
  // A sixth empty second past the due one is reported with the span it covered, "after 5s".
  EXPECT_EQ(Second(s, h, 0, ts), "7F22: expected 1, found 0 after 5s -> measurement missing");
  EXPECT_EQ(Second(s, h, 1, ts), "7F22: expected 0, found 1 after 1s -> timestamp missing");
}

TEST(Supervision, RepeatedSecondDropsItsMeasurements) {
  TSourceItem s;
  uint32_t ts = 0;
  s.ResetPhaseData();
  Second(s, 0x0600, 10, ts);  // 100 ms
  for (int i = 0; i < 10; ++i) s.ProcessBinReport(Phase(0x0600, 1));
  s.ProcessBinReport(Code(0x7015, Be32(++ts)));
  for (int i = 0; i < 3; ++i) s.ProcessBinReport(Phase(0x0600, 1));
  // The counter repeats the second just received: as many reports as it had are dropped.
  EXPECT_EQ(s.ProcessBinReport(Code(0x7115, Be32(ts))), "");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.ProcessBinReport(Phase(0x0600, 1)), "") << i;
  EXPECT_NE(s.ProcessBinReport(Phase(0x0600, 1)), "");
  // A repeated second that is not the last one changes nothing.
  EXPECT_EQ(s.ProcessBinReport(Code(0x7114, Be32(ts - 1))), "");
  EXPECT_NE(s.ProcessBinReport(Phase(0x0600, 1)), "");
}

TEST(Supervision, ExtendedIntervalsAreNotChecked) {
  TSourceItem s;
  uint32_t ts = 0;
  s.ResetPhaseData();
  // Header 0x0102 is never checked, even with seven measurements a second.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Second(s, 0x0102, 7, ts), "") << i;
}
