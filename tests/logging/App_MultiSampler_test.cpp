/*
 * Tests TVEL_MultiSampler. It takes text reports and time stamps from the sessions' report
 * threads, buffers them per source and report type, and for each definition writes one
 * tab-separated line every time that definition's main source (its first part) delivers. The other
 * columns come from the buffers, paced by each part's report factor. Definitions sit in numbered
 * slots and are saved to and read from TAppSettings. Source list changes, change events and option
 * changes close or restart their files. Counters can be made to wait for matching time stamps.
 * TRecordingOutput records every output call in order, TFakeSource supplies a session's index,
 * type, interval and serial as plain fields, and the last tests run real threads and simulated
 * sessions.
 */
#include "logging/App_MultiSampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/App_Settings.h"
#include "foundation/QZ_Utils.h"
#include "logging/VEL_MultiSampler.h"
#include "sessions/App_UiDispatcher.h"
#include "sessions/SessionTestSupport.h"
#include "sessions/VEL_Sessions.h"
#include "support/AllocationCounter.h"

namespace {

// The fields are public so a test can change Index or Interval after the sampler has already seen
// the source.
class TFakeSource : public TSamplerSource {
 public:
  TFakeSource(int index, int type, uint32_t intervalMs, uint32_t serial = 1)
      : Index(index), Type(type), Interval(intervalMs), Serial(serial) {}
  int SessionIndex() const override { return Index; }
  int SessionType() const override { return Type; }
  uint32_t IntervalMs() const override { return Interval; }
  uint32_t GetSerialNumber() const override { return Serial; }
  // Four channels, matching the four group 1 columns that AllChannels switches on.
  int ChannelCount() const override { return 4; }
  int Index;
  int Type;
  uint32_t Interval;
  uint32_t Serial;
};
// Session types. The tests show that two counters with the same serial need time stamps to line
// up, and that a temperature unit change restarts only definitions that include a sensor.
constexpr int kCounter = 0;
constexpr int kSensor = 1;

struct TOutEvent {
  // One event per output call, kept in the order the sampler made the calls.
  enum TKind { NewFile, Line, Close, Warning } Kind;
  int dIndex;
  std::string Text;  // the line, the close reason, the warning, or the header joined by "|"
};

class TRecordingOutput : public TSamplerOutput {
 public:
  void NewFile(int dIndex, const TLogDefinition&, const std::vector<std::string>& header) override {
    std::string h;
    // The header lines are joined with "|" so a test can compare the whole header with one string;
    // no header gives "".
    for (const auto& l : header) h += (h.empty() ? "" : "|") + l;
    Events.push_back({TOutEvent::NewFile, dIndex, h});
  }
  void WriteLine(int dIndex, const std::string& line) override { Events.push_back({TOutEvent::Line, dIndex, line}); }
  void CloseFile(int dIndex, const std::string& reason) override {
    Events.push_back({TOutEvent::Close, dIndex, reason});
  }
  void Warning(int dIndex, const std::string& text) override { Events.push_back({TOutEvent::Warning, dIndex, text}); }

  // Returns the texts of one kind of event, in order.
  std::vector<std::string> Of(TOutEvent::TKind kind) const {
    std::vector<std::string> r;
    for (const auto& e : Events)
      if (e.Kind == kind) r.push_back(e.Text);
    return r;
  }
  std::vector<std::string> Lines() const { return Of(TOutEvent::Line); }
  std::vector<TOutEvent> Events;
};

TLogEnabledArray AllChannels() {
  TLogEnabledArray a{};
  // Columns 1 to 4 of group 1: the four channels of a source.
  for (int c = 1; c <= 4; ++c) SetLogEnabled(a, 1, c, true);
  return a;
}

// One definition over the given sources, phase values unless told otherwise.
std::unique_ptr<TLogDefinition> Def(std::initializer_list<int> sources, bool addHeader = false, int type = ltPhase) {
  auto d = std::make_unique<TLogDefinition>();
  // Each source becomes a part in the order given, so the first source listed is the main source.
  for (int s : sources) d->AddDefinition(std::make_unique<TSimpleLogDefinition>(s, AllChannels(), type));
  d->FAddHeder = addHeader;
  return d;
}

class MultiSampler : public ::testing::Test {
 protected:
  // A nullptr entry stands for a closed position, so the later sources keep their indexes.
  void Sources(std::vector<TFakeSource*> list) {
    std::vector<TSamplerSource*> s(list.begin(), list.end());
    Sampler.UpdateSessionList(s);
  }
  // Only the first of the four texts is filled; the lines written show just that text.
  void Report(int s, const std::string& text, int type = ltPhase) { Sampler.AddStrings(s, type, {text, "", "", ""}); }

  TRecordingOutput Out;
  TVEL_MultiSampler Sampler{-1};
  // The output is set before the tests add sources or definitions, so every event is recorded.
  void SetUp() override { Sampler.SetOutput(&Out); }
};

TEST(MultiSamplerInstance, TheReportThreadsReachTheSamplerOnlyWhileItLives) {
  // The pointer is reset first, so the check does not depend on what earlier tests left.
  // Construction publishes the sampler and destruction clears the pointer again.
  VEL_MultiSamplerInstance = nullptr;
  {
    TVEL_MultiSampler sampler(-1);
    EXPECT_EQ(VEL_MultiSamplerInstance.load(), &sampler);
  }
  EXPECT_EQ(VEL_MultiSamplerInstance.load(), nullptr);
}

// --- settings ---------------------------------------------------------------

TEST_F(MultiSampler, RemovingDefinitionZeroOfTwoFreesSlotZeroAndSavesTheOtherAsTheFirst) {
  TFakeSource a(0, kCounter, 1000), b(1, kCounter, 1000);
  Sources({&a, &b});
  auto first = Def({0});
  first->SetFileName("first.dat");
  auto second = Def({1});
  second->SetFileName("second.dat");
  EXPECT_EQ(Sampler.AddDefinition(std::move(first)), 0);
  EXPECT_EQ(Sampler.AddDefinition(std::move(second)), 1);
  // Removing a definition empties its slot without shifting the others. FreeDefIndex reports the
  // lowest empty slot, here 0.
  Sampler.RemoveDefinition(0);
  EXPECT_EQ(Sampler.GetDefinition(0), nullptr);
  EXPECT_EQ(Sampler.FreeDefIndex(), 0);

  TAppSettings s;
  s.SetValue("Log_7_FileName", "stale.dat");
  s.SetValue("Other", "kept");
  // Saving numbers the present definitions densely from 1, so the one in slot 1 becomes Log_1. It
  // removes the stale Log_ keys and leaves keys of other groups, such as Other, alone.
  Sampler.SaveSettings(s);
  EXPECT_EQ(s.GetValue("Log_DefsCount", int32_t{-1}), 1);
  EXPECT_EQ(s.GetValue("Log_1_FileName", std::string()), "second.dat");
  EXPECT_EQ(s.IndexOfName("Log_2_FileName"), -1) << "no key of a second definition";
  EXPECT_EQ(s.IndexOfName("Log_7_FileName"), -1) << "no stale key";
  EXPECT_NE(s.IndexOfName("Other"), -1);

  auto third = Def({0});
  third->SetFileName("third.dat");
  // The new definition fills slot 0, so the next save numbers in slot order: slot 0 becomes Log_1
  // and slot 1 becomes Log_2.
  EXPECT_EQ(Sampler.AddDefinition(std::move(third)), 0) << "the next definition reuses slot 0";
  Sampler.SaveSettings(s);
  EXPECT_EQ(s.GetValue("Log_1_FileName", std::string()), "third.dat");
  EXPECT_EQ(s.GetValue("Log_2_FileName", std::string()), "second.dat");
}

TEST_F(MultiSampler, AddingADefinitionCreatesTheFolderOfItsFile) {
  sessions_test::TTempDir dir;
  const std::filesystem::path folder = dir.Path() / "logs" / "today";
  auto d = Def({0});
  d->SetFileName((folder / "run.dat").string());
  // Adding a definition creates every missing folder of its file name, here two levels deep.
  Sampler.AddDefinition(std::move(d));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST_F(MultiSampler, SettingsReadBackIntoTheSameDefinitions) {
  TFakeSource a(0, kCounter, 1000), b(1, kSensor, 1000);
  Sources({&a, &b});
  Sampler.AddDefinition(Def({0, 1}, true, ltFrequency));
  Sampler.AddDefinition(Def({1}));
  TAppSettings s;
  Sampler.SaveSettings(s);

  // The second sampler gets the same sources before it reads, because reading rejects definitions
  // that name a source that is not there.
  TVEL_MultiSampler other(-1);
  std::vector<TSamplerSource*> list{&a, &b};
  other.UpdateSessionList(list);
  TAppSettings again;
  again.LoadFromBytes(s.SaveToBytes());
  other.ReadSettings(again);
  ASSERT_NE(other.GetDefinition(1), nullptr);
  EXPECT_EQ(other.GetDefinition(0)->Count(), 2);
  EXPECT_EQ(other.GetDefinition(0)->GetDefinition(0)->FType, ltFrequency);
  EXPECT_TRUE(other.GetDefinition(0)->FAddHeder);
  // MainIndex 1 is the source of the second definition's only part.
  EXPECT_EQ(other.GetDefinition(1)->MainIndex(), 1);
  EXPECT_EQ(other.GetDefinition(2), nullptr);
}

TEST_F(MultiSampler, SavingUsesTheSourcesNewDenseNumbers) {
  // Sources at positions 0 and 2; position 1 was closed, so the third source becomes B.
  TFakeSource a(0, kCounter, 1000), c(2, kSensor, 1000);
  Sources({&a, nullptr, &c});
  Sampler.AddDefinition(Def({2, 0}));
  // After the sources are renumbered, the source behind part 1 reports index 1. Saving writes that
  // current SessionIndex, not the 2 it had when the definition was added, and keeps the part
  // order, so Simple1 is this source.
  c.Index = 1;
  TAppSettings s;
  Sampler.SaveSettings(s);
  EXPECT_EQ(s.GetValue("Log_1_Simple1_SessionIndex", int32_t{-1}), 1);
  EXPECT_EQ(s.GetValue("Log_1_Simple2_SessionIndex", int32_t{-1}), 0);
}

TEST_F(MultiSampler, DefinitionsNamingAMissingSourceAreNotReadButKept) {
  TFakeSource a(0, kCounter, 1000);
  Sources({&a});
  TAppSettings s;
  s.SetValue("Log_DefsCount", int32_t{2});
  // Definition 1 names source 3, which is not in the list. Definition 2 is valid and is read into
  // slot 0.
  Def({0, 3})->SaveSettings(s, "Log_1_");
  Def({0})->SaveSettings(s, "Log_2_");
  const std::string before = s.SaveToBytes();
  const std::vector<std::string> warnings = Sampler.ReadSettings(s);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "Log 1 not read: Log_1_Simple2_SessionIndex=3 names a session that is not there; "
            "its keys are kept as they are");
  ASSERT_NE(Sampler.GetDefinition(0), nullptr);
  EXPECT_EQ(Sampler.GetDefinition(0)->Count(), 1);
  EXPECT_EQ(Sampler.GetDefinition(1), nullptr);
  // The definition that was read works: a report from its main source writes a line at once.
  Report(0, "a1");
  EXPECT_EQ(Out.Lines(), std::vector<std::string>{"a1"});
  // Saving gives identical bytes: the rejected definition keeps number 1, so the one read stays
  // Log_2.
  Sampler.SaveSettings(s);
  EXPECT_EQ(s.SaveToBytes(), before) << "both definitions are saved as they were read";
}

TEST_F(MultiSampler, PartsOfSourcesThatGoAreDroppedAndEmptyDefinitionsRemoved) {
  TFakeSource a(0, kCounter, 1000), b(1, kCounter, 1000);
  Sources({&a, &b});
  Sampler.AddDefinition(Def({0, 1}));
  Sampler.AddDefinition(Def({1}));
  // Once B is gone, its part leaves definition 0, and definition 1, left with no part, is removed.
  // Definition 0 then writes A's reports alone.
  Sources({&a});
  ASSERT_NE(Sampler.GetDefinition(0), nullptr);
  EXPECT_EQ(Sampler.GetDefinition(0)->Count(), 1);
  EXPECT_EQ(Sampler.GetDefinition(1), nullptr);
  Report(0, "a2");
  EXPECT_EQ(Out.Lines(), std::vector<std::string>{"a2"});
}

// --- buffering and the line decision ----------------------------------------

TEST_F(MultiSampler, AFasterSourceGivesItsLatestReportOnceItsFactorIsBuffered) {
  // Main source at 1000 ms, a second one at 100 ms: factor 10.
  TFakeSource a(0, kCounter, 1000), b(1, kSensor, 100);
  Sources({&a, &b});
  Sampler.AddDefinition(Def({0, 1}));
  // The factor is the main interval divided by the part's interval: 1000 / 100 = 10. The main
  // part's own factor is 1.
  EXPECT_FLOAT_EQ(Sampler.GetDefinition(0)->GetDefinition(1)->FReportFactor, 10.0f);
  Report(0, "a1");
  // A's report waits until B has buffered as many reports as its factor. The line then uses the
  // latest of them, b10.
  for (int i = 1; i <= 9; ++i) Report(1, "b" + std::to_string(i));
  EXPECT_TRUE(Out.Lines().empty()) << "nine reports are not enough";
  Report(1, "b10");
  EXPECT_EQ(Out.Lines(), std::vector<std::string>{"a1\tb10"});
  EXPECT_EQ(Sampler.BufferedReports(1, ltPhase), 1) << "consumed reports go, the last one used stays";
}

TEST_F(MultiSampler, ASlowerSourceRepeatsItsLatestReportOrIsAPlaceholder) {
  // Factor 0.5: the main source sets the pace alone.
  TFakeSource a(0, kCounter, 1000), b(1, kSensor, 2000);
  Sources({&a, &b});
  Sampler.AddDefinition(Def({0, 1}));
  Report(0, "a1");
  // AddString feeds one text to source 1. The factor here is 1000 / 2000 = 0.5: a1 comes before
  // any B report and gets "-", and later lines repeat b1 until B sends again.
  Sampler.AddString(1, "b1");
  Report(0, "a2");
  Report(0, "a3");
  EXPECT_EQ(Out.Lines(), (std::vector<std::string>{"a1\t-", "a2\tb1", "a3\tb1"}));
}

TEST_F(MultiSampler, EveryLineTakesANewReportOfTheMainSource) {
  TFakeSource a(0, kCounter, 1000), b(1, kSensor, 1000);
  Sources({&a, &b});
  Sampler.AddDefinition(Def({0, 1}));
  Report(0, "a1");
  Sampler.AddString(1, "b1");
  Sampler.AddString(1, "b2");
  Report(0, "a2");
  Sampler.AddString(1, "b3");
  // With equal intervals each main report takes the next B report in order: a1 with b1, a2 with
  // b2. b3 waits for a3, since B's reports alone never start a line.
  EXPECT_EQ(Out.Lines(), (std::vector<std::string>{"a1\tb1", "a2\tb2"})) << "B alone sets no pace";
}

TEST_F(MultiSampler, ReportsOfATypeNoDefinitionReadsAreNotBuffered) {
  TFakeSource a(0, kCounter, 1000);
  Sources({&a});
  Sampler.AddDefinition(Def({0}, false, ltFrequency));
  // The only definition reads ltFrequency. Reports of another type, of the unknown type 7, or from
  // the unknown source 5 are dropped without being buffered.
  Report(0, "p1", ltPhase);
  Report(0, "p2", ltPhaseDiff);
  Report(0, "r", 7);
  Report(5, "nobody");
  EXPECT_EQ(Sampler.BufferedReports(0, ltPhase), 0);
  EXPECT_TRUE(Out.Lines().empty());
  Report(0, "f1", ltFrequency);
  EXPECT_EQ(Out.Lines(), std::vector<std::string>{"f1"});
}

TEST_F(MultiSampler, ADisabledDefinitionWritesNothingAndClosesItsFile) {
  TFakeSource a(0, kCounter, 1000);
  Sources({&a});
  Sampler.AddDefinition(Def({0}));
  Report(0, "a1");
  EXPECT_TRUE(Sampler.AnyLogEnabled());
  // Disabling slot 0 closes its file, and with no other definition AnyLogEnabled turns false.
  Sampler.SetEnabled(0, false);
  EXPECT_FALSE(Sampler.AnyLogEnabled());
  EXPECT_FALSE(Sampler.FileOpen(0));
  Report(0, "a2");
  EXPECT_EQ(Out.Lines(), std::vector<std::string>{"a1"});
}

TEST_F(MultiSampler, ASourceReplacedAtTheSameIndexStartsWithEmptyBuffers) {
  TFakeSource a(0, kCounter, 1000), b(1, kSensor, 1000);
  Sources({&a, &b});
  Sampler.AddDefinition(Def({0, 1}));
  Report(0, "a1");
  Report(1, "old-b");
  ASSERT_EQ(Out.Lines(), std::vector<std::string>{"a1\told-b"});
  Report(0, "a2");  // the old B's report is still the latest
  TFakeSource newB(1, kSensor, 1000);
  // Closing the session's files gives the reason "Source B closed"; sources are named by letter
  // from their index, 0 being A.
  Sampler.CloseFilesSession(1);
  Sources({&a, &newB});
  // The new B starts with empty buffers, so a3 waits for new-b instead of pairing with old-b.
  EXPECT_EQ(Sampler.BufferedReports(1, ltPhase), 0);
  Report(0, "a3");
  EXPECT_TRUE(Out.Lines().size() == 2) << "no line before the new source delivered";
  Report(1, "new-b");
  EXPECT_EQ(Out.Lines().back(), "a3\tnew-b");
  EXPECT_EQ(Out.Of(TOutEvent::Close), std::vector<std::string>{"Source B closed"});
}

TEST(MultiSamplerSteadyState, FeedingReportsAndStampsDoesNotAllocateOnceTheBuffersHaveGrown) {
  class TNullOutput : public TSamplerOutput {
   public:
    void NewFile(int, const TLogDefinition&, const std::vector<std::string>&) override {}
    void WriteLine(int, const std::string& line) override { Bytes += line.size(); }
    void CloseFile(int, const std::string&) override {}
    void Warning(int, const std::string&) override {}
    size_t Bytes = 0;
  } out;
  // A and B are counters of one device (serial 3) at 1 ms; C is a sensor at 2 ms, so its factor is
  // 0.5 and it reports every other round.
  TFakeSource a(0, kCounter, 1, 3), b(1, kCounter, 1, 3), c(2, kSensor, 2);
  TVEL_MultiSampler sampler(-1);
  sampler.SetOutput(&out);
  std::vector<TSamplerSource*> list{&a, &b, &c};
  sampler.UpdateSessionList(list);
  sampler.AddDefinition(Def({0, 1, 2}));
  const std::array<std::string, 4> text{std::string(625, '7'), "", "", ""};
  // In each second both counters get the same stamp before their reports, so the counters stay in
  // step and lines are written.
  auto feed = [&](int seconds) {
    for (int sec = 0; sec < seconds; ++sec) {
      sampler.AddTimeStamp(0, sec);
      sampler.AddTimeStamp(1, sec);
      for (int r = 0; r < 1000; ++r) {
        sampler.AddStrings(0, ltPhase, text);
        sampler.AddStrings(1, ltPhase, text);
        if (r % 2 == 0) sampler.AddStrings(2, ltPhase, text);
      }
    }
  };
  // Two seconds let every buffer and string reach its working size. The three seconds measured
  // after that must not allocate at all.
  feed(2);
  const size_t before = out.Bytes;
  const vel_test::TAllocationScope allocations;
  feed(3);
  EXPECT_EQ(allocations.Count(), 0u);
  EXPECT_GT(out.Bytes, before) << "lines were written meanwhile";
}

TEST_F(MultiSampler, ASourceThatIsGoneLeavesItsDefinitionsAndLinesGoOnWithoutIt) {
  TFakeSource a(0, kCounter, 1000), b(1, kSensor, 1000);
  Sources({&a, &b});
  Sampler.AddDefinition(Def({0, 1}));
  Sampler.AddDefinition(Def({1}));
  Report(0, "a1");
  Sampler.AddString(1, "b1");
  Sources({&a, nullptr});
  EXPECT_EQ(Sampler.GetDefinition(0)->Count(), 1);
  EXPECT_EQ(Sampler.GetDefinition(1), nullptr) << "a definition left empty is removed";
  // A late report for the removed index 1 is ignored, and A's lines now have one column.
  Sampler.AddString(1, "late");
  Report(0, "a2");
  EXPECT_EQ(Out.Lines().back(), "a2");
}

TEST_F(MultiSampler, AChangedDefinitionClosesTheOldFileAndLogsWhatTheNewOneAsks) {
  TFakeSource a(0, kCounter, 1000), b(1, kSensor, 1000);
  Sources({&a, &b});
  Sampler.AddDefinition(Def({0}));
  Report(0, "a1");
  // The old file is closed and the definition in slot 0 is replaced. B is now its main source, so
  // a2 writes nothing and b1 writes a line.
  Sampler.ChangeDefinition(0, Def({1}));
  EXPECT_FALSE(Sampler.FileOpen(0));
  Report(0, "a2");
  Sampler.AddString(1, "b1");
  EXPECT_EQ(Out.Lines(), (std::vector<std::string>{"a1", "b1"}));
  Sampler.ChangeDefinition(3, Def({0}));  // an empty slot: nothing happens
  EXPECT_EQ(Sampler.GetDefinition(3), nullptr);
}

// --- change events -----------------------------------------------------------

struct TChangeCase {
  // Describes the event to send and what the test expects to follow.
  const char* what;
  int code;
  std::string text;
  bool addHeader;
  bool restarts;
  std::string expected;  // the reset text after a restart, else the comment line written, or "" for nothing
};

class ChangeEvents : public MultiSampler, public ::testing::WithParamInterface<TChangeCase> {};

// The definition also logs group 2 column 1 (a linear combination), so events about linear
// combinations concern it. f1 opens the file, and the recorded events are then cleared, so only
// the reaction to the event is checked.
TEST_P(ChangeEvents, RestartTheFileOrWriteACommentAsTheEventAsks) {
  const TChangeCase& c = GetParam();
  TFakeSource a(0, kCounter, 1000);
  Sources({&a});
  Sampler.AddDefinition(Def({0}, c.addHeader, ltFrequency));
  TLogEnabledArray lin = AllChannels();
  SetLogEnabled(lin, 2, 1, true);
  Sampler.GetDefinition(0)->GetDefinition(0)->FEnabled = lin;
  Report(0, "f1", ltFrequency);
  Out.Events.clear();
  Sampler.UpdateSession(0, c.code, c.text);
  EXPECT_EQ(Sampler.FileOpen(0), !c.restarts) << c.what;
  if (c.restarts) {
    EXPECT_EQ(Out.Of(TOutEvent::Close), std::vector<std::string>{c.expected}) << c.what;
    Report(0, "f2", ltFrequency);
    const auto files = Out.Of(TOutEvent::NewFile);
    ASSERT_EQ(files.size(), 1u) << c.what;
    // A restarted file's header carries "#Message:   " followed by the reason, but only when
    // headers are on.
    EXPECT_EQ(files[0], c.addHeader ? "#Message:   " + c.expected : "") << c.what;
  } else if (c.expected.empty()) {
    EXPECT_TRUE(Out.Events.empty()) << c.what;
  } else {
    EXPECT_EQ(Out.Lines(), std::vector<std::string>{c.expected}) << c.what;
  }
}

// Passed as the event text and used as the expected reason or comment.
const std::string kLost = "Source A One or more lines lost due to receive buffer overflow";

// The table fixes the rules. A status message or new linear coefficients restart the file only
// when it has a header. A receive loss without a header writes "# # " + text + " #" as a line
// instead of restarting. A non-empty caller text replaces the default reason.
INSTANTIATE_TEST_SUITE_P(
    Codes, ChangeEvents,
    ::testing::Values(
        TChangeCase{"channel count", scChannelCount, "", false, true, "Source A Header changed"},
        TChangeCase{"status message with header", scStatusMessage, "", true, true, "Source A Header changed"},
        TChangeCase{"status message without header", scStatusMessage, "", false, false, ""},
        TChangeCase{"measurement settings", scHeader, "", true, true, "Source A Measurement settings changed"},
        TChangeCase{"receive loss with header", scReceiveLoss, kLost, true, true, kLost},
        TChangeCase{"receive loss without header", scReceiveLoss, kLost, false, false, "# # " + kLost + " #"},
        TChangeCase{"counter loss", scCounterLoss, "", false, true,
                    "Source A One or more lines lost due to ZMT transmit buffer overflow"},
        TChangeCase{"linear combination switched", scLinCombSwitched, "", true, true, "Source A Header changed"},
        TChangeCase{"linear coefficients", scLinCombMultipliers, "", true, true,
                    "Source A  Linear coefficients changed"},
        TChangeCase{"linear coefficients without header", scLinCombMultipliers, "", false, false, ""},
        TChangeCase{"a caller's own text wins", scChannelCount, "told", false, true, "told"}));

TEST_F(MultiSampler, ChangedMeasurementSettingsRecomputeTheFactorsEvenWithoutAnOpenFile) {
  TFakeSource a(0, kCounter, 1000), b(1, kSensor, 100);
  Sources({&a, &b});
  Sampler.AddDefinition(Def({0, 1}));
  ASSERT_FALSE(Sampler.FileOpen(0));
  // The main interval drops to 500 ms. The event has to recompute 500 / 100 = 5 for B even though
  // no file is open yet.
  a.Interval = 500;
  Sampler.UpdateSession(0, scHeader, "");
  EXPECT_FLOAT_EQ(Sampler.GetDefinition(0)->GetDefinition(1)->FReportFactor, 5.0f);
  EXPECT_FLOAT_EQ(Sampler.GetDefinition(0)->GetDefinition(0)->FReportFactor, 1.0f);
  EXPECT_TRUE(Out.Events.empty()) << "nothing to close";
}

TEST_F(MultiSampler, LinearCombinationEventsRestartOnlyDefinitionsThatLogThem) {
  TFakeSource a(0, kCounter, 1000);
  Sources({&a});
  // Only the second definition logs a group 2 column, so only its file restarts on the coefficient
  // event.
  Sampler.AddDefinition(Def({0}, true, ltFrequency));  // channels only
  auto withLin = Def({0}, true, ltFrequency);
  SetLogEnabled(withLin->GetDefinition(0)->FEnabled, 2, 2, true);
  Sampler.AddDefinition(std::move(withLin));
  Report(0, "f1", ltFrequency);
  Sampler.UpdateSession(0, scLinCombMultipliers, "");
  EXPECT_TRUE(Sampler.FileOpen(0));
  EXPECT_FALSE(Sampler.FileOpen(1));
}

TEST_F(MultiSampler, ATemperatureUnitChangeRestartsOnlyDefinitionsWithASensor) {
  TFakeSource a(0, kCounter, 1000), s(1, kSensor, 1000);
  Sources({&a, &s});
  Sampler.AddDefinition(Def({0}));
  Sampler.AddDefinition(Def({0, 1}));
  Report(0, "a1");
  Sampler.AddString(1, "t1");
  ASSERT_TRUE(Sampler.FileOpen(1));
  // Option code 2 leaves the definition with a sensor open. Code 3 closes it with the temperature
  // unit reason, while the counter-only definition stays open.
  Sampler.UpdateOptions(2);
  EXPECT_TRUE(Sampler.FileOpen(1));
  Sampler.UpdateOptions(3);
  EXPECT_TRUE(Sampler.FileOpen(0));
  EXPECT_FALSE(Sampler.FileOpen(1));
  EXPECT_EQ(Out.Of(TOutEvent::Close), std::vector<std::string>{"Temperature unit changed"});
}

// --- time synchronisation ----------------------------------------------------

TEST_F(MultiSampler, TwoCountersOfOneDeviceWaitForAStampAndNeedEqualStamps) {
  // Same serial, so the two counters need stamps. A report counts only once its source has sent a
  // stamp.
  TFakeSource a(0, kCounter, 1000, 7), b(1, kCounter, 1000, 7);
  Sources({&a, &b});
  Sampler.AddDefinition(Def({0, 1}));
  EXPECT_TRUE(Sampler.GetTimeSynchroNeeded(0));
  Report(0, "a0");
  Report(1, "b0");
  EXPECT_TRUE(Out.Lines().empty()) << "no line before both sent a stamp and a report after it";
  Sampler.AddTimeStamp(0, 100);
  Report(0, "a1");
  Sampler.AddTimeStamp(1, 101);
  Report(1, "b1");
  // Stamps 100 and 101 differ, so no line is written.
  EXPECT_TRUE(Out.Lines().empty()) << "ungleiche Zeitstempel";
  Sampler.AddTimeStamp(0, 101);
  Report(0, "a2");
  // After A's 101 matches B's 101, the line pairs the reports made right after the equal stamps:
  // a2 with b1.
  EXPECT_EQ(Out.Lines(), std::vector<std::string>{"a2\tb1"}) << "the reports right after the equal stamps";
  Report(0, "a3");
  EXPECT_EQ(Out.Lines().back(), "a3\tb1");
}

TEST_F(MultiSampler, CountersOfDifferentDevicesAreAlignedByTheirStampCounts) {
  // Different serials and FDifferentDevices: stamps are paired by how many each source has sent.
  // 100 and 5000 are both first stamps, so a1 pairs with b1.
  TFakeSource a(0, kCounter, 1000, 7), b(1, kCounter, 1000, 8);
  Sources({&a, &b});
  auto d = Def({0, 1});
  d->FDifferentDevices = true;
  Sampler.AddDefinition(std::move(d));
  Sampler.AddTimeStamp(0, 100);
  Report(0, "a1");
  Sampler.AddTimeStamp(1, 5000);
  Report(1, "b1");
  ASSERT_EQ(Out.Lines(), std::vector<std::string>{"a1\tb1"}) << "the counters' seconds differ, the counts do not";
  // The next second: A's stamp comes first, so for a moment the counts differ.
  Sampler.AddTimeStamp(0, 101);
  Report(0, "a2");
  EXPECT_EQ(Out.Lines().size(), 1u);
  // Once B's second stamp arrives the counts are equal again and b2 completes the line. A gap this
  // short raises no warning and opens no new file.
  Sampler.AddTimeStamp(1, 5001);
  Report(1, "b2");
  EXPECT_EQ(Out.Lines().back(), "a2\tb2");
  EXPECT_TRUE(Out.Of(TOutEvent::Warning).empty());
  EXPECT_EQ(Out.Of(TOutEvent::NewFile).size(), 1u);
}

TEST_F(MultiSampler, CountsThatStayApartRestartTheFileAtTheNextCommonStampWithOneWarning) {
  TFakeSource a(0, kCounter, 1000, 7), b(1, kCounter, 1000, 8);
  Sources({&a, &b});
  auto d = Def({0, 1}, true);
  d->FDifferentDevices = true;
  Sampler.AddDefinition(std::move(d));
  Sampler.AddTimeStamp(0, 100);
  Report(0, "a1");
  Sampler.AddTimeStamp(1, 5000);
  Report(1, "b1");
  ASSERT_EQ(Out.Lines().size(), 1u);
  // B's stamp of the next second is lost; from then on the counts differ by one.
  Sampler.AddTimeStamp(0, 101);
  Report(0, "a2");
  Report(1, "b2");
  for (int sec = 2; sec <= 4; ++sec) {
    Sampler.AddTimeStamp(0, 100 + sec);
    Report(0, "a" + std::to_string(sec + 1));
    Sampler.AddTimeStamp(1, 5000 + sec);
    Report(1, "b" + std::to_string(sec + 1));
  }
  const auto warnings = Out.Of(TOutEvent::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Log 1: the time stamps of its sources disagree"), std::string::npos) << warnings[0];
  const auto files = Out.Of(TOutEvent::NewFile);
  ASSERT_EQ(files.size(), 2u) << "the file started again";
  EXPECT_NE(files[1].find("#Message:   Time stamps of the sources disagreed"), std::string::npos) << files[1];
  // The new file's lines pair the reports after one common stamp.
  const auto lines = Out.Lines();
  // In the new file, lines pair reports made after one common stamp again, and later seconds pair
  // a6 with b6 without a second warning.
  EXPECT_EQ(lines.back(), "a5\tb5");
  Sampler.AddTimeStamp(0, 105);
  Report(0, "a6");
  Sampler.AddTimeStamp(1, 5005);
  Report(1, "b6");
  EXPECT_EQ(Out.Lines().back(), "a6\tb6");
  EXPECT_EQ(Out.Of(TOutEvent::Warning).size(), 1u);
}

// --- a source that delivers nothing ------------------------------------------

TEST_F(MultiSampler, ASilentSourceCostsTheOthersAMinuteOfReportsAtMostWithOneWarningPerEpisode) {
  TFakeSource a(0, kCounter, 1000), b(1, kSensor, 1000);
  Sources({&a, &b});
  Sampler.AddDefinition(Def({0, 1}));
  // B never reports. A's buffer stops at 60 reports, a minute at 1000 ms, and the other 140 of the
  // 200 are dropped, with one warning for the whole episode.
  for (int i = 0; i < 200; ++i) Report(0, "a" + std::to_string(i));
  EXPECT_EQ(Sampler.BufferedReports(0, ltPhase), 60) << "a minute of A";
  EXPECT_EQ(Sampler.DroppedReports(0), 140);
  auto warnings = Out.Of(TOutEvent::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Log 1: source B delivers nothing"), std::string::npos) << warnings[0];
  // B's first report completes a line with A's latest buffered report, a199.
  Sampler.AddString(1, "b1");
  EXPECT_EQ(Out.Lines(), std::vector<std::string>{"a199\tb1"});
  // B's latest report stands in from now on; a replaced B starts silent again: a second episode.
  TFakeSource newB(1, kSensor, 1000);
  // The replacement B is silent again, so a second episode gives a second warning and the same cap
  // of 60.
  Sources({&a, &newB});
  for (int i = 200; i < 300; ++i) Report(0, "a" + std::to_string(i));
  EXPECT_EQ(Out.Of(TOutEvent::Warning).size(), 2u);
  EXPECT_EQ(Sampler.BufferedReports(0, ltPhase), 60);
}

// --- threads -------------------------------------------------------------------

TEST(MultiSamplerThreads, ReportThreadsAndDefinitionChangesOnTheMainThreadDoNotTripOverEachOther) {
  class TCountingOutput : public TSamplerOutput {
   public:
    void NewFile(int, const TLogDefinition&, const std::vector<std::string>&) override {}
    void WriteLine(int, const std::string&) override { ++Lines; }
    void CloseFile(int, const std::string&) override {}
    void Warning(int, const std::string&) override {}
    std::atomic<int> Lines{0};  // written inside the sampler's lock, read here at the end
  } out;
  // A counter and a sensor: the feeders run at their own pace, so two
  // counters' seconds would drift apart here.
  TFakeSource a(0, kCounter, 1, 3), b(1, kSensor, 1);
  TVEL_MultiSampler sampler(-1);
  sampler.SetOutput(&out);
  std::vector<TSamplerSource*> list{&a, &b};
  sampler.UpdateSessionList(list);
  sampler.AddDefinition(Def({0, 1}));
  std::atomic<bool> stop{false};
  auto feed = [&](int s) {
    const std::array<std::string, 4> text{"v" + std::to_string(s), "", "", ""};
    for (int sec = 0; !stop.load(); ++sec) {
      sampler.AddTimeStamp(s, sec);
      for (int r = 0; r < 100; ++r) sampler.AddStrings(s, ltPhase, text);
      // A status message each second. Definitions added with a header restart their file on it, so
      // files restart while the main thread changes definitions.
      sampler.UpdateSession(s, scStatusMessage, "");
    }
  };
  std::thread ta(feed, 0), tb(feed, 1);
  // The main thread adds, enables or disables, and removes definitions, and resets the source
  // list, while both feeders run.
  for (int i = 0; i < 200; ++i) {
    const int d = sampler.AddDefinition(Def({1, 0}, true));
    sampler.SetEnabled(0, i % 2 == 0);
    sampler.RemoveDefinition(d);
    sampler.UpdateSessionList(list);
  }
  sampler.SetEnabled(0, true);
  const int before = out.Lines.load();
  // Wait on the condition, with a bound, before stopping the feeders.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (out.Lines.load() < before + 10 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  stop = true;
  ta.join();
  tb.join();
  EXPECT_GE(out.Lines.load(), before + 10) << "lines go on after the changes";
}

// --- on the whole road --------------------------------------------------------

namespace e2e {

using namespace std::chrono_literals;

// A session as the sampler sees it; the test knows interval and device, so
// nothing is read from the session while its report thread runs.
class TSessionSource : public TSamplerSource {
 public:
  // The index and interval are fixed at construction and never change while the report threads
  // run.
  TSessionSource(int index, uint32_t intervalMs) : FIndex(index), FInterval(intervalMs) {}
  int SessionIndex() const override { return FIndex; }
  int SessionType() const override { return kCounter; }
  uint32_t IntervalMs() const override { return FInterval; }
  uint32_t GetSerialNumber() const override { return 1; }
  int ChannelCount() const override { return 4; }

 private:
  int FIndex;
  uint32_t FInterval;
};

// Counts the main source's phase reports on their way in, and among them
// those that come while both counters have sent as many time stamps: the two
// simulators keep their own seconds, and between one's stamp and the other's
// the lines wait.
class TCountingLink : public TMultiSamplerLink {
 public:
  explicit TCountingLink(TMultiSamplerLink& to) : FTo(to) {}
  void AddStrings(int sIndex, int aType, const std::array<std::string, 4>& texts) override {
    if (sIndex == 0 && aType == ltPhase) {
      ++MainReports;
      // A report counts as in step when both counters have sent the same number of stamps at the
      // moment it passes through.
      if (FStamps[0].load() == FStamps[1].load()) ++InStepReports;
    }
    FTo.AddStrings(sIndex, aType, texts);
  }
  void AddTimeStamp(int sIndex, int32_t t) override {
    // Only sources 0 and 1 have a stamp counter.
    if (sIndex == 0 || sIndex == 1) ++FStamps[static_cast<size_t>(sIndex)];
    FTo.AddTimeStamp(sIndex, t);
  }
  void UpdateSession(int sIndex, int code, const std::string& text) override { FTo.UpdateSession(sIndex, code, text); }
  std::atomic<int> MainReports{0};
  std::atomic<int> InStepReports{0};
  std::array<std::atomic<int>, 2> FStamps{};

 private:
  TMultiSamplerLink& FTo;
};

class TLockedOutput : public TSamplerOutput {
 public:
  void NewFile(int, const TLogDefinition&, const std::vector<std::string>&) override {}
  // The lock is needed because report threads call WriteLine and Warning while the test thread
  // reads the counts.
  void WriteLine(int, const std::string& line) override {
    std::lock_guard<std::mutex> g(FLock);
    ++FLines;
    // A line counts as bad when it has only one column (no tab) or when it starts with a "-"
    // placeholder.
    if (line.find('\t') == std::string::npos || line.find('-') == 0) ++FBadLines;
  }
  void CloseFile(int, const std::string&) override {}
  void Warning(int, const std::string& text) override {
    std::lock_guard<std::mutex> g(FLock);
    FWarnings.push_back(text);
  }
  int Lines() const {
    std::lock_guard<std::mutex> g(FLock);
    return FLines;
  }
  int BadLines() const {
    std::lock_guard<std::mutex> g(FLock);
    return FBadLines;
  }
  std::vector<std::string> Warnings() const {
    std::lock_guard<std::mutex> g(FLock);
    return FWarnings;
  }

 private:
  // mutable so that the const readers can take the lock.
  mutable std::mutex FLock;
  int FLines = 0;
  int FBadLines = 0;
  std::vector<std::string> FWarnings;
};

TEST(MultiSamplerWithSessions, TwoSimulatedCountersGiveALinePerMainReportWhileTheirStampsAreInStep) {
  sessions_test::TLogCapture log;
  TQueuedUiDispatcher ui;
  TSessionHost host;
  TLockedOutput out;
  TVEL_MultiSampler sampler(log.Id());
  sampler.SetOutput(&out);
  TCountingLink link(sampler);
  // 10 ms for both (rate 3 of the simulator).
  TSessionSource a(0, 10), b(1, 10);
  std::vector<TSamplerSource*> list{&a, &b};
  sampler.UpdateSessionList(list);
  auto def = Def({0, 1});
  // Each simulator keeps its own seconds, so stamps are paired by count.
  def->FDifferentDevices = true;  // two simulators keep their own seconds
  sampler.AddDefinition(std::move(def));

  std::vector<std::unique_ptr<TQZSessionItem>> sessions;
  for (int i = 0; i < 2; ++i) {
    // Both sessions send their reports and stamps through the counting link, which passes them on
    // to the sampler.
    sessions.push_back(std::make_unique<TQZSessionItem>(log.Id(), i, ui, &host, &link));
    sessions.back()->SetOpenParams("DemoData", 8, "", clAqua);
    sessions.back()->SetDemoSetup(4, 0, 3);
    ASSERT_EQ(sessions.back()->OpenDevice(), "");
  }
  auto serveUntil = [&](auto done) { return sessions_test::ServeUntil(ui, done, 20s); };
  // Past the set-up and the first common time stamp.
  ASSERT_TRUE(serveUntil([&] { return out.Lines() >= 50; }));
  const int lines0 = out.Lines();
  const int reports0 = link.MainReports.load();
  const int inStep0 = link.InStepReports.load();
  ASSERT_TRUE(serveUntil([&] { return out.Lines() >= lines0 + 200; }));
  const int lines = out.Lines() - lines0;
  const int reports = link.MainReports.load() - reports0;
  const int inStep = link.InStepReports.load() - inStep0;
  for (auto& s : sessions) s->CloseDevice();
  sessions.clear();

  // The main source sets the pace: never more lines than its reports, and a
  // line for nearly every one that came while the stamps were in step.
  EXPECT_LE(lines, reports + 1);
  EXPECT_GE(lines * 10, inStep * 9) << lines << " lines for " << reports << " reports, " << inStep << " in step";
  EXPECT_EQ(out.BadLines(), 0);
  EXPECT_TRUE(out.Warnings().empty()) << out.Warnings().front();
}

}  // namespace e2e
}  // namespace
