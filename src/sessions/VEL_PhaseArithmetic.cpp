/*
 * Parses and lays out the counter's phase numbers (whole periods plus a signed fraction) and steps
 * each channel's arithmetic. A line begins with BeginLine, which sets the gate time and conversion
 * and resets channels that dropped out. Then comes one Phase, Raw or Frequency call per channel,
 * and LinComb for the combinations. Phase and Raw derive the frequency from successive phases,
 * convert between the reference frequencies, smooth the nominal frequency and form the phase
 * difference to channel 1, using whatever converted phase channel 0 holds at that moment.
 * FRecentre and FHeldBack are shared across a line's calls: the first makes the line the new zero,
 * the second records that some channel gave its first phase.
 */
#include "sessions/VEL_PhaseArithmetic.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "foundation/QZ_Digits.h"
#include "foundation/QZ_Utils.h"
#include "sessions/VEL_NumberText.h"

namespace {

// Decimals of a rebuilt raw phase by floor(log2(kHz)).
constexpr std::array<int, 16> kRawPhaseDecimals = {11, 11, 11, 11, 10, 10, 10, 9,
                                                   9,  9,  8,  8,  8,  7,  7,  7};

// Every parse failure leaves through here as EConvertError naming the offending field.
[[noreturn]] void ThrowBadField(std::string_view field, const char* what) {
  throw EConvertError(fmt::format("'{}' is not a valid {}", field, what));
}

}  // namespace

// --- phase numbers ------------------------------------------------------------------

TPhaseNumber TPhaseNumber::Parse(std::string_view field, int& decimals) {
  // Blanks, sign, whole periods, separator, fraction digits.
  const size_t n = field.size();
  const char* const base = field.data();
  size_t i = 0;
  // Fields are right-aligned: mostly blanks first, eight at a time.
  for (uint64_t w; i + 8 <= n; i += 8) {
    // 0x20 is the ASCII blank, so this word equals eight blanks in either byte order.
    std::memcpy(&w, base + i, 8);
    if (w != 0x2020202020202020ull) break;
  }
  while (i < n && base[i] == ' ') ++i;
  const bool negative = i < n && base[i] == '-';
  if (negative) ++i;
  const size_t intStart = i;
  uint64_t whole = 0;
  for (; i < n; ++i) {
    const unsigned c = static_cast<unsigned char>(base[i]) - static_cast<unsigned>('0');
    if (c > 9) break;
    whole = whole * 10 + c;
  }
  // No digits, or more than 18, is rejected: 18 digits stay below 10^18, which fits int64_t.
  if (i == intStart || i - intStart > 18) ThrowBadField(field, "phase value");
  const int64_t w = static_cast<int64_t>(whole);
  // The sign covers both parts: "-3.25" gives {-3, -0.25} once the fraction is negated further
  // down.
  TPhaseNumber p{negative ? -w : w, 0};
  const size_t sep = i;
  // Either '.' or ',' is accepted as separator; anything else after the digits rejects the field.
  if (sep < n && base[sep] != '.' && base[sep] != ',') ThrowBadField(field, "phase value");
  decimals = 0;
  if (sep == n) return p;
  const std::string_view digits = field.substr(sep + 1);
  decimals = static_cast<int>(digits.size());
  if (digits.empty()) return p;
  if (digits.size() <= 15) {
    uint64_t frac = 0;
    if (!QZ_ParseDigits(digits.data(), digits.size(), frac)) ThrowBadField(field, "phase value");
    // Both exact, so the one division rounds as a decimal conversion would.
    p.FracPart = static_cast<double>(frac) / vel_number_text::kPow10[digits.size()];
  } else {
    for (char c : digits)
      if (c < '0' || c > '9') ThrowBadField(field, "phase value");
    // Longer fractions become "0.<digits>" for from_chars; only digits reach it, and at most 70
    // fit the buffer.
    char buf[72] = {'0', '.'};
    if (digits.size() + 2 > sizeof buf) ThrowBadField(field, "phase value");
    std::memcpy(buf + 2, digits.data(), digits.size());
    std::from_chars(buf, buf + digits.size() + 2, p.FracPart);
  }
  if (negative) p.FracPart = -p.FracPart;
  return p;
}

TPhaseNumber TPhaseNumber::Halved() const {
  // Whole part rounded toward minus infinity; an odd one leaves half a period.
  const bool odd = (IntPart & 1) != 0;
  // Example: {-3, 0.5} is -2.5; -3 >> 1 is -2 and the odd whole adds half a period, giving {-2,
  // 0.75} = -1.25.
  return {IntPart >> 1, odd ? (FracPart + 1) / 2 : FracPart / 2};
}

TPhaseNumber TPhaseNumber::Normalised() const {
  // Past 9e15 the fraction can no longer be split into an exact whole count that fits the int64_t
  // cast.
  if (!std::isfinite(FracPart) || std::fabs(FracPart) > 9.0e15)
    throw std::range_error(fmt::format("phase fraction out of range: {}", FracPart));
  double move;
  // The fraction is made to share the value's sign: {-2, 0.3} becomes {-1, -0.7} and {2, -0.3}
  // becomes {1, 0.7}.
  if (Value() < 0) {
    move = FracPart <= 0 ? std::trunc(FracPart) : std::ceil(FracPart);
  } else {
    move = FracPart < 0 ? std::floor(FracPart) : std::trunc(FracPart);
  }
  return {IntPart + static_cast<int64_t>(move), FracPart - move};
}

// Lays the number out right-aligned in 26 characters: the whole part fills 25 - d columns, then
// the separator and d digits. For d = 3 that is 22 + 1 + 3.
size_t TPhaseNumber::Format(int decimals, char decSep, char* out) const {
  const TPhaseNumber n = Normalised();
  const int d = std::clamp(decimals, 0, 24);
  char frac[40];
  VEL_PutFixed(frac, frac + sizeof frac, std::fabs(n.FracPart), d);  // |fraction| < 1 fits
  int64_t whole = n.IntPart;
  bool negFrac = n.FracPart < 0;
  // The fraction alone formats as "0.xxx", or as "1.000" when it rounds up to a whole period.
  if (frac[0] != '0') {
    // Rounded up to a whole period: the period belongs to the whole part.
    whole += negFrac ? -1 : 1;
    frac[0] = '0';
    negFrac = false;
  }
  char wbuf[24];
  const auto rw = std::to_chars(wbuf, wbuf + sizeof wbuf, whole);
  const size_t wlen = static_cast<size_t>(rw.ptr - wbuf);
  const size_t width = static_cast<size_t>(25 - d);
  size_t pos = 0;
  if (wlen < width) {
    std::memset(out, ' ', width - wlen);
    pos = width - wlen;
  }
  std::memcpy(out + pos, wbuf, wlen);
  pos += wlen;
  // to_chars writes no sign for a whole of 0, so a negative fraction puts '-' just before that 0:
  // -0.25 with d = 2 reads "-0,25".
  if (whole == 0 && negFrac && width >= 2) out[width - 2] = '-';
  if (d > 0) {
    out[pos++] = decSep;
    std::memcpy(out + pos, frac + 2, static_cast<size_t>(d));
    pos += static_cast<size_t>(d);
  }
  return pos;
}

std::string TPhaseNumber::Format(int decimals, char decSep) const {
  char buf[kFormatBuffer];
  return std::string(buf, Format(decimals, decSep, buf));
}

// --- channels -------------------------------------------------------------------------

void TVEL_PhaseArithmetic::ResetChannel(TVEL_ChannelState& c) {
  // The frequency stays: raw data interpolate the first phase with it.
  c.FrequGltt = 0;
  c.T3_last = 0;
  c.Phase_High = 0;
  c.PhaseOld = {};
  // With the nominal unset and FirstPending set, the next phase yields no frequency and then sets
  // the nominal afresh.
  VEL_PutRelaxed(c.Nom_Frequ, kNomNotSet);
  c.FirstPending = true;
}

void TVEL_PhaseArithmetic::ResetAll() {
  for (TVEL_ChannelState& c : FChannel) ResetChannel(c);
  for (TLinCombState& lc : FLinComb) VEL_PutRelaxed(lc.Nom_Frequ, kNomNotSet);
  FLineChannels = 0;
  FRecentre = false;
  FHeldBack = false;
}

void TVEL_PhaseArithmetic::HoldBackNextFrequencies() {
  for (TVEL_ChannelState& c : FChannel) c.FirstPending = true;
}

void TVEL_PhaseArithmetic::BeginLine(size_t n, uint32_t gateTimeMs, TFrequencyConversion conv) {
  FGateTime = static_cast<double>(gateTimeMs);
  FConv = conv;
  FHeldBack = false;
  // Only a change in the channel count needs the resets below: channels past the new count start
  // again.
  if (n == FLineChannels) return;
  for (size_t k = n; k < FLineChannels; ++k) ResetChannel(FChannel[k]);
  // The combination's value jumps with the channels that came or went.
  const size_t lo = std::min(n, FLineChannels), hi = std::max(n, FLineChannels);
  // Example: going from 4 channels to 3 unsets a combination's nominal if its Mult[3] is nonzero.
  for (TLinCombState& lc : FLinComb)
    for (size_t k = lo; k < hi; ++k)
      if (lc.Mult[k] != 0) {
        VEL_PutRelaxed(lc.Nom_Frequ, kNomNotSet);
        break;
      }
  FLineChannels = n;
}

TVEL_ChannelStep TVEL_PhaseArithmetic::Phase(size_t k, const TPhaseNumber& p) {
  TVEL_ChannelState& c = FChannel[k];
  if (c.FirstPending) {
    c.Frequency = 0;
  } else if (!FRecentre) {
    // Periods over the gate in ms give Hz: 10000 periods in a 1000 ms gate is 10000 Hz. A
    // re-centring line keeps the previous frequency.
    c.Frequency = (p - c.PhaseOld).Value() * 1000.0 / FGateTime;
  }
  return Tail(k, p, true);
}

TVEL_ChannelStep TVEL_PhaseArithmetic::Raw(size_t k, uint32_t t1, uint32_t t2, uint32_t t3,
                                           TPhaseNumber& phase, int& decimals) {
  TVEL_ChannelState& c = FChannel[k];
  // The period counter has 17 bits: bit 13 of T2 is its top bit.
  const uint32_t t = t3 + 8 * (t2 & 0x2000);
  // An equal or smaller count is taken as a wrap of the 17-bit counter and adds 2^17 periods to
  // the high part.
  if (c.T3_last >= t) c.Phase_High += 0x20000;
  c.T3_last = t;
  const double frac =
      static_cast<double>(t) -
      (static_cast<double>(t2 & 0x1FFF) - static_cast<double>(t1) / 8192.0) * c.Frequency / 1e7;
  const TPhaseNumber p = TPhaseNumber{c.Phase_High, frac}.Normalised();
  if (c.FirstPending) {
    c.Frequency = 0;
  } else if (!FRecentre) {
    const double f = (p - c.PhaseOld).Value() * 1000.0 / FGateTime;
    // A non-finite frequency is stored as kMaxFrequency.
    c.Frequency = std::isfinite(f) ? f : kMaxFrequency;
  }
  c.PhaseOld = p;
  // The decimals follow floor(log2(kHz)): 10000 kHz has bit_width 14, which gives index 13 and 7
  // decimals. Anything below 1 kHz uses index 0, which gives 11.
  const double khz = std::trunc(std::fabs(c.Frequency) / 1000.0);
  const uint64_t whole = khz >= 1 && khz < 1.8e19 ? static_cast<uint64_t>(khz) : 1;
  const int i = std::min(static_cast<int>(std::bit_width(whole)) - 1, 15);
  decimals = kRawPhaseDecimals[static_cast<size_t>(i)];
  phase = p;
  return Tail(k, p, false);
}

TVEL_ChannelStep TVEL_PhaseArithmetic::Tail(size_t k, const TPhaseNumber& p, bool limitAlways) {
  TVEL_ChannelState& c = FChannel[k];
  const bool first = c.FirstPending;
  TVEL_ChannelStep s;
  c.PhaseOld = p;
  c.PhaseCnv = p;
  // Conversion to the other reference frequency.
  double conv = c.Frequency;
  // Conversion is chosen from the measured frequency before the validity check below can replace
  // it, so Conv stays the measured value.
  if (FConv == freqConv5to10 && c.Frequency < kConvThreshold) {
    c.PhaseCnv = p.Doubled();
    conv = 2 * c.Frequency;
  } else if (FConv == freqConv10to5 && c.Frequency > kConvThreshold) {
    c.PhaseCnv = p.Halved();
    conv = c.Frequency / 2;
  }
  // Validity: the history keeps what was measured, the text shows the marker.
  if ((limitAlways || !first) && !(c.Frequency > kMinFrequency && c.Frequency < kMaxFrequency))
    c.Frequency = kInvalidFrequency;
  s.Frequency = c.Frequency;
  s.NoFrequency = first;
  s.Conv = conv;
  // Nominal frequency.
  if (!first) TrackNominal(c, conv, s);
  // A re-centre before any frequency exists keeps the nominal unset rather
  // than making it 0: the next line sets it from the first frequency.
  if (FRecentre && c.Nom_Frequ != kNomNotSet) {
    VEL_PutRelaxed(c.Nom_Frequ, c.FrequGltt);
    ++s.NominalSets;
  }
  s.Nominal = c.Nom_Frequ;
  // Phase difference to channel 1.
  const TPhaseNumber d = c.PhaseCnv - FChannel[0].PhaseCnv;
  // A re-centring line takes the present difference as the new zero, so its own PhaseDiff comes
  // out 0.
  if (FRecentre) c.PhaDiffZero = d;
  s.PhaseDiff = d - c.PhaDiffZero;
  if (first) {
    c.FirstPending = false;
    // FHeldBack stops LinComb from setting combination nominals in modes 0, 1 and 6 for this line.
    FHeldBack = true;
  }
  return s;
}

void TVEL_PhaseArithmetic::TrackNominal(TVEL_ChannelState& c, double conv, TVEL_ChannelStep& s) const {
  // The first frequency sets both the smoothed value and the nominal. After that, each line moves
  // the smoothed value 1/kSmoothing of the gap, except on a re-centring line.
  if (c.Nom_Frequ == kNomNotSet) {
    c.FrequGltt = conv;
    VEL_PutRelaxed(c.Nom_Frequ, conv);
    ++s.NominalSets;
  } else if (!FRecentre) {
    c.FrequGltt -= (c.FrequGltt - conv) / kSmoothing;
  }
}

TVEL_ChannelStep TVEL_PhaseArithmetic::Frequency(size_t k, bool ok, double kHz) {
  TVEL_ChannelState& c = FChannel[k];
  TVEL_ChannelStep s;
  // Unlike the phase path, this has no first-line hold-back: a field that failed to parse gives 0
  // unclamped, and every call tracks the nominal.
  const double f = ok ? std::clamp(kHz * 1000.0, kMinFrequency, kMaxFrequency) : 0;
  c.Frequency = f;
  double conv = f;
  if (FConv == freqConv5to10 && f < kConvThreshold) conv = 2 * f;
  else if (FConv == freqConv10to5 && f > kConvThreshold) conv = f / 2;
  TrackNominal(c, conv, s);
  if (FRecentre) {
    VEL_PutRelaxed(c.Nom_Frequ, c.FrequGltt);
    ++s.NominalSets;
  }
  s.Frequency = f;
  s.Conv = conv;
  s.Nominal = c.Nom_Frequ;
  return s;
}

void TVEL_PhaseArithmetic::TrimPhaseDiffZeros() {
  for (TVEL_ChannelState& c : FChannel) {
    const TPhaseNumber d = c.PhaseCnv - FChannel[0].PhaseCnv;
    // A zero that has drifted more than kScramblerTrimLimit from the present difference is
    // replaced by that difference; smaller drifts are left alone.
    if (std::fabs((c.PhaDiffZero - d).Value()) > kScramblerTrimLimit) c.PhaDiffZero = d;
  }
}

// --- linear combinations ------------------------------------------------------------------

TVEL_LinCombStep TVEL_PhaseArithmetic::LinComb(size_t i, uint8_t mode, const double* conv,
                                               size_t n) {
  TLinCombState& lc = FLinComb[i];
  double f = 0, cv = 0, gltt = 0;
  // Each sum weights a channel's value by its multiplier, over the line's n channels only.
  for (size_t k = 0; k < n; ++k) {
    f += FChannel[k].Frequency * lc.Mult[k];
    cv += conv[k] * lc.Mult[k];
    gltt += FChannel[k].FrequGltt * lc.Mult[k];
  }
  // Not while a channel of the line still lacks its first frequency.
  const bool nominalStep = ((mode <= 1 || mode == 6) && !FHeldBack) || mode == 2 || mode == 3;
  if (nominalStep) {
    if (lc.Nom_Frequ == kNomNotSet) {
      gltt = cv;
      VEL_PutRelaxed(lc.Nom_Frequ, gltt);
    } else if (FRecentre) {
      VEL_PutRelaxed(lc.Nom_Frequ, gltt);
    }
  }
  // Mode 6 reports the unconverted frequency sum; every other mode reports the converted one.
  return {mode == 6 ? f : cv, cv, lc.Nom_Frequ};
}

bool TVEL_PhaseArithmetic::SetLinCombMult(size_t i, size_t k, double m) {
  double& mult = FLinComb[i].Mult[k];
  // Reports whether the multiplier actually differed from the stored one.
  const bool changed = mult != m;
  mult = m;
  return changed;
}
