#pragma once
// The store of one counter session. The report thread hands it every
// measurement line and the status lines; it checks and parses the fields,
// steps the phase arithmetic (VEL_PhaseArithmetic) channel by channel, keeps
// 2048 positions of history per channel and per linear combination for the
// graphs, the latest line, digital inputs, time stamps and counters, and after
// every line hands one text per log type to the multi-sampler and to the
// source's data server. The texts themselves are the text cache's
// (VEL_TextCache), written when first asked for.
//
// Threads: the report thread calls the extraction and status operations, the
// session the settings, the UI thread the getters. Line building, the
// settings and the text getters hold the store's lock; the array getters read
// the history and the nominals without it (a value being written is read old
// or new, never torn).
//
// Channels count from 0 inside (channel 1 at index 0), in the history, the
// per-channel arrays, the arithmetic and the texts alike: the arrays then have
// no unused slot, and the window and session sides that count from 0 (the
// text rows, the combination setup) take them as they are. Only the public
// calls take channel numbers 1 ... 24 (`kanal`).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/App_DataManagement.h"
#include "sessions/VEL_PhaseArithmetic.h"
#include "sessions/VEL_SessionStability.h"
#include "sessions/VEL_TextCache.h"

class TMultiSamplerLink;
class TDataServerLink;

class TVEL_DataManagement : public TDataManagement {
 public:
  static constexpr int kFieldWidth = 27;     // ";" and a value in 26
  static constexpr int kRawFieldWidth = 16;  // "; " and T1,T2,T3 in 14
  static constexpr int kMaxFields = QZ_MaxChannels;
  static constexpr double kMinFrequency = TVEL_PhaseArithmetic::kMinFrequency;
  static constexpr double kMaxFrequency = TVEL_PhaseArithmetic::kMaxFrequency;
  static constexpr double kInvalidFrequency = TVEL_PhaseArithmetic::kInvalidFrequency;
  static constexpr double kNomNotSet = TVEL_PhaseArithmetic::kNomNotSet;
  static constexpr double kSmoothing = TVEL_PhaseArithmetic::kSmoothing;
  static constexpr double kConvThreshold = TVEL_PhaseArithmetic::kConvThreshold;
  static constexpr double kScramblerTrimLimit = TVEL_PhaseArithmetic::kScramblerTrimLimit;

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
  // Combination i (1 or 2); channel kanal 1 ... 24.
  bool GetLCenabled(int i) const;
  void SetLCenabled(int i, bool on);
  double GetLinCombMult(int i, int kanal) const;
  void SetLinCombMult(int i, int kanal, double m);
  // All multipliers of combination i at once (channel 1 at index 0, as the
  // session's setup has them); one change notice for the whole set.
  std::array<double, QZ_MaxChannels> GetLinCombMults(int i) const;
  void SetLinCombMults(int i, const std::array<double, QZ_MaxChannels>& mult);
  TFrequencyConversion FrequencyConversion() const { return FFrequencyConversion.load(); }
  void SetFrequencyConversion(TFrequencyConversion c) { FFrequencyConversion.store(c); }
  bool ScramblerTrim() const { return FScramblerTrim.load(); }
  void SetScramblerTrim(bool on) { FScramblerTrim.store(on); }
  // Not owned; set before the report thread starts. None: nothing is handed on.
  void SetMultiSampler(TMultiSamplerLink* sampler) { FSampler.store(sampler); }
  void SetDataServer(TDataServerLink* server) { FServer.store(server); }
  // Decimal separator of the texts (the log number format); the session
  // passes a change of the option on.
  void SetLogDecimalSeparator(char c) { FTexts.SetDecimalSeparator(c); }
  char LogDecimalSeparator() const { return FTexts.DecimalSeparator(); }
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
  // The same texts without copies: `each(k, text)` for channel k = 1 ... n,
  // called under the store's lock (it must not call back into the store).
  // Returns the channel count n.
  int VisitTextModeStrings(int aMode, const std::function<void(int, std::string_view)>& each) const;
  std::string GetTextModeLinComb(int aMode, int nr) const;
  // The latest line laid out for display.
  std::string ReceivedData() const;

  // The channels' frequency stability: fed while it has a user.
  TVEL_SessionStability& Stability() { return FStability; }
  const TVEL_SessionStability& Stability() const { return FStability; }

  uint32_t GetFDI(int karte) const;
  int FDICount() const { return FFDICount.load(); }
  int NSZCount() const { return FNSZCount.load(); }
  std::string NSZs() const;
  int Lost() const { return FLost.load(); }
  int32_t TimeStamp() const { return FTimeStamp.load(); }
  int32_t TimeCount() const { return FTimeCount.load(); }
  int32_t TimeIndex() const { return FTimeIndex.load(); }

 private:
  static constexpr size_t kChannels = TVEL_PhaseArithmetic::kChannels;
  static constexpr size_t kLinCombs = TVEL_PhaseArithmetic::kLinCombs;
  // By ring position, then channel: a line writes one row of adjacent values
  // rather than one value in each channel's own stretch of memory.
  template <size_t N>
  using THistory = std::array<std::array<double, N>, DM_RingSize>;

  int Extract(std::string_view line, bool raw);
  void ParseFields(std::string_view s, size_t n, bool raw);
  void LineStart(std::string_view line, size_t width, bool raw, size_t n);
  void AddValueString(size_t k, bool raw);
  void PhaseValue(size_t k);
  void FrequencyValue(size_t k);
  void PhaseDiffValue(size_t k);
  void RawValue(size_t k);
  // History and texts of channel k's step.
  void TakeStep(size_t k, const TVEL_ChannelStep& s, int decimals);
  void LogNominal(size_t k, const TVEL_ChannelStep& s);
  int AfterExtractData();
  void LinearCombinations(uint8_t mode, size_t x);
  void HandToSampler();
  void HandToServer();
  void ResetValues();
  // The values of the store start again after a loss; the stability takes
  // the loss as a gap rather than starting again itself.
  void ResetAfterLoss();
  void StabilityValue(size_t slot, bool valid, double frequency, double nominal);
  void SamplerUpdate(int code, const std::string& text);
  std::string Tag() const;  // "TVEL_DataManagement[<session>]"

  TVEL_PhaseArithmetic FArith;
  TVEL_TextCache FTexts;

  // History per channel and ring position; read by the UI without the lock.
  THistory<kChannels> FPhaDiff{};
  THistory<kChannels> FFrequConv{};
  THistory<kLinCombs> FLinCombConv{};
  std::array<bool, kLinCombs> FLinCombEnabled{};

  std::array<std::atomic<uint32_t>, 4> FFDI{};
  std::atomic<int32_t> FFDICount{0};
  std::atomic<int32_t> FNSZCount{0};
  std::atomic<int32_t> FTimeStamp{-1};
  std::atomic<int32_t> FTimeCount{0};
  std::atomic<int32_t> FTimeIndex{-1};
  std::atomic<TFrequencyConversion> FFrequencyConversion{freqConvOff};
  std::atomic<bool> FScramblerTrim{false};
  std::atomic<int32_t> FLost{0};
  std::string FFDIs_HEX;
  std::string FNSZs;
  std::string FLine;          // the line being taken over (header and fields)
  std::string FResultLine;    // the last line taken over, laid out by ReceivedData()
  size_t FLineWidth = kFieldWidth;    // field width of FLine
  size_t FResultWidth = kFieldWidth;  // field width of FResultLine

  // The fields of the line being taken over, checked before anything changes.
  std::array<std::string_view, kChannels> FFields{};
  const char* FLineBase = nullptr;  // start of the line the fields lie in
  std::array<TPhaseNumber, kChannels> FParsedPhase{};
  std::array<int, kChannels> FParsedDecimals{};
  std::array<double, kChannels> FParsedValue{};
  std::array<bool, kChannels> FParsedOk{};
  std::array<std::array<uint16_t, 3>, kChannels> FParsedRaw{};
  std::array<double, kChannels> FLineConv{};  // this line's history values, for the combinations

  TVEL_SessionStability FStability;
  // This line's frequencies and nominals for the stability, by slot.
  std::array<double, TVEL_SessionStability::kSlots> FStabFrequency{};
  std::array<double, TVEL_SessionStability::kSlots> FStabNominal{};
  bool FStabTaking = false;  // the statistics take this line
  bool FStabLine = false;    // ... and it has frequencies

  std::array<std::string, 4> FSamplerTexts;  // hand-over to the multi-sampler
  std::string FAnsi;                          // hand-over to the data server
  std::atomic<TMultiSamplerLink*> FSampler{nullptr};
  std::atomic<TDataServerLink*> FServer{nullptr};
  THandlerSlot<TOnInt> FOnFDICount;
  THandlerSlot<TOnInt> FOnNSZCount;
};
