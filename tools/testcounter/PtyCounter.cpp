#include "testcounter/PtyCounter.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "devices/QZ_CounterInterface.h"
#include "foundation/QZ_Utils.h"

namespace {

constexpr uint8_t kEscape = 0xBC;
constexpr uint8_t kFirstEnd = 0xBF;
// While no program holds the port the master reports a hang-up at once: look again this often.
constexpr std::chrono::milliseconds kClosedPoll{20};
// A schedule this far behind starts again from now instead of catching up.
constexpr std::chrono::seconds kMaxLag{1};
// The longest single wait; every wait also ends at the next deadline.
constexpr std::chrono::seconds kLongestWait{1};
// A write to a program that does not read gives up after this.
constexpr int kWriteWaitMs = 1000;

bool IsFrameControl(uint8_t b) { return b >= 0xBC && b <= 0xBF; }

std::string Hex(uint8_t b) { return fmt::format("{:02X}", b); }

std::chrono::steady_clock::duration Seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

timespec ToTimespec(std::chrono::steady_clock::duration d) {
  const auto ns = std::max<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(), 0);
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// The frame with its checksum off by one: length byte, body and checksum are
// taken out of their escapes, the checksum changed and all escaped again.
std::string WithWrongChecksum(std::string_view frame) {
  std::string plain;
  for (size_t i = 0; i + 1 < frame.size(); ++i) {
    auto b = static_cast<uint8_t>(frame[i]);
    if (b == kEscape && i + 2 < frame.size()) b = static_cast<uint8_t>(static_cast<uint8_t>(frame[++i]) - 4);
    plain.push_back(static_cast<char>(b));
  }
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
    : FOptions(std::move(options)), FGenerator(FOptions.Settings.Seed) {}

TPtyCounter::~TPtyCounter() {
  if (FMaster >= 0) close(FMaster);
  if (FLinkMade) unlink(FOptions.Link.c_str());
}

bool TPtyCounter::Open(std::string& error) {
  if (!ApplySettings(FGenerator, FOptions.Settings, error)) return false;
  FMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[256];
  termios tio{};
  if (FMaster < 0 || grantpt(FMaster) != 0 || unlockpt(FMaster) != 0 ||
      ptsname_r(FMaster, name, sizeof name) != 0 || tcgetattr(FMaster, &tio) != 0) {
    error = std::string("pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  FSlavePath = name;
  // Raw 8N1 without echo, as a serial line; set through the master, it holds for every open of the slave.
  cfmakeraw(&tio);
  cfsetspeed(&tio, B115200);
  if (tcsetattr(FMaster, TCSANOW, &tio) != 0 ||
      fcntl(FMaster, F_SETFL, fcntl(FMaster, F_GETFL) | O_NONBLOCK) != 0) {
    error = std::string("pseudo-terminal settings: ") + std::strerror(errno);
    return false;
  }
  if (!FOptions.Link.empty()) {
    // A link left behind by an earlier run is replaced; anything else is not ours.
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(FOptions.Link, ec)))
      unlink(FOptions.Link.c_str());
    if (symlink(FSlavePath.c_str(), FOptions.Link.c_str()) != 0) {
      error = FOptions.Link + ": " + std::strerror(errno);
      return false;
    }
    FLinkMade = true;
  }
  return true;
}

bool TPtyCounter::Run(const std::atomic<bool>& stop, const sigset_t& waitMask, std::string& error) {
  const auto begin = Clock::now();
  std::optional<Clock::time_point> end;
  if (FOptions.Duration) end = begin + Seconds(*FOptions.Duration);
  uint8_t buf[256];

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
      wake = std::min(wake, *FStreamStart + Seconds(*FOptions.HangUpAfter));
    if (FStreamStart && FOptions.SilentAfter && !FSilent)
      wake = std::min(wake, *FStreamStart + Seconds(*FOptions.SilentAfter));
    if (Sending()) {
      wake = std::min(wake, FNextStep);
      if (FState == TLineState::AwaitAnswer) wake = std::min(wake, FAnswerDeadline);
    }
    pollfd p{FMaster, POLLIN, 0};
    const timespec timeout = ToTimespec(wake - now);
    const int r = ppoll(&p, 1, &timeout, &waitMask);
    if (r < 0 && errno != EINTR) {
      error = std::string("poll: ") + std::strerror(errno);
      return false;
    }
    if (r <= 0) continue;
    if (p.revents & POLLNVAL) {
      error = "poll: the master is not open";
      return false;
    }
    if (p.revents & POLLIN) {
      const ssize_t n = read(FMaster, buf, sizeof buf);
      if (n > 0) {
        now = Clock::now();
        for (ssize_t i = 0; i < n; ++i) {
          OnByte(buf[i], now);
          if (Sending() && FState == TLineState::Idle) SendNext(now);
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // EIO: nobody holds the slave.
    }
    PortClosed();
    // The hang-up lasts while the port is closed: look again a little later.
    const timespec pause = ToTimespec(kClosedPoll);
    ppoll(nullptr, 0, &pause, &waitMask);
  }
  Log("stopped");
  return true;
}

bool TPtyCounter::CheckLimits(Clock::time_point now) {
  if (!FStreamStart) return true;
  if (FOptions.HangUpAfter && now >= *FStreamStart + Seconds(*FOptions.HangUpAfter)) {
    Log("hanging up");
    return false;
  }
  if (!FSilent && FOptions.SilentAfter && now >= *FStreamStart + Seconds(*FOptions.SilentAfter)) {
    FSilent = true;
    Log("silent from now on");
  }
  return true;
}

void TPtyCounter::Steps(Clock::time_point now) {
  while (FNextStep <= now) {
    FGenerator.Step(FEncoder, *this);
    FLastStep = FNextStep;
    FNextStep += std::chrono::milliseconds(FGenerator.StepWaitMs());
    if (now - FNextStep > kMaxLag) {
      Log("steps behind: the schedule starts again");
      FNextStep = now;
    }
  }
}

void TPtyCounter::Deliver(TQZ_SimReportKind, std::string_view bytes) {
  if (bytes.empty()) return;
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

void TPtyCounter::StartStream(Clock::time_point now) {
  const bool again = FStreamStart.has_value();
  if (!again) FStreamStart = now;
  if (FState == TLineState::Command) Log("command " + AnsiToHex(FCommand) + " dropped");
  FCommand.clear();
  FEnd = kFirstEnd;
  FState = TLineState::Idle;
  FGenerator.Retime();
  // The first step at once: a program that opens the port need not wait a whole interval.
  FNextStep = FLastStep = now;
  Log(again ? "start byte: the stream starts again" : "start byte: the stream starts");
  CheckLimits(now);
}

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
  FState = TLineState::AwaitAnswer;
  FAnswerDeadline = now + kAnswerWait;
}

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

void TPtyCounter::CommandDone(Clock::time_point now) {
  const std::string hex = AnsiToHex(FCommand);
  const TQZ_SimCommandResult result = FGenerator.ApplyCommand(FCommand);
  Log("command " + hex + (result == scRefused ? " refused" : " applied"));
  if (result == scRetimed)
    FNextStep = std::max(FLastStep + std::chrono::milliseconds(FGenerator.StepWaitMs()), now);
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

void TPtyCounter::PortClosed() {
  if (FState == TLineState::Waiting) return;
  Log("the port was closed: waiting for the start byte");
  if (FState == TLineState::Command) Log("command " + AnsiToHex(FCommand) + " dropped");
  FCommand.clear();
  FState = TLineState::Waiting;
}

bool TPtyCounter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(FMaster, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const char* why = n < 0 ? std::strerror(errno) : "nothing written";
    if (n < 0 && errno == EAGAIN) {
      pollfd p{FMaster, POLLOUT, 0};
      if (poll(&p, 1, kWriteWaitMs) > 0 && (p.revents & POLLOUT)) continue;
      why = "the program does not read";
    }
    Note(fmt::format("write failed, {} bytes not sent: {}", bytes.size(), why));
    return false;
  }
  return true;
}

void TPtyCounter::Log(std::string_view text) const {
  if (FOptions.Verbose) Note(text);
}

void TPtyCounter::Note(std::string_view text) const {
  const double t = std::chrono::duration<double>(Clock::now() - FCreated).count();
  std::fprintf(stderr, "testcounter: %.3f %.*s\n", t, static_cast<int>(text.size()), text.data());
}
