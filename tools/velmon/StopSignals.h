#pragma once
// The signals velmon takes. SIGINT, SIGTERM and SIGHUP stop it cleanly: they
// are blocked in every thread and taken by a thread of their own, so that a
// stop never depends on which thread the kernel picks, and no thread of the
// engine sees a system call cut short by them. SIGPIPE is ignored: a reader
// that went away shows as EPIPE on the next write. SIGQUIT keeps its default
// (end with a core dump): it is what one sends to look into a hung process.
//
// A separate signal, blocked everywhere but in threads that ask for it, cuts
// a blocked system call short: the output writer uses it to give up a write
// to a stuck pipe.

#include <atomic>
#include <functional>
#include <thread>

class TStopSignals {
 public:
  // Call before any other thread exists: the blocked set is inherited.
  // `stop` is set when a stop signal arrives; then `onStop` runs, on the
  // signal thread (an ordinary thread: it may take locks).
  explicit TStopSignals(std::atomic<bool>& stop, std::function<void()> onStop = {});
  ~TStopSignals();
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

 private:
  std::atomic<bool>& FStop;
  std::function<void()> FOnStop;
  std::atomic<bool> FEnding{false};
  std::thread FThread;
};

// The calling thread lets the interrupt signal in.
void AcceptInterrupts();
// Cuts a blocked system call of `t` short (it returns EINTR or what it had done
// so far); `t` must have called AcceptInterrupts. A call that arrives just
// before the system call starts is lost: callers repeat it until `t` reacts.
void Interrupt(std::thread& t);
