/*
 * Tests for dated, numbered log files, their headers, column titles and stamped lines.
 * TVEL_LogFileOutput keeps one open file per definition index. It picks each file name from the
 * definition's name, the clock's date and the lowest free number. It stamps each line with the
 * local time and reports trouble through a callback, and TVEL_MultiSampler feeds it lines built
 * from its sources. The fixture supplies the clock and the callback, so each test moves time by
 * hand and checks both the files on disk and every message that was told.
 */
#include "logging/VEL_LogFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logging/VEL_MultiSampler.h"
#include "sessions/App_SessionKinds.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// Builds a local time from calendar parts; At(2019, 9, 27, 13, 45, 1, 250) stamps as "190927
// 134501.250", which is two-digit year, month, day, then hours, minutes, seconds and milliseconds.
TLocalTime At(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  return local_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One simple definition for session 0 with a single slot enabled; with AddHeader false, header
// lines are not made for it.
std::unique_ptr<TLogDefinition> MakeDef(const std::string& FileName, int Type, bool AddHeader) {
  TLogEnabledArray e{};
  SetLogEnabled(e, 1, 1, true);
  auto d = std::make_unique<TLogDefinition>(std::make_unique<TSimpleLogDefinition>(0, e, Type));
  d->SetFileName(FileName);
  d->FAddHeder = AddHeader;
  return d;
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops the test when the temporary folder could not be made, so no log file lands in the
    // current folder.
    ASSERT_FALSE(Tmp.path.empty());
    // The name "Freq_AB_1.txt" yields files named "Freq_AB_1_190927_N.txt": the date of Now and a
    // number go before the extension.
    Def = MakeDef((Dir / "Freq_AB_1.txt").string(), 1, false);
  }
  // The files close before the folder goes.
  void TearDown() override { Out.reset(); }
  struct TMessage {
    TLogFileSeverity Severity;
    std::string Text;
  };
  // The output is made on first use, so a test may still change Def or Now before its first call.
  // The clock lambda reads Now at each call, so moving Now moves the stamps and the retry timing.
  // The callback keeps severity and text and drops the leading int.
  TVEL_LogFileOutput& Output() {
    if (!Out)
      Out = std::make_unique<TVEL_LogFileOutput>(
          [this] { return Now; },
          [this](int, TLogFileSeverity s, const std::string& t) { Messages.push_back({s, t}); });
    return *Out;
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> r;
    for (const auto& e : fs::directory_iterator(Dir)) r.push_back(e.path().filename().string());
    // Sorted so that comparisons do not depend on the order in which the directory is listed.
    std::sort(r.begin(), r.end());
    return r;
  }
  std::string File(const std::string& Name) const { return ReadAll(Dir / Name); }

  const vel_test::TTempDir Tmp{"vel_logfile"};
  // A reference into Tmp; it is declared after Tmp, so Tmp is built first.
  const fs::path& Dir = Tmp.Path();
  TLocalTime Now = At(2019, 9, 27, 13, 45, 1, 250);
  std::unique_ptr<TLogDefinition> Def;
  std::unique_ptr<TVEL_LogFileOutput> Out;
  std::vector<TMessage> Messages;
};

// Enabling a definition opens nothing until a line arrives, so toggling it leaves no file; an
// opened file that received no bytes is removed by CloseFile.
TEST_F(LogFile, EnablingAndDisablingBeforeALineLeavesNoFile) {
  {
    TVEL_MultiSampler sampler(0);
    sampler.SetOutput(&Output());
    const int d = sampler.AddDefinition(MakeDef(Def->FileName(), 1, true));
    sampler.SetEnabled(d, false);
    sampler.SetEnabled(d, true);
    sampler.SetEnabled(d, false);
  }
  // A file that was opened but got no byte is deleted on close as well.
  Output().NewFile(0, *Def, {});
  Output().CloseFile(0, "");
  EXPECT_TRUE(Files().empty());
}

// A minimal source: session 0, a counter with one channel, a 1000 ms interval and serial number 7.
class TOneCounter : public TSamplerSource {
 public:
  int SessionIndex() const override { return 0; }
  int SessionType() const override { return stCounter; }
  uint32_t IntervalMs() const override { return 1000; }
  uint32_t GetSerialNumber() const override { return 7; }
  int ChannelCount() const override { return 1; }
};

// The sampler writes the header from the source info and then one line per AddStrings call.
// Session 0 appears as "[A]", and the line is the stamp, a space and the given string. The first
// file of the day is number 1.
TEST_F(LogFile, TheSamplerWritesTheHeaderAndItsLinesInTheFileLayout) {
  TOneCounter source;
  TLogSourceInfo info;
  info.FConnection = "127.0.0.1:5025";
  info.FMode = "Frequency";
  info.FInterval = "1 s";
  info.FScrambler = "off";
  info.FChannelNames = {"Ref"};
  {
    TVEL_MultiSampler sampler(0);
    sampler.SetOutput(&Output());
    sampler.SetSourceInfo([&](int s) { return s == 0 ? &info : nullptr; });
    sampler.AddDefinition(MakeDef(Def->FileName(), 1, true));
    sampler.UpdateSessionList({&source});
    const std::string value(19, ' ');
    sampler.AddStrings(0, 1, {"1" + value + "1.5", "", "", ""});
  }
  EXPECT_EQ(File("Freq_AB_1_190927_1.txt"), "#Filename:  " + Def->FileName() +
                                                "\r\n#Message:   First create\r\n#\r\n#Source:    [A]\r\n"
                                                "#Device:    127.0.0.1:5025\r\n#Mode:      Frequency\r\n"
                                                "#Interval:  1 s\r\n#Scrambler: off\r\n#\r\n#\r\n#\r\n"
                                                "#Channels:        S" +
                                                std::string(17, ' ') + "1:Ref\r\n190927 134501.250 1" +
                                                std::string(19, ' ') + "1.5\r\n");
}

// Each close-and-reopen on one day takes the next number, 1, 2, 3; after number 2 is deleted, the
// next file reuses 2, so the lowest free number is chosen and not one past the highest.
TEST_F(LogFile, RestartsOnOneDayNumberTheFilesAndAFreedNumberIsTakenAgain) {
  for (int i = 0; i < 3; ++i) {
    Output().NewFile(0, *Def, {});
    Output().WriteLine(0, " 0   1.5");
    Output().CloseFile(0, "Restart");
  }
  EXPECT_EQ(Files(), (std::vector<std::string>{"Freq_AB_1_190927_1.txt", "Freq_AB_1_190927_2.txt",
                                               "Freq_AB_1_190927_3.txt"}));
  fs::remove(Dir / "Freq_AB_1_190927_2.txt");
  Output().NewFile(0, *Def, {});
  EXPECT_EQ(Output().FileName(0), (Dir / "Freq_AB_1_190927_2.txt").string());
}

TEST_F(LogFile, AFileHeldByAnotherWriterIsNeitherTruncatedNorShared) {
  const fs::path held = Dir / "Freq_AB_1_190927_1.txt";
  { std::ofstream(held, std::ios::binary) << "theirs"; }
  // An exclusive non-blocking flock on an existing file stands for another writer holding it.
  const int fd = ::open(held.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  Output().NewFile(0, *Def, {"#Message:   First create"});
  ::close(fd);
  // The held file keeps its content and the output moves on to number 2. A second TVEL_LogFile
  // with the same name then skips our open number 2 as well and takes 3.
  EXPECT_EQ(Output().FileName(0), (Dir / "Freq_AB_1_190927_2.txt").string());
  EXPECT_EQ(File("Freq_AB_1_190927_1.txt"), "theirs");
  // A second writer of the same definition name while ours is open.
  TVEL_LogFile other(Def->FileName(), [this] { return Now; });
  ASSERT_TRUE(other.Open({"#"}));
  EXPECT_EQ(other.FFileName, (Dir / "Freq_AB_1_190927_3.txt").string());
}

TEST_F(LogFile, FileNamesWithoutExtensionGetTxt) {
  TVEL_LogFile f((Dir / "Phase").string(), [this] { return Now; });
  // A name with no extension gets ".txt" after the date and number.
  EXPECT_EQ(f.NextFileName(), (Dir / "Phase_190927_1.txt").string());
}

struct TStampCase {
  TLocalTime Time;
  char Sep;
  const char* Expected;
};

TEST(LogTimeStamp, IsSeventeenCharactersWithSeparatorAndThirteenWithout) {
  const TStampCase cases[] = {
      {At(2019, 9, 27, 13, 45, 1, 250), '.', "190927 134501.250"},
      {At(2019, 9, 27, 13, 45, 1, 250), ',', "190927 134501,250"},
      {At(2019, 9, 27, 13, 45, 1, 250), 0, "190927 134501"},
      {At(2001, 1, 2, 0, 0, 0, 7), '.', "010102 000000.007"},
      {At(2099, 12, 31, 23, 59, 59, 999), '.', "991231 235959.999"},
  };
  // The stamp is 17 characters with a separator before the milliseconds, for example "010102
  // 000000.007". With separator 0 the milliseconds are dropped and 13 characters remain.
  for (const auto& c : cases) EXPECT_EQ(VEL_LogTimeStamp(c.Time, c.Sep), c.Expected);
}

// A first line with no decimal separator gets the 13-character stamp. The next line carries ','
// and fixes the separator for the file, so it and later lines get the long stamp with a comma:
// 01.250 plus 500 ms gives ",750". A line starting with '#' is written directly after the stamp
// with no space.
TEST_F(LogFile, AFirstLineWithoutSeparatorHasTheShortStampAndACommaFixesIt) {
  Output().NewFile(0, *Def, {"#"});
  Output().WriteLine(0, " 0   17");
  Now += milliseconds(500);
  Output().WriteLine(0, " 0   1,5");
  Output().WriteLine(0, "# # Source A Header changed #");
  Output().CloseFile(0, "");
  EXPECT_EQ(File("Freq_AB_1_190927_1.txt"),
            "#\r\n"
            "190927 134501 0   17\r\n"
            "190927 134501,750 0   1,5\r\n"
            "190927 134501,750# # Source A Header changed #\r\n");
}

// A line using ',' in a file begun with '.' is not dropped. It opens file number 2, whose header
// copies the given lines and replaces the message with "Floating point format changed".
TEST_F(LogFile, ALineWithAnotherSeparatorBeginsTheNextFileInsteadOfBeingLost) {
  Output().NewFile(0, *Def, {"#Filename:  x", "#Message:   First create", "#"});
  Output().WriteLine(0, " 0   1.5");
  Output().WriteLine(0, " 0   2,5");
  Output().CloseFile(0, "");
  EXPECT_EQ(File("Freq_AB_1_190927_1.txt"), "#Filename:  x\r\n#Message:   First create\r\n#\r\n"
                                            "190927 134501.250 0   1.5\r\n");
  EXPECT_EQ(File("Freq_AB_1_190927_2.txt"), "#Filename:  x\r\n#Message:   Floating point format changed\r\n#\r\n"
                                            "190927 134501,250 0   2,5\r\n");
}

TEST_F(LogFile, ANewDayByTheClockBeginsANewDatedFile) {
  Now = At(2019, 9, 27, 23, 59, 59, 500);
  Output().NewFile(0, *Def, {"#Message:   First create"});
  Output().WriteLine(0, " 0   1.5");
  // NewDay is false until the clock passes midnight; at 00:00:00.250 it turns true. The next
  // NewFile then takes date 190928 with numbering back at 1, and "New Day" fills the empty
  // message.
  EXPECT_FALSE(Output().NewDay(0));
  Now = At(2019, 9, 28, 0, 0, 0, 250);
  ASSERT_TRUE(Output().NewDay(0));
  Output().NewFile(0, *Def, {"#Message:   "});
  Output().WriteLine(0, " 0   2.5");
  Output().CloseFile(0, "");
  EXPECT_EQ(Files(), (std::vector<std::string>{"Freq_AB_1_190927_1.txt", "Freq_AB_1_190928_1.txt"}));
  EXPECT_EQ(File("Freq_AB_1_190928_1.txt"), "#Message:   New Day\r\n190928 000000.250 0   2.5\r\n");
}

// The folder "gone" does not exist, so creation fails and one error is told. Lines at 01.250,
// 01.650 and 02.350 are lost, and the retry at 02.350 fails without a second message.
TEST_F(LogFile, AnUnwritableFolderIsAnErrorOnceRetriesEverySecondAndTellsTheLostLines) {
  Def = MakeDef((Dir / "gone" / "Freq.txt").string(), 1, false);
  Output().NewFile(0, *Def, {"#Message:   First create"});
  Output().WriteLine(0, " 0   1.5");
  Now += milliseconds(400);
  Output().WriteLine(0, " 0   1.5");
  Now += milliseconds(700);  // a retry, still failing
  Output().WriteLine(0, " 0   1.5");
  ASSERT_EQ(Messages.size(), 1u);
  EXPECT_NE(Messages[0].Text.find("cannot create"), std::string::npos) << Messages[0].Text;
  EXPECT_EQ(Messages[0].Severity, lfError);
  EXPECT_EQ(Output().LostLines(0), 3);

  fs::create_directory(Dir / "gone");
  // The clock is now at 02.650, only 300 ms after the last try at 02.350, so no new attempt is
  // made; the empty folder proves it. At 03.650 the retry succeeds, and the four lost lines are
  // told as a warning.
  Now += milliseconds(300);  // too soon after the last try
  Output().WriteLine(0, " 0   1.5");
  EXPECT_TRUE(fs::is_empty(Dir / "gone"));
  Now += seconds(1);
  Output().WriteLine(0, " 0   2.5");
  ASSERT_EQ(Messages.size(), 2u);
  EXPECT_NE(Messages[1].Text.find("4 lines could not be written"), std::string::npos) << Messages[1].Text;
  EXPECT_EQ(Messages[1].Severity, lfWarning) << "writing works again";
  EXPECT_EQ(Output().LostLines(0), 0);
  Output().CloseFile(0, "");
  EXPECT_EQ(Messages.size(), 2u) << "nothing lost since";
  // The lost count replaces the first-create message in the new file's header.
  EXPECT_EQ(ReadAll(Dir / "gone" / "Freq_190927_1.txt"),
            "#Message:   Log file could not be written, 4 lines lost\r\n190927 134503.650 0   2.5\r\n");
}

// The first line goes to the open file, then its folder is removed. At 02.250 the removal is
// noticed and told once as an error. That line and the one at 03.250 are lost. When the folder is
// back, the file at 04.250 begins again at number 1 with a note of the 2 lost lines.
TEST_F(LogFile, AFolderRemovedUnderAnOpenFileIsNoticedAndWritingResumesWhenItIsBack) {
  Def = MakeDef((Dir / "sub" / "Freq.txt").string(), 1, false);
  fs::create_directory(Dir / "sub");
  Output().NewFile(0, *Def, {"#Message:   First create"});
  Output().WriteLine(0, " 0   1.5");
  fs::remove_all(Dir / "sub");
  Now += seconds(1);
  Output().WriteLine(0, " 0   2.5");
  Now += seconds(1);
  Output().WriteLine(0, " 0   3.5");
  ASSERT_EQ(Messages.size(), 1u);
  EXPECT_NE(Messages[0].Text.find("was removed"), std::string::npos) << Messages[0].Text;
  EXPECT_EQ(Messages[0].Severity, lfError);
  EXPECT_EQ(Output().LostLines(0), 2);
  fs::create_directory(Dir / "sub");
  Now += seconds(1);
  Output().WriteLine(0, " 0   4.5");
  ASSERT_EQ(Messages.size(), 2u);
  EXPECT_NE(Messages[1].Text.find("2 lines could not be written"), std::string::npos) << Messages[1].Text;
  Output().CloseFile(0, "");
  EXPECT_EQ(ReadAll(Dir / "sub" / "Freq_190927_1.txt"),
            "#Message:   Log file could not be written, 2 lines lost\r\n190927 134504.250 0   4.5\r\n");
}

// A file size limit fails writes the way a full disk does, without filling one.
class TFileSizeLimit {
 public:
  // The soft RLIMIT_FSIZE caps how large a file may grow. With SIGXFSZ ignored, a write past the
  // cap fails with an error instead of ending the process. The destructor restores both the limit
  // and the old handler.
  explicit TFileSizeLimit(rlim_t Bytes) {
    ::getrlimit(RLIMIT_FSIZE, &FOld);
    FOldHandler = std::signal(SIGXFSZ, SIG_IGN);
    Set(Bytes);
  }
  ~TFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &FOld);
    std::signal(SIGXFSZ, FOldHandler);
  }
  void Set(rlim_t Bytes) {
    rlimit r = FOld;
    // The soft limit may not exceed the hard one, so the requested size is clamped to rlim_max.
    r.rlim_cur = std::min(Bytes, FOld.rlim_max);
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  void Lift() { ::setrlimit(RLIMIT_FSIZE, &FOld); }

 private:
  rlimit FOld{};
  void (*FOldHandler)(int) = nullptr;
};

// With a limit of 0, the line at 01.250 fails and is told once as "cannot write". The retry in a
// new file at 02.750 fails too, giving 2 lost lines. After the limit is restored, the line at
// 04.250 lands in file 2, and the warning tells the 2 lines. No lost-lines note appears because
// this definition has no header lines.
TEST_F(LogFile, AFullDiskIsAnErrorOnceCountsTheLinesAndGoesOnInTheNextFile) {
  Output().NewFile(0, *Def, {});
  Output().WriteLine(0, " 0   1.5");
  {
    TFileSizeLimit full(0);
    Output().WriteLine(0, " 0   2.5");
    Now += milliseconds(1500);
    Output().WriteLine(0, " 0   3.5");  // retried in a new file, which fails as well
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_NE(Messages[0].Text.find("cannot write"), std::string::npos) << Messages[0].Text;
    EXPECT_EQ(Messages[0].Severity, lfError);
    EXPECT_EQ(Output().LostLines(0), 2);
  }
  Now += milliseconds(1500);
  Output().WriteLine(0, " 0   4.5");
  Output().CloseFile(0, "");
  ASSERT_EQ(Messages.size(), 2u);
  EXPECT_NE(Messages[1].Text.find("2 lines could not be written"), std::string::npos) << Messages[1].Text;
  EXPECT_EQ(Files(), (std::vector<std::string>{"Freq_AB_1_190927_1.txt", "Freq_AB_1_190927_2.txt"}));
  EXPECT_EQ(File("Freq_AB_1_190927_1.txt"), "190927 134501.250 0   1.5\r\n");
  EXPECT_EQ(File("Freq_AB_1_190927_2.txt"), "190927 134504.250 0   4.5\r\n");
}

TEST_F(LogFile, AFullDiskInTheMiddleOfALineLeavesTheFileEndingInItsLastWholeLine) {
  Output().NewFile(0, *Def, {"#Message:   First create"});
  Output().WriteLine(0, " 0   1.5");
  {
    // The next line is 27 bytes (a 17-character stamp, " 0   2.5" and CR LF), so a cap 20 bytes
    // past the current size cuts it in the middle.
    TFileSizeLimit full(fs::file_size(Output().FileName(0)) + 20);
    Output().WriteLine(0, " 0   2.5");
  }
  Now += seconds(2);
  Output().WriteLine(0, " 0   3.5");
  Output().CloseFile(0, "");
  // The cut line is removed from file 1; after two seconds the next line opens file 2, whose
  // header notes the single lost line.
  EXPECT_EQ(File("Freq_AB_1_190927_1.txt"), "#Message:   First create\r\n190927 134501.250 0   1.5\r\n");
  EXPECT_EQ(File("Freq_AB_1_190927_2.txt"),
            "#Message:   Log file could not be written, 1 lines lost\r\n190927 134503.250 0   3.5\r\n");
}

// A line here is 27 bytes. A cut of 1 falls inside the stamp, 17 falls just after it, and 26 keeps
// everything but the LF. In each case WriteText fails, the file is truncated back to its last
// whole line, and the next write continues in the same file.
TEST_F(LogFile, AWriteCutShortIsTakenBackAndTheFileGoesOnAfterItsLastWholeLine) {
  const std::string header = "#Message:   First create\r\n";
  const std::string first = "190927 134501.250 0   1.5";
  // Into the stamp, just after it, and all but the LF of the CR LF.
  for (const uintmax_t cut : {1u, 17u, 26u}) {
    SCOPED_TRACE(cut);
    TVEL_LogFile f((Dir / ("Cut" + std::to_string(cut) + ".txt")).string(), [this] { return Now; });
    ASSERT_TRUE(f.Open({"#Message:   First create"}));
    ASSERT_TRUE(f.WriteText(first));
    {
      TFileSizeLimit full(fs::file_size(f.FFileName) + cut);
      EXPECT_FALSE(f.WriteText("190927 134502.250 0   2.5"));
    }
    EXPECT_EQ(ReadAll(f.FFileName), header + first + "\r\n");
    // Once there is room again, no gap and no rest of the broken line.
    ASSERT_TRUE(f.WriteText("190927 134503.250 0   3.5"));
    f.Close();
    EXPECT_EQ(ReadAll(f.FFileName), header + first + "\r\n190927 134503.250 0   3.5\r\n");
  }
}

// A plain file named "logs" blocks the folder for good. One line per second for 151 seconds gives
// 151 lost lines, told at 61 and 121 (once a minute after the first error) and at 151 when the
// sampler closes the file. Every message stays an error because writing never recovers.
TEST_F(LogFile, AFolderThatNeverComesBackTellsTheLostLinesEveryMinuteAndWhenTheFileCloses) {
  { std::ofstream(Dir / "logs") << "a file where the folder should be"; }
  TOneCounter source;
  {
    TVEL_MultiSampler sampler(0);
    sampler.SetOutput(&Output());
    sampler.AddDefinition(MakeDef((Dir / "logs" / "Freq.txt").string(), 1, false));
    sampler.UpdateSessionList({&source});
    const std::string value(19, ' ');
    for (int i = 0; i <= 150; ++i) {
      sampler.AddStrings(0, 1, {"1" + value + "1.5", "", "", ""});
      Now += seconds(1);
    }
    EXPECT_EQ(Output().LostLines(0), 151);
  }
  ASSERT_FALSE(Messages.empty());
  EXPECT_NE(Messages[0].Text.find("cannot create"), std::string::npos) << Messages[0].Text;
  std::vector<std::string> told;
  for (const auto& m : Messages) {
    EXPECT_EQ(m.Severity, lfError) << m.Text;
    if (&m != &Messages[0]) told.push_back(m.Text);
  }
  EXPECT_EQ(told, (std::vector<std::string>{"Log 1: 61 lines could not be written",
                                            "Log 1: 121 lines could not be written",
                                            "Log 1: 151 lines could not be written"}));
}

// The run repeats with the file closed first and with the output destroyed while it is still open.
// Either way the 2 lost lines are told exactly once, after the creation error.
TEST_F(LogFile, TheLostLinesAreToldOnceWhenTheFileClosesAndAlsoWhenTheOutputGoesFirst) {
  { std::ofstream(Dir / "logs") << "a file where the folder should be"; }
  Def = MakeDef((Dir / "logs" / "Freq.txt").string(), 1, false);
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "file closed" : "output destroyed");
    Messages.clear();
    Output().NewFile(0, *Def, {});
    Output().WriteLine(0, " 0   1.5");
    Output().WriteLine(0, " 0   2.5");
    if (closed) Output().CloseFile(0, "");
    Out.reset();
    ASSERT_EQ(Messages.size(), 2u);
    EXPECT_EQ(Messages[1].Text, "Log 1: 2 lines could not be written");
    EXPECT_EQ(Messages[1].Severity, lfError);
  }
}

// Right-aligns s in a field w characters wide; callers keep s no longer than w.
std::string Pad(const std::string& s, size_t w) { return std::string(w - s.size(), ' ') + s; }

// Session 0 is the counter "[A: Lab counter]" and session 1 the sensor "[B]". Multipliers are
// written with the ',' separator passed in, so -0.5 becomes "-0,5". The sensor's empty mode still
// yields a bare "#" line, so both blocks keep the same line positions. Counter titles are 22 wide;
// the sensor title is 26 wide after its " S".
TEST(LogHeader, DescribesACounterWithItsLinearCombinationsAndASensor) {
  TLogEnabledArray c{};
  SetLogEnabled(c, 1, 1, true);
  SetLogEnabled(c, 1, 2, true);
  SetLogEnabled(c, 2, 1, true);  // the second combination is on in the session but not logged
  SetLogEnabled(c, 3, 2, true);
  TLogDefinition def(std::make_unique<TSimpleLogDefinition>(0, c, 1));
  TLogEnabledArray t{};
  SetLogEnabled(t, 1, 1, true);
  SetLogEnabled(t, 3, 1, true);
  def.AddDefinition(std::make_unique<TSimpleLogDefinition>(1, t, 0));
  def.SetFileName("/logs/Freq.txt");

  TLogSourceInfo counter;
  counter.FFriendlyName = "Lab counter";
  counter.FConnection = "/dev/ttyUSB0";
  counter.FMode = "Frequency";
  counter.FInterval = "1 s";
  counter.FScrambler = "off";
  counter.FChannelNames = {"Ref", "DUT", "Spare"};
  counter.FFdiCount = 2;
  counter.FLinCombEnabled = {true, true};
  counter.FLinCombName = {"Diff", "Sum"};
  counter.FLinCombMultipliers = {std::vector<double>{1, -0.5, 2.25}, std::vector<double>{1, 1, 1}};
  TLogSourceInfo sensor;
  sensor.FCounter = false;
  sensor.FConnection = "127.0.0.1:161";
  sensor.FInterval = "10 s";
  sensor.FChannelNames = {"Temp"};
  sensor.FFdiCount = 3;  // sensors have no FDI columns whatever they say
  const TLogSourceLookup lookup = [&](int s) { return s == 0 ? &counter : s == 1 ? &sensor : nullptr; };

  const std::vector<std::string> expected = {
      "#Filename:  /logs/Freq.txt",
      "#Message:   First create",
      "#",
      "#Source:    [A: Lab counter]",
      "#Device:    /dev/ttyUSB0",
      "#Mode:      Frequency",
      "#Interval:  1 s",
      "#Scrambler: off",
      "#LinComb1:  1  -0,5  2,25  ",
      "#",
      "#",
      "#Source:    [B]",
      "#Device:    127.0.0.1:161",
      "#",
      "#Interval:  10 s",
      "#",
      "#",
      "#",
      "#",
      "#Channels:        S  FDI2   " + Pad("1:Ref", 22) + Pad("2:DUT", 22) + Pad("LC1:Diff", 22) + " S" +
          Pad("1:Temp", 26),
  };
  EXPECT_EQ(VEL_LogHeaderLines(def, "First create", lookup, ','), expected);
  // With FAddHeder off, no header lines are made at all, not even the file name.
  def.FAddHeder = false;
  EXPECT_TRUE(VEL_LogHeaderLines(def, "First create", lookup, ',').empty());
}

struct TTitleCase {
  std::string Name;
  std::string Expected;
};

// A column title is 22 characters. "Reference" becomes "1:Reference" padded with 11 spaces. A
// 21-character name would pass 22 with the "1:" prefix, so it goes in bare with a single leading
// space. A 30-character name is cut to its first 22.
TEST(LogColumnTitles, ChannelNamesArePrefixedWhenShortAndCutWhenLong) {
  const TTitleCase cases[] = {
      {"Reference", std::string(11, ' ') + "1:Reference"},
      {"ABCDEFGHIJKLMNOPQRSTU", " ABCDEFGHIJKLMNOPQRSTU"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ1234", "ABCDEFGHIJKLMNOPQRSTUV"},
      // Widths count characters: "Ä" is one, and a cut never splits it.
      {"Kanal_\xC3\x84" "b1", std::string(11, ' ') + "1:Kanal_\xC3\x84" "b1"},
      {"\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84"
       "\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84",
       "\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84"
       "\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84"},
  };
  TLogEnabledArray e{};
  SetLogEnabled(e, 1, 1, true);
  TLogDefinition def(std::make_unique<TSimpleLogDefinition>(0, e, 1));
  for (const auto& c : cases) {
    TLogSourceInfo src;
    src.FChannelNames = {c.Name};
    EXPECT_EQ(VEL_LogColumnTitles(def, [&](int) { return &src; }), "#Channels:        S" + c.Expected) << c.Name;
  }
}

TEST(LogLineParts, CopyTheEnabledPiecesAndDashesForAMissingReport) {
  TLogEnabledArray e{};
  SetLogEnabled(e, 1, 2, true);
  SetLogEnabled(e, 2, 1, true);
  SetLogEnabled(e, 3, 2, true);
  const TSimpleLogDefinition simple(0, e, 3);  // raw data: 16 wide
  const std::string a = std::string(15, ' ') + "1";
  const std::string b = std::string(15, ' ') + "2";
  std::string line;
  // The line is built from the enabled pieces of the three given strings: a count field, one FDI
  // field and two 16-wide raw values.
  VEL_AppendLogPart(line, simple, "1" + a + b, b + a, "     FDI1     FDI2 x");
  EXPECT_EQ(line, " 1     FDI2" + b + b);
  line.clear();
  VEL_AppendLogPlaceholder(line, simple, true, 2, 2);
  // The placeholder keeps each width with dashes: " 1" becomes " -", the 9-wide "     FDI2"
  // becomes " --------", and each 16-wide value becomes a space and 15 dashes.
  EXPECT_EQ(line, " - --------" + (" " + std::string(15, '-')) + (" " + std::string(15, '-')));
}

}  // namespace
