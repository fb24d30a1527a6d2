/*
 * Runs a serial-frame test counter in one loop, with one frame on the line at a time. SendNext
 * writes the queue's front with the current end byte, and OnAnswer takes the program's reply: an
 * echoed end byte as acknowledgement, the end byte with bit 0 clear as a refusal, or the first
 * byte of a command. Command bytes are echoed one by one until the end byte, and CommandDone
 * applies them. The end byte alternates between 0xBF and 0xBD after each acknowledged frame or
 * finished command, and StartStream sets it back to 0xBF.
 */
#include "testcounter/PtyCounter.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "devices/QZ_CounterInterface.h"
#include "foundation/QZ_Utils.h"

namespace {

constexpr uint8_t kEscape = 0xBC;
constexpr uint8_t kFirstEnd = 0xBF;
// A schedule this far behind starts again from now instead of catching up.
// The longest single wait; every wait also ends at the next deadline.
constexpr std::chrono::seconds kLongestWait{1};

bool IsFrameControl(uint8_t b) { return b >= 0xBC && b <= 0xBF; }

std::string Hex(uint8_t b) { return fmt::format("{:02X}", b); }

// The frame with its checksum off by one: length byte, body and checksum are
// taken out of their escapes, the checksum changed and all escaped again.
std::string WithWrongChecksum(std::string_view frame) {
  std::string plain;
  for (size_t i = 0; i + 1 < frame.size(); ++i) {
    auto b = static_cast<uint8_t>(frame[i]);
    // An escape pair holds the byte plus 4, so BC C1 becomes BD. The pair is read only when its
    // second byte is not the frame's last, which is the end byte and is copied back unchanged.
    if (b == kEscape && i + 2 < frame.size()) b = static_cast<uint8_t>(static_cast<uint8_t>(frame[++i]) - 4);
    plain.push_back(static_cast<char>(b));
  }
  // The checksum is the last plain byte before the end byte, so adding 1 there puts it off by one.
  plain.back() = static_cast<char>(static_cast<uint8_t>(plain.back()) + 1);
  std::string out;
  for (char c : plain) {
    const auto b = static_cast<uint8_t>(c);
    if (IsFrameControl(b)) {
      out.push_back(static_cast<char>(kEscape));
      out.push_back(static_cast<char>(b + 4));
    } else {
      out.push_back(c);
    }
  }
  out.push_back(frame.back());
  return out;
}

}  // namespace

TPtyCounter::TPtyCounter(TPtyCounterOptions options)
    : FOptions(std::move(options)), FLine(FOptions.Verbose), FGenerator(FOptions.Settings.Seed) {}

bool TPtyCounter::Open(std::string& error) {
  if (!ApplySettings(FGenerator, FOptions.Settings, error)) return false;
  return FLine.Open(FOptions.Link, error);
}

// After each received byte, an idle line sends the next frame at once, so frames follow
// acknowledgements without waiting for the next pass. An answer overdue by kAnswerWait brings the
// end byte again rather than the frame.
bool TPtyCounter::Run(const std::atomic<bool>& stop, const sigset_t& waitMask, std::string& error) {
  const auto begin = Clock::now();
  std::optional<Clock::time_point> end;
  if (FOptions.Duration) end = begin + SecondsToDuration(*FOptions.Duration);
  while (!stop.load()) {
    auto now = Clock::now();
    if (end && now >= *end) {
      Log("duration over");
      return true;
    }
    if (!CheckLimits(now)) return true;
    if (Sending()) {
      Steps(now);
      if (FState == TLineState::Idle) {
        SendNext(now);
      } else if (FState == TLineState::AwaitAnswer && now >= FAnswerDeadline) {
        Log("no answer: end byte " + Hex(FEnd) + " again");
        Write(std::string(1, static_cast<char>(FEnd)));
        FAnswerDeadline = now + kAnswerWait;
      }
    }

    auto wake = now + kLongestWait;
    if (end) wake = std::min(wake, *end);
    if (FStreamStart && FOptions.HangUpAfter)
      wake = std::min(wake, *FStreamStart + SecondsToDuration(*FOptions.HangUpAfter));
    if (FStreamStart && FOptions.SilentAfter && !FSilent)
      wake = std::min(wake, *FStreamStart + SecondsToDuration(*FOptions.SilentAfter));
    if (Sending()) {
      wake = std::min(wake, FSteps.Next);
      if (FState == TLineState::AwaitAnswer) wake = std::min(wake, FAnswerDeadline);
    }
    std::string bytes;
    switch (FLine.Wait(wake, false, waitMask, bytes, error)) {
      case TPtyLine::TWait::Failed: return false;
      case TPtyLine::TWait::Bytes:
        now = Clock::now();
        for (char c : bytes) {
          OnByte(static_cast<uint8_t>(c), now);
          if (Sending() && FState == TLineState::Idle) SendNext(now);
        }
        break;
      case TPtyLine::TWait::Closed:
        PortClosed();
        FLine.PauseWhileClosed(waitMask);
        break;
      default: break;
    }
  }
  Log("stopped");
  return true;
}

bool TPtyCounter::CheckLimits(Clock::time_point now) {
  if (!FStreamStart) return true;
  if (FOptions.HangUpAfter && now >= *FStreamStart + SecondsToDuration(*FOptions.HangUpAfter)) {
    Log("hanging up");
    return false;
  }
  if (!FSilent && FOptions.SilentAfter && now >= *FStreamStart + SecondsToDuration(*FOptions.SilentAfter)) {
    FSilent = true;
    Log("silent from now on");
  }
  return true;
}

void TPtyCounter::Steps(Clock::time_point now) {
  if (RunDueSteps(FGenerator, FEncoder, *this, FSteps, now)) Log("steps behind: the schedule starts again");
}

void TPtyCounter::Deliver(TQZ_SimReportKind, std::string_view bytes) {
  if (bytes.empty()) return;
  // When the queue is full, the oldest frame goes, or the second oldest while the front one waits
  // for its answer.
  if (FQueue.size() >= kMaxQueued) {
    // The frame on the line stays: its answer is still to come.
    const bool onLine = FState == TLineState::AwaitAnswer;
    FQueue.erase(FQueue.begin() + (onLine ? 1 : 0));
    if (FDropped++ == 0) Note(fmt::format("queue full ({} frames): the oldest are dropped", kMaxQueued));
  }
  FQueue.emplace_back(bytes);
}

void TPtyCounter::Taken() {
  if (!FQueue.empty()) FQueue.pop_front();
  // Told once the queue is half empty again, so that a reader just a little too
  // slow does not make a pair of lines for every frame.
  if (FDropped > 0 && FQueue.size() <= kMaxQueued / 2) {
    Note(fmt::format("{} frames dropped while the queue was full", FDropped));
    FDropped = 0;
  }
}

// Throws away a half-received command and resets the end byte to 0xBF. The queue is kept, so
// frames made before the start go out first, and the limits still count from the first start.
void TPtyCounter::StartStream(Clock::time_point now) {
  const bool again = FStreamStart.has_value();
  if (!again) FStreamStart = now;
  if (FState == TLineState::Command) Log("command " + AnsiToHex(FCommand) + " dropped");
  FCommand.clear();
  FEnd = kFirstEnd;
  FState = TLineState::Idle;
  FGenerator.Retime();
  // The first step at once: a program that opens the port need not wait a whole interval.
  FSteps.Next = FSteps.Last = now;
  Log(again ? "start byte: the stream starts again" : "start byte: the stream starts");
  CheckLimits(now);
}

// Frames are queued before their end byte is known, so the last byte is overwritten at each
// sending. BrokenFrame and DoubleFrame pick, by the frame's running number, which frame goes out
// with a bad checksum or twice.
void TPtyCounter::SendNext(Clock::time_point now) {
  if (FQueue.empty()) return;
  std::string& frame = FQueue.front();
  frame.back() = static_cast<char>(FEnd);
  ++FFramesSent;
  if (FFramesSent == FOptions.BrokenFrame) {
    Log(fmt::format("frame {} sent with a wrong checksum", FFramesSent));
    Write(WithWrongChecksum(frame));
  } else {
    Write(frame);
  }
  if (FFramesSent == FOptions.DoubleFrame) {
    Log(fmt::format("frame {} sent twice", FFramesSent));
    Write(frame);
  }
  FState = TLineState::AwaitAnswer;
  FAnswerDeadline = now + kAnswerWait;
}

// While waiting or idle, only the start byte matters. Within a command, the end byte finishes it
// and the start byte abandons it for a new stream.
void TPtyCounter::OnByte(uint8_t b, Clock::time_point now) {
  if (FSilent) return;
  switch (FState) {
    case TLineState::Waiting:
    case TLineState::Idle:
      if (b == QZ_CmdStartSending)
        StartStream(now);
      else
        Log(Hex(b) + " let pass: no frame on the line");
      return;
    case TLineState::AwaitAnswer:
      OnAnswer(b, now);
      return;
    case TLineState::Command:
      if (b == FEnd) {
        CommandDone(now);
      } else if (b == QZ_CmdStartSending) {
        StartStream(now);
      } else {
        FCommand.push_back(static_cast<char>(b));
        Write(std::string(1, static_cast<char>(b)));
        Log("command byte " + Hex(b) + " echoed");
      }
      return;
  }
}

void TPtyCounter::OnAnswer(uint8_t b, Clock::time_point now) {
  if (b == FEnd) {
    Taken();
    FEnd ^= 0x02;  // 0xBF <-> 0xBD
    FState = TLineState::Idle;
    return;
  }
  // A refusal resends the same frame with the same end byte and renews the answer deadline.
  if (b == (FEnd & 0xFE)) {
    Log("NAK " + Hex(b) + ": frame " + std::to_string(FFramesSent) + " sent again");
    FQueue.front().back() = static_cast<char>(FEnd);
    Write(FQueue.front());
    FAnswerDeadline = now + kAnswerWait;
    return;
  }
  if (b == QZ_CmdStartSending) {  // not a refusal of a 0xBD frame: the program starts anew
    StartStream(now);
    return;
  }
  if (IsFrameControl(b)) {
    Log(Hex(b) + " let pass: a late answer or a nudge");
    return;
  }
  // A command in place of the acknowledgement: the frame is taken.
  Taken();
  FState = TLineState::Command;
  FCommand.assign(1, static_cast<char>(b));
  Write(FCommand);
  Log("command byte " + Hex(b) + " echoed");
}

// A command whose first byte has bit 7 set empties the queue. The end byte toggles because the
// command used it, and a stop command then leaves the line waiting for the start byte instead of
// idle.
void TPtyCounter::CommandDone(Clock::time_point now) {
  const std::string hex = AnsiToHex(FCommand);
  const TQZ_SimCommandResult result = FGenerator.ApplyCommand(FCommand);
  Log("command " + hex + (result == scRefused ? " refused" : " applied"));
  if (result == scRetimed)
    FSteps.Next = std::max(FSteps.Last + std::chrono::milliseconds(FGenerator.StepWaitMs()), now);
  if (static_cast<uint8_t>(FCommand[0]) & 0x80) {
    Log(fmt::format("transmit buffer cleared: {} frames dropped", FQueue.size()));
    FQueue.clear();
    FDropped = 0;
  }
  FEnd ^= 0x02;
  FState = TLineState::Idle;
  if (IsStopSendingCommand(FCommand)) {
    FState = TLineState::Waiting;
    Log("stop sending: waiting for the start byte");
  }
  FCommand.clear();
}

// The queue and the end byte stay as they are; only a start byte, which resets the end byte, lets
// frames go out again.
void TPtyCounter::PortClosed() {
  if (FState == TLineState::Waiting) return;
  Log("the port was closed: waiting for the start byte");
  if (FState == TLineState::Command) Log("command " + AnsiToHex(FCommand) + " dropped");
  FCommand.clear();
  FState = TLineState::Waiting;
}
