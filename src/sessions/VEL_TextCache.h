#pragma once
// The texts of a counter session's latest line: per channel the phase, the
// frequency, the relative offset, the phase difference and the raw counters,
// the two linear combinations, and the joined texts that go to the
// multi-sampler and the data server. A line leaves the numbers its frequency,
// offset and phase-difference texts are made of; the texts are written when
// first asked for, so a line nobody reads as text costs no number formatting.
// How the texts look (widths, separator, printf's rounding) lives here too.
//
// Channels count from 0 here (channel 1 at index 0), as in the data
// management.
//
// Threads: not locked itself. The report thread fills it and the UI thread
// reads it, both through the data management and under its lock; the
// decimal separator alone may be set from any thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sessions/VEL_PhaseArithmetic.h"

// Columns of the text windows.
enum TTextMode : int { tmPhase = 0, tmPhaseDiff = 1, tmFreqAbs = 2, tmFreqRel = 3, tmRawData = 4 };

class TVEL_TextCache {
 public:
  static constexpr size_t kChannels = TVEL_PhaseArithmetic::kChannels;
  static constexpr size_t kLinCombs = TVEL_PhaseArithmetic::kLinCombs;
  using TChannelTexts = std::array<std::string, kChannels>;
  // Kinds of text a line may leave unwritten.
  static constexpr unsigned kFrequency = 1, kRelative = 2, kPhaseDiff = 4, kLinComb = 8,
                            kPhase = 16, kAll = 31;

  explicit TVEL_TextCache(char decSep);

  void SetDecimalSeparator(char c) { FDecSep.store(c); }
  char DecimalSeparator() const { return FDecSep.load(); }

  // --- a line (report thread) ---
  // `mode` is the header's mode, 6 for raw lines. The previous line's texts
  // that a line of another mode would not write again are written now.
  void LineStart(int mode);
  // Channel k's texts belong to the line from now on.
  void ChannelTaken(size_t k) { FChannels = k + 1; }
  // A phase line's fields, kept whole: channel k's text is the field at
  // `offset` in it, copied out only when someone asks for the texts.
  void SetPhaseSource(std::string_view line) { FPhaseSource.assign(line); }
  void SetPhaseField(size_t k, size_t offset, size_t length) {
    FPhaseField[k] = {static_cast<uint16_t>(offset), static_cast<uint16_t>(length)};
    FPending |= kPhase;
  }
  void SetPhaseText(size_t k, const TPhaseNumber& p, int decimals);
  void SetPhaseDiffText(size_t k, std::string_view field) { FPhaseDiff[k].assign(field); }
  void SetRawText(size_t k, uint32_t t1, uint32_t t2, uint32_t t3);
  void SetFrequency(size_t k, double value, bool none) {
    FNumFrequency[k] = value;
    FNumFrequencyNone[k] = none;
    FPending |= kFrequency;
  }
  void SetRelative(size_t k, double value, double nominal) {
    FNumRelValue[k] = value;
    FNumRelNominal[k] = nominal;
    FPending |= kRelative;
  }
  void SetPhaseDiff(size_t k, const TPhaseNumber& d, int decimals) {
    FNumPhaseDiff[k] = d;
    FNumPhaseDiffDecimals[k] = decimals;
    FPending |= kPhaseDiff;
  }
  void SetLinComb(size_t i, double abs, double value, double nominal) {
    FNumLinCombAbs[i] = abs;
    FNumLinCombRel[i] = value;
    FNumLinCombNominal[i] = nominal;
    FPending |= kLinComb;
  }
  // The joined texts of the line, each kind the line has; the frequency text
  // followed by the enabled combinations' own.
  // `logTypes`: the kinds someone takes, a bit per log type (1 phase,
  // 2 frequency with the combinations, 4 phase difference, 8 raw data); only
  // those are joined, and only their numbers formatted.
  void BuildJoined(const std::array<bool, kLinCombs>& linCombEnabled, unsigned logTypes = 15);
  const std::string& JoinedPhase() const { return FJoinedPhase; }
  const std::string& JoinedFrequency() const { return FJoinedFrequency; }
  const std::string& JoinedLinComb() const { return FJoinedLinComb; }
  const std::string& JoinedPhaseDiff() const { return FJoinedPhaseDiff; }
  const std::string& JoinedRaw() const { return FJoinedRaw; }

  // --- reading (either thread) ---
  // The channels of the latest line.
  int Channels() const { return static_cast<int>(FChannels); }
  // The texts of a text mode, written if still pending; null for an unknown mode.
  const TChannelTexts* TextsOfMode(int aMode) const;
  // Channel k's text of a text mode without writing the phase texts out;
  // valid until the next line or the next call that writes texts.
  std::string_view TextOf(int aMode, size_t k) const;
  // A combination's text of a text mode; "---" for a mode without one.
  std::string LinCombText(int aMode, size_t i) const;
  // "%22.11f" with the separator.
  void FrequencyText(double value, std::string& out) const;

 private:
  // Writes the texts of `kinds` the current line has left unwritten.
  void EnsureTexts(unsigned kinds) const;
  // "%+.7E" with the separator; empty without a nominal.
  void RelativeText(double value, double nominal, std::string& out) const;
  void Join(const TChannelTexts& texts, std::string& out) const;

  std::atomic<char> FDecSep;
  size_t FChannels = 0;
  int FMode = -1;  // mode of the line whose texts are pending
  mutable unsigned FPending = 0;

  mutable TChannelTexts FPhase;
  std::string FPhaseSource;
  struct TField {
    uint16_t Offset = 0, Length = 0;
  };
  std::array<TField, kChannels> FPhaseField{};
  mutable TChannelTexts FFrequency;
  mutable TChannelTexts FRelative;
  mutable TChannelTexts FPhaseDiff;
  TChannelTexts FRaw;
  mutable std::array<std::string, kLinCombs> FLinCombAbs;
  mutable std::array<std::string, kLinCombs> FLinCombRel;

  // What the pending texts are made of.
  std::array<double, kChannels> FNumFrequency{};
  std::array<bool, kChannels> FNumFrequencyNone{};
  std::array<double, kChannels> FNumRelValue{};
  std::array<double, kChannels> FNumRelNominal{};
  std::array<TPhaseNumber, kChannels> FNumPhaseDiff{};
  std::array<int, kChannels> FNumPhaseDiffDecimals{};
  std::array<double, kLinCombs> FNumLinCombAbs{};
  std::array<double, kLinCombs> FNumLinCombRel{};
  std::array<double, kLinCombs> FNumLinCombNominal{};

  std::string FJoinedPhase;
  std::string FJoinedFrequency;
  std::string FJoinedLinComb;
  std::string FJoinedPhaseDiff;
  std::string FJoinedRaw;
};
