/*
 * Tests TLogSettingsGroup. Read walks the definitions Log_1_ … Log_N_, with N taken from
 * Log_DefsCount, checks every key against the rules and against the existing sources, and returns
 * the definitions that pass. Each definition that fails produces one warning with its number and
 * reason, and its number is kept. Save then writes the kept lines back unchanged and numbers the
 * given definitions around them. The tests always call Read before Save on the same group, because
 * the kept numbers come from Read. The helpers build a good definition as file text and split text
 * into CRLF lines.
 */
#include "logging/App_LogSettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/App_Settings.h"

namespace {

// Sessions A and B are there.
bool TwoSources(int s) { return s == 0 || s == 1; }

// One definition as the README's recorder example has it.
std::string GoodDef(int n, int session = 0) {
  // Each definition has one source with group 1 columns 1 to 4 on. Its file name carries n, so the
  // tests can tell definitions apart in the output.
  const std::string p = "Log_" + std::to_string(n) + "_";
  return p + "Count=1\r\n" + p + "Simple1_SessionIndex=" + std::to_string(session) + "\r\n" + p +
         "Simple1_LogType=0\r\n" + p + "Simple1_Enabled1=111100000000000000000000\r\n" + p + "FileName=/tmp/run" +
         std::to_string(n) + ".dat\r\n";
}

std::vector<std::string> Lines(const std::string& bytes) {
  std::vector<std::string> out;
  // Splits at each CRLF. Text after the last CRLF is dropped, so every helper string ends its
  // lines with CRLF.
  for (size_t a = 0, b; (b = bytes.find("\r\n", a)) != std::string::npos; a = b + 2) out.push_back(bytes.substr(a, b - a));
  return out;
}

// Compares whole lines, so a key must hold exactly this value; a value that merely contains it
// does not count.
bool Holds(const std::string& bytes, const std::string& line) {
  for (const std::string& l : Lines(bytes))
    if (l == line) return true;
  return false;
}

struct TDamaged {
  const char* Name;
  std::string File;
  // Warning only has to appear inside the full warning text. Name is also the gtest name of the
  // case (see the lambda at the end of the table).
  const char* Warning;  // a piece of the warning that says why
};

class DamagedDefinition : public ::testing::TestWithParam<TDamaged> {};

// A definition that cannot be read is not run, is named in a warning, and
// every line of it is in the file again after saving, byte for byte.
TEST_P(DamagedDefinition, IsSkippedWithAWarningAndKeptAsItWas) {
  const TDamaged& c = GetParam();
  // Definition 1 is the damaged one from the table and definition 2 is good, so each case has one
  // failure next to one success. SessionCount is an unrelated key that Read leaves alone.
  const std::string file = "SessionCount=2\r\nLog_DefsCount=2\r\n" + c.File + GoodDef(2);
  TAppSettings s;
  s.LoadFromBytes(file);
  TLogSettingsGroup g;
  std::vector<std::string> warnings;
  auto defs = g.Read(s, TwoSources, warnings);
  ASSERT_EQ(defs.size(), 1u) << "the good second definition is still read";
  EXPECT_EQ(defs[0]->FileName(), "/tmp/run2.dat");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Log 1 not read: "), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find(c.Warning), std::string::npos) << warnings[0];
  EXPECT_EQ(g.KeptNumbers(), std::vector<int>{1});

  // Only the good definition is saved. Number 1 is still taken by the kept lines, so the good one
  // stays Log_2, and Log_DefsCount remains 2.
  g.Save(s, {defs[0].get()});
  const std::string saved = s.SaveToBytes();
  for (const std::string& line : Lines(c.File)) EXPECT_TRUE(Holds(saved, line)) << line << "\n" << saved;
  for (const std::string& line : Lines(GoodDef(2))) EXPECT_TRUE(Holds(saved, line)) << line;
  EXPECT_TRUE(Holds(saved, "Log_DefsCount=2"));
}

// A valid column key, so in each case the warning can only come from the other line.
const std::string kEnabled = "Log_1_Simple1_Enabled1=1000\r\n";

// The cases fix these limits: a source count from 1 to 26, a session index from 0 to 25 that names
// an existing source, and no session twice in one definition. A log type must be 0 to 3, booleans
// must be written True or False, columns may hold only 0 and 1, and no key may appear twice. Key
// names must be known, and a key of a part beyond Count counts as unknown.
INSTANTIATE_TEST_SUITE_P(
    SettingsFiles, DamagedDefinition,
    ::testing::Values(
        TDamaged{"HugeCount", "Log_1_Count=999999999\r\nLog_1_Simple1_SessionIndex=0\r\n" + kEnabled,
                 "Log_1_Count=999999999 is not a number of sources from 1 to 26"},
        TDamaged{"NegativeCount", "Log_1_Count=-1\r\n" + kEnabled, "Log_1_Count=-1 is not a number of sources"},
        TDamaged{"EmptyCount", "Log_1_Count=\r\n" + kEnabled, "Log_1_Count= is not a number of sources"},
        TDamaged{"TextCount", "Log_1_Count=two\r\n" + kEnabled, "Log_1_Count=two is not"},
        TDamaged{"MissingCount", "Log_1_FileName=/tmp/x.dat\r\n" + kEnabled, "its key Count is missing"},
        TDamaged{"SessionOutOfRange", "Log_1_Count=1\r\nLog_1_Simple1_SessionIndex=999\r\n" + kEnabled,
                 "Log_1_Simple1_SessionIndex=999 is not a session index from 0 to 25"},
        TDamaged{"SessionNotThere", "Log_1_Count=1\r\nLog_1_Simple1_SessionIndex=5\r\n" + kEnabled,
                 "Log_1_Simple1_SessionIndex=5 names a session that is not there"},
        TDamaged{"SameSessionTwice",
                 "Log_1_Count=2\r\nLog_1_Simple1_SessionIndex=1\r\nLog_1_Simple2_SessionIndex=1\r\n" + kEnabled,
                 "Simple2 names a session a second time"},
        TDamaged{"CutInsideTheLastKey", "Log_1_Count=1\r\nLog_1_Simple1_SessionIndex=0\r\nLog_1_Simple1_Enab\r\n",
                 "no column is chosen"},
        TDamaged{"DamagedKeyName", "Log_1_Count=1\r\nLog_1_Simple1_LogTyp=1\r\n" + kEnabled,
                 "Log_1_Simple1_LogTyp is not a key of a log definition"},
        TDamaged{"KeyOfASourceBeyondTheCount", "Log_1_Count=1\r\nLog_1_Simple2_LogType=1\r\n" + kEnabled,
                 "Log_1_Simple2_LogType is not a key"},
        TDamaged{"LogTypeOutOfRange", "Log_1_Count=1\r\nLog_1_Simple1_LogType=7\r\n" + kEnabled,
                 "Log_1_Simple1_LogType=7 is not a log type from 0 to 3"},
        TDamaged{"BooleanInSmallLetters", "Log_1_Count=1\r\nLog_1_Enabled=true\r\n" + kEnabled,
                 "Log_1_Enabled=true is neither True nor False"},
        TDamaged{"ColumnsNotBinary", "Log_1_Count=1\r\nLog_1_Simple1_Enabled1=11x1\r\n",
                 "Log_1_Simple1_Enabled1=11x1 is not a column list of 0 and 1"},
        TDamaged{"KeyTwice", "Log_1_Count=1\r\nLog_1_Count=1\r\n" + kEnabled, "Log_1_Count appears more than once"}),
    [](const auto& info) { return std::string(info.param.Name); });

// The count is far above the 1000 that Read accepts, so reading stops at the first number with no
// key at all (3). Both definitions before it are read, and there are two warnings: one for the
// size, one for the stop.
TEST(LogSettingsGroup, AHugeDefinitionCountStopsAtTheFirstNumberWithoutKeys) {
  TAppSettings s;
  s.LoadFromBytes("Log_DefsCount=999999999\r\n" + GoodDef(1) + GoodDef(2, 1));
  TLogSettingsGroup g;
  std::vector<std::string> warnings;
  const auto defs = g.Read(s, TwoSources, warnings);
  EXPECT_EQ(defs.size(), 2u);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("more than 1000"), std::string::npos) << warnings[0];
  EXPECT_EQ(warnings[1], "Log_DefsCount=999999999, but the file has no key of Log 3: the 2 definitions before it are read");
  // Save writes the number of definitions actually present, not the count that was read.
  g.Save(s, {defs[0].get(), defs[1].get()});
  EXPECT_TRUE(Holds(s.SaveToBytes(), "Log_DefsCount=2")) << "the count now says what is there";
}

TEST(LogSettingsGroup, ACountThatIsNoNumberReadsNothingAndKeepsTheWholeGroup) {
  // A count that is negative, empty or not a number makes Read take nothing. Saving an empty list
  // must then give the file back byte for byte, count line included.
  for (const char* count : {"-1", "", "many"}) {
    const std::string file = std::string("Log_DefsCount=") + count + "\r\n" + GoodDef(1);
    TAppSettings s;
    s.LoadFromBytes(file);
    TLogSettingsGroup g;
    std::vector<std::string> warnings;
    EXPECT_TRUE(g.Read(s, TwoSources, warnings).empty()) << count;
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("is not a number of log definitions"), std::string::npos) << warnings[0];
    g.Save(s, {});
    EXPECT_EQ(s.SaveToBytes(), file) << count;
  }
}

TEST(LogSettingsGroup, KeysBeyondTheCountAreNotReadButKept) {
  TAppSettings s;
  // With no Log_DefsCount there are no definitions to read. The Log_1 and Log_3 keys are named in
  // a single warning as beyond the count, and Save still keeps them.
  s.LoadFromBytes(GoodDef(1) + GoodDef(3));  // no count at all: none to read
  TLogSettingsGroup g;
  std::vector<std::string> warnings;
  EXPECT_TRUE(g.Read(s, TwoSources, warnings).empty());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("definition 1, 3 are beyond"), std::string::npos) << warnings[0];
  g.Save(s, {});
  for (const std::string& line : Lines(GoodDef(1) + GoodDef(3))) EXPECT_TRUE(Holds(s.SaveToBytes(), line)) << line;
}

TEST(LogSettingsGroup, DefinitionsAreRenumberedAroundTheKeptOnes) {
  // 1 good, 2 damaged, 3 good; the program removes the first while it runs.
  TAppSettings s;
  s.LoadFromBytes("Log_DefsCount=3\r\n" + GoodDef(1) + "Log_2_Count=x\r\n" + GoodDef(3, 1));
  TLogSettingsGroup g;
  std::vector<std::string> warnings;
  auto defs = g.Read(s, TwoSources, warnings);
  ASSERT_EQ(defs.size(), 2u);
  // Only definition 3 (defs[1]) is saved. Number 2 still belongs to the kept damaged lines, so
  // definition 3 moves to the free number 1, its Log_3_ keys are deleted, and the count becomes 2.
  g.Save(s, {defs[1].get()});
  const std::string saved = s.SaveToBytes();
  EXPECT_TRUE(Holds(saved, "Log_1_FileName=/tmp/run3.dat")) << saved;
  EXPECT_TRUE(Holds(saved, "Log_2_Count=x"));
  EXPECT_EQ(saved.find("Log_3_"), std::string::npos) << "the old keys of the moved definition are gone\n" << saved;
  EXPECT_TRUE(Holds(saved, "Log_DefsCount=2"));

  // Saving again (a second close) changes nothing.
  g.Save(s, {defs[1].get()});
  EXPECT_EQ(s.SaveToBytes(), saved);
}

// Key names are matched without regard to letter case. Save replaces each with its usual spelling
// and writes the columns in full 24-character form.
TEST(LogSettingsGroup, KeysWrittenInOtherLettersAreReadAndRewritten) {
  TAppSettings s;
  s.LoadFromBytes("log_defscount=1\r\nlog_1_count=1\r\nLOG_1_SIMPLE1_ENABLED1=1\r\n");
  TLogSettingsGroup g;
  std::vector<std::string> warnings;
  auto defs = g.Read(s, TwoSources, warnings);
  // The message shows the first warning only if there is one, so a failure here says why the
  // definition was rejected.
  ASSERT_EQ(defs.size(), 1u) << (warnings.empty() ? "" : warnings[0]);
  g.Save(s, {defs[0].get()});
  const std::string saved = s.SaveToBytes();
  EXPECT_EQ(saved.find("log_1_count"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("LOG_1_"), std::string::npos) << saved;
  EXPECT_TRUE(Holds(saved, "Log_1_Simple1_Enabled1=100000000000000000000000")) << saved;
}

}  // namespace
