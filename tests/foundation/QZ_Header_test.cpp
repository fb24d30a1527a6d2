/*
 * Checks TQZHeader, which unpacks one 16-bit header word into measuring mode, interval, filter,
 * measuring frequency, band, scrambler, dithering and multiplier, read through numeric and text
 * getters. A text getter returns an empty string when its field holds a value with no meaning, and
 * ModeValid and IntervalIndexValid report that case. The top bit is a separate Lost flag that
 * Header() leaves out. The interval index also feeds the free functions QZ_IntervalText and
 * QZ_GateTimeMs, checked last.
 */
#include "foundation/QZ_Header.h"

#include <gtest/gtest.h>

TEST(Header, DecodesTheDocumentedWords) {
  const TQZHeader a(0x1900);
  EXPECT_EQ(a.ModeText(), "Phase Average");
  EXPECT_EQ(a.IntervalIndex(), 9);
  EXPECT_EQ(a.IntervalText(), "1s");
  EXPECT_EQ(a.GateTime(), 1000u);
  EXPECT_EQ(a.MeasFrequenceText(), "10000000");
  EXPECT_EQ(a.BandText(), "Narrowband");
  EXPECT_EQ(a.MultiplierText(), "1E+3");
  EXPECT_FALSE(a.Lost());

  // 0x9900 is 0x1900 with the top bit set: Lost turns true while Header() and the other fields
  // read as for 0x1900.
  const TQZHeader lost(0x9900);
  EXPECT_TRUE(lost.Lost());
  EXPECT_EQ(lost.Header(), 0x1900);
  EXPECT_EQ(lost.IntervalText(), "1s");

  const TQZHeader inv(0x0002);
  EXPECT_FALSE(inv.IntervalIndexValid());
  EXPECT_EQ(inv.IntervalText(), "");
  EXPECT_EQ(inv.ModeText(), "Phase");

  const TQZHeader code(0x7015);
  EXPECT_FALSE(code.ModeValid());
  EXPECT_EQ(code.ModeText(), "");

  // Band() gives the short code and BandText the full word.
  const TQZHeader bb(0x0025);
  EXPECT_EQ(bb.Band(), "BB");
  EXPECT_EQ(bb.BandText(), "Broadband");
  // This word yields frequency 0 and factor 1.0; the multiplier text is the factor's power of ten,
  // as 1E+3 was for 0x1900.
  EXPECT_EQ(bb.MeasFrequence(), 0);
  EXPECT_EQ(bb.MeasFrequenceText(), "0");
  EXPECT_EQ(bb.Multiplier(), 1.0);
  EXPECT_EQ(bb.MultiplierText(), "1E+0");
  EXPECT_EQ(bb.FilterIndex(), 0);

  // With every bit set neither the mode nor the interval is valid, so both texts would be empty.
  const TQZHeader all(0xFFFF);
  EXPECT_FALSE(all.ModeValid());
  EXPECT_FALSE(all.IntervalIndexValid());
}

TEST(Header, FieldBits) {
  const TQZHeader h(0x43F9);  // mode 4, interval 3, filter 3, 5 MHz, scrambler 3, dither, x100000
  EXPECT_EQ(h.Mode(), 4);
  EXPECT_EQ(h.ModeText(), "Phase Difference");
  EXPECT_EQ(h.IntervalText(), "10ms");
  EXPECT_EQ(h.FilterIndex(), 3);
  EXPECT_EQ(h.MeasFrequenceText(), "5000000");
  EXPECT_EQ(h.ScramblerText(), "used");
  EXPECT_TRUE(h.Scrambling());
  EXPECT_EQ(h.ScramblingText(), "ON");
  EXPECT_EQ(h.DitheringText(), "ON");
  EXPECT_EQ(h.MultiplierText(), "1E+5");
  const TQZHeader s(0x2050);
  EXPECT_EQ(s.ScramblerText(), "Auto");
  EXPECT_EQ(s.MeasFrequenceText(), "10000000");
  EXPECT_EQ(s.DitheringText(), "OFF");
}

TEST(Header, IntervalTextsAndGateTimes) {
  const char* texts[] = {"1ms", "2ms",  "5ms",  "10ms", "20ms", "50ms", "100ms",
                         "200ms", "500ms", "1s", "2s",   "5s",   "10s",  "20s"};
  for (int i = 0; i < 14; ++i) EXPECT_EQ(QZ_IntervalText(i), texts[i]) << i;
  // The gate times follow the 1-2-5 steps of the texts: index 9 is "1s", so 1000 ms.
  EXPECT_EQ(QZ_GateTimeMs(0), 1u);
  EXPECT_EQ(QZ_GateTimeMs(9), 1000u);
  EXPECT_EQ(QZ_GateTimeMs(13), 20000u);
  // Extended intervals (bit 1): named by their gate time in the same style.
  const TQZHeader ext(0x0102);  // index 1 + 13 = 14
  EXPECT_EQ(ext.IntervalIndex(), 14);
  EXPECT_EQ(ext.GateTime(), 50000u);
  EXPECT_EQ(ext.IntervalText(), "50s");
  // Past the table the 1-2-5 steps go on: 14 is 50s, 15 is 100s and 28 reaches 2000000s.
  EXPECT_EQ(QZ_IntervalText(15), "100s");
  EXPECT_EQ(QZ_IntervalText(28), "2000000s");
}
