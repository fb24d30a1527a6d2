/*
 * Tests TStoreDataClass, which takes length-prefixed report entries stamped by an injected clock,
 * gathers them per minute into files under MeasuringData_Current and, once an hour is over, joins
 * those minutes into one hour file under MeasuringData_Archive. The fixture drives each object
 * through a fake clock (`now`) and Feed, which advances time and pushes entries numbered by
 * nextId, so each expected file content is a range of ids. Other tests cover the free
 * QZ_ArchiveEntry filter, the record loader on damaged files, the folder lock, recovery from the
 * state file and from .tmp files, and write failures reported through the error callback.
 */
#include "server/StoreData.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "foundation/LogUnit.h"
#include "support/ArchiveFiles.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// All times in these tests fall on one fixed day, so file names differ only in their time part and
// TDateTime values can be compared exactly.
TDateTime At(int h, int m, int s) { return EncodeDateTime(2019, 9, 27, h, m, s); }

std::string ReadText(const std::string& path) {
  // Binary mode keeps the CR LF pairs of the state file as written.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text) {
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the next line opens it.
  std::ofstream(path, std::ios::binary) << text;
}

// A report of 3..9 bytes numbered by id, and its entry.
std::string Entry(uint32_t id) {
  // The report is two fixed leading bytes, the id in big-endian order, then id % 4 filler bytes,
  // so it is 6 to 9 bytes long; the entry prefixes that size as one byte. Example: id 7 gives 6 +
  // 3 = 9 report bytes and a 10-byte entry starting with 0x09.
  std::string r{'\x10', '\x00', static_cast<char>(id >> 24), static_cast<char>(id >> 16),
                static_cast<char>(id >> 8), static_cast<char>(id)};
  r.append(id % 4, 'x');
  return static_cast<char>(r.size()) + r;
}

// Every file read must be whole records of whole entries.
std::vector<vel_test::TArchiveRecord> ParseDat(const std::string& path) {
  std::string fault;
  std::vector<vel_test::TArchiveRecord> records = vel_test::ReadArchiveFile(path, fault);
  // A non-fatal failure lets the caller still compare the records that were read before the fault.
  if (!fault.empty()) ADD_FAILURE() << fault;
  return records;
}

std::vector<std::string> AllEntries(const std::string& path) {
  std::vector<std::string> all;
  // Flattens every record's entries in file order, so a test can check a range of ids whatever the
  // split into minute records.
  for (auto& r : ParseDat(path)) all.insert(all.end(), r.Entries.begin(), r.Entries.end());
  return all;
}

// Half-open range: Ids(4, 9) gives the entries of ids 4 to 8, matching how nextId counts the
// reports fed.
std::vector<std::string> Ids(uint32_t from, uint32_t to) {
  std::vector<std::string> v;
  for (uint32_t i = from; i < to; ++i) v.push_back(Entry(i));
  return v;
}

class StoreData : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the temporary folder was not made; without this guard every path below
    // would be relative to the working folder.
    ASSERT_FALSE(dir.path.empty());
    LogSetFileName(logId, dir.path + "/log.txt");
  }
  // Every .dat any test leaves must read as whole records.
  void TearDown() override {
    std::error_code ec;
    // The error_code overloads keep the walk from throwing when a test has removed or replaced
    // folders; it stops at the first error.
    for (fs::recursive_directory_iterator it(dir.Path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".dat" && it->is_regular_file()) {
        SCOPED_TRACE(it->path().string());
        // ParseDat flags any .dat not made of whole records, so files a test leaves but never
        // inspects are checked too.
        ParseDat(it->path().string());
      }
    LogSetFileName(logId, "");
  }

  std::unique_ptr<TStoreDataClass> Open(bool enable = true) {
    // The clock lambda captures this and returns the fixture's `now`, so each later change to
    // `now` is the object's current time.
    auto s = std::make_unique<TStoreDataClass>(logId, Root(), [this] { return now; });
    // Errors are collected so tests can count them; several tests require none.
    s->SetOnError([this](const std::string& t) { errors.push_back(t); });
    // Open(false) leaves storage off, for tests that check what construction alone does.
    if (enable) s->SetStorageEnabled(true);
    return s;
  }
  // Reports numbered nextId.. every `step` seconds from `from` to `to`, both included.
  void Feed(TStoreDataClass& s, TDateTime from, TDateTime to, int step = 10) {
    // Time is in days, so a step of s seconds adds s / 86400; the 1e-9 slack keeps the report at
    // `to` despite rounding in the sum. Example: 13:58:10 to 13:59:50 with step 10 feeds 11
    // reports.
    for (now = from; now <= to + 1e-9; now += step / 86400.0) s.TakeData(Entry(nextId++));
    // Sets `now` exactly to `to`, dropping the rounding and the step past the end, so a following
    // reset or Open happens at that time.
    now = to;
  }
  // All objects in a test share this root, which is why reopening finds the previous object's
  // files and state.
  std::string Root() const { return dir.path + "/5000"; }
  std::string Cur(const std::string& name) const { return Root() + "/MeasuringData_Current/" + name; }
  std::string Arc(const std::string& name) const { return Root() + "/MeasuringData_Archive/" + name; }
  std::string Log() {
    // Flushes first, since the logger may still hold lines not yet in the file.
    LogGetLogger(logId)->Flush();
    return ReadText(dir.path + "/log.txt");
  }

  vel_test::TTempDir dir{"storedata"};
  int logId = LogNewId();
  // The clock starts at 13:58:10; tests looping over cases reset nextId and the root themselves.
  TDateTime now = At(13, 58, 10);
  uint32_t nextId = 0;
  std::vector<std::string> errors;
};

TEST(QZ_ArchiveEntry, ArchivesTheReportKindsOfTheArchiveRewritten) {
  struct Case {
    std::string report, entryReport;  // entryReport empty: not archived
  };
  const std::string v120{"\x00\x00\x00\x78", 4}, v12{"\x00\x00\x00\x0C", 4}, v125{"\x00\x00\x00\x7D", 4};
  const Case cases[] = {
      {"\x10\x00"s + "ab", "\x10\x00"s + "ab"},          // below 0x7000
      {"\x6F\xFF"s, "\x6F\xFF"s},
      {"\x92\x34"s + "ab", "\x12\x34"s + "ab"},          // bit 15 goes
      {"\x70\x15"s + v125, "\x70\x15"s + v125},
      {"\x70\x16"s + v120, "\x70\x15"s + v12},           // whole seconds in tenths
      {"\x70\x16"s + v125, ""},
      {"\xF0\x16"s + v120, "\xF0\x16"s + v120},          // 0xF000 and above keep bit 15
      {"\x79\x00"s, "\x79\x00"s},
      {"\xF9\x00"s, "\xF9\x00"s},
      {"\x79\x01"s, ""},
      {"\x70\x00"s, ""},
      {"\x7E\xFF"s, ""},
      {"\x7F\x00"s, "\x7F\x00"s},
      {"\x10"s, ""},
      {"\x10\x00"s + std::string(253, 'z'), "\x10\x00"s + std::string(253, 'z')},  // 255 bytes
      {"\x10\x00"s + std::string(254, 'z'), ""},  // 256: its length byte would wrap
  };
  for (const auto& c : cases) {
    // Only the first six bytes go into the trace, enough to tell the cases apart without printing
    // the long ones.
    SCOPED_TRACE(AnsiToHex(c.report.substr(0, 6)) + " size " + std::to_string(c.report.size()));
    // An empty result means the report is left out; otherwise it is the report as rewritten,
    // prefixed by its size as one byte.
    const auto e = QZ_ArchiveEntry(c.report);
    if (c.entryReport.empty()) {
      EXPECT_FALSE(e);
    } else {
      ASSERT_TRUE(e);
      // A one-byte size caps an accepted report at 255 bytes, as the last two cases show: 2 + 253
      // passes, 2 + 254 does not.
      EXPECT_EQ(*e, static_cast<char>(c.entryReport.size()) + c.entryReport);
    }
  }
}

TEST_F(StoreData, ContinuousReportsGiveMinuteFilesThenTheHourFileOnTheFirstReportOfTheNewHour) {
  auto s = Open();
  // Feeds ids 0 to 10, five reports in 13:58 and six in 13:59; no hour file yet, as no report of
  // 14:00 has come.
  Feed(*s, At(13, 58, 10), At(13, 59, 50));
  EXPECT_TRUE(fs::exists(Cur("20190927_135800.dat")));
  EXPECT_FALSE(fs::exists(Arc("20190927_130000.dat")));
  const auto minute = ParseDat(Cur("20190927_135800.dat"));
  ASSERT_EQ(minute.size(), 1u);
  // The report at 13:59:00 closed 13:58 and belongs to it.
  EXPECT_EQ(minute[0].Entries, Ids(0, 6));
  EXPECT_EQ(minute[0].Start, At(13, 58, 10));
  EXPECT_EQ(minute[0].End, At(13, 59, 0));

  // The report at 14:00:00 is id 11; it closes 13:59, whose record holds ids 6 to 11, and the
  // hour, so both minute records move into the hour file and the minute files go.
  Feed(*s, At(14, 0, 0), At(14, 0, 30));
  const auto hour = ParseDat(Arc("20190927_130000.dat"));
  ASSERT_EQ(hour.size(), 2u);
  EXPECT_EQ(hour[0].Entries, Ids(0, 6));
  EXPECT_EQ(hour[1].Entries, Ids(6, 12));
  EXPECT_EQ(hour[1].End, At(14, 0, 0));
  EXPECT_FALSE(fs::exists(Cur("20190927_135800.dat")));
  EXPECT_FALSE(fs::exists(Cur("20190927_135900.dat")));
  EXPECT_TRUE(s->IsArchiveData(At(13, 30, 0)));
  // Any time inside the hour maps to the file named for its start, so 13:30:07 gives the 13:00:00
  // file.
  EXPECT_EQ(s->GetArchiveFilename(At(13, 30, 7)), Arc("20190927_130000.dat"));
  EXPECT_TRUE(errors.empty());
}

TEST_F(StoreData, AMinuteFileHoldsOneRecordWhoseLengthIsTheSumOfItsEntries) {
  auto s = Open();
  Feed(*s, At(13, 58, 10), At(13, 59, 0));
  size_t sum = 0;
  for (const auto& e : Ids(0, 6)) sum += e.size();
  // Each record has a 20-byte header before its data, so the file is one header plus the six
  // entries.
  EXPECT_EQ(fs::file_size(Cur("20190927_135800.dat")), 20 + sum);
  int count = 0;
  ASSERT_TRUE(s->Loader().LoadRecordCountFromFile(Cur("20190927_135800.dat"), count));
  EXPECT_EQ(count, 1);
}

TEST_F(StoreData, AGapAcrossTheHourClosesTheOldHourAndNoNewMinuteJoinsIt) {
  auto s = Open();
  Feed(*s, At(13, 58, 10), At(13, 58, 30));
  // Ids 0 to 2 fall in 13:58; after the gap, 14:05:10 (id 3) closes 13:58 and the hour, then ids 4
  // to 8 run up to 14:06:00.
  Feed(*s, At(14, 5, 10), At(14, 6, 0));
  const auto hour = ParseDat(Arc("20190927_130000.dat"));
  ASSERT_EQ(hour.size(), 1u);
  // The report after the gap closed 13:58 and is part of it.
  EXPECT_EQ(hour[0].Entries, Ids(0, 4));
  EXPECT_EQ(hour[0].End, At(14, 5, 10));
  EXPECT_TRUE(fs::exists(Cur("20190927_140500.dat")));
  // Destroying the object writes a preliminary 14:00 hour file from its minutes, which is how ids
  // 4 to 8 reach it; the finished 13:00 file keeps its one record.
  s.reset();
  EXPECT_EQ(ParseDat(Arc("20190927_130000.dat")).size(), 1u);
  EXPECT_EQ(AllEntries(Arc("20190927_140000.dat")), Ids(4, nextId));
}

TEST_F(StoreData, StopAtTwentyPastThenStartTwoHoursLaterFinishesTheHour) {
  auto s = Open();
  // Step 15 from 13:10:05 gives reports in every minute from 13:10 to 13:19.
  Feed(*s, At(13, 10, 5), At(13, 19, 55), 15);
  now = At(13, 20, 0);
  s.reset();
  // Written from the minutes so far; the minutes stay, listed in the state file.
  EXPECT_EQ(AllEntries(Arc("20190927_130000.dat")), Ids(0, nextId));
  EXPECT_TRUE(fs::exists(Cur("20190927_131000.dat")));
  const std::string ini = ReadText(Cur("StoreData.ini"));
  EXPECT_NE(ini.find("CurrentFile1=" + Cur("20190927_131000.dat") + "\r\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("ArchivFileName=" + Arc("20190927_130000.dat") + "\r\n"), std::string::npos) << ini;
  // Destroying the object removes its lock file from the root.
  EXPECT_FALSE(fs::exists(Root() + "/" + TStoreDataClass::LockFileName));

  now = At(15, 10, 0);
  // Reopening two hours later finds the hour over: the listed minute files are removed and the
  // hour file keeps the same entries.
  s = Open();
  EXPECT_FALSE(fs::exists(Cur("20190927_131000.dat")));
  EXPECT_FALSE(fs::exists(Cur("20190927_131900.dat")));
  EXPECT_EQ(AllEntries(Arc("20190927_130000.dat")), Ids(0, nextId));
  EXPECT_TRUE(errors.empty());
}

// Restarts and saves within the running hour: the final hour file must hold every
// report once, in order, one record per minute.
TEST_F(StoreData, RestartsAndSavesWithinTheHourKeepEveryMinuteExactlyOnce) {
  struct Case {
    const char* name;
    TDateTime stopAt, restartAt;  // restartAt 0: the same object saves and goes on
  };
  const Case cases[] = {
      {"restart in the same minute", At(13, 12, 25), At(13, 12, 40)},
      {"restart in the same hour", At(13, 12, 25), At(13, 15, 0)},
      {"two saves in one minute", At(13, 12, 25), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty root and id 0, since all cases share one fixture.
    fs::remove_all(Root());
    nextId = 0;
    auto s = Open();
    Feed(*s, At(13, 10, 5), At(13, 12, 20), 5);
    now = c.stopAt;
    if (c.restartAt == 0) {
      // Two saves within minute 13:12 write that minute twice; the check below allows no second
      // record for it.
      s->ForceSaveData();
      Feed(*s, At(13, 12, 30), At(13, 12, 35), 5);
      s->ForceSaveData();
      Feed(*s, At(13, 12, 40), At(13, 30, 0), 20);
    } else {
      s.reset();
      now = c.restartAt;
      s = Open();
      Feed(*s, c.restartAt, At(13, 30, 0), 20);
      now = At(13, 30, 5);
      s.reset();  // a second stop: the preliminary hour file again
      now = At(13, 31, 0);
      s = Open();
    }
    // The report at 14:00:00 closes 13:59 and the hour, producing the final hour file checked
    // below.
    Feed(*s, At(13, 59, 50), At(14, 0, 10));
    const auto hour = ParseDat(Arc("20190927_130000.dat"));
    std::vector<std::string> all;
    std::vector<int64_t> minutes;
    for (const auto& r : hour) {
      all.insert(all.end(), r.Entries.begin(), r.Entries.end());
      // Start is in days, so times 1440 gives a minute number; equal neighbours would mean one
      // minute stored as two records.
      minutes.push_back(std::llround(r.Start * 1440));
    }
    EXPECT_EQ(all, Ids(0, nextId - 1));  // the last report opened 14:00
    EXPECT_TRUE(std::adjacent_find(minutes.begin(), minutes.end()) == minutes.end());
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
}

TEST_F(StoreData, ASecondLiveInstanceIsRefusedAndTheFolderIsFreeAfterTheFirst) {
  auto first = Open();
  const std::string lock = Root() + "/" + TStoreDataClass::LockFileName;
  // The lock file holds the running executable's path, read here from /proc/self/exe.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(ReadText(lock), exe);
  try {
    // Constructing a second object on a locked root throws, so the next line must not run.
    TStoreDataClass second(logId, Root(), [this] { return now; });
    ADD_FAILURE() << "second instance opened";
  } catch (const EStoreDataError& e) {
    EXPECT_EQ(std::string(e.what()), "Storage Root Directory " + Root() + "/ is already used by " + exe);
  }
  first.reset();
  EXPECT_FALSE(fs::exists(lock));

  // Opened while the folder was free, but another took it before storage came on.
  auto late = Open(false);
  // late was made while the root was free and with storage off; holder then takes the root, so
  // turning storage on in late fails through the error callback instead of throwing.
  auto holder = Open();
  late->SetStorageEnabled(true);
  EXPECT_FALSE(late->StorageEnabled());
  EXPECT_NE(errors.back().find("is already used by " + exe), std::string::npos);
}

TEST_F(StoreData, AStaleLockFileOfACrashedInstanceDoesNotBlock) {
  // A child opens the archive and dies without cleaning up.
  const pid_t pid = fork();
  if (pid == 0) {
    TStoreDataClass* s = new TStoreDataClass(-1, Root(), [] { return At(13, 0, 5); });
    s->SetStorageEnabled(true);
    // The exit status tells the parent whether storage came on in the child.
    _exit(s->StorageEnabled() ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  const std::string lock = Root() + "/" + TStoreDataClass::LockFileName;
  ASSERT_TRUE(fs::exists(lock));
  // The first content names this same executable, the second another program; with no live process
  // holding the root, opening succeeds without errors in both.
  for (const std::string& content : {ReadText(lock), "/opt/other/program"s}) {
    SCOPED_TRACE(content);
    WriteText(lock, content);
    auto s = Open();
    EXPECT_TRUE(s->StorageEnabled());
    EXPECT_TRUE(errors.empty());
  }
  // The case naming this executable must log the old lock being deleted.
  EXPECT_NE(Log().find(".CheckExclusive: Delete own old exclusive file"), std::string::npos);
}

TEST_F(StoreData, FailingMinuteWritesKeepABoundedBacklogAndAreReportedOnce) {
  auto s = Open();
  // Caps the entries kept in memory while writes fail at 1000 bytes.
  s->SetMaxPendingBytes(1000);
  fs::remove_all(Cur(""));
  // A regular file in place of the Current folder makes every minute write fail.
  WriteText(Root() + "/MeasuringData_Current", "not a folder");
  // One report a second from 13:58:10 to 14:03:00 is 291 entries of 7 to 10 bytes, far past 1000
  // bytes, so reports must be dropped.
  Feed(*s, At(13, 58, 10), At(14, 3, 0), 1);
  // The failure reaches the callback once for the whole outage, not once per minute.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind(" Error on saving current file: " + Cur("20190927_135800.dat") + "\r\n", 0), 0u);
  EXPECT_GT(s->DroppedCount(), 0u);

  fs::remove(Root() + "/MeasuringData_Current");
  fs::create_directory(Cur(""));
  // One report after the folder returns lets the writes go through, with no new error.
  Feed(*s, At(14, 4, 0), At(14, 4, 0));
  EXPECT_EQ(errors.size(), 1u);
  const uint64_t dropped = s->DroppedCount();
  // What was kept is in the minute of 13:58, now in its hour file; no entry is cut.
  const auto kept = ParseDat(Arc("20190927_130000.dat"));
  ASSERT_EQ(kept.size(), 1u);
  size_t bytes = 0;
  for (const auto& e : kept[0].Entries) bytes += e.size();
  // Only whole entries are kept, and they fit the 1000-byte cap.
  EXPECT_LE(bytes, 1000u);
  EXPECT_NE(Log().find("### Store.Writing works again after"), std::string::npos);
  EXPECT_NE(Log().find(std::to_string(dropped) + " reports dropped"), std::string::npos);
}

TEST_F(StoreData, AFailingHourWriteKeepsTheMinutesUntilItWorks) {
  auto s = Open();
  fs::remove_all(Arc(""));
  WriteText(Root() + "/MeasuringData_Archive", "not a folder");
  // Minute 13:58 (ids 0 to 5) and 13:59 (ids 6 to 11, closed at 14:00:00) cannot reach their hour
  // file, so the minute files remain.
  Feed(*s, At(13, 58, 10), At(14, 2, 0));
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_EQ(errors[0].rfind(" Error on saving archive file: " + Arc("20190927_130000.dat"), 0), 0u);
  EXPECT_TRUE(fs::exists(Cur("20190927_135800.dat")));

  fs::remove(Root() + "/MeasuringData_Archive");
  fs::create_directory(Arc(""));
  // The next report after the folder returns writes the hour file with all 12 entries and removes
  // the minutes.
  Feed(*s, At(14, 3, 0), At(14, 3, 0));
  EXPECT_EQ(AllEntries(Arc("20190927_130000.dat")), Ids(0, 12));
  EXPECT_FALSE(fs::exists(Cur("20190927_135800.dat")));
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(StoreData, MisframedEntriesAndOverlongReportsAreLeftOutAndCounted) {
  auto s = Open();
  // TakeData takes a whole entry whose first byte must equal the bytes after it; here it says 5
  // for 2.
  s->TakeData("\x05" "ab");                          // length byte does not match
  // TakeReport takes a bare report and adds the size byte itself; 302 bytes cannot fit one.
  s->TakeReport("\x10\x00"s + std::string(300, 'z'));  // its length byte would wrap
  s->TakeReport("\x10\x00" "ab"s);
  // Moving to 13:59:00 makes Entry(7) close 13:58 and write its minute file.
  now = At(13, 59, 0);
  s->TakeData(Entry(7));
  EXPECT_EQ(s->LeftOutCount(), 2u);
  EXPECT_EQ(AllEntries(Cur("20190927_135800.dat")), (std::vector<std::string>{"\x04\x10\x00" "ab"s, Entry(7)}));
  EXPECT_NE(Log().find("reports left out"), std::string::npos);
}

TEST_F(StoreData, TheLoaderStopsAtTheLastWholeRecordOfADamagedFile) {
  // Builds a real header, then overwrites its 32-bit data length at offset 16 in host byte order,
  // so the length can disagree with the data.
  auto rec = [](double start, std::string data, int32_t len) {
    std::string h = QZ_StoreDataRecordHeader({start, start + 1, data});
    std::memcpy(h.data() + 16, &len, 4);
    return h + data;
  };
  // a, b and c carry lengths 3, 2 and 4, equal to their data.
  const std::string a = rec(1, "\x02xy", 3), b = rec(2, "\x01q", 2), c = rec(3, "\x03" "abc", 4);
  struct Case {
    const char* name;
    std::string file;
    int records;
  };
  const Case cases[] = {
      {"whole", a + b + c, 3},
      {"cut in the last data", a + b + c.substr(0, c.size() - 1), 2},
      {"cut in the last header", a + b + c.substr(0, 7), 2},
      {"negative length", a + rec(2, "\x01q", -1) + c, 1},
      {"huge length", a + rec(2, "\x01q", 0x7FFFFFFF) + c, 1},
      {"length past the end", a + rec(2, "\x01q", static_cast<int32_t>(2 + c.size() + 1)) + c, 1},
      {"empty", "", 0},
  };
  TStoreDataLoader loader(logId);
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    const std::string path = dir.path + "/loader.bin";
    WriteText(path, t.file);
    int count = -1;
    // A damaged file still loads successfully, giving the whole records before the damage; with
    // b's length 2 + c.size() + 1, b claims all of the rest plus one byte, so only a is kept.
    EXPECT_TRUE(loader.LoadRecordCountFromFile(path, count));
    EXPECT_EQ(count, t.records);
    std::vector<TStoreDataRecord> recs;
    // The last argument caps how many records are read: 100 exceeds every case, and 1 below stops
    // after a.
    EXPECT_TRUE(loader.LoadFromFile(path, recs, 100));
    ASSERT_EQ(recs.size(), static_cast<size_t>(t.records));
    if (t.records > 0) {
      EXPECT_EQ(recs[0].Data, "\x02xy");
    }
    recs.clear();
    EXPECT_TRUE(loader.LoadFromFile(path, recs, 1));
    EXPECT_EQ(recs.size(), t.records > 0 ? 1u : 0u);
  }
  std::vector<std::string> errs;
  loader.SetOnError([&](const std::string& t) { errs.push_back(t); });
  std::string bytes;
  // A missing file returns false and raises one error starting with the path and CR LF.
  EXPECT_FALSE(loader.LoadFromFile(dir.path + "/missing.dat", bytes));
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].rfind("Error on reading file: " + dir.path + "/missing.dat\r\n", 0), 0u);
}

TEST_F(StoreData, ARestartInTheSameMinuteReadsBackOnlyWholeEntriesOfADamagedMinuteFile) {
  auto s = Open();
  Feed(*s, At(13, 58, 10), At(13, 58, 30));
  now = At(13, 58, 35);
  // Destroying the object at 13:58:35 writes ids 0 to 2 into the 13:58 minute file.
  s.reset();
  // The minute file's record claims more data than there is.
  std::string f = ReadText(Cur("20190927_135800.dat"));
  const int32_t huge = 1 << 30;
  // The record now claims 2^30 data bytes, far more than the file holds.
  std::memcpy(f.data() + 16, &huge, 4);
  WriteText(Cur("20190927_135800.dat"), f);
  now = At(13, 58, 40);
  // Reopening in the same minute reads the minute file back; its single record is not whole, so
  // none of ids 0 to 2 is kept and the file starts afresh with ids 3 to 5.
  s = Open();
  Feed(*s, At(13, 58, 40), At(13, 59, 0));
  // Nothing trusted from the damaged file; what came after the restart is whole.
  EXPECT_EQ(AllEntries(Cur("20190927_135800.dat")), Ids(3, nextId));
}

TEST_F(StoreData, TheStateFileCannotMakeTheArchiveTouchForeignFiles) {
  fs::create_directories(Cur(""));
  fs::create_directories(dir.path + "/outside");
  const std::string outside = dir.path + "/outside/20190927_121000.dat";
  const std::string sibling = Root() + "/MeasuringData_Archive/20190927_121100.dat";
  fs::create_directories(Arc(""));
  WriteText(outside, "");
  WriteText(sibling, "");
  // The one real minute file: a record holding Entry(1) from 12:12:03.
  WriteText(Cur("20190927_121200.dat"), QZ_StoreDataRecordHeader({At(12, 12, 3), At(12, 13, 0), Entry(1)}) + Entry(1));
  // Names listed as minute files in the state file, ending with the one real file.
  const std::vector<std::string> listed = {"/etc/passwd", "../x.dat", outside,
                                           Cur("../MeasuringData_Archive/20190927_121100.dat"),
                                           Cur("20190927_121230.dat"), Cur("20190927_121200.dat")};
  std::string ini = "CurrentStartTime=20190927_121200\r\nDataListCount=0\r\nArchivFileName=/etc/passwd\r\n";
  ini += "ArchivListCount=" + std::to_string(listed.size()) + "\r\n";
  for (size_t i = 0; i < listed.size(); ++i) ini += "CurrentFile" + std::to_string(i + 1) + "=" + listed[i] + "\r\n";
  WriteText(Cur("StoreData.ini"), ini);
  now = At(15, 10, 0);
  // Recovery runs at construction, even with storage off; at 15:10 the 12:00 hour is over.
  auto s = Open(false);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(sibling));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  // Our own minute of the hour that is over went into its hour file.
  EXPECT_EQ(AllEntries(Arc("20190927_120000.dat")), std::vector<std::string>{Entry(1)});
  EXPECT_FALSE(fs::exists(Cur("20190927_121200.dat")));
  const std::string log = Log();
  // These four listed names must each be logged as ignored.
  for (const auto& f : {"/etc/passwd"s, "../x.dat"s, outside, Cur("20190927_121230.dat")})
    EXPECT_NE(log.find("### Store.Recovery: ignored foreign file name " + f), std::string::npos) << f;
}

TEST_F(StoreData, WritesLeftUnfinishedByACrashAreClearedAndNothingElse) {
  fs::create_directories(Cur(""));
  fs::create_directories(Arc(""));
  // Temporary names of a minute file, the state file and an hour file, which the store removes at
  // start.
  const std::vector<std::string> ours = {Cur("20190927_135700.dat.tmp"), Cur("StoreData.ini.tmp"),
                                         Arc("20190927_120000.dat.tmp")};
  // Files it must leave: a .tmp of another name, an Archive .tmp named for 12:15, a finished
  // minute file and a .tmp outside both folders.
  const std::vector<std::string> kept = {Cur("notes.tmp"), Arc("20190927_121500.dat.tmp"),
                                         Cur("20190927_135700.dat"), dir.path + "/20190927_120000.dat.tmp"};
  for (const auto& f : ours) WriteText(f, "half");
  for (const auto& f : kept) WriteText(f, QZ_StoreDataRecordHeader({At(13, 57, 0), At(13, 57, 5), Entry(1)}) + Entry(1));
  auto s = Open();
  for (const auto& f : ours) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
  // Each removal is logged with its path.
  EXPECT_NE(Log().find("### Store.Recovery: unfinished file deleted: " + ours[0]), std::string::npos);
}

}  // namespace
