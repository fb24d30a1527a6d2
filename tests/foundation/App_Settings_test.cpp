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

#include "foundation/QZ_CommonTypes.h"

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

constexpr TFormatSettings kComma{',', '.'};
constexpr TFormatSettings kPoint{'.', ','};

class SettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "app_settings_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }

  // A store loaded from a file holding exactly these bytes.
  TAppSettings Loaded(const std::string& bytes, TFormatSettings fmt = kComma) {
    Write(Path("s.ini"), bytes);
    TAppSettings s(fmt);
    s.LoadFromFile(Path("s.ini"));
    return s;
  }

  fs::path dir_;
};

// UTF-16 bytes of a list of code units.
std::string Utf16(std::initializer_list<uint16_t> units, bool bigEndian) {
  std::string out;
  for (uint16_t u : units) {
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
  EXPECT_EQ(s.Count(), static_cast<int>(before.size()) + 2);
  EXPECT_EQ(s.Lines()[4], "NoEquals");
}

TEST_F(SettingsFiles, StoredValuesDecode) {
  TAppSettings s = Loaded(
      "U1=-1\r\nU2=4294967297\r\nI=-2147483648\r\nP=+7\r\nC=xyz\r\nE=\r\nB=False\r\n");
  EXPECT_EQ(s.GetUValue("U1", 0), 4294967295u);  // 64-bit read, low 32 bits
  EXPECT_EQ(s.GetUValue("U2", 0), 1u);
  EXPECT_EQ(s.GetValue("I", 0), INT32_MIN);
  EXPECT_EQ(s.GetValue("P", 0), 7);
  EXPECT_EQ(s.GetValue("C", 'd'), 'x');
  EXPECT_EQ(s.GetValue("E", 'd'), 'd');  // present but empty: the default
  EXPECT_EQ(s.GetValue("E", "d"), "");   // a string is what it is
  EXPECT_FALSE(s.GetValue("B", true));
  EXPECT_EQ(s.Count(), 7);
}

TEST_F(SettingsFiles, SettersReplaceInPlaceAppendNewAndDeleteOnEmpty) {
  TAppSettings s = Loaded("A=1\r\nS=x\r\nB=2\r\n");
  s.SetValue("b", 5);
  s.SetValue("New", true);
  s.SetValue("C", 'x');  // the character, not its code
  s.SetUValue("U", 4294967295u);
  EXPECT_EQ(s.Lines(), (Lines{"A=1", "S=x", "b=5", "New=True", "C=x", "U=4294967295"}));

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
      EXPECT_NE(std::string(e.what()).find("\"N\""), std::string::npos) << e.what();
    }
    EXPECT_EQ(s.Lines(), (Lines{std::string("N=") + c.value}));
  }
}

// --- files --------------------------------------------------------------------

TEST_F(SettingsFiles, LoadingAMissingFileCreatesItEmpty) {
  TAppSettings s(kComma);
  s.LoadFromFile(Path("new.ini"));
  EXPECT_FALSE(s.ValuesLoaded());
  EXPECT_EQ(s.Count(), 0);
  EXPECT_TRUE(fs::exists(Path("new.ini")));
  EXPECT_EQ(fs::file_size(Path("new.ini")), 0u);
  EXPECT_EQ(s.FileName(), Path("new.ini"));

  Write(Path("one.ini"), "\r\n");  // one empty line is a line
  s.LoadFromFile(Path("one.ini"));
  EXPECT_TRUE(s.ValuesLoaded());
  EXPECT_EQ(s.Lines(), (Lines{""}));
}

TEST_F(SettingsFiles, FileErrorsNameTheFileAndKeepTheLines) {
  Write(Path("plain"), "x");
  fs::create_directory(Path("adir"));
  TAppSettings s = Loaded("A=1\r\n");
  for (const std::string& bad : {Path("missing/s.ini"), Path("plain/s.ini"), Path("adir")}) {
    SCOPED_TRACE(bad);
    try {
      s.LoadFromFile(bad);
      ADD_FAILURE() << "load did not throw";
    } catch (const ESettingsFileError& e) {
      EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
    }
    EXPECT_THROW(s.SaveSettings(bad), ESettingsFileError);
    EXPECT_EQ(s.Lines(), (Lines{"A=1"}));
    EXPECT_TRUE(s.ValuesLoaded());
  }
  auto left = Entries();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"adir", "plain", "s.ini"}));
  EXPECT_TRUE(fs::is_empty(Path("adir")));
}

TEST_F(SettingsFiles, SaveWithoutFileNameWritesNothing) {
  TAppSettings s(kComma);
  s.SetValue("A", 1);
  // Run in the empty folder so a stray relative write would show up here.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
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
    EXPECT_EQ(s.Encoding(), c.enc);
    EXPECT_EQ(s.Lines(), c.lines);
    s.SaveSettings();
    EXPECT_EQ(Read(Path("s.ini")), c.bytes);
  }
}

TEST_F(SettingsFiles, NewKeysAreWrittenInTheFilesEncoding) {
  TAppSettings s = Loaded("\xFF\xFE" + Utf16({'K', '=', '1', '\r', '\n'}, false));
  s.SetValue("T", "\xC2\xB0" "F");
  s.SaveSettings();
  const std::string expected =
      "\xFF\xFE" + Utf16({'K', '=', '1', '\r', '\n', 'T', '=', 0x00B0, 'F', '\r', '\n'}, false);
  EXPECT_EQ(Read(Path("s.ini")), expected);
}

TEST_F(SettingsFiles, BareLineFeedsAreReadAndWrittenBackAsCrLf) {
  TAppSettings s = Loaded("A=1\nB=2\r\nC=3");
  EXPECT_EQ(s.Lines(), (Lines{"A=1", "B=2", "C=3"}));
  s.SaveSettings();
  EXPECT_EQ(Read(Path("s.ini")), "A=1\r\nB=2\r\nC=3\r\n");
}

TEST_F(SettingsFiles, SaveReplacesTheFileWithoutLeavingATemporary) {
  Write(Path("s.ini.tmp"), "left by a crash");
  TAppSettings s = Loaded("Old=1\r\nLonger=old content that must go\r\n");
  ::chmod(Path("s.ini").c_str(), 0640);
  s.RemoveKeys("Longer");
  s.SetValue("Old", 2);
  s.SaveSettings();
  EXPECT_EQ(Read(Path("s.ini")), "Old=2\r\n");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"s.ini"}));
  struct stat st {};
  ASSERT_EQ(::stat(Path("s.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  s.SaveSettings(Path("copy.ini"));
  EXPECT_EQ(s.FileName(), Path("copy.ini"));
  EXPECT_EQ(Read(Path("copy.ini")), "Old=2\r\n");
}

TEST_F(SettingsFiles, SaveThroughALinkReplacesTheTargetAndKeepsTheLink) {
  Write(Path("real.ini"), "A=1\r\n");
  fs::create_symlink("real.ini", Path("link.ini"));
  TAppSettings s(kComma);
  s.LoadFromFile(Path("link.ini"));
  s.SetValue("A", 2);
  s.SaveSettings();
  EXPECT_TRUE(fs::is_symlink(Path("link.ini")));
  EXPECT_EQ(Read(Path("real.ini")), "A=2\r\n");
}

// --- channel record -------------------------------------------------------------

TEST(ChannelSettings, SessionKeysRoundTrip) {
  TAppSettings s(kComma);
  TQZ_ChannelData saved;
  saved.InitDefaults(ckCounter);
  saved.SetChannelName(3, "Ref");
  saved.SetChannelColor(5, 0x123456);
  saved.SaveSettingsSession(s, "Session_0_");
  EXPECT_EQ(s.Count(), 48);
  EXPECT_EQ(s.GetValue("Session_0_Name_3", ""), "Ref");
  EXPECT_EQ(s.GetValue("Session_0_Color_5", 0), 0x123456);

  TQZ_ChannelData read;  // names empty, colours zero
  read.ReadSettingsSession(s, "Session_0_", ckCounter);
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
  lc.ReadSettingsSession(s, "P_", ckLinComb);
  EXPECT_EQ(lc.GetChannelName(1), "LC_1");
  EXPECT_EQ(lc.GetChannelName(2), "Mine");
  EXPECT_EQ(lc.GetChannelColor(1), 0x1E69D2u);
  EXPECT_EQ(lc.GetChannelDarkColor(1), ColorAdjustLuma(0x1E69D2, -50));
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
  EXPECT_EQ(s.Lines(), (Lines{"V=" + std::string(24, '1'), "VPersist=" + std::string(24, '0')}));
}

}  // namespace
