// The log definition dialog's model: the automatic file name as sources come
// and go and types change, a chosen name that stays, the one-device check
// recomputed on removal, and the definition built from the panels.

#include "ui/dialogs/LogDefinitionLogic.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sessions/App_SessionLinks.h"

namespace {

// Builds a counter panel for a session whose letter is 'A' plus the index, so index 2 gives 'C'.
// Every panel built without a serial gets the same default serial, so such panels count as one
// device.
TLogSourcePanel Counter(int index, int type = ltPhase, uint32_t serial = 0x1234) {
  TLogSourcePanel p;
  p.SessionIndex = index;
  p.Letter = static_cast<char>('A' + index);
  p.Type = type;
  p.SerialNumber = serial;
  return p;
}

// Gives a sensor panel a fixed all-ones serial and marks it as a sensor. The device cases expect
// sensors to be left out of the serial check whatever serial they carry.
TLogSourcePanel Sensor(int index) {
  TLogSourcePanel p = Counter(index, ltPhase, 0xFFFFFFFF);
  p.Sensor = true;
  return p;
}

// --- the automatic file name --------------------------------------------------------------

struct TNameCase {
  const char* Name;
  // Runs on a logic that already has its path and next index 2, so each expected automatic name
  // ends in _3.
  std::function<void(TLogDefinitionLogic&)> Act;
  // Holds the panel letters in the order they were added, so "BA" means B was added before A.
  const char* Sources;
  // Holds the type word of the main source, which is the first panel that remains.
  const char* Types;
  const char* Filename;
};

TEST(LogDefinitionName, FollowsTheSourcesInOrderAndTheMainSourcesType) {
  // These are session indices, so Counter(B) gets the letter 'B' from 'A' + 1.
  const int B = 1, A = 0, C = 2;
  const std::vector<TNameCase> cases = {
      {"B then A", [&](auto& l) { l.Add(Counter(B, ltFrequency)); l.Add(Counter(A)); }, "BA", "Freq", "Freq_BA_3.txt"},
      {"type words", [&](auto& l) { l.Add(Counter(A, ltPhaseDiff)); }, "A", "PhaseDiff", "PhaseDiff_A_3.txt"},
      {"raw", [&](auto& l) { l.Add(Counter(A, ltRawData)); }, "A", "Raw", "Raw_A_3.txt"},
      {"sensor main", [&](auto& l) { l.Add(Sensor(C)); l.Add(Counter(A, ltFrequency)); }, "CA", "Sensor",
       "Sensor_CA_3.txt"},
      {"removing the main source makes the next one main",
       [&](auto& l) {
         // B is added first, so it is the main source and its Freq type names the file. Removing B
         // makes A main, and the name switches to A's Phase type.
         l.Add(Counter(B, ltFrequency));
         l.Add(Counter(A, ltPhase));
         l.Remove(B);
       },
       "A", "Phase", "Phase_A_3.txt"},
      {"removing another keeps the main type",
       [&](auto& l) {
         l.Add(Counter(B, ltFrequency));
         l.Add(Counter(A, ltPhase));
         // Removing a source that is not main leaves the main source's type word in place.
         l.Remove(A);
       },
       "B", "Freq", "Freq_B_3.txt"},
      {"removing the last empties all",
       [&](auto& l) {
         l.Add(Counter(A));
         // With no panels left, the sources, the types and the file name all come back empty.
         l.Remove(A);
       },
       "", "", ""},
      {"adding twice is refused", [&](auto& l) { l.Add(Counter(A)); EXPECT_FALSE(l.Add(Counter(A, ltRawData))); },
       "A", "Phase", "Phase_A_3.txt"},
      {"a type click on the main source renames",
       [&](auto& l) {
         l.Add(Counter(A));
         l.Add(Counter(B));
         l.SetType(A, ltPhaseDiff);
       },
       "AB", "PhaseDiff", "PhaseDiff_AB_3.txt"},
      {"a type click elsewhere does not",
       [&](auto& l) {
         l.Add(Counter(A));
         l.Add(Counter(B));
         l.SetType(B, ltRawData);
       },
       "AB", "Phase", "Phase_AB_3.txt"},
      {"a new index renames", [&](auto& l) { l.Add(Counter(A)); l.SetNextDefIndex(9); }, "A", "Phase",
       "Phase_A_10.txt"},
      {"a chosen name stays through adds and type clicks",
       [&](auto& l) {
         l.Add(Counter(A));
         // A name that differs from the automatic one holds through later adds, type clicks and
         // removals. In this state the case expects Sources and Types to come back empty.
         l.ChooseFile("/tmp/logs", "mine.txt");
         l.Add(Counter(B));
         l.SetType(A, ltFrequency);
         l.Remove(B);
       },
       "", "", "mine.txt"},
      {"choosing the automatic name keeps it automatic",
       [&](auto& l) {
         l.Add(Counter(A));
         // Choosing exactly the current automatic name keeps the name automatic, so adding B still
         // renames the file to "AB".
         l.ChooseFile("/tmp/logs", "Phase_A_3.txt");
         l.Add(Counter(B));
       },
       "AB", "Phase", "Phase_AB_3.txt"},
      {"a chosen name goes with the last panel",
       [&](auto& l) {
         l.Add(Counter(A));
         l.ChooseFile("/tmp/logs", "mine.txt");
         // Removing the last panel drops the chosen name, so the next Add gets an automatic name
         // again.
         l.Remove(A);
         l.Add(Counter(B, ltFrequency));
       },
       "B", "Freq", "Freq_B_3.txt"},
  };
  for (const TNameCase& c : cases) {
    TLogDefinitionLogic l;
    l.SetPath("/tmp/logs");
    // The suffix is this index plus one: 2 gives _3, and SetNextDefIndex(9) gives _10.
    l.SetNextDefIndex(2);
    c.Act(l);
    EXPECT_EQ(l.Sources(), c.Sources) << c.Name;
    EXPECT_EQ(l.Types(), c.Types) << c.Name;
    EXPECT_EQ(l.Filename(), c.Filename) << c.Name;
    // The main session is the first panel's session index, or -1 when there are no panels.
    EXPECT_EQ(l.MainSession(), l.Panels().empty() ? -1 : l.Panels().front().SessionIndex) << c.Name;
  }
}

TEST(LogDefinitionName, ChoosingAFileTakesItsFolderAndMarksTheDefinitionChanged) {
  TLogDefinitionLogic l;
  // The path is set with a trailing separator, while the ChooseFile below passes it without one.
  // The expectation is that both count as the same folder.
  l.SetPath("/tmp/logs/");
  l.Add(Counter(0));
  l.SetChanged(false);
  // Choosing the folder and name the definition already has must not mark it changed.
  l.ChooseFile("/tmp/logs", l.Filename());
  EXPECT_FALSE(l.Changed()) << "the same file again";
  l.ChooseFile("/data/other/", "Phase_A_1.txt");
  EXPECT_TRUE(l.Changed());
  // The chosen folder already ends in a separator, and the full name is that folder followed by
  // the file name.
  EXPECT_EQ(l.FullFileName(), "/data/other/Phase_A_1.txt");
}

TEST(LogDefinitionName, SplitsAFullNameAtItsLastSeparator) {
  using P = std::pair<std::string, std::string>;
  // The separator stays with the folder part: a name with no separator has an empty folder, and a
  // trailing separator leaves an empty file name.
  EXPECT_EQ(TLogDefinitionLogic::SplitFileName("/a/b/Freq_A_1.txt"), P("/a/b/", "Freq_A_1.txt"));
  EXPECT_EQ(TLogDefinitionLogic::SplitFileName("/Freq_A_1.txt"), P("/", "Freq_A_1.txt"));
  EXPECT_EQ(TLogDefinitionLogic::SplitFileName("Freq_A_1.txt"), P("", "Freq_A_1.txt"));
  EXPECT_EQ(TLogDefinitionLogic::SplitFileName("/a/b/"), P("/a/b/", ""));
}

// --- one device or several ----------------------------------------------------------------

struct TDeviceCase {
  const char* Name;
  std::vector<TLogSourcePanel> Added;
  std::vector<int> Removed;  // session indices
  // This is -1 when no counter panel is left.
  int64_t Serial;
  // This is true when any remaining counter's serial differs from the first counter's serial.
  bool Different;
};

// In "recomputed from the first remaining", removing session 0 leaves serial 7 from session 1.
// Session 2's serial 9 differs from it, so the result is still true.
TEST(LogDefinitionDevices, DifferentSerialNumbersAreFoundAndRecomputedOnRemoval) {
  const std::vector<TDeviceCase> cases = {
      {"none", {}, {}, -1, false},
      {"one device", {Counter(0, 0, 7), Counter(1, 0, 7)}, {}, 7, false},
      {"two devices", {Counter(0, 0, 7), Counter(1, 0, 8)}, {}, 7, true},
      {"the other device removed", {Counter(0, 0, 7), Counter(1, 0, 8)}, {1}, 7, false},
      {"the first device removed", {Counter(0, 0, 7), Counter(1, 0, 8)}, {0}, 8, false},
      {"still two after a removal", {Counter(0, 0, 7), Counter(1, 0, 8), Counter(2, 0, 9)}, {0}, 8, true},
      {"recomputed from the first remaining", {Counter(0, 0, 7), Counter(1, 0, 7), Counter(2, 0, 9)}, {0}, 7, true},
      {"sensors do not count", {Sensor(0), Counter(1, 0, 8), Sensor(2)}, {}, 8, false},
      {"only sensors left", {Counter(0, 0, 7), Sensor(1), Counter(2, 0, 9)}, {0, 2}, -1, false},
  };
  for (const TDeviceCase& c : cases) {
    TLogDefinitionLogic l;
    for (const TLogSourcePanel& p : c.Added) l.Add(p);
    // Every removal in these cases is of a present panel and must succeed.
    for (int s : c.Removed) EXPECT_TRUE(l.Remove(s)) << c.Name;
    EXPECT_EQ(l.SerialNumber(), c.Serial) << c.Name;
    EXPECT_EQ(l.DifferentDevices(), c.Different) << c.Name;
    // A definition exists only while panels remain, so the "none" case skips this check.
    if (auto def = l.GetDefinition(true, true, "/x.txt")) {
      EXPECT_EQ(def->FDifferentDevices, c.Different) << c.Name;
    }
  }
}

// --- the definition ------------------------------------------------------------------------

TEST(LogDefinitionBuild, NoneWithoutPanels) {
  TLogDefinitionLogic l;
  // With no panels there is no definition, both at the start and after the last panel is removed.
  EXPECT_EQ(l.GetDefinition(true, true, "/x.txt"), nullptr);
  l.Add(Counter(0));
  l.Remove(0);
  EXPECT_EQ(l.GetDefinition(true, true, "/x.txt"), nullptr);
}

TEST(LogDefinitionBuild, FollowsThePanelsAndKeepsOnlyTheFlagsThatAreShown) {
  // Every flag set in every group; what reaches the definition depends on the panel.
  TLogEnabledArray all{};
  // Every column in every group is switched on, so anything cleared in the output was cleared by
  // the build.
  for (int g = 1; g <= kLogGroups; ++g)
    for (int c = 1; c <= kLogGroupColumns; ++c) SetLogEnabled(all, g, c, true);
  TLogSourcePanel freqWithLinCombs = Counter(2, ltFrequency);
  freqWithLinCombs.HasLinCombs = true;
  TLogSourcePanel phaseWithLinCombs = Counter(0, ltPhase);
  phaseWithLinCombs.HasLinCombs = true;
  TLogSourcePanel freqWithout = Counter(1, ltFrequency);
  TLogSourcePanel sensor = Sensor(3);
  std::vector<TLogSourcePanel> panels = {freqWithLinCombs, phaseWithLinCombs, freqWithout, sensor};
  TLogDefinitionLogic l;
  for (TLogSourcePanel& p : panels) {
    p.Enabled = all;
    l.Add(p);
  }
  // The two flags passed here reach the definition as FAddHeder and FEnabled, both expected false.
  auto def = l.GetDefinition(false, false, "/logs/f.txt");
  ASSERT_NE(def, nullptr);
  EXPECT_FALSE(def->FAddHeder);
  EXPECT_FALSE(def->FEnabled);
  EXPECT_EQ(def->FFileName, "/logs/f.txt");
  ASSERT_EQ(def->Count(), 4);

  struct TExpect {
    int Source;
    int Type;
    int LinCombs;  // flags in group 2
    int FDIs;      // flags in group 3
  };
  // Parts come out in add order. The lin-comb group survives only for the frequency panel that has
  // combinations, and FDIs are kept only for counters. The sensor keeps the ltPhase type that
  // Sensor() gave it.
  const TExpect expected[] = {{2, ltFrequency, 24, 4}, {0, ltPhase, 0, 4}, {1, ltFrequency, 0, 4}, {3, ltPhase, 0, 0}};
  for (int i = 0; i < 4; ++i) {
    const TSimpleLogDefinition& s = *def->GetDefinition(i);
    EXPECT_EQ(s.FSource, expected[i].Source) << i;
    EXPECT_EQ(s.FType, expected[i].Type) << i;
    // Group 1, the channels, stays full for every part, including the sensor.
    EXPECT_EQ(s.GetLogEnabledString(1), std::string(24, '1')) << i;
    EXPECT_EQ(s.GetLogEnabledString(2),
              std::string(static_cast<size_t>(expected[i].LinCombs), '1') +
                  std::string(static_cast<size_t>(24 - expected[i].LinCombs), '0'))
        << i;
    EXPECT_EQ(s.GetLogEnabledString(3), std::string(static_cast<size_t>(expected[i].FDIs), '1') +
                                            std::string(static_cast<size_t>(24 - expected[i].FDIs), '0'))
        << i;
    // Group 4 is cleared for every part whatever the panel offers.
    EXPECT_EQ(s.GetLogEnabledString(4), std::string(24, '0')) << i;
  }
}

TEST(LogDefinitionBuild, EveryUserChangeMarksTheDefinitionChanged) {
  const std::vector<std::pair<const char*, std::function<void(TLogDefinitionLogic&)>>> cases = {
      {"add", [](auto& l) { l.Add(Counter(1)); }},
      {"remove", [](auto& l) { l.Remove(0); }},
      {"type of the main source", [](auto& l) { l.SetType(0, ltRawData); }},
      {"type of another source", [](auto& l) {
         // Add itself marks the definition changed, so the flag is reset before the type click to
         // test that click alone.
         l.Add(Counter(1));
         l.SetChanged(false);
         l.SetType(1, ltRawData);
       }},
  };
  for (const auto& [name, act] : cases) {
    TLogDefinitionLogic l;
    l.Add(Counter(0));
    l.SetChanged(false);
    act(l);
    EXPECT_TRUE(l.Changed()) << name;
  }
  TLogDefinitionLogic l;
  l.Add(Counter(0, ltFrequency));
  l.SetChanged(false);
  // Setting the type a panel already has leaves the definition unchanged.
  l.SetType(0, ltFrequency);
  EXPECT_FALSE(l.Changed()) << "the same type again";
}

}  // namespace
