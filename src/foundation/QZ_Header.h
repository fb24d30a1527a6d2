#pragma once
// The 16-bit header word of a measurement report, decoded into its fields and
// the texts that windows, menus and log files show.

#include <cstdint>
#include <string>

class TQZHeader {
 public:
  explicit TQZHeader(uint32_t word = 0) { SetHeader(word); }
  virtual ~TQZHeader() = default;

  // Stores the word and decodes it.
  void SetHeader(uint32_t word);
  uint16_t Header() const { return FHeader; }

  uint32_t GateTime() const { return FGateTime; }
  bool Lost() const { return FLost; }
  uint8_t Mode() const { return FMode; }
  bool ModeValid() const { return FModeValid; }
  int32_t IntervalIndex() const { return FIntervalIndex; }
  bool IntervalIndexValid() const { return FIntervalIndexValid; }
  int32_t FilterIndex() const { return FFilterIndex; }
  uint8_t MeasFrequence() const { return FMeasFrequence; }
  bool Scrambling() const { return FScrambling; }
  bool Dithering() const { return FDithering; }
  const std::string& Band() const { return FBand; }
  double Multiplier() const { return FMultiplier; }
  uint8_t ScramblerIndex() const { return FScramblerIndex; }

  std::string ModeText() const;
  std::string IntervalText() const;
  std::string ScramblerText() const;
  std::string MeasFrequenceText() const;
  std::string ScramblingText() const;
  std::string DitheringText() const;
  std::string BandText() const;
  std::string MultiplierText() const;

 protected:
  virtual void Decode();

 private:
  bool FLost = false;
  uint32_t FGateTime = 0;
  uint16_t FHeader = 0;
  bool FModeValid = false;
  bool FIntervalIndexValid = false;
  uint8_t FMode = 0;
  int32_t FIntervalIndex = 0;
  int32_t FFilterIndex = 0;
  uint8_t FMeasFrequence = 0;
  bool FScrambling = false;
  bool FDithering = false;
  std::string FBand;
  double FMultiplier = 0;
  uint8_t FScramblerIndex = 0;
  uint32_t FWord = 0;  // as written, for the 0xFFFF rule
};

// Mode, scrambler and interval texts by index (empty out of range). Interval
// texts are also the rate names of the sessions' rate menu.
std::string QZ_ModeText(int mode);
std::string QZ_ScramblerText(int index);
std::string QZ_IntervalText(int index);
// Gate time in ms of an interval index: 1, 2, 5 times ten to the index div 3.
uint32_t QZ_GateTimeMs(int index);
