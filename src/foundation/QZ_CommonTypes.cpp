/*
 * Fills and reads the per-channel display record, whose slots are 1-based. Each stored colour
 * comes with a darker and a lighter variant, derived by an integer round trip through HLS on a
 * 0..240 scale. Every accessor checks the slot against 1..24 and answers clBtnFace or an empty
 * name, or does nothing, when the slot is outside that range.
 */
#include "foundation/QZ_CommonTypes.h"

#include <algorithm>

namespace {

// Counter channels (and linear combinations from slot 3 on).
constexpr TColor kCounterColors[QZ_MaxChannels] = {
    0x3F3F3F, 0x00FF00, 0x0000FF, 0xFF0000, 0xFFFF00, 0x22B14C, 0x0080FF, 0xFF8000,
    0x808000, 0x008040, 0x8080FF, 0xFF00FF, 0xFFC90E, 0x00FF80, 0x00FFFF, 0xFF80C0,
    0xFFFF80, 0x00C000, 0x0000A0, 0xFF0080, 0xEFC4B0, 0x30C090, 0xC8BFE7, 0x800080};
// The two linear combinations.
constexpr TColor kLinCombColors[2] = {0x1E69D2, 0xA09E5F};
// Sensor values.
constexpr TColor kSensorColors[QZ_MaxChannels] = {
    0xFFC90E, 0x00FF80, 0x00FFFF, 0xFF80C0, 0xFFFF80, 0x00C000, 0x0000A0, 0xFF0080,
    0xEFC4B0, 0x30C090, 0xC8BFE7, 0x800080, 0x3F3F3F, 0x00FF00, 0x0000FF, 0xFF0000,
    0xFFFF00, 0x22B14C, 0x0080FF, 0xFF8000, 0x808000, 0x008040, 0x8080FF, 0xFF00FF};

// Backgrounds that want white text.
constexpr TColor kDarkBackgrounds[] = {
    0x000000, 0x000080, 0x0000A0, 0x0000FF, 0x008000, 0x008040, 0x008080, 0x0080FF,
    0x1E69D2, 0x22B14C, 0x3F3F3F, 0x800000, 0x800080, 0x808000, 0x808080, 0xA09E5F,
    0xA4A0A0, 0xFF0000, 0xFF0080, 0xFF00FF, 0xFF8000, 0xFF80C0};

constexpr int kHlsMax = 240;
constexpr int kRgbMax = 255;

struct Hls {
  int h, l, s;
};

Hls RgbToHls(TColor c) {
  const int r = c & 0xFF, g = (c >> 8) & 0xFF, b = (c >> 16) & 0xFF;
  const int mx = std::max({r, g, b}), mn = std::min({r, g, b});
  Hls o{};
  // Rounded mean of max and min on 0..240: white gives (510*240+255)/510 = 240.
  o.l = ((mx + mn) * kHlsMax + kRgbMax) / (2 * kRgbMax);
  if (mx == mn) {
    o.s = 0;
    o.h = kHlsMax * 2 / 3;  // undefined hue
    return o;
  }
  if (o.l <= kHlsMax / 2)
    o.s = ((mx - mn) * kHlsMax + (mx + mn) / 2) / (mx + mn);
  else
    o.s = ((mx - mn) * kHlsMax + (2 * kRgbMax - mx - mn) / 2) / (2 * kRgbMax - mx - mn);
  const int d = mx - mn;
  // Each component's distance from the maximum in sixths of the hue circle (40 units), rounded; d
  // is nonzero because mx != mn here.
  const int rd = ((mx - r) * (kHlsMax / 6) + d / 2) / d;
  const int gd = ((mx - g) * (kHlsMax / 6) + d / 2) / d;
  const int bd = ((mx - b) * (kHlsMax / 6) + d / 2) / d;
  // Pure red (r=255, g=b=0) gives gd = bd = 40, so h = 0.
  if (r == mx)
    o.h = bd - gd;
  else if (g == mx)
    o.h = kHlsMax / 3 + rd - bd;
  else
    o.h = 2 * kHlsMax / 3 + gd - rd;
  // Hue wraps into 0..240.
  if (o.h < 0) o.h += kHlsMax;
  if (o.h > kHlsMax) o.h -= kHlsMax;
  return o;
}

int HueToRgb(int n1, int n2, int hue) {
  if (hue < 0) hue += kHlsMax;
  if (hue > kHlsMax) hue -= kHlsMax;
  // Piecewise linear: rises from n1 to n2 over hue 0..40, stays at n2 until 120, falls back to n1
  // by 160, and is n1 after that.
  if (hue < kHlsMax / 6) return n1 + ((n2 - n1) * hue + kHlsMax / 12) / (kHlsMax / 6);
  if (hue < kHlsMax / 2) return n2;
  if (hue < kHlsMax * 2 / 3)
    return n1 + ((n2 - n1) * (kHlsMax * 2 / 3 - hue) + kHlsMax / 12) / (kHlsMax / 6);
  return n1;
}

TColor HlsToRgb(const Hls& v) {
  auto clamp = [](int x) { return std::clamp(x, 0, 255); };
  int r, g, b;
  if (v.s == 0) {
    // Grey: luminance is scaled back to 0..255 with truncation.
    r = g = b = v.l * kRgbMax / kHlsMax;
  } else {
    const int m2 = v.l <= kHlsMax / 2 ? (v.l * (kHlsMax + v.s) + kHlsMax / 2) / kHlsMax
                                      : v.l + v.s - (v.l * v.s + kHlsMax / 2) / kHlsMax;
    // m2 and m1 are the upper and lower bounds of the three channels, symmetric about 2*l.
    const int m1 = 2 * v.l - m2;
    r = (HueToRgb(m1, m2, v.h + kHlsMax / 3) * kRgbMax + kHlsMax / 2) / kHlsMax;
    g = (HueToRgb(m1, m2, v.h) * kRgbMax + kHlsMax / 2) / kHlsMax;
    b = (HueToRgb(m1, m2, v.h - kHlsMax / 3) * kRgbMax + kHlsMax / 2) / kHlsMax;
  }
  // Clamping absorbs rounding overshoot before packing as 0x00BBGGRR.
  return static_cast<TColor>(clamp(r) | (clamp(g) << 8) | (clamp(b) << 16));
}

bool InRange(int i, int hi) { return i >= 1 && i <= hi; }

}  // namespace

// n = 0 only masks off the top byte. With l = 120, n = 80 gives 120 + 120*80/1000 = 129, and n =
// -50 gives 120 - 6 = 114.
TColor ColorAdjustLuma(TColor c, int n) {
  if (n == 0) return c & 0xFFFFFF;
  Hls v = RgbToHls(c);
  if (n > 0)
    v.l += (kHlsMax - v.l) * n / 1000;
  else
    v.l += v.l * n / 1000;
  v.l = std::clamp(v.l, 0, kHlsMax);
  return HlsToRgb(v);
}

// Linear-combination slots 3 and up fall back to the counter colours.
TColor DefaultChannelColor(int kind, int slot) {
  if (!InRange(slot, QZ_MaxChannels)) return clBtnFace;
  if (kind == ckSensor) return kSensorColors[slot - 1];
  if (kind == ckLinComb && slot <= 2) return kLinCombColors[slot - 1];
  return kCounterColors[slot - 1];
}

// Only exact matches get white; any other colour, however dark, gets black text.
TColor ContrastTextColor(TColor background) {
  for (TColor c : kDarkBackgrounds)
    if (c == background) return 0xFFFFFF;
  return 0x000000;
}

void TQZ_ChannelData::InitDefaults(int kind) {
  FSelected = 0;
  // Linear-combination records read only 2 slots as enabled, but all 24 slots are still filled
  // below.
  FMaxChannels = kind == ckLinComb ? 2 : QZ_MaxChannels;
  const char* base = kind == ckLinComb ? "LC_" : "Channel_";
  for (int i = 1; i <= QZ_MaxChannels; ++i) {
    FChannelEnabled[i - 1] = true;
    FPersistEnabled[i - 1] = false;
    // This also sets the dark and light variants.
    SetChannelColor(i, DefaultChannelColor(kind, i));
    FChannelNames[i - 1] = base + std::to_string(i);
  }
}

bool TQZ_ChannelData::GetChannelEnabled(int i) const {
  // The second bound keeps the array index valid even if FMaxChannels is larger than 24.
  return InRange(i, FMaxChannels) && i <= QZ_MaxChannels && FChannelEnabled[i - 1];
}

void TQZ_ChannelData::SetChannelEnabled(int i, bool b) {
  // The check is against 24, not FMaxChannels, so a flag stored beyond FMaxChannels is still read
  // as disabled.
  if (InRange(i, QZ_MaxChannels)) FChannelEnabled[i - 1] = b;
}

bool TQZ_ChannelData::GetPersistActive(int i) const {
  // Short-circuit: FPersistEnabled is indexed only after GetChannelEnabled has range-checked i.
  return GetChannelEnabled(i) && FPersistEnabled[i - 1];
}

void TQZ_ChannelData::SetPersistEnabled(int i, bool b) {
  if (InRange(i, QZ_MaxChannels)) FPersistEnabled[i - 1] = b;
}

TColor TQZ_ChannelData::GetChannelColor(int i) const {
  return InRange(i, QZ_MaxChannels) ? FChannelColors[i - 1] : clBtnFace;
}

TColor TQZ_ChannelData::GetChannelDarkColor(int i) const {
  return InRange(i, QZ_MaxChannels) ? FChannelDarkColors[i - 1] : clBtnFace;
}

TColor TQZ_ChannelData::GetChannelLightColor(int i) const {
  return InRange(i, QZ_MaxChannels) ? FChannelLightColors[i - 1] : clBtnFace;
}

void TQZ_ChannelData::SetChannelColor(int i, TColor c) {
  if (!InRange(i, QZ_MaxChannels)) return;
  FChannelColors[i - 1] = c;
  // The variants move 5% toward black and 8% toward white, as in ColorAdjustLuma's example.
  FChannelDarkColors[i - 1] = ColorAdjustLuma(c, -50);
  FChannelLightColors[i - 1] = ColorAdjustLuma(c, 80);
}

std::string TQZ_ChannelData::GetChannelName(int i) const {
  return InRange(i, QZ_MaxChannels) ? FChannelNames[i - 1] : std::string();
}

void TQZ_ChannelData::SetChannelName(int i, const std::string& s) {
  if (InRange(i, QZ_MaxChannels)) FChannelNames[i - 1] = s;
}
