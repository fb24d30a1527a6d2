#pragma once
// The store of one counter session. The report thread hands it every
// measurement line and the status lines; from each line it derives per
// channel the phase as an exact large number, the frequency from successive
// phases, the offset from a nominal frequency, the relative offset, the phase
// difference to channel 1, and two linear combinations of the frequencies. It
// keeps the latest values as texts for the text windows, 2048 positions of
// history for the graphs, and after every line hands one text per log type to
// the multi-sampler and to the source's data server.
//
// Threads: the report thread calls the extraction and status operations, the
// UI thread the getters. Line building and the text getters hold the store's
// lock; the array getters read the history without it (a value being written
// is read old or new, never torn).
//
// A line keeps the numbers its texts are made of; the frequency, offset and
// phase-difference texts are written when first asked for (a window, the
// multi-sampler, the data server), so a line nobody reads as text costs no
// number formatting.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/App_DataManagement.h"

class TMultiSamplerLink;
class TDataServerLink;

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

// Columns of the text windows.
enum TTextMode : int { tmPhase = 0, tmPhaseDiff = 1, tmFreqAbs = 2, tmFreqRel = 3, tmRawData = 4 };

struct TLinComb {
  bool Enabled = false;
  std::array<double, 25> Mult{};  // per channel 1 ... 24
  double Frequency = 0;
  double FrequGltt = 0;
  double Nom_Frequ = 999999999;
  std::array<double, DM_RingSize> FrequConv{};
};

class TVEL_DataManagement : public TDataManagement {
 public:
  static constexpr int kFieldWidth = 27;     // ";" and a value in 26
  static constexpr int kRawFieldWidth = 16;  // "; " and T1,T2,T3 in 14
  static constexpr int kMaxFields = 24;
  static constexpr double kMinFrequency = 4000;         // Hz, exclusive
  static constexpr double kMaxFrequency = 131072000;    // Hz, exclusive
  static constexpr double kInvalidFrequency = 999999999.999;
  static constexpr double kNomNotSet = 999999999;
  static constexpr double kSmoothing = 20;              // 1/20 per line
  static constexpr double kConvThreshold = 7.5e6;       // Hz
  static constexpr double kScramblerTrimLimit = 25;     // periods

  TVEL_DataManagement(int logId, int sessId, TUiDispatcher* ui = nullptr);
  ~TVEL_DataManagement() override;

  // --- report thread ---
  // A measurement line (header below 0x6000): 1 on success, 0 on failure.
  int ExtractData(std::string_view line);
  // A raw-data line (header 0x6000 ... 0x6FFF): 1 or 0.
  int ExtractRawData(std::string_view line);
  void AddTimeStamp(int32_t seconds);
  int AddFDI(std::string_view line);
  int AddNSZ(std::string_view line);
  // 7022 or 7F23: the history starts again; a loss (not a clear the session
  // asked for) is also the multi-sampler's change event.
  void BufferCleared(uint16_t header, bool dataLost);
  void ReSync(const std::string& text);
  void IncLost();

  // --- session ---
  void DeviceOpened();
  // The next line re-centres: nominal frequencies and phase-difference zeros.
  void PhaseDiffResetted();
  void Reset() override;
  bool GetLCenabled(int i) const;
  void SetLCenabled(int i, bool on);
  double GetLinCombMult(int i, int kanal) const;
  void SetLinCombMult(int i, int kanal, double m);
  TFrequencyConversion FrequencyConversion() const { return FFrequencyConversion.load(); }
  void SetFrequencyConversion(TFrequencyConversion c) { FFrequencyConversion.store(c); }
  bool ScramblerTrim() const { return FScramblerTrim.load(); }
  void SetScramblerTrim(bool on) { FScramblerTrim.store(on); }
  // Not owned; set before the report thread starts. None: nothing is handed on.
  void SetMultiSampler(TMultiSamplerLink* sampler) { FSampler.store(sampler); }
  void SetDataServer(TDataServerLink* server) { FServer.store(server); }
  // Decimal separator of the texts (the log number format); the session
  // passes a change of the option on.
  void SetLogDecimalSeparator(char c) { FDecSep.store(c); }
  char LogDecimalSeparator() const { return FDecSep.load(); }
  void SetOnFDICount(TOnInt handler);
  void SetOnNSZCount(TOnInt handler);
  void DetachHandlers() override;

  // --- windows (UI thread) ---
  // `anz` values for the ring positions startX, startX + 1, ... (wrapping);
  // empty for a channel out of range or anz <= 0.
  void GetFrequDiff(int kanal, int startX, int anz, std::vector<double>& out) const;
  void GetFrequDiffRelative(int kanal, int startX, int anz, std::vector<double>& out) const;
  void GetPhaDiffPs(int kanal, int startX, int anz, std::vector<double>& out) const;
  void GetLinCombFrequDiff(int kanal, int startX, int anz, std::vector<double>& out) const;
  void GetLinCombFrequDiffRelative(int kanal, int startX, int anz, std::vector<double>& out) const;
  // New values since startX that lie at or after the latest time stamp.
  int GetNewCountTimeStamp(int startX) const;

  bool IsTextModeEnabled(int aMode) const;
  bool IsTextModeLinCombEnabled(int aMode) const;
  std::string GetTextModeCaption(int aMode) const;
  std::string GetTextModeString(int aMode, int kanal) const;
  // Every channel's text of the latest line at once: out[k - 1] for channel k
  // (the strings' room is reused). Returns the channel count.
  int GetTextModeStrings(int aMode, std::vector<std::string>& out) const;
  std::string GetTextModeLinComb(int aMode, int nr) const;
  // The latest line laid out for display.
  std::string ReceivedData() const;

  uint32_t GetFDI(int karte) const;
  int FDICount() const { return FFDICount.load(); }
  int NSZCount() const { return FNSZCount.load(); }
  std::string NSZs() const;
  int Lost() const { return FLost.load(); }
  int32_t TimeStamp() const { return FTimeStamp.load(); }
  int32_t TimeCount() const { return FTimeCount.load(); }
  int32_t TimeIndex() const { return FTimeIndex.load(); }

 private:
  int Extract(std::string_view line, bool raw);
  void ParseFields(std::string_view s, int n, bool raw);
  void LineStart(std::string_view line, size_t width, bool raw);
  void AddValueString(int k, bool raw);
  void PhaseValue(int k);
  void FrequencyValue(int k);
  void PhaseDiffValue(int k);
  void RawValue(int k);
  // Phase steps 3 ... 10 after the frequency of channel k is known.
  void PhaseTail(int k, const TPhaseNumber& p, int decimals, bool limitAlways, bool makeRel);
  void SetNominal(int k, double value);
  int AfterExtractData();
  void LinearCombinations(uint8_t mode, int x);
  void BuildSamplerTexts();
  void HandToSampler();
  void HandToServer();
  void ResetValues();
  void SamplerUpdate(int code, const std::string& text);
  void RelativeText(double value, double nominal, std::string& out) const;
  void FrequencyText(double value, std::string& out) const;
  void Join(const std::array<std::string, 25>& texts, std::string& out) const;
  // Writes the texts of `kinds` (kTxt...) the current line has left unwritten.
  // Under the lock.
  void EnsureTexts(unsigned kinds) const;
  // The texts of a text mode, written if still pending; null for an unknown mode.
  const std::array<std::string, 25>* TextsOfMode(int aMode) const;
  static constexpr unsigned kTxtFrequency = 1, kTxtRelative = 2, kTxtPhaseDiff = 4,
                            kTxtLinComb = 8, kTxtAll = 15;
  std::string Tag() const;  // "TVEL_DataManagement[<session>]"

  // Per channel, indexed 1 ... 24.
  std::array<TPhaseNumber, 25> PPhase{};
  std::array<TPhaseNumber, 25> PPhaseOld{};
  std::array<TPhaseNumber, 25> PPhaseCnv{};
  std::array<TPhaseNumber, 25> PPhaDiffZero{};
  std::array<double, 25> Frequency{};
  std::array<double, 25> FrequGltt{};
  std::array<double, 25> FNom_Frequ{};  // read by the UI
  // History per channel (index channel - 1) and ring position; read by the UI.
  std::array<std::array<double, DM_RingSize>, kMaxFields> FPhaDiff{};
  std::array<std::array<double, DM_RingSize>, kMaxFields> FFrequConv{};
  std::array<uint32_t, 25> T3_last{};
  std::array<int64_t, 25> Phase_High{};
  std::array<TLinComb, 2> FLinComb{};
  std::array<std::atomic<uint32_t>, 4> FFDI{};
  std::atomic<int32_t> FFDICount{0};
  std::atomic<int32_t> FNSZCount{0};
  std::atomic<int32_t> FTimeStamp{-1};
  std::atomic<int32_t> FTimeCount{0};
  std::atomic<int32_t> FTimeIndex{-1};
  std::atomic<TFrequencyConversion> FFrequencyConversion{freqConvOff};
  bool FPhaseDiffResetted = false;
  std::atomic<bool> FScramblerTrim{false};
  std::string FFDIs_HEX;
  std::string FNSZs;
  std::string FLine;          // the line being taken over (header and fields)
  std::string FResultLine;    // the last line taken over, laid out by ReceivedData()
  std::string FSamplerPhaseValuesString;
  std::string FSamplerFrequencyValuesString;
  std::string FSamplerLinCoValuesString;
  std::string FSamplerPhaseDiffValuesString;
  std::string FSamplerRawDataString;
  int32_t FLetzterKanal = 0;
  std::array<std::string, 25> FPhaseValueString;
  mutable std::array<std::string, 25> FFrequencyValueString;
  mutable std::array<std::string, 25> FRelFrequencyValueString;
  mutable std::array<std::string, 25> FPhaseDiffValueString;
  std::array<std::string, 25> FRawDataString;
  mutable std::array<std::string, 2> FLinCombTextAbs;
  mutable std::array<std::string, 2> FLinCombTextRel;
  // What the current line's unwritten texts are made of (under the lock).
  mutable unsigned FTextsPending = 0;
  size_t FLineWidth = kFieldWidth;    // field width of FLine
  size_t FResultWidth = kFieldWidth;  // field width of FResultLine
  std::array<double, 25> FTxtFrequency{};
  std::array<bool, 25> FTxtFrequencyNone{};  // the line has no frequency text
  int FTextsMode = -1;  // mode of the line whose texts are pending (raw lines: 6)
  std::array<double, 25> FTxtRelValue{};
  std::array<double, 25> FTxtRelNominal{};
  std::array<TPhaseNumber, 25> FTxtPhaseDiff{};
  std::array<int, 25> FTxtPhaseDiffDecimals{};
  std::array<double, 2> FTxtLinCombAbs{};
  std::array<double, 2> FTxtLinCombRel{};
  std::array<double, 2> FTxtLinCombNominal{};
  std::atomic<int32_t> FLost{0};
  bool FSuppressFirstFrequency = true;

  // The fields of the line being taken over, checked before anything changes.
  std::array<std::string_view, 25> FFields{};
  std::array<TPhaseNumber, 25> FParsedPhase{};
  std::array<int, 25> FParsedDecimals{};
  std::array<double, 25> FParsedValue{};
  std::array<bool, 25> FParsedOk{};
  std::array<std::array<uint16_t, 3>, 25> FParsedRaw{};

  std::array<std::string, 4> FSamplerTexts;  // hand-over to the multi-sampler
  std::string FAnsi;                          // hand-over to the data server
  std::atomic<char> FDecSep;
  std::atomic<TMultiSamplerLink*> FSampler{nullptr};
  std::atomic<TDataServerLink*> FServer{nullptr};
  mutable std::mutex FVelEventLock;
  TOnInt FOnFDICount;
  TOnInt FOnNSZCount;
};
