/*
 * Shared helpers: date arithmetic on day counts from 1899-12-30, locale number and date texts,
 * UTF-8 column padding, numeric and IPv4 parsing, the transmit-channel table, user-interface
 * forwarding and escaped report frames. Dates pass through whole milliseconds (ToMs, FromMs) and
 * the civil-date routines below, so encode and decode agree to the millisecond. One user locale,
 * made by UserLocale, serves DateTimeToStr and ProcessFormatSettings without touching the global C
 * locale. User-interface calls go through the single UiHooks object and fall back to logging when
 * a hook is empty.
 */
#include "foundation/QZ_Utils.h"

#include <langinfo.h>
#include <locale.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "foundation/LogUnit.h"
#include "foundation/QZ_Digits.h"

namespace {

constexpr int64_t kMsPerDay = 86400000;
// Day number of 1970-01-01 in the 1899-12-30 based serial.
constexpr int64_t kUnixEpochDays = 25569;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are shifted to start in March so the leap day is the last day of the year; eras are
  // 400-year cycles of 146097 days, and subtracting 719468 puts day 0 at 1970-01-01, e.g. (1970,
  // 1, 1) gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil; adding (m <= 2) moves January and February back into their civil year.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12; TryEncodeDateTime checks the month before it calls this.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Milliseconds since 1899-12-30 00:00, rounded to the nearest millisecond.
int64_t ToMs(TDateTime t) { return std::llround(t * kMsPerDay); }

TDateTime FromMs(int64_t ms) { return static_cast<double>(ms) / kMsPerDay; }

// Nanoseconds are truncated to milliseconds, and a leap second 60 becomes 59, since EncodeDateTime
// would reject it.
TDateTime TimespecToLocal(const timespec& ts) {
  tm lt{};
  time_t sec = ts.tv_sec;
  localtime_r(&sec, &lt);
  return EncodeDateTime(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
                        lt.tm_sec > 59 ? 59 : lt.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
}

// A few digits (at most 9), nothing else.
bool ParseFixedDigits(std::string_view s, int& out) {
  // The nine-digit cap keeps the value within int.
  uint64_t v;
  if (s.empty() || s.size() > 9 || !QZ_ParseDigits(s.data(), s.size(), v)) return false;
  out = static_cast<int>(v);
  return true;
}

// Writes the last two decimal digits only: 123 gives "23".
void Pad2(std::string& s, int v) {
  s.push_back(static_cast<char>('0' + v / 10 % 10));
  s.push_back(static_cast<char>('0' + v % 10));
}

// Each position counts from the current right end, after earlier inserts: "1234567" with "." and
// {3, 7} becomes "1234.567" and then "1.234.567".
std::string InsertSeparators(std::string text, std::string_view sep,
                             std::initializer_list<size_t> positions) {
  for (size_t p : positions)
    if (text.size() > p) text.insert(text.size() - p, sep);
  return text;
}

// Built once from the environment's locale settings, with "C" when that fails, and kept for the
// life of the process.
locale_t UserLocale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

// ---------------------------------------------------------------------------
bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                       int msec, TDateTime& out) {
  // The month bounds are tested before DaysInMonth is reached, so it never sees an invalid month.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59 || msec < 0 || msec > 999)
    return false;
  // Days count from 1899-12-30: 1970-01-01 gives 0 + 25569.
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month),
                                     static_cast<unsigned>(day)) + kUnixEpochDays;
  // Milliseconds into the day, e.g. 12:00 gives 43200000; for 1899-12-29 that yields days -1 and a
  // result of -1.5, not -0.5.
  const int64_t ms = ((static_cast<int64_t>(hour) * 60 + minute) * 60 + second) * 1000 + msec;
  // Times before 1899-12-30 count their fraction forwards from the day, as stored files do.
  out = days >= 0 ? FromMs(days * kMsPerDay + ms)
                  : static_cast<double>(days) - static_cast<double>(ms) / kMsPerDay;
  return true;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int msec) {
  TDateTime t = 0;
  if (!TryEncodeDateTime(year, month, day, hour, minute, second, msec, t))
    throw EConvertError("Invalid argument to date encode");
  return t;
}

// Mirrors the encoding: -1.5 gives days -1 and 43200000 ms, i.e. 1899-12-29 12:00. Rounding that
// reaches a whole day moves to the previous day with ms reduced by a day.
TDateTimeParts DecodeDateTime(TDateTime t) {
  TDateTimeParts p;
  int64_t days, ms;
  if (t >= 0) {
    const int64_t total = ToMs(t);
    days = total / kMsPerDay;
    ms = total % kMsPerDay;
  } else {
    days = static_cast<int64_t>(std::trunc(t));
    ms = std::llround((static_cast<double>(days) - t) * kMsPerDay);
    if (ms >= kMsPerDay) {
      ms -= kMsPerDay;
      --days;
    }
  }
  // Subtracting the epoch offset turns the 1899-based day into the 1970-based count CivilFromDays
  // expects.
  CivilFromDays(days - kUnixEpochDays, p.year, p.month, p.day);
  p.msec = static_cast<int>(ms % 1000);
  ms /= 1000;
  p.second = static_cast<int>(ms % 60);
  ms /= 60;
  p.minute = static_cast<int>(ms % 60);
  p.hour = static_cast<int>(ms / 60);
  return p;
}

TDateTime NowLocal() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return TimespecToLocal(ts);
}

TDateTime NowUtc() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The epoch offset is added in seconds (25569 * 86400) before scaling to ms; nanoseconds are
  // truncated.
  return FromMs((static_cast<int64_t>(ts.tv_sec) + kUnixEpochDays * 86400) * 1000 +
                ts.tv_nsec / 1000000);
}

TDateTime UnixToDateTime(double unixSeconds) {
  // One day is 86400 s, so 0 gives 25569.0; no time zone is applied.
  return unixSeconds / 86400.0 + static_cast<double>(kUnixEpochDays);
}

double DateTimeToUnix(TDateTime t) { return (t - static_cast<double>(kUnixEpochDays)) * 86400.0; }

std::string DateTimeToStr(TDateTime t) {
  const TDateTimeParts p = DecodeDateTime(t);
  tm x{};
  x.tm_year = p.year - 1900;
  x.tm_mon = p.month - 1;
  x.tm_mday = p.day;
  x.tm_hour = p.hour;
  x.tm_min = p.minute;
  x.tm_sec = p.second;
  x.tm_isdst = -1;
  char buf[128];
  // "%x %X" gives the locale's date and time; milliseconds are dropped, and a text too long for
  // the buffer makes strftime_l return 0, giving an empty string.
  const size_t n = strftime_l(buf, sizeof buf, "%x %X", &x, UserLocale());
  return std::string(buf, n);
}

// Fixed width "hh:nn:ss.zzz": 7 ms gives '0' and then "07", i.e. ".007".
std::string TimeToStrMs(TDateTime t) {
  const TDateTimeParts p = DecodeDateTime(t);
  std::string s;
  s.reserve(12);
  Pad2(s, p.hour);
  s.push_back(':');
  Pad2(s, p.minute);
  s.push_back(':');
  Pad2(s, p.second);
  s.push_back('.');
  s.push_back(static_cast<char>('0' + p.msec / 100));
  Pad2(s, p.msec % 100);
  return s;
}

// Computed once. A separator longer than one byte keeps the default, and a thousands separator
// that is empty, as in the C locale, or equal to the decimal one becomes the other of '.' and ','.
const TFormatSettings& ProcessFormatSettings() {
  static const TFormatSettings fs = [] {
    TFormatSettings r;
    const char* dec = nl_langinfo_l(RADIXCHAR, UserLocale());
    const char* th = nl_langinfo_l(THOUSEP, UserLocale());
    // Only single-byte separators are usable in our fixed-width texts.
    if (dec && std::strlen(dec) == 1) r.DecimalSeparator = dec[0];
    if (th && std::strlen(th) == 1 && th[0] != r.DecimalSeparator)
      r.ThousandSeparator = th[0];
    else
      r.ThousandSeparator = r.DecimalSeparator == ',' ? '.' : ',';
    return r;
  }();
  return fs;
}

// ---------------------------------------------------------------------------
std::string ExePath() {
  // Cached; readlink does not add a terminator, so n bounds the copy. The folder keeps its
  // trailing '/', and a failure gives "./".
  static const std::string path = [] {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string("./");
    std::string p(buf, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/') + 1);
  }();
  return path;
}

// Not cached; only the last extension goes, and a name that starts with its only dot, such as
// ".app", stays whole.
std::string ExeBaseName() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "VEL_App";
  std::string p(buf, static_cast<size_t>(n));
  p = p.substr(p.rfind('/') + 1);
  const size_t dot = p.rfind('.');
  return dot == std::string::npos || dot == 0 ? p : p.substr(0, dot);
}

// Text is already UTF-8 and byte strings hold one char per byte, so both directions are plain
// copies.
std::string StrToAnsiBytes(std::string_view s) { return std::string(s); }
std::string AnsiBytesToStr(std::string_view a) { return std::string(a); }

// Two digits per byte, high nibble first, taken from QZ_HexDigits.
std::string AnsiToHex(std::string_view a) {
  std::string r;
  r.resize(a.size() * 2);
  for (size_t i = 0; i < a.size(); ++i) {
    const auto b = static_cast<unsigned char>(a[i]);
    r[2 * i] = QZ_HexDigits[b >> 4];
    r[2 * i + 1] = QZ_HexDigits[b & 15];
  }
  return r;
}

std::string StrToHex(std::string_view s) { return AnsiToHex(s); }

std::string FormatNumber2(double v, const TFormatSettings& fs) {
  char buf[64];
  // Rounds to two decimals first, then groups the integer part by threes from the right:
  // 1234567.891 gives "1,234,567.89" with the default separators.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  std::string s(buf, res.ptr);
  const bool neg = !s.empty() && s[0] == '-';
  const size_t dot = s.find('.');
  std::string ip = s.substr(neg ? 1 : 0, dot - (neg ? 1 : 0));
  std::string out;
  for (size_t i = 0; i < ip.size(); ++i) {
    if (i > 0 && (ip.size() - i) % 3 == 0) out.push_back(fs.ThousandSeparator);
    out.push_back(ip[i]);
  }
  return (neg ? "-" : "") + out + fs.DecimalSeparator + s.substr(dot + 1);
}

std::string ByteSizeText(uint64_t n) {
  // Up to 1024 bytes exact; from 1025 to 1048576 in KB, so 1536 gives "1.50 KB" and 1048576 gives
  // "1,024.00 KB" with the default separators; above that MB.
  if (n <= 1024) return std::to_string(n) + " Bytes";
  if (n > 1048576)
    return FormatNumber2(static_cast<double>(n) / 1048576.0, ProcessFormatSettings()) + " MB";
  return FormatNumber2(static_cast<double>(n) / 1024.0, ProcessFormatSettings()) + " KB";
}

std::string GroupDigits(int64_t n, std::string_view sep) {
  // Two separators at most: 123456789 gives "123.456.789" with ".", but ten digits keep four in
  // front.
  return InsertSeparators(std::to_string(n), sep, {3, 7});
}

std::string GroupDigits64(int64_t n, std::string_view sep) {
  // Up to five separators, enough for the twenty characters that any int64 value can take.
  return InsertSeparators(std::to_string(n), sep, {3, 7, 11, 15, 19});
}

namespace {
bool Utf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

// Counts every byte that is not a 10xxxxxx continuation byte: "°C" is three bytes and two
// characters.
size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if (!Utf8Continuation(c)) ++n;
  return n;
}

// Stops at the lead byte of character n+1, so the cut never falls inside a sequence: n = 1 on "°C"
// keeps "°"; n = 0 gives empty, and n past the end gives the whole text.
std::string_view Utf8Left(std::string_view s, size_t n) {
  size_t i = 0;
  for (; i < s.size(); ++i)
    if (!Utf8Continuation(s[i]) && n-- == 0) break;
  return s.substr(0, i);
}

// Too long texts keep their first w characters, also when padding is on the left.
std::string Utf8PadLeftCut(std::string_view s, size_t w) {
  const size_t len = Utf8Length(s);
  if (len >= w) return std::string(Utf8Left(s, w));
  std::string out(w - len, ' ');
  out.append(s);
  return out;
}

std::string Utf8PadRightCut(std::string_view s, size_t w) {
  const size_t len = Utf8Length(s);
  std::string out(len >= w ? Utf8Left(s, w) : s);
  if (len < w) out.append(w - len, ' ');
  return out;
}

// CR and LF are replaced one by one, so "\r\n" becomes two copies of c.
std::string ReplaceLineBreaks(std::string s, char c) {
  for (char& ch : s)
    if (ch == '\r' || ch == '\n') ch = c;
  return s;
}

// Appends to list without clearing it. A trailing separator adds no empty item ("a,b," gives "a",
// "b"), but a leading or doubled one does (",a" gives "", "a").
void SplitString(std::string_view s, std::string_view sep, std::vector<std::string>& list) {
  if (s.empty()) return;
  if (sep.empty()) {
    list.emplace_back(s);
    return;
  }
  size_t start = 0;
  while (start < s.size()) {
    const size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      list.emplace_back(s.substr(start));
      return;
    }
    list.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

// Seconds and milliseconds become 0; a minute outside 0..59 throws EConvertError from
// EncodeDateTime.
TDateTime SetMinute(TDateTime t, int minute) {
  const TDateTimeParts p = DecodeDateTime(t);
  return EncodeDateTime(p.year, p.month, p.day, p.hour, minute, 0, 0);
}

// Milliseconds become 0; a second outside 0..59 throws.
TDateTime SetSecond(TDateTime t, int second) {
  const TDateTimeParts p = DecodeDateTime(t);
  return EncodeDateTime(p.year, p.month, p.day, p.hour, p.minute, second, 0);
}

std::string DateTimeToArchiveTime(TDateTime t) {
  const TDateTimeParts p = DecodeDateTime(t);
  char buf[32];
  // Gives yyyymmdd_hhnnss, 15 characters; the precision pads each field with leading zeros.
  std::snprintf(buf, sizeof buf, "%.4u%.2u%.2u_%.2u%.2u%.2u", static_cast<unsigned>(p.year),
                static_cast<unsigned>(p.month), static_cast<unsigned>(p.day),
                static_cast<unsigned>(p.hour), static_cast<unsigned>(p.minute),
                static_cast<unsigned>(p.second));
  return buf;
}

TDateTime ArchiveTimeToDateTime(std::string_view s) {
  int y, mo, d, h, mi, se;
  TDateTime t = 0;
  // Requires exactly 15 characters, '_' at index 8 and digit-only fields; a month 13 or a day 31
  // of a 30-day month fails in TryEncodeDateTime and throws as well.
  if (s.size() != 15 || s[8] != '_' || !ParseFixedDigits(s.substr(0, 4), y) ||
      !ParseFixedDigits(s.substr(4, 2), mo) || !ParseFixedDigits(s.substr(6, 2), d) ||
      !ParseFixedDigits(s.substr(9, 2), h) || !ParseFixedDigits(s.substr(11, 2), mi) ||
      !ParseFixedDigits(s.substr(13, 2), se) || !TryEncodeDateTime(y, mo, d, h, mi, se, 0, t))
    throw EConvertError("Invalid archiv data time string: " + std::string(s));
  return t;
}

TDateTime UtcNowSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // NowUtc without the fraction of a second.
  return FromMs((static_cast<int64_t>(ts.tv_sec) + kUnixEpochDays * 86400) * 1000);
}

// Reverses the byte order: 0x11223344 gives 0x44332211.
uint32_t Swap32(uint32_t x) { return __builtin_bswap32(x); }
uint16_t Swap16(uint16_t x) { return __builtin_bswap16(x); }

std::string IPv4ToText(uint32_t x) {
  // The most significant byte is the first number of the text.
  return std::to_string(x >> 24) + '.' + std::to_string((x >> 16) & 0xFF) + '.' +
         std::to_string((x >> 8) & 0xFF) + '.' + std::to_string(x & 0xFF);
}

std::string TextToIPv4Bytes(std::string_view s) {
  std::string r;
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    // Parts 1 to 3 end at a dot; the fourth runs to the end of s. Any part that is empty, not
    // plain digits or above 255 yields an empty result.
    const size_t dot = i < 3 ? s.find('.', start) : s.size();
    if (dot == std::string_view::npos) return {};
    uint32_t v = 0;
    if (!TryStrToUInt(s.substr(start, dot - start), 255, v)) return {};
    r.push_back(static_cast<char>(v));
    start = dot + 1;
  }
  return r;
}

std::string WordToChars(uint16_t x) {
  // Big-endian: the high byte comes first, as in CardinalToChars.
  return {static_cast<char>(x >> 8), static_cast<char>(x & 0xFF)};
}

std::string CardinalToChars(uint32_t x) {
  return {static_cast<char>(x >> 24), static_cast<char>((x >> 16) & 0xFF),
          static_cast<char>((x >> 8) & 0xFF), static_cast<char>(x & 0xFF)};
}

bool TryStrToUInt(std::string_view s, uint32_t max, uint32_t& out) {
  uint64_t v;
  // The ten-digit cap keeps the value within 64 bits before it is compared with max, so
  // "4294967295" is accepted with max UINT32_MAX.
  if (s.empty() || s.size() > 10 || !QZ_ParseDigits(s.data(), s.size(), v) || v > max) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool IsByteText(std::string_view s) {
  uint32_t v;
  return TryStrToUInt(s, 255, v);
}

bool IsWordText(std::string_view s) {
  uint32_t v;
  return TryStrToUInt(s, 65535, v);
}

bool IsIPv4Address(std::string_view s) {
  int dots = 0;
  for (char c : s) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  // Only digits and exactly three dots pass the scan; the parse then checks each part.
  return dots == 3 && TextToIPv4Bytes(s).size() == 4;
}

bool IsIPv4WithPort(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  // Splits at the first colon: the address before it, and a port of 0..65535 after it.
  return IsIPv4Address(s.substr(0, colon)) && IsWordText(s.substr(colon + 1));
}

std::string ReplaceDecimalSeparator(std::string s, char c) {
  // A separator in the first position does not count.
  char sep = 0;
  // '.' wins when both occur after the first character; only that one separator is replaced, from
  // index 1 on: "1,5" with '.' gives "1.5", and ".5" stays as it is.
  if (s.size() > 1 && s.find('.', 1) != std::string::npos)
    sep = '.';
  else if (s.size() > 1 && s.find(',', 1) != std::string::npos)
    sep = ',';
  if (sep == 0 || sep == c) return s;
  for (size_t i = 1; i < s.size(); ++i)
    if (s[i] == sep) s[i] = c;
  return s;
}

// Counts the characters after the first ',' or, without one, the first '.': "3.250" gives 3, no
// separator 0.
int DecimalPlaces(std::string_view s) {
  size_t p = s.find(',');
  if (p == std::string_view::npos) p = s.find('.');
  if (p == std::string_view::npos) return 0;
  return static_cast<int>(s.size() - p - 1);
}

// ---------------------------------------------------------------------------
const TTransmitChannelsItem& TransmitChannels(int index) {
  // Built once on first use. Index 5 gives command "5" and text "#1...#5"; from 12 on the command
  // is '?' followed by the count as a byte.
  static const std::array<TTransmitChannelsItem, QZ_TransmitChannelsCount> table = [] {
    std::array<TTransmitChannelsItem, QZ_TransmitChannelsCount> t;
    t[0] = {"0", "    all"};
    t[1] = {"1", "#1 only"};
    t[2] = {"2", "#1 , #2"};
    for (int i = 3; i < QZ_TransmitChannelsCount; ++i) {
      t[i].Text = "#1...#" + std::to_string(i);
      // Up to 11 channels one character from '0'; beyond that '?' and the count.
      t[i].Command = i <= 11 ? std::string(1, static_cast<char>(0x30 + i))
                             : std::string{'?', static_cast<char>(i)};
    }
    return t;
  }();
  // An index out of range falls back to entry 0, "all".
  if (index < 0 || index >= QZ_TransmitChannelsCount) index = 0;
  return table[static_cast<size_t>(index)];
}

// ---------------------------------------------------------------------------
TQZ_UiHooks& UiHooks() {
  // One object for the process, created on first use; the program assigns its members.
  static TQZ_UiHooks hooks;
  return hooks;
}

void ShowError(const std::string& text, const std::string& caption) {
  if (UiHooks().ShowError) {
    UiHooks().ShowError(text, caption);
    return;
  }
  // Without a hook the caption and text go to the log.
  LogIt(0, "ShowError(" + caption + "): " + text);
}

bool AskYesNo(const std::string& text, const std::string& caption) {
  if (UiHooks().AskYesNo) return UiHooks().AskYesNo(text, caption);
  // Without a hook the question is logged and answered "no".
  LogIt(0, "AskYesNo(" + caption + "): " + text + " -> No");
  return false;
}

void ShowSplash(const std::string& text) {
  if (UiHooks().ShowSplash) UiHooks().ShowSplash(text);
}

void HideSplash() {
  if (UiHooks().HideSplash) UiHooks().HideSplash();
}

void FreeSplash() {
  if (UiHooks().FreeSplash) UiHooks().FreeSplash();
}

void Beep() {
  if (UiHooks().Beep) UiHooks().Beep();
}

// ---------------------------------------------------------------------------

namespace {

// Bytes 0xBC..0xBF would read as an escape, an end byte or the reader's
// refusal: they travel as 0xBC and the byte + 4.
void AppendFrameByte(std::string& out, uint8_t b) {
  // 0xBC..0xBF become 0xBC and then 0xC0..0xC3: 0xBE goes out as 0xBC 0xC2.
  if (b >= 0xBC && b <= 0xBF) {
    out.push_back(static_cast<char>(0xBC));
    out.push_back(static_cast<char>(b + 4));
  } else {
    out.push_back(static_cast<char>(b));
  }
}

}  // namespace

// The escape count comes first so the reader knows how many extra bytes follow. The checksum makes
// N, body and checksum sum to 0 mod 256: body 0x10 0x20 gives N 4, sum 0x34, checksum 0xCC.
bool QZ_AppendBinaryFrame(std::string& out, std::string_view body) {
  // Bytes that would read as an escape, an end byte or the reader's refusal.
  auto escaped = [](uint8_t b) { return b >= 0xBC && b <= 0xBF; };
  if (body.size() < 2 || body.size() > 257) return false;
  // The length byte stands raw at its fixed place: the reader takes it unescaped.
  const auto n = static_cast<uint8_t>(body.size() + 2);
  unsigned sum = n;
  unsigned escapes = 0;
  for (char ch : body) {
    sum += static_cast<uint8_t>(ch);
    // The length byte is not counted because it goes out raw.
    escapes += escaped(static_cast<uint8_t>(ch));
  }
  const auto checksum = static_cast<uint8_t>(0x100 - (sum & 0xFF));
  escapes += escaped(checksum);

  // Four fixed bytes (escape count, length, checksum, end) plus one more byte per escape.
  out.reserve(out.size() + body.size() + escapes + 4);
  out.push_back(static_cast<char>(escapes));
  out.push_back(static_cast<char>(n));
  auto put = [&](uint8_t b) { AppendFrameByte(out, b); };
  for (char ch : body) put(static_cast<uint8_t>(ch));
  put(checksum);
  out.push_back(static_cast<char>(0xBF));
  return true;
}

// No escape-count byte here; the length byte is escaped with the body and checksum.
bool QZ_AppendSerialFrame(std::string& out, std::string_view body, uint8_t end) {
  if (body.size() < 2 || body.size() > 257 || (end != 0xBF && end != 0xBD)) return false;
  // On a serial line the length byte is escaped like the rest: the reader
  // counts it into the frame as it comes.
  const auto n = static_cast<uint8_t>(body.size() + 2);
  unsigned sum = n;
  for (char ch : body) sum += static_cast<uint8_t>(ch);
  const auto checksum = static_cast<uint8_t>(0x100 - (sum & 0xFF));
  // Worst case: every byte escaped, plus the end byte.
  out.reserve(out.size() + 2 * body.size() + 6);
  auto put = [&](uint8_t b) { AppendFrameByte(out, b); };
  put(n);
  for (char ch : body) put(static_cast<uint8_t>(ch));
  put(checksum);
  out.push_back(static_cast<char>(end));
  return true;
}

std::string QZ_BuildBinaryFrame(std::string_view body) {
  std::string frame;
  // A body of the wrong size leaves frame empty, since nothing is appended.
  QZ_AppendBinaryFrame(frame, body);
  return frame;
}

std::string ChannelSelectionReport(uint32_t v) {
  // 'p' and '!' followed by bits 23..16, 15..8 and 7..0 of v; bits above 23 are dropped. The
  // five-byte body gives N = 7.
  const char body[] = {'p', '!', static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  return QZ_BuildBinaryFrame(std::string_view(body, sizeof body));
}

std::string TrimText(std::string_view s) { return std::string(QZ_TrimBlanks(s)); }

std::string UpperAscii(std::string s) {
  // Only ASCII letters change; UTF-8 bytes above 0x7F pass untouched.
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool TryHexToUInt(std::string_view s, uint32_t& out) {
  // At most eight digits, so from_chars cannot overflow uint32_t. Every character is checked
  // first, so the whole string is consumed; the cast to unsigned char keeps bytes above 0x7F valid
  // input for isxdigit.
  if (s.empty() || s.size() > 8) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  uint32_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v, 16);
  out = v;
  return true;
}

void QZ_ThreadBegins() {
#if defined(__x86_64__) || defined(__i386__)
  // The CPU test runs once per process; vzeroupper is only executed where AVX exists, and on other
  // architectures the function does nothing.
  static const bool avx = __builtin_cpu_supports("avx");
  if (avx) __asm__ volatile("vzeroupper" ::: "memory");
#endif
}
