/*
 * Keeps a settings file in memory as its list of lines, each "name=value" line found through an
 * index that ignores ASCII case, and writes the lines back in the encoding they were read in.
 * Loading reads or creates the file, strips a UTF-8 or UTF-16 byte order mark, turns UTF-16 into
 * UTF-8, splits the text at any line end and rebuilds the index; saving joins the lines with CR
 * LF, encodes them again and replaces the file through a temporary copy. The typed getters add a
 * missing key with its default text, so a later save writes out every setting that was asked for.
 * Setters replace the first line of a name, append a new one, or delete it on an empty value.
 * Numbers are written and parsed without the locale, with the decimal separator taken from the
 * format settings.
 */
#include "foundation/App_Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "foundation/LogUnit.h"
#include "foundation/QZ_CommonTypes.h"

namespace {

// --- names and lines --------------------------------------------------------

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only A-Z are folded, so bytes from 0x80 up must match exactly; the index's hash folds the same
// way.
bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// Lines without "=" have no name and never match.
bool NameOf(const std::string& line, std::string_view& name) {
  // The name is everything before the first '=': "a=b=c" has the name "a", and a line starting
  // with '=' has an empty name. The view points into `line`, which must outlive it.
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  name = std::string_view(line).substr(0, eq);
  return true;
}

// CR LF, bare LF and bare CR (old Mac editors) each end a line; the last
// line needs no end.
std::vector<std::string> SplitLines(std::string_view c) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < c.size()) {
    const size_t end = c.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      out.emplace_back(c.substr(start));
      break;
    }
    out.emplace_back(c.substr(start, end - start));
    // A CR directly followed by LF counts as one end: "a\r\n\rb" gives "a", "" and "b". A text
    // ending in a line end yields no empty last line.
    start = end + (c[end] == '\r' && end + 1 < c.size() && c[end + 1] == '\n' ? 2 : 1);
  }
  return out;
}

// A name with "=" would end before it, a line break would split the line:
// either way the key could never be found again.
bool NameFitsALine(std::string_view name) {
  return name.find_first_of("=\r\n") == std::string_view::npos;
}

// --- UTF-16 <-> UTF-8 -------------------------------------------------------

void AppendUtf8(std::string& out, uint32_t cp) {
  // Writes one to four bytes by the size of cp; e.g. U+00E9 gives 0xC3 0xA9 (0xC0|3, then
  // 0x80|0x29). Surrogate values take the three-byte form like any other value below 0x10000.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Given for an odd trailing byte of UTF-16 and for each UTF-8 byte NextCodePoint cannot decode.
constexpr uint32_t kReplacement = 0xFFFD;

// Lone surrogates are carried as three-byte sequences so that even a damaged
// file is written back as it was read.
std::string Utf16ToUtf8(std::string_view b, bool bigEndian) {
  // n counts whole units; an odd last byte is left over for one replacement character at the end.
  const size_t n = b.size() / 2;
  auto unit = [&](size_t k) -> uint32_t {
    const auto x = static_cast<uint8_t>(b[2 * k]), y = static_cast<uint8_t>(b[2 * k + 1]);
    return bigEndian ? (x << 8 | y) : (y << 8 | x);
  };
  std::string out;
  out.reserve(b.size());
  for (size_t k = 0; k < n; ++k) {
    uint32_t u = unit(k);
    // A high surrogate joins the next unit only if that unit is a low surrogate; e.g. D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Otherwise each unit goes out alone.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
      const uint32_t lo = unit(k + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        ++k;
      }
    }
    AppendUtf8(out, u);
  }
  if (b.size() % 2) AppendUtf8(out, kReplacement);
  return out;
}

// Decodes one sequence at s[i]; invalid bytes give U+FFFD one at a time.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  const auto c = static_cast<uint8_t>(s[i]);
  int len;
  uint32_t cp;
  // The lead byte sets the length and keeps its payload bits. Lead bytes 0xC0, 0xC1 and 0xF5 and
  // above, as well as lone continuation bytes, are refused at once.
  if (c < 0x80) {
    ++i;
    return c;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
  } else {
    ++i;
    return kReplacement;
  }
  // A sequence cut off by the end of the text gives U+FFFD. Like every failure here, it moves on
  // by one byte only, so the bytes after it are read again as starts.
  if (i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    const auto t = static_cast<uint8_t>(s[i + k]);
    // A byte that is not of the form 10xxxxxx ends the sequence. Only the lead byte is consumed,
    // so that byte is decoded next as a start of its own.
    if ((t & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = cp << 6 | (t & 0x3F);
  }
  // Overlong three- and four-byte forms and values past U+10FFFF (F4 90 80 80 gives 0x110000) are
  // refused. Encoded surrogates pass, which lets Utf8ToUtf16 pair up separately encoded halves.
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

std::string Utf8ToUtf16(std::string_view s, bool bigEndian) {
  std::string out;
  out.reserve(s.size() * 2);
  auto put = [&](uint32_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
  };
  for (size_t i = 0; i < s.size();) {
    const uint32_t cp = NextCodePoint(s, i);
    // Values from 0x10000 up are split into a surrogate pair, e.g. 0x1F600 into 0xD83D and 0xDE00.
    // put writes each unit high byte first only for big-endian.
    if (cp >= 0x10000) {
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

// Byte order marks. The three-byte UTF-8 mark is tested first.
constexpr std::string_view kBomUtf8 = "\xEF\xBB\xBF";
constexpr std::string_view kBomUtf16LE = "\xFF\xFE";
constexpr std::string_view kBomUtf16BE = "\xFE\xFF";

// File bytes -> UTF-8 text (or the bytes themselves without a mark).
std::string DecodeContent(std::string_view raw, TSettingsEncoding& enc) {
  // The mark found is kept in enc so that EncodeContent writes the same one back. Text without a
  // mark is kept byte for byte as seBytes, whatever its encoding.
  if (raw.starts_with(kBomUtf8)) {
    enc = seUtf8;
    return std::string(raw.substr(kBomUtf8.size()));
  }
  if (raw.starts_with(kBomUtf16LE)) {
    enc = seUtf16LE;
    return Utf16ToUtf8(raw.substr(2), false);
  }
  if (raw.starts_with(kBomUtf16BE)) {
    enc = seUtf16BE;
    return Utf16ToUtf8(raw.substr(2), true);
  }
  enc = seBytes;
  return std::string(raw);
}

bool StartsWithAMark(std::string_view text) {
  return text.starts_with(kBomUtf8) || text.starts_with(kBomUtf16LE) ||
         text.starts_with(kBomUtf16BE);
}

std::string EncodeContent(const std::string& text, TSettingsEncoding enc) {
  // Files that had a mark get it back; the UTF-16 ones also have their UTF-8 text turned back into
  // UTF-16 units.
  switch (enc) {
    case seUtf8:
      return std::string(kBomUtf8) + text;
    case seUtf16LE:
      return std::string(kBomUtf16LE) + Utf8ToUtf16(text, false);
    case seUtf16BE:
      return std::string(kBomUtf16BE) + Utf8ToUtf16(text, true);
    case seBytes:
      break;
  }
  // Once edits have moved a line starting with the bytes of a mark to the
  // top, the next load would take them for one (and read UTF-16 garbage).
  // The UTF-8 mark is the one prefix that keeps every byte as it is;
  // escaping would change the key, a blank first line would add a line.
  if (StartsWithAMark(text)) return std::string(kBomUtf8) + text;
  return text;
}

bool IsUtf16(TSettingsEncoding enc) { return enc == seUtf16LE || enc == seUtf16BE; }

bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  return true;
}

// The text as a UTF-16 file gives it back: invalid UTF-8 turns into U+FFFD,
// separately encoded surrogate halves pair up.
std::string AsUtf16ReadsBack(const std::string& s) {
  // Pure ASCII needs no round trip. Other text goes to little-endian UTF-16 and back, and the byte
  // order makes no difference to the result.
  if (IsAscii(s)) return s;
  return Utf16ToUtf8(Utf8ToUtf16(s, false), false);
}

// --- files ------------------------------------------------------------------

[[noreturn]] void ThrowFileError(const std::string& what, const std::string& fileName, int err) {
  // The message joins what failed, the file name and the system's text for err; the exception also
  // holds the file name on its own.
  throw ESettingsFileError(
      fileName, what + " " + fileName + ": " + std::system_category().message(err));
}

std::string ReadOrCreateFile(const std::string& fileName) {
  // O_CREAT: a missing settings file is created empty in the same step.
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  // The file is created with mode 0666 less the umask, so a missing file reads as empty content.
  if (fd < 0) ThrowFileError("Cannot open settings file", fileName, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    // Reads to the end of the file in 64 KiB pieces. An interrupted read is retried; any other
    // error closes the descriptor and throws.
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ThrowFileError("Cannot read settings file", fileName, err);
    }
    if (r == 0) break;
    data.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return data;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the data, so the rest is written again until none is left. EINTR
    // retries; other errors return false with errno still set for the caller.
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

// Write beside, flush, rename over: a crash leaves either the old file or the
// new one, never a half-written settings file.
void WriteFileAtomically(const std::string& fileName, std::string_view data) {
  std::string target = fileName;
  struct stat st {};
  // Replace the file a link points to, not the link.
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // If realpath fails, target stays the link's own path.
    if (char* real = ::realpath(target.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  // The rename needs only the folder's permission, so it would replace a file
  // the user made read-only. The mode bits count as well, as root passes
  // every access check.
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A file with no write bit for anyone is refused even for root, e.g. mode 0444 gives EACCES.
    // faccessat then checks with the effective ids; ENOENT is let through.
    if ((st.st_mode & 0222) == 0)
      ThrowFileError("Cannot create settings file", target, EACCES);
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
      ThrowFileError("Cannot create settings file", target, errno);
  }
  // The temporary file sits beside the target under its name plus ".tmp", so the rename stays in
  // the same folder.
  const std::string tmp = target + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) ThrowFileError("Cannot create settings file", tmp, errno);
  // Keep the permissions the user gave the old file.
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
  // fsync before the rename puts the data on disk first. On any failure the temporary file is
  // removed and the old file stays as it was.
  if (!WriteAll(fd, data) || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    ThrowFileError("Cannot write settings file", tmp, err);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    ThrowFileError("Cannot write settings file", tmp, err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    ThrowFileError("Cannot replace settings file", target, err);
  }
  // Make the rename itself durable; the data is already safe, so errors here
  // are not worth failing the save for.
  const size_t slash = target.rfind('/');
  // "conf/app.ini" gives the folder "conf/", and a bare name gives ".".
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// --- numbers ----------------------------------------------------------------

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Optional sign and decimal digits, nothing else (no blanks, no hex).
bool ParseInt64(std::string_view s, int64_t& out) {
  // A leading '+' is dropped. After that the text must start with a digit, or a '-' followed by a
  // digit, and from_chars must use every character; "", "-", " 1" and "12a" are refused, as is a
  // value beyond int64_t.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || !(IsDigit(s[0]) || (s[0] == '-' && s.size() > 1 && IsDigit(s[1]))))
    return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// General format with 15 significant digits: fixed notation for decimal
// exponents -4..14, else "d,dddE-x". Built from to_chars so that no locale
// leaks in; the separator is the caller's.
std::string FormatDouble(double v, char sep) {
  // NAN, INF and -INF are written as words that ParseDouble reads back; zero of either sign is
  // "0".
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  if (v == 0) return "0";
  char buf[64];
  // Fourteen digits after the point give 15 significant digits. Trailing zeros of the mantissa are
  // dropped, and the exponent is read from the text after 'e'.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));  // [-]d.ddddddddddddddde±xx
  const bool neg = s[0] == '-';
  if (neg) s.remove_prefix(1);
  const size_t e = s.find('e');
  std::string digits(1, s[0]);
  digits.append(s.substr(2, e - 2));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  const bool expNeg = es[0] == '-';
  es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (expNeg) exp = -exp;

  std::string out;
  if (neg) out += '-';
  // With ',' as separator: 1234.5 has digits "12345" and exponent 3, giving "1234,5"; 1200 gives
  // "12" padded to "1200"; 0.05 gives "0,05". Outside -4..14, 1e20 becomes "1E20" and 1.5e-7
  // becomes "1,5E-7".
  if (exp >= -4 && exp <= 14) {
    if (exp >= 0) {
      const size_t intLen = static_cast<size_t>(exp) + 1;
      if (digits.size() <= intLen) {
        out += digits;
        out.append(intLen - digits.size(), '0');
      } else {
        out += digits.substr(0, intLen);
        out += sep;
        out += digits.substr(intLen);
      }
    } else {
      out += '0';
      out += sep;
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += sep;
      out += digits.substr(1);
    }
    out += 'E';
    if (exp < 0) out += '-';
    out += std::to_string(exp < 0 ? -exp : exp);
  }
  return out;
}

// Sign, digits, the given separator, digits, optional exponent; the other
// separator is a syntax error, not a silent truncation.
bool ParseDouble(std::string_view s, char sep, double& out) {
  // NAN and INF match regardless of case, so "nan" and "-inf" read too. Everything else is rebuilt
  // with '.' as the separator, because from_chars knows no other.
  if (SameTextAscii(s, "NAN")) {
    out = std::nan("");
    return true;
  }
  if (SameTextAscii(s, "INF") || SameTextAscii(s, "+INF") || SameTextAscii(s, "-INF")) {
    out = s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  std::string norm;
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') norm += '-';
    ++i;
  }
  int mantissaDigits = 0;
  while (i < n && IsDigit(s[i])) norm += s[i++], ++mantissaDigits;
  if (i < n && s[i] == sep) {
    norm += '.';
    ++i;
    while (i < n && IsDigit(s[i])) norm += s[i++], ++mantissaDigits;
  }
  // Digits on both sides of the separator count together; a lone sign or a lone separator is
  // refused here. With ',' as separator, "1.5" stops at the '.' and fails later.
  if (mantissaDigits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    norm += 'e';
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      if (s[i] == '-') norm += '-';
      ++i;
    }
    // An exponent needs at least one digit after its optional sign, so "1E" and "1E+" fail.
    if (i >= n || !IsDigit(s[i])) return false;
    while (i < n && IsDigit(s[i])) norm += s[i++];
  }
  // Any text left over fails. A value out of range such as 1E400 makes from_chars report an error,
  // so it fails too.
  if (i != n) return false;
  const auto r = std::from_chars(norm.data(), norm.data() + norm.size(), out);
  return r.ec == std::errc() && r.ptr == norm.data() + norm.size();
}

[[noreturn]] void ThrowConvert(const std::string& name, const std::string& value,
                               const char* type) {
  // Thrown by the number getters when stored text does not parse. It names the setting, the text
  // and the type that was wanted.
  throw EConvertError("Setting \"" + name + "\": \"" + value + "\" is not a valid " + type +
                      " value");
}

}  // namespace

// --- TAppSettings -----------------------------------------------------------

TAppSettings::TAppSettings() : FFormatSettings(ProcessFormatSettings()) {}

TAppSettings::TAppSettings(const TFormatSettings& formatSettings)
    : FFormatSettings(formatSettings) {}

// Folds case exactly as TNameEqual compares, so names equal up to ASCII case fall into the same
// bucket. The unordered index depends on the two agreeing.
size_t TAppSettings::TNameHash::operator()(std::string_view Name) const {
  // FNV-1a over the lower-case bytes.
  uint64_t h = 14695981039346656037ull;
  for (char c : Name) {
    h ^= static_cast<uint8_t>(AsciiLower(c));
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

bool TAppSettings::TNameEqual::operator()(std::string_view A, std::string_view B) const {
  return SameTextAscii(A, B);
}

// FFilename is set before reading, so a later SaveSettings() writes to this file. Failures to open
// or read throw ESettingsFileError.
void TAppSettings::LoadFromFile(const std::string& FileName) {
  FFilename = FileName;
  LoadFromBytes(ReadOrCreateFile(FileName));
}

// Empty content gives no lines and leaves FValuesLoaded false. The encoding found, or seBytes, is
// kept for the next save.
void TAppSettings::LoadFromBytes(const std::string& Bytes) {
  TSettingsEncoding enc = seBytes;
  FLines = SplitLines(DecodeContent(Bytes, enc));
  FEncoding = enc;
  FValuesLoaded = !FLines.empty();
  RebuildIndex();
}

// Every line, the last included, ends in CR LF, whatever the file used before. For example, the
// lines "a=1" and "b=2" give "a=1\r\nb=2\r\n" before encoding.
std::string TAppSettings::SaveToBytes() const {
  std::string text;
  size_t size = 0;
  for (const auto& l : FLines) size += l.size() + 2;
  text.reserve(size);
  for (const auto& l : FLines) {
    text += l;
    text += "\r\n";
  }
  return EncodeContent(text, FEncoding);
}

void TAppSettings::SaveSettings() {
  // With no file name set, nothing is written and no error is raised.
  if (FFilename.empty()) return;
  WriteFileAtomically(FFilename, SaveToBytes());
}

void TAppSettings::SaveSettings(const std::string& FileName) {
  FFilename = FileName;
  SaveSettings();
}

// The file name and encoding stay, so a later save writes a file with no lines in the same
// encoding: only the mark, or nothing for seBytes.
void TAppSettings::Clear() {
  FLines.clear();
  FIndex.clear();
}

// True once any line has a non-empty name made only of ASCII letters, digits and '_'. Names
// holding blanks or other signs do not count.
bool TAppSettings::HoldsAKey() const {
  std::string_view name;
  for (const std::string& l : FLines) {
    if (!NameOf(l, name) || name.empty()) continue;
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (plain) return true;
  }
  return false;
}

// Gives the first line holding the name, ignoring ASCII case, or -1. Later lines with the same
// name are never read.
int TAppSettings::IndexOfName(const std::string& Name) const {
  const auto it = FIndex.find(std::string_view(Name));
  return it == FIndex.end() ? -1 : static_cast<int>(it->second.First);
}

// Each name maps to the line of its first occurrence and to the number of lines that hold it.
// Lines without '=' stay out of the index.
void TAppSettings::RebuildIndex() {
  FIndex.clear();
  FIndex.reserve(FLines.size());
  std::string_view name;
  for (size_t i = 0; i < FLines.size(); ++i) {
    if (!NameOf(FLines[i], name)) continue;
    const auto it = FIndex.find(name);
    if (it == FIndex.end())
      FIndex.emplace(std::string(name), TNameSlot{i, 1});
    else
      ++it->second.Count;
  }
}

// A further line of a known name only raises the count, so lookups keep finding the earlier line.
void TAppSettings::AppendLine(std::string Line) {
  FLines.push_back(std::move(Line));
  std::string_view name;
  if (!NameOf(FLines.back(), name)) return;
  const auto it = FIndex.find(name);
  if (it == FIndex.end())
    FIndex.emplace(std::string(name), TNameSlot{FLines.size() - 1, 1});
  else
    ++it->second.Count;
}

void TAppSettings::EraseLine(size_t Index) {
  std::string_view name;
  // The slot is looked up before the erase, while the name view still points into the line.
  const auto slot = NameOf(FLines[Index], name) ? FIndex.find(name) : FIndex.end();
  // Every first index after the erased line moves up by one. This costs a pass over the whole
  // index for each erase.
  for (auto& entry : FIndex)
    if (entry.second.First > Index) --entry.second.First;
  FLines.erase(FLines.begin() + static_cast<std::ptrdiff_t>(Index));
  if (slot == FIndex.end()) return;
  if (--slot->second.Count == 0) {
    FIndex.erase(slot);
    return;
  }
  // If an earlier duplicate is still first, nothing more changes. Otherwise the search starts at
  // Index, because the line after the erased one now sits there.
  if (slot->second.First != Index) return;
  // The first of several went: the next one with this name takes over.
  for (size_t i = Index; i < FLines.size(); ++i) {
    if (NameOf(FLines[i], name) && SameTextAscii(name, slot->first)) {
      slot->second.First = i;
      return;
    }
  }
}

// A refused name is logged under Caller and left out of the file. In a UTF-16 file, a name holding
// invalid UTF-8 would come back with U+FFFD after a reload and never be found again.
bool TAppSettings::NameAccepted(const std::string& Name, const char* Caller) const {
  const char* why = nullptr;
  if (!NameFitsALine(Name))
    why = "it holds \"=\" or a line break";
  else if (IsUtf16(FEncoding) && AsUtf16ReadsBack(Name) != Name)
    why = "the file's UTF-16 cannot hold it";
  if (!why) return true;
  LogError(FLogId, std::string("TAppSettings.") + Caller + ": name refused, " + why + ": \"" +
                       ReplaceLineBreaks(Name, ' ') + "\" ($" + AnsiToHex(Name) + ")");
  return false;
}

// Line breaks are passed through ReplaceLineBreaks with ' ', so the value cannot split its line.
// In a UTF-16 file the value is stored as the file will give it back, so memory and the next load
// agree.
std::string TAppSettings::StorableValue(const std::string& Value) const {
  std::string v = ReplaceLineBreaks(Value, ' ');
  return IsUtf16(FEncoding) ? AsUtf16ReadsBack(v) : v;
}

std::optional<std::string> TAppSettings::ValueOrAdd(const std::string& Name,
                                                    const std::string& DefaultText) {
  // A missing key is written with the default text and reported as nullopt, so each getter returns
  // its own Default without parsing it; a refused name adds nothing. A present key yields all text
  // after the first '=', including any '=' in the value.
  const int i = IndexOfName(Name);
  if (i < 0) {
    if (NameAccepted(Name, "GetValue")) AppendLine(Name + "=" + StorableValue(DefaultText));
    return std::nullopt;
  }
  const std::string& line = FLines[static_cast<size_t>(i)];
  return line.substr(line.find('=') + 1);
}

bool TAppSettings::GetValue(const std::string& Name, bool Default) {
  const auto v = ValueOrAdd(Name, Default ? "True" : "False");
  // Only the exact text "True" reads as true; "true", "1" or anything else reads as false.
  return v ? *v == "True" : Default;
}

char TAppSettings::GetValue(const std::string& Name, char Default) {
  // A zero Default is stored as an empty value, which later reads return as the default.
  const auto v = ValueOrAdd(Name, Default ? std::string(1, Default) : std::string());
  // A key present with an empty value (only a hand-edited file has one) has
  // no character to give: the default is the sound answer.
  return v && !v->empty() ? (*v)[0] : Default;
}

double TAppSettings::GetValue(const std::string& Name, double Default) {
  // The default is written in the same format the parser reads, with the configured separator. Bad
  // stored text throws EConvertError instead of falling back to the default.
  const auto v = ValueOrAdd(Name, FormatDouble(Default, FFormatSettings.DecimalSeparator));
  if (!v) return Default;
  double d;
  if (!ParseDouble(*v, FFormatSettings.DecimalSeparator, d))
    ThrowConvert(Name, *v, "floating point");
  return d;
}

int32_t TAppSettings::GetValue(const std::string& Name, int32_t Default) {
  const auto v = ValueOrAdd(Name, std::to_string(Default));
  if (!v) return Default;
  int64_t x;
  // Parsed as 64 bits, so values outside int32_t, such as 3000000000, are refused instead of
  // wrapped.
  if (!ParseInt64(*v, x) || x < INT32_MIN || x > INT32_MAX) ThrowConvert(Name, *v, "integer");
  return static_cast<int32_t>(x);
}

std::string TAppSettings::GetValue(const std::string& Name, const std::string& Default) {
  const auto v = ValueOrAdd(Name, Default);
  return v ? *v : Default;
}

std::string TAppSettings::GetValue(const std::string& Name, const char* Default) {
  return GetValue(Name, std::string(Default ? Default : ""));
}

// A missing key is added as the decimal text of Default; text that ParseInt64 refuses throws
// EConvertError.
uint32_t TAppSettings::GetUValue(const std::string& Name, uint32_t Default) {
  const auto v = ValueOrAdd(Name, std::to_string(Default));
  if (!v) return Default;
  int64_t x;
  if (!ParseInt64(*v, x)) ThrowConvert(Name, *v, "unsigned integer");
  // Read as 64 bits, keep the low 32: "-1" is 4294967295.
  return static_cast<uint32_t>(static_cast<uint64_t>(x));
}

// Returns false only for a refused name. An empty value deletes the first line of the name, and a
// duplicate after it then becomes the line that is read. A replaced line takes this call's
// spelling of the name.
bool TAppSettings::SetValue(const std::string& Name, const std::string& Wert) {
  if (!NameAccepted(Name, "SetValue")) return false;
  const int i = IndexOfName(Name);
  if (Wert.empty()) {
    if (i >= 0) EraseLine(static_cast<size_t>(i));
    return true;
  }
  std::string line = Name + "=" + StorableValue(Wert);
  // Same name up to case: the index entry stays as it is.
  if (i >= 0)
    FLines[static_cast<size_t>(i)] = std::move(line);
  else
    AppendLine(std::move(line));
  return true;
}

// A null pointer counts as empty and so deletes the key.
bool TAppSettings::SetValue(const std::string& Name, const char* Wert) {
  return SetValue(Name, std::string(Wert ? Wert : ""));
}

bool TAppSettings::SetValue(const std::string& Name, bool Wert) {
  return SetValue(Name, std::string(Wert ? "True" : "False"));
}

bool TAppSettings::SetValue(const std::string& Name, char Wert) {
  // A zero character is an empty value and so deletes the key.
  return SetValue(Name, Wert ? std::string(1, Wert) : std::string());
}

bool TAppSettings::SetValue(const std::string& Name, double Wert) {
  return SetValue(Name, FormatDouble(Wert, FFormatSettings.DecimalSeparator));
}

bool TAppSettings::SetValue(const std::string& Name, int32_t Wert) {
  return SetValue(Name, std::to_string(Wert));
}

bool TAppSettings::SetUValue(const std::string& Name, uint32_t Wert) {
  return SetValue(Name, std::to_string(Wert));
}

// Lines whose name starts with Prefix are removed in one pass, and the index is rebuilt once. An
// empty Prefix removes every line holding '=', while lines without '=' always stay.
void TAppSettings::RemoveKeys(const std::string& Prefix, bool IgnoreCase) {
  std::string_view name;
  const auto gone = std::remove_if(FLines.begin(), FLines.end(), [&](const std::string& l) {
    if (!NameOf(l, name)) return false;
    return IgnoreCase ? name.size() >= Prefix.size() && SameTextAscii(name.substr(0, Prefix.size()), Prefix)
                      : name.starts_with(Prefix);
  });
  if (gone == FLines.end()) return;
  FLines.erase(gone, FLines.end());
  RebuildIndex();
}

// --- channel record in the settings file --------------------------------------

namespace {
// Default flag strings, one character per channel: every channel on, or every channel off.
const std::string kAllOn(QZ_MaxChannels, '1');
const std::string kAllOff(QZ_MaxChannels, '0');

// Character i stands for channel i + 1: '1' means set, '0' means clear.
std::string FlagString(const std::array<bool, QZ_MaxChannels>& flags) {
  std::string s(QZ_MaxChannels, '0');
  for (int i = 0; i < QZ_MaxChannels; ++i)
    if (flags[i]) s[i] = '1';
  return s;
}

// Anything but '1', a short string included, clears the flag.
void ReadFlags(const std::string& s, std::array<bool, QZ_MaxChannels>& flags) {
  // For example, "101" turns on channels 1 and 3 and clears every later channel.
  for (size_t i = 0; i < flags.size(); ++i) flags[i] = i < s.size() && s[i] == '1';
}
}  // namespace

// For each channel n from 1, prefix + "Name_n" and prefix + "Color_n" are read. An empty name
// first gets "LC_n" for ckLinComb or "Channel_n" otherwise, and a missing key is added with the
// current name and the kind's default colour.
void TQZ_ChannelData::ReadSettingsSession(TAppSettings& settings, const std::string& prefix,
                                          int kind) {
  for (int i = 1; i <= QZ_MaxChannels; ++i) {
    const std::string n = std::to_string(i);
    std::string& name = FChannelNames[i - 1];
    if (name.empty()) name = (kind == ckLinComb ? "LC_" : "Channel_") + n;
    name = settings.GetValue(prefix + "Name_" + n, name);
    const auto defaultColor = static_cast<int32_t>(DefaultChannelColor(kind, i));
    const int32_t color = settings.GetValue(prefix + "Color_" + n, defaultColor);
    // The colour goes through int32_t both ways, matching what SaveSettingsSession writes.
    SetChannelColor(i, static_cast<TColor>(color));
  }
}

void TQZ_ChannelData::SaveSettingsSession(TAppSettings& settings, const std::string& prefix) const {
  for (int i = 1; i <= QZ_MaxChannels; ++i) {
    const std::string n = std::to_string(i);
    settings.SetValue(prefix + "Name_" + n, FChannelNames[i - 1]);
    settings.SetValue(prefix + "Color_" + n, static_cast<int32_t>(FChannelColors[i - 1]));
  }
}

// The all-on and all-off defaults apply only to a missing key. A stored string shorter than the
// channel count clears every channel it does not reach.
void TQZ_ChannelData::ReadSettingsView(TAppSettings& settings, const std::string& key) {
  ReadFlags(settings.GetValue(key, kAllOn), FChannelEnabled);
  ReadFlags(settings.GetValue(key + "Persist", kAllOff), FPersistEnabled);
}

// Writes the two strings that ReadSettingsView reads, under key and key + "Persist".
void TQZ_ChannelData::SaveSettingsView(TAppSettings& settings, const std::string& key) const {
  settings.SetValue(key, FlagString(FChannelEnabled));
  settings.SetValue(key + "Persist", FlagString(FPersistEnabled));
}
