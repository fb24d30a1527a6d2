#include "engine/QZ_ProcessReport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

#include "devices/QZ_ReportGenerator.h"

namespace {

// The 7 bytes of a counter value: exponent nibble (16 is sent as 0) and a 52-bit mantissa.
std::vector<uint8_t> V7(int e, uint64_t m) {
  std::vector<uint8_t> b(7);
  b[0] = static_cast<uint8_t>(((e & 15) << 4) | ((m >> 48) & 0x0F));
  for (int i = 1; i < 7; ++i) b[i] = static_cast<uint8_t>(m >> (8 * (6 - i)));
  return b;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> r;
  for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

std::string Blanks(int n) { return std::string(static_cast<size_t>(n), ' '); }

// A simulator value as it travels: a little-endian double.
std::vector<uint8_t> LE(double d) {
  std::vector<uint8_t> b(8);
  std::memcpy(b.data(), &d, 8);  // the build machine is little-endian
  return b;
}

constexpr uint64_t P34 = uint64_t{1} << 34;

}  // namespace

TEST(ProcessReport, PhaseScalingAndLayout) {
  TPhaseUnwrap st;
  std::string line;
  // e = 1: value = m / 2^34, 11 decimals, integer part in 14 characters.
  PhaseValues(line, V7(1, 3 * P34 + P34 / 2).data(), 1, 0x0900, st, '.');
  EXPECT_EQ(line, ";" + Blanks(13) + "3.50000000000");
  EXPECT_EQ(line.size(), 27u);

  // e = 16 (sent as 0): value = m / 2^19, 7 decimals.
  line.clear();
  PhaseValues(line, V7(16, 647268925440ull).data(), 1, 0x0900, st, ',');
  EXPECT_EQ(line, ";" + Blanks(11) + "1234567,5000000");

  // Averaged (interval 1 s): value = m * 2^(e+10-35) / 1000.
  TPhaseUnwrap st2;
  line.clear();
  PhaseValues(line, V7(1, 121634816000ull).data(), 1, 0x1900, st2, '.');
  EXPECT_EQ(line, ";" + Blanks(13) + "7.25000000000");
}

TEST(ProcessReport, PhaseUnwrapAddsTheWrapOfItsExponent) {
  TPhaseUnwrap st;
  std::string line;
  const uint64_t justBelow = (uint64_t{1} << 52) - P34 / 2;  // 262143.5 with e = 1
  PhaseValues(line, V7(1, justBelow).data(), 1, 0x0900, st, '.');
  EXPECT_EQ(line, ";" + Blanks(8) + "262143.50000000000");
  EXPECT_EQ(st.High[0], 0u);  // first value after opening: never unwrapped

  line.clear();
  PhaseValues(line, V7(1, P34 + P34 / 4).data(), 1, 0x0900, st, '.');  // 1.25, same exponent
  EXPECT_EQ(st.High[0], uint64_t{1} << 18);
  EXPECT_EQ(line, ";" + Blanks(8) + "262145.25000000000");

  // Rising values never wrap.
  line.clear();
  PhaseValues(line, V7(1, 2 * P34).data(), 1, 0x0900, st, '.');
  EXPECT_EQ(line, ";" + Blanks(8) + "262146.00000000000");
}

TEST(ProcessReport, PhaseUnwrapAcrossExponentChanges) {
  struct Step {
    int e;
    uint64_t m;
  };
  const struct {
    const char* name;
    Step first, second;
    uint64_t high;
  } cases[] = {
      // Exponent grows and the value falls: one wrap of 2^(e+16).
      {"up, falling", {1, 8 * P34}, {2, 2 * P34}, uint64_t{1} << 18},
      // Exponent grows and the value jumps more than 2^(e+16): wrap taken back.
      {"up, jump", {1, 1 * P34}, {2, (uint64_t{1} << 51) + P34}, (uint64_t{1} << 62) - (uint64_t{1} << 18)},
      // Exponent falls, previous top nibble 8: wrap of 2^(e+17).
      {"down, nibble 8", {2, (uint64_t{8} << 48)}, {1, 2 * P34}, uint64_t{1} << 18},
      // Exponent falls, previous nibble 4, current bit 3 set: no wrap.
      {"down, nibble 4, bit 3", {2, (uint64_t{4} << 48)}, {1, (uint64_t{8} << 48) + 0}, 0},
      // Previous nibble 12, current bit 3 clear: 2^(e+18).
      {"down, nibble 12", {2, (uint64_t{12} << 48)}, {1, 2 * P34}, uint64_t{1} << 19},
      // Previous nibble 0: nothing.
      {"down, nibble 0", {2, (uint64_t{2} << 48)}, {1, 2 * P34}, 0},
  };
  for (const auto& c : cases) {
    TPhaseUnwrap st;
    std::string line;
    PhaseValues(line, V7(c.first.e, c.first.m).data(), 1, 0x0900, st, '.');
    PhaseValues(line, V7(c.second.e, c.second.m).data(), 1, 0x0900, st, '.');
    EXPECT_EQ(st.High[0], c.high) << c.name;
  }
}

TEST(ProcessReport, IntegerPartIsCutAtTheLeft) {
  TPhaseUnwrap st;
  st.High[0] = uint64_t{1} << 61;
  st.Low[0] = 1;  // not the first value, but no wrap either (3.5 > 1)
  std::string line;
  PhaseValues(line, V7(1, 3 * P34 + P34 / 2).data(), 1, 0x0900, st, '.');
  // 2^61 + 3 = 2305843009213693955: its last 14 digits.
  EXPECT_EQ(line, ";43009213693955.50000000000");
  line.clear();
  AppendValueField(line, true, 123456789012345678ull, 1, 11, '.');
  EXPECT_EQ(line, ";-6789012345678.00000000001");
}

TEST(ProcessReport, FrequencyValues) {
  std::string line;
  // Interval 1 s: value = m / 2^19 / 1000 at e = 16, with 7 + 5 decimals.
  FrequencyValues(line, V7(16, 2621440131072000ull).data(), 1, 0x2900, '.');
  EXPECT_EQ(line, ";" + Blanks(6) + "5000000.250000000000");
  // Averaged: divided by the divisor twice and shifted by the offset (10 ms: 4, 10).
  line.clear();
  // value = m * 2^(16+4-35) / 100 = m / 2^15 / 100; m = 3 * 2^15 * 100.
  FrequencyValues(line, V7(16, 3ull * 32768 * 100).data(), 1, 0x3300, '.');
  EXPECT_EQ(line, ";" + Blanks(12) + "3.000000000000");
}

TEST(ProcessReport, PhaseDifferenceIsSigned) {
  std::string line;
  const uint64_t minus35 = (uint64_t{1} << 52) - (3 * P34 + P34 / 2);
  PhaseDiffValues(line, Cat({V7(1, minus35), V7(1, P34 / 4)}).data(), 2, 0x4900, '.');
  EXPECT_EQ(line, ";" + Blanks(12) + "-3.50000000000" + ";" + Blanks(13) + "0.25000000000");

  // Averaged: the first of several channels keeps the plain scaling.
  line.clear();
  PhaseDiffValues(line, Cat({V7(1, 2 * P34), V7(1, 121634816000ull)}).data(), 2, 0x5900, '.');
  EXPECT_EQ(line, ";" + Blanks(13) + "2.00000000000" + ";" + Blanks(13) + "7.25000000000");
  line.clear();
  PhaseDiffValues(line, V7(1, 121634816000ull).data(), 1, 0x5900, '.');
  EXPECT_EQ(line, ";" + Blanks(13) + "7.25000000000");
}

TEST(ProcessReport, RawValuesShowThreeWords) {
  const std::vector<uint8_t> v{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE};
  std::string line;
  RawValues(line, Cat({v, v}).data(), 2);
  EXPECT_EQ(line, "; 1234,5678,9ABC; 1234,5678,9ABC");
}

TEST(ProcessReport, SimulatorDoubles) {
  TPhaseUnwrap st;
  std::string line;
  SimulValues(line, Cat({LE(10000030.0), LE(-0.5)}).data(), 2, 0x0900, st, '.');
  EXPECT_EQ(line, ";" + Blanks(6) + "10000030.00000000000" + ";" + Blanks(12) + "-0.50000000000");
  line.clear();
  SimulValues(line, LE(9999.99999).data(), 1, 0x2900, st, '.');  // frequency: 15 decimals
  EXPECT_EQ(line, ";" + Blanks(6) + "9999.999990000000253");
  line.clear();
  SimulValues(line, LE(10000030.0004).data(), 1, 0x0900, st, '.');
  EXPECT_EQ(line, ";" + Blanks(6) + "10000030.00039999932");
}

// The simulator's phases wrap at 2^15 periods at 1 ms (2^25 at 1 s), where a
// double still holds all 11 decimals: each fall adds the range back, per
// channel. Phases that never fall (a counter in demo mode sends them whole)
// and the other modes are printed as sent.
TEST(ProcessReport, SimulatorPhasesComeBackFromTheirRange) {
  struct Case {
    const char* what;
    uint32_t header;
    std::vector<double> sent;  // channel 1, one report each; channel 2 stays at 7
    std::vector<std::string> printed;
  };
  const Case cases[] = {
      {"1 ms", 0x0000, {32767.99999999999, 1000.5, 11000.25, 5},
       {"32767.99999999999", "33768.50000000000", "43768.25000000000", "65541.00000000000"}},
      {"averaged", 0x1000, {30000, 2000}, {"30000.00000000000", "34768.00000000000"}},
      {"1 s", 0x0900, {30000000.5, 6445568.5}, {"30000000.50000000000", "40000000.50000000000"}},
      {"whole phases", 0x0000, {1e9, 1.00001e9}, {"1000000000.00000000000", "1000010000.00000000000"}},
      {"frequencies", 0x2000, {9999.5, 9999.25}, {"9999.500000000000000", "9999.250000000000000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TPhaseUnwrap st;
    for (size_t k = 0; k < c.sent.size(); ++k) {
      std::string line;
      SimulValues(line, Cat({LE(c.sent[k]), LE(7)}).data(), 2, c.header, st, '.');
      const std::string d = c.header == 0x2000 ? "7.000000000000000" : "7.00000000000";
      EXPECT_EQ(line, ";" + Blanks(26 - static_cast<int>(c.printed[k].size())) + c.printed[k] + ";" +
                          Blanks(26 - static_cast<int>(d.size())) + d);
    }
  }
}

// Raw data: the three words of a 48-bit number, as a counter's raw report reads.
TEST(ProcessReport, SimulatorRawWordsReadAsTheCountersDo) {
  TPhaseUnwrap st;
  std::string line;
  SimulValues(line, Cat({LE(0x123456789ABC), LE(0), LE(-1), LE(0x1p48)}).data(), 4, 0x6000, st, '.');
  EXPECT_EQ(line, "; 1234,5678,9ABC; 0000,0000,0000; 0000,0000,0000; 0000,0000,0000");
}

namespace {

// The frequencies a receiver makes of the simulator's phases at 1 ms are their
// rises from line to line: how many different ones each channel shows in a
// second, read from the lines exactly (in 1e-11 periods).
std::vector<size_t> DistinctFrequenciesInASecond(TQZ_ReportGenerator& g) {
  struct TLines : TQZ_ReportOutput {
    void Deliver(TQZ_SimReportKind kind, std::string_view r) override {
      if (kind != srData) return;
      const auto header = static_cast<uint32_t>(static_cast<uint8_t>(r[4]) << 8 | static_cast<uint8_t>(r[5]));
      const int n = static_cast<uint8_t>(r[6]);
      std::string line;
      SimulValues(line, reinterpret_cast<const uint8_t*>(r.data()) + 7, n, header, State, '.');
      for (size_t k = 0; k < static_cast<size_t>(n); ++k) {
        const std::string_view f = std::string_view(line).substr(1 + 27 * k, 26);
        const size_t dot = f.find('.');
        unsigned __int128 units = std::stoull(std::string(f.substr(0, dot)));
        units = units * 100000000000ull + std::stoull(std::string(f.substr(dot + 1)));
        if (Last[k] != 0) Rises[k].insert(static_cast<uint64_t>(units - Last[k]));
        Last[k] = units;
      }
    }
    TPhaseUnwrap State;
    std::array<unsigned __int128, 24> Last{};
    std::vector<std::set<uint64_t>> Rises{24};
  } lines;
  const TQZ_SimulRecordEncoder enc;
  for (int i = 0; i <= 1000; ++i) g.Step(enc, lines);
  std::vector<size_t> counts;
  for (const auto& r : lines.Rises) counts.push_back(r.size());
  return counts;
}

}  // namespace

// A simulator that has run for a week is as fine as a new one: the same noise
// (the skip draws none) gives the same number of different frequencies.
TEST(ProcessReport, SimulatorPhasesAreAsFineAfterAWeekAsAfterASecond) {
  TQZ_ReportGenerator fresh(5), week(5);
  for (TQZ_ReportGenerator* g : {&fresh, &week})
    for (const char* cmd : {"\x30", "\x20"}) ASSERT_NE(g->ApplyCommand(cmd), scRefused);
  week.SkipSeconds(7 * 86400);
  ASSERT_EQ(week.TimeStamp(), 7u * 86400);
  const std::vector<size_t> first = DistinctFrequenciesInASecond(fresh);
  EXPECT_GT(first[0], 900u) << "the noise shows in nearly every line";
  EXPECT_EQ(DistinctFrequenciesInASecond(week), first);
}

TEST(ProcessReport, NSZValue) {
  // a = 2000, b = 0, c = 5: ((2000 - 0) / 2000 + 5) * 100 = 600.
  const uint8_t p[6] = {0xD0, 0x07, 0x00, 0x05, 0x00, 0x00};
  EXPECT_EQ(NSZText(p, 6, ','), "; " + Blanks(7) + "600,00;");
  const uint8_t big[6] = {0, 0, 0, 0xFF, 0xFF, 0xFF};  // limited to 999999999.999
  EXPECT_EQ(NSZText(big, 6, '.'), "; 1000000000.00;");
  EXPECT_EQ(NSZText(p, 0, '.'), "; ");
}

TEST(ProcessReport, ValueIndexWithExtension) {
  EXPECT_EQ(QZ_ValueIndex(0x0900), 9);
  EXPECT_EQ(QZ_ValueIndex(0x0002), 14);
  EXPECT_EQ(QZ_ValueIndex(0x0F02), 29);
  // Beyond the tables the last entry is used instead of reading past them.
  std::string line;
  FrequencyValues(line, V7(16, 31250ull * 524288).data(), 1, 0x2F02, '.');
  EXPECT_EQ(line.size(), 27u);
}
