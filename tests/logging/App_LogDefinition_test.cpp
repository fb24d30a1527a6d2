/*
 * Tests the two layers of a log definition. TSimpleLogDefinition holds, for one source and one
 * report type, which columns of each group are switched on, and converts a group to and from a
 * 24-character text of 0 and 1. TLogDefinition owns a list of these parts, whose first part is the
 * main one. It writes the parts to TAppSettings under a prefix, reads them back, answers queries
 * by source, type and group, and renumbers sources. The helpers build enabled arrays and look up a
 * key's value in the stored lines.
 */
#include "logging/App_LogDefinition.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/App_Settings.h"

namespace {

// Returns an array in which only the listed columns of one group are on. Columns count from 1:
// Columns(1, {1, 24}) reads back as "1", then 22 zeros, then "1".
TLogEnabledArray Columns(int group, std::initializer_list<int> columns) {
  TLogEnabledArray a{};
  for (int c : columns) SetLogEnabled(a, group, c, true);
  return a;
}

// Returns the text after "name=" on the first stored line that starts with it. rfind with position
// 0 can only match at the start of the line. "<missing>" makes an absent key fail the comparison,
// where an empty result could pass.
std::string Value(const TAppSettings& s, const std::string& name) {
  for (const auto& line : s.Lines())
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  return "<missing>";
}

// One row of the table below: the group to set, the text fed in, and the text GetLogEnabledString
// must give back.
struct TEnableCase {
  const char* what;
  int group;
  std::string text;
  std::string expected;  // GetLogEnabledString(group) afterwards
};

class EnableStrings : public ::testing::TestWithParam<TEnableCase> {};

TEST_P(EnableStrings, SetThenGetGivesTheNormalisedText) {
  const TEnableCase& c = GetParam();
  // Each case starts from an all-off definition, so the text read back shows only what
  // SetLogEnabledString did.
  TSimpleLogDefinition d(0, TLogEnabledArray{}, 0);
  d.SetLogEnabledString(c.group, c.text);
  EXPECT_EQ(d.GetLogEnabledString(c.group), c.expected) << c.what;
}

// The rows fix these rules. Groups 1 to 4 always read back as 24 characters: short input is padded
// with 0 and long input is cut after 24. Only '1' turns a column on, so "1x1 1Y" gives 101010.
// Groups 0 and 5 neither store nor return anything.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnableStrings,
    ::testing::Values(TEnableCase{"one character", 2, "1", "100000000000000000000000"},
                      TEnableCase{"thirty characters", 1, "111111111111111111111111000000", "111111111111111111111111"},
                      TEnableCase{"characters other than 1 are off", 3, "1x1 1Y", "101010000000000000000000"},
                      TEnableCase{"empty text", 4, "", "000000000000000000000000"},
                      TEnableCase{"group zero stays empty", 0, "111", ""},
                      TEnableCase{"group five stays empty", 5, "111", ""}));

TEST(SimpleLogDefinition, SettingAGroupLeavesTheOtherGroupsAlone) {
  // Group 1 has its first and last column on. Setting group 2, and the out-of-range group 7, must
  // leave group 1 as it was and group 3 all off.
  TSimpleLogDefinition d(0, Columns(1, {1, 24}), 0);
  d.SetLogEnabledString(2, "01");
  d.SetLogEnabledString(7, "1111");
  EXPECT_EQ(d.GetLogEnabledString(1), "100000000000000000000001");
  EXPECT_EQ(d.GetLogEnabledString(2), "010000000000000000000000");
  EXPECT_EQ(d.GetLogEnabledString(3), "000000000000000000000000");
}

TEST(LogDefinitionSettings, ADefinitionWritesTheDocumentedKeysAndReadsBackTheSame) {
  TLogEnabledArray a = Columns(1, {1, 2, 3, 4, 5, 6, 7, 8});
  SetLogEnabled(a, 2, 1, true);
  // The part given to the constructor is part 0, written as Simple1. AddDefinition appends part 1,
  // written as Simple2. SimpleN counts from 1, while GetDefinition counts from 0.
  TLogDefinition def(std::make_unique<TSimpleLogDefinition>(0, a, 1));
  def.AddDefinition(std::make_unique<TSimpleLogDefinition>(2, Columns(3, {2}), 3));
  def.SetFileName("/tmp/logs/run.dat");
  // Both flags are set away from the defaults shown in MissingKeysReadAsTheDefaults, so the
  // read-back checks prove that they are stored.
  def.FAddHeder = false;
  def.FDifferentDevices = true;
  def.SetEnabled(false);

  TAppSettings s;
  def.SaveSettings(s, "Log_1_");
  EXPECT_EQ(Value(s, "Log_1_Count"), "2");
  EXPECT_EQ(Value(s, "Log_1_Simple1_SessionIndex"), "0");
  EXPECT_EQ(Value(s, "Log_1_Simple1_LogType"), "1");
  EXPECT_EQ(Value(s, "Log_1_Simple1_Enabled1"), "111111110000000000000000");
  EXPECT_EQ(Value(s, "Log_1_Simple1_Enabled2"), "100000000000000000000000");
  EXPECT_EQ(Value(s, "Log_1_Simple2_SessionIndex"), "2");
  EXPECT_EQ(Value(s, "Log_1_Simple2_Enabled3"), "010000000000000000000000");
  EXPECT_EQ(Value(s, "Log_1_FileName"), "/tmp/logs/run.dat");

  TAppSettings again;
  // Going through bytes means the reading side sees only what SaveToBytes wrote, not the in-memory
  // lines of s.
  again.LoadFromBytes(s.SaveToBytes());
  auto back = TLogDefinition::ReadSetting(again, "Log_1_");
  ASSERT_EQ(back->Count(), 2);
  EXPECT_EQ(back->FileName(), "/tmp/logs/run.dat");
  EXPECT_FALSE(back->FAddHeder);
  EXPECT_FALSE(back->Enabled());
  EXPECT_TRUE(back->FDifferentDevices);
  for (int i = 0; i < 2; ++i) {
    const TSimpleLogDefinition& o = *def.GetDefinition(i);
    const TSimpleLogDefinition& b = *back->GetDefinition(i);
    EXPECT_EQ(b.FSource, o.FSource);
    EXPECT_EQ(b.FType, o.FType);
    EXPECT_EQ(b.FEnabled, o.FEnabled);
    EXPECT_EQ(b.FReportFactor, 0.0f) << "the factor is computed, never stored";
  }
}

// Settings with no keys under the prefix give a definition with no parts and the defaults: header
// on, enabled, one device, empty file name. With no part, MainIndex is -1.
TEST(LogDefinitionSettings, MissingKeysReadAsTheDefaults) {
  TAppSettings s;
  auto d = TLogDefinition::ReadSetting(s, "Log_3_");
  EXPECT_EQ(d->Count(), 0) << "a definition without Count has no sources";
  EXPECT_TRUE(d->FAddHeder);
  EXPECT_TRUE(d->Enabled());
  EXPECT_FALSE(d->FDifferentDevices);
  EXPECT_EQ(d->FileName(), "");
  EXPECT_EQ(d->MainIndex(), -1);

  // Count alone creates that many parts, all columns off. GetDefinition gives nullptr for any
  // index outside 0 to Count-1, negative ones included.
  s.SetValue("Log_3_Count", int32_t{1});
  auto one = TLogDefinition::ReadSetting(s, "Log_3_");
  ASSERT_EQ(one->Count(), 1);
  EXPECT_EQ(one->GetDefinition(0)->GetLogEnabledString(1), "000000000000000000000000");
  EXPECT_EQ(one->GetDefinition(1), nullptr);
  EXPECT_EQ(one->GetDefinition(-1), nullptr);
}

TEST(LogDefinition, HasDefinitionChecksSourceThenTypeThenGroup) {
  // Source 1: frequency with linear combination 2; source 3: phase, all columns off.
  TLogDefinition def(std::make_unique<TSimpleLogDefinition>(1, Columns(2, {2}), 1));
  def.AddDefinition(std::make_unique<TSimpleLogDefinition>(3, TLogEnabledArray{}, 0));
  struct TCase {
    int source, type, group;
    bool expected;
  };
  // A type or group of -1 skips that check, and a source with no part (2) never matches. For
  // source 3, group 0 matches while group 1, with no column on, does not. Source 1 matches group
  // 2, where column 2 is on, and also group 5, outside the column groups.
  const TCase cases[] = {
      {3, -1, -1, true}, {3, 0, 0, true},  {3, 0, 1, false}, {3, 1, -1, false}, {1, 1, 2, true},
      {1, 1, 1, false},  {1, 0, 2, false}, {1, -1, 2, true}, {1, 1, 5, true},   {2, -1, -1, false},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(def.HasDefinition(c.source, c.type, c.group), c.expected)
        << "source " << c.source << " type " << c.type << " group " << c.group;
}

TEST(LogDefinition, RemovingTheMainPartMakesTheNextOneMain) {
  // MainIndex is the source of the part at position 0: 4 at first, 2 once that part is removed, -1
  // once none is left. AddDefinition returns the new part's position.
  TLogDefinition def(std::make_unique<TSimpleLogDefinition>(4, TLogEnabledArray{}, 0));
  EXPECT_EQ(def.AddDefinition(std::make_unique<TSimpleLogDefinition>(2, TLogEnabledArray{}, 0)), 1);
  EXPECT_EQ(def.MainIndex(), 4);
  def.RemoveDefinition(def.GetDefinition(0));
  EXPECT_EQ(def.MainIndex(), 2);
  def.RemoveDefinition(def.GetDefinition(0));
  EXPECT_EQ(def.MainIndex(), -1);
}

TEST(LogDefinition, DenseRenumberingInAscendingOrderMovesEverySourceOnce) {
  // Sources at positions 0, 2, 3, 5 become 0, 1, 2, 3.
  TLogDefinition def(std::make_unique<TSimpleLogDefinition>(5, TLogEnabledArray{}, 0));
  for (int s : {3, 2, 0}) def.AddDefinition(std::make_unique<TSimpleLogDefinition>(s, TLogEnabledArray{}, 0));
  // The moves go in ascending order of old position, so no source is moved twice. Here 2→1 runs
  // before 3→2, so the source just moved to 2 is not picked up again. Starting with 5→3 would have
  // made two parts share source 3, and the later 3→2 would then move both.
  for (auto [oldPos, newPos] : {std::pair{2, 1}, std::pair{3, 2}, std::pair{5, 3}})
    def.UpdateSessionIndex(oldPos, newPos);
  // The parts keep their insertion order (5, 3, 2, 0), so each slot shows where its source ended
  // up.
  EXPECT_EQ(def.GetDefinition(0)->FSource, 3);
  EXPECT_EQ(def.GetDefinition(1)->FSource, 2);
  EXPECT_EQ(def.GetDefinition(2)->FSource, 1);
  EXPECT_EQ(def.GetDefinition(3)->FSource, 0);
}

}  // namespace
