/*
 * Checks that VEL_PutFixed and VEL_PutScientific7 write exactly the text snprintf gives for "%.*f"
 * and for "%.*e" at seven digits, over random and hand-picked doubles. Each helper builds a
 * std::string from the buffer start up to the end pointer the writer returns, and Printf passes
 * the precision before the value to fill the "*" of the format.
 */
#include "sessions/VEL_NumberText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

namespace {

std::string Fixed(double v, int decimals) {
  // 600 bytes holds the widest case here: 1e300 in fixed notation is 301 digits, plus a sign, a
  // point and up to 15 decimals.
  char buf[600];
  return std::string(buf, VEL_PutFixed(buf, buf + sizeof buf, v, decimals));
}

std::string Scientific(double v) {
  char buf[64];
  return std::string(buf, VEL_PutScientific7(buf, buf + sizeof buf, v));
}

std::string Printf(const char* format, double v, int decimals = 0) {
  char buf[600];
  std::snprintf(buf, sizeof buf, format, decimals, v);
  return buf;
}

}  // namespace

// Values of every size and sign, exact binary ties and values a hair beside
// them, carries into the next digit: the fast paths and their fall-backs must
// read exactly as printf.
TEST(VEL_NumberText, FixedAndScientificReadAsPrintf) {
  std::mt19937_64 rng(4711);
  std::uniform_real_distribution<double> exponent(-20, 17);
  std::uniform_int_distribution<int> decimals(0, 15);
  std::uniform_int_distribution<int64_t> mantissa(0, int64_t{1} << 40);
  std::uniform_int_distribution<int> shift(1, 12);
  for (int i = 0; i < 50000; ++i) {
    double v;
    switch (i % 4) {
      case 0: v = std::pow(10.0, exponent(rng)); break;
      // A whole number plus 0.5, scaled by 2^-shift, is exact in binary and ends in a decimal 5,
      // e.g. 3.5 * 2^-1 = 1.75, a tie at one decimal.
      case 1: v = std::ldexp(static_cast<double>(mantissa(rng)) + 0.5, -shift(rng)); break;  // ties
      // The double just below the tie, toward zero, must round down where the tie itself goes the
      // other way.
      case 2: v = std::nextafter(std::ldexp(static_cast<double>(mantissa(rng)) + 0.5, -shift(rng)), 0.0); break;
      // An integer less 5e-12, e.g. 100 - 5e-12 = 99.999999999995, rounds up at fewer decimals and
      // carries into the next digit.
      default: v = std::round(std::pow(10.0, exponent(rng))) - 0.5e-11; break;
    }
    // Every third value is negated, so each of the four cases is met with both signs.
    if (i % 3 == 0) v = -v;
    const int d = decimals(rng);
    ASSERT_EQ(Fixed(v, d), Printf("%.*f", v, d)) << v << " d=" << d;
    ASSERT_EQ(Scientific(v), Printf("%.*e", v, 7)) << v;
  }
  const double special[] = {0.0, -0.0, 0.5, 1.5, 2.5, 9.99999995e7, 99999999.5, 4.0e15, 1e15,
                            -1e-15, 131072000.0, 999999999.999, 1e300, 5e-324};
  for (double v : special) {
    for (int d = 0; d <= 15; ++d) EXPECT_EQ(Fixed(v, d), Printf("%.*f", v, d)) << v << " d=" << d;
    EXPECT_EQ(Scientific(v), Printf("%.*e", v, 7)) << v;
  }
}
