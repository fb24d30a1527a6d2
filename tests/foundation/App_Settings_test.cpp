/*
 * Tests TAppSettings, a store of name=value lines, and TQZ_ChannelData, which reads and writes its
 * per-channel records through it. The fixture gives each test a fresh temporary folder, and Loaded
 * writes exact bytes there and loads them, so every test starts from known file contents. Getters
 * append missing names with their default, setters replace in place or append, and an empty value
 * deletes the line. The helpers Find and ScanKeys read the lines directly, so the tests can check
 * IndexOfName against a plain first-match scan after each edit.
 */
#include "foundation/App_Settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>

#include "foundation/LogUnit.h"
#include "foundation/QZ_CommonTypes.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

using Lines = std::vector<std::string>;

// As the double tests show, a kComma store writes one half as 0,5 and a kPoint store writes it as
// 0.5.
constexpr TFormatSettings kComma{',', '.'};
constexpr TFormatSettings kPoint{'.', ','};

class SettingsFiles : public ::testing::Test {
 protected:
  // An empty folder path would make Path() resolve names against the working directory, so the
  // test stops here instead.
  void SetUp() override { ASSERT_FALSE(dir_.path.empty()); }

  std::string Path(const std::string& name) const { return (dir_.Path() / name).string(); }

  // The temporary ofstream is flushed and closed at the end of the statement, so the bytes are on
  // disk before the next line reads them. Binary mode writes CR and LF exactly as given.
  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file leaves the stream failed, and this returns an empty string.
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    // Directory order is unspecified, so callers sort whenever more than one name is expected.
    for (const auto& e : fs::directory_iterator(dir_.Path())) names.push_back(e.path().filename());
    return names;
  }

  // A store loaded from a file holding exactly these bytes.
  TAppSettings Loaded(const std::string& bytes, TFormatSettings fmt = kComma) {
    // The file name is always s.ini, so a later SaveSettings() without an argument writes back to
    // the file that Read then inspects.
    Write(Path("s.ini"), bytes);
    TAppSettings s(fmt);
    s.LoadFromFile(Path("s.ini"));
    return s;
  }

  vel_test::TTempDir dir_{"app_settings"};
};

// Value of the first line with this name, without adding anything.
std::optional<std::string> Find(const TAppSettings& s, const std::string& name) {
  // IndexOfName only looks, while GetValue would append a missing name. A miss therefore returns
  // nullopt and leaves the store unchanged.
  const int i = s.IndexOfName(name);
  if (i < 0) return std::nullopt;
  const std::string& line = s.Lines()[static_cast<size_t>(i)];
  return line.substr(line.find('=') + 1);
}

// The value and line index of the first line carrying a name. The defaulted == lets whole maps be
// compared.
struct KeyLine {
  std::string value;
  int line;
  bool operator==(const KeyLine&) const = default;
};

// Every name a lookup can find (lower case) with the value and line of its
// first line, found by scanning: what the index must agree with.
std::map<std::string, KeyLine> ScanKeys(const Lines& lines) {
  std::map<std::string, KeyLine> keys;
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t eq = lines[i].find('=');
    if (eq == std::string::npos) continue;
    std::string name = lines[i].substr(0, eq);
    // Only ASCII A–Z are lowered, so bytes from 0x80 up and NUL bytes in names are kept as they
    // are.
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // try_emplace keeps the first occurrence. For "K=1" then "k=2" the map holds "k" → {"1", 0}. A
    // line without '=' is skipped, and "=x" gives the empty name.
    keys.try_emplace(name, KeyLine{lines[i].substr(eq + 1), static_cast<int>(i)});
  }
  return keys;
}

// UTF-16 bytes of a list of code units.
std::string Utf16(std::initializer_list<uint16_t> units, bool bigEndian) {
  std::string out;
  for (uint16_t u : units) {
    // Each unit is split into a high and a low byte. 0x20AC gives 0x20,0xAC big-endian and
    // 0xAC,0x20 little-endian. Surrogate halves are passed in as separate units.
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
  }
  return out;
}

// --- lookup, defaults and setters ---------------------------------------------

TEST_F(SettingsFiles, MissingKeyAppendsItsDefaultInTheTypesEncoding) {
  struct Case {
    const char* what;
    std::function<void(TAppSettings&)> read;
    std::string line;
  };
  // Each expected third line shows how the default was encoded: a bool as "False", a double with
  // the store's comma, a char as itself, and a string with its '=' kept.
  const std::vector<Case> cases = {
      {"int", [](TAppSettings& s) { EXPECT_EQ(s.GetValue("Main_Left", 100), 100); },
       "Main_Left=100"},
      {"negative int", [](TAppSettings& s) { EXPECT_EQ(s.GetValue("K", -7), -7); }, "K=-7"},
      {"bool", [](TAppSettings& s) { EXPECT_FALSE(s.GetValue("K", false)); }, "K=False"},
      {"char", [](TAppSettings& s) { EXPECT_EQ(s.GetValue("K", ','), ','); }, "K=,"},
      {"double", [](TAppSettings& s) { EXPECT_EQ(s.GetValue("K", 0.5), 0.5); }, "K=0,5"},
      {"unsigned", [](TAppSettings& s) { EXPECT_EQ(s.GetUValue("K", 4000000000u), 4000000000u); },
       "K=4000000000"},
      {"string", [](TAppSettings& s) { EXPECT_EQ(s.GetValue("K", "a=b"), "a=b"); }, "K=a=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh store per case, so each case sees exactly one appended line.
    TAppSettings s = Loaded("A=1\r\nB=2\r\n");
    c.read(s);
    EXPECT_EQ(s.Lines(), (Lines{"A=1", "B=2", c.line}));
  }
}

TEST_F(SettingsFiles, NamesIgnoreCaseButValuesAndBlanksCount) {
  TAppSettings s = Loaded(
      "debug_logmain=True\r\n"
      "Flag=true\r\n"
      "k=1\r\n"
      "K=2\r\n"
      "NoEquals\r\n"
      "Key =5\r\n"
      "Url=http://x/?a=b\r\n");
  const Lines before = s.Lines();
  EXPECT_TRUE(s.GetValue("Debug_LogMain", false));
  EXPECT_FALSE(s.GetValue("Flag", true));  // only the exact "True" is true
  EXPECT_EQ(s.GetValue("K", 0), 1);        // first of two lines wins
  EXPECT_EQ(s.GetValue("Url", ""), "http://x/?a=b");
  EXPECT_EQ(s.Lines(), before);

  // A line without "=" has no name; blanks belong to the name.
  EXPECT_EQ(s.GetValue("NoEquals", "d"), "d");
  EXPECT_EQ(s.GetValue("Key", 9), 9);
  // The two misses appended "NoEquals=d" and "Key=9". The bare "NoEquals" line stays untouched at
  // its old index.
  EXPECT_EQ(s.Count(), static_cast<int>(before.size()) + 2);
  EXPECT_EQ(s.Lines()[4], "NoEquals");
}

TEST_F(SettingsFiles, StoredValuesDecode) {
  TAppSettings s = Loaded(
      "U1=-1\r\nU2=4294967297\r\nI=-2147483648\r\nP=+7\r\nC=xyz\r\nE=\r\nB=False\r\n");
  EXPECT_EQ(s.GetUValue("U1", 0), 4294967295u);  // 64-bit read, low 32 bits
  // 4294967297 is 2^32 + 1, so its low 32 bits give 1.
  EXPECT_EQ(s.GetUValue("U2", 0), 1u);
  EXPECT_EQ(s.GetValue("I", 0), INT32_MIN);
  EXPECT_EQ(s.GetValue("P", 0), 7);
  EXPECT_EQ(s.GetValue("C", 'd'), 'x');
  EXPECT_EQ(s.GetValue("E", 'd'), 'd');  // present but empty: the default
  EXPECT_EQ(s.GetValue("E", "d"), "");   // a string is what it is
  EXPECT_FALSE(s.GetValue("B", true));
  // Every name was present, even E with an empty value, so no getter appended a line.
  EXPECT_EQ(s.Count(), 7);
}

TEST_F(SettingsFiles, SettersReplaceInPlaceAppendNewAndDeleteOnEmpty) {
  TAppSettings s = Loaded("A=1\r\nS=x\r\nB=2\r\n");
  // The line keeps its position but takes the caller's spelling of the name, as the expected "b=5"
  // shows.
  s.SetValue("b", 5);
  s.SetValue("New", true);
  s.SetValue("C", 'x');  // the character, not its code
  s.SetUValue("U", 4294967295u);
  EXPECT_EQ(s.Lines(), (Lines{"A=1", "S=x", "b=5", "New=True", "C=x", "U=4294967295"}));

  // An empty value removes the line. A later getter then appends the default at the end rather
  // than at the old position.
  s.SetValue("s", "");
  EXPECT_EQ(s.IndexOfName("S"), -1);
  EXPECT_EQ(s.GetValue("S", "def"), "def");
  EXPECT_EQ(s.Lines().back(), "S=def");
}

TEST_F(SettingsFiles, RemoveKeysComparesThePrefixWithCase) {
  TAppSettings s = Loaded(
      "Session_0_OpenString=DemoData\r\n"
      "Session_0_SessionType=0\r\n"
      "SessionCount=2\r\n"
      "Session_12_OpenString=COM3\r\n"
      "session_1_Lower=kept\r\n"
      "Session_without_equals\r\n"
      "View_1_Session=0\r\n"
      "Session_12_Debug=False\r\n");
  // The comparison is case-sensitive and needs an '=' on the line. "session_1_Lower" and
  // "Session_without_equals" stay, and "SessionCount" lacks the underscore.
  s.RemoveKeys("Session_");
  EXPECT_EQ(s.Lines(), (Lines{"SessionCount=2", "session_1_Lower=kept", "Session_without_equals",
                              "View_1_Session=0"}));
}

TEST_F(SettingsFiles, DoublesUseTheStoresSeparatorAndGeneralFormat) {
  struct Case {
    double v;
    const char* comma;
  };
  const Case cases[] = {
      {0.5, "0,5"},
      {-2.5, "-2,5"},
      {100, "100"},
      {0, "0"},
      {0.1 + 0.2, "0,3"},  // 15 significant digits hide the binary noise
      {1.0 / 3, "0,333333333333333"},
      {123456789012345, "123456789012345"},
      {1e15, "1E15"},
      {0.0001, "0,0001"},
      {0.00001, "1E-5"},
      {-2.5e-10, "-2,5E-10"},
      {6.02214076e23, "6,02214076E23"},
      {999999999999999.9, "1E15"},  // rounding carries into the exponent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comma);
    TAppSettings comma(kComma), point(kPoint);
    comma.SetValue("D", c.v);
    point.SetValue("D", c.v);
    EXPECT_EQ(comma.Lines()[0], std::string("D=") + c.comma);
    std::string dotted = c.comma;
    for (char& ch : dotted)
      if (ch == ',') ch = '.';
    EXPECT_EQ(point.Lines()[0], "D=" + dotted);
    // The tolerance is relative, so for 0 it is exactly 0 and the value must read back exactly.
    EXPECT_NEAR(comma.GetValue("D", 99.0), c.v, std::abs(c.v) * 1e-14);
  }
}

TEST_F(SettingsFiles, DoubleWrittenWithCommaFailsWhereThePointIsTheSeparator) {
  {
    TAppSettings comma(kComma);
    comma.SetValue("Nominal", 10000000.25);
    comma.SaveSettings(Path("s.ini"));
  }
  TAppSettings comma(kComma), point(kPoint);
  comma.LoadFromFile(Path("s.ini"));
  point.LoadFromFile(Path("s.ini"));
  EXPECT_EQ(comma.GetValue("Nominal", 0.0), 10000000.25);
  // The point store cannot parse "10000000,25" and throws. The line must stay, with no default
  // written in its place.
  EXPECT_THROW(point.GetValue("Nominal", 0.0), EConvertError);
  EXPECT_EQ(point.Lines(), (Lines{"Nominal=10000000,25"}));
}

TEST_F(SettingsFiles, UnparsableNumbersThrowAndLeaveTheLine) {
  struct Case {
    const char* value;
    std::function<void(TAppSettings&)> read;
  };
  auto asInt = [](TAppSettings& s) { s.GetValue("N", 0); };
  auto asUnsigned = [](TAppSettings& s) { s.GetUValue("N", 0); };
  auto asDouble = [](TAppSettings& s) { s.GetValue("N", 0.0); };
  // "2147483648" is one past the largest int, and the 20-digit value exceeds 64 bits. A leading
  // blank, hex, the comma in "1,5" for an int, and "1.5" in a comma store are all refused.
  const std::vector<Case> cases = {
      {"12abc", asInt},   {"", asInt},         {"2147483648", asInt},
      {" 5", asInt},      {"1,5", asInt},      {"0x10", asInt},
      {"abc", asUnsigned}, {"99999999999999999999", asUnsigned}, {"", asUnsigned},
      {"1,2,3", asDouble}, {"", asDouble},     {"E5", asDouble},
      {"1E", asDouble},    {"1.5", asDouble},  {"-", asDouble},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TAppSettings s = Loaded(std::string("N=") + c.value + "\r\n");
    try {
      c.read(s);
      ADD_FAILURE() << "no EConvertError";
    } catch (const EConvertError& e) {
      // The message must name the key in double quotes, so the caller can tell which setting was
      // bad.
      EXPECT_NE(std::string(e.what()).find("\"N\""), std::string::npos) << e.what();
    }
    EXPECT_EQ(s.Lines(), (Lines{std::string("N=") + c.value}));
  }
}

// --- files --------------------------------------------------------------------

TEST_F(SettingsFiles, LoadingAMissingFileCreatesItEmpty) {
  TAppSettings s(kComma);
  s.LoadFromFile(Path("new.ini"));
  // A missing file is created with zero bytes, ValuesLoaded stays false, and the file name is
  // still remembered.
  EXPECT_FALSE(s.ValuesLoaded());
  EXPECT_EQ(s.Count(), 0);
  EXPECT_TRUE(fs::exists(Path("new.ini")));
  EXPECT_EQ(fs::file_size(Path("new.ini")), 0u);
  EXPECT_EQ(s.FileName(), Path("new.ini"));

  Write(Path("one.ini"), "\r\n");  // one empty line is a line
  s.LoadFromFile(Path("one.ini"));
  // Unlike the empty file, a single CRLF counts as one empty line and sets ValuesLoaded.
  EXPECT_TRUE(s.ValuesLoaded());
  EXPECT_EQ(s.Lines(), (Lines{""}));
}

TEST_F(SettingsFiles, FileErrorsNameTheFileAndKeepTheLines) {
  Write(Path("plain"), "x");
  fs::create_directory(Path("adir"));
  TAppSettings s = Loaded("A=1\r\n");
  // These are three paths that cannot be opened as files: a missing parent, a parent that is a
  // regular file, and a directory.
  for (const std::string& bad : {Path("missing/s.ini"), Path("plain/s.ini"), Path("adir")}) {
    SCOPED_TRACE(bad);
    try {
      s.LoadFromFile(bad);
      ADD_FAILURE() << "load did not throw";
    } catch (const ESettingsFileError& e) {
      EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
    }
    EXPECT_THROW(s.SaveSettings(bad), ESettingsFileError);
    // A failed load or save keeps the lines and the loaded state from the previous successful
    // load.
    EXPECT_EQ(s.Lines(), (Lines{"A=1"}));
    EXPECT_TRUE(s.ValuesLoaded());
  }
  auto left = Entries();
  std::sort(left.begin(), left.end());
  // No temporary or partial file may be left behind by any of the failed saves.
  EXPECT_EQ(left, (std::vector<std::string>{"adir", "plain", "s.ini"}));
  EXPECT_TRUE(fs::is_empty(Path("adir")));
}

TEST_F(SettingsFiles, SaveWithoutFileNameWritesNothing) {
  TAppSettings s(kComma);
  s.SetValue("A", 1);
  // Run in the empty folder so a stray relative write would show up here.
  const fs::path cwd = fs::current_path();
  // The current folder is restored right after, and EXPECT_NO_THROW catches any exception, so the
  // restore always runs.
  fs::current_path(dir_.Path());
  EXPECT_NO_THROW(s.SaveSettings());
  fs::current_path(cwd);
  EXPECT_TRUE(Entries().empty());
}

TEST_F(SettingsFiles, RoundTripsByteForByteInTheFilesEncoding) {
  // "Name=°C €" and a character beyond the basic plane, then "K=1".
  const std::initializer_list<uint16_t> text = {'N', 'a', 'm', 'e', '=', 0x00B0, 'C',  ' ',
                                                0x20AC, 0xD834, 0xDD1E, '\r', '\n', 'K',
                                                '=', '1', '\r', '\n'};
  const std::string utf8Line = "Name=\xC2\xB0" "C \xE2\x82\xAC\xF0\x9D\x84\x9E";
  struct Case {
    const char* what;
    std::string bytes;
    TSettingsEncoding enc;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"no mark", "A=1\r\nName=M\xFCller \xB0" "C\r\nno equals here\r\n\r\n Key = v=w \r\n",
       seBytes, {"A=1", "Name=M\xFCller \xB0" "C", "no equals here", "", " Key = v=w "}},
      {"UTF-8", "\xEF\xBB\xBF" + utf8Line + "\r\nK=1\r\n", seUtf8, {utf8Line, "K=1"}},
      {"UTF-16LE", "\xFF\xFE" + Utf16(text, false), seUtf16LE, {utf8Line, "K=1"}},
      {"UTF-16BE", "\xFE\xFF" + Utf16(text, true), seUtf16BE, {utf8Line, "K=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TAppSettings s = Loaded(c.bytes);
    // The leading mark decides the encoding, and no mark means seBytes. The three marked cases all
    // expose their lines as the same UTF-8 text.
    EXPECT_EQ(s.Encoding(), c.enc);
    EXPECT_EQ(s.Lines(), c.lines);
    s.SaveSettings();
    // Saving writes the same mark and bytes back, including the high bytes and the blanks around
    // the name and value in the unmarked case.
    EXPECT_EQ(Read(Path("s.ini")), c.bytes);
  }
}

TEST_F(SettingsFiles, NewKeysAreWrittenInTheFilesEncoding) {
  TAppSettings s = Loaded("\xFF\xFE" + Utf16({'K', '=', '1', '\r', '\n'}, false));
  // The value is given as UTF-8 and must reach the file as UTF-16LE units, after the same mark.
  s.SetValue("T", "\xC2\xB0" "F");
  s.SaveSettings();
  const std::string expected =
      "\xFF\xFE" + Utf16({'K', '=', '1', '\r', '\n', 'T', '=', 0x00B0, 'F', '\r', '\n'}, false);
  EXPECT_EQ(Read(Path("s.ini")), expected);
}

TEST_F(SettingsFiles, BareLineFeedsAreReadAndWrittenBackAsCrLf) {
  // The reader accepts LF or CRLF as a line end, and a last line without one.
  TAppSettings s = Loaded("A=1\nB=2\r\nC=3");
  EXPECT_EQ(s.Lines(), (Lines{"A=1", "B=2", "C=3"}));
  s.SaveSettings();
  // Every line, the last included, is written with CRLF.
  EXPECT_EQ(Read(Path("s.ini")), "A=1\r\nB=2\r\nC=3\r\n");
}

TEST_F(SettingsFiles, SaveReplacesTheFileWithoutLeavingATemporary) {
  // This stale temporary must be gone after the save, since only s.ini may remain.
  Write(Path("s.ini.tmp"), "left by a crash");
  TAppSettings s = Loaded("Old=1\r\nLonger=old content that must go\r\n");
  ::chmod(Path("s.ini").c_str(), 0640);
  s.RemoveKeys("Longer");
  s.SetValue("Old", 2);
  s.SaveSettings();
  // The shorter content replaces the old file completely.
  EXPECT_EQ(Read(Path("s.ini")), "Old=2\r\n");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"s.ini"}));
  struct stat st {};
  ASSERT_EQ(::stat(Path("s.ini").c_str(), &st), 0);
  // The mode set before saving survives the replacement.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  s.SaveSettings(Path("copy.ini"));
  // Saving under a path makes that path the store's file name.
  EXPECT_EQ(s.FileName(), Path("copy.ini"));
  EXPECT_EQ(Read(Path("copy.ini")), "Old=2\r\n");
}

TEST_F(SettingsFiles, SaveThroughALinkReplacesTheTargetAndKeepsTheLink) {
  Write(Path("real.ini"), "A=1\r\n");
  // The link target is relative, so it resolves inside the test folder.
  fs::create_symlink("real.ini", Path("link.ini"));
  TAppSettings s(kComma);
  s.LoadFromFile(Path("link.ini"));
  s.SetValue("A", 2);
  s.SaveSettings();
  EXPECT_TRUE(fs::is_symlink(Path("link.ini")));
  EXPECT_EQ(Read(Path("real.ini")), "A=2\r\n");
}

TEST_F(SettingsFiles, DamagedFilesKeepEveryReadableKeyThroughEditSaveAndReload) {
  struct Case {
    const char* what;
    std::string bytes;
    // The keys each case must yield, checked through Find, without appending anything.
    std::vector<std::pair<std::string, std::string>> keys;  // among those read
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"CR only", "A=1\rB=2\rC=3\r", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"mixed ends, none at the end", "A=1\r\nB=2\nC=3\rD=4",
       {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}}},
      {"CR CR LF", "A=1\r\r\nB=2\r", {{"A", "1"}, {"B", "2"}}},
      // Once A goes, these lines are the first and must not pass for a mark.
      {"UTF-16LE mark starts line 2", "A=1\r\n\xFF\xFEX=2\r\n", {{"\xFF\xFEX", "2"}}},
      {"UTF-16BE mark starts line 2", "A=1\r\n\xFE\xFFX=2\r\n", {{"\xFE\xFFX", "2"}}},
      {"UTF-8 mark starts line 2", "A=1\r\n\xEF\xBB\xBFX=2\r\n", {{"\xEF\xBB\xBFX", "2"}}},
      {"marked UTF-8, mark starts line 2", "\xEF\xBB\xBF" "A=1\r\n\xEF\xBB\xBFX=2\r\n",
       {{"A", "1"}, {"\xEF\xBB\xBFX", "2"}}},
      {"comment with a mark after the first key", "A=1\r\n\xFF\xFE; note\r\nB=2\r\n", {{"B", "2"}}},
      {"binary", "\x01\x02=\xFF\x80\r\x7F\x1B\x00\xFE=\x00"s,
       {{"\x01\x02", "\xFF\x80"}, {"\x7F\x1B\x00\xFE"s, "\x00"s}}},
      {"NUL bytes", "A\0B=1\r\nC=\0\r\n\0=z\r\n"s, {{"A\0B"s, "1"}, {"C", "\0"s}, {"\0"s, "z"}}},
      {"duplicate keys: the first wins", "A=0\r\nK=1\r\nk=2\r\nK=3\r\n", {{"K", "1"}}},
      {"comments and blanks", "; note\r\n\r\nA=1\r\n[Section]\r\n=empty name\r\n",
       {{"A", "1"}, {"", "empty name"}}},
      {"UTF-16 with an odd byte at the end",
       "\xFF\xFE" + Utf16({'A', '=', '1', '\r', '\n', 'B', '=', '2'}, false) + "\x41",
       {{"A", "1"}, {"B", "2\xEF\xBF\xBD"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TAppSettings s = Loaded(c.bytes);
    for (const auto& [name, value] : c.keys) EXPECT_EQ(Find(s, name), value) << name;
    const auto before = ScanKeys(s.Lines());
    for (const auto& [name, key] : before) EXPECT_EQ(s.IndexOfName(name), key.line) << name;

    // Edit: the first key goes (so the second line may move to the top), one is added.
    const auto first = std::min_element(before.begin(), before.end(), [](auto& a, auto& b) {
      return a.second.line < b.second.line;
    });
    // The "empty" case finds no keys. first is used only here and inside loops over before, which
    // do not run when before is empty.
    if (first != before.end()) {
      EXPECT_TRUE(s.SetValue(first->first, ""));
    }
    EXPECT_TRUE(s.SetValue("Added", "new"));
    s.SaveSettings();

    TAppSettings back(kComma);
    back.LoadFromFile(Path("s.ini"));
    // Save and reload must give back identical lines, even for CR-only, NUL and binary content.
    EXPECT_EQ(back.Lines(), s.Lines());
    const auto after = ScanKeys(back.Lines());
    for (const auto& [name, key] : before)
      if (name != first->first) {
        EXPECT_EQ(Find(back, name), key.value) << name;
      }
    EXPECT_EQ(Find(back, "Added"), "new");
    // The index of the reloaded store must agree with a first-match scan too.
    for (const auto& [name, key] : after) EXPECT_EQ(back.IndexOfName(name), key.line) << name;
  }
}

TEST_F(SettingsFiles, LineBreaksInAValueBecomeBlanksAndCannotStartAnotherKey) {
  TAppSettings s = Loaded("Conn=old\r\n");
  EXPECT_TRUE(s.SetValue("Conn", "v1\r\nInjected=1"));
  EXPECT_TRUE(s.SetValue("Path", "\n/tmp/x\r"));
  EXPECT_EQ(s.GetValue("Getter", "a\rb=c"), "a\rb=c");  // the caller still gets its default
  // Each CR or LF becomes one blank, so "\r\n" turns into two. The stored default is cleaned this
  // way while the caller receives it raw.
  EXPECT_EQ(s.Lines(), (Lines{"Conn=v1  Injected=1", "Path= /tmp/x ", "Getter=a b=c"}));
  s.SaveSettings();

  TAppSettings back(kComma);
  back.LoadFromFile(Path("s.ini"));
  EXPECT_EQ(back.Lines(), s.Lines());
  // The injected text stayed inside the value and did not become a name of its own.
  EXPECT_EQ(back.IndexOfName("Injected"), -1);
}

TEST_F(SettingsFiles, NamesThatCouldNotBeFoundAgainAreRefused) {
  const int logId = LogNewId();
  LogSetFileName(logId, Path("log.txt"));
  for (const std::string& name : {"a=b"s, "="s, "a\rb"s, "a\nb"s, "Key\r\n"s, "\r\nInjected"s}) {
    // AnsiToHex makes control bytes in the name readable in the trace.
    SCOPED_TRACE(AnsiToHex(name));
    TAppSettings s = Loaded("A=1\r\n");
    s.SetLogId(logId);
    // A name holding '=', CR or LF could not be found again, so every setter returns false and
    // every getter just returns its default.
    EXPECT_FALSE(s.SetValue(name, "v"));
    EXPECT_FALSE(s.SetValue(name, 5));
    EXPECT_FALSE(s.SetValue(name, ""));
    EXPECT_EQ(s.GetValue(name, "d"), "d");
    EXPECT_EQ(s.GetValue(name, 7), 7);
    EXPECT_EQ(s.IndexOfName(name), -1);
    // Each save used to write the line once more.
    s.SaveSettings();
    s.SaveSettings();
    EXPECT_EQ(Read(Path("s.ini")), "A=1\r\n");
  }
  // The logger is flushed first, so the refused messages are on disk before the log file is read.
  LogGetLogger(logId)->Flush();
  const std::string log = Read(Path("log.txt"));
  LogSetFileName(logId, "");
  EXPECT_NE(log.find("TAppSettings.SetValue: name refused"), std::string::npos) << log;
  EXPECT_NE(log.find("TAppSettings.GetValue: name refused"), std::string::npos) << log;
}

TEST_F(SettingsFiles, AUtf16FileTakesOnlyWhatItCanGiveBack) {
  TAppSettings s = Loaded("\xFF\xFE" + Utf16({'K', '=', '1', '\r', '\n'}, false));
  // A UTF-16 file cannot hold this byte and give it back, so the name is refused.
  EXPECT_FALSE(s.SetValue("M\xFCller", "x"));  // a Latin-1 byte, no UTF-8
  // Halves of one surrogate pair, each encoded alone, come back as one character.
  EXPECT_FALSE(s.SetValue("\xED\xA0\x80\xED\xB0\x80", "x"));
  EXPECT_TRUE(s.SetValue("M\xC3\xBCller", "x"));
  // An invalid byte in a value does not refuse the value. It is replaced, as the stored line below
  // shows.
  EXPECT_TRUE(s.SetValue("V", "a\xFF" "b"));
  EXPECT_EQ(s.Lines(), (Lines{"K=1", "M\xC3\xBCller=x", "V=a\xEF\xBF\xBD" "b"}));
  s.SaveSettings();

  TAppSettings back(kComma);
  back.LoadFromFile(Path("s.ini"));
  // The reloaded store is still UTF-16LE, with the same lines.
  EXPECT_EQ(back.Encoding(), seUtf16LE);
  EXPECT_EQ(back.Lines(), s.Lines());
}

TEST_F(SettingsFiles, SaveRefusesAReadOnlyFileAndLeavesIt) {
  // The mode decides, not only access(): this test means the same under root.
  Write(Path("real.ini"), "A=1\r\n");
  ASSERT_EQ(::chmod(Path("real.ini").c_str(), 0444), 0);
  fs::create_symlink("real.ini", Path("link.ini"));
  for (const char* name : {"real.ini", "link.ini"}) {
    SCOPED_TRACE(name);
    TAppSettings s(kComma);
    s.LoadFromFile(Path(name));
    s.SetValue("A", 2);
    try {
      s.SaveSettings();
      ADD_FAILURE() << "save did not throw";
    } catch (const ESettingsFileError& e) {
      const std::string what = e.what();
      EXPECT_TRUE(what.starts_with("Cannot create settings file ")) << what;
      // The message names the link's target, not the link, together with the system's reason.
      EXPECT_TRUE(what.ends_with("real.ini: Permission denied")) << what;
    }
  }
  EXPECT_EQ(Read(Path("real.ini")), "A=1\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(Path("real.ini").c_str(), &st), 0);
  // The refused save changes neither the content nor the mode.
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  auto left = Entries();
  std::sort(left.begin(), left.end());
  // Only the two original entries remain, with no temporary from the refused saves.
  EXPECT_EQ(left, (std::vector<std::string>{"link.ini", "real.ini"}));
}

TEST_F(SettingsFiles, LookupsFollowEveryEdit) {
  // The duplicates "K", "k" and "K" test that deleting the first one makes the lookup move to the
  // next, at its current line.
  TAppSettings s = Loaded("K=1\r\n# note\r\nA=1\r\nk=2\r\nB=1\r\nK=3\r\n");
  const std::vector<std::pair<const char*, std::function<void()>>> edits = {
      {"first K goes", [&] { s.SetValue("K", ""); }},
      {"A before the next K goes", [&] { s.SetValue("a", ""); }},
      {"appended by a getter", [&] { s.GetValue("New", 1); }},
      {"second K goes", [&] { s.SetValue("k", ""); }},
      {"last K goes", [&] { s.SetValue("K", ""); }},
      {"K again", [&] { s.SetValue("K", 9); }},
      {"by prefix", [&] { s.RemoveKeys("B"); }},
      {"replaced in place", [&] { s.SetValue("NEW", 2); }},
      {"cleared and set", [&] { s.Clear(); s.SetValue("b", 4); }},
  };
  for (const auto& [what, edit] : edits) {
    SCOPED_TRACE(what);
    edit();
    const auto keys = ScanKeys(s.Lines());
    for (const char* name : {"k", "K", "a", "b", "new", "x"}) {
      // Running ScanKeys on a single "name=" line lowers the name in the same way, giving the key
      // to look up. "x" never exists and must give -1.
      const auto it = keys.find(ScanKeys({std::string(name) + "="}).begin()->first);
      EXPECT_EQ(s.IndexOfName(name), it == keys.end() ? -1 : it->second.line) << name;
    }
  }
}

// --- channel record -------------------------------------------------------------

TEST(ChannelSettings, SessionKeysRoundTrip) {
  TAppSettings s(kComma);
  TQZ_ChannelData saved;
  saved.InitDefaults(ckCounter);
  saved.SetChannelName(3, "Ref");
  saved.SetChannelColor(5, 0x123456);
  saved.SaveSettingsSession(s, "Session_0_");
  // 24 channels with one name line and one colour line each give 48.
  EXPECT_EQ(s.Count(), 48);
  EXPECT_EQ(s.GetValue("Session_0_Name_3", ""), "Ref");
  EXPECT_EQ(s.GetValue("Session_0_Color_5", 0), 0x123456);

  TQZ_ChannelData read;  // names empty, colours zero
  read.ReadSettingsSession(s, "Session_0_", ckCounter);
  // Every key was present, so reading back appended nothing.
  EXPECT_EQ(s.Count(), 48);
  for (int i = 1; i <= 24; ++i) {
    EXPECT_EQ(read.GetChannelName(i), saved.GetChannelName(i)) << i;
    EXPECT_EQ(read.GetChannelColor(i), saved.GetChannelColor(i)) << i;
    EXPECT_EQ(read.GetChannelDarkColor(i), saved.GetChannelDarkColor(i)) << i;
    EXPECT_EQ(read.GetChannelLightColor(i), saved.GetChannelLightColor(i)) << i;
  }
}

TEST(ChannelSettings, MissingSessionKeysTakeTheKindsDefaultsOrTheCurrentName) {
  TAppSettings s(kComma);
  TQZ_ChannelData lc;
  lc.SetChannelName(2, "Mine");
  // In an empty store, names fall back to the kind's default ("LC_1") or keep the current name
  // ("Mine"). Colours fall back to the kind's colour.
  lc.ReadSettingsSession(s, "P_", ckLinComb);
  EXPECT_EQ(lc.GetChannelName(1), "LC_1");
  EXPECT_EQ(lc.GetChannelName(2), "Mine");
  EXPECT_EQ(lc.GetChannelColor(1), 0x1E69D2u);
  EXPECT_EQ(lc.GetChannelDarkColor(1), ColorAdjustLuma(0x1E69D2, -50));
  // Each missing key is appended in read order with the value that was used.
  EXPECT_EQ(s.Lines()[0], "P_Name_1=LC_1");
  EXPECT_EQ(s.Lines()[1], "P_Color_1=" + std::to_string(0x1E69D2));
  EXPECT_EQ(s.Lines()[2], "P_Name_2=Mine");
}

TEST(ChannelSettings, ViewFlagsAreTwoStringsOf24Characters) {
  TAppSettings s(kComma);
  TQZ_ChannelData saved;
  saved.InitDefaults(ckCounter);
  saved.SetChannelEnabled(2, false);
  saved.SetChannelEnabled(24, false);
  saved.SetPersistEnabled(1, true);
  saved.SaveSettingsView(s, "View_1_Channels");
  // '1' means set. Channels 2 and 24 are disabled, which gives '0' at positions 1 and 23. The
  // persist key is the prefix plus "Persist".
  EXPECT_EQ(s.Lines(), (Lines{"View_1_Channels=101111111111111111111110",
                              "View_1_ChannelsPersist=100000000000000000000000"}));

  TQZ_ChannelData read;
  read.ReadSettingsView(s, "View_1_Channels");
  EXPECT_EQ(read.FChannelEnabled, saved.FChannelEnabled);
  EXPECT_EQ(read.FPersistEnabled, saved.FPersistEnabled);

  // Hand-edited: only '1' sets a flag, a short string clears the rest.
  s.SetValue("View_1_Channels", "1x1");
  read.ReadSettingsView(s, "View_1_Channels");
  EXPECT_TRUE(read.FChannelEnabled[0]);
  EXPECT_FALSE(read.FChannelEnabled[1]);
  EXPECT_TRUE(read.FChannelEnabled[2]);
  for (int i = 3; i < 24; ++i) EXPECT_FALSE(read.FChannelEnabled[i]) << i;
}

TEST(ChannelSettings, MissingViewKeysMeanAllShownNonePersistent) {
  TAppSettings s(kComma);
  TQZ_ChannelData read;
  read.ReadSettingsView(s, "V");
  for (int i = 0; i < 24; ++i) {
    EXPECT_TRUE(read.FChannelEnabled[i]);
    EXPECT_FALSE(read.FPersistEnabled[i]);
  }
  // Both missing keys are written back with the defaults that were used.
  EXPECT_EQ(s.Lines(), (Lines{"V=" + std::string(24, '1'), "VPersist=" + std::string(24, '0')}));
}

}  // namespace
