/*
 * Keeps a session's measured values as a ring of DM_RingSize slots tracked by atomic counters,
 * plus channel names, sync strings and an output path kept behind one nestable guard. It also
 * raises the reset, channel-count and error notifications. TLock counts the nesting depth, and the
 * outermost guard records the owning thread. Events raised while the calling thread holds the
 * guard are queued, and the outermost guard delivers them after it unlocks. A change of the
 * decoded value header resets the ring, unless the old header was 0x7FFF.
 */
#include "sessions/App_DataManagement.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "foundation/LogUnit.h"
#include "sessions/App_UiDispatcher.h"


// --- lock ---------------------------------------------------------------------

TDataManagement::TLock::TLock(const TDataManagement& dm) : FDm(dm) {
  // Every guard locks, but only the outermost one (depth 0 before the increment) records the
  // owning thread.
  FDm.FLockObj.lock();
  if (FDm.FLockDepth++ == 0) FDm.FLockOwner.store(std::this_thread::get_id());
}

TDataManagement::TLock::~TLock() {
  // An inner guard drops only its own lock level and leaves the owner and any queued events to the
  // outermost guard.
  if (--FDm.FLockDepth > 0) {
    FDm.FLockObj.unlock();
    return;
  }
  // The owner is cleared while the lock is still held. With nothing queued the guard simply
  // unlocks; otherwise FlushDeferred does the unlocking.
  FDm.FLockOwner.store(std::thread::id());
  if (FDm.FDeferred.empty()) {
    FDm.FLockObj.unlock();
    return;
  }
  FDm.FlushDeferred();
}

// Called by the outermost guard with the lock held; releases it.
void TDataManagement::FlushDeferred() const {
  // The queue is swapped out under the lock and the lock is then released, so handlers run
  // unlocked and may take the guard again. A handler's exception is logged and the remaining
  // events still run, so nothing escapes the guard's destructor.
  std::vector<TEvent> events;
  events.swap(FDeferred);
  FLockObj.unlock();
  for (auto& ev : events) {
    try {
      const_cast<TDataManagement*>(this)->Deliver(std::move(ev));
    } catch (const std::exception& e) {
      LogException(LogId(), fmt::format("TDataManagement[{}] event failed", FSessId), &e);
    } catch (...) {
      LogError(LogId(), fmt::format("TDataManagement[{}] event failed", FSessId));
    }
  }
}

void TDataManagement::RaiseEvent(std::function<void()> event, std::string mergeKey) {
  TEvent ev{std::move(event), std::move(mergeKey)};
  // When the calling thread already holds the guard, the event waits in FDeferred until the
  // outermost guard ends; otherwise it is delivered at once.
  if (LockedByCaller()) {
    FDeferred.push_back(std::move(ev));
    return;
  }
  Deliver(std::move(ev));
}

void TDataManagement::Deliver(TEvent event) {
  // A null FUi means the call runs on this thread even when synchronization is requested.
  if (FSynchronizedNeeded.load() && FUi) {
    FUi->HandToUiThread(std::move(event.Call), std::move(event.MergeKey));
  } else {
    event.Call();
  }
}

// --- life -----------------------------------------------------------------------

TDataManagement::TDataManagement(int logId, int sessId, TUiDispatcher* ui)
    : FLogId(logId), FSessId(sessId), FValueHeader(0xFFFF), FUi(ui) {
  LogIt(logId, fmt::format("TDataManagement[{}].Create", sessId));
  TDataManagement::Reset();
}

TDataManagement::~TDataManagement() = default;

void TDataManagement::Reset() {
  LogIt(LogId(), fmt::format("TDataManagement[{}].Reset", FSessId));
  {
    TLock g(*this);
    FCount.store(0, std::memory_order_release);
    FFirstX.store(0, std::memory_order_release);
    FlaufX.store(0, std::memory_order_release);
    FSync = FSyncReset;
    FChannelCount.store(0, std::memory_order_release);
  }
  // Raised after the guard's block has closed, so it is delivered at once unless the caller holds
  // the guard.
  RaiseEvent(FOnReset.Bind());
}

void TDataManagement::AddValue() {
  TLock g(*this);
  SampleData();
  const int count = FCount.load(std::memory_order_relaxed);
  // Once the ring is full, the oldest value is overwritten: FirstX moves along with LaufX and the
  // count stays at DM_RingSize. Before that, FirstX stays 0 and only the count grows.
  if (count >= DM_RingSize) {
    FFirstX.store((FFirstX.load(std::memory_order_relaxed) + 1) % DM_RingSize,
                  std::memory_order_release);
  } else {
    FCount.store(count + 1, std::memory_order_release);
  }
  FlaufX.store((FlaufX.load(std::memory_order_relaxed) + 1) % DM_RingSize,
               std::memory_order_release);
  // Each new value puts the sync string back to its reset value.
  FSync = FSyncReset;
}

// --- ring -----------------------------------------------------------------------

int TDataManagement::GetNewCount(int start) const {
  const int count = Count();
  // start is a ring index, and -1 asks for every value held. Before the ring is full, indices run
  // from 0, so the new count is count - start.
  if (start == -1) return count;
  if (count < DM_RingSize) return count - start;
  // In a full ring the distance from start to FirstX wraps; e.g. FirstX 3 and start DM_RingSize -
  // 2 give 5.
  int r = FirstX() - start;
  if (r < 0) r += DM_RingSize;
  return r;
}

int TDataManagement::GetNewX(int n) const {
  const int count = Count();
  // Gives the index n values back from LaufX, with n clipped to the count; e.g. LaufX 2 and n 5
  // (count at least 5) give DM_RingSize - 3.
  int r = LaufX() - (n < count ? n : count);
  if (r < 0) r += DM_RingSize;
  return r;
}

int TDataManagement::GetNewX(int& n, int start) const {
  const int count = Count();
  // When fewer values exist than asked for, n is cut to the count and the read starts at index 0.
  // Otherwise start - n wraps by count, not by DM_RingSize.
  if (count < n) {
    n = count;
    return 0;
  }
  int r = start - n;
  if (r < 0) r += count;
  return r;
}

// --- channel count, header, errors ----------------------------------------------

bool TDataManagement::SetChannelCount(int n) {
  // Takes no guard because the count is atomic. The event is raised only on a real change, and the
  // return value tells the caller whether one happened.
  if (FChannelCount.load(std::memory_order_acquire) == n) return false;
  LogIt(LogId(), fmt::format("TDataManagement[{}].SetChannelCount {}", FSessId, n));
  FChannelCount.store(n, std::memory_order_release);
  RaiseEvent(FOnChannelCount.Bind(n));
  return true;
}

bool TDataManagement::SetValueHeader(uint32_t word) {
  TLock g(*this);
  // Every line repeats the header: decode only what is new.
  if ((word & 0xFFFF) == FLastHeaderWord) return false;
  FLastHeaderWord = word & 0xFFFF;
  const uint16_t old = FValueHeader.Header();
  FValueHeader.SetHeader(word);
  const uint16_t now = FValueHeader.Header();
  FValueHeaderWord.store(now, std::memory_order_release);
  // A raw header word that changed but decodes to the same header still returns false.
  if (old == now) return false;
  // Reset runs nested inside this guard, so its OnReset event is queued and delivered when this
  // guard ends.
  if (old != 0x7FFF) {
    LogIt(LogId(), fmt::format("TDataManagement[{}] Header changed: old={:04X}, new={:04X}",
                               FSessId, old, now));
    Reset();
  }
  return true;
}

void TDataManagement::Error(const std::string& text) {
  LogError(LogId(), fmt::format("TDataManagement[{}]: {}", FSessId, text));
  // A line that fails again and again is one entry on its way to the window.
  RaiseEvent(FOnError.Bind(text), FOnError.MergeKey(text));
}

// --- names, sync, paths ---------------------------------------------------------

std::string TDataManagement::GetChannelName(int i) const {
  // Names are numbered from 1; any number outside the range gives an empty string without locking.
  if (i < 1 || i > DM_ChannelNameCount) return {};
  TLock g(*this);
  return FChannelNames[static_cast<size_t>(i - 1)];
}

void TDataManagement::SetChannelName(int i, const std::string& name) {
  if (i < 1 || i > DM_ChannelNameCount) return;
  TLock g(*this);
  FChannelNames[static_cast<size_t>(i - 1)] = name;
}

std::string TDataManagement::Sync() const {
  TLock g(*this);
  return FSync;
}

void TDataManagement::SetSync(const std::string& value) {
  TLock g(*this);
  FSync = value;
}

std::string TDataManagement::SyncReset() const {
  TLock g(*this);
  return FSyncReset;
}

void TDataManagement::SetSyncReset(const std::string& value) {
  TLock g(*this);
  // A sync string still at the old reset value follows the new one, while one changed by SetSync
  // keeps its value.
  if (FSync == FSyncReset) FSync = value;
  FSyncReset = value;
}

std::string TDataManagement::OutputPath() const {
  TLock g(*this);
  return FOutputPath;
}

void TDataManagement::SetOutputPath(const std::string& path) {
  TLock g(*this);
  FOutputPath = path;
}

// --- events ---------------------------------------------------------------------

void TDataManagement::SetOnChannelCount(TOnInt handler) { FOnChannelCount.Set(std::move(handler)); }
void TDataManagement::SetOnError(TOnText handler) { FOnError.Set(std::move(handler)); }
void TDataManagement::SetOnReset(TNotify handler) { FOnReset.Set(std::move(handler)); }

void TDataManagement::DetachHandlers() {
  FOnChannelCount.Clear();
  FOnError.Clear();
  FOnReset.Clear();
}
