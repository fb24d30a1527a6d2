// A counter on a serial line, end to end: a source of the engine opens the
// pseudo-terminal of the test counter (tools/testcounter) and reads it through
// the serial handshake, as a session would.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/QZ_ZMTQ_Routinen.h"
#include "support/ChildProcess.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The test counter in a process of its own; its first output line is its terminal.
class TTestCounter {
 public:
  // FProcess must be declared before FPath, because FPath is initialised from
  // FProcess->FirstLine() and members are built in declaration order; an empty first line fails
  // the test but still builds the object.
  explicit TTestCounter(std::vector<std::string> args)
      : FProcess(std::make_unique<vel_test::TReadProcess>(VEL_TESTCOUNTER_PATH, WithVerbose(std::move(args)))),
        FPath(FProcess->FirstLine()) {
    EXPECT_FALSE(FPath.empty());
  }
  // Runs Stop, so the child is signalled and reaped even when an ASSERT ends a test early.
  ~TTestCounter() { Stop(); }

  const std::string& Path() const { return FPath; }
  // Its handshake log, once it has ended.
  std::string Stop() {
    // After the first Stop, FProcess is null, so later calls, including the one from the
    // destructor, only return the saved log.
    if (!FProcess) return FErr;
    FProcess->Signal(SIGTERM);
    FProcess->Wait(std::chrono::seconds(10));
    // The error output is read only after the wait, so it holds whatever the counter wrote up to
    // its end.
    FErr = FProcess->Err();
    FProcess.reset();
    return FErr;
  }

 private:
  // "--verbose" goes after the caller's options, so every counter started here gets it.
  static std::vector<std::string> WithVerbose(std::vector<std::string> args) {
    args.push_back("--verbose");
    return args;
  }

  std::unique_ptr<vel_test::TReadProcess> FProcess;
  std::string FPath;
  std::string FErr;
};

// One report of a source: the status from Multi_GetReport and the text it wrote into the buffer.
struct TLine {
  int status = QZ_StatusOk;
  std::string text;
};

// A source of the engine on the counter's terminal, read as a session reads it.
class TSerialSource {
 public:
  // The path is copied into a writable buffer of QZ_TextBufferSize; snprintf cuts it to fit and
  // ends it with a NUL. After Multi_OpenConnection the same buffer is kept as FOpenText, so the
  // open's message text (tested in ASecondSourceOnTheSamePortIsRefused) comes from there.
  explicit TSerialSource(const std::string& path) : FId(Multi_AddSource()) {
    char buf[QZ_TextBufferSize];
    snprintf(buf, sizeof buf, "%s", path.c_str());
    FOpen = Multi_OpenConnection(FId, buf, sizeof buf, true);
    FOpenText = buf;
  }
  ~TSerialSource() { Multi_CloseConnection(FId); }

  int OpenStatus() const { return FOpen; }
  const std::string& OpenText() const { return FOpenText; }
  int Id() const { return FId; }

  // Lines until one satisfies `done` or the time is up; empty reads are not kept.
  template <class Done>
  std::vector<TLine> ReadUntil(Done done, std::chrono::milliseconds limit = 5000ms) {
    // The time limit is checked before every poll, so continue on an empty read cannot loop past
    // it; when time runs out, the lines so far are returned, possibly none.
    std::vector<TLine> lines;
    const auto until = Clock::now() + limit;
    char buf[QZ_TextBufferSize];
    while (Clock::now() < until) {
      const int status = Multi_GetReport(FId, buf, sizeof buf);
      if (!buf[0]) continue;
      lines.push_back({status, buf});
      // The line that satisfies done is kept and is always the last element, which the tests
      // inspect through lines.back().
      if (done(lines.back())) break;
    }
    return lines;
  }

  void Send(const std::string& bytes) {
    char buf[QZ_TextBufferSize];
    // No NUL is added; the length passed is bytes.size(), so each byte, including a zero byte,
    // counts.
    bytes.copy(buf, bytes.size());
    EXPECT_EQ(Multi_SendCommand(FId, buf, static_cast<int>(bytes.size()), sizeof buf), QZ_StatusOk);
  }

 private:
  int FId;
  int FOpen;
  std::string FOpenText;
};

// rfind starting at position 0 can only match at 0, so it returns 0 exactly when s begins with p:
// "7015; 2" with "7015;" gives 0.
bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// Keeps the whole text of each time-stamp line in the order read, so duplicates and gaps show up
// in the comparison.
std::vector<std::string> TimeStamps(const std::vector<TLine>& lines) {
  std::vector<std::string> v;
  for (const TLine& l : lines)
    if (StartsWith(l.text, "7015;")) v.push_back(l.text);
  return v;
}

}  // namespace

TEST(SerialLine, ABrokenFrameIsAskedForAgainAndNothingIsLostOrDoubled) {
  TTestCounter counter({"--broken-frame", "3"});
  TSerialSource source(counter.Path());
  ASSERT_EQ(source.OpenStatus(), QZ_StatusOk) << source.OpenText();
  // Reading stops at the third time stamp; the broken frame is frame 3, so its repeat has to
  // arrive before the stop.
  const auto lines = source.ReadUntil([](const TLine& l) { return l.text == "7015; 3"; }, 8000ms);
  EXPECT_EQ(TimeStamps(lines), (std::vector<std::string>{"7015; 1", "7015; 2", "7015; 3"}));
  int measurements = 0;
  for (const TLine& l : lines) {
    EXPECT_EQ(l.status, QZ_StatusOk) << l.text;
    // The bool from StartsWith adds 0 or 1, counting the "0900;" lines.
    measurements += StartsWith(l.text, "0900;");
  }
  EXPECT_EQ(measurements, 2);  // one per second, between the time stamps
  const std::string log = counter.Stop();
  EXPECT_NE(log.find("start byte"), std::string::npos) << log;
  // The counter's log must show the frame refused and sent again, not merely three time stamps
  // arriving.
  EXPECT_NE(log.find(": frame 3 sent again"), std::string::npos) << "the broken frame was refused and sent again:\n" << log;
}

// A frame that comes twice with the same end byte (the counter was asked
// twice to send it again) is taken once.
TEST(SerialLine, AFrameSentTwiceIsTakenOnce) {
  // Same expectations as for a broken frame: exactly three time stamps and two measurements, with
  // the log confirming frame 3 went out twice.
  TTestCounter counter({"--double-frame", "3"});
  TSerialSource source(counter.Path());
  ASSERT_EQ(source.OpenStatus(), QZ_StatusOk) << source.OpenText();
  const auto lines = source.ReadUntil([](const TLine& l) { return l.text == "7015; 3"; }, 8000ms);
  EXPECT_EQ(TimeStamps(lines), (std::vector<std::string>{"7015; 1", "7015; 2", "7015; 3"}));
  int measurements = 0;
  for (const TLine& l : lines) measurements += StartsWith(l.text, "0900;");
  EXPECT_EQ(measurements, 2);
  EXPECT_NE(counter.Stop().find("frame 3 sent twice"), std::string::npos);
}

TEST(SerialLine, ACommandIsEchoedAndItsSettingsReportComesBack) {
  TTestCounter counter({});
  TSerialSource source(counter.Path());
  ASSERT_EQ(source.OpenStatus(), QZ_StatusOk) << source.OpenText();
  // Waits for the first time stamp so that the command is sent while the line is already
  // delivering data.
  source.ReadUntil([](const TLine& l) { return StartsWith(l.text, "7015;"); });
  source.Send("\x26");  // 100 ms
  const auto lines = source.ReadUntil([](const TLine& l) { return StartsWith(l.text, "7020;"); });
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(StartsWith(lines.back().text, "7020;")) << lines.back().text;
  // Measurements now come ten a second.
  const auto after = source.ReadUntil([](const TLine& l) { return StartsWith(l.text, "7015;"); });
  const auto next = source.ReadUntil([](const TLine& l) { return StartsWith(l.text, "7015;"); });
  int measurements = 0;
  // Lines starting with "0" are measurements; the closing "7015;" line is not counted.
  for (const TLine& l : next) measurements += StartsWith(l.text, "0");
  EXPECT_EQ(measurements, 10);
  const std::string log = counter.Stop();
  EXPECT_NE(log.find("command byte 26 echoed"), std::string::npos) << log;
  EXPECT_NE(log.find("command 26 applied"), std::string::npos) << log;
}

TEST(SerialLine, ACounterThatNeverSendsIsAHardwareFault) {
  // Silent from the start, so the very first wait for data must end in a hardware fault.
  TTestCounter counter({"--silent-after", "0"});
  TSerialSource source(counter.Path());
  ASSERT_EQ(source.OpenStatus(), QZ_StatusOk) << source.OpenText();
  const auto t0 = Clock::now();
  const auto lines = source.ReadUntil([](const TLine& l) { return l.status != QZ_StatusOk; });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().status, QZ_StatusHardwareFault);
  EXPECT_EQ(lines.back().text,
            "SerialDevice does not send measurement data: Please check measurement hardware! Connection closed");
  // The fault has to be reported within 3 s of opening, well inside ReadUntil's default 5 s.
  EXPECT_LT(Clock::now() - t0, 3s);
}

TEST(SerialLine, ACounterThatFallsSilentLaterIsAnInterruptionTheLineStaysOpen) {
  TTestCounter counter({"--silent-after", "1.5"});
  TSerialSource source(counter.Path());
  ASSERT_EQ(source.OpenStatus(), QZ_StatusOk) << source.OpenText();
  const auto lines = source.ReadUntil([](const TLine& l) { return l.status != QZ_StatusOk; }, 8000ms);
  ASSERT_FALSE(lines.empty());
  EXPECT_FALSE(TimeStamps(lines).empty());
  EXPECT_EQ(lines.back().status, QZ_StatusFailed);
  EXPECT_EQ(lines.back().text, "SerialDevice: Data transfer interrupted. Please wait...");
  // After the interruption, no data is left waiting in the source's buffer.
  EXPECT_EQ(Multi_GetBufferAmount(source.Id()), 0u);
  // Said once: the silence goes on without another word.
  EXPECT_TRUE(source.ReadUntil([](const TLine&) { return true; }, 1500ms).empty());
}

TEST(SerialLine, AHangUpClosesTheSourceWithinMoments) {
  TTestCounter counter({"--hang-up-after", "1.5"});
  TSerialSource source(counter.Path());
  ASSERT_EQ(source.OpenStatus(), QZ_StatusOk) << source.OpenText();
  const auto lines = source.ReadUntil([](const TLine& l) { return l.status != QZ_StatusOk; }, 8000ms);
  ASSERT_FALSE(lines.empty());
  EXPECT_FALSE(TimeStamps(lines).empty());
  EXPECT_EQ(lines.back().status, QZ_StatusNotConnected);
  EXPECT_EQ(lines.back().text, "No connection to device. Port closed");
  // Closed: reads answer at once with nothing.
  char buf[QZ_TextBufferSize];
  const auto t0 = Clock::now();
  // A single direct read after the close; it must return an empty text in under a second instead
  // of waiting for data.
  Multi_GetReport(source.Id(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf), "");
  EXPECT_LT(Clock::now() - t0, 1s);
}

TEST(SerialLine, ASecondSourceOnTheSamePortIsRefused) {
  TTestCounter counter({});
  TSerialSource first(counter.Path());
  ASSERT_EQ(first.OpenStatus(), QZ_StatusOk) << first.OpenText();
  // The first source keeps the port open while the second one tries it.
  TSerialSource second(counter.Path());
  EXPECT_NE(second.OpenStatus(), QZ_StatusOk);
  EXPECT_TRUE(StartsWith(second.OpenText(), "Error open Serial Device " + counter.Path() + ": (16)="))
      << second.OpenText();
}
