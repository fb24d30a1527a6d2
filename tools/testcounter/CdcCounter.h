#pragma once
// A counter on USB CDC at the far end of a pseudo-terminal: the report
// generator's reports as binary frames, packed into CDC blocks
// (devices/QZ_CdcBlock.h), as the program's USB worker reads them.
//
// One thread does everything, as in TPtyCounter: it waits in ppoll() on the
// master up to the next step, deadline or time limit, with the stop signals let
// in only during that wait.
//
// The counter's side:
//  - Commands come with their length byte in front (01 BE, 02 85 60, ...). A
//    command not complete within kCommandWait is dropped.
//  - Nothing goes out before a start command (0xBE [user id - 1]). The start
//    drops what waits in the transmit buffer; from then on the counter measures,
//    every step's frames go into its transmit buffer, and blocks of at most
//    1024 payload bytes are sent as fast as the program reads them, so one
//    step is usually one block.
//  - A block's data area is the smallest power of two from 64 to 1024 bytes
//    that holds the payload at (D - 1) AND the read address, as a counter copies
//    from its ring; a payload that would pass the area's end goes on in the
//    next block. The rest of the area is 0xBF, so that a reader that takes more
//    than the payload notices. W and R are the write and read addresses of the
//    transmit buffer (19 bits, W >= 0x70000000, the user id in bits 20..19), so
//    the buffer amount is what still waits.
//  - A command whose first byte has bit 7 set and is not 0x85 (0x80 clear,
//    0x8F, a start) empties the transmit buffer; the next block carries flag
//    bit 0, at once and empty if nothing waits.
//  - 0x85 0x60 stops measuring and sending until a start or resume command.
//  - Resume: 0x85 'r' t repeats what was sent after the last time stamp whose
//    low byte is t, behind a 7114 report with that time stamp (the program
//    drops what it had of that second); 0x85 's' and a 4-byte address repeats
//    from that read address byte for byte. Either restarts the stream; what
//    is not among the bytes sent lately is not repeated.
//  - A program that closes the port (the master sees a hang-up) ends the
//    stream; the counter measures on, the block on the line is lost, and a
//    resume after the reopen finds the data kept. A start or resume command
//    also drops the rest of a block on the line: the program may have closed
//    and opened again faster than the hang-up shows.
//  - The stall (--interrupt-after): no block goes out for a while, the port
//    stays open and the counter measures on. It ends when its time is over, at
//    a start or resume command, or when the program closes the port.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "devices/QZ_ReportEncoder.h"
#include "devices/QZ_ReportGenerator.h"
#include "testcounter/PtyCounter.h"
#include "testcounter/PtyLine.h"

class TCdcCounter final : private TQZ_ReportOutput {
 public:
  // A command's bytes must all be there within this after its length byte.
  static constexpr std::chrono::milliseconds kCommandWait{500};
  // Bytes waiting to be sent, at most; above, the oldest frames go (flag bit 0).
  static constexpr uint64_t kTransmitBuffer = 0x40000;
  // Bytes sent lately, kept for a resume; with kTransmitBuffer below the 19-bit address range.
  static constexpr uint64_t kHistory = 0x30000;

  explicit TCdcCounter(TPtyCounterOptions options);
  TCdcCounter(const TCdcCounter&) = delete;
  TCdcCounter& operator=(const TCdcCounter&) = delete;

  // The pseudo-terminal in raw mode and the link; false with the reason in error.
  bool Open(std::string& error);
  const std::string& SlavePath() const { return FLine.SlavePath(); }
  // As TPtyCounter::Run.
  bool Run(const std::atomic<bool>& stop, const sigset_t& waitMask, std::string& error);

 private:
  using Clock = std::chrono::steady_clock;

  struct TFrame {
    std::string Bytes;
    std::optional<uint32_t> Stamp;  // the value of a 7015 time stamp
  };

  void Deliver(TQZ_SimReportKind kind, std::string_view bytes) override;

  // Silence, stall and hang-up by the clock; false when it is time to hang up.
  bool CheckLimits(Clock::time_point now);
  void Steps(Clock::time_point now);
  void Enqueue(TFrame frame);
  // Writes what the line takes now: the block in progress, then new blocks.
  void Transmit();
  void BuildBlock();
  void OnByte(uint8_t b, Clock::time_point now);
  void OnCommand(const std::string& cmd, Clock::time_point now);
  void Start(const std::string& cmd, Clock::time_point now);
  void ResumeAfterStamp(uint8_t low, const std::string& hex, Clock::time_point now);
  void ResumeAt(uint32_t address, const std::string& hex, Clock::time_point now);
  // The last `bytes` taken go back in front of the transmit buffer (the read address moves back).
  void Repeat(uint64_t bytes);
  // Sending (and measuring) again after a resume.
  void Restart(Clock::time_point now);
  void ClearTransmitBuffer(std::string_view why);
  // The rest of the block on the line is not sent: a program that starts or
  // resumes reads from a block's start (its frames are among those sent, for a resume).
  void DropBlockOnLine();
  void PortClosed();
  // A transmit-buffer address as W and R carry it.
  uint32_t Address(uint64_t position) const;

  const TPtyCounterOptions FOptions;
  TPtyLine FLine;
  TQZ_ReportGenerator FGenerator;
  const TQZ_CounterFrameEncoder FEncoder{16, TQZ_FrameStyle::Binary};
  TStepTimes FSteps;

  bool FMeasuring = false;  // steps run: from a start until a stop command
  bool FStreaming = false;  // blocks go out
  bool FSilent = false;
  std::optional<Clock::time_point> FStreamStart;
  bool FInterruptDone = false;
  std::optional<Clock::time_point> FStallEnd;  // set while the transfer stalls
  uint8_t FUser = 1;

  // The transmit buffer: frames not yet (wholly) taken into blocks.
  std::deque<TFrame> FQueue;
  size_t FFrontTaken = 0;    // bytes of the first frame already sent
  uint64_t FPending = 0;     // bytes waiting
  uint64_t FRead = 0;        // bytes taken into blocks: the read address
  uint64_t FDropped = 0;     // frames dropped while the buffer was full, not told yet
  bool FClearedOwed = false;
  std::deque<TFrame> FHistory;  // frames taken lately, oldest first
  uint64_t FHistoryBytes = 0;

  std::string FOut;  // the block on the line
  size_t FOutWritten = 0;
  uint64_t FBlocks = 0;

  std::string FIn;  // a command coming in, its length byte first
  Clock::time_point FInDeadline{};
};
