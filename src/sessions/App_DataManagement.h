#pragma once
// What every session's data store shares: the history ring of 2048 positions
// that the windows follow, the decoded header of the data, the channel count
// and names, the sync flag of the next log line, and the events to the window
// side. Derived stores keep their value arrays indexed by the ring positions.
//
// Threads: the report thread writes, the UI thread reads. Line building and
// the text getters hold the store's re-entrant lock; the ring counters are
// atomics so that the windows' getters need no lock. Events go to the UI
// thread without waiting for it; those raised while the lock is held are
// handed over once it is released.

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sessions/App_HandlerSlot.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_Header.h"

class TUiDispatcher;

inline constexpr int DM_RingSize = 2048;
// 24 channels and the 2 linear combinations.
inline constexpr int DM_ChannelNameCount = 26;


class TDataManagement {
 public:
  using TOnInt = std::function<void(int)>;
  using TOnText = std::function<void(const std::string&)>;
  using TNotify = std::function<void()>;

  // `ui` delivers events on the UI thread once SetSynchronizedNeeded(true);
  // without it events are raised on the calling thread.
  TDataManagement(int logId, int sessId, TUiDispatcher* ui = nullptr);
  virtual ~TDataManagement();
  TDataManagement(const TDataManagement&) = delete;
  TDataManagement& operator=(const TDataManagement&) = delete;

  // Advances the ring by one position (after SampleData).
  virtual void AddValue();
  // Per-sample work of a derived store, run under the lock before advancing.
  virtual void SampleData() {}
  virtual void Reset();

  // True when the count changed; raises OnChannelCount.
  bool SetChannelCount(int n);
  int ChannelCount() const { return FChannelCount.load(std::memory_order_acquire); }
  // Decodes the header of the data; a changed header (after a first one)
  // resets the store. True when the header (without the lost bit) changed.
  bool SetValueHeader(uint32_t word);
  // The 15-bit header of the data, 0x7FFF before the first one.
  uint16_t ValueHeaderWord() const { return FValueHeaderWord.load(std::memory_order_acquire); }
  // Error log line and OnError.
  void Error(const std::string& text);

  // 1 ... 26; empty outside.
  std::string GetChannelName(int i) const;
  void SetChannelName(int i, const std::string& name);

  std::string Sync() const;
  void SetSync(const std::string& value);
  std::string SyncReset() const;
  // Also takes the new value into Sync when Sync still held the old one.
  void SetSyncReset(const std::string& value);

  // History ring.
  int GetNewCount(int start) const;
  int GetNewX(int n) const;
  int GetNewX(int& n, int start) const;
  static int GetNextX(int start, int n) { return ((start + n) % DM_RingSize + DM_RingSize) % DM_RingSize; }
  int Count() const { return FCount.load(std::memory_order_acquire); }
  int FirstX() const { return FFirstX.load(std::memory_order_acquire); }
  int LaufX() const { return FlaufX.load(std::memory_order_acquire); }

  int LogId() const { return FLogId.load(std::memory_order_relaxed); }
  virtual void SetLogId(int id) { FLogId.store(id, std::memory_order_relaxed); }
  int SessId() const { return FSessId; }
  std::string OutputPath() const;
  void SetOutputPath(const std::string& path);

  bool SynchronizedNeeded() const { return FSynchronizedNeeded.load(); }
  void SetSynchronizedNeeded(bool on) { FSynchronizedNeeded.store(on); }
  // Set by the owner before the report thread starts (or on the UI thread).
  void SetOnChannelCount(TOnInt handler);
  void SetOnError(TOnText handler);
  void SetOnReset(TNotify handler);
  // The owner goes away while a thread may still use the store: no handler of
  // it runs any more. Call on the UI thread.
  virtual void DetachHandlers();

 protected:
  // The store's re-entrant lock. Events raised while it is held are queued and
  // delivered after the outermost guard releases it.
  class TLock {
   public:
    explicit TLock(const TDataManagement& dm);
    ~TLock();
    TLock(const TLock&) = delete;
    TLock& operator=(const TLock&) = delete;

   private:
    const TDataManagement& FDm;
  };

  // Delivers an event (handed to the UI thread when synchronised, see
  // TUiDispatcher::HandToUiThread for `mergeKey`); deferred while the calling
  // thread holds the lock. The event must own what it refers to: it may run
  // after the store is gone.
  void RaiseEvent(std::function<void()> event, std::string mergeKey = std::string());
  // For the report thread (or under the lock).
  const TQZHeader& ValueHeader() const { return FValueHeader; }
  // Only under the lock.
  const std::string& SyncRef() const { return FSync; }
  bool LockedByCaller() const { return FLockOwner.load() == std::this_thread::get_id(); }
  TUiDispatcher* Ui() const { return FUi; }

 private:
  struct TEvent {
    std::function<void()> Call;
    std::string MergeKey;
  };
  void Deliver(TEvent event);
  void FlushDeferred() const;

  mutable std::recursive_mutex FLockObj;
  mutable std::atomic<std::thread::id> FLockOwner{};
  mutable int FLockDepth = 0;                                // owner only
  mutable std::vector<TEvent> FDeferred;                     // owner only

  std::atomic<int32_t> FChannelCount{0};
  std::array<std::string, DM_ChannelNameCount> FChannelNames;
  std::atomic<int> FLogId;
  std::string FOutputPath;
  const int FSessId;
  std::atomic<bool> FSynchronizedNeeded{false};
  TQZHeader FValueHeader;
  std::atomic<uint16_t> FValueHeaderWord{0x7FFF};
  uint32_t FLastHeaderWord = 0xFFFF;  // as last given, lost bit included

  THandlerSlot<TOnInt> FOnChannelCount;
  THandlerSlot<TOnText> FOnError;
  THandlerSlot<TNotify> FOnReset;

  std::atomic<int32_t> FCount{0};
  std::atomic<int32_t> FFirstX{0};
  std::atomic<int32_t> FlaufX{0};
  std::string FSync;
  std::string FSyncReset = "0";
  TUiDispatcher* const FUi;
};
