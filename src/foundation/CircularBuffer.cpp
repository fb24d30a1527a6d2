/*
 * Stores bytes in a power-of-two ring indexed by masked read and write positions, with FAmount as
 * the count of unread bytes. Writers go through Written, which runs WriteLocked or InsertLocked
 * under the optional lock and sets the receive event only when an Append went through. Append also
 * records the ring position of the last frame end written. InsertLocked uses that position to slip
 * a frame in at a frame boundary, or holds it in FToBeInsertedData until WriteLocked sees the next
 * frame end. Readers peek and then confirm, or read both at once; the cleared flag makes every
 * peek fail until BufferCleared() reads it.
 */
#include "foundation/CircularBuffer.h"

#include <string.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "foundation/LogUnit.h"
#include "foundation/QZ_Event.h"

namespace {

// Holds the buffer's lock when it has one.
class TOptionalLock {
 public:
  explicit TOptionalLock(std::optional<std::mutex>& m) : FMutex(m ? &*m : nullptr) {
    if (FMutex) FMutex->lock();
  }
  ~TOptionalLock() {
    if (FMutex) FMutex->unlock();
  }
  TOptionalLock(const TOptionalLock&) = delete;
  TOptionalLock& operator=(const TOptionalLock&) = delete;

 private:
  std::mutex* FMutex;
};

bool IsFrameEnd(char c) {
  const auto b = static_cast<uint8_t>(c);
  return b == TCircularBuffer::kFrameEndBF || b == TCircularBuffer::kFrameEndBD;
}

constexpr std::string_view kPeekCharCleared = "CircularBuffer.PeekChar nichts liefern, BufferCleared";
constexpr std::string_view kPeekDataCleared = "CircularBuffer.PeekData nichts liefern, BufferCleared";
constexpr std::string_view kPeekStringCleared =
    "CircularBuffer.PeekAnsiString nichts liefern, BufferCleared";

}  // namespace

TCircularBuffer::TCircularBuffer(int logId, bool threadSafe, TEvent* receiveEvent)
    : FLogId(logId), FReceiveEvent(receiveEvent) {
  // A buffer made without the mutex takes no lock in any method.
  if (threadSafe) FLockObj.emplace();
}

uint32_t TCircularBuffer::Amount() const { return FAmount.load(std::memory_order_acquire); }

uint32_t TCircularBuffer::AvailableSpace() const {
  TOptionalLock lock(FLockObj);
  // Append refuses what does not fit, so FAmount never exceeds kCapacity and this cannot
  // underflow.
  return kCapacity - FAmount;
}

bool TCircularBuffer::BufferCleared() {
  TOptionalLock lock(FLockObj);
  const bool cleared = FBufferCleared;
  FBufferCleared = false;
  return cleared;
}

TDateTime TCircularBuffer::ReceivedTime() const {
  timespec t{};
  {
    TOptionalLock lock(FLockObj);
    t = FReceivedTime;
  }
  // A zero time means nothing has been written yet.
  if (t.tv_sec == 0 && t.tv_nsec == 0) return 0;
  // Local time is worked out when asked, not on every write.
  tm lt{};
  const time_t sec = t.tv_sec;
  localtime_r(&sec, &lt);
  return EncodeDateTime(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
                        lt.tm_sec > 59 ? 59 : lt.tm_sec, static_cast<int>(t.tv_nsec / 1000000));
}

bool TCircularBuffer::Append(std::string_view s) {
  // Checked before anything changes, so a refused write leaves indices, time and the frame-end
  // mark untouched.
  if (s.size() > kCapacity - FAmount) return false;
  const auto len = static_cast<uint32_t>(s.size());

  // Offset within s; -1 leaves FBFBDindex as it was when s holds no frame end.
  int32_t lastEnd = -1;
  if (!FNoEOL && len > 0) {
    // The last frame end of either kind.
    for (const uint8_t end : {kFrameEndBF, kFrameEndBD}) {
      const void* at = memrchr(s.data(), end, len);
      if (at) lastEnd = std::max(lastEnd, static_cast<int32_t>(static_cast<const char*>(at) - s.data()));
    }
  }

  clock_gettime(CLOCK_REALTIME, &FReceivedTime);
  if (len > 0) {
    // Example: FWriteIndex 0xFFFFE and len 5 copy 2 bytes to the ring's end and 3 to its start;
    // without a wrap the second copy moves 0 bytes.
    const uint32_t first = std::min(len, kCapacity - FWriteIndex);
    std::memcpy(FBuffer.data() + FWriteIndex, s.data(), first);
    std::memcpy(FBuffer.data(), s.data() + first, len - first);
  }

  if (lastEnd >= 0) FBFBDindex = static_cast<int32_t>((FWriteIndex + lastEnd) & kIndexMask);
  FWriteIndex = (FWriteIndex + len) & kIndexMask;
  FAmount += len;
  FAppended = true;
  return true;
}

// The reader is woken once the lock is free again, not into a lock still held.
template <class F>
bool TCircularBuffer::Written(F&& write) {
  bool ok, appended;
  {
    TOptionalLock lock(FLockObj);
    FAppended = false;
    ok = write();
    appended = FAppended;
  }
  if (appended && FReceiveEvent) FReceiveEvent->SetEvent();
  return ok;
}

bool TCircularBuffer::FrameEndIsLastByte() const {
  // True when the newest stored byte is a frame end, that is, the buffer ends on a frame boundary.
  return FBFBDindex >= 0 && ((static_cast<uint32_t>(FBFBDindex) + 1) & kIndexMask) == FWriteIndex;
}

bool TCircularBuffer::WriteAnsiString(std::string_view s) {
  return Written([&] { return WriteLocked(s); });
}

bool TCircularBuffer::WriteLocked(std::string_view s) {
  try {
    if (FToBeInsertedData.empty()) return Append(s);

    if (FrameEndIsLastByte()) {
      // Pending data that does not fit stays pending, and s is still written.
      if (Append(FToBeInsertedData)) FToBeInsertedData.clear();
      return Append(s);
    }

    size_t p = 0;  // bytes up to and including the first frame end
    while (p < s.size() && !IsFrameEnd(s[p])) ++p;
    // No frame end in s: the frame is still unfinished, so the pending data keeps waiting.
    if (p == s.size()) return Append(s);
    ++p;

    // Checks the total up front so that none of the three appends below can fail partway. Example:
    // s = "ab" 0xBF "cd" gives p = 3, so "ab" 0xBF goes in, then the pending data, then "cd".
    if (s.size() + FToBeInsertedData.size() > kCapacity - FAmount) return false;
    Append(s.substr(0, p));
    Append(FToBeInsertedData);
    FToBeInsertedData.clear();
    return Append(s.substr(p));
  } catch (const std::exception& e) {
    LogException(FLogId, "TCircularBuffer.WriteAnsiString failed", &e);
    throw;
  }
}

bool TCircularBuffer::InsertAnsiString(std::string_view f) {
  return Written([&] { return InsertLocked(f); });
}

bool TCircularBuffer::InsertLocked(std::string_view f) {
  if (f.size() > kCapacity - FAmount) return false;
  try {
    // With nothing stored, or no frame ends tracked, there is no frame to keep whole.
    if (FAmount == 0 || FNoEOL) return Append(f);
    if (FBFBDindex < 0) {
      // A frame is still arriving: place it behind the next frame end written.
      FToBeInsertedData.append(f);
      // No Append ran, so Written does not set the receive event for this deferred data.
      return true;
    }
    if (FrameEndIsLastByte()) return Append(f);

    // Lift the partial frame out, write f at the boundary, put the partial frame back.
    const uint32_t boundary = (static_cast<uint32_t>(FBFBDindex) + 1) & kIndexMask;
    // Example: boundary 0xFFFFE and FWriteIndex 3 give (3 - 0xFFFFE) & kIndexMask = 5 bytes.
    const uint32_t partialLen = (FWriteIndex - boundary) & kIndexMask;
    std::string partial(partialLen, '\0');
    const uint32_t first = std::min(partialLen, kCapacity - boundary);
    std::memcpy(partial.data(), FBuffer.data() + boundary, first);
    std::memcpy(partial.data() + first, FBuffer.data(), partialLen - first);
    FWriteIndex = boundary;
    FAmount -= partialLen;
    FBFBDindex = -1;

    // Neither append can fail: f was checked against the space, and partial's bytes were just
    // freed. Partial holds no frame end, so FBFBDindex ends up at the last frame end inside f, if
    // f has one.
    Append(f);
    return Append(partial);
  } catch (const std::exception& e) {
    LogException(FLogId, "TCircularBuffer.InsertAnsiString failed", &e);
    throw;
  }
}

bool TCircularBuffer::PeekLocked(uint8_t* dst, uint32_t n, std::string_view failText) {
  if (FBufferCleared) {
    LogError(FLogId, failText);
    // The event is reset here as well, so a reader waiting on it sleeps until the next write.
    if (FReceiveEvent) FReceiveEvent->ResetEvent();
    return false;
  }
  if (FAmount < n) {
    // A waiting reader sleeps until the next write.
    if (FReceiveEvent) FReceiveEvent->ResetEvent();
    return false;
  }
  // Returns before any copy, so dst may be null when n is 0.
  if (n == 0) return true;
  const uint32_t first = std::min(n, kCapacity - FReadIndex);
  std::memcpy(dst, FBuffer.data() + FReadIndex, first);
  std::memcpy(dst + first, FBuffer.data(), n - first);
  return true;
}

void TCircularBuffer::ConfirmLocked(uint32_t n) {
  // The distance from the read position to the last frame end is below n when the confirmed bytes
  // include it. Example: FReadIndex 10, FBFBDindex 14 and n 5 give 4 < 5, so no unread frame end
  // remains.
  if (!FNoEOL && FBFBDindex >= 0 &&
      ((static_cast<uint32_t>(FBFBDindex) - FReadIndex) & kIndexMask) < n)
    FBFBDindex = -1;
  FReadIndex = (FReadIndex + n) & kIndexMask;
  FAmount -= n;
}

bool TCircularBuffer::PeekChar(uint8_t& c) {
  TOptionalLock lock(FLockObj);
  return PeekLocked(&c, 1, kPeekCharCleared);
}

std::string TCircularBuffer::PeekAnsiString(uint32_t n) {
  TOptionalLock lock(FLockObj);
  // Refuse before allocating what cannot be filled.
  if (n > FAmount || FBufferCleared) {
    // Called only to log and reset the event: either check makes PeekLocked return before it
    // touches dst. The empty result looks the same as a successful peek of 0 bytes.
    PeekLocked(nullptr, n, kPeekStringCleared);
    return {};
  }
  std::string s(n, '\0');
  PeekLocked(reinterpret_cast<uint8_t*>(s.data()), n, kPeekStringCleared);
  return s;
}

std::vector<uint8_t> TCircularBuffer::PeekData(uint32_t n) {
  TOptionalLock lock(FLockObj);
  if (n > FAmount || FBufferCleared) {
    PeekLocked(nullptr, n, kPeekDataCleared);
    return {};
  }
  std::vector<uint8_t> v(n);
  PeekLocked(v.data(), n, kPeekDataCleared);
  return v;
}

bool TCircularBuffer::PeekInto(uint8_t* dst, uint32_t n) {
  TOptionalLock lock(FLockObj);
  return PeekLocked(dst, n, kPeekDataCleared);
}

bool TCircularBuffer::ConfirmPeekedData(uint32_t n) {
  TOptionalLock lock(FLockObj);
  // The cleared flag is not checked here.
  if (n > FAmount) return false;
  ConfirmLocked(n);
  return true;
}

std::string TCircularBuffer::ReadAnsiString(uint32_t n) {
  TOptionalLock lock(FLockObj);
  if (n > FAmount || FBufferCleared) {
    PeekLocked(nullptr, n, kPeekStringCleared);
    return {};
  }
  std::string s(n, '\0');
  PeekLocked(reinterpret_cast<uint8_t*>(s.data()), n, kPeekStringCleared);
  // Peek and confirm share one lock, so no Clear can come between them.
  ConfirmLocked(n);
  return s;
}

std::vector<uint8_t> TCircularBuffer::Read(uint32_t n) {
  TOptionalLock lock(FLockObj);
  if (n > FAmount || FBufferCleared) {
    PeekLocked(nullptr, n, kPeekDataCleared);
    return {};
  }
  std::vector<uint8_t> v(n);
  PeekLocked(v.data(), n, kPeekDataCleared);
  ConfirmLocked(n);
  return v;
}

void TCircularBuffer::Clear() {
  TOptionalLock lock(FLockObj);
  FReadIndex = 0;
  FWriteIndex = 0;
  if (FAmount > 0) {
    // The flag is raised only when stored bytes were actually thrown away.
    FBufferCleared = true;
    LogIt(FLogId, "CircularBuffer.Clear: set BufferCleared");
  } else if (!FBufferCleared) {
    LogIt(FLogId, "CircularBuffer.Clear: without set BufferCleared");
  }
  FAmount = 0;
  FBFBDindex = -1;
  if (FReceiveEvent) FReceiveEvent->ResetEvent();
}

void TCircularBuffer::SetReceivedDataIgnored() {
  TOptionalLock lock(FLockObj);
  if (!FBufferCleared) {
    // The bytes stay stored, but every peek fails until BufferCleared() has been read.
    FBufferCleared = true;
    LogIt(FLogId, "CircularBuffer.SetReceivedDataIgnored: set BufferCleared");
  }
}

void TCircularBuffer::SetNoEOL() {
  TOptionalLock lock(FLockObj);
  FNoEOL = true;
  // From now on frame ends are not tracked: Append skips its search and InsertLocked appends
  // directly.
  FBFBDindex = -1;
  LogIt(FLogId, "CircularBuffer.SetNoEOL");
}
