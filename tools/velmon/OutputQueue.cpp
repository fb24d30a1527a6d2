#include "velmon/OutputQueue.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "velmon/StopSignals.h"

TOutputQueue::TOutputQueue(int fd)
    : FFd(fd), FRing(std::make_unique_for_overwrite<char[]>(kCapacity)) {
  FWriter = std::thread([this] { Run(); });
}

TOutputQueue::~TOutputQueue() {
  if (FWriter.joinable()) {
    const std::atomic<bool> now{true};
    Finish(now);
  }
}

char TOutputQueue::JournalPriority(std::string_view line) {
  const size_t colon = line.find(": ");
  if (colon != std::string_view::npos) {
    const std::string_view head = line.substr(0, colon);
    if (head.ends_with("error")) return '3';
    if (head.ends_with("warning")) return '4';
  }
  return '6';
}

void TOutputQueue::Put(std::string_view line, bool message, bool mayWait) {
  if (!FJournal) return PutBytes(line, message, mayWait);
  // Several lines may come at once; each gets its own priority. The buffer
  // is kept per thread, so a report thread does not allocate per line.
  thread_local std::string prefixed;
  prefixed.clear();
  while (!line.empty()) {
    const size_t end = std::min(line.find('\n'), line.size() - 1) + 1;
    const std::string_view one = line.substr(0, end);
    prefixed += '<';
    prefixed += JournalPriority(one);
    prefixed += '>';
    prefixed += one;
    line.remove_prefix(end);
  }
  PutBytes(prefixed, message, mayWait);
}

void TOutputQueue::PutBytes(std::string_view line, bool message, bool mayWait) {
  const size_t n = line.size();
  bool wake = false;
  {
    std::unique_lock<std::mutex> g(FLock);
    if (FEnded.load()) return;
    const size_t room = kCapacity - (message ? 0 : kMessageReserve);
    if (mayWait && n <= room) {
      ++FRoomWaiters;
      FWork.notify_one();  // a writer still gathering writes out now
      FRoom.wait(g, [&] {
        return FHead - FTail + n <= room || FEnded.load() || FGiveUp.load() || FWriterDone;
      });
      --FRoomWaiters;
      if (FEnded.load()) return;
    }
    const uint64_t pending = FHead - FTail;
    if (pending + n > room) {
      // Several lines may come at once.
      FDropped += std::max<uint64_t>(1, static_cast<uint64_t>(std::count(line.begin(), line.end(), '\n')));
      return;
    }
    const size_t at = FHead % kCapacity;
    const size_t first = std::min(n, kCapacity - at);
    std::memcpy(FRing.get() + at, line.data(), first);
    std::memcpy(FRing.get(), line.data() + first, n - first);
    FHead += n;
    // The writer sleeps while the ring is empty and gathers otherwise: it needs
    // a call only for the first line, and when half the ring is taken.
    wake = pending == 0 || (pending < kCapacity / 2 && pending + n >= kCapacity / 2);
  }
  if (wake) FWork.notify_one();
}

void TOutputQueue::Run() {
  AcceptInterrupts();
  std::unique_lock<std::mutex> g(FLock);
  for (;;) {
    FWork.wait(g, [&] { return FHead != FTail || FFinishing || FGiveUp.load(); });
    if (FGiveUp.load() || FHead == FTail) break;
    // One write for the lines of a while, not one per line.
    if (!FFinishing)
      FWork.wait_for(g, kGather, [&] {
        return FFinishing || FGiveUp.load() || FRoomWaiters > 0 || FHead - FTail >= kCapacity / 2;
      });
    const uint64_t from = FTail, to = FHead;
    g.unlock();
    int error = 0;
    const uint64_t reached = WriteOut(from, to, error);
    g.lock();
    FTail = reached;
    FRoom.notify_all();
    if (error != 0) {
      // A reader that went away ends the output quietly.
      FError.store(error == EPIPE ? 0 : error);
      FEnded.store(true);
      FDropped = 0;
      break;
    }
    // Caught up: the episode of dropped lines is over.
    if (FDropped > 0 && FHead - FTail <= kCapacity / 2) {
      const uint64_t n = FDropped;
      FDropped = 0;
      g.unlock();
      ReportDropped(n);
      g.lock();
    }
  }
  FWriterDone = true;
  FDone.notify_all();
  FRoom.notify_all();
}

uint64_t TOutputQueue::WriteOut(uint64_t from, uint64_t to, int& error) {
  while (from < to && !FGiveUp.load()) {
    const size_t at = from % kCapacity;
    const size_t n = to - from;
    iovec iov[2];
    iov[0] = {FRing.get() + at, std::min(n, kCapacity - at)};
    iov[1] = {FRing.get(), n - iov[0].iov_len};
    const ssize_t w = ::writev(FFd, iov, iov[1].iov_len > 0 ? 2 : 1);
    if (w > 0) {
      from += static_cast<uint64_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;  // the loop looks at FGiveUp
    } else if (w < 0 && errno == EAGAIN) {
      // Someone else made the output non-blocking; wait for room.
      pollfd p{FFd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      error = w < 0 ? errno : EIO;
      break;
    }
  }
  return from;
}

uint64_t TOutputQueue::LinesIn(uint64_t from, uint64_t to) const {
  uint64_t lines = 0;
  for (uint64_t p = from; p < to;) {
    const size_t at = p % kCapacity;
    const size_t n = std::min<uint64_t>(to - p, kCapacity - at);
    lines += static_cast<uint64_t>(std::count(FRing.get() + at, FRing.get() + at + n, '\n'));
    p += n;
  }
  return lines;
}

void TOutputQueue::ReportDropped(uint64_t lines) {
  fmt::print(stderr, "velmon: output too slow, {} lines not shown\n", lines);
}

bool TOutputQueue::Finish(const std::atomic<bool>& giveUp) {
  std::unique_lock<std::mutex> g(FLock);
  if (!FWriter.joinable()) return true;
  FFinishing = true;
  FWork.notify_all();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  while (!FWriterDone) {
    const auto now = std::chrono::steady_clock::now();
    if (!deadline && giveUp.load()) deadline = now + kGiveUpAfter;
    if (deadline && now >= *deadline) break;
    // giveUp comes without a call: look again now and then.
    FDone.wait_for(g, std::chrono::milliseconds(50));
  }
  if (!FWriterDone) {
    FGiveUp.store(true);
    FWork.notify_all();
    // A write to a stuck pipe returns only when cut short; an interrupt that
    // comes just before the write begins is lost, so it is repeated.
    for (int i = 0; i < 50 && !FWriterDone; ++i) {
      Interrupt(FWriter);
      FDone.wait_for(g, std::chrono::milliseconds(20));
    }
  }
  const bool stopped = FWriterDone;
  const uint64_t notShown = FEnded.load() ? 0 : FDropped + LinesIn(FTail, FHead);
  FDropped = 0;
  g.unlock();
  if (stopped)
    FWriter.join();
  else
    FWriter.detach();
  if (notShown > 0) ReportDropped(notShown);
  if (const int e = FError.load(); e != 0) fmt::print(stderr, "velmon: write error: {}\n", std::strerror(e));
  return stopped;
}
