/*
 * Checks the per-kind defaults of TQZ_ChannelData and how its getters and setters treat channel
 * numbers outside the valid range. Channels count from 1, and InitDefaults must run first, since
 * the kind chosen there sets FMaxChannels, the default names and the colour table. Colours answer
 * for slots 1 to 24 whatever the kind, while the enabled and persistence flags answer only up to
 * FMaxChannels. The last tests derive dark and light variants of a colour by luminance and pick
 * the text colour for a background.
 */
#include "foundation/QZ_CommonTypes.h"

#include <gtest/gtest.h>

TEST(ChannelData, DefaultsPerKind) {
  TQZ_ChannelData counter, lc, sensor;
  counter.InitDefaults(ckCounter);
  lc.InitDefaults(ckLinComb);
  sensor.InitDefaults(ckSensor);

  EXPECT_EQ(counter.FMaxChannels, 24);
  EXPECT_EQ(lc.FMaxChannels, 2);
  EXPECT_EQ(counter.GetChannelName(1), "Channel_1");
  EXPECT_EQ(lc.GetChannelName(2), "LC_2");
  EXPECT_EQ(counter.GetChannelColor(1), 0x3F3F3Fu);
  EXPECT_EQ(counter.GetChannelColor(24), 0x800080u);
  EXPECT_EQ(lc.GetChannelColor(1), 0x1E69D2u);
  EXPECT_EQ(lc.GetChannelColor(2), 0xA09E5Fu);
  EXPECT_EQ(lc.GetChannelColor(3), 0x0000FFu);  // from slot 3 on as the counter
  EXPECT_EQ(sensor.GetChannelColor(1), 0xFFC90Eu);
  // The sensor table differs from the counter's at slot 1, yet its slot 13 holds the value the
  // counter has at slot 1.
  EXPECT_EQ(sensor.GetChannelColor(13), 0x3F3F3Fu);
  for (int i = 1; i <= 24; ++i) {
    EXPECT_TRUE(counter.GetChannelEnabled(i));
    EXPECT_FALSE(counter.GetPersistActive(i));
  }
}

TEST(ChannelData, RangeRulesOfTheGetters) {
  TQZ_ChannelData lc;
  lc.InitDefaults(ckLinComb);
  lc.SetChannelEnabled(3, true);
  lc.SetPersistEnabled(3, true);
  EXPECT_FALSE(lc.GetChannelEnabled(3));  // beyond the two valid channels
  EXPECT_FALSE(lc.GetPersistActive(3));
  EXPECT_EQ(lc.GetChannelColor(3), 0x0000FFu);  // colours still answer
  // Slots 0 and 25 lie outside 1..24, so the colour getters fall back to clBtnFace and the name
  // getter to an empty string.
  EXPECT_EQ(lc.GetChannelColor(0), clBtnFace);
  EXPECT_EQ(lc.GetChannelDarkColor(25), clBtnFace);
  EXPECT_EQ(lc.GetChannelName(0), "");
  // Setters given 0 or 25 change no slot; slot 24 keeps its default name, which also shows that
  // names exist beyond the two LinComb channels.
  lc.SetChannelName(25, "x");
  lc.SetChannelColor(0, 0x123456);
  EXPECT_EQ(lc.GetChannelName(24), "LC_24");

  TQZ_ChannelData c;
  c.InitDefaults(ckCounter);
  c.SetPersistEnabled(5, true);
  EXPECT_TRUE(c.GetPersistActive(5));
  // GetPersistActive combines the persistence flag with the enabled flag: hiding channel 5 turns
  // it false although persistence stays set.
  c.SetChannelEnabled(5, false);
  EXPECT_FALSE(c.GetPersistActive(5));  // persistence needs the channel shown
}

TEST(ChannelData, DarkAndLightVariantsFollowTheColour) {
  TQZ_ChannelData c;
  c.InitDefaults(ckCounter);
  c.SetChannelColor(1, 0x808080);  // grey: luminance 120 of 240
  // -5 %: 120 - 6 = 114 -> 121; +8 %: 120 + 9 = 129 -> 137.
  EXPECT_EQ(c.GetChannelDarkColor(1), 0x797979u);
  EXPECT_EQ(c.GetChannelLightColor(1), 0x898989u);
  // A saturated colour keeps its hue.
  c.SetChannelColor(2, 0x0000FF);
  const TColor dark = c.GetChannelDarkColor(2), light = c.GetChannelLightColor(2);
  EXPECT_LT(dark & 0xFF, 0xFFu);
  EXPECT_EQ(dark & 0xFFFF00, 0u);
  EXPECT_GT((light >> 8) & 0xFF, 0u);
  EXPECT_EQ((light >> 8) & 0xFF, (light >> 16) & 0xFF);
  // White and black sit at the ends of the luminance scale, so raising or lowering them further
  // clamps and leaves them unchanged.
  EXPECT_EQ(ColorAdjustLuma(0xFFFFFF, 80), 0xFFFFFFu);
  EXPECT_EQ(ColorAdjustLuma(0x000000, -50), 0x000000u);
}

TEST(ContrastTextColor, WhiteOnDarkChannelColoursOnly) {
  EXPECT_EQ(ContrastTextColor(0x000000), 0xFFFFFFu);
  EXPECT_EQ(ContrastTextColor(0x1E69D2), 0xFFFFFFu);
  EXPECT_EQ(ContrastTextColor(0xFF80C0), 0xFFFFFFu);
  EXPECT_EQ(ContrastTextColor(0x00FF00), 0x000000u);
  EXPECT_EQ(ContrastTextColor(0xFFFFFF), 0x000000u);
}
