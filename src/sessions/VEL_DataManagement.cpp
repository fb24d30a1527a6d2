#include "sessions/VEL_DataManagement.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "foundation/LogUnit.h"
#include "foundation/QZ_Digits.h"
#include "foundation/QZ_Utils.h"
#include "foundation/VEL_Settings.h"
#include "sessions/App_SessionLinks.h"
#include "sessions/App_UiDispatcher.h"

namespace {

// Decimals of a rebuilt raw phase by floor(log2(kHz)).
constexpr std::array<int, 16> kRawPhaseDecimals = {11, 11, 11, 11, 10, 10, 10, 9,
                                                   9,  9,  8,  8,  8,  7,  7,  7};
// Width of a frequency text ("%22.11f").
constexpr size_t kFrequencyWidth = 22;
constexpr int kFrequencyDecimals = 11;
// Width of the relative text of a linear combination.
constexpr size_t kLinCombRelWidth = 20;

// History cells are written by the report thread and read by the windows
// without the lock: single-word atomic accesses, no ordering needed.
inline void Put(double& cell, double v) {
  std::atomic_ref<double>(cell).store(v, std::memory_order_relaxed);
}
inline double Get(const double& cell) {
  return std::atomic_ref<double>(const_cast<double&>(cell)).load(std::memory_order_relaxed);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool ParseHex(std::string_view s, uint32_t& out) {
  if (s.empty()) return false;
  uint32_t v = 0;
  for (char c : s) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  out = v;
  return true;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

[[noreturn]] void ThrowBadField(std::string_view field, const char* what) {
  throw EConvertError(fmt::format("'{}' is not a valid {}", field, what));
}

// The whole field as a number, '.' or ',' as separator; false when it is none.
bool ParseNumber(std::string_view field, double& out) {
  size_t b = 0;
  while (b < field.size() && field[b] == ' ') ++b;
  std::string_view t = field.substr(b);
  char buf[80];
  if (t.empty() || t.size() >= sizeof buf) return false;
  for (size_t i = 0; i < t.size(); ++i) buf[i] = t[i] == ',' ? '.' : t[i];
  const auto r = std::from_chars(buf, buf + t.size(), out);
  return r.ec == std::errc() && r.ptr == buf + t.size();
}

const char kModeHex[] = "0123456789ABCDEF";

void AppendHex4(std::string& out, uint16_t v) {
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kModeHex[(v >> shift) & 0xF]);
}

bool IsAverageMode(uint8_t mode) { return mode == 1 || mode == 3 || mode == 5; }

// --- number texts without the general conversions -------------------------------
// The texts must read exactly as "%.*f" / "%.7E" of the value would. The fast
// paths below scale by an exact power of ten and round; where the scaled value
// lies too close to a rounding tie for that to be certain, the exact general
// conversion runs instead.

// Up to 10^23: the scientific texts scale by 10^(7 - e) with e down to -16.
constexpr double kPow10[24] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23};
// Scaled values below 1e11 carry an error under 2e-5; this margin is far above it.
constexpr double kTieMargin = 1e-3;
constexpr int kFastDecimals = 11;

// round(x) for 0 <= x < 2^53; false when x is too close to a tie to be sure.
bool RoundScaled(double x, uint64_t& out) {
  const uint64_t whole = static_cast<uint64_t>(x);  // truncation is floor here
  const double rest = x - static_cast<double>(whole);
  if (std::fabs(rest - 0.5) < kTieMargin) return false;
  out = whole + (rest > 0.5 ? 1 : 0);
  return true;
}

// "%.*f" of v with `decimals` digits and '.'; returns the end.
char* PutFixed(char* p, char* end, double v, int decimals) {
  const double a = std::fabs(v);
  if (decimals <= kFastDecimals && a < 4.0e15) {
    uint64_t whole = static_cast<uint64_t>(a);
    uint64_t digits;
    if (RoundScaled((a - static_cast<double>(whole)) * kPow10[decimals], digits)) {
      if (digits == qz_digits::kPow10[decimals]) {
        whole += 1;
        digits = 0;
      }
      if (std::signbit(v)) *p++ = '-';
      p = QZ_PutUnsigned(p, whole);
      if (decimals > 0) {
        *p++ = '.';
        p = QZ_PutDigits(p, digits, decimals);
      }
      return p;
    }
  }
  const auto r = std::to_chars(p, end, v, std::chars_format::fixed, decimals);
  return r.ec == std::errc() ? r.ptr : p;
}

// "%.7e" of v with 'E' and '.'; returns the end.
char* PutScientific7(char* p, char* end, double v) {
  const double a = std::fabs(v);
  if (a == 0 && !std::signbit(v)) {
    std::memcpy(p, "0.0000000e+00", 13);
    return p + 13;
  }
  if (std::isfinite(a) && a >= 1e-15 && a < 1e15) {
    // log10(2) times the binary exponent: at most one off, corrected below.
    const int bin = static_cast<int>((std::bit_cast<uint64_t>(a) >> 52) & 0x7FF) - 1023;
    int e = bin * 30103 / 100000 - (bin < 0 ? 1 : 0);
    // Eight significant digits: a * 10^(7 - e) in [1e7, 1e8).
    auto scaled = [&](int ex) {
      const int k = 7 - ex;
      return k >= 0 ? a * kPow10[k] : a / kPow10[-k];
    };
    double sc = scaled(e);
    while (sc < 1e7 && e > -16) sc = scaled(--e);
    while (sc >= 1e8 && e < 15) sc = scaled(++e);
    uint64_t digits;
    if (sc >= 1e7 && sc < 1e8 && RoundScaled(sc, digits)) {
      if (digits == 100000000ull) {
        digits = 10000000ull;
        ++e;
      }
      if (std::signbit(v)) *p++ = '-';
      *p++ = static_cast<char>('0' + digits / 10000000ull);
      *p++ = '.';
      p = QZ_PutDigits(p, digits % 10000000ull, 7);
      *p++ = 'e';
      *p++ = e < 0 ? '-' : '+';
      const int ae = e < 0 ? -e : e;
      return QZ_PutDigits(p, static_cast<uint64_t>(ae), ae >= 100 ? 3 : 2);
    }
  }
  const auto r = std::to_chars(p, end, v, std::chars_format::scientific, 7);
  return r.ec == std::errc() ? r.ptr : p;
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
  if (i == intStart || i - intStart > 18) ThrowBadField(field, "phase value");
  const int64_t w = static_cast<int64_t>(whole);
  TPhaseNumber p{negative ? -w : w, 0};
  const size_t sep = i;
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
    p.FracPart = static_cast<double>(frac) / kPow10[digits.size()];
  } else {
    for (char c : digits)
      if (c < '0' || c > '9') ThrowBadField(field, "phase value");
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
  return {IntPart >> 1, odd ? (FracPart + 1) / 2 : FracPart / 2};
}

TPhaseNumber TPhaseNumber::Normalised() const {
  if (!std::isfinite(FracPart) || std::fabs(FracPart) > 9.0e15)
    throw std::range_error(fmt::format("phase fraction out of range: {}", FracPart));
  double move;
  if (Value() < 0) {
    move = FracPart <= 0 ? std::trunc(FracPart) : std::ceil(FracPart);
  } else {
    move = FracPart < 0 ? std::floor(FracPart) : std::trunc(FracPart);
  }
  return {IntPart + static_cast<int64_t>(move), FracPart - move};
}

size_t TPhaseNumber::Format(int decimals, char decSep, char* out) const {
  const TPhaseNumber n = Normalised();
  const int d = std::clamp(decimals, 0, 24);
  char frac[40];
  PutFixed(frac, frac + sizeof frac, std::fabs(n.FracPart), d);  // |fraction| < 1 fits
  int64_t whole = n.IntPart;
  bool negFrac = n.FracPart < 0;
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

// --- life -----------------------------------------------------------------------------

TVEL_DataManagement::TVEL_DataManagement(int logId, int sessId, TUiDispatcher* ui)
    : TDataManagement(logId, sessId, ui),
      FDecSep(VELSettings().FormatSettingsLog().DecimalSeparator) {
  LogIt(logId, Tag() + ".Create");
  ResetValues();
  // Room for a full line, so that building texts does not allocate later.
  for (std::string* s : {&FLine, &FResultLine, &FSamplerPhaseValuesString,
                         &FSamplerFrequencyValuesString, &FSamplerPhaseDiffValuesString,
                         &FSamplerRawDataString, &FAnsi})
    s->reserve(1024);
}

TVEL_DataManagement::~TVEL_DataManagement() = default;

std::string TVEL_DataManagement::Tag() const {
  return fmt::format("TVEL_DataManagement[{}]", SessId());
}

void TVEL_DataManagement::ResetValues() {
  FSuppressFirstFrequency = true;
  FPhaseDiffResetted = false;
  for (int k = 0; k <= kMaxFields; ++k) {
    FrequGltt[k] = 0;
    T3_last[k] = 0;
    Phase_High[k] = 0;
    PPhaseOld[k] = {};
    Put(FNom_Frequ[k], kNomNotSet);
  }
  for (TLinComb& lc : FLinComb) Put(lc.Nom_Frequ, kNomNotSet);
  FFDICount.store(0);
  FResultLine.clear();
  FTimeStamp.store(-1);
  FTimeIndex.store(-1);
  FTimeCount.store(0);
}

void TVEL_DataManagement::Reset() {
  LogIt(LogId(), Tag() + ".Reset");
  TLock g(*this);
  ResetValues();
  TDataManagement::Reset();
}

void TVEL_DataManagement::DeviceOpened() {
  LogIt(LogId(), Tag() + ".DeviceOpened");
  FLost.store(0);
  Reset();
}

void TVEL_DataManagement::PhaseDiffResetted() {
  TLock g(*this);
  FPhaseDiffResetted = true;
}

void TVEL_DataManagement::SamplerUpdate(int code, const std::string& text) {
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

int TVEL_DataManagement::AddFDI(std::string_view line) {
  int n;
  {
    TLock g(*this);
    FFDIs_HEX.assign(line.size() > 5 ? line.substr(5) : std::string_view());
    n = std::min(static_cast<int>(FFDIs_HEX.size() / 9), 4);
    for (int i = 0; i < n; ++i) {
      uint32_t v = 0;
      if (!ParseHex(std::string_view(FFDIs_HEX).substr(static_cast<size_t>(1 + 9 * i), 8), v)) v = 0;
      FFDI[static_cast<size_t>(i)].store(v);
    }
  }
  if (n != FFDICount.load()) {
    LogIt(LogId(), fmt::format("DataManagement[{}]: FDICount={}", SessId(), n));
    FFDICount.store(n);
    if (SynchronizedNeeded()) LogIt(LogId(), Tag() + ".AddFDI Synchronize");
    RaiseEvent([this, n] {
      TOnInt h;
      {
        std::lock_guard<std::mutex> g(FVelEventLock);
        h = FOnFDICount;
      }
      if (h) h(n);
    });
  }
  return 1;
}

int TVEL_DataManagement::AddNSZ(std::string_view line) {
  {
    TLock g(*this);
    FNSZs.assign(line.size() > 5 ? line.substr(5) : std::string_view());
  }
  if (FNSZCount.load() == 0) {
    LogIt(LogId(), Tag() + ": NSZCount=1");
    FNSZCount.store(1);
    if (SynchronizedNeeded()) LogIt(LogId(), Tag() + ".AddNSZ Synchronize");
    RaiseEvent([this] {
      TOnInt h;
      {
        std::lock_guard<std::mutex> g(FVelEventLock);
        h = FOnNSZCount;
      }
      if (h) h(1);
    });
  }
  return 1;
}

void TVEL_DataManagement::BufferCleared(uint16_t header, bool dataLost) {
  LogIt(LogId(), fmt::format("{}.BufferCleared header ={:04X}", Tag(), header));
  Reset();
  if (dataLost)
    SamplerUpdate(scReceiveLoss, fmt::format("Source {} One or more lines lost due to receive buffer overflow",
                                 static_cast<char>('A' + SessId())));
}

void TVEL_DataManagement::ReSync(const std::string& text) {
  {
    TLock g(*this);
    FSuppressFirstFrequency = true;
  }
  SamplerUpdate(scReceiveLoss, text);
}

void TVEL_DataManagement::IncLost() {
  const int n = FLost.fetch_add(1) + 1;
  LogIt(LogId(), fmt::format("{}.Lost: {}", Tag(), n));
  SamplerUpdate(scCounterLoss, std::string());
  Reset();
}

// --- linear combinations (settings) ----------------------------------------------------

bool TVEL_DataManagement::GetLCenabled(int i) const {
  if (i < 1 || i > 2) return false;
  TLock g(*this);
  return FLinComb[static_cast<size_t>(i - 1)].Enabled;
}

void TVEL_DataManagement::SetLCenabled(int i, bool on) {
  if (i < 1 || i > 2) return;
  bool changed;
  {
    TLock g(*this);
    bool& enabled = FLinComb[static_cast<size_t>(i - 1)].Enabled;
    changed = enabled != on;
    enabled = on;
  }
  if (changed) SamplerUpdate(scLinCombSwitched, std::string());
}

double TVEL_DataManagement::GetLinCombMult(int i, int kanal) const {
  if (i < 1 || i > 2 || kanal < 1 || kanal > kMaxFields) return 0;
  TLock g(*this);
  return FLinComb[static_cast<size_t>(i - 1)].Mult[static_cast<size_t>(kanal)];
}

void TVEL_DataManagement::SetLinCombMult(int i, int kanal, double m) {
  if (i < 1 || i > 2 || kanal < 1 || kanal > kMaxFields) return;
  bool changed;
  {
    TLock g(*this);
    double& mult = FLinComb[static_cast<size_t>(i - 1)].Mult[static_cast<size_t>(kanal)];
    changed = mult != m;
    mult = m;
  }
  if (changed) SamplerUpdate(scLinCombMultipliers, std::string());
}

void TVEL_DataManagement::SetOnFDICount(TOnInt handler) {
  std::lock_guard<std::mutex> g(FVelEventLock);
  FOnFDICount = std::move(handler);
}

void TVEL_DataManagement::SetOnNSZCount(TOnInt handler) {
  std::lock_guard<std::mutex> g(FVelEventLock);
  FOnNSZCount = std::move(handler);
}

void TVEL_DataManagement::DetachHandlers() {
  TDataManagement::DetachHandlers();
  std::lock_guard<std::mutex> g(FVelEventLock);
  FOnFDICount = nullptr;
  FOnNSZCount = nullptr;
}

// --- lines ----------------------------------------------------------------------------

int TVEL_DataManagement::ExtractData(std::string_view line) { return Extract(line, false); }

int TVEL_DataManagement::ExtractRawData(std::string_view line) { return Extract(line, true); }

int TVEL_DataManagement::Extract(std::string_view line, bool raw) {
  const size_t width = raw ? kRawFieldWidth : kFieldWidth;
  uint32_t header = 0;
  if (line.size() < 4 || !ParseHex(line.substr(0, 4), header)) {
    // Not even a header: nothing in it can be taken over.
    Error("Transfer error. Data lost: %" + std::string(line) + "%");
    return 0;
  }
  if (SetValueHeader(header)) SamplerUpdate(scHeader, std::string());
  std::string_view s = TrimRight(line.substr(4));
  if (s.size() > width * kMaxFields) {
    Error(raw ? "Raw data too long! Truncated to 384 Bytes!"
              : "Measurement data too long! Truncated to 648 Bytes!");
    s = s.substr(0, width * kMaxFields);
  }
  if (s.size() < width) {
    Error("Transfer error. Data lost: %" + std::string(line) + "%");
    return 0;
  }
  const int n = static_cast<int>(s.size() / width);
  try {
    TLock g(*this);
    // Every field is checked before anything changes: a bad line leaves the
    // store as it was.
    ParseFields(s, n, raw);
    LineStart(std::string_view(line.data(), 4 + s.size()), width, raw);
    for (int k = 1; k <= n; ++k) AddValueString(k, raw);
    if (SetChannelCount(n)) SamplerUpdate(scChannelCount, std::string());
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

void TVEL_DataManagement::ParseFields(std::string_view s, int n, bool raw) {
  const uint8_t mode = ValueHeader().Mode();
  for (int k = 1; k <= n; ++k) {
    const size_t uk = static_cast<size_t>(k);
    const std::string_view field = raw ? s.substr(2 + kRawFieldWidth * (uk - 1), 14)
                                       : s.substr(1 + kFieldWidth * (uk - 1), 26);
    FFields[uk] = field;
    try {
      if (raw) {
        // T1, T2 and T3 as four hexadecimal digits at characters 1, 6 and 11.
        for (size_t w = 0; w < 3; ++w) {
          uint32_t v = 0;
          if (!ParseHex(field.substr(5 * w, 4), v)) ThrowBadField(field, "raw value");
          FParsedRaw[uk][w] = static_cast<uint16_t>(v);
        }
      } else if (mode <= 1 || mode == 4 || mode == 5) {
        FParsedPhase[uk] = TPhaseNumber::Parse(field, FParsedDecimals[uk]);
      } else if (mode <= 3) {
        FParsedOk[uk] = ParseNumber(field, FParsedValue[uk]);
      }
    } catch (const std::exception& e) {
      LogException(LogId(), Tag() + ".AddValueString failed", &e);
      LogIt(LogId(), fmt::format("aValue={}, Kanal={}", field, k));
      LogIt(LogId(), fmt::format("ValueHeader.Mode={}", mode));
      throw;
    }
  }
}

void TVEL_DataManagement::LineStart(std::string_view line, size_t width, bool raw) {
  // A line of another mode may not write every kind of text again: the
  // previous line's pending texts are written now, as they stood.
  const int mode = raw ? 6 : ValueHeader().Mode();
  if (mode != FTextsMode) EnsureTexts(FTextsPending);
  FTextsMode = mode;
  FTextsPending = 0;
  FLine.assign(line);
  FLineWidth = width;
  FSamplerPhaseValuesString.clear();
  FSamplerFrequencyValuesString.clear();
  FSamplerLinCoValuesString.clear();
  FSamplerPhaseDiffValuesString.clear();
  FSamplerRawDataString.clear();
  FLetzterKanal = 0;
  FPhaseValueString[1].clear();
  FFrequencyValueString[1].clear();
  FRelFrequencyValueString[1].clear();
  FPhaseDiffValueString[1].clear();
  FRawDataString[1].clear();
}

void TVEL_DataManagement::AddValueString(int k, bool raw) {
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
    FLetzterKanal = k;
  } catch (const std::exception& e) {
    LogException(LogId(), Tag() + ".AddValueString failed", &e);
    LogIt(LogId(), fmt::format("aValue={}, Kanal={}", FFields[static_cast<size_t>(k)], k));
    LogIt(LogId(), fmt::format("ValueHeader.Mode={}", mode));
    throw;
  }
}

void TVEL_DataManagement::SetNominal(int k, double value) {
  Put(FNom_Frequ[static_cast<size_t>(k)], value);
  std::string text;
  FrequencyText(value, text);
  LogIt(LogId(), fmt::format("DataManagement[{}].Nom_Frequ[{}]={}", SessId(), k, text));
}

void TVEL_DataManagement::PhaseValue(int k) {
  const size_t uk = static_cast<size_t>(k);
  FPhaseValueString[uk].assign(FFields[uk]);
  const TPhaseNumber p = FParsedPhase[uk];
  PPhase[uk] = p;
  if (FSuppressFirstFrequency) {
    Frequency[uk] = 0;
  } else if (!FPhaseDiffResetted) {
    Frequency[uk] = (p - PPhaseOld[uk]).Value() * 1000.0 / ValueHeader().GateTime();
  }
  PhaseTail(k, p, FParsedDecimals[uk], true, true);
}

void TVEL_DataManagement::PhaseTail(int k, const TPhaseNumber& p, int decimals, bool limitAlways,
                                    bool makeRel) {
  const size_t uk = static_cast<size_t>(k);
  const int x = LaufX();
  double& conv = FFrequConv[uk - 1][static_cast<size_t>(x)];
  // 3: phase and history
  PPhaseOld[uk] = p;
  PPhaseCnv[uk] = p;
  Put(conv, Frequency[uk]);
  // 4: conversion to the other reference frequency
  const TFrequencyConversion fc = FFrequencyConversion.load();
  if (fc == freqConv5to10 && Frequency[uk] < kConvThreshold) {
    PPhaseCnv[uk] = p.Doubled();
    Put(conv, 2 * Frequency[uk]);
  } else if (fc == freqConv10to5 && Frequency[uk] > kConvThreshold) {
    PPhaseCnv[uk] = p.Halved();
    Put(conv, Frequency[uk] / 2);
  }
  // 5: validity
  if ((limitAlways || !FSuppressFirstFrequency) &&
      !(Frequency[uk] > kMinFrequency && Frequency[uk] < kMaxFrequency))
    Frequency[uk] = kInvalidFrequency;
  // 6: text
  FTxtFrequency[uk] = Frequency[uk];
  FTxtFrequencyNone[uk] = FSuppressFirstFrequency;
  FTextsPending |= kTxtFrequency;
  // 7, 8: nominal frequency
  if (!FSuppressFirstFrequency) {
    if (FNom_Frequ[uk] == kNomNotSet) {
      FrequGltt[uk] = conv;
      SetNominal(k, conv);
    } else if (!FPhaseDiffResetted) {
      FrequGltt[uk] -= (FrequGltt[uk] - conv) / kSmoothing;
    }
  }
  // A re-centre before any frequency exists keeps the nominal unset rather
  // than making it 0: the next line sets it from the first frequency.
  if (FPhaseDiffResetted && FNom_Frequ[uk] != kNomNotSet) SetNominal(k, FrequGltt[uk]);
  // 9: relative offset
  if (makeRel) {
    FTxtRelValue[uk] = conv;
    FTxtRelNominal[uk] = FNom_Frequ[uk];
    FTextsPending |= kTxtRelative;
  }
  // 10: phase difference to channel 1
  const TPhaseNumber d = PPhaseCnv[uk] - PPhaseCnv[1];
  if (FPhaseDiffResetted) PPhaDiffZero[uk] = d;
  const TPhaseNumber rel = d - PPhaDiffZero[uk];
  Put(FPhaDiff[uk - 1][static_cast<size_t>(x)], rel.Value());
  FTxtPhaseDiff[uk] = rel;
  FTxtPhaseDiffDecimals[uk] = decimals;
  FTextsPending |= kTxtPhaseDiff;
}

void TVEL_DataManagement::FrequencyValue(int k) {
  const size_t uk = static_cast<size_t>(k);
  const int x = LaufX();
  double f = 0;
  if (FParsedOk[uk]) f = std::clamp(FParsedValue[uk] * 1000.0, kMinFrequency, kMaxFrequency);
  Frequency[uk] = f;
  FTxtFrequency[uk] = f;
  FTxtFrequencyNone[uk] = false;
  FTextsPending |= kTxtFrequency;
  double& conv = FFrequConv[uk - 1][static_cast<size_t>(x)];
  double c = f;
  const TFrequencyConversion fc = FFrequencyConversion.load();
  if (fc == freqConv5to10 && f < kConvThreshold) c = 2 * f;
  else if (fc == freqConv10to5 && f > kConvThreshold) c = f / 2;
  Put(conv, c);
  if (FNom_Frequ[uk] == kNomNotSet) {
    FrequGltt[uk] = c;
    SetNominal(k, c);
  } else if (!FPhaseDiffResetted) {
    FrequGltt[uk] -= (FrequGltt[uk] - c) / kSmoothing;
  }
  if (FPhaseDiffResetted) SetNominal(k, FrequGltt[uk]);
  FTxtRelValue[uk] = c;
  FTxtRelNominal[uk] = FNom_Frequ[uk];
  FTextsPending |= kTxtRelative;
}

void TVEL_DataManagement::PhaseDiffValue(int k) {
  const size_t uk = static_cast<size_t>(k);
  FPhaseDiffValueString[uk].assign(FFields[uk]);
  Put(FPhaDiff[uk - 1][static_cast<size_t>(LaufX())], FParsedPhase[uk].Value());
}

void TVEL_DataManagement::RawValue(int k) {
  const size_t uk = static_cast<size_t>(k);
  const uint32_t t1 = FParsedRaw[uk][0], t2 = FParsedRaw[uk][1], t3 = FParsedRaw[uk][2];
  FLetzterKanal = k;
  std::string& text = FRawDataString[uk];
  text.assign("  ");
  AppendHex4(text, static_cast<uint16_t>(t1));
  text.push_back(' ');
  AppendHex4(text, static_cast<uint16_t>(t2));
  text.push_back(' ');
  AppendHex4(text, static_cast<uint16_t>(t3));
  // The period counter has 17 bits: bit 13 of T2 is its top bit.
  const uint32_t t = t3 + 8 * (t2 & 0x2000);
  if (T3_last[uk] >= t) Phase_High[uk] += 0x20000;
  T3_last[uk] = t;
  const double frac =
      static_cast<double>(t) -
      (static_cast<double>(t2 & 0x1FFF) - static_cast<double>(t1) / 8192.0) * Frequency[uk] / 1e7;
  const TPhaseNumber p = TPhaseNumber{Phase_High[uk], frac}.Normalised();
  PPhase[uk] = p;
  if (FSuppressFirstFrequency) {
    Frequency[uk] = 0;
  } else if (!FPhaseDiffResetted) {
    const double f = (p - PPhaseOld[uk]).Value() * 1000.0 / ValueHeader().GateTime();
    Frequency[uk] = std::isfinite(f) ? f : kMaxFrequency;
  }
  PPhaseOld[uk] = p;
  const double khz = std::trunc(std::fabs(Frequency[uk]) / 1000.0);
  const uint64_t whole = khz >= 1 && khz < 1.8e19 ? static_cast<uint64_t>(khz) : 1;
  const int i = std::min(static_cast<int>(std::bit_width(whole)) - 1, 15);
  const int d = kRawPhaseDecimals[static_cast<size_t>(i)];
  char buf[TPhaseNumber::kFormatBuffer];
  FPhaseValueString[uk].assign(buf, p.Format(d, FDecSep.load(), buf));
  PhaseTail(k, p, d, false, true);
}

void TVEL_DataManagement::FrequencyText(double value, std::string& out) const {
  // Right-aligned in 22 like "%22.11f": the number is written behind the pad.
  char buf[600];
  char* const start = buf + kFrequencyWidth;
  char* const end = PutFixed(start, buf + sizeof buf, value, kFrequencyDecimals);
  const size_t len = static_cast<size_t>(end - start);
  const char sep = FDecSep.load(std::memory_order_relaxed);
  if (sep != '.')
    for (char* c = start; c != end; ++c)
      if (*c == '.') *c = sep;
  const size_t pad = len < kFrequencyWidth ? kFrequencyWidth - len : 0;
  std::memset(start - pad, ' ', pad);
  out.assign(start - pad, pad + len);
}

void TVEL_DataManagement::RelativeText(double value, double nominal, std::string& out) const {
  // Without a nominal frequency there is no offset to show.
  if (nominal == kNomNotSet) {
    out.clear();
    return;
  }
  const double r = nominal == 0 ? 0 : (value - nominal) / nominal;
  char buf[48];
  buf[0] = '+';
  const size_t len = static_cast<size_t>(PutScientific7(buf + 1, buf + sizeof buf, r) - (buf + 1));
  const char sep = FDecSep.load();
  for (size_t i = 1; i <= len; ++i) {
    if (buf[i] == '.') buf[i] = sep;
    else if (buf[i] == 'e') buf[i] = 'E';
  }
  if (buf[1] == '-') out.assign(buf + 1, len);
  else out.assign(buf, len + 1);
}

void TVEL_DataManagement::Join(const std::array<std::string, 25>& texts, std::string& out) const {
  // Every column as wide as channel 1's.
  const size_t w = texts[1].size();
  out.clear();
  for (int ch = 1; ch <= FLetzterKanal; ++ch) {
    const std::string& t = texts[static_cast<size_t>(ch)];
    if (t.size() < w) out.append(w - t.size(), ' ');
    out.append(t);
  }
}

// --- after the fields ----------------------------------------------------------------------

int TVEL_DataManagement::AfterExtractData() {
  TLock g(*this);
  const uint8_t mode = ValueHeader().Mode();
  const int x = LaufX();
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
    if (FSampler.load() || FServer.load()) BuildSamplerTexts();
  });
  step("MultiSampler", [&] { HandToSampler(); });
  step("sample data", [&] {
    if ((mode <= 1 || mode == 6) && FSuppressFirstFrequency) {
      FSuppressFirstFrequency = false;
      LogIt(LogId(), Tag() + ".SuppressFirstFrequency wird jetzt false gesetzt");
    }
  });
  step("server", [&] { HandToServer(); });
  step("end", [&] {
    FPhaseDiffResetted = false;
    SetSync(SyncReset());
    // Lines without a new digital-input report show dashes.
    for (size_t i = 0; i < FFDIs_HEX.size(); ++i) FFDIs_HEX[i] = i % 9 == 0 ? ' ' : '-';
    AddValue();
    if (LaufX() == 0 && FScramblerTrim.load()) {
      for (size_t ch = 1; ch <= kMaxFields; ++ch) {
        const TPhaseNumber d = PPhaseCnv[ch] - PPhaseCnv[1];
        if (std::fabs((PPhaDiffZero[ch] - d).Value()) > kScramblerTrimLimit) PPhaDiffZero[ch] = d;
      }
    }
    FResultLine.swap(FLine);
    FResultWidth = FLineWidth;
  });
  return 1;
}

void TVEL_DataManagement::LinearCombinations(uint8_t mode, int x) {
  const size_t ux = static_cast<size_t>(x);
  const bool nominalStep = ((mode <= 1 || mode == 6) && !FSuppressFirstFrequency) ||
                           mode == 2 || mode == 3;
  for (size_t i = 0; i < FLinComb.size(); ++i) {
    TLinComb& lc = FLinComb[i];
    double f = 0, conv = 0, gltt = 0;
    for (size_t ch = 1; ch <= static_cast<size_t>(FLetzterKanal); ++ch) {
      f += Frequency[ch] * lc.Mult[ch];
      conv += FFrequConv[ch - 1][ux] * lc.Mult[ch];
      gltt += FrequGltt[ch] * lc.Mult[ch];
    }
    lc.Frequency = f;
    Put(lc.FrequConv[ux], conv);
    lc.FrequGltt = gltt;
    FTxtLinCombAbs[i] = mode == 6 ? f : conv;
    if (nominalStep) {
      if (lc.Nom_Frequ == kNomNotSet) {
        lc.FrequGltt = conv;
        Put(lc.Nom_Frequ, lc.FrequGltt);
      } else if (FPhaseDiffResetted) {
        Put(lc.Nom_Frequ, lc.FrequGltt);
      }
    }
    FTxtLinCombRel[i] = conv;
    FTxtLinCombNominal[i] = lc.Nom_Frequ;
  }
  FTextsPending |= kTxtLinComb;
}

void TVEL_DataManagement::EnsureTexts(unsigned kinds) const {
  const unsigned todo = FTextsPending & kinds;
  if (todo == 0) return;
  FTextsPending &= ~todo;
  for (size_t k = 1; k <= static_cast<size_t>(FLetzterKanal); ++k) {
    if (todo & kTxtFrequency) {
      if (FTxtFrequencyNone[k]) FFrequencyValueString[k].clear();
      else FrequencyText(FTxtFrequency[k], FFrequencyValueString[k]);
    }
    if (todo & kTxtRelative) RelativeText(FTxtRelValue[k], FTxtRelNominal[k], FRelFrequencyValueString[k]);
    if (todo & kTxtPhaseDiff) {
      char buf[TPhaseNumber::kFormatBuffer];
      FPhaseDiffValueString[k].assign(
          buf, FTxtPhaseDiff[k].Format(FTxtPhaseDiffDecimals[k], FDecSep.load(), buf));
    }
  }
  if (todo & kTxtLinComb) {
    for (size_t i = 0; i < FLinComb.size(); ++i) {
      FrequencyText(FTxtLinCombAbs[i], FLinCombTextAbs[i]);
      std::string& rel = FLinCombTextRel[i];
      RelativeText(FTxtLinCombRel[i], FTxtLinCombNominal[i], rel);
      if (rel.size() > kLinCombRelWidth) rel.resize(kLinCombRelWidth);
    }
  }
}

void TVEL_DataManagement::BuildSamplerTexts() {
  if (FLetzterKanal <= 0) return;
  EnsureTexts(kTxtAll);
  if (!FPhaseValueString[1].empty()) Join(FPhaseValueString, FSamplerPhaseValuesString);
  if (!FFrequencyValueString[1].empty()) {
    Join(FFrequencyValueString, FSamplerFrequencyValuesString);
    const size_t w = FFrequencyValueString[1].size();
    for (size_t i = 0; i < FLinComb.size(); ++i) {
      if (!FLinComb[i].Enabled) continue;
      const std::string& t = FLinCombTextAbs[i];
      if (t.size() < w) FSamplerLinCoValuesString.append(w - t.size(), ' ');
      FSamplerLinCoValuesString.append(t);
    }
  }
  if (!FPhaseDiffValueString[1].empty()) Join(FPhaseDiffValueString, FSamplerPhaseDiffValuesString);
  if (!FRawDataString[1].empty()) Join(FRawDataString, FSamplerRawDataString);
}

void TVEL_DataManagement::HandToSampler() {
  TMultiSamplerLink* sampler = FSampler.load();
  if (!sampler) return;
  const std::string& sync = SyncRef();
  FSamplerTexts[1].clear();
  FSamplerTexts[2].assign(FFDIs_HEX);
  FSamplerTexts[3].clear();
  auto hand = [&](int type, const std::string& text, const std::string* linCo) {
    if (text.empty()) return;
    FSamplerTexts[0].assign(sync);
    FSamplerTexts[0].append(text);
    if (linCo) FSamplerTexts[1].assign(*linCo);
    else FSamplerTexts[1].clear();
    sampler->AddStrings(SessId(), type, FSamplerTexts);
  };
  hand(ltPhase, FSamplerPhaseValuesString, nullptr);
  hand(ltFrequency, FSamplerFrequencyValuesString, &FSamplerLinCoValuesString);
  hand(ltPhaseDiff, FSamplerPhaseDiffValuesString, nullptr);
  hand(ltRawData, FSamplerRawDataString, nullptr);
}

void TVEL_DataManagement::HandToServer() {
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
  hand(ltPhase, FSamplerPhaseValuesString, nullptr);
  hand(ltFrequency, FSamplerFrequencyValuesString, &FSamplerLinCoValuesString);
  hand(ltPhaseDiff, FSamplerPhaseDiffValuesString, nullptr);
}

// --- getters for the windows ---------------------------------------------------------------

namespace {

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
  const auto& hist = FFrequConv[static_cast<size_t>(kanal - 1)];
  const double nom = Get(FNom_Frequ[static_cast<size_t>(kanal)]);
  FillFromRing(startX, anz, out, [&](size_t x) { return Get(hist[x]) - nom; });
}

void TVEL_DataManagement::GetFrequDiffRelative(int kanal, int startX, int anz,
                                               std::vector<double>& out) const {
  out.clear();
  if (kanal < 1 || kanal > kMaxFields || anz <= 0) return;
  const auto& hist = FFrequConv[static_cast<size_t>(kanal - 1)];
  const double nom = Get(FNom_Frequ[static_cast<size_t>(kanal)]);
  FillFromRing(startX, anz, out,
               [&](size_t x) { return nom == 0 ? 0.0 : (Get(hist[x]) - nom) / nom; });
}

void TVEL_DataManagement::GetPhaDiffPs(int kanal, int startX, int anz,
                                       std::vector<double>& out) const {
  out.clear();
  if (kanal < 1 || kanal > kMaxFields || anz <= 0) return;
  const auto& freq = FFrequConv[static_cast<size_t>(kanal - 1)];
  const auto& diff = FPhaDiff[static_cast<size_t>(kanal - 1)];
  // Periods at the channel's own frequency, in picoseconds.
  FillFromRing(startX, anz, out, [&](size_t x) {
    const double f = Get(freq[x]);
    return f == 0 ? 0.0 : Get(diff[x]) * (1e7 / f) * 100 * 1000;
  });
}

void TVEL_DataManagement::GetLinCombFrequDiff(int kanal, int startX, int anz,
                                              std::vector<double>& out) const {
  out.clear();
  if (kanal < 1 || kanal > 2 || anz <= 0) return;
  const TLinComb& lc = FLinComb[static_cast<size_t>(kanal - 1)];
  const double nom = Get(lc.Nom_Frequ);
  FillFromRing(startX, anz, out, [&](size_t x) { return Get(lc.FrequConv[x]) - nom; });
}

void TVEL_DataManagement::GetLinCombFrequDiffRelative(int kanal, int startX, int anz,
                                                      std::vector<double>& out) const {
  out.clear();
  if (kanal < 1 || kanal > 2 || anz <= 0) return;
  const TLinComb& lc = FLinComb[static_cast<size_t>(kanal - 1)];
  const double nom = Get(lc.Nom_Frequ);
  FillFromRing(startX, anz, out,
               [&](size_t x) { return nom == 0 ? 0.0 : (Get(lc.FrequConv[x]) - nom) / nom; });
}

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
  const int a = (lauf + DM_RingSize - 1) % DM_RingSize;
  if (timeX == lauf) {
    LogIt(LogId(), Tag() + ".GetNewCountTimeStamp TimeStamp da aber Messwert nicht  -> 0");
    return 0;
  }
  const int result = (a - timeX + DM_RingSize) % DM_RingSize + 1;
  LogIt(LogId(), fmt::format("{}.GetNewCountTimeStamp={}, x={}, timeX={}", Tag(), result, a, timeX));
  return result;
}

bool TVEL_DataManagement::IsTextModeEnabled(int aMode) const {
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
  return (m == tmFreqAbs || m == tmFreqRel) && IsTextModeEnabled(m);
}

std::string TVEL_DataManagement::GetTextModeCaption(int aMode) const {
  const bool avg = IsAverageMode(static_cast<uint8_t>((ValueHeaderWord() >> 12) & 7));
  switch (aMode % 128) {
    case tmPhase: return avg ? "Phase Average [Pd]" : "Phase [Pd]";
    case tmPhaseDiff:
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

const std::array<std::string, 25>* TVEL_DataManagement::TextsOfMode(int aMode) const {
  switch (aMode % 128) {
    case tmPhase: return &FPhaseValueString;
    case tmPhaseDiff: EnsureTexts(kTxtPhaseDiff); return &FPhaseDiffValueString;
    case tmFreqAbs: EnsureTexts(kTxtFrequency); return &FFrequencyValueString;
    case tmFreqRel: EnsureTexts(kTxtRelative); return &FRelFrequencyValueString;
    case tmRawData: return &FRawDataString;
    default: return nullptr;
  }
}

std::string TVEL_DataManagement::GetTextModeString(int aMode, int kanal) const {
  TLock g(*this);
  if (kanal < 1 || kanal > ChannelCount()) return {};
  const std::array<std::string, 25>* texts = TextsOfMode(aMode);
  return texts ? (*texts)[static_cast<size_t>(kanal)] : std::string();
}

int TVEL_DataManagement::GetTextModeStrings(int aMode, std::vector<std::string>& out) const {
  TLock g(*this);
  const int n = std::clamp(ChannelCount(), 0, kMaxFields);
  out.resize(static_cast<size_t>(n));
  const std::array<std::string, 25>* texts = TextsOfMode(aMode);
  for (size_t k = 1; k <= static_cast<size_t>(n); ++k) {
    if (texts) out[k - 1].assign((*texts)[k]);
    else out[k - 1].clear();
  }
  return n;
}

std::string TVEL_DataManagement::GetTextModeLinComb(int aMode, int nr) const {
  TLock g(*this);
  if (nr < 1 || nr > 2) return {};
  EnsureTexts(kTxtLinComb);
  const size_t i = static_cast<size_t>(nr - 1);
  switch (aMode % 128) {
    case tmFreqAbs: return FLinCombTextAbs[i];
    case tmFreqRel: return FLinCombTextRel[i];
    default: return "---";
  }
}

std::string TVEL_DataManagement::ReceivedData() const {
  // The header with the first ";", then four fields a row, rows aligned under it.
  TLock g(*this);
  const std::string_view line = FResultLine;
  const size_t first = line.find(';');
  if (first == std::string_view::npos) return std::string(line);
  std::string out(line.substr(0, first + 1));
  std::string_view rest = line.substr(first + 1);
  int inRow = 0;
  while (!rest.empty()) {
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
  if (karte < 1 || karte > 4) return 0;
  return FFDI[static_cast<size_t>(karte - 1)].load();
}

std::string TVEL_DataManagement::NSZs() const {
  TLock g(*this);
  return FNSZs;
}
