/*
 * Tests the file replay device TQZ_FileDeviceItem on recordings written into a temporary folder.
 * It covers the kind chosen from the file name, reads up to the end of the file, looping, and the
 * file lock held while the device lives. It also covers rewinds, files emptied or cut while read,
 * and pacing by time stamps. Each test creates a device with Create, opens it with OpenPort and
 * reads by line, byte count or peek, then checks ErrorCode, ErrorMessage, PortIsOpened and the
 * captured log. Pacing runs on a fake clock given through SetPaceClock.
 */
#include "devices/QZ_FileDevices.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <numeric>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "devices/DeviceTestSupport.h"
#include "foundation/CircularBuffer.h"
#include "foundation/Statistics.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using devtest::HasLine;
using devtest::HasLineStartingWith;

namespace {

using Clock = TQZ_FileDeviceItem::TPaceClock;

// The errno text in the form the device puts into its messages and log.
std::string SystemMessage(int error) { return std::system_category().message(error); }

// Whether another program could lock the file exclusively right now.
bool ExclusiveLockFree(const std::string& path) {
  // A failed open counts as not free. The trial lock is taken without blocking on a fresh
  // descriptor and dropped by closing it, so the check never keeps the file locked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

std::string FileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A pace clock that moves only when the device sleeps: held reads cost no real time.
struct TFakePace {
  Clock::time_point now = Clock::time_point{} + 1000s;
  std::vector<Clock::duration> sleeps;

  void Attach(TQZ_FileDeviceItem& dev) {
    dev.SetPaceClock([this] { return now; },
                     [this](Clock::duration d) {
                       sleeps.push_back(d);
                       // Moving the clock by the slept time lets the device see each wait as
                       // finished at once.
                       now += d;
                     });
  }
  Clock::duration Slept() const { return std::accumulate(sleeps.begin(), sleeps.end(), Clock::duration{}); }
};

// Recordings in a temporary folder, devices logging into a log read back at the end.
class TFileDeviceFixture : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return FDir.path + "/" + name; }

  std::string Write(const std::string& name, std::string_view content) {
    const std::string path = PathOf(name);
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
  }

  // Loop mode is set after Create and before OpenPort, where an empty looping file is refused.
  std::unique_ptr<TQZ_FileDeviceItem> Make(const std::string& path, bool loop = false) {
    std::string message;
    auto dev = TQZ_FileDeviceItem::Create(FLog.Id(), path, message);
    EXPECT_TRUE(dev) << message;
    if (dev) dev->SetLoopForEver(loop);
    return dev;
  }

  // Created and opened.
  std::unique_ptr<TQZ_FileDeviceItem> Open(const std::string& name, std::string_view content,
                                           bool loop = false) {
    auto dev = Make(Write(name, content), loop);
    std::string message;
    if (dev) {
      EXPECT_TRUE(dev->OpenPort(message)) << message;
    }
    return dev;
  }

  vel_test::TTempDir FDir{"filedev"};
  devtest::TLogCapture FLog;
};

class FileDeviceReplay : public TFileDeviceFixture {};
class FileDeviceLoop : public TFileDeviceFixture {};
class FileDeviceMended : public TFileDeviceFixture {};
class FileDevicePacing : public TFileDeviceFixture {};

// One read as the report reader does it: a line of a text file, or of a
// binary file as many bytes as expected (255 when nothing is).
std::string ReadOne(TQZ_FileDeviceItem& dev, const std::string& expected) {
  // A text device answers by lines, any other by a byte count. An empty expectation asks for 255
  // bytes, more than is left at the end.
  if (dev.DevType() == QZ_TxtFile) return dev.ReadLine();
  return dev.DeviceRead(expected.empty() ? 255 : static_cast<uint32_t>(expected.size()));
}

std::vector<std::string> ReadEach(TQZ_FileDeviceItem& dev, const std::vector<std::string>& expected) {
  std::vector<std::string> got;
  for (const auto& want : expected) got.push_back(ReadOne(dev, want));
  return got;
}

// Returns npos only for equal length and bytes. Otherwise it gives the index of the first
// difference, or the shorter one's length when it is a prefix.
size_t FirstDifference(const std::string& a, const std::string& b) {
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return ia == a.end() && ib == b.end() ? std::string::npos : static_cast<size_t>(ia - a.begin());
}

// --- replay ---------------------------------------------------------------------------

TEST_F(FileDeviceReplay, RecordingsReplayAsTheirNameSaysUntilTheirEnd) {
  // The kind comes from the name: _QZ_ReportData.txt gives text, _QZ_RawData.bin raw, and anything
  // else binary, with case counted. A name holding both is text.
  struct TCase {
    const char* what;
    const char* file;
    std::string content;
    TQZ_DeviceType type;
    std::vector<std::string> reads;  // the last one ends the replay
    std::string end;                 // message of the end (or of the refused open)
    const char* logLine = nullptr;   // start of a line the log must hold
    bool opens = true;
  };
  // In the cut-piece case the read after "A\r\n" asks for 255 bytes with one left, so it ends the
  // replay with Bytes left=1. Lines over 700 bytes come in pieces, so 1000 bytes read as 700 then
  // 300.
  const TCase cases[] = {
      {"text by name, last line without CR LF", "run_QZ_ReportData.txt", "A\r\nB", QZ_TxtFile,
       {"A", "B", ""}, "EOF reached, Bytes left=0"},
      {"raw by name", "x_QZ_RawData.bin", "A\r\nB", QZ_RawFile, {"A\r\nB", ""}, "EOF reached, Bytes left=0"},
      {"binary, a cut piece left at the end", "dump.dat", "A\r\nB", QZ_BinFile, {"A\r\n", ""},
       "EOF reached, Bytes left=1"},
      {"the name is case-sensitive", "run_qz_reportdata.txt", "A\r\nB", QZ_BinFile, {"A\r\nB", ""},
       "EOF reached, Bytes left=0"},
      {"both names: text", "QZ_RawData.bin_QZ_ReportData.txt", "A\r\nB", QZ_TxtFile, {"A", "B", ""},
       "EOF reached, Bytes left=0"},
      {"empty text file opens and ends at the first read", "e_QZ_ReportData.txt", "", QZ_TxtFile, {""},
       "EOF reached, Bytes left=0", "ERROR: FileDeviceItem.ReadRawLine GetBufferAmount=0"},
      {"empty binary file is refused", "empty.dat", "", QZ_BinFile, {}, "EOF reached, Bytes left=0",
       "ERROR: ### Failed Open FileDevice ", false},
      {"an empty line is no data", "l_QZ_ReportData.txt", "A\r\n\r\nB\r\n", QZ_TxtFile, {"A", "", "B", ""},
       "EOF reached, Bytes left=0"},
      {"a long line comes as 700 + 300", "long_QZ_ReportData.txt", std::string(1000, 'x') + "\r\nN\r\n",
       QZ_TxtFile, {std::string(700, 'x'), std::string(300, 'x'), "N", ""}, "EOF reached, Bytes left=0"},
      {"text bytes pass unchanged", "u_QZ_ReportData.txt", std::string("\xE4\xF6\0\xFF\r\n", 6), QZ_TxtFile,
       {std::string("\xE4\xF6\0\xFF", 4), ""}, "EOF reached, Bytes left=0"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    devtest::TLogCapture log;
    const std::string path = Write(c.file, c.content);
    std::string message;
    auto dev = TQZ_FileDeviceItem::Create(log.Id(), path, message);
    ASSERT_TRUE(dev) << message;
    EXPECT_EQ(dev->DevType(), c.type);
    EXPECT_EQ(dev->ToString(), "QZ_File: Filename=" + path);
    EXPECT_TRUE(dev->HasCommandList());

    ASSERT_EQ(dev->OpenPort(message), c.opens) << message;
    if (c.opens) {
      for (size_t i = 0; i < c.reads.size(); ++i) {
        SCOPED_TRACE("read " + std::to_string(i));
        EXPECT_EQ(ReadOne(*dev, c.reads[i]), c.reads[i]);
        // The last read is the one that ends the replay, so the port is checked open only before
        // it.
        if (i + 1 == c.reads.size()) break;
        EXPECT_TRUE(dev->PortIsOpened());
        // An empty line in the middle is no end: the error code must still say no error.
        if (c.reads[i].empty()) {
          EXPECT_EQ(dev->ErrorCode(), QZ_No_Err) << dev->ErrorMessage();
        }
      }
    } else {
      EXPECT_EQ(message, c.end);
    }
    EXPECT_EQ(dev->ErrorCode(), QZ_Err_EndOfFile);
    EXPECT_EQ(dev->ErrorMessage(), c.end);
    // With bytes left over, as in the cut-piece case, the port is not required to be closed.
    if (dev->BufferAmount() == 0) {
      EXPECT_FALSE(dev->PortIsOpened());
    }
    // At the end the device must no longer hold its exclusive lock.
    EXPECT_TRUE(ExclusiveLockFree(path)) << "the file is released at the end";
    if (c.logLine) {
      EXPECT_TRUE(HasLineStartingWith(log.Texts(), c.logLine));
    }
  }
}

// Each case fails at the file itself: missing, held by another exclusive flock, or a folder.
// Create then returns no device and gives the system's text in message and in the log.
TEST_F(FileDeviceReplay, CreationFailsWithTheSystemsMessage) {
  const std::string locked = Write("locked.dat", "0123");
  const int holder = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  struct TCase {
    std::string path;
    int error;
  } const cases[] = {
      {PathOf("missing.dat"), ENOENT},
      {locked, EWOULDBLOCK},  // a writer holds it exclusively
      {FDir.path, EISDIR},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.path);
    devtest::TLogCapture log;
    std::string message;
    EXPECT_FALSE(TQZ_FileDeviceItem::Create(log.Id(), c.path, message));
    EXPECT_EQ(message, SystemMessage(c.error));
    EXPECT_TRUE(HasLine(log.Texts(), "ERROR: FileDeviceItem: " + SystemMessage(c.error)));
  }
  ::close(holder);
}

// The lock is held from Create on, before OpenPort, and released by ClosePort. After that, peeks
// and a new OpenPort fail with the already-closed message.
TEST_F(FileDeviceReplay, KeepsExclusiveLockersOutUntilClosed) {
  const std::string path = Write("held.dat", "0123");
  auto dev = Make(path);
  ASSERT_TRUE(dev);
  EXPECT_FALSE(ExclusiveLockFree(path));
  std::string message;
  ASSERT_TRUE(dev->OpenPort(message));
  EXPECT_FALSE(ExclusiveLockFree(path));
  dev->ClosePort();
  EXPECT_TRUE(ExclusiveLockFree(path));
  // Closed is closed: the device delivers nothing more and says why.
  uint8_t c;
  EXPECT_FALSE(dev->PeekChar(c));
  EXPECT_EQ(dev->ErrorMessage(), "File " + path + " already closed");
  EXPECT_FALSE(dev->OpenPort(message));
  EXPECT_EQ(message, "File " + path + " already closed");
}

TEST_F(FileDeviceReplay, LargeBinaryFileStreamsThroughTheReceiveBufferInParts) {
  // Three receive buffers; the statistics total of 3145728 below shows each loaded part is 1048576
  // bytes.
  constexpr uint32_t kSize = 3 * TCircularBuffer::kCapacity;
  // Every 4 bytes their own index: a byte repeated, lost or out of order shows.
  std::string content(kSize, '\0');
  for (uint32_t i = 0; i < kSize; i += 4) {
    const uint32_t k = i / 4;
    std::memcpy(&content[i], &k, sizeof k);
  }
  auto dev = Open("big.dat", content);
  ASSERT_TRUE(dev);

  // Pieces that do not divide the buffer, so each loaded part ends in a cut
  // piece that the next part must complete.
  constexpr uint32_t kPiece = 768;
  // 768 leaves 256 bytes over after 1365 pieces of a 1048576-byte part, so every part ends in a
  // cut piece.
  std::array<uint8_t, kPiece> piece{};
  std::string got;
  got.reserve(kSize);
  // Bounded by 20000 calls so a device that never ends fails the test instead of hanging. The loop
  // stops once ErrorCode leaves QZ_No_Err at the end.
  for (int calls = 0; calls < 20000 && dev->ErrorCode() == QZ_No_Err; ++calls) {
    if (!dev->PeekInto(piece.data(), kPiece)) continue;  // that miss loaded the next part
    got.append(reinterpret_cast<const char*>(piece.data()), kPiece);
    ASSERT_TRUE(dev->ConfirmPeekedData(kPiece));
  }
  EXPECT_EQ(got.size(), content.size());
  EXPECT_EQ(FirstDifference(got, content), std::string::npos);
  EXPECT_EQ(dev->ErrorMessage(), "EOF reached, Bytes left=0");
  EXPECT_FALSE(dev->PortIsOpened());
  EXPECT_NE(GlobalStatistic().Text().find("Received bytes: total=3145728, payload=3145728,"), std::string::npos)
      << GlobalStatistic().Text();

  const auto texts = FLog.Texts();
  const auto loads = std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
    return t.rfind("FileDevice.ReadFileIntoBuffer: ", 0) == 0;
  });
  // At least one load for each of the three parts.
  EXPECT_GE(loads, 3);
  EXPECT_TRUE(HasLine(texts, "FileDevice.ReadFileIntoBuffer: 1048576 Bytes aus Datei lesen"));
}

// --- looping ----------------------------------------------------------------------------

TEST_F(FileDeviceLoop, BinaryBytesFollowAgainFromTheStart) {
  // Ten bytes in pieces of four: the third piece "8901" spans the wrap, and 40 bytes are exactly
  // four passes.
  auto dev = Open("loop.dat", "0123456789", true);
  ASSERT_TRUE(dev);
  std::string got;
  uint8_t piece[4];
  for (int calls = 0; calls < 100 && got.size() < 40; ++calls) {
    if (!dev->PeekInto(piece, 4)) continue;
    got.append(reinterpret_cast<const char*>(piece), 4);
    dev->ConfirmPeekedData(4);
  }
  EXPECT_EQ(got, "0123456789012345678901234567890123456789");
  EXPECT_EQ(dev->ErrorCode(), QZ_No_Err) << dev->ErrorMessage();
  EXPECT_TRUE(dev->PortIsOpened());
}

TEST_F(FileDeviceLoop, TextStartsAgainAtTheFirstLine) {
  struct TCase {
    const char* content;
    std::vector<std::string> reads;
  } const cases[] = {
      {"A\r\nB\r\n", {"A", "B", "", "A", "B", "", "A"}},  // one empty read at the end of each pass
      {"A\r\nB", {"A", "B", "A", "B", "A"}},
  };
  // With a trailing CR LF each pass ends in one empty read before "A" comes again; without it "B"
  // is followed directly by "A".
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.content);
    auto dev = Open("loop_QZ_ReportData.txt", c.content, true);
    ASSERT_TRUE(dev);
    EXPECT_EQ(ReadEach(*dev, c.reads), c.reads);
    EXPECT_EQ(dev->ErrorCode(), QZ_No_Err) << dev->ErrorMessage();
    EXPECT_TRUE(dev->PortIsOpened());
  }
  EXPECT_TRUE(HasLine(FLog.Texts(), "EOF reached, LoopForEver"));
}

// --- faults mended ------------------------------------------------------------------------

TEST_F(FileDeviceMended, ResetFileStartsAgainWithoutRepeatingWhatWasLoaded) {
  struct TCase {
    const char* file;
    const char* content;
    std::vector<std::string> before;
    std::vector<std::string> after;
  } const cases[] = {
      {"reset.dat", "0123456789", {"012"}, {"0123456789", ""}},
      {"reset_QZ_ReportData.txt", "A\r\nB\r\n", {"A"}, {"A", "B", ""}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.file);
    auto dev = Open(c.file, c.content);
    ASSERT_TRUE(dev);
    EXPECT_EQ(ReadEach(*dev, c.before), c.before);
    // ResetFile rewinds to the file's start, so the reads begin again at byte 0 or line "A".
    dev->ResetFile();
    EXPECT_EQ(ReadEach(*dev, c.after), c.after);
    EXPECT_EQ(dev->ErrorMessage(), "EOF reached, Bytes left=0");
    EXPECT_FALSE(dev->ReceiveBufferCleared()) << "a rewind loses nothing";
  }
}

// A looping file with no bytes could never yield data. OpenPort fails with the end-of-file message
// and releases the lock.
TEST_F(FileDeviceMended, EmptyLoopingFileIsRefusedAtOpen) {
  for (const char* file : {"empty.dat", "empty_QZ_ReportData.txt"}) {
    SCOPED_TRACE(file);
    const std::string path = Write(file, "");
    auto dev = Make(path, true);
    ASSERT_TRUE(dev);
    std::string message;
    EXPECT_FALSE(dev->OpenPort(message));
    EXPECT_EQ(message, "EOF reached, Bytes left=0");
    EXPECT_EQ(dev->ErrorCode(), QZ_Err_EndOfFile);
    EXPECT_FALSE(dev->PortIsOpened());
    EXPECT_TRUE(ExclusiveLockFree(path));
  }
}

TEST_F(FileDeviceMended, LoopingFileEmptiedUnderwayEndsInsteadOfSpinning) {
  struct TCase {
    const char* file;
    const char* content;
    std::string first;
  } const cases[] = {
      {"shrink.dat", "0123456789", "0123456789"},
      {"shrink_QZ_ReportData.txt", "A\r\n", "A"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.file);
    auto dev = Open(c.file, c.content, true);
    ASSERT_TRUE(dev);
    EXPECT_EQ(ReadOne(*dev, c.first), c.first);
    // Emptying the file while it loops must end the replay at the next read, with the port closed,
    // rather than rewinding over and over.
    ASSERT_EQ(::truncate(PathOf(c.file).c_str(), 0), 0);
    EXPECT_EQ(ReadOne(*dev, ""), "");
    EXPECT_EQ(dev->ErrorMessage(), "EOF reached, Bytes left=0");
    EXPECT_FALSE(dev->PortIsOpened());
  }
}

// A kernel attribute file says it holds a page but has a few bytes: real
// short reads, the way a file cut while it is replayed gives them.
TEST_F(FileDeviceMended, ShortReadsAreLoggedAndNeverTakenForTheWhole) {
  std::string attribute;
  // The test is skipped where neither sysfs attribute is a readable regular file.
  for (const char* p : {"/sys/devices/system/cpu/online", "/sys/devices/system/cpu/possible"}) {
    struct stat st {};
    if (::stat(p, &st) == 0 && S_ISREG(st.st_mode) && ::access(p, R_OK) == 0) {
      attribute = p;
      break;
    }
  }
  if (attribute.empty()) GTEST_SKIP() << "no sysfs attribute to read";
  const std::string content = FileText(attribute);
  struct stat st {};
  ASSERT_EQ(::stat(attribute.c_str(), &st), 0);
  const auto size = static_cast<uint64_t>(st.st_size);
  // Needs a file that gives fewer bytes than stat claims and has no CR LF, so its whole content is
  // one text line.
  if (content.empty() || content.size() >= size || content.find("\r\n") != std::string::npos)
    GTEST_SKIP() << attribute << " gives no short read here";
  const size_t k = content.size();

  {
    SCOPED_TRACE("binary");
    devtest::TLogCapture log;
    const std::string path = PathOf("short.dat");
    // The link's name picks the device kind while the bytes come from the attribute.
    ASSERT_EQ(::symlink(attribute.c_str(), path.c_str()), 0);
    std::string message;
    auto dev = TQZ_FileDeviceItem::Create(log.Id(), path, message);
    ASSERT_TRUE(dev) << message;
    ASSERT_TRUE(dev->OpenPort(message)) << message;
    // OpenPort already loads the k bytes the file gives and counts them.
    EXPECT_NE(GlobalStatistic().Text().find(fmt::format("Received bytes: total={}, payload={},", k, k)),
              std::string::npos)
        << GlobalStatistic().Text();
    EXPECT_EQ(dev->DeviceRead(static_cast<uint32_t>(k)), content);
    // The file said more was there; a read bringing nothing ends it rather than asking for ever.
    EXPECT_EQ(dev->DeviceRead(1), "");
    EXPECT_EQ(dev->ErrorMessage(), "EOF reached, Bytes left=0");
    EXPECT_FALSE(dev->PortIsOpened());
    const auto texts = log.Texts();
    // The first read asks for the stat size and gets k. The one for the rest, size - k, gets
    // nothing and is logged as well, instead of being asked again.
    EXPECT_TRUE(HasLine(texts, fmt::format("ERROR: FileDevice.ReadFileIntoBuffer.Read: len={}, anz={}", size, k)));
    EXPECT_TRUE(HasLine(texts, fmt::format("ERROR: FileDevice.ReadFileIntoBuffer.Read: len={}, anz=0", size - k)));
  }
  {
    SCOPED_TRACE("text");
    devtest::TLogCapture log;
    const std::string path = PathOf("short_QZ_ReportData.txt");
    ASSERT_EQ(::symlink(attribute.c_str(), path.c_str()), 0);
    std::string message;
    auto dev = TQZ_FileDeviceItem::Create(log.Id(), path, message);
    ASSERT_TRUE(dev) << message;
    ASSERT_TRUE(dev->OpenPort(message)) << message;
    // PeekData for k + 1 bytes returns nothing rather than the k that came, and this shortfall
    // sets no error.
    EXPECT_EQ(dev->PeekData(static_cast<uint32_t>(k + 1)), "") << "a part is not what was asked for";
    EXPECT_EQ(dev->ErrorCode(), QZ_No_Err);
    EXPECT_EQ(dev->ReadLine(), content);  // what came is kept
    EXPECT_EQ(dev->ReadLine(), "");
    // Bytes left counts from the stat size, so the size - k bytes that never came are reported.
    EXPECT_EQ(dev->ErrorMessage(), fmt::format("EOF reached, Bytes left={}", size - k));
    EXPECT_FALSE(dev->PortIsOpened());
    const auto texts = log.Texts();
    EXPECT_TRUE(HasLine(texts, fmt::format("ERROR: FileDevice.PeekData.Read: len={}, anz={}, amount={}", k + 1,
                                           k, size)));
    // The line read asks for the stat size, but no more than kLinePiece.
    EXPECT_TRUE(HasLine(texts, fmt::format("ERROR: FileDevice.ReadFromFile.Read: len={}, anz={}, amount={}",
                                           std::min<uint64_t>(size, TQZ_FileDeviceItem::kLinePiece), k, size)));
  }
}

// --- pacing -------------------------------------------------------------------------------

TEST_F(FileDevicePacing, HeldReadsGiveNothingUntilTheRecordingsTimeHasCome) {
  auto dev = Open("paced.dat", "0123456789");
  ASSERT_TRUE(dev);
  // Pacing is on without being set.
  EXPECT_TRUE(dev->Paced());
  TFakePace pace;
  pace.Attach(*dev);
  uint8_t c;
  uint8_t two[2];

  dev->TimeStampRead(100, 1);  // the pace starts here
  EXPECT_EQ(dev->DeviceRead(2), "01");
  dev->TimeStampRead(101, 1);  // what follows is due a second later
  EXPECT_EQ(dev->DeviceRead(2), "");
  EXPECT_FALSE(dev->PeekChar(c));
  EXPECT_EQ(dev->PeekData(2), "");
  EXPECT_FALSE(dev->PeekInto(two, 2));
  // Each held call sleeps 200 ms and returns nothing; four make 800 ms, and the fifth call's wait
  // reaches the second and brings the data.
  EXPECT_EQ(pace.sleeps, std::vector<Clock::duration>(4, 200ms));
  EXPECT_EQ(dev->DeviceRead(2), "23");  // this wait reaches the due time
  EXPECT_EQ(pace.Slept(), 1s);

  // At the end of the file a held read neither ends the replay nor closes.
  EXPECT_EQ(dev->DeviceRead(6), "456789");
  dev->TimeStampRead(102, 1);
  // The stamp puts the end of the file a second away. Four held peeks keep the port open without
  // error, and the fifth, at the due time, sees the end.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(dev->PeekChar(c));
    EXPECT_EQ(dev->ErrorCode(), QZ_No_Err) << dev->ErrorMessage();
    EXPECT_TRUE(dev->PortIsOpened());
  }
  EXPECT_FALSE(dev->PeekChar(c));  // due now: the end of the file is seen
  EXPECT_EQ(dev->ErrorMessage(), "EOF reached, Bytes left=0");
  EXPECT_FALSE(dev->PortIsOpened());
}

TEST_F(FileDevicePacing, HeldTextLinesGiveNothingUntilTheRecordingsTimeHasCome) {
  auto dev = Open("paced_QZ_ReportData.txt", "A\r\nB\r\n");
  ASSERT_TRUE(dev);
  TFakePace pace;
  pace.Attach(*dev);
  dev->TimeStampRead(100, 10);
  EXPECT_EQ(dev->ReadLine(), "A");
  dev->TimeStampRead(105, 10);  // half a second on
  EXPECT_EQ(dev->ReadLine(), "");
  EXPECT_EQ(dev->ReadLine(), "");
  EXPECT_EQ(dev->ReadLine(), "B");
  // The waits add up to exactly the half second between the stamps.
  EXPECT_EQ(pace.Slept(), 500ms);
  dev->TimeStampRead(110, 10);
  EXPECT_EQ(dev->ReadLine(), "");
  EXPECT_EQ(dev->ErrorCode(), QZ_No_Err) << "a held read is no end of the file";
  EXPECT_TRUE(dev->PortIsOpened());
  EXPECT_EQ(dev->ReadLine(), "");
  EXPECT_EQ(dev->ReadLine(), "");
  EXPECT_EQ(dev->ErrorMessage(), "EOF reached, Bytes left=0");
  const auto texts = FLog.Texts();
  // The empty-buffer error is logged once, at the real end, not for the held reads.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "ERROR: FileDeviceItem.ReadRawLine GetBufferAmount=0"), 1);
}

TEST_F(FileDevicePacing, TimeStampsSetHowLongTheNextDataWait) {
  // The hold is the time since the first stamp of the pace: 115 - 100 tenths gives 1.5 s. A stamp
  // going backwards, a gap over 60 s (701 - 100 tenths is 60.1 s) or a change of units restarts
  // the pace with no wait. After a restart at 50, the stamp 51 is one second on.
  struct TCase {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> stamps;  // value, per second
    Clock::duration hold;
  } const cases[] = {
      {"a second on", {{100, 1}, {101, 1}}, 1s},
      {"tenths", {{100, 10}, {115, 10}}, 1500ms},
      {"counted from the first stamp", {{100, 1}, {101, 1}, {102, 1}}, 2s},
      {"sixty seconds are still a wait", {{100, 1}, {160, 1}}, 60s},
      {"backwards starts the pace again", {{100, 1}, {105, 1}, {103, 1}}, 0s},
      {"a gap over sixty seconds starts it again", {{100, 1}, {161, 1}}, 0s},
      {"a gap in tenths too", {{100, 10}, {701, 10}}, 0s},
      {"paced on from the new start", {{100, 1}, {102, 1}, {50, 1}, {51, 1}}, 1s},
      {"other units start it again", {{100, 1}, {1005, 10}}, 0s},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto dev = Open("stamps.dat", "0123456789");
    ASSERT_TRUE(dev);
    TFakePace pace;
    pace.Attach(*dev);
    for (const auto& [value, perSecond] : c.stamps) dev->TimeStampRead(value, perSecond);
    uint8_t b = 0;
    int calls = 1;
    // Polls at most 1000 times, and a held peek must never raise an error.
    for (; !dev->PeekChar(b) && calls < 1000; ++calls) ASSERT_EQ(dev->ErrorCode(), QZ_No_Err);
    EXPECT_EQ(b, '0');
    EXPECT_EQ(pace.Slept(), c.hold);
  }
}

TEST_F(FileDevicePacing, UnpacedReplayNeverWaits) {
  auto dev = Open("unpaced.dat", "0123456789");
  ASSERT_TRUE(dev);
  TFakePace pace;
  pace.Attach(*dev);
  uint8_t c;
  dev->TimeStampRead(100, 1);
  dev->TimeStampRead(110, 1);
  EXPECT_FALSE(dev->PeekChar(c));
  // Ten seconds are due after the two stamps, and one held peek sleeps once.
  ASSERT_EQ(pace.sleeps.size(), 1u);

  dev->SetPaced(false);
  // Unpaced, reads come at once even after a later stamp.
  EXPECT_EQ(dev->DeviceRead(2), "01");
  dev->TimeStampRead(150, 1);
  EXPECT_EQ(dev->DeviceRead(2), "23");
  EXPECT_EQ(pace.sleeps.size(), 1u);

  // Paced again from the next stamp on, not from what was due before.
  dev->SetPaced(true);
  dev->TimeStampRead(151, 1);
  // Back on, the pace restarts at 151 and owes nothing of the earlier due time; only the stamp 152
  // holds a read.
  EXPECT_EQ(dev->DeviceRead(2), "45");
  EXPECT_EQ(pace.sleeps.size(), 1u);
  dev->TimeStampRead(152, 1);
  EXPECT_EQ(dev->DeviceRead(2), "");
  EXPECT_EQ(pace.sleeps.size(), 2u);
}

}  // namespace
