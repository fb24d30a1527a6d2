#include <utility>

#include "velmon/StopSignals.h"

#include <pthread.h>
#include <signal.h>

namespace {

// Any signal works as long as no one else sends it; the first real-time one is
// neither sent by terminals nor used by the C library's own threads.
int InterruptSignal() { return SIGRTMIN; }

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

std::atomic<bool>* gStopFlag = nullptr;

// Only a thread that was started before the set-up can take a stop signal
// itself; it stops velmon all the same.
void OnStopSignal(int) {
  if (gStopFlag) gStopFlag->store(true);
}

// Does nothing: being called is what ends the blocked system call.
void OnInterrupt(int) {}

void Install(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the interrupted call returns
  sigaction(sig, &sa, nullptr);
}

}  // namespace

TStopSignals::TStopSignals(std::atomic<bool>& stop, std::function<void()> onStop)
    : FStop(stop), FOnStop(std::move(onStop)) {
  gStopFlag = &stop;
  Install(SIGPIPE, SIG_IGN);
  Install(SIGINT, OnStopSignal);
  Install(SIGTERM, OnStopSignal);
  Install(SIGHUP, OnStopSignal);
  Install(InterruptSignal(), OnInterrupt);
  sigset_t blocked = StopSet();
  sigaddset(&blocked, InterruptSignal());
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  FThread = std::thread([this] {
    const sigset_t set = StopSet();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (FEnding.load()) return;
      FStop.store(true);
      if (FOnStop) FOnStop();
    }
  });
}

TStopSignals::~TStopSignals() {
  FEnding.store(true);
  // Directed at the thread, and blocked there: its sigwait takes it even when
  // it arrives before the thread is back in sigwait.
  pthread_kill(FThread.native_handle(), SIGTERM);
  FThread.join();
}

void AcceptInterrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, InterruptSignal());
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void Interrupt(std::thread& t) { pthread_kill(t.native_handle(), InterruptSignal()); }
