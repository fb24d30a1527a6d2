// testcounter as the serial-line and USB tests use it: recordings that the
// engine's reader takes apart, the counter's side of the serial handshake at
// the far end of its pseudo-terminal, and its CDC blocks in --cdc mode.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ProcessTestSupport.h"
#include "support/ChildProcess.h"
#include "devices/QZ_CdcBlock.h"
#include "devices/QZ_CounterInterface.h"
#include "engine/QZ_Report.h"
#include "engine/ReportTestDevice.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Every wait of these tests ends after this at the latest.
constexpr milliseconds kLimit{5000};

struct TTempDir : process_test::TTempDir {
  TTempDir() : process_test::TTempDir("testcounter_test") {}
};

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Up to n bytes from fd, as they come, until the deadline.
std::string ReadSome(int fd, size_t n, Clock::time_point deadline) {
  std::string s;
  while (s.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, MsLeft(deadline)) <= 0) break;
    char c;
    if (read(fd, &c, 1) != 1) break;
    s.push_back(c);
  }
  return s;
}

// testcounter with standard output on a pipe.
class TCounterProcess {
 public:
  explicit TCounterProcess(const std::vector<std::string>& args) : FProcess(VEL_TESTCOUNTER_PATH, args) {}

  // The first line of standard output, without its line end.
  std::string Line() { return FProcess.FirstLine(); }
  void Signal(int sig) { FProcess.Signal(sig); }
  // Standard output to its end and the exit status; -1 (and killed) when it
  // has not ended within the limit.
  int Finish(std::string* out = nullptr) {
    const int status = FProcess.Wait(std::chrono::duration_cast<std::chrono::seconds>(kLimit));
    const std::string all = FProcess.Output().Join();
    if (out) *out = all;
    return status;
  }

 private:
  vel_test::TReadProcess FProcess;
};

// --- recordings ------------------------------------------------------------------------------

// Phase difference at 100 ms on 13 channels: the long channel command and a settings report.
const std::vector<std::string> kSettings = {"--rate", "6", "--mode", "4", "--channels", "13"};
constexpr uint8_t kRate = 6, kMode = 4;
constexpr int kChannels = 13, kSeconds = 3;

struct TRecording {
  std::string bytes;
  size_t frames = 0;
};

TRecording Record(const TTempDir& dir, const std::string& frames, uint32_t seed) {
  const fs::path file = dir.Path() / "rec.bin";
  std::vector<std::string> args = {"--write", file.string(), "--frames", frames,
                                   "--seconds", std::to_string(kSeconds), "--seed", std::to_string(seed)};
  args.insert(args.end(), kSettings.begin(), kSettings.end());
  TCounterProcess p(args);
  std::string out;
  EXPECT_EQ(p.Finish(&out), 0);
  EXPECT_NE(out.find(" frames written to " + file.string()), std::string::npos) << out;
  return {process_test::ReadFile(file), out.empty() ? 0 : std::stoul(out)};
}

struct TDecoded {
  std::vector<std::string> reports;
  size_t errors = 0;
  std::string reader;
  std::vector<std::string> answers;  // what the reader wrote back
};

// The recording as the program replays it: a binary file, read by the engine.
TDecoded Decode(const std::string& bytes) {
  reptest::TFileTestDevice dev(-1, QZ_BinFile, bytes);
  TQZ_ReportDevice reader(&dev);
  const auto d = reptest::Drain(reader, dev);
  return {d.reports, d.errors.size(), reader.ReaderName(), dev.Writes};
}

// The first two bytes: a report's code or a measurement's header (0 when there are none).
uint16_t Word(const std::string& report) {
  if (report.size() < 2) return 0;
  return static_cast<uint16_t>(static_cast<uint8_t>(report[0]) << 8 | static_cast<uint8_t>(report[1]));
}

}  // namespace

TEST(TestCounterRecording, FixedSeedGivesTheSameBytesInBothFrameStyles) {
  TTempDir dir;
  for (const char* frames : {"serial", "usb"}) {
    const TRecording first = Record(dir, frames, 7);
    EXPECT_GT(first.frames, 0u) << frames;
    EXPECT_EQ(Record(dir, frames, 7).bytes, first.bytes) << frames;
    EXPECT_NE(Record(dir, frames, 8).bytes, first.bytes) << frames;
  }
}

TEST(TestCounterRecording, TheEngineReadsTheSameReportsFromBothFrameStyles) {
  TTempDir dir;
  const TRecording serialRec = Record(dir, "serial", 7);
  const TRecording usbRec = Record(dir, "usb", 7);
  const TDecoded serial = Decode(serialRec.bytes);
  const TDecoded usb = Decode(usbRec.bytes);

  EXPECT_EQ(serial.reader, "SerialGetReport");
  EXPECT_EQ(usb.reader, "USBGetReport");
  EXPECT_EQ(serial.errors, 0u);
  EXPECT_EQ(usb.errors, 0u);
  EXPECT_EQ(serial.reports.size(), serialRec.frames);
  EXPECT_EQ(usb.reports, serial.reports);
  // Every serial frame taken, with the end bytes alternating as on a live line.
  ASSERT_EQ(serial.answers.size(), serialRec.frames);
  for (size_t i = 0; i < serial.answers.size(); ++i)
    EXPECT_EQ(serial.answers[i], i % 2 == 0 ? "\xBF" : "\xBD") << i;

  // What three seconds at 100 ms are: 30 measurements with the header of the
  // settings, time stamps counting from 1, and the settings report.
  const uint16_t header = MeasurementHeader(kMode, kRate, 0);
  int measurements = 0, settingsReports = 0;
  uint32_t stamps = 0;
  for (const std::string& r : serial.reports) {
    ASSERT_GE(r.size(), 2u);
    const uint16_t word = Word(r);
    if (IsMeasurementHeader(word)) {
      ++measurements;
      EXPECT_EQ(word, header);
      EXPECT_EQ(r.size(), 2u + 7 * kChannels);
    } else if (word == QZ_Rep_TimeStamp) {
      ASSERT_EQ(r.size(), 6u);
      EXPECT_EQ(uint32_t{Word(r.substr(2))} << 16 | Word(r.substr(4)), ++stamps);
    } else if (word == QZ_Rep_Settings) {
      ++settingsReports;
      EXPECT_EQ(r.substr(2), std::string({static_cast<char>(header >> 8), static_cast<char>(header)}));
    }
  }
  EXPECT_EQ(measurements, 10 * kSeconds);
  EXPECT_GE(stamps, static_cast<uint32_t>(kSeconds - 1));
  EXPECT_EQ(settingsReports, 1);
}

// --- the line --------------------------------------------------------------------------------

namespace {

// The far end of the counter's terminal, as the program holds it.
class TLine {
 public:
  explicit TLine(const std::string& path) {
    FFd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (FFd >= 0 && tcgetattr(FFd, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(FFd, TCSANOW, &t);
    }
  }
  ~TLine() {
    if (FFd >= 0) close(FFd);
  }
  bool IsOpen() const { return FFd >= 0; }

  void Send(uint8_t b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(write(FFd, &c, 1), 1);
  }
  void Send(std::string_view bytes) { EXPECT_EQ(write(FFd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  std::string Bytes(size_t n, milliseconds within = kLimit) { return ReadSome(FFd, n, Clock::now() + within); }
  // One frame up to its end byte (inside a frame 0xBD and 0xBF only come escaped).
  std::string Frame() {
    const auto deadline = Clock::now() + kLimit;
    std::string f;
    for (std::string c; (c = ReadSome(FFd, 1, deadline)) != "";) {
      f += c;
      if (c == "\xBF" || c == "\xBD") break;
    }
    return f;
  }

 private:
  int FFd = -1;
};

uint8_t End(const std::string& frame) { return frame.empty() ? 0 : static_cast<uint8_t>(frame.back()); }

// The report in a serial frame as the engine's reader takes it; empty when it refuses the frame.
std::string ReportOf(const std::string& frame) {
  reptest::TSerialTestDevice dev(-1);
  TQZ_ReportDevice reader(&dev);
  dev.Feed(frame);
  std::string text;
  return reptest::GetReport(reader, text) == QZ_No_Err ? text : "";
}

}  // namespace

// The counter's side of the stop-and-wait handshake, step by step, with a
// broken second frame, a command in place of an acknowledgement, a program
// that closes and opens the port again, and a clean end on SIGTERM.
TEST(TestCounterLine, HandshakeAtTheFarEndOfThePseudoTerminal) {
  TTempDir dir;
  const fs::path link = dir.Path() / "ttyCounter";
  TCounterProcess counter({"--rate", "6", "--broken-frame", "2", "--link", link.string(), "--duration", "30"});
  const std::string slave = counter.Line();
  ASSERT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
  EXPECT_EQ(fs::read_symlink(link), slave);

  std::string unconfirmed = "?";
  {
    TLine line(link.string());
    ASSERT_TRUE(line.IsOpen());
    line.Send(0xBE);  // start
    const std::string f1 = line.Frame();
    EXPECT_EQ(End(f1), 0xBF);
    EXPECT_NE(ReportOf(f1), "");
    line.Send(0xBE);  // refused: the same frame again
    EXPECT_EQ(line.Frame(), f1);
    line.Send(0xBF);  // taken: the next frame, with the other end byte

    const std::string broken = line.Frame();
    EXPECT_EQ(End(broken), 0xBD);
    EXPECT_EQ(ReportOf(broken), "");
    line.Send(0xBC);
    const std::string f2 = line.Frame();
    EXPECT_EQ(End(f2), 0xBD);
    EXPECT_NE(ReportOf(f2), "");
    EXPECT_NE(f2, f1);

    // The version command in place of the acknowledgement: echoed, and taken
    // with the acknowledgement still owed.
    line.Send(QZ_CmdVersion);
    EXPECT_EQ(line.Bytes(1), "\x01");
    line.Send(0xBD);
    uint8_t end = 0xBD;
    const auto deadline = Clock::now() + kLimit;
    while (Clock::now() < deadline) {
      const std::string f = line.Frame();
      ASSERT_EQ(End(f), end ^ 0x02);
      end = End(f);
      if (ReportOf(f).find("VERSION") != std::string::npos) {
        unconfirmed = f;
        break;
      }
      line.Send(end);
    }
    EXPECT_EQ(Word(ReportOf(unconfirmed)), QZ_Rep_Version);
  }

  // The program closes the port before it answers the version frame, and opens
  // it again: its start byte starts the stream anew, with that frame first.
  TLine again(slave);
  ASSERT_TRUE(again.IsOpen());
  again.Send(0xBE);
  unconfirmed.back() = '\xBF';
  EXPECT_EQ(again.Frame(), unconfirmed);
  again.Send(0xBF);
  EXPECT_EQ(End(again.Frame()), 0xBD);

  counter.Signal(SIGTERM);
  EXPECT_EQ(counter.Finish(), 0);
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
}

// --- the CDC mode ----------------------------------------------------------------------------

namespace {

struct TCdcBlock {
  TQZ_CdcHeader header;
  std::string payload;
};

// One block as the program's USB worker reads it: 32 header bytes, then the data
// area; nullopt when no header comes within `within`.
std::optional<TCdcBlock> ReadBlock(TLine& line, milliseconds within = kLimit) {
  const std::string head = line.Bytes(QZ_CdcHeaderSize, within);
  if (head.size() < QZ_CdcHeaderSize) return std::nullopt;
  TCdcBlock b{QZ_ParseCdcHeader(reinterpret_cast<const uint8_t*>(head.data())), {}};
  EXPECT_TRUE(b.header.Valid()) << b.header.WordsText();
  if (!b.header.Valid()) return std::nullopt;
  const std::string area = line.Bytes(b.header.DataLength);
  EXPECT_EQ(area.size(), b.header.DataLength) << b.header.WordsText();
  b.payload = QZ_CdcPayload(b.header, area);
  // At 1 s a step fits one block: hardly anything waits behind it.
  EXPECT_LT(b.header.BufferAmount(), QZ_CdcMaxDataArea) << b.header.WordsText();
  return b;
}

// The reports of the payloads read since the stream (re)started, as the
// engine's binary reader takes them; every byte must belong to a good frame.
std::vector<std::string> ReportsOf(const std::string& payloads) {
  const TDecoded d = Decode(payloads);
  EXPECT_EQ(d.errors, 0u);
  EXPECT_EQ(d.reader, "USBGetReport");
  return d.reports;
}

uint32_t Be32(const std::string& s, size_t at) {
  return uint32_t{Word(s.substr(at))} << 16 | Word(s.substr(at + 2));
}

}  // namespace

// Start, the blocks and their frames, a clearing command, stop, and the resume
// of a program that closed and opened the port again.
TEST(TestCounterLine, CdcBlocksAtTheFarEndOfThePseudoTerminal) {
  TCounterProcess counter({"--cdc", "--rate", "9", "--duration", "30"});
  const std::string slave = counter.Line();
  ASSERT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;

  uint32_t stamp = 0;
  {
    TLine line(slave);
    ASSERT_TRUE(line.IsOpen());
    EXPECT_EQ(line.Bytes(1, milliseconds(300)), "") << "nothing before the start command";
    line.Send("\x01\xBE");
    // The first step: time stamp, digital inputs, settings and a measurement, in one block at 1 s.
    const auto first = ReadBlock(line);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header.UserId(), 1);
    const std::vector<std::string> reports = ReportsOf(first->payload);
    ASSERT_FALSE(reports.empty());
    ASSERT_EQ(Word(reports.front()), QZ_Rep_TimeStamp);
    stamp = Be32(reports.front(), 2);
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(),
                            [](const std::string& r) { return IsMeasurementHeader(Word(r)); }));

    // Clearing the transmit buffer: the next block says so (at once, the next step is a second away).
    line.Send("\x01\x80");
    const auto cleared = ReadBlock(line);
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->header.BufferCleared());

    line.Send(std::string("\x02\x85\x60", 3));
    EXPECT_EQ(line.Bytes(1, milliseconds(1500)), "") << "a block after the stop command";
  }

  // The program recovers: it opens the port again and resumes after the last
  // time stamp it had. That second comes again behind a 7114, then the stream goes on.
  TLine again(slave);
  ASSERT_TRUE(again.IsOpen());
  again.Send(std::string("\x03\x85r", 3) + static_cast<char>(stamp));
  auto isStamp = [](const std::string& r) { return Word(r) == QZ_Rep_TimeStamp; };
  std::string payloads;
  std::vector<std::string> reports;
  while (std::none_of(reports.begin(), reports.end(), isStamp)) {
    const auto b = ReadBlock(again);
    ASSERT_TRUE(b) << "no time stamp after the resume";
    EXPECT_FALSE(b->header.BufferCleared()) << "a resume keeps the transmit buffer";
    payloads += b->payload;
    reports = ReportsOf(payloads);
  }
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(Word(reports[0]), QZ_Rep_RepeatedSecond);
  EXPECT_EQ(Be32(reports[0], 2), stamp);
  const auto next = std::find_if(reports.begin(), reports.end(), isStamp);
  EXPECT_TRUE(
      std::any_of(reports.begin(), next, [](const std::string& r) { return IsMeasurementHeader(Word(r)); }))
      << "the measurement of that second again";
  EXPECT_EQ(Be32(*next, 2), stamp + 1);

  counter.Signal(SIGTERM);
  EXPECT_EQ(counter.Finish(), 0);
}
