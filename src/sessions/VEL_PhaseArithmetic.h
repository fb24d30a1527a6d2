#pragma once
// The arithmetic of a counter session's lines: a phase as an exact large
// number, and per channel the state that turns successive phases into a
// frequency, its offset from a nominal frequency and the phase difference to
// channel 1; and the two linear combinations of the frequencies. It knows no
// texts, no history and no lock: the data management keeps what a step gives
// and lays it out.
//
// Channels count from 0 here (channel 1 at index 0), as in the data
// management.
//
// Threads: the report thread steps it, and the session sets the
// multipliers, under the data management's lock. The UI thread reads the
// nominal frequencies only (Nominal, LinCombNominal), without the lock.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/QZ_CommonTypes.h"

// A phase of many periods with sub-picosecond resolution: whole periods and
// the fraction, which after normalising has the sign of the whole value and a
// magnitude below 1.
struct TPhaseNumber {
  int64_t IntPart = 0;
  double FracPart = 0;

  // A report field: blanks, sign, whole periods, separator ('.' or ','),
  // fraction digits. `decimals` receives the number of fraction digits.
  // Throws EConvertError for anything else.
  static TPhaseNumber Parse(std::string_view field, int& decimals);
  double Value() const { return static_cast<double>(IntPart) + FracPart; }
  // Whole parts and fractions separately; not normalised.
  TPhaseNumber operator-(const TPhaseNumber& b) const {
    return {IntPart - b.IntPart, FracPart - b.FracPart};
  }
  TPhaseNumber Doubled() const { return {IntPart * 2, FracPart * 2}; }
  TPhaseNumber Halved() const;
  TPhaseNumber Normalised() const;
  // 26 characters (more only for whole parts that do not fit): the whole part
  // right-aligned in 25 - decimals, `decSep`, the fraction. Writes into `out`
  // (at least kFormatBuffer bytes) and returns the length.
  static constexpr size_t kFormatBuffer = 64;
  size_t Format(int decimals, char decSep, char* out) const;
  std::string Format(int decimals, char decSep) const;
};

enum TFrequencyConversion : uint8_t { freqConvOff = 0, freqConv5to10 = 1, freqConv10to5 = 2 };

// Cells that the report thread writes and the UI thread reads without a lock:
// single-word atomic accesses, no ordering needed.
inline void VEL_PutRelaxed(double& cell, double v) {
  std::atomic_ref<double>(cell).store(v, std::memory_order_relaxed);
}
inline double VEL_GetRelaxed(const double& cell) {
  return std::atomic_ref<double>(const_cast<double&>(cell)).load(std::memory_order_relaxed);
}

// One channel's state from line to line.
struct TVEL_ChannelState {
  TPhaseNumber PhaseOld;     // the phase of the channel's previous line
  TPhaseNumber PhaseCnv;     // the latest phase at the converted reference
  TPhaseNumber PhaDiffZero;  // the phase difference that counts as zero
  double Frequency = 0;
  double FrequGltt = 0;      // smoothed frequency, the next re-centre's nominal
  double Nom_Frequ = 0;      // read by the UI without the lock
  int64_t Phase_High = 0;    // raw data: whole periods of the counter's wraps
  uint32_t T3_last = 0;      // raw data: the last period counter
  // No phase of the previous line (after a reset, a re-sync, or a line the
  // channel was not part of): the next phase gives no frequency.
  bool FirstPending = true;
};

// What one channel's step leaves for the history and the texts.
struct TVEL_ChannelStep {
  TPhaseNumber PhaseDiff;  // to channel 1, from the zero
  double Frequency = 0;    // the frequency text's value (validity checked)
  double Conv = 0;         // converted frequency: history and relative offset
  double Nominal = 0;
  bool NoFrequency = false;  // the first frequency was held back: no text
  uint8_t NominalSets = 0;   // how often the step set the nominal (each is logged)
};

// What one linear combination's step leaves for the history and the texts.
struct TVEL_LinCombStep {
  double Abs = 0;   // the absolute text's value
  double Conv = 0;  // history and relative offset
  double Nominal = 0;
};

class TVEL_PhaseArithmetic {
 public:
  static constexpr size_t kChannels = QZ_MaxChannels;
  static constexpr size_t kLinCombs = 2;
  static constexpr double kMinFrequency = 4000;         // Hz, exclusive
  static constexpr double kMaxFrequency = 131072000;    // Hz, exclusive
  static constexpr double kInvalidFrequency = 999999999.999;
  static constexpr double kNomNotSet = 999999999;
  static constexpr double kSmoothing = 20;              // 1/20 per line
  static constexpr double kConvThreshold = 7.5e6;       // Hz
  static constexpr double kScramblerTrimLimit = 25;     // periods

  TVEL_PhaseArithmetic() { ResetAll(); }

  // Every channel starts again: no previous phase, no nominal.
  void ResetAll();
  // The next phase of every channel gives no frequency; nominals stay.
  void HoldBackNextFrequencies();
  // The next line re-centres: nominal frequencies and phase-difference zeros.
  void RecentreNextLine() { FRecentre = true; }

  // A line of n channels begins. A channel the previous line had and this one
  // lacks starts again as after a reset, so that when it comes back its first
  // phase gives no frequency and its next frequency its nominal. A change of
  // the channels also unsets the nominal of a combination they take part in.
  void BeginLine(size_t n, uint32_t gateTimeMs, TFrequencyConversion conv);
  // Phase lines.
  TVEL_ChannelStep Phase(size_t k, const TPhaseNumber& p);
  // Raw lines: the phase rebuilt from the counters T1, T2, T3, and the
  // decimals its texts get.
  TVEL_ChannelStep Raw(size_t k, uint32_t t1, uint32_t t2, uint32_t t3, TPhaseNumber& phase,
                       int& decimals);
  // Frequency lines: the value in kHz, or none (ok false).
  TVEL_ChannelStep Frequency(size_t k, bool ok, double kHz);
  // After the channels of a line: combination i over the converted
  // frequencies conv[0 ... n-1] of this line's history position.
  TVEL_LinCombStep LinComb(size_t i, uint8_t mode, const double* conv, size_t n);
  // A channel of this line gave its first phase (so held back its frequency).
  bool FirstPhasesTaken() const { return FHeldBack; }
  void EndLine() { FRecentre = false; }
  // Zeros that drifted more than kScramblerTrimLimit periods are taken anew.
  void TrimPhaseDiffZeros();

  double LinCombMult(size_t i, size_t k) const { return FLinComb[i].Mult[k]; }
  // True when the multiplier changed.
  bool SetLinCombMult(size_t i, size_t k, double m);

  // Any thread.
  double Nominal(size_t k) const { return VEL_GetRelaxed(FChannel[k].Nom_Frequ); }
  double LinCombNominal(size_t i) const { return VEL_GetRelaxed(FLinComb[i].Nom_Frequ); }

 private:
  // Sets the nominal from the first frequency, or follows it smoothed (not while re-centring).
  void TrackNominal(TVEL_ChannelState& c, double conv, TVEL_ChannelStep& s) const;
  struct TLinCombState {
    std::array<double, kChannels> Mult{};  // channel 1 at index 0
    double Nom_Frequ = 0;                  // read by the UI without the lock
  };

  void ResetChannel(TVEL_ChannelState& c);
  // Steps after the frequency of channel k is known.
  TVEL_ChannelStep Tail(size_t k, const TPhaseNumber& p, bool limitAlways);

  std::array<TVEL_ChannelState, kChannels> FChannel{};
  std::array<TLinCombState, kLinCombs> FLinComb{};
  size_t FLineChannels = 0;  // channels of the previous line
  double FGateTime = 0;      // ms, of the current line
  TFrequencyConversion FConv = freqConvOff;
  bool FRecentre = false;
  bool FHeldBack = false;    // in the current line
};
