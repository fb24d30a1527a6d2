/*
 * Checks both report encoders byte for byte and by reading their output back. A simulator record
 * is a four-byte marker (FB FB FB FC for a command, FB FB FB FB for data), the 16-bit word, a
 * count byte, then either the payload or the values as little-endian doubles. A counter frame is
 * an escaped, checksummed body that DecodeFrame must take apart again. Each value goes into seven
 * bytes whose layout depends on the header's mode and interval bits, the channel and the channel
 * count, and DecodeValue7 must recover it. A refused append must leave the output string exactly
 * as it was.
 */
#include "devices/QZ_ReportEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "devices/DeviceTestSupport.h"

using devtest::Bytes;
using devtest::DecodeFrame;
using devtest::DecodeValue7;

// --- simulator records ----------------------------------------------------------

TEST(SimulRecordEncoder, CommandAndDataRecordsByteForByte) {
  const TQZ_SimulRecordEncoder enc;
  std::string out;
  // For a command record the count byte is the payload length, here 4, and it follows the word
  // 0x7015.
  ASSERT_TRUE(enc.AppendCommandReport(out, 0x7015, Bytes({0, 0, 1, 0x2C})));
  EXPECT_EQ(out, Bytes({0xFB, 0xFB, 0xFB, 0xFC, 0x70, 0x15, 4, 0, 0, 1, 0x2C}));

  out.clear();
  const double values[] = {1.0, -2.5};
  // For a data record the count byte is the number of values (2), not bytes, and each value takes
  // eight bytes.
  ASSERT_TRUE(enc.AppendDataReport(out, 0x0930, values));
  EXPECT_EQ(out, Bytes({0xFB, 0xFB, 0xFB, 0xFB, 0x09, 0x30, 2,                //
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,     // 1.0
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xC0}));  // -2.5

  // The output is filled beforehand so the test can show that a refusal appends nothing.
  out = "keep";
  EXPECT_FALSE(enc.AppendCommandReport(out, 0x7001, std::string(256, 'x')))
      << "the length byte cannot say 256";
  EXPECT_EQ(out, "keep");
}

// --- counter frames ----------------------------------------------------------------

TEST(CounterFrameEncoder, FrameByteForByte) {
  struct Case {
    const char* what;
    std::string body;
    std::string frame;
  };
  const Case cases[] = {
      // 06 + 70 + 15 + 12 + 34 = D1, checksum 2F.
      {"time stamp", Bytes({0x70, 0x15, 0x12, 0x34}),
       Bytes({0x00, 0x06, 0x70, 0x15, 0x12, 0x34, 0x2F, 0xBF})},
      {"body bytes BC..BF escaped, counted",
       Bytes({0x70, 0x01, 0xBC, 0xBD, 0xBE, 0xBF}),
       // 08 + 70 + 01 + BC + BD + BE + BF = 36F, checksum 91.
       Bytes({0x04, 0x08, 0x70, 0x01, 0xBC, 0xC0, 0xBC, 0xC1, 0xBC, 0xC2, 0xBC, 0xC3, 0x91, 0xBF})},
      // 05 + 70 + 01 + CC = 142, checksum BE: escaped as well.
      {"checksum escaped", Bytes({0x70, 0x01, 0xCC}),
       Bytes({0x01, 0x05, 0x70, 0x01, 0xCC, 0xBC, 0xC2, 0xBF})},
  };
  for (const auto& c : cases) {
    std::string out;
    // Each case starts from an empty string, so the whole output must be the frame.
    ASSERT_TRUE(TQZ_CounterFrameEncoder::AppendFrame(out, c.body)) << c.what;
    EXPECT_EQ(out, c.frame) << c.what;
  }
}

// Every body length from 0 to 260 is tried, with bytes drawn from 0xBA..0xC1 so that most of them
// need an escape, and with a random first byte.
TEST(CounterFrameEncoder, EveryBodyLengthReadsBackOrIsRefused) {
  std::mt19937 rnd(7);
  for (size_t len = 0; len <= 260; ++len) {
    std::string body(len, '\0');
    for (auto& ch : body) ch = static_cast<char>(0xBA + rnd() % 8);  // many escapes
    if (len > 0) body[0] = static_cast<char>(rnd() % 256);
    // The leading "x" shows that the frame is appended after what is already there, and that a
    // refusal leaves it alone.
    std::string out = "x";
    const bool ok = TQZ_CounterFrameEncoder::AppendFrame(out, body);
    // Length bytes 2 and 3 mean 258 and 259; 0xBC..0xBF stand raw in their place.
    if (len < 2 || len > TQZ_CounterFrameEncoder::kMaxBody) {
      EXPECT_FALSE(ok) << len;
      EXPECT_EQ(out, "x") << len;
      continue;
    }
    ASSERT_TRUE(ok) << len;
    size_t size = 0;
    // The decoder starts after the "x". The size it reports plus that one byte must cover the
    // whole output, so the frame is read to its last byte and no further.
    const auto decoded = DecodeFrame(std::string_view(out).substr(1), &size);
    ASSERT_TRUE(decoded.has_value()) << len;
    EXPECT_EQ(*decoded, body) << len;
    EXPECT_EQ(size + 1, out.size()) << len;
  }
}

TEST(CounterFrameEncoder, CommandAndDataReportsAreFramedBodies) {
  const TQZ_CounterFrameEncoder enc;
  std::string out;
  ASSERT_TRUE(enc.AppendCommandReport(out, 0x7001, "VERSION x"));
  // The body is the word's two bytes followed by the text, with no length byte.
  EXPECT_EQ(DecodeFrame(out).value_or("?"), "\x70\x01VERSION x");

  out.clear();
  const double values[] = {10000030.25, 20.5, 0.125};
  ASSERT_TRUE(enc.AppendDataReport(out, 0x0900, values));
  const auto body = DecodeFrame(out);
  ASSERT_TRUE(body.has_value());
  // Two header bytes plus seven bytes for each of the three values gives 23.
  ASSERT_EQ(body->size(), 2u + 3 * 7);
  EXPECT_EQ(body->substr(0, 2), Bytes({0x09, 0x00}));
  // DecodeValue7 needs the header, the channel and the count because the same seven bytes mean
  // different things in different modes and for averaged first channels.
  for (size_t i = 0; i < 3; ++i)
    EXPECT_DOUBLE_EQ(DecodeValue7(reinterpret_cast<const uint8_t*>(body->data()) + 2 + 7 * i,
                                  0x0900, i, 3),
                     values[i]);
}

TEST(CounterFrameEncoder, ValuesByteForByte) {
  struct Case {
    const char* what;
    double v;
    uint16_t header;
    std::string bytes;
  };
  const Case cases[] = {
      // Phases with exponent 16 (nibble 0): m = 1.5 · 2^19 = 0C0000.
      {"phase", 1.5, 0x0900, Bytes({0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00})},
      // Wraps at 2^33: 2^33 + 1.5 goes out as 1.5.
      {"phase past the wrap", 8589934593.5, 0x0900, Bytes({0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00})},
      // Smallest exponent, 1: m = 2^34; negative in two's complement over 52 bits.
      {"phase difference -1", -1.0, 0x4900, Bytes({0x1F, 0xFF, 0xFC, 0x00, 0x00, 0x00, 0x00})},
      {"phase difference +1", 1.0, 0x4900, Bytes({0x10, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00})},
      // Frequency at 1 ms (divisor 1): 1 · 2^34 at exponent 1.
      {"frequency", 1.0, 0x2000, Bytes({0x10, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00})},
      {"raw zero", 0.0, 0x6900, Bytes({0, 0, 0, 0, 0, 0, 0})},
      {"raw word", 0x123456789ABC, 0x6900, Bytes({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0x00})},
  };
  const TQZ_CounterFrameEncoder enc;
  for (const auto& c : cases) {
    uint8_t b[7];
    // Channel 0 of 1, so the layout for a single channel is the one checked.
    enc.EncodeValue(c.v, c.header, 0, 1, b);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 7), c.bytes) << c.what;
  }
}

// Every mode and interval the counter has, including the averaged variants
// and their special first channel, reads back within the format's resolution.
TEST(CounterFrameEncoder, ValuesReadBackInEveryModeAndInterval) {
  const TQZ_CounterFrameEncoder enc;
  const double phases[] = {0, 1004678.123456, 126000345.000001, 8000000000.5};
  const double freqs[] = {9999.99999, 9999.999995, 0.001, 123.456};
  const double diffs[] = {0, 1e-5, -9.99e-6, 0.75, -3.25};
  // Modes 0 and 1 carry phases, 2 and 3 frequencies, 4 and 5 differences, and each is tried at all
  // 16 interval indexes.
  for (int mode = 0; mode <= 5; ++mode) {
    for (int idx = 0; idx <= 15; ++idx) {
      // Index 13 and up: bit 1 adds 14 (14 → 0 with bit 1 … 20 → 6 with bit 1).
      const uint16_t header = static_cast<uint16_t>(
          (mode << 12) | (idx < 14 ? idx << 8 : ((idx - 14) << 8) | 2));
      const auto& vals = mode < 2 ? std::vector<double>(std::begin(phases), std::end(phases))
                         : mode < 4 ? std::vector<double>(std::begin(freqs), std::end(freqs))
                                    : std::vector<double>(std::begin(diffs), std::end(diffs));
      for (size_t ch = 0; ch < vals.size(); ++ch) {
        uint8_t b[7];
        enc.EncodeValue(vals[ch], header, ch, vals.size(), b);
        const double back = DecodeValue7(b, header, ch, vals.size());
        // Phases are held to an absolute 4e-6, the others to a relative 1e-12 plus a small floor
        // so that a zero value still passes.
        const double tol = mode < 2 ? 4e-6 : std::fabs(vals[ch]) * 1e-12 + 1e-10;
        EXPECT_NEAR(back, vals[ch], tol) << "mode " << mode << " idx " << idx << " ch " << ch;
      }
    }
  }
}

// The receiver adds 2^(e+17) when a phase with an unchanged exponent falls; a
// rising phase must come back rising across the wrap.
TEST(CounterFrameEncoder, RisingPhaseUnwrapsAcrossTheWrap) {
  const TQZ_CounterFrameEncoder enc;
  double high = 0;
  double prev = 0;
  int prevExp = 0;
  // From 3e7 below 2^33 to 5e7 above it in steps of about 1e7 gives 8 phases, with the wrap
  // between two of them.
  for (double v = 8589934592.0 - 3e7; v < 8589934592.0 + 5e7; v += 1.0000456e7) {
    uint8_t b[7];
    enc.EncodeValue(v, 0x0900, 0, 1, b);
    int e = 0;
    // DecodeValue7 also hands back the exponent through e, which is what the unwrapping needs.
    const double s = DecodeValue7(b, 0x0900, 0, 1, &e);
    // The first phase only sets the baseline, because prevExp is still 0 then.
    if (prevExp != 0) {
      ASSERT_EQ(e, prevExp) << "one exponent for all phases";
      if (prev > s) high += std::ldexp(1.0, e + 17);
    }
    EXPECT_NEAR(s + high, v, 4e-6);
    prev = s;
    prevExp = e;
  }
  EXPECT_GT(high, 0) << "the sequence must cross the wrap";
}
