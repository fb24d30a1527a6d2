/*
 * Takes a counter session's report lines over into a ring history and the texts built from them.
 * Extract checks the four-digit header and cuts the rest into fixed-width fields, then ParseFields
 * checks them all before anything changes. Under the object's lock, LineStart, AddValueString for
 * each field and AfterExtractData follow in that order. They fill the ring slot at LaufX, the
 * channel texts and the stability input, then hand joined texts to the multi-sampler and the data
 * server. Time stamps, digital-input (FDI) and NSZ lines and loss reports update status or reset
 * the history. The getters read the ring and texts for windows.
 */
#include "sessions/VEL_DataManagement.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <utility>

#include "foundation/LogUnit.h"
#include "foundation/QZ_Digits.h"
#include "foundation/QZ_Utils.h"
#include "foundation/VEL_Settings.h"
#include "sessions/App_SessionLinks.h"
#include "sessions/App_UiDispatcher.h"

namespace {

// Drops every trailing character up to and including the space, control characters such as CR and
// LF among them, so "0123 ab\r\n" becomes "0123 ab".
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

[[noreturn]] void ThrowBadField(std::string_view field, const char* what) {
  throw EConvertError(fmt::format("'{}' is not a valid {}", field, what));
}

// The whole field as a number, '.' or ',' as separator; false when it is none.
bool ParseNumber(std::string_view field, double& out) {
  // Only leading spaces are skipped. A trailing character fails the check on r.ptr, so " 1,5"
  // gives 1.5 but "1.5 " gives false. Text of 80 characters or more is refused before the copy
  // into buf.
  size_t b = 0;
  while (b < field.size() && field[b] == ' ') ++b;
  std::string_view t = field.substr(b);
  char buf[80];
  if (t.empty() || t.size() >= sizeof buf) return false;
  for (size_t i = 0; i < t.size(); ++i) buf[i] = t[i] == ',' ? '.' : t[i];
  const auto r = std::from_chars(buf, buf + t.size(), out);
  return r.ec == std::errc() && r.ptr == buf + t.size();
}

// Modes 1, 3 and 5 are the averaged forms of the phase, frequency and phase-difference modes; only
// the captions use this.
bool IsAverageMode(uint8_t mode) { return mode == 1 || mode == 3 || mode == 5; }

}  // namespace

// --- life ----------------------------------------------------------------------------------

TVEL_DataManagement::TVEL_DataManagement(int logId, int sessId, TUiDispatcher* ui)
    : TDataManagement(logId, sessId, ui),
      FTexts(VELSettings().FormatSettingsLog().DecimalSeparator) {
  LogIt(logId, Tag() + ".Create");
  // Sets the value state to its empty marks; the loss count and the stability history are left to
  // DeviceOpened and Reset.
  ResetValues();
  // Room for a full line, so that taking a line over does not allocate later.
  for (std::string* s : {&FLine, &FResultLine, &FAnsi}) s->reserve(1024);
}

TVEL_DataManagement::~TVEL_DataManagement() = default;

std::string TVEL_DataManagement::Tag() const {
  return fmt::format("TVEL_DataManagement[{}]", SessId());
}

// Time stamp and time index -1 mean "no time stamp yet", which GetNewCountTimeStamp checks. FLost,
// FNSZCount and the stability history are not touched here.
void TVEL_DataManagement::ResetValues() {
  FArith.ResetAll();
  FFDICount.store(0);
  FResultLine.clear();
  FTimeStamp.store(-1);
  FTimeIndex.store(-1);
  FTimeCount.store(0);
}

// The full reset also forgets the stability history; a loss only clears the values
// (ResetAfterLoss), so stability gathered before the loss is kept.
void TVEL_DataManagement::Reset() {
  FStability.Reset();
  ResetAfterLoss();
}

// Clears both this class's values and the base store under one lock, so no reader sees one reset
// and the other not.
void TVEL_DataManagement::ResetAfterLoss() {
  LogIt(LogId(), Tag() + ".Reset");
  TLock g(*this);
  ResetValues();
  TDataManagement::Reset();
}

void TVEL_DataManagement::DeviceOpened() {
  LogIt(LogId(), Tag() + ".DeviceOpened");
  // A newly opened device starts its loss count at zero before everything else is reset.
  FLost.store(0);
  Reset();
}

void TVEL_DataManagement::PhaseDiffResetted() {
  TLock g(*this);
  FArith.RecentreNextLine();
}

void TVEL_DataManagement::SamplerUpdate(int code, const std::string& text) {
  // FSampler may be unset; then sampler notices are dropped.
  if (TMultiSamplerLink* s = FSampler.load()) s->UpdateSession(SessId(), code, text);
}

// --- status lines -------------------------------------------------------------------

void TVEL_DataManagement::AddTimeStamp(int32_t seconds) {
  TLock g(*this);
  FTimeStamp.store(seconds);
  const int32_t count = FTimeCount.fetch_add(1) + 1;
  const int x = LaufX();
  FTimeIndex.store(x);
  LogIt(LogId(), fmt::format("{}.AddTimeStamp {} Index={}, Anzahl={}", Tag(), seconds, x, count));
  SetSync("1");
}

// The text after a five-character prefix holds one 9-character group per card: a separator and
// eight hex digits. For example, 18 characters after the prefix give n = 2; at most four cards are
// read, and unparsable digits store 0. The handler is raised outside the lock, only when the card
// count changes.
int TVEL_DataManagement::AddFDI(std::string_view line) {
  int n;
  {
    TLock g(*this);
    FFDIs_HEX.assign(line.size() > 5 ? line.substr(5) : std::string_view());
    n = std::min(static_cast<int>(FFDIs_HEX.size() / 9), 4);
    for (int i = 0; i < n; ++i) {
      uint32_t v = 0;
      // The first digit of group i sits at 1 + 9*i, past that group's separator.
      if (!QZ_ParseHex(std::string_view(FFDIs_HEX).substr(static_cast<size_t>(1 + 9 * i), 8), v)) v = 0;
      FFDI[static_cast<size_t>(i)].store(v);
    }
  }
  if (n != FFDICount.load()) {
    LogIt(LogId(), fmt::format("DataManagement[{}]: FDICount={}", SessId(), n));
    FFDICount.store(n);
    if (SynchronizedNeeded()) LogIt(LogId(), Tag() + ".AddFDI Synchronize");
    RaiseEvent(FOnFDICount.Bind(n));
  }
  return 1;
}

// The count only goes from 0 to 1, so the handler is raised once at most, for the first NSZ line.
int TVEL_DataManagement::AddNSZ(std::string_view line) {
  {
    TLock g(*this);
    FNSZs.assign(line.size() > 5 ? line.substr(5) : std::string_view());
  }
  if (FNSZCount.load() == 0) {
    LogIt(LogId(), Tag() + ": NSZCount=1");
    FNSZCount.store(1);
    if (SynchronizedNeeded()) LogIt(LogId(), Tag() + ".AddNSZ Synchronize");
    RaiseEvent(FOnNSZCount.Bind(1));
  }
  return 1;
}

void TVEL_DataManagement::BufferCleared(uint16_t header, bool dataLost) {
  LogIt(LogId(), fmt::format("{}.BufferCleared header ={:04X}", Tag(), header));
  // Data were thrown away before they got here, so the history no longer fits the counter's lines
  // and is cleared. The sampler is told only when the clear cost data.
  ResetAfterLoss();
  if (dataLost)
    SamplerUpdate(scReceiveLoss, fmt::format("Source {} One or more lines lost due to receive buffer overflow",
                                 static_cast<char>('A' + SessId())));
}

// Unlike a loss, nothing is cleared: the arithmetic only holds back the frequencies of the next
// line.
void TVEL_DataManagement::ReSync(const std::string& text) {
  {
    TLock g(*this);
    FArith.HoldBackNextFrequencies();
  }
  SamplerUpdate(scReceiveLoss, text);
}

// Notice to the sampler first, then the reset; the running count stays in the log.
void TVEL_DataManagement::IncLost() {
  const int n = FLost.fetch_add(1) + 1;
  LogIt(LogId(), fmt::format("{}.Lost: {}", Tag(), n));
  SamplerUpdate(scCounterLoss, std::string());
  ResetAfterLoss();
}

// --- linear combinations (settings) ----------------------------------------------------

bool TVEL_DataManagement::GetLCenabled(int i) const {
  // Combinations are numbered 1 and 2; any other number reads as disabled.
  if (i < 1 || i > 2) return false;
  TLock g(*this);
  return FLinCombEnabled[static_cast<size_t>(i - 1)];
}

void TVEL_DataManagement::SetLCenabled(int i, bool on) {
  if (i < 1 || i > 2) return;
  bool changed;
  {
    TLock g(*this);
    bool& enabled = FLinCombEnabled[static_cast<size_t>(i - 1)];
    // The sampler is told only of a real change, and only after the lock is released.
    changed = enabled != on;
    enabled = on;
  }
  if (changed) SamplerUpdate(scLinCombSwitched, std::string());
}

double TVEL_DataManagement::GetLinCombMult(int i, int kanal) const {
  // Out-of-range numbers read as multiplier 0 instead of failing.
  if (i < 1 || i > 2 || kanal < 1 || kanal > kMaxFields) return 0;
  TLock g(*this);
  return FArith.LinCombMult(static_cast<size_t>(i - 1), static_cast<size_t>(kanal - 1));
}

void TVEL_DataManagement::SetLinCombMult(int i, int kanal, double m) {
  if (i < 1 || i > 2 || kanal < 1 || kanal > kMaxFields) return;
  bool changed;
  {
    TLock g(*this);
    changed = FArith.SetLinCombMult(static_cast<size_t>(i - 1), static_cast<size_t>(kanal - 1), m);
  }
  if (changed) SamplerUpdate(scLinCombMultipliers, std::string());
}

std::array<double, QZ_MaxChannels> TVEL_DataManagement::GetLinCombMults(int i) const {
  // Only the first kChannels entries are filled; the rest stay 0, also when i is out of range.
  std::array<double, QZ_MaxChannels> mult{};
  if (i < 1 || i > 2) return mult;
  TLock g(*this);
  for (size_t k = 0; k < kChannels; ++k) mult[k] = FArith.LinCombMult(static_cast<size_t>(i - 1), k);
  return mult;
}

void TVEL_DataManagement::SetLinCombMults(int i, const std::array<double, QZ_MaxChannels>& mult) {
  if (i < 1 || i > 2) return;
  bool changed = false;
  {
    TLock g(*this);
    // changed collects every channel, so one notice covers several changed multipliers.
    for (size_t k = 0; k < kChannels; ++k)
      changed |= FArith.SetLinCombMult(static_cast<size_t>(i - 1), k, mult[k]);
  }
  if (changed) SamplerUpdate(scLinCombMultipliers, std::string());
}

void TVEL_DataManagement::SetOnFDICount(TOnInt handler) { FOnFDICount.Set(std::move(handler)); }

void TVEL_DataManagement::SetOnNSZCount(TOnInt handler) { FOnNSZCount.Set(std::move(handler)); }

// Clears the base handlers as well as the FDI and NSZ count handlers, so no count event reaches a
// detached owner.
void TVEL_DataManagement::DetachHandlers() {
  TDataManagement::DetachHandlers();
  FOnFDICount.Clear();
  FOnNSZCount.Clear();
}

// --- lines ----------------------------------------------------------------------------

int TVEL_DataManagement::ExtractData(std::string_view line) { return Extract(line, false); }

int TVEL_DataManagement::ExtractRawData(std::string_view line) { return Extract(line, true); }

// Returns 1 when the line was taken, 0 when it was rejected; rejections are reported through
// Error.
int TVEL_DataManagement::Extract(std::string_view line, bool raw) {
  const size_t width = raw ? kRawFieldWidth : kFieldWidth;
  uint32_t header = 0;
  if (line.size() < 4 || !QZ_ParseHex(line.substr(0, 4), header)) {
    // Not even a header: nothing in it can be taken over.
    Error("Transfer error. Data lost: %" + std::string(line) + "%");
    return 0;
  }
  // The header is taken over even when the fields turn out bad below.
  if (SetValueHeader(header)) SamplerUpdate(scHeader, std::string());
  std::string_view s = TrimRight(line.substr(4));
  // Extra fields beyond kMaxFields are cut off and the line is still taken.
  if (s.size() > width * kMaxFields) {
    Error(raw ? "Raw data too long! Truncated to 384 Bytes!"
              : "Measurement data too long! Truncated to 648 Bytes!");
    s = s.substr(0, width * kMaxFields);
  }
  if (s.size() < width) {
    Error("Transfer error. Data lost: %" + std::string(line) + "%");
    return 0;
  }
  // A partial field at the end is ignored: text 2.5 fields wide gives n = 2.
  const size_t n = s.size() / width;
  try {
    TLock g(*this);
    // Every field is checked before anything changes: a bad line leaves the
    // store as it was.
    ParseFields(s, n, raw);
    // The line handed on is the header plus the trimmed, possibly cut field text, so stored and
    // joined lines never hold trailing blanks.
    LineStart(std::string_view(line.data(), 4 + s.size()), width, raw, n);
    for (size_t k = 0; k < n; ++k) AddValueString(k, raw);
    if (SetChannelCount(static_cast<int>(n))) SamplerUpdate(scChannelCount, std::string());
    return AfterExtractData();
  } catch (const std::exception& e) {
    if (raw) {
      Error(fmt::format("GetReport.ExtractRawData Exception({}): {}", ExceptionClassName(e),
                        e.what()));
    } else {
      LogException(LogId(), Tag() + ".ExtractData failed", &e);
      Error(fmt::format("ExtractData Exception({}): {}", ExceptionClassName(e), e.what()));
    }
    return 0;
  }
}

// Results go into the FParsed arrays, per channel, for the value steps that follow. Anything that
// throws leaves the store untouched, because Extract calls this before LineStart.
void TVEL_DataManagement::ParseFields(std::string_view s, size_t n, bool raw) {
  const uint8_t mode = ValueHeader().Mode();
  for (size_t k = 0; k < n; ++k) {
    const std::string_view field =
        raw ? s.substr(2 + kRawFieldWidth * k, 14) : s.substr(1 + kFieldWidth * k, 26);
    FFields[k] = field;
    try {
      if (raw) {
        // T1, T2 and T3 as four hexadecimal digits at characters 1, 6 and 11.
        for (size_t w = 0; w < 3; ++w) {
          uint32_t v = 0;
          if (!QZ_ParseHex(field.substr(5 * w, 4), v)) ThrowBadField(field, "raw value");
          FParsedRaw[k][w] = static_cast<uint16_t>(v);
        }
      } else if (mode <= 1 || mode == 4 || mode == 5) {
        FParsedPhase[k] = TPhaseNumber::Parse(field, FParsedDecimals[k]);
      } else if (mode <= 3) {
        // A frequency field that is no number is not an error: FParsedOk false is passed on and
        // the step makes a gap. Modes 6 and 7 parse nothing here.
        FParsedOk[k] = ParseNumber(field, FParsedValue[k]);
      }
    } catch (const std::exception& e) {
      LogException(LogId(), Tag() + ".AddValueString failed", &e);
      LogIt(LogId(), fmt::format("aValue={}, Kanal={}", field, k + 1));
      LogIt(LogId(), fmt::format("ValueHeader.Mode={}", mode));
      throw;
    }
  }
}

void TVEL_DataManagement::LineStart(std::string_view line, size_t width, bool raw, size_t n) {
  // Raw lines use text mode 6, whatever mode their header names.
  FTexts.LineStart(raw ? 6 : ValueHeader().Mode());
  FLine.assign(line);
  // The fields of a phase line are the phase texts: kept whole, cut out when asked.
  const uint8_t mode = ValueHeader().Mode();
  if (!raw && mode <= 1) {
    FTexts.SetPhaseSource(line);
    // PhaseValue measures each field's offset from this pointer; it is set only for phase lines,
    // the only ones that use it.
    FLineBase = line.data();
  }
  FLineWidth = width;
  FArith.BeginLine(n, ValueHeader().GateTime(), FFrequencyConversion.load());
  // Decided once per line, so that a user who comes mid-line gets whole lines.
  FStabTaking = FStability.Wanted();
  FStabLine = false;
  // NaN marks a slot that got no valid value on this line.
  if (FStabTaking) FStabFrequency.fill(std::nan(""));
}

void TVEL_DataManagement::AddValueString(size_t k, bool raw) {
  const uint8_t mode = ValueHeader().Mode();
  try {
    // Raw lines take the raw step whatever their header says; a measurement
    // line of another mode has no step.
    if (raw) {
      RawValue(k);
    } else {
      switch (mode) {
        case 0:
        case 1: PhaseValue(k); break;
        case 2:
        case 3: FrequencyValue(k); break;
        case 4:
        case 5: PhaseDiffValue(k); break;
        default: break;
      }
    }
    // Every field ends here, mode without a step included, so the text store always knows which
    // channels the line carried.
    FTexts.ChannelTaken(k);
  } catch (const std::exception& e) {
    LogException(LogId(), Tag() + ".AddValueString failed", &e);
    LogIt(LogId(), fmt::format("aValue={}, Kanal={}", FFields[k], k + 1));
    LogIt(LogId(), fmt::format("ValueHeader.Mode={}", mode));
    throw;
  }
}

void TVEL_DataManagement::LogNominal(size_t k, const TVEL_ChannelStep& s) {
  // Logs one line per nominal set in this step; a step without one logs nothing.
  if (s.NominalSets == 0) return;
  std::string text;
  FTexts.FrequencyText(s.Nominal, text);
  for (int i = 0; i < s.NominalSets; ++i)
    LogIt(LogId(), fmt::format("DataManagement[{}].Nom_Frequ[{}]={}", SessId(), k + 1, text));
}

void TVEL_DataManagement::TakeStep(size_t k, const TVEL_ChannelStep& s, int decimals) {
  // Writes into the ring slot of the line now being built. Relaxed stores are used because the
  // window getters read the ring without the lock.
  const size_t x = static_cast<size_t>(LaufX());
  VEL_PutRelaxed(FFrequConv[x][k], s.Conv);
  VEL_PutRelaxed(FPhaDiff[x][k], s.PhaseDiff.Value());
  LogNominal(k, s);
  FTexts.SetFrequency(k, s.Frequency, s.NoFrequency);
  FTexts.SetRelative(k, s.Conv, s.Nominal);
  FTexts.SetPhaseDiff(k, s.PhaseDiff, decimals);
  // A channel counts for stability only with a frequency present and not zero.
  StabilityValue(k, !s.NoFrequency && s.Conv != 0, s.Conv, s.Nominal);
}

void TVEL_DataManagement::StabilityValue(size_t slot, bool valid, double frequency, double nominal) {
  if (!FStabTaking) return;
  // The line counts for stability even when this value does not; its slot then keeps the NaN from
  // LineStart.
  FStabLine = true;
  if (!valid || nominal == kNomNotSet || frequency == kInvalidFrequency) return;
  FStabFrequency[slot] = frequency;
  FStabNominal[slot] = nominal;
}

void TVEL_DataManagement::PhaseValue(size_t k) {
  // The offset is taken inside the received line, so the text store can cut the phase text out of
  // it later.
  FTexts.SetPhaseField(k, static_cast<size_t>(FFields[k].data() - FLineBase), FFields[k].size());
  TakeStep(k, FArith.Phase(k, FParsedPhase[k]), FParsedDecimals[k]);
}

void TVEL_DataManagement::FrequencyValue(size_t k) {
  // Frequency mode has no phase, so only the converted frequency goes into the ring.
  const TVEL_ChannelStep s = FArith.Frequency(k, FParsedOk[k], FParsedValue[k]);
  VEL_PutRelaxed(FFrequConv[static_cast<size_t>(LaufX())][k], s.Conv);
  LogNominal(k, s);
  FTexts.SetFrequency(k, s.Frequency, false);
  FTexts.SetRelative(k, s.Conv, s.Nominal);
  StabilityValue(k, FParsedOk[k] && s.Conv != 0, s.Conv, s.Nominal);
}

void TVEL_DataManagement::PhaseDiffValue(size_t k) {
  // The field text is shown as it came; only the parsed value goes into the ring.
  FTexts.SetPhaseDiffText(k, FFields[k]);
  VEL_PutRelaxed(FPhaDiff[static_cast<size_t>(LaufX())][k], FParsedPhase[k].Value());
}

void TVEL_DataManagement::RawValue(size_t k) {
  const std::array<uint16_t, 3>& t = FParsedRaw[k];
  FTexts.ChannelTaken(k);
  FTexts.SetRawText(k, t[0], t[1], t[2]);
  TPhaseNumber p;
  int decimals = 0;
  // The arithmetic turns T1, T2 and T3 into a phase, given back through p and decimals, and the
  // step that TakeStep stores as for a phase line.
  const TVEL_ChannelStep s = FArith.Raw(k, t[0], t[1], t[2], p, decimals);
  FTexts.SetPhaseText(k, p, decimals);
  TakeStep(k, s, decimals);
}

// --- after the fields ----------------------------------------------------------------------

int TVEL_DataManagement::AfterExtractData() {
  // Each step logs its name and rethrows, so Extract's catch reports the line as failed.
  // Combinations come first because the joined texts and stability use them.
  TLock g(*this);
  const uint8_t mode = ValueHeader().Mode();
  const size_t x = static_cast<size_t>(LaufX());
  auto step = [&](const char* what, auto&& body) {
    try {
      body();
    } catch (const std::exception& e) {
      LogException(LogId(), Tag() + ".AfterExtractData - " + what + " failed", &e);
      throw;
    }
  };
  step("linear combination", [&] { LinearCombinations(mode, x); });
  // The joined texts serve the multi-sampler and the data server only.
  step("generate sampler strings", [&] {
    // Only the kinds someone takes: the server all three it serves, the
    // sampler those its enabled log definitions take from this session.
    unsigned logTypes = FServer.load() ? (1u << ltPhase | 1u << ltFrequency | 1u << ltPhaseDiff) : 0u;
    if (TMultiSamplerLink* sampler = FSampler.load())
      for (int t : {ltPhase, ltFrequency, ltPhaseDiff, ltRawData})
        if (sampler->WantsStrings(SessId(), t)) logTypes |= 1u << t;
    FTexts.BuildJoined(FLinCombEnabled, logTypes);
  });
  step("MultiSampler", [&] { HandToSampler(); });
  step("stability", [&] {
    if (FStabLine)
      FStability.AddLine(ValueHeader().GateTime() / 1000.0, FStabFrequency.data(), FStabNominal.data(),
                         TVEL_SessionStability::kSlots);
  });
  step("sample data", [&] {
    if ((mode <= 1 || mode == 6) && FArith.FirstPhasesTaken())
      LogIt(LogId(), Tag() + ".SuppressFirstFrequency wird jetzt false gesetzt");
  });
  step("server", [&] { HandToServer(); });
  step("end", [&] {
    FArith.EndLine();
    // The sync mark set by AddTimeStamp has now travelled with one line and is reset.
    SetSync(SyncReset());
    // Lines without a new digital-input report show dashes.
    for (size_t i = 0; i < FFDIs_HEX.size(); ++i) FFDIs_HEX[i] = i % 9 == 0 ? ' ' : '-';
    AddValue();
    // Zeros are trimmed each time the ring index wraps to 0.
    if (LaufX() == 0 && FScramblerTrim.load()) FArith.TrimPhaseDiffZeros();
    // The swap makes the finished line the one ReceivedData shows, and gives FLine the old buffer
    // to reuse without a new allocation.
    FResultLine.swap(FLine);
    FResultWidth = FLineWidth;
  });
  return 1;
}

void TVEL_DataManagement::LinearCombinations(uint8_t mode, size_t x) {
  const size_t n = static_cast<size_t>(FTexts.Channels());
  // This line's frequencies are copied into one contiguous row, which is what the combination
  // arithmetic reads.
  for (size_t k = 0; k < n; ++k) FLineConv[k] = FFrequConv[x][k];
  for (size_t i = 0; i < kLinCombs; ++i) {
    const TVEL_LinCombStep s = FArith.LinComb(i, mode, FLineConv.data(), n);
    VEL_PutRelaxed(FLinCombConv[x][i], s.Conv);
    FTexts.SetLinComb(i, s.Abs, s.Conv, s.Nominal);
    // Combinations go into the stability slots after the channels, and only enabled ones do.
    if (FStabLine && FLinCombEnabled[i]) StabilityValue(kChannels + i, true, s.Conv, s.Nominal);
  }
}

void TVEL_DataManagement::HandToSampler() {
  TMultiSamplerLink* sampler = FSampler.load();
  if (!sampler) return;
  // Slot 0 is sync plus the kind's text, slot 1 the combinations (frequency only), slot 2 the FDI
  // text, slot 3 empty.
  const std::string& sync = SyncRef();
  FSamplerTexts[1].clear();
  FSamplerTexts[2].assign(FFDIs_HEX);
  FSamplerTexts[3].clear();
  auto hand = [&](int type, const std::string& text, const std::string* linCo) {
    // A kind whose joined text was not built (empty) is not handed on.
    if (text.empty()) return;
    FSamplerTexts[0].assign(sync);
    FSamplerTexts[0].append(text);
    if (linCo) FSamplerTexts[1].assign(*linCo);
    else FSamplerTexts[1].clear();
    sampler->AddStrings(SessId(), type, FSamplerTexts);
  };
  hand(ltPhase, FTexts.JoinedPhase(), nullptr);
  hand(ltFrequency, FTexts.JoinedFrequency(), &FTexts.JoinedLinComb());
  hand(ltPhaseDiff, FTexts.JoinedPhaseDiff(), nullptr);
  hand(ltRawData, FTexts.JoinedRaw(), nullptr);
}

void TVEL_DataManagement::HandToServer() {
  // The server gets one string per kind: sync, FDI text, kind's text and, for frequency, the
  // combinations. Raw data is not served.
  TDataServerLink* server = FServer.load();
  if (!server) return;
  const std::string& sync = SyncRef();
  auto hand = [&](int type, const std::string& text, const std::string* linCo) {
    if (text.empty()) return;
    FAnsi.assign(sync);
    FAnsi.append(FFDIs_HEX);
    FAnsi.append(text);
    if (linCo) FAnsi.append(*linCo);
    server->TcpReportLog(SessId(), FAnsi, type);
  };
  hand(ltPhase, FTexts.JoinedPhase(), nullptr);
  hand(ltFrequency, FTexts.JoinedFrequency(), &FTexts.JoinedLinComb());
  hand(ltPhaseDiff, FTexts.JoinedPhaseDiff(), nullptr);
}

// --- getters for the windows ---------------------------------------------------------------

namespace {

// NaN is the gap mark the graphs leave out.
constexpr double kGap = std::numeric_limits<double>::quiet_NaN();

// A frequency as the graphs show it: a gap where none was measured (the
// history holds 0 for a channel's first line, before it has a previous phase,
// and for a field that was no number) or while the nominal is not set yet.
// A combination may be 0 (the difference of two equal frequencies): only its
// unset nominal makes a gap.
double OffsetOf(double conv, double nom, bool zeroIsGap = true) {
  // For example, conv 10000001 Hz with nominal 10000000 Hz gives 1 Hz.
  return (zeroIsGap && conv == 0) || nom == TVEL_PhaseArithmetic::kNomNotSet ? kGap : conv - nom;
}

double RelativeOffsetOf(double conv, double nom, bool zeroIsGap = true) {
  // Nominal 0 gives 0 before any gap check. Otherwise 10000001 over 10000000 gives (10000001 -
  // 10000000) / 10000000 = 1e-7.
  if (nom == 0) return 0.0;
  return (zeroIsGap && conv == 0) || nom == TVEL_PhaseArithmetic::kNomNotSet ? kGap : (conv - nom) / nom;
}

template <class F>
void FillFromRing(int startX, int anz, std::vector<double>& out, F&& valueAt) {
  out.resize(static_cast<size_t>(anz));
  int x = TDataManagement::GetNextX(startX, 0);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = valueAt(static_cast<size_t>(x));
    x = x + 1 == DM_RingSize ? 0 : x + 1;
  }
}

}  // namespace

void TVEL_DataManagement::GetFrequDiff(int kanal, int startX, int anz,
                                       std::vector<double>& out) const {
  out.clear();
  if (kanal < 1 || kanal > kMaxFields || anz <= 0) return;
  const size_t k = static_cast<size_t>(kanal - 1);
  // The nominal is read once and applies to the whole span.
  const double nom = FArith.Nominal(k);
  FillFromRing(startX, anz, out, [&](size_t x) { return OffsetOf(VEL_GetRelaxed(FFrequConv[x][k]), nom); });
}

void TVEL_DataManagement::GetFrequDiffRelative(int kanal, int startX, int anz,
                                               std::vector<double>& out) const {
  out.clear();
  if (kanal < 1 || kanal > kMaxFields || anz <= 0) return;
  const size_t k = static_cast<size_t>(kanal - 1);
  const double nom = FArith.Nominal(k);
  FillFromRing(startX, anz, out,
               [&](size_t x) { return RelativeOffsetOf(VEL_GetRelaxed(FFrequConv[x][k]), nom); });
}

void TVEL_DataManagement::GetPhaDiffPs(int kanal, int startX, int anz,
                                       std::vector<double>& out) const {
  out.clear();
  if (kanal < 1 || kanal > kMaxFields || anz <= 0) return;
  const size_t k = static_cast<size_t>(kanal - 1);
  // Periods at the channel's own frequency, in picoseconds.
  FillFromRing(startX, anz, out, [&](size_t x) {
    // A slot with frequency 0 gives 0 here, not a gap. At 10 MHz, 1e7 / f * 100 * 1000 is 1e5 ps,
    // one period, so a phase difference of 0.5 gives 50000 ps.
    const double f = VEL_GetRelaxed(FFrequConv[x][k]);
    return f == 0 ? 0.0 : VEL_GetRelaxed(FPhaDiff[x][k]) * (1e7 / f) * 100 * 1000;
  });
}

void TVEL_DataManagement::GetLinCombFrequDiff(int kanal, int startX, int anz,
                                              std::vector<double>& out) const {
  out.clear();
  if (kanal < 1 || kanal > 2 || anz <= 0) return;
  const size_t i = static_cast<size_t>(kanal - 1);
  const double nom = FArith.LinCombNominal(i);
  // zeroIsGap false: a combination of 0 is a value, not a gap.
  FillFromRing(startX, anz, out, [&](size_t x) { return OffsetOf(VEL_GetRelaxed(FLinCombConv[x][i]), nom, false); });
}

void TVEL_DataManagement::GetLinCombFrequDiffRelative(int kanal, int startX, int anz,
                                                      std::vector<double>& out) const {
  out.clear();
  if (kanal < 1 || kanal > 2 || anz <= 0) return;
  const size_t i = static_cast<size_t>(kanal - 1);
  const double nom = FArith.LinCombNominal(i);
  FillFromRing(startX, anz, out,
               [&](size_t x) { return RelativeOffsetOf(VEL_GetRelaxed(FLinCombConv[x][i]), nom, false); });
}

// Counts the values from the time-stamp slot up to the newest one, both included; 0 when there is
// no stamp or no new value.
int TVEL_DataManagement::GetNewCountTimeStamp(int startX) const {
  const int timeX = FTimeIndex.load();
  if (timeX == -1) {
    LogIt(LogId(), Tag() + ".GetNewCountTimeStamp keine TimeStamps da -> 0");
    return 0;
  }
  const int c = GetNewCount(startX);
  LogIt(LogId(), fmt::format("{}.GetNewCount={}", Tag(), c));
  if (c == 0) return 0;
  // The newest value, counted cyclically from the time stamp's position.
  const int lauf = LaufX();
  // a is the newest written slot, the one before LaufX, with wrap: LaufX 0 gives DM_RingSize - 1.
  const int a = (lauf + DM_RingSize - 1) % DM_RingSize;
  // The stamp came after the newest line: its line has not been written yet.
  if (timeX == lauf) {
    LogIt(LogId(), Tag() + ".GetNewCountTimeStamp TimeStamp da aber Messwert nicht  -> 0");
    return 0;
  }
  // For example, LaufX 10 and stamp at 7 give a = 9 and 3 values (7, 8, 9). Stamp at DM_RingSize-1
  // with LaufX 2 also gives 3 values (the last slot, 0 and 1).
  const int result = (a - timeX + DM_RingSize) % DM_RingSize + 1;
  LogIt(LogId(), fmt::format("{}.GetNewCountTimeStamp={}, x={}, timeX={}", Tag(), result, a, timeX));
  return result;
}

bool TVEL_DataManagement::IsTextModeEnabled(int aMode) const {
  // The mode is bits 12 to 14 of the header word; mode 6 is raw data, which carries phase, phase
  // difference and frequency too. aMode % 128 drops the higher bits of the requested text mode.
  const int mode = (ValueHeaderWord() >> 12) & 7;
  switch (aMode % 128) {
    case tmPhase: return mode == 0 || mode == 1 || mode == 6;
    case tmPhaseDiff: return mode == 0 || mode == 1 || mode == 4 || mode == 5 || mode == 6;
    case tmFreqAbs:
    case tmFreqRel: return mode <= 3 || mode == 6;
    case tmRawData: return mode == 6;
    default: return false;
  }
}

bool TVEL_DataManagement::IsTextModeLinCombEnabled(int aMode) const {
  const int m = aMode % 128;
  // Combinations exist only for the two frequency kinds, and only when the header's mode shows
  // frequencies.
  return (m == tmFreqAbs || m == tmFreqRel) && IsTextModeEnabled(m);
}

std::string TVEL_DataManagement::GetTextModeCaption(int aMode) const {
  const bool avg = IsAverageMode(static_cast<uint8_t>((ValueHeaderWord() >> 12) & 7));
  switch (aMode % 128) {
    case tmPhase: return avg ? "Phase Average [Pd]" : "Phase [Pd]";
    case tmPhaseDiff:
      // The phase-difference caption names the frequency the differences were converted to.
      switch (FFrequencyConversion.load()) {
        case freqConv5to10:
          return avg ? "Phase Avg. Difference @ 10MHz [Pd]" : "Phase Difference @ 10MHz [Pd]";
        case freqConv10to5:
          return avg ? "Phase Avg. Difference @ 5MHz [Pd]" : "Phase Difference @ 5MHz [Pd]";
        default: return avg ? "Phase Avg. Difference [Pd]" : "Phase Difference [Pd]";
      }
    case tmFreqAbs: return avg ? "Absolute Frequency Avg. [Hz]" : "Absolute Frequency [Hz]";
    case tmFreqRel: return avg ? "Relative Frequency Avg. Offset" : "Relative Frequency Offset";
    case tmRawData: return "T1   T2   T3";
    default: return {};
  }
}

std::string TVEL_DataManagement::GetTextModeString(int aMode, int kanal) const {
  TLock g(*this);
  // Channels beyond the current line's count give an empty text, not an old one.
  if (kanal < 1 || kanal > ChannelCount()) return {};
  return std::string(FTexts.TextOf(aMode, static_cast<size_t>(kanal - 1)));
}

int TVEL_DataManagement::GetTextModeStrings(int aMode, std::vector<std::string>& out) const {
  TLock g(*this);
  // A negative count gives no entries; one above kMaxFields is cut.
  const int n = std::clamp(ChannelCount(), 0, kMaxFields);
  out.resize(static_cast<size_t>(n));
  for (size_t k = 0; k < static_cast<size_t>(n); ++k) out[k].assign(FTexts.TextOf(aMode, k));
  return n;
}

int TVEL_DataManagement::VisitTextModeStrings(int aMode,
                                              const std::function<void(int, std::string_view)>& each) const {
  TLock g(*this);
  const int n = std::clamp(ChannelCount(), 0, kMaxFields);
  // each is called with the object's lock held, channel numbers from 1.
  for (int k = 1; k <= n; ++k) each(k, FTexts.TextOf(aMode, static_cast<size_t>(k - 1)));
  return n;
}

std::string TVEL_DataManagement::GetTextModeLinComb(int aMode, int nr) const {
  TLock g(*this);
  if (nr < 1 || nr > 2) return {};
  return FTexts.LinCombText(aMode, static_cast<size_t>(nr - 1));
}

std::string TVEL_DataManagement::ReceivedData() const {
  // The header with the first ";", then four fields a row, rows aligned under it.
  TLock g(*this);
  // The newest completed line, as swapped in by AfterExtractData.
  const std::string_view line = FResultLine;
  const size_t first = line.find(';');
  // A line without ";" is returned whole.
  if (first == std::string_view::npos) return std::string(line);
  std::string out(line.substr(0, first + 1));
  std::string_view rest = line.substr(first + 1);
  int inRow = 0;
  while (!rest.empty()) {
    // For example, five fields give the header with ";", four fields, then CR LF, five spaces and
    // the fifth field.
    if (inRow == 4) {
      out.append("\r\n     ");
      inRow = 0;
    }
    const size_t take = std::min(FResultWidth, rest.size());
    out.append(rest.substr(0, take));
    rest.remove_prefix(take);
    ++inRow;
  }
  return out;
}

uint32_t TVEL_DataManagement::GetFDI(int karte) const {
  // Cards 1 to 4; others read 0, as does a card whose digits did not parse.
  if (karte < 1 || karte > 4) return 0;
  return FFDI[static_cast<size_t>(karte - 1)].load();
}

std::string TVEL_DataManagement::NSZs() const {
  // A copy is returned, so the caller keeps it after the lock is released.
  TLock g(*this);
  return FNSZs;
}
