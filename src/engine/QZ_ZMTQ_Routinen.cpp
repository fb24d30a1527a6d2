#include "engine/QZ_ZMTQ_Routinen.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/QZ_Source.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"
#include "foundation/Statistics.h"

namespace {

constexpr const char* kEngineVersion = "18.1.1 190925";
constexpr int kPendingSlots = 100;

struct TApiState {
  std::recursive_mutex lock;  // the API lock
  std::vector<std::unique_ptr<TSourceItem>> sources;  // TMultiList
  std::array<TGetReportItem*, kPendingSlots> pending{};
  int pendingCount = 0;
  int pendingTop = 0;  // no entry at or above this slot
  std::condition_variable_any readDone;  // a read that ran outside the lock has ended
  int readWaiters = 0;                   // threads waiting on readDone
  std::vector<const TSourceItem*> closing;  // sources waiting for their read to end
  // Delivered entries kept for reuse: a read allocates nothing once warmed up.
  std::vector<std::unique_ptr<TGetReportItem>> spare;
  std::string enumerateError;
  std::string enumerateList;
  std::array<char, QZ_TextBufferSize> enumerateBuffer{};
  int logId = -1;
  bool finalized = false;
};

TApiState* gState = nullptr;
std::once_flag gInitOnce;

uint32_t CurrentThreadId() {
  thread_local const uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
  return tid;
}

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

// Reads run without the API lock. Closing or reopening a source frees its
// device, so it first waits for a read of that source still under way (a read
// ends within its 200 ms wait for data). `g` holds the API lock once: the API
// calls take it once and do not call each other while holding it.
constexpr auto kReadEndWait = std::chrono::seconds(2);

// Returns false when the source went away meanwhile (the engine was shut down).
bool WaitForReadsOf(TApiState& st, std::unique_lock<std::recursive_mutex>& g, int id) {
  TSourceItem* const s = Find(st, id);
  auto reading = [&] {
    for (int i = 0; i < st.pendingTop; ++i) {
      const TGetReportItem* p = st.pending[static_cast<size_t>(i)];
      if (p && p->Source == s && p->state.load() != TGetReportItem::reqDelivered) return true;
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
  const bool ended = st.readDone.wait_for(
      g, kReadEndWait, [&] { return st.finalized || !reading(); });
  if (st.finalized || Find(st, id) != s) return false;
  if (!ended) LogIt(s->LogId(), "Multi_CloseConnection: GetReport still running, closing anyway");
  return true;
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

const char* GetEngineVersion() { return kEngineVersion; }

bool EngineVersionAccepted(const std::string& versionText) {
  const std::string first = versionText.substr(0, versionText.find(' '));
  const size_t dot = first.find('.');
  const std::string majorText = first.substr(0, dot);
  std::string minorText;
  if (dot != std::string::npos) {
    minorText = first.substr(dot + 1);
    minorText = minorText.substr(0, minorText.find('.'));
  }
  auto parse = [](const std::string& s, long& v) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    v = std::strtol(s.c_str(), nullptr, 10);
    return true;
  };
  long major = 0, minor = 0;
  if (!parse(majorText, major)) return false;
  if (major > 18) return true;
  return major == 18 && parse(minorText, minor) && minor > 0;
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
  for (auto*& p : st.pending) {
    delete p;
    p = nullptr;
  }
  st.pendingCount = 0;
  st.pendingTop = 0;
  st.spare.clear();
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
  TApiState& st = State();
  std::lock_guard<std::recursive_mutex> g(st.lock);
  return Find(st, id);
}

uint32_t Multi_EnumerateDevices(uint32_t kinds, const char** list) {
  TApiState& st = State();
  std::lock_guard<std::recursive_mutex> g(st.lock);
  (void)kinds;
  st.enumerateError.clear();
  // No local transport lists devices in this engine yet.
  const uint32_t flags = 0;
  st.enumerateList.clear();
  if (st.enumerateList.size() > QZ_TextBufferSize) {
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
  TApiState& st = State();
  std::lock_guard<std::recursive_mutex> g(st.lock);
  TSourceItem* s = Find(st, id);
  if (!s) {
    CopyText(NotFoundText(id), errorBuffer, capacity);
    return QZ_StatusNotFound;
  }
  std::string p = InputText(path);
  if (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  const std::string err = s->SetOutputPath(p);
  CopyText(err, errorBuffer, capacity);
  return err.empty() ? QZ_StatusOk : QZ_StatusFailed;
}

int Multi_SetDebugLog(int id, bool on, const char* debugId, char* buffer, int capacity) {
  if (!BufferOk(buffer, capacity)) return BufferRefused(buffer, capacity);
  TApiState& st = State();
  std::lock_guard<std::recursive_mutex> g(st.lock);
  TSourceItem* s = Find(st, id);
  if (!s) {
    CopyText(NotFoundText(id), buffer, capacity);
    return QZ_StatusNotFound;
  }
  const std::string err = s->SetDebugLog(on, InputText(debugId));
  CopyText(err, buffer, capacity);
  return err.empty() ? QZ_StatusOk : QZ_StatusFailed;
}

int Multi_GetDebugFilename(int id, char* buffer, int capacity) {
  if (!BufferOk(buffer, capacity)) return BufferRefused(buffer, capacity);
  TApiState& st = State();
  std::lock_guard<std::recursive_mutex> g(st.lock);
  TSourceItem* s = Find(st, id);
  CopyText(s ? s->GetDebugFilename() : NotFoundText(id), buffer, capacity);
  return s ? QZ_StatusOk : QZ_StatusNotFound;
}

int Multi_DebugFlags(int id, bool reportLog, bool lowLevelLog) {
  TApiState& st = State();
  std::lock_guard<std::recursive_mutex> g(st.lock);
  TSourceItem* s = Find(st, id);
  if (!s) return QZ_StatusNotFound;
  LogIt(s->LogId(), "Multi_DebugFlags(" + std::to_string(id) +
                        "): ReportLog=" + (reportLog ? "True" : "False") +
                        ", LowLevelLog=" + (lowLevelLog ? "True" : "False"));
  s->SetReportLog(reportLog);
  s->SetLowLevelLog(lowLevelLog);
  return QZ_StatusOk;
}

int Multi_SetDebugLimit(int id, int logType, uint32_t size) {
  TApiState& st = State();
  std::lock_guard<std::recursive_mutex> g(st.lock);
  TSourceItem* s = Find(st, id);
  if (!s) return QZ_StatusNotFound;
  s->SetDebugLimit(static_cast<TLogLimitType>(logType), size);
  return QZ_StatusOk;
}

uint32_t Multi_GetBufferAmount(int id) {
  TApiState& st = State();
  std::lock_guard<std::recursive_mutex> g(st.lock);
  TSourceItem* s = Find(st, id);
  return s ? s->GetBufferAmount() : 0;
}

uint32_t Multi_GetTransmitBufferAmount(int id) {
  TApiState& st = State();
  std::lock_guard<std::recursive_mutex> g(st.lock);
  TSourceItem* s = Find(st, id);
  return s ? s->GetTransmitBufferAmount() : 0;
}

int Multi_GetUserID(int id) {
  TApiState& st = State();
  std::lock_guard<std::recursive_mutex> g(st.lock);
  TSourceItem* s = Find(st, id);
  return s ? s->GetUserID() : 255;
}

int Multi_IsFileDevice(int id) {
  TApiState& st = State();
  std::lock_guard<std::recursive_mutex> g(st.lock);
  TSourceItem* s = Find(st, id);
  return s && s->IsFileDevice() ? 1 : 0;
}

int64_t Multi_GetSerialNumber(int id) {
  TApiState& st = State();
  std::lock_guard<std::recursive_mutex> g(st.lock);
  TSourceItem* s = Find(st, id);
  return s ? s->GetSerialNumber() : -1;
}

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
  TApiState& st = State();
  std::unique_lock<std::recursive_mutex> g(st.lock);
  TSourceItem* s = Find(st, id);
  if (!s) {
    CopyText(NotFoundText(id), connection, capacity);
    return QZ_StatusNotFound;
  }
  const std::string conn(connection, length);
  std::string message;
  TConnectionParts parts;
  if (!s->SplitConnectionString(conn, parts)) {
    message = "Invalid connection string: " + conn;
    LogIt(s->LogId(), "SplitConnectionString: " + message);
  } else {
    LogIt(s->LogId(), "Multi_OpenConnection_i: UserID=" + std::to_string(parts.UserId) +
                          ", Port=" + parts.Port + ", Baud=" + parts.Rest);
    if (!WaitForReadsOf(st, g, id)) {
      CopyText(NotFoundText(id), connection, capacity);
      return QZ_StatusNotFound;
    }
    s->CloseConnection();
    const TQZ_Result r =
        s->OpenConnection(parts.UserId, parts.Port, InputText(watchList), contextMode,
                          blocking, parts.Rest);
    if (r == QZ_No_Err) return QZ_StatusOk;
    message = s->ErrorMessage();
    if (r == QZ_Err_BadFormat) message += conn;
    LogIt(s->LogId(), "Source.OpenConnection: " + message);
  }
  LogIt(s->LogId(), "Multi_OpenConnection(" + std::to_string(id) + "): " + message);
  CopyText(message, connection, capacity);
  return QZ_StatusFailed;
}

void Multi_CloseConnection(int id) {
  TApiState& st = State();
  std::unique_lock<std::recursive_mutex> g(st.lock);
  TSourceItem* s = Find(st, id);
  if (!s) return;
  LogIt(s->LogId(), "Multi_CloseConnection(" + std::to_string(id) + ")");
  if (!WaitForReadsOf(st, g, id)) return;
  s->CloseConnection();
}

int Multi_GetReport(int id, char* buffer, int capacity) {
  // Without room the report would be read and lost: nothing is read.
  if (!buffer || capacity <= 0) return BufferRefused(buffer, capacity);
  TApiState& st = State();
  const uint32_t tid = CurrentThreadId();
  int status = QZ_StatusOk;
  std::string text;
  TGetReportItem* mine = nullptr;
  int slot = -1;
  {
    std::lock_guard<std::recursive_mutex> g(st.lock);
    int top = 0;
    for (int i = 0; i < st.pendingTop; ++i) {
      TGetReportItem*& p = st.pending[static_cast<size_t>(i)];
      if (p && p->state.load() == TGetReportItem::reqDelivered) {
        st.spare.emplace_back(p);
        p = nullptr;
        --st.pendingCount;
      }
      if (p) top = i + 1;
    }
    st.pendingTop = top;
    TSourceItem* s = Find(st, id);
    if (!s) {
      status = QZ_StatusNotFound;
      text = NotFoundText(id);
    } else if (std::find(st.closing.begin(), st.closing.end(), s) != st.closing.end()) {
      // Being closed: nothing to read, as from a closed source.
    } else if (st.pendingCount < kPendingSlots) {
      bool running = false;
      for (int i = 0; i < st.pendingTop; ++i) {
        const TGetReportItem* p = st.pending[static_cast<size_t>(i)];
        if (p && p->Source == s) running = true;
      }
      if (running) {
        LogIt(s->LogId(), "GetReport is running yet");
      } else {
        if (st.spare.empty()) {
          mine = new TGetReportItem;
        } else {
          mine = st.spare.back().release();
          st.spare.pop_back();
          mine->state = TGetReportItem::reqQueued;
        }
        mine->ThreadId = tid;
        mine->Source = s;
        for (int i = 0; i < kPendingSlots; ++i)
          if (!st.pending[static_cast<size_t>(i)]) {
            st.pending[static_cast<size_t>(i)] = mine;
            slot = i;
            st.pendingTop = std::max(st.pendingTop, i + 1);
            break;
          }
        ++st.pendingCount;
      }
    }
  }

  if (mine) {
    // The read runs without the lock; only this thread touches its entry now.
    try {
      mine->Source->GetReport(*mine);
    } catch (...) {
      std::lock_guard<std::recursive_mutex> g(st.lock);
      LogIt(mine->Source->LogId(), "Multi_GetReport Exception bei GetReport: i=" +
                                       std::to_string(slot + 1) +
                                       ", count=" + std::to_string(st.pendingCount));
      // Freed by the next call, so the source can be read again.
      mine->state = TGetReportItem::reqDelivered;
      if (st.readWaiters > 0) st.readDone.notify_all();
      throw;
    }
    std::lock_guard<std::recursive_mutex> g(st.lock);
    try {
      status = ApiStatus(mine->qzRes);
      // Copied out, so that the entry keeps its room for the next read.
      if (CopyText(mine->report, buffer, capacity) && status == QZ_StatusOk) status = QZ_StatusTextCut;
      mine->state = TGetReportItem::reqDelivered;
      if (st.readWaiters > 0) st.readDone.notify_all();
      return status;
    } catch (...) {
      LogIt(mine->Source->LogId(), "Multi_GetReport Exception bei Ergebnis-Rückgabe");
      mine->state = TGetReportItem::reqDelivered;
      if (st.readWaiters > 0) st.readDone.notify_all();
      throw;
    }
  }

  if (CopyText(text, buffer, capacity) && status == QZ_StatusOk) status = QZ_StatusTextCut;
  return status;
}

int Multi_SendCommand(int id, char* cmd, int length, int capacity) {
  if (!BufferOk(cmd, capacity)) return BufferRefused(cmd, capacity);
  if (length < 0 || length > capacity)
    return InvalidBuffer(cmd, capacity,
                         "command of " + std::to_string(length) + " bytes in a buffer of " +
                             std::to_string(capacity) + " bytes");
  TApiState& st = State();
  std::lock_guard<std::recursive_mutex> g(st.lock);
  TSourceItem* s = Find(st, id);
  if (!s) {
    CopyText(NotFoundText(id), cmd, capacity);
    return QZ_StatusNotFound;
  }
  std::string text;
  if (length > 0) text.assign(cmd, static_cast<size_t>(length));
  const int status = ApiStatus(s->SendCommand(text));
  if (status != QZ_StatusOk) CopyText(text, cmd, capacity);
  return status;
}

int Multi_StartTcpServer(int id, int* port) {
  TApiState& st = State();
  std::lock_guard<std::recursive_mutex> g(st.lock);
  TSourceItem* s = Find(st, id);
  if (!s) return QZ_StatusNotFound;
  int p = port ? *port : 0;
  LogIt(s->LogId(), "Multi_StartTcpServer(" + std::to_string(id) + ") aPort=" + std::to_string(p));
  if (!s->StartTcpServer(p)) return QZ_StatusFailed;
  if (port) *port = p;
  return QZ_StatusOk;
}

int Multi_StopTcpServer(int id) {
  TApiState& st = State();
  std::lock_guard<std::recursive_mutex> g(st.lock);
  TSourceItem* s = Find(st, id);
  if (!s) return QZ_StatusNotFound;
  return s->StopTcpServer() ? QZ_StatusOk : QZ_StatusFailed;
}

int Multi_GetTcpServerError(int id, char* buffer, int capacity) {
  if (!BufferOk(buffer, capacity)) return BufferRefused(buffer, capacity);
  TApiState& st = State();
  std::lock_guard<std::recursive_mutex> g(st.lock);
  TSourceItem* s = Find(st, id);
  CopyText(s ? s->GetTcpServerError() : NotFoundText(id), buffer, capacity);
  return s ? QZ_StatusOk : QZ_StatusNotFound;
}

void Multi_TcpReportLog(int id, const char* text, int logType) {
  TApiState& st = State();
  std::lock_guard<std::recursive_mutex> g(st.lock);
  TSourceItem* s = Find(st, id);
  if (!s || !text) return;
  s->TcpReportLog(text, logType);
}
