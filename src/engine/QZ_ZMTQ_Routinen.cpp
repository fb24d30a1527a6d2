#include "engine/QZ_ZMTQ_Routinen.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "devices/QZ_LocalDevice.h"
#include "engine/QZ_GetReportItem.h"
#include "engine/QZ_Source.h"
#include "engine/QZ_Transports.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"
#include "foundation/Statistics.h"

namespace {

constexpr int kPendingSlots = 100;

using TApiLock = std::unique_lock<std::recursive_mutex>;

struct TApiState {
  std::recursive_mutex lock;  // the API lock
  std::vector<std::unique_ptr<TSourceItem>> sources;  // TMultiList
  // Pending reads; an entry is taken while it has a source. The entries stay
  // for the process, so a read allocates nothing once their reports have room.
  std::array<TGetReportItem, kPendingSlots> pending;
  int pendingCount = 0;
  int pendingTop = 0;  // no entry at or above this slot
  std::condition_variable_any readDone;  // a read that ran outside the lock has ended
  int readWaiters = 0;                   // threads waiting on readDone
  std::vector<const TSourceItem*> closing;  // sources waiting for their read to end
  // Sources whose port opens or closes without the lock (see TBusyMark).
  std::vector<const TSourceItem*> busy;
  std::string enumerateError;
  std::string enumerateList;
  std::array<char, QZ_TextBufferSize> enumerateBuffer{};
  int logId = -1;
  bool finalized = false;
};

TApiState* gState = nullptr;
std::once_flag gInitOnce;

void FinalizeAtExit() { Multi_Finalize(); }

TApiState& State() {
  std::call_once(gInitOnce, [] {
    gState = new TApiState;
    std::lock_guard<std::recursive_mutex> g(gState->lock);
    gState->sources.push_back(std::make_unique<TSourceItem>());
    gState->logId = gState->sources[0]->LogId();
    // One counter per result code for the receive statistic.
    GlobalStatistic().SetErrorStatistic(QZ_ResultCount - 1);
    std::atexit(FinalizeAtExit);
  });
  return *gState;
}

// A caller's buffer: none at all (no pointer, no room), or a pointer with
// room for the zero byte at least.
bool BufferOk(const char* buffer, int capacity) {
  return capacity >= 0 && (buffer == nullptr) == (capacity == 0);
}

// Copies text into a caller buffer, cut so that the zero byte fits; true when cut.
bool CopyText(const std::string& text, char* buffer, int capacity) {
  if (!buffer || capacity <= 0) return !text.empty();
  const size_t room = static_cast<size_t>(capacity);
  const bool cut = text.size() >= room;
  const size_t n = cut ? room - 1 : text.size();
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return cut;
}

// A caller's buffer that cannot be used: said in it when it has room.
int InvalidBuffer(char* buffer, int capacity, const std::string& what) {
  if (buffer && capacity > 0) CopyText("Invalid parameter: " + what, buffer, capacity);
  return QZ_StatusInvalidParameter;
}

int BufferRefused(char* buffer, int capacity) {
  return InvalidBuffer(buffer, capacity, "buffer of " + std::to_string(capacity) + " bytes");
}

// Zero-terminated input text given without a length (names, paths, ids).
std::string InputText(const char* s) { return s ? std::string(s) : std::string(); }

std::string NotFoundText(int id) { return "Source-ID " + std::to_string(id) + " not found"; }

// Caller holds the lock.
TSourceItem* Find(TApiState& st, int id) {
  if (id < 0 || static_cast<size_t>(id) >= st.sources.size()) return nullptr;
  return st.sources[static_cast<size_t>(id)].get();
}

// Every call on one source: under the API lock, call(source) — or
// call(source, state, lock) for one that waits on the lock — and for an
// unknown id the call's own answer, notFound().
template <class TNotFound, class TCall>
auto WithSource(int id, TNotFound&& notFound, TCall&& call) {
  TApiState& st = State();
  TApiLock g(st.lock);
  TSourceItem* s = Find(st, id);
  if constexpr (std::is_invocable_v<TCall&, TSourceItem&, TApiState&, TApiLock&>) {
    return s ? call(*s, st, g) : notFound();
  } else {
    return s ? call(*s) : notFound();
  }
}

// Not-found answers: a plain value, or the not-found text in the caller's buffer with status 10.
template <class T>
auto Answer(T value) {
  return [value] { return value; };
}

auto NotFoundInto(int id, char* buffer, int capacity) {
  return [=] {
    CopyText(NotFoundText(id), buffer, capacity);
    return QZ_StatusNotFound;
  };
}

// Reads run without the API lock. Closing or reopening a source frees its
// device, so it first waits for a read of that source still under way (a read
// ends within its 200 ms wait for data; it is woken to end at once). `g` holds the API lock once: the API
// calls take it once and do not call each other while holding it.
constexpr auto kReadEndWait = std::chrono::seconds(2);

// Returns false when the source went away meanwhile (the engine was shut down).
bool WaitForReadsOf(TApiState& st, TApiLock& g, int id) {
  TSourceItem* const s = Find(st, id);
  auto reading = [&] {
    for (int i = 0; i < st.pendingTop; ++i) {
      const TGetReportItem& p = st.pending[static_cast<size_t>(i)];
      if (p.Source == s && p.state.load() != TGetReportItem::reqDelivered) return true;
    }
    return false;
  };
  if (!s || !reading()) return s != nullptr;
  LogIt(s->LogId(), "Multi_CloseConnection: waiting for the running GetReport");
  // No new read of it may start meanwhile, or a reader calling in a loop
  // could hold the close off.
  struct TWaiting {
    TApiState& st;
    const TSourceItem* s;
    TWaiting(TApiState& a, const TSourceItem* b) : st(a), s(b) {
      st.closing.push_back(s);
      ++st.readWaiters;
    }
    ~TWaiting() {
      --st.readWaiters;
      st.closing.erase(std::find(st.closing.begin(), st.closing.end(), s));
    }
  } waiting(st, s);
  // A read waiting for data need not wait its time out.
  s->WakeReader();
  const bool ended = st.readDone.wait_for(
      g, kReadEndWait, [&] { return st.finalized || !reading(); });
  if (st.finalized || Find(st, id) != s) return false;
  if (!ended) LogIt(s->LogId(), "Multi_CloseConnection: GetReport still running, closing anyway");
  return true;
}

// A device's open or close may wait seconds for its counter (a network
// counter's requests): it runs without the API lock, so that the other
// sources go on. Meanwhile the source is marked busy: no read enters it, and
// another open or close of it waits for the mark to go.
bool IsBusy(const TApiState& st, const TSourceItem* s) {
  return std::find(st.busy.begin(), st.busy.end(), s) != st.busy.end();
}

// Returns false when the source went away meanwhile (the engine was shut down).
bool WaitWhileBusy(TApiState& st, TApiLock& g, int id) {
  TSourceItem* const s = Find(st, id);
  if (!s) return false;
  if (!IsBusy(st, s)) return true;
  LogIt(s->LogId(), "Multi_OpenConnection: waiting for the open or close under way");
  st.readDone.wait(g, [&] { return st.finalized || !IsBusy(st, s); });
  return !st.finalized && Find(st, id) == s;
}

// Made and ended with the lock held.
class TBusyMark {
 public:
  TBusyMark(TApiState& st, const TSourceItem* s) : FSt(st), FS(s) { FSt.busy.push_back(s); }
  ~TBusyMark() {
    FSt.busy.erase(std::find(FSt.busy.begin(), FSt.busy.end(), FS));
    FSt.readDone.notify_all();
  }
  TBusyMark(const TBusyMark&) = delete;
  TBusyMark& operator=(const TBusyMark&) = delete;

 private:
  TApiState& FSt;
  const TSourceItem* FS;
};

// Lets the lock go for its lifetime and takes it again, also on an exception.
class TUnlocked {
 public:
  explicit TUnlocked(TApiLock& g) : FG(g) { FG.unlock(); }
  ~TUnlocked() { FG.lock(); }
  TUnlocked(const TUnlocked&) = delete;
  TUnlocked& operator=(const TUnlocked&) = delete;

 private:
  TApiLock& FG;
};

// Enters a read of s into the pending table (slot: its index); null when s
// is being closed or read already, or the table is full. Caller holds the lock.
TGetReportItem* EnterRead(TApiState& st, TSourceItem& s, int& slot) {
  // Entries of delivered reads are free again.
  int top = 0;
  for (int i = 0; i < st.pendingTop; ++i) {
    TGetReportItem& p = st.pending[static_cast<size_t>(i)];
    if (p.Source && p.state.load() == TGetReportItem::reqDelivered) {
      p.Source = nullptr;
      --st.pendingCount;
    }
    if (p.Source) top = i + 1;
  }
  st.pendingTop = top;
  // Being closed or opened: nothing to read, as from a closed source.
  if (std::find(st.closing.begin(), st.closing.end(), &s) != st.closing.end() || IsBusy(st, &s)) return nullptr;
  if (st.pendingCount >= kPendingSlots) return nullptr;
  for (int i = 0; i < st.pendingTop; ++i) {
    if (st.pending[static_cast<size_t>(i)].Source == &s) {
      LogIt(s.LogId(), "GetReport is running yet");
      return nullptr;
    }
  }
  for (int i = 0; i < kPendingSlots; ++i) {
    TGetReportItem& p = st.pending[static_cast<size_t>(i)];
    if (p.Source) continue;
    p.Source = &s;
    p.state = TGetReportItem::reqQueued;
    slot = i;
    st.pendingTop = std::max(st.pendingTop, i + 1);
    ++st.pendingCount;
    return &p;
  }
  return nullptr;
}

// The read has ended, one way or the other; caller holds the lock.
void Delivered(TApiState& st, TGetReportItem& item) {
  item.state = TGetReportItem::reqDelivered;
  if (st.readWaiters > 0) st.readDone.notify_all();
}

}  // namespace

int ApiStatus(TQZ_Result r) {
  switch (r) {
    case QZ_No_Err: return QZ_StatusOk;
    case QZ_WriteError: return QZ_StatusWriteError;
    case QZ_Err_ServerDown: return QZ_StatusServerDown;
    case QZ_DeviceNotConnected:
    case QZ_Err_EndOfFile: return QZ_StatusNotConnected;
    case QZ_Err_ReceiveBufferOverflow: return QZ_StatusBufferOverflow;
    case QZ_HardwareFault: return QZ_StatusHardwareFault;
    case QZ_CmdIgnored: return QZ_StatusCmdIgnored;
    default: return QZ_StatusFailed;
  }
}

void Multi_Initialize() {
  TApiState& st = State();
  (void)st;
}

void Multi_Finalize() {
  if (!gState) return;
  TApiState& st = *gState;
  std::lock_guard<std::recursive_mutex> g(st.lock);
  if (st.finalized) return;
  st.finalized = true;
  st.readDone.notify_all();  // a close waiting for a read gives up
  LogIt(st.logId, GlobalStatistic().Text());
  LogIt(st.logId, "QZ_ZMTQ_Routinen.Finalization 2: FreeSplash");
  try {
    FreeSplash();
  } catch (const std::exception& e) {
    LogException(st.logId, "QZ_ZMTQ_Routinen.Finalization 2: ", &e);
  }
  for (TGetReportItem& p : st.pending) p.Source = nullptr;
  st.pendingCount = 0;
  st.pendingTop = 0;
  for (auto& s : st.sources) s->CloseConnection();
  st.sources.clear();
  st.enumerateError.clear();
  st.enumerateList.clear();
}

int Multi_LogId() { return State().logId; }

int Multi_SourceCount() {
  TApiState& st = State();
  std::lock_guard<std::recursive_mutex> g(st.lock);
  return static_cast<int>(st.sources.size());
}

int Multi_AddSource() {
  TApiState& st = State();
  std::lock_guard<std::recursive_mutex> g(st.lock);
  st.sources.push_back(std::make_unique<TSourceItem>());
  return static_cast<int>(st.sources.size() - 1);
}

void Multi_EnsureSource() {
  TApiState& st = State();
  std::lock_guard<std::recursive_mutex> g(st.lock);
  if (st.sources.empty()) st.sources.push_back(std::make_unique<TSourceItem>());
}

TSourceItem* Multi_GetSource(int id) {
  return WithSource(id, Answer<TSourceItem*>(nullptr), [](TSourceItem& s) { return &s; });
}

uint32_t Multi_EnumerateDevices(uint32_t kinds, const char** list) {
  TApiState& st = State();
  std::lock_guard<std::recursive_mutex> g(st.lock);
  TQZ_LocalDeviceList& devices = TQZ_LocalDeviceList::Instance();
  devices.SetLogId(st.logId);
  const uint32_t flags = devices.Enumerate(kinds, st.enumerateList, st.enumerateError);
  // A list longer than the buffer ends at the last whole name that fits: a
  // name cut short could be taken for another port.
  const size_t room = st.enumerateBuffer.size() - 1;
  if (st.enumerateList.size() > room) {
    const size_t comma = st.enumerateList.rfind(',', room);
    st.enumerateList.resize(comma == std::string::npos ? 0 : comma);
    if (!st.enumerateError.empty()) st.enumerateError += "; ";
    st.enumerateError += "Buffer too small";
  }
  CopyText(st.enumerateList, st.enumerateBuffer.data(), static_cast<int>(st.enumerateBuffer.size()));
  if (list) *list = st.enumerateBuffer[0] ? st.enumerateBuffer.data() : nullptr;
  return flags;
}

const char* Multi_GetEnumerateError() {
  TApiState& st = State();
  std::lock_guard<std::recursive_mutex> g(st.lock);
  return st.enumerateError.empty() ? nullptr : st.enumerateError.c_str();
}

int Multi_SetOutputPath(int id, const char* path, char* errorBuffer, int capacity) {
  if (!BufferOk(errorBuffer, capacity)) return BufferRefused(errorBuffer, capacity);
  return WithSource(id, NotFoundInto(id, errorBuffer, capacity), [&](TSourceItem& s) {
    std::string p = InputText(path);
    if (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    const std::string err = s.SetOutputPath(p);
    CopyText(err, errorBuffer, capacity);
    return err.empty() ? QZ_StatusOk : QZ_StatusFailed;
  });
}

int Multi_SetDebugLog(int id, bool on, const char* debugId, char* buffer, int capacity) {
  if (!BufferOk(buffer, capacity)) return BufferRefused(buffer, capacity);
  return WithSource(id, NotFoundInto(id, buffer, capacity), [&](TSourceItem& s) {
    const std::string err = s.SetDebugLog(on, InputText(debugId));
    CopyText(err, buffer, capacity);
    return err.empty() ? QZ_StatusOk : QZ_StatusFailed;
  });
}

int Multi_GetDebugFilename(int id, char* buffer, int capacity) {
  if (!BufferOk(buffer, capacity)) return BufferRefused(buffer, capacity);
  return WithSource(id, NotFoundInto(id, buffer, capacity), [&](TSourceItem& s) {
    CopyText(s.GetDebugFilename(), buffer, capacity);
    return QZ_StatusOk;
  });
}

int Multi_DebugFlags(int id, bool reportLog, bool lowLevelLog) {
  return WithSource(id, Answer(QZ_StatusNotFound), [&](TSourceItem& s) {
    LogIt(s.LogId(), "Multi_DebugFlags(" + std::to_string(id) +
                         "): ReportLog=" + (reportLog ? "True" : "False") +
                         ", LowLevelLog=" + (lowLevelLog ? "True" : "False"));
    s.SetReportLog(reportLog);
    s.SetLowLevelLog(lowLevelLog);
    return QZ_StatusOk;
  });
}

int Multi_SetDebugLimit(int id, int logType, uint32_t size) {
  return WithSource(id, Answer(QZ_StatusNotFound), [&](TSourceItem& s) {
    s.SetDebugLimit(static_cast<TLogLimitType>(logType), size);
    return QZ_StatusOk;
  });
}

void Multi_WakeReader(int id) {
  WithSource(id, [] {}, [](TSourceItem& s) { s.WakeReader(); });
}

uint32_t Multi_GetBufferAmount(int id) {
  return WithSource(id, Answer<uint32_t>(0), [](TSourceItem& s) { return s.GetBufferAmount(); });
}

uint32_t Multi_GetTransmitBufferAmount(int id) {
  return WithSource(id, Answer<uint32_t>(0), [](TSourceItem& s) { return s.GetTransmitBufferAmount(); });
}

int Multi_GetUserID(int id) {
  return WithSource(id, Answer(255), [](TSourceItem& s) { return static_cast<int>(s.GetUserID()); });
}

int Multi_IsFileDevice(int id) {
  return WithSource(id, Answer(0), [](TSourceItem& s) { return s.IsFileDevice() ? 1 : 0; });
}

uint32_t Multi_ConnectionTraits(const char* connection) {
  const TQZ_Transport* t = QZ_TransportForConnection(InputText(connection));
  if (!t) return 0;
  return (t->WorkerFed ? QZ_TraitWorkerFed : 0u) | (t->SetUpBySession ? QZ_TraitSetUpBySession : 0u) |
         (t->Paced ? QZ_TraitPaced : 0u);
}

int Multi_IsWorkerFed(int id) {
  return WithSource(id, Answer(0), [](TSourceItem& s) { return s.IsWorkerFed() ? 1 : 0; });
}

int64_t Multi_GetSerialNumber(int id) {
  return WithSource(id, Answer<int64_t>(-1), [](TSourceItem& s) { return s.GetSerialNumber(); });
}

void Multi_SetReplayPaced(bool on) { TSourceItem::SetReplayPaced(on); }

int Multi_OpenConnection(int id, char* connection, int capacity, bool blocking) {
  return Multi_OpenConnectionEx(id, connection, capacity, blocking, 0, nullptr);
}

int Multi_OpenConnectionEx(int id, char* connection, int capacity, bool blocking, int contextMode,
                           const char* watchList) {
  // The string goes in and the message comes back here: a buffer is needed.
  if (!connection || capacity <= 0) return BufferRefused(connection, capacity);
  const size_t length = strnlen(connection, static_cast<size_t>(capacity));
  if (length == static_cast<size_t>(capacity))
    return InvalidBuffer(connection, capacity,
                         "connection string without its zero byte in " + std::to_string(capacity) + " bytes");
  auto open = [&](TSourceItem& s, TApiState& st, TApiLock& g) {
    const std::string conn(connection, length);
    std::string message;
    TConnectionParts parts;
    if (!s.SplitConnectionString(conn, parts)) {
      message = "Invalid connection string: " + conn;
      LogIt(s.LogId(), "SplitConnectionString: " + message);
    } else {
      LogIt(s.LogId(), "Multi_OpenConnection_i: UserID=" + std::to_string(parts.UserId) +
                           ", Port=" + parts.Port + ", Baud=" + parts.Rest);
      const auto gone = [&] {
        CopyText(NotFoundText(id), connection, capacity);
        return QZ_StatusNotFound;
      };
      if (!WaitWhileBusy(st, g, id) || !WaitForReadsOf(st, g, id)) return gone();
      (void)watchList;
      (void)contextMode;
      TQZ_Opened prepared;
      bool opened = false;
      std::string portMessage;
      {
        TBusyMark busy(st, &s);
        TSourceItem::TDetached old = s.DetachConnection();
        prepared = s.PrepareConnection(parts.UserId, parts.Port, blocking, parts.Rest);
        {
          TUnlocked unlocked(g);
          TSourceItem::CloseDetached(std::move(old));
          opened = TSourceItem::OpenPreparedPort(prepared, portMessage);
        }
        if (st.finalized || Find(st, id) != &s) {
          TUnlocked unlocked(g);
          prepared.Device.reset();
          return gone();
        }
      }
      const TQZ_Result r = s.FinishConnection(std::move(prepared), opened, portMessage);
      if (r == QZ_No_Err) return QZ_StatusOk;
      message = s.ErrorMessage();
      if (r == QZ_Err_BadFormat) message += conn;
      LogIt(s.LogId(), "Source.OpenConnection: " + message);
    }
    LogIt(s.LogId(), "Multi_OpenConnection(" + std::to_string(id) + "): " + message);
    CopyText(message, connection, capacity);
    return QZ_StatusFailed;
  };
  return WithSource(id, NotFoundInto(id, connection, capacity), open);
}

void Multi_CloseConnection(int id) {
  WithSource(id, [] {}, [&](TSourceItem& s, TApiState& st, TApiLock& g) {
    LogIt(s.LogId(), "Multi_CloseConnection(" + std::to_string(id) + ")");
    if (!WaitWhileBusy(st, g, id) || !WaitForReadsOf(st, g, id)) return;
    TBusyMark busy(st, &s);
    TSourceItem::TDetached old = s.DetachConnection();
    TUnlocked unlocked(g);
    TSourceItem::CloseDetached(std::move(old));
  });
}

int Multi_GetReport(int id, char* buffer, int capacity) {
  int count = 0;
  return Multi_GetReports(id, buffer, capacity, 1, &count);
}

int Multi_GetReports(int id, char* buffer, int capacity, int maxReports, int* count) {
  if (count) *count = 0;
  // Without room the report would be read and lost: nothing is read.
  if (!buffer || capacity <= 0) return BufferRefused(buffer, capacity);
  if (!count) return InvalidBuffer(buffer, capacity, "no place for the count of reports");
  if (maxReports < 1) return InvalidBuffer(buffer, capacity, "batch of " + std::to_string(maxReports) + " reports");
  TApiState& st = State();
  TGetReportItem* mine = nullptr;
  int slot = -1;
  const int status = WithSource(id, NotFoundInto(id, buffer, capacity), [&](TSourceItem& s) {
    mine = EnterRead(st, s, slot);
    return QZ_StatusOk;
  });
  if (!mine) {
    // Not found, or nothing to read now: an empty text.
    if (status == QZ_StatusOk) CopyText({}, buffer, capacity);
    *count = 1;
    return status;
  }

  // The reads run without the lock; only this thread touches its entry now.
  int result = QZ_StatusOk;
  size_t used = 0;
  const size_t room = static_cast<size_t>(capacity);
  try {
    for (;;) {
      mine->Source->GetReport(*mine);
      result = ApiStatus(mine->qzRes);
      // Copied out up to a zero byte, as a reader of one text would see it,
      // so that the entry keeps its room for the next read.
      const std::string& text = mine->report;
      const size_t length = strnlen(text.data(), text.size());
      const size_t n = std::min(length, room - used - 1);
      std::memcpy(buffer + used, text.data(), n);
      buffer[used + n] = '\0';
      used += n + 1;
      ++*count;
      if (n < length && result == QZ_StatusOk) result = QZ_StatusTextCut;
      if (result != QZ_StatusOk || length == 0 || *count >= maxReports ||
          room - used < static_cast<size_t>(QZ_TextBufferSize) || mine->Source->GetBufferAmount() == 0)
        break;
    }
  } catch (...) {
    std::lock_guard<std::recursive_mutex> g(st.lock);
    LogIt(mine->Source->LogId(), "Multi_GetReports Exception bei GetReport: i=" + std::to_string(slot + 1) +
                                     ", count=" + std::to_string(st.pendingCount));
    // Freed by the next call, so the source can be read again.
    Delivered(st, *mine);
    throw;
  }
  std::lock_guard<std::recursive_mutex> g(st.lock);
  Delivered(st, *mine);
  return result;
}

int Multi_SendCommand(int id, char* cmd, int length, int capacity) {
  if (!BufferOk(cmd, capacity)) return BufferRefused(cmd, capacity);
  if (length < 0 || length > capacity)
    return InvalidBuffer(cmd, capacity,
                         "command of " + std::to_string(length) + " bytes in a buffer of " +
                             std::to_string(capacity) + " bytes");
  return WithSource(id, NotFoundInto(id, cmd, capacity), [&](TSourceItem& s) {
    std::string text;
    if (length > 0) text.assign(cmd, static_cast<size_t>(length));
    const int status = ApiStatus(s.SendCommand(text));
    if (status != QZ_StatusOk) CopyText(text, cmd, capacity);
    return status;
  });
}

int Multi_EnableArchive(int id, bool on) {
  return WithSource(id, Answer(QZ_StatusNotFound), [&](TSourceItem& s) {
    s.EnableArchive(on);
    return QZ_StatusOk;
  });
}

int Multi_SetArchivePath(int id, const char* path, char* errorBuffer, int capacity) {
  if (!BufferOk(errorBuffer, capacity)) return BufferRefused(errorBuffer, capacity);
  return WithSource(id, NotFoundInto(id, errorBuffer, capacity), [&](TSourceItem& s) {
    const std::string err = s.SetArchivePath(InputText(path));
    CopyText(err, errorBuffer, capacity);
    return err.empty() ? QZ_StatusOk : QZ_StatusFailed;
  });
}

int Multi_StartTcpServer(int id, int* port, const char* address) {
  return WithSource(id, Answer(QZ_StatusNotFound), [&](TSourceItem& s) {
    int p = port ? *port : 0;
    const std::string a = address ? address : "";
    LogIt(s.LogId(), "Multi_StartTcpServer(" + std::to_string(id) + ") aPort=" + std::to_string(p) +
                         (a.empty() ? "" : " aAddress=" + a));
    if (!s.StartTcpServer(p, a)) return QZ_StatusFailed;
    if (port) *port = p;
    return QZ_StatusOk;
  });
}

int Multi_StopTcpServer(int id) {
  return WithSource(id, Answer(QZ_StatusNotFound),
                    [](TSourceItem& s) { return s.StopTcpServer() ? QZ_StatusOk : QZ_StatusFailed; });
}

int Multi_GetTcpServerError(int id, char* buffer, int capacity) {
  if (!BufferOk(buffer, capacity)) return BufferRefused(buffer, capacity);
  return WithSource(id, NotFoundInto(id, buffer, capacity), [&](TSourceItem& s) {
    CopyText(s.GetTcpServerError(), buffer, capacity);
    return QZ_StatusOk;
  });
}

void Multi_TcpReportLog(int id, const char* text, int logType) {
  WithSource(id, [] {}, [&](TSourceItem& s) {
    if (text) s.TcpReportLog(text, logType);
  });
}
