#pragma once
// Small text, byte and time utilities shared by every layer, the table of
// transmit-channel commands, and the hooks through which the engine reaches
// the user interface (message boxes, progress note) without knowing it.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------------------
// Date and time: days since 1899-12-30 with the time as fraction of a day, the
// representation that stored files and peers use.
using TDateTime = double;

struct TDateTimeParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, msec = 0;
};

class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws EConvertError for an invalid date or time.
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0,
                         int second = 0, int msec = 0);
bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                       int msec, TDateTime& out);
TDateTimeParts DecodeDateTime(TDateTime t);
TDateTime NowLocal();
TDateTime NowUtc();
// Seconds since the Unix epoch <-> TDateTime (no time zone involved).
TDateTime UnixToDateTime(double unixSeconds);
double DateTimeToUnix(TDateTime t);
// Date and time in the user's short date and long time format (log banners).
std::string DateTimeToStr(TDateTime t);
// "hh:nn:ss.zzz"
std::string TimeToStrMs(TDateTime t);

// ---------------------------------------------------------------------------
// Number format of the process: separators of the user's locale, read once
// from the environment without touching the C library's global locale.
struct TFormatSettings {
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
};
const TFormatSettings& ProcessFormatSettings();

// ---------------------------------------------------------------------------
// Program folder, with trailing path delimiter.
std::string ExePath();
// Base name of the running program without folder and extension.
std::string ExeBaseName();

// Byte strings carry one char per byte; text is UTF-8 and passes unchanged.
std::string StrToAnsiBytes(std::string_view s);
std::string AnsiBytesToStr(std::string_view a);
std::string AnsiToHex(std::string_view a);
std::string StrToHex(std::string_view s);

std::string ByteSizeText(uint64_t n);
std::string GroupDigits(int64_t n, std::string_view sep);
std::string GroupDigits64(int64_t n, std::string_view sep);
// Fixed-point text with two decimals and thousands separators of `fs`.
std::string FormatNumber2(double v, const TFormatSettings& fs);


// UTF-8 text in fixed-width columns is measured and cut in characters (code
// points), never inside a sequence: a name with "Ä" or a unit "°C" keeps its
// column as wide as an ASCII one.
size_t Utf8Length(std::string_view s);
// The first n characters.
std::string_view Utf8Left(std::string_view s, size_t n);
// w characters: blanks before (PadLeft) or after (PadRight), or cut to the first w.
std::string Utf8PadLeftCut(std::string_view s, size_t w);
std::string Utf8PadRightCut(std::string_view s, size_t w);

std::string ReplaceLineBreaks(std::string s, char c);
// Without leading and trailing blanks and control characters.
std::string TrimText(std::string_view s);
// ASCII letters only; other bytes pass unchanged.
std::string UpperAscii(std::string s);
std::string LowerAscii(std::string s);
void SplitString(std::string_view s, std::string_view sep, std::vector<std::string>& list);

TDateTime SetMinute(TDateTime t, int minute);
TDateTime SetSecond(TDateTime t, int second);
std::string DateTimeToArchiveTime(TDateTime t);
// Throws EConvertError "Invalid archiv data time string: <s>".
TDateTime ArchiveTimeToDateTime(std::string_view s);
TDateTime UtcNowSeconds();

uint32_t Swap32(uint32_t x);
uint16_t Swap16(uint16_t x);
std::string IPv4ToText(uint32_t x);
std::string TextToIPv4Bytes(std::string_view s);
std::string WordToChars(uint16_t x);
std::string CardinalToChars(uint32_t x);
// Plain decimal digits (no sign, no blanks) with a value not above max.
bool TryStrToUInt(std::string_view s, uint32_t max, uint32_t& out);
// Hexadecimal digits only (either case, 1 to 8 of them, no sign or prefix).
bool TryHexToUInt(std::string_view s, uint32_t& out);
bool IsByteText(std::string_view s);
bool IsWordText(std::string_view s);
bool IsIPv4Address(std::string_view s);
bool IsIPv4WithPort(std::string_view s);
std::string ReplaceDecimalSeparator(std::string s, char c);
int DecimalPlaces(std::string_view s);

// ---------------------------------------------------------------------------
// Channels a counter is asked to transmit: index = number of channels (0 = all).
struct TTransmitChannelsItem {
  std::string Command;  // one or two command characters
  std::string Text;     // menu text
};
inline constexpr int QZ_TransmitChannelsCount = 24;
const TTransmitChannelsItem& TransmitChannels(int index);

// ---------------------------------------------------------------------------
// User-interface hooks. The program fills them once its window exists; until
// then messages are logged and questions are answered "no".
struct TQZ_UiHooks {
  std::function<void(const std::string& text, const std::string& caption)> ShowError;
  std::function<bool(const std::string& text, const std::string& caption)> AskYesNo;
  std::function<void(const std::string& text)> ShowSplash;
  std::function<void()> HideSplash;
  std::function<void()> FreeSplash;
  // A refused key or click; tests count them, offscreen it does nothing.
  std::function<void()> Beep;
};
TQZ_UiHooks& UiHooks();

void ShowError(const std::string& text, const std::string& caption);
bool AskYesNo(const std::string& text, const std::string& caption);
void ShowSplash(const std::string& text);
void HideSplash();
void FreeSplash();
void Beep();

// ---------------------------------------------------------------------------
// Binary report frame around a body, as the report reader takes it apart:
// escape count, length byte N = body + 2, escaped body and checksum, end byte
// 0xBF. The length byte goes out as it is, since the reader takes it from its
// fixed place. Empty for bodies of fewer than 2 or more than 257 bytes, which
// no length byte can announce.
std::string QZ_BuildBinaryFrame(std::string_view body);
// The same frame appended to `out`; false (nothing appended) for a body outside 2..257 bytes.
bool QZ_AppendBinaryFrame(std::string& out, std::string_view body);
// Serial frame around a body, as a counter sends it on a serial line: length
// byte N = body + 2, body and checksum, all escaped, then the end byte (0xBF
// or 0xBD, which the counter alternates). False (nothing appended) for a body
// outside 2..257 bytes or another end byte.
bool QZ_AppendSerialFrame(std::string& out, std::string_view body, uint8_t end = 0xBF);
// Report 0x7021 with the channel mask v (bits 23..0), framed: what a transport
// slips into the stream to tell which channels the counter transmits.
std::string ChannelSelectionReport(uint32_t v);

// Called first in every thread of ours. A thread inherits the vector
// registers' state of the thread that starts it; the window library leaves
// the upper halves in use, and then every plain SSE instruction of ours pays
// a merge penalty for as long as the thread lives: the same work took twice
// the CPU. Clearing them once at the start is enough.
void QZ_ThreadBegins();
