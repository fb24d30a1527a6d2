#pragma once
// What both test counters need of their pseudo-terminal: the master end in raw
// mode with its optional link, writes that never wait long, and their lines on
// standard error. One counter thread uses it; nothing here is shared.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

class TPtyLine {
 public:
  using Clock = std::chrono::steady_clock;

  // A write to a program that does not read gives up after this.
  static constexpr int kWriteWaitMs = 1000;
  // While no program holds the port the master reports a hang-up at once: look again this often.
  static constexpr std::chrono::milliseconds kClosedPoll{20};

  explicit TPtyLine(bool verbose) : FVerbose(verbose) {}
  // Closes the master and removes the link.
  ~TPtyLine();
  TPtyLine(const TPtyLine&) = delete;
  TPtyLine& operator=(const TPtyLine&) = delete;

  // The pseudo-terminal in raw mode, and `link` (empty: none) to its slave;
  // false with the reason in error.
  bool Open(const std::string& link, std::string& error);
  int Fd() const { return FMaster; }
  const std::string& SlavePath() const { return FSlavePath; }
  // The master closed (a hang-up for the program); the link stays until the end.
  void Close();

  // All bytes, waiting at most kWriteWaitMs for room; false (told) when they could not all go.
  bool WriteAll(std::string_view bytes);
  // What goes now without waiting: the bytes written, 0 when there is no room,
  // -1 (told) when the master failed.
  ssize_t WriteSome(std::string_view bytes);
  // Drops what was written and not yet read at the far end.
  void DropUnread();

  // What one wait on the master came to.
  enum class TWait { Nothing, Bytes, Room, Closed, Failed };
  // Waits until `wake` for bytes from the program (and for room to write when
  // wantRoom), with the signals of waitMask let in. Bytes: what came is in
  // `bytes`. Closed: nobody holds the slave; call PauseWhileClosed after
  // taking note. Failed: the reason is in error.
  TWait Wait(Clock::time_point wake, bool wantRoom, const sigset_t& waitMask, std::string& bytes,
             std::string& error);
  // While no program holds the port the master reports a hang-up at once: look again a little later.
  void PauseWhileClosed(const sigset_t& waitMask) const;

  // With -v only.
  void Log(std::string_view text) const {
    if (FVerbose) Note(text);
  }
  // "testcounter: <seconds since start> <text>" on standard error.
  void Note(std::string_view text) const;
  bool Verbose() const { return FVerbose; }

 private:
  const bool FVerbose;
  const Clock::time_point FCreated = Clock::now();
  int FMaster = -1;
  std::string FSlavePath;
  std::string FLink;
};

// Seconds as a steady-clock duration, and a duration as a ppoll time-out (never negative).
std::chrono::steady_clock::duration SecondsToDuration(double s);
timespec ToTimespec(std::chrono::steady_clock::duration d);
