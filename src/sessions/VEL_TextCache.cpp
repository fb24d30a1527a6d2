/*
 * Turns one counter line's numbers into display texts, and formats them only when some reader
 * needs them. Each setter stores its numbers and sets a bit in FPending. EnsureTexts formats only
 * the kinds that are both pending and asked for, then clears their bits. TextsOfMode, TextOf,
 * LinCombText and BuildJoined all call it before they read. LineStart must open every line: it
 * resets the joined texts and channel 1's texts, and these decide which kinds the line has.
 */
#include "sessions/VEL_TextCache.h"

#include <cstring>

#include "foundation/QZ_Digits.h"
#include "sessions/VEL_NumberText.h"

namespace {

// Width of a frequency text ("%22.11f").
constexpr size_t kFrequencyWidth = 22;
constexpr int kFrequencyDecimals = 11;
// Width of the relative text of a linear combination.
constexpr size_t kLinCombRelWidth = 20;


// Takes the low 16 bits, most significant digit first; for example, 0x1A3 gives "01A3".
void AppendHex4(std::string& out, uint16_t v) {
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(QZ_HexDigits[(v >> shift) & 0xF]);
}

}  // namespace

TVEL_TextCache::TVEL_TextCache(char decSep) : FDecSep(decSep) {
  // Room for a full line, so that joining does not allocate later.
  for (std::string* s :
       {&FJoinedPhase, &FJoinedFrequency, &FJoinedLinComb, &FJoinedPhaseDiff, &FJoinedRaw})
    s->reserve(1024);
}

void TVEL_TextCache::LineStart(int mode) {
  // A line of another mode may not write every kind of text again: the
  // previous line's pending texts are written now, as they stood.
  if (mode != FMode) EnsureTexts(FPending);
  FMode = mode;
  // If the mode is unchanged, the pending numbers are dropped unformatted, since a line of the
  // same mode sets them again.
  FPending = 0;
  FJoinedPhase.clear();
  FJoinedFrequency.clear();
  FJoinedLinComb.clear();
  FJoinedPhaseDiff.clear();
  FJoinedRaw.clear();
  FChannels = 0;
  // Channel 1's texts tell which kinds the line has.
  FPhase[0].clear();
  FFrequency[0].clear();
  FRelative[0].clear();
  FPhaseDiff[0].clear();
  FRaw[0].clear();
}

void TVEL_TextCache::SetPhaseText(size_t k, const TPhaseNumber& p, int decimals) {
  char buf[TPhaseNumber::kFormatBuffer];
  FPhase[k].assign(buf, p.Format(decimals, FDecSep.load(), buf));
}

void TVEL_TextCache::SetRawText(size_t k, uint32_t t1, uint32_t t2, uint32_t t3) {
  std::string& text = FRaw[k];
  text.assign("  ");
  AppendHex4(text, static_cast<uint16_t>(t1));
  text.push_back(' ');
  AppendHex4(text, static_cast<uint16_t>(t2));
  text.push_back(' ');
  AppendHex4(text, static_cast<uint16_t>(t3));
}

// Both mutable and const, so readers can fill texts in late; a repeated call for the same kinds
// returns at once.
void TVEL_TextCache::EnsureTexts(unsigned kinds) const {
  const unsigned todo = FPending & kinds;
  if (todo == 0) return;
  FPending &= ~todo;
  for (size_t k = 0; k < FChannels; ++k) {
    // A field that reaches past the kept line is skipped, and the channel keeps its previous phase
    // text.
    if ((todo & kPhase) && FPhaseField[k].Offset + FPhaseField[k].Length <= FPhaseSource.size())
      FPhase[k].assign(FPhaseSource, FPhaseField[k].Offset, FPhaseField[k].Length);
    if (todo & kFrequency) {
      // A frequency marked as none gives an empty text, not a number.
      if (FNumFrequencyNone[k]) FFrequency[k].clear();
      else FrequencyText(FNumFrequency[k], FFrequency[k]);
    }
    if (todo & kRelative) RelativeText(FNumRelValue[k], FNumRelNominal[k], FRelative[k]);
    if (todo & kPhaseDiff) {
      char buf[TPhaseNumber::kFormatBuffer];
      FPhaseDiff[k].assign(buf,
                           FNumPhaseDiff[k].Format(FNumPhaseDiffDecimals[k], FDecSep.load(), buf));
    }
  }
  if (todo & kLinComb) {
    for (size_t i = 0; i < kLinCombs; ++i) {
      FrequencyText(FNumLinCombAbs[i], FLinCombAbs[i]);
      std::string& rel = FLinCombRel[i];
      RelativeText(FNumLinCombRel[i], FNumLinCombNominal[i], rel);
      // Cut to 20 characters, so the most extreme offsets lose their tail.
      if (rel.size() > kLinCombRelWidth) rel.resize(kLinCombRelWidth);
    }
  }
}

void TVEL_TextCache::FrequencyText(double value, std::string& out) const {
  // Right-aligned in 22 like "%22.11f": the number is written behind the pad.
  char buf[600];
  // The number is written 22 characters into the buffer, which leaves room to put the padding in
  // front without moving it. For example, 10.5 becomes "10.50000000000" (14 characters), and 8
  // spaces go before it. A number longer than 22 characters gets no padding.
  char* const start = buf + kFrequencyWidth;
  char* const end = VEL_PutFixed(start, buf + sizeof buf, value, kFrequencyDecimals);
  const size_t len = static_cast<size_t>(end - start);
  const char sep = FDecSep.load(std::memory_order_relaxed);
  if (sep != '.')
    for (char* c = start; c != end; ++c)
      if (*c == '.') *c = sep;
  const size_t pad = len < kFrequencyWidth ? kFrequencyWidth - len : 0;
  std::memset(start - pad, ' ', pad);
  out.assign(start - pad, pad + len);
}

void TVEL_TextCache::RelativeText(double value, double nominal, std::string& out) const {
  // Without a nominal frequency there is no offset to show.
  if (nominal == TVEL_PhaseArithmetic::kNomNotSet) {
    out.clear();
    return;
  }
  // A nominal of zero gives an offset of 0 rather than a division by zero.
  const double r = nominal == 0 ? 0 : (value - nominal) / nominal;
  char buf[48];
  buf[0] = '+';
  const size_t len =
      static_cast<size_t>(VEL_PutScientific7(buf + 1, buf + sizeof buf, r) - (buf + 1));
  const char sep = FDecSep.load();
  for (size_t i = 1; i <= len; ++i) {
    if (buf[i] == '.') buf[i] = sep;
    else if (buf[i] == 'e') buf[i] = 'E';
  }
  // A '+' is placed ahead of the number. For a negative value, the copy starts at buf+1, which
  // drops the '+' so the '-' stands alone.
  if (buf[1] == '-') out.assign(buf + 1, len);
  else out.assign(buf, len + 1);
}

void TVEL_TextCache::Join(const TChannelTexts& texts, std::string& out) const {
  // Every column as wide as channel 1's.
  const size_t w = texts[0].size();
  out.clear();
  for (size_t k = 0; k < FChannels; ++k) {
    const std::string& t = texts[k];
    // A text shorter than channel 1's is padded on the left, while a longer one is kept whole, so
    // the columns line up only when no channel is wider.
    if (t.size() < w) out.append(w - t.size(), ' ');
    out.append(t);
  }
}

void TVEL_TextCache::BuildJoined(const std::array<bool, kLinCombs>& linCombEnabled, unsigned logTypes) {
  // The joined texts then stay as LineStart cleared them.
  if (FChannels == 0 || logTypes == 0) return;
  const bool phase = logTypes & 1, frequency = logTypes & 2, phaseDiff = logTypes & 4, raw = logTypes & 8;
  // The relative offsets are in no joined text: they wait for a window.
  EnsureTexts((frequency ? kFrequency | kLinComb : 0u) | (phaseDiff ? kPhaseDiff : 0u));
  if (phase) EnsureTexts(kPhase);
  // An empty channel-1 text means this line has no text of that kind.
  if (phase && !FPhase[0].empty()) Join(FPhase, FJoinedPhase);
  if (frequency && !FFrequency[0].empty()) {
    Join(FFrequency, FJoinedFrequency);
    const size_t w = FFrequency[0].size();
    // Each enabled combination is padded to the width of the frequency column. This appends to
    // FJoinedLinComb, so it relies on LineStart having cleared it.
    for (size_t i = 0; i < kLinCombs; ++i) {
      if (!linCombEnabled[i]) continue;
      const std::string& t = FLinCombAbs[i];
      if (t.size() < w) FJoinedLinComb.append(w - t.size(), ' ');
      FJoinedLinComb.append(t);
    }
  }
  if (phaseDiff && !FPhaseDiff[0].empty()) Join(FPhaseDiff, FJoinedPhaseDiff);
  if (raw && !FRaw[0].empty()) Join(FRaw, FJoinedRaw);
}

const TVEL_TextCache::TChannelTexts* TVEL_TextCache::TextsOfMode(int aMode) const {
  // Only the low 7 bits of the mode choose the column. Raw texts need no formatting, because
  // SetRawText writes them at once.
  switch (aMode % 128) {
    case tmPhase: EnsureTexts(kPhase); return &FPhase;
    case tmPhaseDiff: EnsureTexts(kPhaseDiff); return &FPhaseDiff;
    case tmFreqAbs: EnsureTexts(kFrequency); return &FFrequency;
    case tmFreqRel: EnsureTexts(kRelative); return &FRelative;
    case tmRawData: return &FRaw;
    default: return nullptr;
  }
}

std::string_view TVEL_TextCache::TextOf(int aMode, size_t k) const {
  // While the phase texts are pending, this returns a view into the kept line and copies nothing.
  if (aMode % 128 == tmPhase && (FPending & kPhase) && k < FChannels) {
    const TField& f = FPhaseField[k];
    if (f.Offset + f.Length <= FPhaseSource.size()) return std::string_view(FPhaseSource).substr(f.Offset, f.Length);
  }
  const TChannelTexts* texts = TextsOfMode(aMode);
  return texts ? std::string_view((*texts)[k]) : std::string_view();
}

std::string TVEL_TextCache::LinCombText(int aMode, size_t i) const {
  EnsureTexts(kLinComb);
  switch (aMode % 128) {
    case tmFreqAbs: return FLinCombAbs[i];
    case tmFreqRel: return FLinCombRel[i];
    default: return "---";
  }
}
