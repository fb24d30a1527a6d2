/*
 * Wraps the master end of a pseudo-terminal for a single counter thread. Open makes the master raw
 * and non-blocking, and may link a path to the slave; it has to come first. WriteAll and WriteSome
 * push bytes to the program. Wait runs one ppoll in which the stop signals are let in, and Note
 * stamps stderr lines with the seconds since construction. The destructor closes the master and
 * removes the link.
 */
#include "testcounter/PtyLine.h"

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

// FLink is set only once the symlink has been made, so a path that was never linked, or one that
// was not ours, is never removed here.
TPtyLine::~TPtyLine() {
  Close();
  if (!FLink.empty()) unlink(FLink.c_str());
}

bool TPtyLine::Open(const std::string& link, std::string& error) {
  // O_NOCTTY keeps the master from becoming the process's controlling terminal, and O_CLOEXEC
  // keeps it out of any child process.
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
  if (!link.empty()) {
    // A link left behind by an earlier run is replaced; anything else is not ours.
    std::error_code ec;
    // For a missing path, symlink_status with an error code gives a not-found status, so nothing
    // is removed. A regular file at the path makes symlink fail with EEXIST, and that is reported
    // in error.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(link, ec))) unlink(link.c_str());
    if (symlink(FSlavePath.c_str(), link.c_str()) != 0) {
      error = link + ": " + std::strerror(errno);
      return false;
    }
    FLink = link;
  }
  return true;
}

void TPtyLine::Close() {
  if (FMaster >= 0) close(FMaster);
  FMaster = -1;
}

bool TPtyLine::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // A partial write drops the sent prefix and loops. On EAGAIN, one poll waits up to
    // kWriteWaitMs for room, and the write is tried again if room came. Each new stall can
    // therefore wait the full time again.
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

ssize_t TPtyLine::WriteSome(std::string_view bytes) {
  for (;;) {
    const ssize_t n = write(FMaster, bytes.data(), bytes.size());
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    // EIO: nobody holds the slave; the caller sees the hang-up in its poll.
    if (errno != EIO) Note(fmt::format("write failed: {}", std::strerror(errno)));
    return -1;
  }
}

TPtyLine::TWait TPtyLine::Wait(Clock::time_point wake, bool wantRoom, const sigset_t& waitMask,
                               std::string& bytes, std::string& error) {
  pollfd p{FMaster, static_cast<short>(POLLIN | (wantRoom ? POLLOUT : 0)), 0};
  // A wake time already past gives a zero time-out, so ppoll only looks and returns at once.
  const timespec timeout = ToTimespec(wake - Clock::now());
  const int r = ppoll(&p, 1, &timeout, &waitMask);
  if (r < 0 && errno != EINTR) {
    error = std::string("poll: ") + std::strerror(errno);
    return TWait::Failed;
  }
  // A negative r here can only be EINTR, meaning a stop signal came in. Nothing then sends the
  // caller back to look at its flag. r == 0 is the time-out.
  if (r <= 0) return TWait::Nothing;
  if (p.revents & POLLNVAL) {
    error = "poll: the master is not open";
    return TWait::Failed;
  }
  // POLLIN is checked before POLLHUP, so bytes the program wrote just before closing are still
  // read. A read of 0 or one failing with EIO counts as Closed.
  if (p.revents & POLLIN) {
    char buf[512];
    const ssize_t n = read(FMaster, buf, sizeof buf);
    if (n > 0) {
      bytes.assign(buf, static_cast<size_t>(n));
      return TWait::Bytes;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return TWait::Nothing;
    return TWait::Closed;  // EIO: nobody holds the slave
  }
  // If neither POLLIN, POLLHUP nor POLLERR is set, only POLLOUT can be left, which means there is
  // room to write.
  if (!(p.revents & (POLLHUP | POLLERR))) return TWait::Room;
  return TWait::Closed;
}

void TPtyLine::PauseWhileClosed(const sigset_t& waitMask) const {
  const timespec pause = ToTimespec(kClosedPoll);
  // ppoll with no descriptors is a sleep of kClosedPoll during which the stop signals can arrive.
  // A signal only cuts the pause short.
  ppoll(nullptr, 0, &pause, &waitMask);
}

void TPtyLine::DropUnread() {
  // TCOFLUSH on the master discards what the counter wrote that the slave side has not yet read.
  if (FMaster >= 0) tcflush(FMaster, TCOFLUSH);
}

void TPtyLine::Note(std::string_view text) const {
  const double t = std::chrono::duration<double>(Clock::now() - FCreated).count();
  std::fprintf(stderr, "testcounter: %.3f %.*s\n", t, static_cast<int>(text.size()), text.data());
}

std::chrono::steady_clock::duration SecondsToDuration(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

timespec ToTimespec(std::chrono::steady_clock::duration d) {
  // A negative duration becomes a zero time-out. For example, 1.5 s gives {1, 500000000}.
  const auto ns = std::max<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(), 0);
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}
