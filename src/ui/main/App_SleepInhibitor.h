#pragma once
// Keeps the machine awake while the program measures: an idle and sleep
// inhibitor lock of systemd-logind, taken over the system bus and held until
// released. Where there is no such service (no system bus, a container) the
// program runs without one; the texts say which, for the log.
//
// Threads: UI thread only.

#include <string>

class TSleepInhibitor {
 public:
  TSleepInhibitor() = default;
  ~TSleepInhibitor();
  TSleepInhibitor(const TSleepInhibitor&) = delete;
  TSleepInhibitor& operator=(const TSleepInhibitor&) = delete;

  // Takes the lock; the text tells what happened.
  std::string Acquire(const std::string& who, const std::string& why);
  // Gives it back; the text tells what happened.
  std::string Release();
  bool Active() const { return FFd >= 0; }

 private:
  int FFd = -1;
};
