/*
 * Decodes the 16-bit header word of a measurement report into flags, indexes and display texts.
 * SetHeader keeps the low 16 bits and calls the virtual Decode, which recomputes every field from
 * that word, so each call fully replaces the previous state. The text methods only read decoded
 * fields; the free functions map indexes to texts and gate times.
 */
#include "foundation/QZ_Header.h"

namespace {

const char* const kModeTexts[7] = {"Phase",           "Phase Average",    "Frequency",
                                   "Frequency Avg.",  "Phase Difference", "Phase Avg Diff.",
                                   "Raw Data"};
const char* const kScramblerTexts[4] = {"off", "Auto", "Trim", "used"};

}  // namespace

std::string QZ_ModeText(int mode) {
  return mode >= 0 && mode < 7 ? kModeTexts[mode] : std::string();
}

std::string QZ_ScramblerText(int index) {
  return index >= 0 && index < 4 ? kScramblerTexts[index] : std::string();
}

// The mantissa cycles 1, 2, 5 and the power of ten rises every three steps: index 7 gives 2 * 10^2
// = 200 ms. It is built in 64 bits and clamped, so very large indexes give UINT32_MAX instead of
// wrapping.
uint32_t QZ_GateTimeMs(int index) {
  if (index < 0) return 0;
  static constexpr uint32_t kSteps[3] = {1, 2, 5};
  uint64_t v = kSteps[index % 3];
  for (int i = 0; i < index / 3; ++i) v *= 10;
  return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

std::string QZ_IntervalText(int index) {
  // 1ms … 500ms, then seconds; beyond 20s the same rule goes on (50s, 100s, …).
  if (index < 0) return {};
  const uint32_t ms = QZ_GateTimeMs(index);
  // Index 10 gives 2000 ms, shown as "2s"; from 1000 ms on the text is whole seconds.
  if (ms < 1000) return std::to_string(ms) + "ms";
  return std::to_string(ms / 1000) + "s";
}

void TQZHeader::SetHeader(uint32_t word) {
  FWord = word & 0xFFFF;
  Decode();
}

void TQZHeader::Decode() {
  const uint32_t w = FWord;
  FModeValid = true;
  FIntervalIndexValid = true;
  FLost = (w & 0x8000) != 0;
  FHeader = static_cast<uint16_t>(w & 0x7FFF);
  // Mode is bits 14..12; the value 7 is not a mode and is flagged invalid.
  FMode = static_cast<uint8_t>((w >> 12) & 7);
  FModeValid = FMode < 7;
  // The interval index comes from bits 11..8 and bit 1 adds 13, so word 0x0302 gives index 16 and
  // a gate time of 200000 ms; index 0 with bit 1 set is invalid.
  FIntervalIndex = static_cast<int32_t>((w >> 8) & 0xF);
  if (FIntervalIndex == 0 && (w & 0x2)) FIntervalIndexValid = false;
  if (w & 0x2) FIntervalIndex += 13;
  if (w == 0xFFFF) {
    FModeValid = false;
    FIntervalIndexValid = false;
  }
  FGateTime = QZ_GateTimeMs(FIntervalIndex);
  FFilterIndex = static_cast<int32_t>((w >> 6) & 3);
  FMeasFrequence = (w & 0x20) ? 5 : 10;
  FScrambling = (w & 0x10) != 0;
  FScramblerIndex = static_cast<uint8_t>((w >> 4) & 3);
  FDithering = (w & 0x8) != 0;
  FMultiplier = (w & 0x1) ? 100000.0 : 1000.0;
  // Broadband (bit 2) overrides the filter index, measuring frequency and multiplier taken from
  // bits 7..6, 5 and 0.
  if (w & 0x4) {
    FBand = "BB";
    FFilterIndex = 0;
    FMeasFrequence = 0;
    FMultiplier = 1;
  } else {
    FBand = "NB";
  }
}

std::string TQZHeader::ModeText() const { return FMode == 7 ? std::string() : QZ_ModeText(FMode); }

std::string TQZHeader::IntervalText() const {
  return FIntervalIndexValid ? QZ_IntervalText(FIntervalIndex) : std::string();
}

std::string TQZHeader::ScramblerText() const { return QZ_ScramblerText(FScramblerIndex); }

// The stored value is in MHz: 5 gives "5000000", and broadband's 0 gives "0".
std::string TQZHeader::MeasFrequenceText() const {
  return std::to_string(static_cast<uint32_t>(FMeasFrequence) * 1000000u);
}

std::string TQZHeader::ScramblingText() const { return FScrambling ? "ON" : "OFF"; }
std::string TQZHeader::DitheringText() const { return FDithering ? "ON" : "OFF"; }
std::string TQZHeader::BandText() const { return FBand == "BB" ? "Broadband" : "Narrowband"; }

std::string TQZHeader::MultiplierText() const {
  // Exact comparisons hold because Decode only ever assigns 1000, 100000 or 1.
  if (FMultiplier == 1000.0) return "1E+3";
  if (FMultiplier == 100000.0) return "1E+5";
  return "1E+0";  // broadband: 1 in exponent notation, one digit
}
