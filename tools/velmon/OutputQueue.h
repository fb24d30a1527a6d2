#pragma once
// velmon's standard output. Report threads, reader threads and the main thread
// hand whole lines to a byte ring; a writer thread of its own writes them out.
// A slow or stuck reader of the output therefore never holds up reading a
// source: when the ring is full, lines are dropped whole and counted, and
// standard error says how many ("velmon: output too slow, <n> lines not
// shown") once the output has caught up again, or at the end.
//
// Threads: Put from any thread, never waits for the output; Ended and
// WriteError from any thread; Finish once, from the owner.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

class TOutputQueue {
 public:
  // About two seconds of four sessions at 1 ms with 24 channels, seven of one:
  // enough to ride out a pager, a terminal or a disk that pauses for a moment;
  // a reader slower for longer than that loses lines either way, and more
  // room would only hold them back longer.
  static constexpr size_t kCapacity = 4 << 20;
  // Kept free for messages: lines that say data were lost or settings changed
  // are not crowded out by the measurement lines around them.
  static constexpr size_t kMessageReserve = 64 << 10;

  explicit TOutputQueue(int fd);
  ~TOutputQueue();
  TOutputQueue(const TOutputQueue&) = delete;
  TOutputQueue& operator=(const TOutputQueue&) = delete;

  // One line with its line break, or several lines at once (kept or dropped
  // together). A message may use the reserve. `mayWait`: the caller can wait
  // for room instead of losing the lines (a recording read as fast as it can
  // be: nothing of it is lost by waiting).
  void Put(std::string_view line, bool message = false, bool mayWait = false);
  // --journal: every line goes out with the journal's priority before it
  // ("<3>" error, "<4>" warning, "<6>" the rest), read by systemd from a
  // service's standard output. Set before the first Put.
  void SetJournalPrefixes(bool on) { FJournal = on; }
  // The priority digit of one line: the word before its first ": " tells
  // ("A error: ...", "Log 1 warning: ...", "settings warning: ...").
  static char JournalPriority(std::string_view line);
  // The output is gone: the reader closed it or a write failed. Nothing is
  // written any more; the owner should stop.
  bool Ended() const { return FEnded.load(); }
  // errno of the failed write; 0 while none failed, and after a reader that
  // went away (EPIPE), which is a normal end.
  int WriteError() const { return FError.load(); }

  // Writes out what is queued and ends the writer; says on standard error
  // what was not shown and which write failed. Waits as long as that takes,
  // until `giveUp` is set: from then on at most kGiveUpAfter, then the writer
  // is cut short and the lines still queued count as not shown. False when
  // the writer could not be stopped at all (a write that ignores signals): it
  // is then left running, and the queue must stay alive until the process ends.
  bool Finish(const std::atomic<bool>& giveUp);

  static constexpr auto kGiveUpAfter = std::chrono::milliseconds(500);
  // One write gathers the lines of this long (or of half the ring).
  static constexpr auto kGather = std::chrono::milliseconds(50);

 private:
  void Run();
  void PutBytes(std::string_view bytes, bool message, bool mayWait);
  // Writes ring bytes [from, to) without the lock; returns where it got to.
  uint64_t WriteOut(uint64_t from, uint64_t to, int& error);
  void ReportDropped(uint64_t lines);
  uint64_t LinesIn(uint64_t from, uint64_t to) const;

  const int FFd;
  bool FJournal = false;
  std::unique_ptr<char[]> FRing;

  std::mutex FLock;  // guards the positions, the counts and the flags below
  std::condition_variable FWork;  // lines arrived, or finish / give up
  std::condition_variable FDone;  // the writer ended
  std::condition_variable FRoom;  // the writer made room
  int FRoomWaiters = 0;           // Put calls waiting for room
  uint64_t FHead = 0;  // bytes put so far
  uint64_t FTail = 0;  // bytes written so far (the writer is at work past it)
  uint64_t FDropped = 0;  // lines not shown and not yet reported
  bool FFinishing = false;
  bool FWriterDone = false;
  std::atomic<bool> FGiveUp{false};
  std::atomic<bool> FEnded{false};
  std::atomic<int> FError{0};
  std::thread FWriter;
};
