#pragma once
// A counter at the far end of a pseudo-terminal: the report generator's reports
// as serial frames, sent with the counter's side of the stop-and-wait handshake
// that the program's serial reader speaks.
//
// One thread does everything. It waits in ppoll() on the master with a time-out
// up to the next step, answer time-out or time limit, so that nothing is ever
// waited past; the stop signals are let in only during that wait.
//
// The counter's side of the handshake:
//  - Nothing goes out before the start byte 0xBE. A program that closes the port
//    (the master sees a hang-up) is waited for again, and its 0xBE at the next
//    open starts the stream anew: end byte 0xBF, the unconfirmed frame first.
//    So does a 0xBE that cannot be a refusal (of a frame ending in 0xBF): the
//    program may close and open again faster than the hang-up shows.
//  - One frame at a time, its end byte alternating 0xBF, 0xBD. The answer is one
//    byte: the end byte (taken), the end byte AND 0xFE (send it again), or the
//    first character of a command. No answer within kAnswerWait: the end byte
//    alone again, which the reader answers with its last acknowledgement.
//  - Other bytes 0xBC..0xBF are late answers or the reader's nudge after a
//    silence, never commands: they are let pass.
//  - A command is echoed character by character as it comes, and ends with the
//    acknowledgement still owed, the frame's end byte: the reader can never send
//    that byte as a command character (it would take the echo for our repeated
//    end byte), so no command lengths are needed. Then the generator takes it.
//    A first byte with the high bit set empties the queue, as the reader expects
//    of such a command; 0x85 0x60 (stop sending) also waits for the next 0xBE.
//  - Reports made meanwhile wait in a queue of at most kMaxQueued frames; when
//    it is full the oldest go, and stderr says so.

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
#include "testcounter/CounterSettings.h"
#include "testcounter/PtyLine.h"

struct TPtyCounterOptions {
  TCounterSettings Settings;
  // A symbolic link to the slave, made at Open and removed at the end; empty: none.
  std::string Link;
  // Seconds after the first start byte: from then on nothing is sent and input
  // is ignored (0: nothing is ever sent). Unset: never.
  std::optional<double> SilentAfter;
  // Seconds after the first start byte: the master is closed and Run ends. Unset: never.
  std::optional<double> HangUpAfter;
  // Seconds after Run began: Run ends. Unset: only a stop ends it.
  std::optional<double> Duration;
  // The frame of this number (1 = the first sent) goes out once with a wrong
  // checksum; its resend after the refusal is right. 0: none.
  uint64_t BrokenFrame = 0;
  // The frame of this number goes out twice with the same end byte, as when
  // two requests to send it again crossed the counter's own reminder. 0: none.
  uint64_t DoubleFrame = 0;
  // CDC mode only: seconds after the first start command the counter's
  // transfer stalls for InterruptFor seconds with the port open. Unset: never.
  std::optional<double> InterruptAfter;
  double InterruptFor = 1.0;
  // Handshake events on stderr.
  bool Verbose = false;
};

class TPtyCounter final : private TQZ_ReportOutput {
 public:
  // Time for the answer to a frame before the end byte goes out again.
  static constexpr std::chrono::milliseconds kAnswerWait{500};
  // Frames waiting to be sent, at most.
  static constexpr size_t kMaxQueued = 4096;

  explicit TPtyCounter(TPtyCounterOptions options);
  TPtyCounter(const TPtyCounter&) = delete;
  TPtyCounter& operator=(const TPtyCounter&) = delete;

  // The pseudo-terminal in raw mode and the link; false with the reason in error.
  bool Open(std::string& error);
  const std::string& SlavePath() const { return FLine.SlavePath(); }
  // Plays the counter until `stop` is set or a time limit ends it. waitMask is
  // the signal mask while waiting: the one that lets the stop signals in.
  // False with the reason in error when the master failed.
  bool Run(const std::atomic<bool>& stop, const sigset_t& waitMask, std::string& error);

 private:
  using Clock = std::chrono::steady_clock;
  enum class TLineState : uint8_t {
    Waiting,       // for the start byte; nothing is sent
    Idle,          // streaming, no frame on the line
    AwaitAnswer,   // the queue's first frame is on the line
    Command,       // a command is coming in, its frame taken
  };

  void Deliver(TQZ_SimReportKind kind, std::string_view bytes) override;

  bool Sending() const { return FState != TLineState::Waiting && !FSilent; }
  // Silence and hang-up by the clock; false when it is time to hang up.
  bool CheckLimits(Clock::time_point now);
  void Steps(Clock::time_point now);
  void StartStream(Clock::time_point now);
  void SendNext(Clock::time_point now);
  void OnByte(uint8_t b, Clock::time_point now);
  void OnAnswer(uint8_t b, Clock::time_point now);
  void CommandDone(Clock::time_point now);
  // The queue's first frame is taken: it goes, and an overflow that is over is told.
  void Taken();
  void PortClosed();
  bool Write(std::string_view bytes) { return FLine.WriteAll(bytes); }
  void Log(std::string_view text) const { FLine.Log(text); }
  void Note(std::string_view text) const { FLine.Note(text); }

  const TPtyCounterOptions FOptions;
  TPtyLine FLine;

  TQZ_ReportGenerator FGenerator;
  const TQZ_CounterFrameEncoder FEncoder{16, TQZ_FrameStyle::Serial};
  TStepTimes FSteps;

  TLineState FState = TLineState::Waiting;
  std::deque<std::string> FQueue;
  uint64_t FDropped = 0;
  // End byte of the frame on the line (or of the next one).
  uint8_t FEnd = 0xBF;
  Clock::time_point FAnswerDeadline{};
  std::string FCommand;
  uint64_t FFramesSent = 0;

  std::optional<Clock::time_point> FStreamStart;
  bool FSilent = false;
};
