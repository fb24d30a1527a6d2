#include "engine/QZ_ProcessReport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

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
  auto le = [](double d) {
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &d, 8);  // the build machine is little-endian
    return b;
  };
  std::string line;
  SimulValues(line, Cat({le(10000030.0), le(-0.5)}).data(), 2, 0x0900, '.');
  EXPECT_EQ(line, ";" + Blanks(6) + "10000030.00000000000" + ";" + Blanks(12) + "-0.50000000000");
  line.clear();
  SimulValues(line, le(9999.99999).data(), 1, 0x2900, '.');  // frequency: 15 decimals
  EXPECT_EQ(line, ";" + Blanks(6) + "9999.999990000000253");
  line.clear();
  SimulValues(line, le(10000030.0004).data(), 1, 0x0900, '.');
  EXPECT_EQ(line, ";" + Blanks(6) + "10000030.00039999932");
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
