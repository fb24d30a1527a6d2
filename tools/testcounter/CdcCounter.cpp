/*
 * Runs a CDC test counter in one loop. Run sleeps until the earliest deadline, and the report
 * generator's steps reach Deliver, which queues frames in a byte-counted transmit buffer. Transmit
 * cuts that buffer into blocks that BuildBlock addresses by the running read position FRead.
 * OnByte gathers length-prefixed commands, and OnCommand sends them to start, stop, resume or the
 * generator. Frames wholly taken into blocks move to FHistory, from which Repeat puts bytes back
 * for a resume; FMeasuring gates steps, FStreaming gates blocks, and the time limits count from
 * FStreamStart.
 */
#include "testcounter/CdcCounter.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "devices/QZ_CdcBlock.h"
#include "devices/QZ_CounterInterface.h"
#include "foundation/QZ_Utils.h"

namespace {

// A schedule this far behind starts again from now instead of catching up.
// The longest single wait; every wait also ends at the next deadline.
constexpr std::chrono::seconds kLongestWait{1};
// The smallest data area a block has.
constexpr uint32_t kMinArea = 64;
// W at or above this carries 19-bit addresses and the user id in bits 20..19.
constexpr uint32_t kAddressBase = 0x70000000;
// Positions keep only their low 19 bits, so W and R wrap every 0x80000 bytes, and ResumeAt
// measures distances with the same mask.
constexpr uint32_t kAddressMask = 0x7FFFF;
// Resume commands after 0x85: 'r' and the time stamp's low byte, 's' and a 4-byte address.
constexpr uint8_t kResumeStamp = 'r';
constexpr uint8_t kResumeAddress = 's';

}  // namespace

TCdcCounter::TCdcCounter(TPtyCounterOptions options)
    : FOptions(std::move(options)), FLine(FOptions.Verbose), FGenerator(FOptions.Settings.Seed) {}

bool TCdcCounter::Open(std::string& error) {
  if (!ApplySettings(FGenerator, FOptions.Settings, error)) return false;
  return FLine.Open(FOptions.Link, error);
}

// Each pass updates its state before it sleeps, so the wake time reflects this pass; a wake
// because the line has room just loops back to Transmit.
bool TCdcCounter::Run(const std::atomic<bool>& stop, const sigset_t& waitMask, std::string& error) {
  const auto begin = Clock::now();
  std::optional<Clock::time_point> end;
  if (FOptions.Duration) end = begin + SecondsToDuration(*FOptions.Duration);
  while (!stop.load()) {
    auto now = Clock::now();
    if (end && now >= *end) {
      FLine.Log("duration over");
      return true;
    }
    if (!CheckLimits(now)) return true;
    if (!FIn.empty() && now >= FInDeadline) {
      FLine.Log("incomplete command " + AnsiToHex(FIn) + " dropped");
      FIn.clear();
    }
    if (FMeasuring && !FSilent) Steps(now);
    Transmit();

    auto wake = now + kLongestWait;
    if (end) wake = std::min(wake, *end);
    if (FStreamStart && FOptions.HangUpAfter)
      wake = std::min(wake, *FStreamStart + SecondsToDuration(*FOptions.HangUpAfter));
    if (FStreamStart && FOptions.SilentAfter && !FSilent)
      wake = std::min(wake, *FStreamStart + SecondsToDuration(*FOptions.SilentAfter));
    if (FStreamStart && FOptions.InterruptAfter && !FInterruptDone)
      wake = std::min(wake, *FStreamStart + SecondsToDuration(*FOptions.InterruptAfter));
    if (FStallEnd) wake = std::min(wake, *FStallEnd);
    if (!FIn.empty()) wake = std::min(wake, FInDeadline);
    if (FMeasuring && !FSilent) wake = std::min(wake, FSteps.Next);

    std::string bytes;
    switch (FLine.Wait(wake, !FOut.empty(), waitMask, bytes, error)) {
      case TPtyLine::TWait::Failed: return false;
      case TPtyLine::TWait::Bytes:
        now = Clock::now();
        for (char c : bytes) OnByte(static_cast<uint8_t>(c), now);
        break;
      case TPtyLine::TWait::Closed:
        PortClosed();
        FLine.PauseWhileClosed(waitMask);
        break;
      default: break;  // room to write: Transmit goes on at the top
    }
  }
  FLine.Log("stopped");
  return true;
}

// FStreamStart is set only once, so every limit counts from the first start. Silence and the stall
// each fire once, and clearing FStallEnd when its time passes lets Transmit build blocks again.
bool TCdcCounter::CheckLimits(Clock::time_point now) {
  if (!FStreamStart) return true;
  if (FOptions.HangUpAfter && now >= *FStreamStart + SecondsToDuration(*FOptions.HangUpAfter)) {
    FLine.Log("hanging up");
    return false;
  }
  if (!FSilent && FOptions.SilentAfter && now >= *FStreamStart + SecondsToDuration(*FOptions.SilentAfter)) {
    FSilent = true;
    FLine.Log("silent from now on");
  }
  if (!FInterruptDone && FOptions.InterruptAfter &&
      now >= *FStreamStart + SecondsToDuration(*FOptions.InterruptAfter)) {
    FInterruptDone = true;
    FStallEnd = now + SecondsToDuration(FOptions.InterruptFor);
    FLine.Log(fmt::format("the transfer stalls for {} s: no block goes out, the port stays open",
                          FOptions.InterruptFor));
  }
  if (FStallEnd && now >= *FStallEnd) {
    FStallEnd.reset();
    FLine.Log("the stall is over: blocks go out again");
  }
  return true;
}

void TCdcCounter::Steps(Clock::time_point now) {
  if (RunDueSteps(FGenerator, FEncoder, *this, FSteps, now)) FLine.Log("steps behind: the schedule starts again");
}

void TCdcCounter::Deliver(TQZ_SimReportKind kind, std::string_view bytes) {
  if (bytes.empty()) return;
  TFrame f{std::string(bytes), std::nullopt};
  if (kind == srTimeStamp) f.Stamp = FGenerator.TimeStamp();
  Enqueue(std::move(f));
}

// The loop stops at one frame, so the newest frame stays even when it alone is above
// kTransmitBuffer. Dropping the front subtracts only its unsent rest, and any drop makes the next
// block carry the flag.
void TCdcCounter::Enqueue(TFrame frame) {
  FPending += frame.Bytes.size();
  FQueue.push_back(std::move(frame));
  bool dropped = false;
  while (FPending > kTransmitBuffer && FQueue.size() > 1) {
    FPending -= FQueue.front().Bytes.size() - FFrontTaken;
    FFrontTaken = 0;
    FQueue.pop_front();
    if (FDropped++ == 0) FLine.Note("transmit buffer full: the oldest frames are dropped");
    dropped = true;
  }
  if (dropped) FClearedOwed = true;
  // Told once the buffer is half empty again, so that a program a little too
  // slow does not make a pair of lines for every frame.
  if (!dropped && FDropped > 0 && FPending <= kTransmitBuffer / 2) {
    FLine.Note(fmt::format("{} frames dropped while the transmit buffer was full", FDropped));
    FDropped = 0;
  }
}

// A new block is built only after the last one is wholly written, while streaming and not stalled,
// and when bytes wait or a flag is owed; the flag alone can give an empty block. A partial write
// keeps FOutWritten for the next call.
void TCdcCounter::Transmit() {
  for (;;) {
    if (FSilent) return;
    if (FOut.empty()) {
      if (!FStreaming || FStallEnd || (FPending == 0 && !FClearedOwed)) return;
      BuildBlock();
    }
    const ssize_t n = FLine.WriteSome(std::string_view(FOut).substr(FOutWritten));
    if (n <= 0) return;  // no room now, or the port closed (the poll tells)
    FOutWritten += static_cast<size_t>(n);
    if (FOutWritten < FOut.size()) return;
    FOut.clear();
    FOutWritten = 0;
  }
}

// Example with a 1024-byte top: FRead 100 with 200 bytes waiting tries 64, 128 and 256, then takes
// 512, as 100 + 200 <= 512. FRead 1000 with 1024 waiting stops at 1024, and count falls to the 24
// bytes before the area's end.
void TCdcCounter::BuildBlock() {
  uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(FPending, QZ_CdcMaxDataArea));
  uint32_t area = kMinArea;
  // The payload sits at (D - 1) AND the read address; the smallest area that holds it.
  while (area < QZ_CdcMaxDataArea && (FRead & (area - 1)) + count > area) area *= 2;
  const uint32_t start = static_cast<uint32_t>(FRead & (area - 1));
  count = std::min(count, area - start);

  std::string payload;
  payload.reserve(count);
  while (payload.size() < count) {
    TFrame& f = FQueue.front();
    const size_t n = std::min(f.Bytes.size() - FFrontTaken, count - payload.size());
    payload.append(f.Bytes, FFrontTaken, n);
    FFrontTaken += n;
    if (FFrontTaken < f.Bytes.size()) break;
    FHistoryBytes += f.Bytes.size();
    FHistory.push_back(std::move(f));
    FQueue.pop_front();
    FFrontTaken = 0;
  }
  while (FHistoryBytes > kHistory) {
    FHistoryBytes -= FHistory.front().Bytes.size();
    FHistory.pop_front();
  }

  TQZ_CdcHeader h;
  h.Flags = FClearedOwed ? 1u : 0u;
  // W is taken before FRead and FPending move, so it marks the end of all waiting bytes; R, taken
  // after, is where the next block starts.
  h.WriteAddress = Address(FRead + FPending);
  const uint32_t startWord = Address(FRead);
  FRead += count;
  FPending -= count;
  h.ReadAddress = Address(FRead);
  FClearedOwed = false;
  if (!QZ_AppendCdcBlockAt(FOut, h, payload, area, startWord, '\xBF')) {
    FLine.Note("internal error: a block's payload does not fit its area");
    return;
  }
  ++FBlocks;
  if (FLine.Verbose()) {
    FLine.Log(fmt::format("block {}: {} bytes at {} of {}, flags {:02X}, {} bytes waiting", FBlocks, count, start,
                          area, h.Flags, h.BufferAmount()));
  }
}

// The first byte counts the bytes that follow: 02 85 60 is complete after three bytes and hands 85
// 60 on. A zero length is skipped, since it would give an empty command, and the deadline is set
// once, at the length byte.
void TCdcCounter::OnByte(uint8_t b, Clock::time_point now) {
  if (FSilent) return;
  if (FIn.empty()) {
    if (b == 0) {
      FLine.Log("length byte 00 let pass");
      return;
    }
    FInDeadline = now + kCommandWait;
  }
  FIn.push_back(static_cast<char>(b));
  if (FIn.size() < 1u + static_cast<uint8_t>(FIn[0])) return;
  const std::string cmd = FIn.substr(1);
  FIn.clear();
  OnCommand(cmd, now);
}

// cmd always has at least one byte, as OnByte skips a zero length. Start and stop are caught
// before the generator sees them. The extended byte is kept out of the clearing test, so a resume
// does not empty what it repeats.
void TCdcCounter::OnCommand(const std::string& cmd, Clock::time_point now) {
  const std::string hex = AnsiToHex(cmd);
  const auto c0 = static_cast<uint8_t>(cmd[0]);
  if (IsStartSendingCommand(cmd)) {
    Start(cmd, now);
    return;
  }
  if (IsStopSendingCommand(cmd)) {
    FStreaming = false;
    FMeasuring = false;
    FLine.Log("stop command " + hex + ": nothing is sent until a start or resume command");
    return;
  }
  if (c0 == QZ_CmdExtended && cmd.size() == 3 && static_cast<uint8_t>(cmd[1]) == kResumeStamp) {
    ResumeAfterStamp(static_cast<uint8_t>(cmd[2]), hex, now);
    return;
  }
  if (c0 == QZ_CmdExtended && cmd.size() == 6 && static_cast<uint8_t>(cmd[1]) == kResumeAddress) {
    const auto* a = reinterpret_cast<const uint8_t*>(cmd.data()) + 2;
    ResumeAt(uint32_t{a[0]} << 24 | uint32_t{a[1]} << 16 | uint32_t{a[2]} << 8 | a[3], hex, now);
    return;
  }
  const TQZ_SimCommandResult result = FGenerator.ApplyCommand(cmd);
  FLine.Log("command " + hex + (result == scRefused ? " refused" : " applied"));
  if (result == scRetimed)
    FSteps.Next = std::max(FSteps.Last + std::chrono::milliseconds(FGenerator.StepWaitMs()), now);
  if ((c0 & 0x80) && c0 != QZ_CmdExtended) ClearTransmitBuffer("clearing command " + hex);
}

// A two-byte start takes the user from the low two bits plus one, so BE 02 gives user 3; a
// one-byte start keeps the last user. It empties the queue but keeps FHistory and FRead.
void TCdcCounter::Start(const std::string& cmd, Clock::time_point now) {
  const bool again = FStreamStart.has_value();
  if (!again) FStreamStart = now;
  if (cmd.size() == 2) FUser = static_cast<uint8_t>((static_cast<uint8_t>(cmd[1]) & 3) + 1);
  FLine.Log(fmt::format("start command {}: user {}, the stream starts{}", AnsiToHex(cmd), FUser,
                        again ? " again" : ""));
  ClearTransmitBuffer("start");
  DropBlockOnLine();
  FStreaming = true;
  FMeasuring = true;
  FStallEnd.reset();
  FGenerator.Retime();
  // The first step at once: a program that opens the port need not wait a whole interval.
  FSteps.Next = FSteps.Last = now;
  CheckLimits(now);
}

// Walking from the newest frame, after adds each frame's size until it meets a stamp with that low
// byte. The stamped frame is not added, so the repeat begins right after it. Example: 10 bytes of
// the front frame sent, plus frames of 30 and 40 after the stamped one, give 80.
void TCdcCounter::ResumeAfterStamp(uint8_t low, const std::string& hex, Clock::time_point now) {
  uint64_t after = FFrontTaken;
  auto it = FHistory.rbegin();
  for (; it != FHistory.rend(); ++it) {
    if (it->Stamp && (*it->Stamp & 0xFF) == low) break;
    after += it->Bytes.size();
  }
  if (it == FHistory.rend()) {
    // The frame half sent goes again whole: the program drops its part.
    Repeat(FFrontTaken);
    FLine.Log(fmt::format("resume command {}: no time stamp ..{:02X} among the frames sent lately, the stream "
                          "goes on",
                          hex, low));
  } else {
    const uint32_t stamp = *it->Stamp;
    Repeat(after);
    // after ends on a frame boundary, so the report pushed in front comes before all repeated
    // bytes; it adds to FPending but not to FRead.
    if (after > 0) {
      // "This second again": the program drops as many measurements as it had of it.
      const char v[] = {static_cast<char>(stamp >> 24), static_cast<char>(stamp >> 16),
                        static_cast<char>(stamp >> 8), static_cast<char>(stamp)};
      std::string frame;
      FEncoder.AppendCommandReport(frame, QZ_Rep_RepeatedSecond, std::string_view(v, sizeof v));
      FPending += frame.size();
      FQueue.push_front({std::move(frame), std::nullopt});
    }
    FLine.Log(fmt::format("resume command {}: after time stamp {}, {} bytes again", hex, stamp, after));
  }
  Restart(now);
}

void TCdcCounter::ResumeAt(uint32_t address, const std::string& hex, Clock::time_point now) {
  // R's low bits 0x00010 and a requested 0x7FFF0 give 0x20, which is 32 bytes back across the
  // wrap. Only bytes in FHistory or the front frame's sent part can come back.
  const uint64_t back = (Address(FRead) - address) & kAddressMask;
  if (back <= FHistoryBytes + FFrontTaken) {
    Repeat(back);
    FLine.Log(fmt::format("resume command {}: at address {:05X}, {} bytes again", hex, address & kAddressMask,
                          back));
  } else {
    FLine.Log(fmt::format("resume command {}: address {:05X} is not among the bytes sent lately, the stream "
                          "goes on",
                          hex, address & kAddressMask));
  }
  Restart(now);
}

// Example: FFrontTaken 10 and 30 bytes asked. The front rewinds 10, then the newest history frame
// of 50 bytes returns with FFrontTaken 30, so its last 20 bytes go again. With too little history,
// only what it holds moves.
void TCdcCounter::Repeat(uint64_t bytes) {
  uint64_t moved = std::min<uint64_t>(bytes, FFrontTaken);
  FFrontTaken -= moved;
  while (moved < bytes && !FHistory.empty()) {
    TFrame f = std::move(FHistory.back());
    FHistory.pop_back();
    const size_t size = f.Bytes.size();
    FHistoryBytes -= size;
    FQueue.push_front(std::move(f));
    const uint64_t n = std::min<uint64_t>(size, bytes - moved);
    FFrontTaken = size - n;
    moved += n;
  }
  FPending += moved;
  FRead -= moved;
}

// Unlike Start, it keeps the queue and the user. It retimes only when measuring had stopped, so a
// resume during measuring keeps the step schedule.
void TCdcCounter::Restart(Clock::time_point now) {
  if (!FStreamStart) FStreamStart = now;
  DropBlockOnLine();
  FStreaming = true;
  FStallEnd.reset();
  if (!FMeasuring) {
    FMeasuring = true;
    FGenerator.Retime();
    FSteps.Next = FSteps.Last = now;
  }
}

// FHistory and FRead stay, so addresses go on and a later resume still finds the bytes sent.
void TCdcCounter::ClearTransmitBuffer(std::string_view why) {
  FLine.Log(fmt::format("{}: transmit buffer cleared, {} bytes dropped; the next block says so", why, FPending));
  FQueue.clear();
  FFrontTaken = 0;
  FPending = 0;
  FDropped = 0;
  FClearedOwed = true;
}

void TCdcCounter::DropBlockOnLine() {
  if (FOut.empty()) return;
  FLine.Log(fmt::format("block {} cut off", FBlocks));
  FOut.clear();
  FOutWritten = 0;
}

// FMeasuring stays on, so steps keep filling the queue while no block goes out.
void TCdcCounter::PortClosed() {
  if (!FStreaming && FOut.empty() && FIn.empty()) return;
  DropBlockOnLine();
  if (!FIn.empty()) FLine.Log("incomplete command " + AnsiToHex(FIn) + " dropped");
  FIn.clear();
  // Blocks the program did not read before it closed must not meet its next open.
  FLine.DropUnread();
  if (FStreaming) {
    FStreaming = false;
    FStallEnd.reset();
    FLine.Log("the port was closed: measuring on, waiting for a resume or start command");
  }
}

uint32_t TCdcCounter::Address(uint64_t position) const {
  // User 3 and position 0x80005 give 0x70000000 | 0x100000 | 5 = 0x70100005.
  return kAddressBase | (uint32_t{static_cast<uint8_t>(FUser - 1)} << 19) |
         (static_cast<uint32_t>(position) & kAddressMask);
}
