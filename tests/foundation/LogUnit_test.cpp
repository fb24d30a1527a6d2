/*
 * Exercises the logger library through its numbered-id functions and checks the files it writes,
 * line by line. A fixture gives each test its own temporary folder and records every id it makes,
 * so TearDown can close each file before the folder goes. The read helpers split a file on CR LF,
 * check each line's 22-column prefix of time and thread, and return the text after it. The tests
 * cover blanking of repeated times and threads, append and new-line joining, header and closing
 * lines, ring, create-new and unlimited size limits, the exception ring, the id registry and
 * finalization at process exit.
 */
#include "foundation/LogUnit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "support/TempDir.h"

namespace fs = std::filesystem;

// Global, so that its demangled name is plain.
class ELogTestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace {

// A row of stars; the overwrite banner and the last rows of a ring file are built from it.
const std::string kStars(57, '*');

// One parsed line: time and thread are either filled in or all spaces, and text is everything
// after the 22-character prefix.
struct TLine {
  std::string time;    // 12 columns
  std::string thread;  // 8 columns
  std::string text;
};

// Splits one line into its columns; false when the 22-column prefix is malformed.
// The regex sees only the prefix: the library's matcher recurses per character.
bool ParseLine(const std::string& line, TLine& out) {
  // The prefix is a 12-character HH:MM:SS.mmm time or 12 spaces, a space, 8 upper-case hex digits
  // or 8 spaces, and a final space: 12 + 1 + 8 + 1 = 22.
  static const std::regex re(R"(^(\d\d:\d\d:\d\d\.\d\d\d| {12}) ([0-9A-F]{8}| {8}) $)");
  std::smatch m;
  // substr on a line shorter than 22 returns the whole line, which then fails the match, so a
  // short line counts as malformed instead of throwing.
  const std::string prefix = line.substr(0, 22);
  if (!std::regex_match(prefix, m, re)) return false;
  out = {m[1], m[2], line.substr(22)};
  // A CR or LF left in the text means the line was not cut at a CR LF pair, as with a bare LF, so
  // the line is rejected.
  return out.text.find_first_of("\r\n") == std::string::npos;
}

// Binary mode keeps the CR LF pairs intact for SplitCrLf.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Lines of a CR LF file; a bare LF inside a line stays part of it and fails ParseLine.
std::vector<std::string> SplitCrLf(const std::string& content) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Each pass cuts up to the next CR LF and resumes two bytes past it; "a\r\nb\r\n" gives "a" and
  // "b", and start ends at 6.
  for (size_t p; (p = content.find("\r\n", start)) != std::string::npos; start = p + 2)
    lines.push_back(content.substr(start, p - start));
  // A trailing piece without CR LF is kept, so an unterminated last line shows up; a file ending
  // in CR LF adds no empty entry.
  if (start < content.size()) lines.push_back(content.substr(start));
  return lines;
}

// The thread column's format: eight zero-padded upper-case hex digits, so 4660 gives 00001234; the
// ninth byte holds the terminator.
std::string Hex8(uint32_t v) {
  char b[9];
  snprintf(b, sizeof b, "%08X", v);
  return b;
}

// Local milliseconds of the day, to compare with the printed time column.
int64_t LocalMsOfDay() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t;
  localtime_r(&ts.tv_sec, &t);
  // At 13:05:07 and 250 ms: ((13*60+5)*60+7)*1000+250 = 47107250.
  return ((t.tm_hour * 60 + t.tm_min) * 60 + t.tm_sec) * 1000LL + ts.tv_nsec / 1000000;
}

// Reads hours at 0, minutes at 3, seconds at 6 and milliseconds at 9; "13:05:07.250" gives
// 47107250, the same scale as LocalMsOfDay.
int64_t ParsedMsOfDay(const std::string& time) {
  return ((std::stoi(time.substr(0, 2)) * 60 + std::stoi(time.substr(3, 2))) * 60 +
          std::stoi(time.substr(6, 2))) *
             1000LL +
         std::stoi(time.substr(9, 3));
}

// Fixture for tests that write files; loggers made with NewLog are closed in TearDown.
class LogTest : public ::testing::Test {
 protected:
  // With an empty path, Path would build names at the root of the file system.
  void SetUp() override { ASSERT_FALSE(dir_.path.empty()); }

  // The files close before the folder goes.
  void TearDown() override {
    for (int id : ids_) {
      // An empty name closes the file; saving is switched off as well for each id.
      LogSetFileName(id, "");
      LogSetSaveEnabled(id, false);
    }
  }

  // A fresh logger; the fixture closes its file at the end.
  int NewLog() {
    // Ids come from one registry shared by the whole process, so the tests never assume a
    // particular value.
    const int id = LogNewId();
    ids_.push_back(id);
    return id;
  }

  std::string Path(const std::string& name) const { return dir_.path + "/" + name; }

  // The lines of a file, each checked for the prefix layout.
  std::vector<TLine> ReadLines(const std::string& path) {
    std::vector<TLine> out;
    for (const auto& raw : SplitCrLf(ReadFile(path))) {
      TLine l;
      // EXPECT rather than ASSERT: a malformed line is reported but still kept, so the indices
      // used later still match the file.
      EXPECT_TRUE(ParseLine(raw, l)) << "malformed line: [" << raw << "]";
      out.push_back(l);
    }
    return out;
  }

  std::vector<std::string> Texts(const std::string& path) {
    std::vector<std::string> t;
    for (auto& l : ReadLines(path)) t.push_back(l.text);
    return t;
  }

  // The regex must match the whole file name, not the path, and only the top level of the folder
  // is searched.
  std::vector<std::string> FilesMatching(const std::string& pattern) const {
    std::vector<std::string> found;
    const std::regex re(pattern);
    for (auto& e : fs::directory_iterator(dir_.path))
      if (std::regex_match(e.path().filename().string(), re)) found.push_back(e.path().string());
    return found;
  }

  vel_test::TTempDir dir_{"logunit_test"};
  std::vector<int> ids_;
};

// --- line layout ------------------------------------------------------------

TEST_F(LogTest, BurstFromOneThreadShowsTimeAndThreadOnlyWhenTheyChange) {
  const int id = NewLog();
  const std::string file = Path("burst.txt");
  LogSetFileName(id, file);
  // A name that opens turns the logger on; everything below relies on the file really being
  // written.
  ASSERT_TRUE(LogIsEnabled(id));
  // Each line's time lies between the clock read before and after it. The
  // burst covers at least a few milliseconds so that several times print.
  struct Window {
    int64_t from, to;
  };
  std::vector<Window> windows;
  const int64_t start = LocalMsOfDay();
  // At least 2000 lines, and more until the last line started 5 ms after the start, so the
  // millisecond column changes often enough for both shown and blank times to appear.
  for (int i = 0; i < 2000 || windows.back().from - start < 5; ++i) {
    const int64_t from = LocalMsOfDay();
    LogIt(id, "burst " + std::to_string(i));
    windows.push_back({from, LocalMsOfDay()});
  }
  LogSetFileName(id, "");
  // Times are milliseconds of the day, so a run across midnight wraps to small numbers and the
  // window checks could not hold.
  if (windows.back().to < start) GTEST_SKIP() << "ran across midnight";

  const auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), windows.size() + 3);  // two header lines, the burst, the closing line
  // The first header line carries this thread's id; every burst line comes from the same thread
  // and so blanks the column.
  EXPECT_EQ(lines[0].thread, Hex8(static_cast<uint32_t>(gettid())));
  ASSERT_NE(lines[0].time.front(), ' ') << "a new file starts with the time";
  int64_t lastShown = ParsedMsOfDay(lines[0].time);
  // The second header line shows its own time if the millisecond changed after the first.
  if (lines[1].time.front() != ' ') lastShown = ParsedMsOfDay(lines[1].time);
  int shown = 0, blank = 0;
  for (size_t i = 0; i < windows.size(); ++i) {
    const TLine& l = lines[2 + i];
    EXPECT_EQ(l.text, "burst " + std::to_string(i));
    EXPECT_EQ(l.thread, std::string(8, ' ')) << "line " << i;
    const Window w = windows[i];
    // A blank time keeps the last shown one, so that time must lie inside this line's window: for
    // a window of [10, 11], a last shown 10 passes and 9 fails.
    if (l.time.front() == ' ') {
      ++blank;
      EXPECT_TRUE(lastShown >= w.from && lastShown <= w.to)
          << "line " << i << " blanks a time it was not written at";
      continue;
    }
    ++shown;
    const int64_t t = ParsedMsOfDay(l.time);
    EXPECT_TRUE(t >= w.from && t <= w.to) << l.time << " line " << i;
    EXPECT_NE(t, lastShown) << "a repeated time must be blank, line " << i;
    lastShown = t;
  }
  // Both counts must be positive, or the test proves nothing about the blanking rule.
  EXPECT_GT(shown, 0);
  EXPECT_GT(blank, 0);
}

TEST_F(LogTest, AppendNewLineAndErrorLayout) {
  struct Case {
    const char* name;
    std::vector<std::string> ops;  // "I:x" LogIt, "E:x" LogError, "A:x" LogAppend, "N" LogNewLine
    std::vector<std::string> texts;
  };
  // Expected texts leave out the two header lines and the closing line. An open append ends at the
  // next full line, at an error line or at close, and a second new line adds nothing.
  const Case cases[] = {
      {"appends join one line", {"A:a", "A:b", "I:c"}, {"ab", "c"}},
      {"new line ends an append once", {"I:a", "A:b", "N", "N", "I:c"}, {"a", "b", "c"}},
      {"new line after a full line adds nothing", {"I:a", "N", "I:b"}, {"a", "b"}},
      {"error after append", {"A:x", "A:", "E:y"}, {"x", "ERROR: y"}},
      {"empty text", {"I:", "A:", "I:z"}, {"", "", "z"}},
      {"append open at close", {"I:a", "A:b"}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = NewLog();
    // The id in the name gives each case its own file.
    const std::string file = Path(std::string("layout") + std::to_string(id) + ".txt");
    LogSetFileName(id, file);
    for (const auto& op : c.ops) {
      // Ops without payload get an empty argument; "I:" has size 2, so it logs an empty line.
      const std::string arg = op.size() > 2 ? op.substr(2) : "";
      switch (op[0]) {
        case 'I': LogIt(id, arg); break;
        case 'E': LogError(id, arg); break;
        case 'A': LogAppend(id, arg); break;
        case 'N': LogNewLine(id); break;
      }
    }
    LogSetFileName(id, "");
    auto texts = Texts(file);
    ASSERT_GE(texts.size(), 3u);
    EXPECT_TRUE(texts.back().starts_with("Log file closed, ")) << texts.back();
    // Cuts the two header lines off the front and the closing line off the back.
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 2, texts.end() - 1), c.texts);
  }
}

TEST_F(LogTest, LineLongerThanTheWriteBufferStaysWhole) {
  const int id = NewLog();
  const std::string file = Path("long.txt");
  LogSetFileName(id, file);
  // Each 200000-character text must come out as one line, not split across buffer writes.
  const std::string big(200000, 'x');
  LogIt(id, "before");
  LogAppend(id, big);
  LogAppend(id, "!");
  LogIt(id, big);
  LogIt(id, "after");
  LogSetFileName(id, "");
  const auto texts = Texts(file);
  // Two headers, before, the joined append, the big line, after and the closing line make 7.
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_EQ(texts[2], "before");
  EXPECT_EQ(texts[3], big + "!");
  EXPECT_EQ(texts[4], big);
  EXPECT_EQ(texts[5], "after");
}

// --- limits and opening -------------------------------------------------------

TEST(LogLimits, SetLimitValues) {
  struct Case {
    TLogLimitType type;
    uint32_t size, limit;
  };
  // A limited type with size 0 falls back to 20971520 bytes (20 MiB); logUnlimited reports 0 for
  // both sizes given; any other size is kept as given.
  const Case cases[] = {
      {logOverwrite, 0, 20971520}, {logCreateNew, 0, 20971520}, {logUnlimited, 5000, 0},
      {logUnlimited, 0, 0},        {logOverwrite, 1234, 1234},  {logCreateNew, 1, 1},
  };
  for (const auto& c : cases) {
    TLogger l;
    l.SetLimit(c.type, c.size);
    EXPECT_EQ(l.LogSizeLimit(), c.limit) << LogLimitTypeName(c.type) << " " << c.size;
    EXPECT_EQ(l.LogLimitType(), c.type);
  }
  EXPECT_EQ(LogLimitTypeName(logCreateNew), "logCreateNew");
  // A value outside the enumeration prints as its number.
  EXPECT_EQ(LogLimitTypeName(7), "7");
}

TEST_F(LogTest, HeaderLinesNameFileIdAndLimits) {
  const int id = NewLog();
  const std::string file = Path("header.txt");
  LogSetLimit(id, logOverwrite, 0);
  LogSetFileName(id, file);
  EXPECT_EQ(LogGetFileName(id), file);
  // Flush puts the buffered header lines on disk so the file can be read while it is still open.
  LogGetLogger(id)->Flush();
  const auto texts = Texts(file);
  LogSetFileName(id, "");
  EXPECT_EQ(LogGetFileName(id), "");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_TRUE(texts[0].ends_with(" Log file opened: " + file)) << texts[0];
  EXPECT_GT(texts[0].size(), (" Log file opened: " + file).size()) << "date and time in front";
  // The limit of 0 shows up here as the 20971520 default.
  EXPECT_EQ(texts[1], "ID=" + std::to_string(id) + ", SizeLimit=20971520, Type=logOverwrite");
}

TEST_F(LogTest, SameNameReopensOnlyAfterChangedLimits) {
  const int id = NewLog();
  const std::string file = Path("same.txt");
  LogSetFileName(id, file);
  LogIt(id, "first");

  LogSetFileName(id, file);  // nothing changed: the file stays open
  LogSetLimit(id, logUnlimited, 777);  // still unlimited with limit 0: no change
  LogSetFileName(id, file);
  // A real change of limits, which takes effect only when the name is set again.
  LogSetLimit(id, logOverwrite, 100000);
  LogIt(id, "second");  // the new limits wait for the next name
  LogSetFileName(id, "");
  auto texts = Texts(file);
  // Still one file: two headers, first, second and the closing line.
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[2], "first");
  EXPECT_EQ(texts[3], "second");

  LogSetFileName(id, file);
  LogIt(id, "third");
  LogSetLimit(id, logOverwrite, 200000);
  LogSetFileName(id, file);  // reopened, and so emptied
  LogIt(id, "fourth");
  LogGetLogger(id)->Flush();  // read before the ring file's closing banner
  texts = Texts(file);
  // Only the new headers and fourth remain, because the reopen started the file over.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1], "ID=" + std::to_string(id) + ", SizeLimit=200000, Type=logOverwrite");
  EXPECT_EQ(texts[2], "fourth");

  // logCreateNew opens a new time-stamped file and leaves the old one alone.
  LogSetFileName(id, "");
  const std::string plain = Path("plain.txt");
  LogSetLimit(id, logUnlimited, 0);
  LogSetFileName(id, plain);
  LogIt(id, "kept");
  LogSetLimit(id, logCreateNew, 0);
  // Under logCreateNew, setting the same name again moves the logger to a name with two digit
  // groups, of eight and six digits, before the extension.
  LogSetFileName(id, plain);
  const std::string stamped = LogGetFileName(id);
  EXPECT_TRUE(std::regex_match(stamped, std::regex(Path(R"(plain_\d{8}_\d{6}\.txt)"))))
      << stamped;
  LogSetFileName(id, "");
  texts = Texts(plain);
  // The plain file was closed normally when the logger moved on: two headers, kept and its closing
  // line.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[2], "kept");
  EXPECT_TRUE(texts[3].starts_with("Log file closed, "));
}

TEST_F(LogTest, OpenFailureLeavesLoggerOffWithMessage) {
  // Mode 0555 makes the folder readable and enterable but not writable, so creating x.txt inside
  // it fails for a normal user.
  ASSERT_EQ(mkdir(Path("readonly").c_str(), 0555), 0);
  struct Case {
    const char* what;
    std::string name;
  };
  const Case cases[] = {
      {"missing folder", Path("missing/x.txt")},
      {"read-only folder", Path("readonly/x.txt")},
      {"name of a folder", dir_.path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (geteuid() == 0 && c.name == Path("readonly/x.txt")) continue;  // root writes anyway
    const int id = NewLog();
    LogSetFileName(id, c.name);
    EXPECT_FALSE(LogIsEnabled(id));
    // Every kind of failure gives the same message, built from the name as given.
    EXPECT_EQ(LogGetErrorMsg(id), "Logfile not created: " + c.name);
    EXPECT_EQ(LogGetFileName(id), "");
    EXPECT_EQ(LogGetLogger(id)->LogFileName(), "") << "a failed name is forgotten";
    // Logging while off is accepted and writes nothing.
    LogIt(id, "goes nowhere");

    // A good name afterwards turns the logger back on and clears the message.
    LogSetFileName(id, Path("fine.txt"));
    EXPECT_TRUE(LogIsEnabled(id));
    EXPECT_EQ(LogGetErrorMsg(id), "");
    LogSetFileName(id, "");
  }
  EXPECT_FALSE(fs::exists(Path("readonly/x.txt")));
}

TEST_F(LogTest, WriteFailureTurnsLoggingOffAndLinesGoToTheRing) {
  // /dev/full opens normally but fails every write for lack of space, which gives a write failure
  // without filling a real disk.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const int id = NewLog();
  LogSetSaveEnabled(id, true);
  LogSetSavePath(id, dir_.path);
  LogSetFileName(id, "/dev/full");
  ASSERT_TRUE(LogIsEnabled(id));
  LogError(id, "cannot be written");  // errors are written at once, and fail here
  EXPECT_FALSE(LogIsEnabled(id));
  EXPECT_EQ(LogGetErrorMsg(id), "") << "a write failure is silent";
  // With the file off, plain lines go to the in-memory ring, which the exception call below writes
  // out.
  LogIt(id, "into the ring");
  ELogTestError e("late");
  LogException(id, "after the failure", &e);
  const auto files = FilesMatching(R"(ExceptionLog_.*\.txt)");
  ASSERT_EQ(files.size(), 1u);
  const auto texts = Texts(files[0]);
  // The ring line plus the ERROR, EXCEP and STACK lines; the error that failed to write is not
  // among them.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "into the ring");
}

// --- size limit ------------------------------------------------------------------

TEST_F(LogTest, OverwriteKeepsFileNearLimitAndEndsDataAtBanner) {
  const int id = NewLog();
  const std::string file = Path("ring.txt");
  constexpr uint32_t kLimit = 4000;
  LogSetLimit(id, logOverwrite, kLimit);
  LogSetFileName(id, file);
  // Each line is 33 characters of text, 22 of prefix and 2 of CR LF, so 57 bytes; 700 lines come
  // to 39900 bytes, about ten passes over a 4000-byte ring.
  constexpr int kLines = 700;
  for (int i = 0; i < kLines; ++i) {
    char t[64];
    snprintf(t, sizeof t, "ring line %05d with some payload", i);
    LogIt(id, t);
  }
  LogAppend(id, "open end");
  LogSetFileName(id, "");

  const std::string content = ReadFile(file);
  // Limit, one line beyond it, the limit notice, and the banner of about 300 bytes.
  EXPECT_GE(content.size(), kLimit);
  EXPECT_LE(content.size(), kLimit + 700);

  // Two star rows framed by CR LF mark where the newest pass ends; everything before them was
  // written from the top of the file.
  const std::string banner = "\r\n" + kStars + "\r\n" + kStars + "\r\n";
  const size_t at = content.find(banner);
  ASSERT_NE(at, std::string::npos);
  std::vector<TLine> newest;
  for (const auto& raw : SplitCrLf(content.substr(0, at))) {
    TLine l;
    ASSERT_TRUE(ParseLine(raw, l)) << raw;
    newest.push_back(l);
  }
  ASSERT_GE(newest.size(), 3u);
  // The newest pass begins with the overwrite notice.
  EXPECT_TRUE(newest[0].text.starts_with("Log file overwritten: " + file + ", ")) << newest[0].text;
  EXPECT_NE(newest[0].time.front(), ' ') << "the top of the ring shows the time again";
  EXPECT_NE(newest[0].thread.front(), ' ') << "and the thread";
  EXPECT_EQ(newest.back().text, "open end") << "the banner ends an open line first";
  // With n lines before the banner, line i holds number kLines - n + 1 + i, so the line just
  // before open end (i = n - 2) is 699.
  for (size_t i = 1; i + 1 < newest.size(); ++i) {
    char t[64];
    snprintf(t, sizeof t, "ring line %05d with some payload",
             static_cast<int>(kLines - newest.size() + 1 + i));
    EXPECT_EQ(newest[i].text, t);
  }
  // Then come the closing line and two more star rows; older data past them is left unchecked.
  const auto tail = SplitCrLf(content.substr(at + banner.size()));
  ASSERT_GE(tail.size(), 3u);
  TLine closed;
  ASSERT_TRUE(ParseLine(tail[0], closed));
  EXPECT_TRUE(closed.text.starts_with("Log file closed, ")) << tail[0];
  EXPECT_EQ(tail[1], kStars);
  EXPECT_EQ(tail[2], kStars);
}

TEST_F(LogTest, OverwriteCutsWhatALongerPassLeftBehind) {
  const int id = NewLog();
  const std::string file = Path("cut.txt");
  constexpr uint32_t kLimit = 4000;
  LogSetLimit(id, logOverwrite, kLimit);
  LogSetFileName(id, file);
  for (int i = 0; i < 3; ++i) LogIt(id, std::string(1500, 'L'));  // ends far beyond the limit
  // 300 short lines of about 33 bytes each come to roughly 9900 bytes, enough for further passes
  // that overwrite the long lines.
  for (int i = 0; i < 300; ++i) LogIt(id, "short " + std::to_string(i));
  LogGetLogger(id)->Flush();
  // The last pass ended one short line and the limit notice past the limit, and
  // the file was cut there.
  EXPECT_LE(fs::file_size(file), kLimit + 200);
  // No run of 100 L's remains, so the long lines, including the tail past the limit, were
  // overwritten or cut off.
  EXPECT_EQ(ReadFile(file).find(std::string(100, 'L')), std::string::npos);
}

TEST_F(LogTest, CreateNewDeletesOnlyFilesWithoutErrors) {
  for (bool deleteNoError : {true, false}) {
    SCOPED_TRACE(deleteNoError ? "deleting" : "keeping");
    const int id = NewLog();
    const std::string base = std::string(deleteNoError ? "del" : "keep") + ".txt";
    // With deletion on, a file without an error line is removed when the logger moves on to the
    // next.
    LogSetDeleteNoErrorFiles(id, deleteNoError);
    LogSetLimit(id, logCreateNew, 2000);
    LogSetFileName(id, Path(base));
    // Writes filler until the file name changes, at most 1000 lines, and returns the new name; the
    // EXPECT fails if the 2000-byte limit is never reached.
    auto rollOver = [&] {
      const std::string current = LogGetFileName(id);
      for (int i = 0; i < 1000 && LogGetFileName(id) == current; ++i)
        LogIt(id, "filler line " + std::to_string(i));
      EXPECT_NE(LogGetFileName(id), current);
      return LogGetFileName(id);
    };
    const std::string f1 = LogGetFileName(id);
    const std::string stem = deleteNoError ? "del" : "keep";
    EXPECT_TRUE(std::regex_match(f1, std::regex(Path(stem + R"(_\d{8}_\d{6}(_\d+)?\.txt)"))))
        << f1;
    const std::string f2 = rollOver();
    LogGetLogger(id)->Flush();
    // f1 has no error line, so it survives only when deletion is off.
    EXPECT_EQ(fs::exists(f1), !deleteNoError);
    auto t2 = Texts(f2);
    ASSERT_GE(t2.size(), 2u);
    EXPECT_TRUE(t2[0].ends_with(" Log file opened: " + f2));
    if (deleteNoError) {
      ASSERT_GE(t2.size(), 3u);
      EXPECT_EQ(t2[2], "Previous logfile deleted: " + f1);
    } else {
      EXPECT_TRUE(t2.size() < 3 || !t2[2].starts_with("Previous logfile deleted")) << t2[2];
      const auto t1 = Texts(f1);
      ASSERT_GE(t1.size(), 3u);
      // The old file ends with the limit notice, the name of the next file and its closing line.
      EXPECT_TRUE(t1[t1.size() - 3].starts_with("LogSizeLimit (2000) reached ")) << t1[t1.size() - 3];
      EXPECT_EQ(t1[t1.size() - 2], "Continue in next Log file: " + f2);
      EXPECT_TRUE(t1.back().starts_with("Log file closed, "));
    }

    // This error goes into f2, so f2 must survive the next roll-over even with deletion on.
    LogError(id, "disk on fire");
    const std::string f3 = rollOver();
    ASSERT_TRUE(fs::exists(f2)) << "a file with an error line survives";
    const auto t2done = Texts(f2);
    ASSERT_GE(t2done.size(), 3u);
    EXPECT_NE(std::find(t2done.begin(), t2done.end(), "ERROR: disk on fire"), t2done.end());
    EXPECT_EQ(t2done[t2done.size() - 2], "Continue in next Log file: " + f3);

    // An error line that itself reaches the limit still counts for its file.
    LogError(id, std::string(2500, 'E'));
    // The 2500-character error is past the 2000 limit by itself, so the logger is already on a new
    // file.
    const std::string f4 = LogGetFileName(id);
    EXPECT_NE(f4, f3);
    // f3 holds the big error, so it is kept.
    EXPECT_TRUE(fs::exists(f3));
    LogSetFileName(id, "");
    const auto t4 = Texts(f4);
    ASSERT_EQ(t4.size(), 3u) << "header lines and the closing line only";
    EXPECT_TRUE(t4[2].starts_with("Log file closed, "));
  }
}

// --- ring and exception file -------------------------------------------------------

TEST_F(LogTest, ExceptionWithoutFileWritesTheRingOldestFirst) {
  struct Case {
    int lines;
    size_t fileLines;
    int first;
  };
  // Each exception adds three lines and the file tops out at 1000. So 5 lines give 8, 997 give
  // 1000, and 1100 leave the newest 997, starting at ring 103.
  const Case cases[] = {{5, 8, 0}, {997, 1000, 0}, {1100, 1000, 103}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    const int id = NewLog();
    LogSetSaveEnabled(id, true);
    LogSetSavePath(id, dir_.path);
    for (int i = 0; i < c.lines; ++i) LogIt(id, "ring " + std::to_string(i));
    // The open append is left out; the file goes from the last full line straight to the three
    // exception lines.
    LogAppend(id, "appends never reach the ring");
    ELogTestError e("it broke");
    LogException(id, "while testing", &e);

    const auto files =
        FilesMatching("ExceptionLog_" + std::to_string(id) + R"(_\d{8}_\d{6}\.txt)");
    ASSERT_EQ(files.size(), 1u);
    const auto texts = Texts(files[0]);
    ASSERT_EQ(texts.size(), c.fileLines);
    EXPECT_EQ(texts[0], "ring " + std::to_string(c.first));
    EXPECT_EQ(texts[texts.size() - 4], "ring " + std::to_string(c.lines - 1));
    EXPECT_EQ(texts[texts.size() - 3], "ERROR: while testing");
    EXPECT_EQ(texts[texts.size() - 2], "EXCEP: ELogTestError it broke");
    EXPECT_EQ(texts[texts.size() - 1], "STACK: ");
    fs::remove(files[0]);
  }
}

TEST_F(LogTest, ExceptionWithoutFileGoesToStandardErrorWhenAskedFor) {
  // For a program that has no folder of its own for exception files.
  const int id = NewLog();
  LogSetSaveEnabled(id, true);
  LogSetSavePath(id, dir_.path);
  LogIt(id, "kept");
  const std::string captured = Path("stderr.txt");
  // stderr is pointed at a file with dup2 and restored from the saved copy afterwards; the flush
  // first keeps earlier buffered output out of the capture.
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  LogSetExceptionLogToStdErr(true);
  ELogTestError e("it broke");
  LogException(id, "while testing", &e);
  LogSetExceptionLogToStdErr(false);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);

  // With stderr chosen, no exception file is written.
  EXPECT_TRUE(FilesMatching("ExceptionLog_.*").empty());
  std::vector<std::string> texts;
  std::istringstream in(ReadFile(captured));
  // These lines end in LF alone: getline splits on LF, and ParseLine rejects any CR left behind.
  for (std::string line; std::getline(in, line);) {
    TLine l;
    EXPECT_TRUE(ParseLine(line, l)) << "malformed line: [" << line << "]";
    texts.push_back(l.text);
  }
  const std::vector<std::string> expected{"kept", "ERROR: while testing", "EXCEP: ELogTestError it broke",
                                          "STACK: "};
  EXPECT_EQ(texts, expected);

  // Off again: the file as before.
  LogException(id, "once more", &e);
  EXPECT_EQ(FilesMatching("ExceptionLog_.*").size(), 1u);
}

TEST_F(LogTest, ExceptionWithFileGoesToTheFileAtOnce) {
  const int id = NewLog();
  const std::string file = Path("exc.txt");
  LogSetSaveEnabled(id, true);
  LogSetSavePath(id, dir_.path);
  LogSetFileName(id, file);
  LogIt(id, "buffered");
  const std::out_of_range e("index 7");
  LogException(id, "reading", &e);
  // Not closed and not flushed by hand: the lines must already be on disk.
  const auto texts = Texts(file);
  // Two headers, buffered and the three exception lines, all on disk before any close or flush.
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[2], "buffered");
  EXPECT_EQ(texts[3], "ERROR: reading");
  // The type is printed by its demangled name, then the message.
  EXPECT_EQ(texts[4], "EXCEP: std::out_of_range index 7");
  EXPECT_EQ(texts[5], "STACK: ");
  EXPECT_TRUE(FilesMatching("ExceptionLog_.*").empty()) << "the ring is for times without file";
}

TEST_F(LogTest, QuietLoggerReachesTheFileWithoutFurtherWrites) {
  const int id = NewLog();
  const std::string file = Path("quiet.txt");
  LogSetFileName(id, file);
  LogIt(id, "last words");
  // No close, no error, no later write: the background pass must write it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadFile(file).find("last words") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling the file, not timing it
  EXPECT_NE(ReadFile(file).find("last words\r\n"), std::string::npos);
}

// --- registry and threads -----------------------------------------------------------

TEST_F(LogTest, IdsOutsideTheRegistryAreIgnored) {
  const std::string file = Path("never.txt");
  // Negative ids, the first id not yet given out (LogCount) and ids well past it all lie outside
  // the registry, including both ends of int's range.
  for (int id : {-1, INT_MIN, LogCount(), LogCount() + 64, INT_MAX}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(LogGetLogger(id), nullptr);
    LogSetLimit(id, logOverwrite, 10);
    LogSetDeleteNoErrorFiles(id, true);
    LogSetSaveEnabled(id, true);
    LogSetSavePath(id, dir_.path);
    LogSetFileName(id, file);
    LogIt(id, "x");
    LogError(id, "x");
    LogAppend(id, "x");
    LogNewLine(id);
    const std::runtime_error e("x");
    LogException(id, "x", &e);
    EXPECT_FALSE(LogIsEnabled(id));
    EXPECT_EQ(LogGetFileName(id), "");
    EXPECT_EQ(LogGetErrorMsg(id), "");
  }
  // No call with a bad id may create a file, not even an exception file with saving on.
  EXPECT_TRUE(fs::is_empty(dir_.path));
}

TEST(LogRegistry, LookupsFromOtherThreadsWhileTheMainThreadAppends) {
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  // Readers keep checking the newest eight ids while new ones are added; a missing logger, or one
  // whose Fid is not its index, counts as wrong.
  auto reader = [&] {
    while (!stop.load()) {
      const int n = LogCount();
      // n > 8 ? n - 8 : 0 keeps the start at 0 when there are fewer than eight loggers.
      for (int i = n > 8 ? n - 8 : 0; i < n; ++i) {
        TLogger* l = LogGetLogger(i);
        if (!l || l->Fid != i) ++wrong;
        LogIsEnabled(i);
      }
    }
  };
  std::thread a(reader), b(reader);
  const int first = LogCount();
  // Ids are handed out with no gaps: the i-th new id is first + i.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(LogNewId(), first + i);
  stop = true;
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(LogCount(), first + 300);
}

TEST_F(LogTest, ThreadsShareOneFileWithoutTornLines) {
  const int id = NewLog();
  const std::string file = Path("threads.txt");
  LogSetLimit(id, logUnlimited, 0);
  LogSetFileName(id, file);
  // Thread k pads its lines with k*7 dots, so every thread writes lines of a different length.
  constexpr int kThreads = 4, kLines = 5000;
  std::vector<std::string> tids(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k)
    threads.emplace_back([&, k] {
      tids[k] = Hex8(static_cast<uint32_t>(gettid()));
      // All threads wait until each has recorded its id, then start together so that their lines
      // interleave.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i)
        LogIt(id, "T" + std::to_string(k) + " #" + std::to_string(i) + " " + std::string(k * 7, '.'));
    });
  for (auto& t : threads) t.join();
  LogSetFileName(id, "");

  const auto lines = ReadLines(file);
  // Three extra lines: two headers and the closing line.
  ASSERT_EQ(lines.size(), 3u + kThreads * kLines);
  std::vector<int> next(kThreads, 0);
  std::string current = lines[0].thread;
  const std::regex body(R"(T(\d) #(\d+) (\.*))");
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    // A shown thread column marks a change of writer and must differ from the last one; a blank
    // column keeps the last shown writer, and each line is checked against it.
    if (lines[i].thread.front() != ' ') {
      EXPECT_NE(lines[i].thread, current) << "a repeated thread must be blank, line " << i;
      current = lines[i].thread;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i].text, m, body)) << lines[i].text;
    const int k = std::stoi(m[1]);
    ASSERT_LT(k, kThreads);
    EXPECT_EQ(current, tids[k]) << "line " << i << " is attributed to another thread";
    EXPECT_EQ(std::stoi(m[2]), next[k]++) << "lines of one thread keep their order";
    EXPECT_EQ(static_cast<int>(m[3].length()), k * 7);
  }
  for (int k = 0; k < kThreads; ++k) EXPECT_EQ(next[k], kLines);
}

// --- end of the process -----------------------------------------------------------------

TEST_F(LogTest, NormalExitFinalizesEveryLogger) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child inherits this registry
  const std::string mine = Path("mine.txt");
  const std::string zero = Path("zero.txt");
  // LogCount before the child starts is the id that the child's LogNewId will get.
  const int expectedId = LogCount();
  // The child opens a file for a new logger, leaves a line buffered, gives logger 0 a file when
  // the new logger is not 0, and exits normally; the parent reads what exit wrote.
  EXPECT_EXIT(
      {
        const int id = LogNewId();
        LogSetFileName(id, mine);
        LogIt(id, "last words");  // still buffered at exit
        if (id != 0) LogSetFileName(0, zero);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  const auto t = Texts(mine);
  ASSERT_GE(t.size(), 5u);
  EXPECT_EQ(t[2], "last words");
  // The new logger's destroy line, with its id, comes just before its closing line.
  EXPECT_EQ(t[t.size() - 2], "TLogger.Destroy(" + std::to_string(expectedId) + ")");
  EXPECT_TRUE(t.back().starts_with("Log file closed, "));

  // When the child's logger was 0 itself, logger 0's lines are in its own file.
  const auto z = Texts(expectedId == 0 ? mine : zero);
  const auto fin = std::find(z.begin(), z.end(), "LogUnit.finalization");
  const auto destroy = std::find(z.begin(), z.end(), "TLogger.Destroy(0)");
  EXPECT_NE(fin, z.end());
  EXPECT_NE(destroy, z.end());
  // The finalization line comes before logger 0's destroy line.
  EXPECT_LT(fin, destroy);
}

}  // namespace
