/*
 * Tests TPhaseNumber, a value held as a whole part IntPart and a double fraction FracPart: parsing
 * 26-character fields, normalising, halving and doubling, and formatting back into the field. The
 * last test rebuilds the expected text from snprintf pieces and compares it with Format over
 * random whole parts, fractions and decimal counts.
 */
#include "sessions/VEL_PhaseArithmetic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "foundation/QZ_Utils.h"

namespace {

// Right-aligns v in a 26-character field, the layout Parse reads in these tests.
std::string Field(const std::string& v) { return std::string(26 - v.size(), ' ') + v; }

}  // namespace

TEST(TPhaseNumber, ParseFields) {
  struct Case {
    std::string field;
    int64_t whole;
    double frac;
    int decimals;
  };
  const Case cases[] = {
      {Field("-123.45678901234"), -123, -0.45678901234, 11},
      {Field("10000199.99999999990"), 10000199, 0.9999999999, 11},
      {Field("-0.50000000000"), 0, -0.5, 11},
      {Field("42,125"), 42, 0.125, 3},  // a comma separator reads the same
      {Field("7"), 7, 0, 0},
  };
  for (const Case& c : cases) {
    // d starts at -1 so each case shows that Parse sets the decimal count it read.
    int d = -1;
    // The fraction keeps the sign of the text even with a whole part 0, as "-0.50000000000" gives
    // 0 and -0.5; decimals counts the digits after the separator, so "7" gives 0.
    const TPhaseNumber p = TPhaseNumber::Parse(c.field, d);
    EXPECT_EQ(p.IntPart, c.whole) << c.field;
    EXPECT_DOUBLE_EQ(p.FracPart, c.frac) << c.field;
    EXPECT_EQ(d, c.decimals) << c.field;
  }
  // Letters, a second separator, an all-blank field, a lone sign and an exponent must each throw
  // EConvertError.
  for (const std::string& bad : {Field("12x.5"), Field("1.2.3"), std::string(26, ' '), Field("-"),
                                Field("1.5e3")}) {
    int d = 0;
    EXPECT_THROW(TPhaseNumber::Parse(bad, d), EConvertError) << bad;
  }
}

TEST(TPhaseNumber, NormaliseHalveDouble) {
  struct Case {
    TPhaseNumber in, out;
  };
  // Normalised moves whole periods out of the fraction and gives it the sign of the whole part,
  // keeping the value: {5, -0.25} is 4.75 and becomes {4, 0.75}. With a whole part 0, a negative
  // fraction stays as it is.
  const Case norm[] = {
      {{5, 1.5}, {6, 0.5}},    {{5, -0.25}, {4, 0.75}},  {{-5, 0.25}, {-4, -0.75}},
      {{-5, -1.5}, {-6, -0.5}}, {{0, -0.25}, {0, -0.25}}, {{5, -1.0}, {4, 0.0}},
      {{-5, 1.0}, {-4, 0.0}},
  };
  for (const Case& c : norm) {
    const TPhaseNumber n = c.in.Normalised();
    EXPECT_EQ(n.IntPart, c.out.IntPart) << c.in.IntPart << " " << c.in.FracPart;
    EXPECT_DOUBLE_EQ(n.FracPart, c.out.FracPart) << c.in.IntPart << " " << c.in.FracPart;
  }
  // Halving rounds the whole part down and keeps the odd half period: value / 2.
  const Case halves[] = {{{7, 0.5}, {3, 0.75}}, {{-7, -0.5}, {-4, 0.25}}, {{10000001, 0}, {5000000, 0.5}},
                         {{-6, 0.2}, {-3, 0.1}}};
  for (const Case& c : halves) {
    const TPhaseNumber h = c.in.Halved();
    EXPECT_EQ(h.IntPart, c.out.IntPart);
    EXPECT_DOUBLE_EQ(h.FracPart, c.out.FracPart);
    // The value check ties the split to plain division: -7.5 / 2 = -3.75 has the whole part -4 and
    // the fraction 0.25.
    EXPECT_DOUBLE_EQ(h.Value(), c.in.Value() / 2);
  }
  // 5000000.25 doubled is 10000000.5, split again into whole part and fraction.
  const TPhaseNumber d = TPhaseNumber{5000000, 0.25}.Doubled();
  EXPECT_EQ(d.IntPart, 10000000);
  EXPECT_DOUBLE_EQ(d.FracPart, 0.5);
}

TEST(TPhaseNumber, FormatIn26Characters) {
  struct Case {
    TPhaseNumber p;
    int d;
    char sep;
    const char* text;
  };
  // Text is right-aligned in 26 characters with the caller's separator; a fraction that rounds to
  // a full period carries into the whole part, as {5, 0.9999999999999} at 11 decimals reads
  // 6.00000000000.
  const Case cases[] = {
      {{-123, -0.45678901234}, 11, '.', "          -123.45678901234"},
      {{0, -0.25}, 11, '.', "            -0.25000000000"},  // sign of a whole part 0
      {{5, 0.9999999999999}, 11, '.', "             6.00000000000"},  // rounding carries
      {{0, -0.9999999999999}, 11, '.', "            -1.00000000000"},
      {{7, 1.5}, 3, '.', "                     8.500"},
      {{-5, 0.25}, 2, '.', "                     -4.75"},
      {{1, 0.5}, 1, ',', "                       1,5"},
      {{12, 0.4}, 0, '.', "                       12"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.p.Format(c.d, c.sep), c.text);
}

// The texts are built without printf; they must read exactly as printf would
// ("%22.11f", "%.7E", the "%*d" / "%1.*f" layout of a phase), ties included.
TEST(TPhaseNumber, FormatReadsAsPrintf) {
  std::mt19937_64 rng(12345);
  std::uniform_int_distribution<int64_t> whole(-2000000000, 2000000000);
  std::uniform_real_distribution<double> frac(0, 1);
  std::uniform_int_distribution<int> decimals(0, 15);
  char buf[128];
  for (int i = 0; i < 20000; ++i) {
    const int d = decimals(rng);
    // Every seventh whole part is 0, so the shown sign has to come from the fraction.
    int64_t w = i % 7 == 0 ? 0 : whole(rng);
    double f = frac(rng);
    // Floor at thousandths plus a half gives ties at three decimals, e.g. 0.4567 becomes 0.4565.
    if (i % 5 == 0) f = (std::floor(f * 1000) + 0.5) / 1000;  // ties at three decimals
    // The fraction takes the sign of the whole part; with a whole part 0 it is negative on even i.
    const bool negative = w < 0 || (w == 0 && i % 2 == 0);
    if (negative) f = -f;
    // printf's pieces, with a fraction rounded up to a whole period carried over.
    std::snprintf(buf, sizeof buf, "%1.*f", d, std::fabs(f));
    std::string fracText = buf;
    int64_t shownWhole = w;
    // "%1.*f" of |f| starts with '1' only when rounding reached a full period, e.g. 0.9996 at
    // three decimals reads "1.000"; the whole part then moves one away from zero and the text
    // becomes "0.000".
    if (fracText[0] == '1') {
      shownWhole += negative ? -1 : 1;
      fracText[0] = '0';
    }
    // 25 - d columns for the whole part, plus the separator and d decimals, make 26 characters
    // when d > 0.
    std::snprintf(buf, sizeof buf, "%*lld", 25 - d, static_cast<long long>(shownWhole));
    std::string expected = buf;
    // printf shows a whole part 0 without a sign, so for a negative fraction the '-' goes into
    // column 23 - d, just left of the '0' at 24 - d.
    if (shownWhole == 0 && f < 0) expected[static_cast<size_t>(23 - d)] = '-';
    // substr(1) drops the leading '0' and keeps the separator and decimals.
    if (d > 0) expected += fracText.substr(1);
    ASSERT_EQ((TPhaseNumber{w, f}.Format(d, '.')), expected) << w << " " << f << " d=" << d;
  }
}
