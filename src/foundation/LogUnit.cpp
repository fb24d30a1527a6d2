#include "foundation/LogUnit.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

#include "foundation/QZ_Digits.h"

namespace {

constexpr size_t kPrefixLen = 22;
constexpr size_t kWriteBufferSize = 64 * 1024;
// Buffered lines older than this go out with the next write.
constexpr int64_t kFlushIntervalMs = 1000;
constexpr char kStars[] = "*********************************************************\r\n";  // 57

std::atomic<bool> g_exceptionLogToStdErr{false};

void WriteAllTo(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

thread_local uint32_t t_threadId = 0;

uint32_t CurrentThreadId() {
  if (t_threadId == 0) t_threadId = static_cast<uint32_t>(::gettid());
  return t_threadId;
}

int64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string NowText() { return DateTimeToStr(NowLocal()); }

// "YYYYMMDD_hhnnss" of the local time, for file names.
std::string NowStamp() {
  const TDateTimeParts p = DecodeDateTime(NowLocal());
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", p.year, p.month, p.day, p.hour, p.minute,
                     p.second);
}

bool FileExists(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0;
}

// Position of the extension's dot in `name`, or its length when there is none.
size_t ExtensionPos(const std::string& name) {
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name.size();
  return dot;
}


}  // namespace

std::string LogLimitTypeName(unsigned t) {
  switch (t) {
    case logUnlimited: return "logUnlimited";
    case logOverwrite: return "logOverwrite";
    case logCreateNew: return "logCreateNew";
    default: return std::to_string(t);
  }
}

struct TLogger::Impl {
  TLogger* owner;
  mutable std::recursive_mutex lock;

  int fd = -1;
  uint64_t fdPos = 0;  // file position of the first buffered byte
  std::unique_ptr<char[]> buf;
  size_t bufLen = 0;
  int64_t lastFlushMs = 0;
  std::string bigLine;  // only for lines longer than the write buffer

  std::string logFileName;
  std::string internLogFileName;
  std::string errorMsg;
  std::string savePath;

  uint32_t lastThreadId = 0;  // 0: none printed yet (no thread has id 0)
  int64_t lastTimeMs = -1;    // epoch milliseconds printed on the last line
  int64_t cachedSec = -1;     // second whose "hh:nn:ss" is in cachedHms
  char cachedHms[8] = {};

  bool newLined = false;
  bool dontCheckSize = false;
  bool errorOccurred = false;
  bool deleteNoErrorFiles = false;
  bool limitsChanged = false;
  bool saveEnabled = false;
  // fd >= 0 and saveEnabled, readable without the lock: asking whether a
  // line would be taken, and a line nobody takes, cost no lock.
  std::atomic<bool> fileOpen{false};
  std::atomic<bool> saving{false};
  void UpdateWanted() {
    fileOpen.store(fd >= 0, std::memory_order_relaxed);
    saving.store(saveEnabled, std::memory_order_relaxed);
  }
  uint32_t sizeLimit = 0;  // as last set
  TLogLimitType limitType = logUnlimited;
  uint32_t fileLimit = 0;  // as the open file was opened with
  TLogLimitType fileType = logUnlimited;

  std::vector<std::string> saved;  // sized on first use
  int saveIndex = 0;
  bool saveFull = false;

  explicit Impl(TLogger* o) : owner(o) {}

  // --- line prefix ---------------------------------------------------------

  void FillPrefix(char* p) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != cachedSec) {
      tm t;
      const time_t sec = ts.tv_sec;
      localtime_r(&sec, &t);
      cachedHms[0] = static_cast<char>('0' + t.tm_hour / 10);
      cachedHms[1] = static_cast<char>('0' + t.tm_hour % 10);
      cachedHms[2] = ':';
      cachedHms[3] = static_cast<char>('0' + t.tm_min / 10);
      cachedHms[4] = static_cast<char>('0' + t.tm_min % 10);
      cachedHms[5] = ':';
      // A leap second (60) still prints as two digits.
      cachedHms[6] = static_cast<char>('0' + t.tm_sec / 10);
      cachedHms[7] = static_cast<char>('0' + t.tm_sec % 10);
      cachedSec = ts.tv_sec;
    }
    const int ms = static_cast<int>(ts.tv_nsec / 1000000);
    const int64_t nowMs = static_cast<int64_t>(ts.tv_sec) * 1000 + ms;
    if (nowMs != lastTimeMs) {
      std::memcpy(p, cachedHms, 8);
      p[8] = '.';
      p[9] = static_cast<char>('0' + ms / 100);
      p[10] = static_cast<char>('0' + ms / 10 % 10);
      p[11] = static_cast<char>('0' + ms % 10);
      lastTimeMs = nowMs;
    } else {
      std::memset(p, ' ', 12);
    }
    p[12] = ' ';
    const uint32_t tid = CurrentThreadId();
    if (tid != lastThreadId) {
      for (int i = 0; i < 8; ++i) p[13 + i] = QZ_HexDigits[(tid >> (28 - 4 * i)) & 0xF];
      lastThreadId = tid;
    } else {
      std::memset(p + 13, ' ', 8);
    }
    p[21] = ' ';
  }

  static size_t TotalLen(std::initializer_list<std::string_view> parts) {
    size_t n = 0;
    for (auto s : parts) n += s.size();
    return n;
  }

  static char* CopyParts(char* p, std::initializer_list<std::string_view> parts) {
    for (auto s : parts) {
      std::memcpy(p, s.data(), s.size());
      p += s.size();
    }
    return p;
  }

  // --- buffered file output --------------------------------------------------

  // A failed write ends logging to the file without a word.
  void DropFile() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    UpdateWanted();
    bufLen = 0;
  }

  void WriteAll(const char* p, size_t n) {
    while (n > 0 && fd >= 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        DropFile();
        return;
      }
      p += w;
      n -= static_cast<size_t>(w);
      fdPos += static_cast<uint64_t>(w);
    }
  }

  void FlushBuffer() {
    if (fd >= 0 && bufLen > 0) {
      const size_t n = bufLen;
      bufLen = 0;
      WriteAll(buf.get(), n);
    }
    lastFlushMs = MonotonicMs();
  }

  uint64_t Position() const { return fdPos + bufLen; }

  // Room for n bytes; nullptr when the file went away while making room.
  char* BeginWrite(size_t n) {
    if (bufLen + n > kWriteBufferSize) {
      FlushBuffer();
      if (fd < 0) return nullptr;
    }
    if (n > kWriteBufferSize) {
      bigLine.resize(n);
      return bigLine.data();
    }
    return buf.get() + bufLen;
  }

  void EndWrite(size_t n) {
    if (n > kWriteBufferSize) {
      WriteAll(bigLine.data(), n);
      bigLine.clear();
      bigLine.shrink_to_fit();
    } else {
      bufLen += n;
    }
    if (MonotonicMs() - lastFlushMs > kFlushIntervalMs) FlushBuffer();
  }

  void WriteRaw(std::string_view s) {
    if (fd < 0) return;
    char* p = BeginWrite(s.size());
    if (!p) return;
    std::memcpy(p, s.data(), s.size());
    EndWrite(s.size());
  }

  // One complete line: prefix, text, CR LF, ending an open line first.
  // An error line marks the file before the size check may move on from it.
  void WriteLine(std::initializer_list<std::string_view> parts, bool checkSize = true,
                 bool isError = false) {
    if (fd < 0) return;
    const size_t lead = newLined ? 0 : 2;
    const size_t n = lead + kPrefixLen + TotalLen(parts) + 2;
    char* p = BeginWrite(n);
    if (!p) return;
    if (lead) {
      p[0] = '\r';
      p[1] = '\n';
    }
    FillPrefix(p + lead);
    char* e = CopyParts(p + lead + kPrefixLen, parts);
    e[0] = '\r';
    e[1] = '\n';
    EndWrite(n);
    newLined = true;
    if (isError && fd >= 0) errorOccurred = true;
    if (checkSize) SizeCheck();
  }

  void WriteLine(std::string_view text, bool checkSize = true) { WriteLine({text}, checkSize); }

  // --- in-memory ring ---------------------------------------------------------

  void SaveLine(std::initializer_list<std::string_view> parts) {
    if (saved.empty()) saved.resize(kSavedLimit);
    std::string& slot = saved[saveIndex];
    slot.resize(kPrefixLen + TotalLen(parts));
    FillPrefix(slot.data());
    CopyParts(slot.data() + kPrefixLen, parts);
    if (++saveIndex >= kSavedLimit) {
      saveIndex = 0;
      saveFull = true;
    }
  }

  void WriteSavedLines(int logId) {
    const bool toStdErr = g_exceptionLogToStdErr.load();
    const char* lineEnd = toStdErr ? "\n" : "\r\n";
    std::string out;
    auto add = [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        out += saved[i];
        out += lineEnd;
      }
    };
    if (!saved.empty()) {
      if (saveFull) add(saveIndex, kSavedLimit);
      add(0, saveIndex);
    }
    if (toStdErr) {
      WriteAllTo(STDERR_FILENO, out.data(), out.size());
      return;
    }
    std::string name = "ExceptionLog_" + std::to_string(logId) + "_" + NowStamp() + ".txt";
    if (!savePath.empty()) name = savePath + (savePath.back() == '/' ? "" : "/") + name;
    const int f = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f < 0) return;
    WriteAllTo(f, out.data(), out.size());
    ::close(f);
  }

  // --- open, close, size check ---------------------------------------------------

  // With logCreateNew every open starts a new file: the time-stamped name, and
  // when that is taken (a second change of file within one second) a counter
  // behind it, so that a file meant to survive is never emptied.
  std::string ActualName(TLogLimitType type) const {
    if (type != logCreateNew) return logFileName;
    const size_t ext = ExtensionPos(logFileName);
    const std::string base = logFileName.substr(0, ext) + "_" + NowStamp();
    const std::string extension = logFileName.substr(ext);
    std::string name = base + extension;
    for (int n = 2; name == internLogFileName || FileExists(name); ++n)
      name = base + "_" + std::to_string(n) + extension;
    return name;
  }

  // A change to the next file of a series keeps the series' limits; any other
  // open takes the limits last set.
  bool OpenFile(const std::string& actual, bool nextOfSeries) {
    errorMsg.clear();
    auto fail = [&] {
      errorMsg = "Logfile not created: " + actual;
      logFileName.clear();
      internLogFileName.clear();
      return false;
    };
    if (!FileExists(actual)) {
      // Create, delete, create: the folder must allow both.
      const int probe = ::open(actual.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (probe < 0) return fail();
      ::close(probe);
      if (::unlink(actual.c_str()) != 0) return fail();
    }
    const int f = ::open(actual.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f < 0) return fail();
    if (!buf) buf = std::make_unique<char[]>(kWriteBufferSize);
    fd = f;
    UpdateWanted();
    fdPos = 0;
    bufLen = 0;
    lastFlushMs = MonotonicMs();
    internLogFileName = actual;
    if (!nextOfSeries) {
      fileType = limitType;
      fileLimit = sizeLimit;
      limitsChanged = false;
    }
    errorOccurred = false;
    newLined = true;
    lastTimeMs = -1;  // a new file shows time and thread on its first line
    lastThreadId = 0;
    WriteLine({NowText(), " Log file opened: ", actual}, false);
    WriteLine(fmt::format("ID={}, SizeLimit={}, Type={}", owner->Fid, fileLimit,
                          LogLimitTypeName(fileType)),
              false);
    return fd >= 0;
  }

  bool Open() {
    errorMsg.clear();
    if (logFileName.empty()) {
      internLogFileName.clear();
      return true;
    }
    return OpenFile(ActualName(limitType), false);
  }

  void Close() {
    if (fd < 0) return;
    const std::string closed = "Log file closed, " + NowText();
    if (fileType == logOverwrite) {
      // The banner marks where the newest data ends inside the ring file.
      WriteRaw("\r\n");
      WriteRaw(kStars);
      WriteRaw(kStars);
      newLined = true;
      WriteLine(closed, false);
      WriteRaw(kStars);
      WriteRaw(kStars);
    } else {
      WriteLine(closed, false);
    }
    FlushBuffer();
    if (fd >= 0) ::close(fd);
    fd = -1;
    UpdateWanted();
  }

  // Uses the limits the file was opened with: new ones wait for the next open.
  void SizeCheck() {
    if (fileType == logUnlimited || dontCheckSize || fd < 0) return;
    if (Position() < fileLimit) return;
    dontCheckSize = true;
    WriteLine(fmt::format("LogSizeLimit ({}) reached {}", fileLimit, NowText()));
    if (fileType == logOverwrite) {
      FlushBuffer();
      if (fd >= 0 && (::ftruncate(fd, static_cast<off_t>(fdPos)) != 0 ||
                      ::lseek(fd, 0, SEEK_SET) != 0))
        DropFile();
      fdPos = 0;
      lastThreadId = 0;
      lastTimeMs = -1;
      WriteLine({"Log file overwritten: ", internLogFileName, ", ", NowText()});
    } else if (fileType == logCreateNew && fd >= 0) {
      const std::string next = ActualName(fileType);
      WriteLine({"Continue in next Log file: ", next});
      const std::string closedName = internLogFileName;
      Close();
      std::string deleted;
      if (deleteNoErrorFiles && !errorOccurred && ::unlink(closedName.c_str()) == 0)
        deleted = "Previous logfile deleted: " + closedName;
      if (OpenFile(next, true) && !deleted.empty()) WriteLine(deleted);
    }
    dontCheckSize = false;
  }

  void SetLogFileName(const std::string& value) {
    if (value == logFileName && !limitsChanged) return;
    Close();
    logFileName = value;
    Open();
  }
};

// ---------------------------------------------------------------------------

TLogger::TLogger() : d_(new Impl(this)) {}

TLogger::~TLogger() {
  LogIt("TLogger.Destroy(" + std::to_string(Fid) + ")");
  {
    std::lock_guard g(d_->lock);
    d_->SetLogFileName("");
  }
  delete d_;
}

bool TLogger::Wanted() const { return LogEnabled() || SaveEnabled(); }

void TLogger::LogIt(std::string_view text) {
  if (!Wanted()) return;
  std::lock_guard g(d_->lock);
  if (d_->fd >= 0)
    d_->WriteLine({text});
  else if (d_->saveEnabled)
    d_->SaveLine({text});
}

void TLogger::LogError(std::string_view text) {
  std::lock_guard g(d_->lock);
  if (d_->fd >= 0) {
    d_->WriteLine({"ERROR: ", text}, true, true);
    d_->FlushBuffer();
  } else if (d_->saveEnabled) {
    d_->SaveLine({"ERROR: ", text});
  }
}

void TLogger::LogAppend(std::string_view text) {
  std::lock_guard g(d_->lock);
  Impl& d = *d_;
  if (d.fd < 0) return;
  const size_t n = (d.newLined ? kPrefixLen : 0) + text.size();
  char* p = d.BeginWrite(n);
  if (!p) return;
  if (d.newLined) {
    d.FillPrefix(p);
    p += kPrefixLen;
  }
  std::memcpy(p, text.data(), text.size());
  d.EndWrite(n);
  d.newLined = false;
}

void TLogger::LogNewLine() {
  std::lock_guard g(d_->lock);
  if (d_->fd >= 0 && !d_->newLined) {
    d_->WriteRaw("\r\n");
    d_->newLined = true;
  }
}

void TLogger::LogException(std::string_view text, const std::exception* e) {
  std::lock_guard g(d_->lock);  // keeps the three lines together
  LogError(text);
  const std::string cls = e ? ExceptionClassName(*e) : std::string();
  const char* msg = e ? e->what() : "";
  if (d_->fd >= 0) {
    d_->WriteLine({"EXCEP: ", cls, " ", msg});
    d_->WriteLine({"STACK: "});  // no stack trace text on this platform
    d_->FlushBuffer();
  } else if (d_->saveEnabled) {
    d_->SaveLine({"EXCEP: ", cls, " ", msg});
    d_->SaveLine({"STACK: "});
    d_->WriteSavedLines(Fid);
  }
}

void TLogger::SetLimit(TLogLimitType aType, uint32_t aSize) {
  std::lock_guard g(d_->lock);
  uint32_t limit = aSize;
  if (aType == logUnlimited)
    limit = 0;
  else if (aSize == 0)
    limit = kDefaultSizeLimit;
  if (aType != d_->limitType || limit != d_->sizeLimit) d_->limitsChanged = true;
  d_->limitType = aType;
  d_->sizeLimit = limit;
}

std::string TLogger::ErrorMsg() const {
  std::lock_guard g(d_->lock);
  return d_->errorMsg;
}
bool TLogger::DeleteNoErrorFiles() const {
  std::lock_guard g(d_->lock);
  return d_->deleteNoErrorFiles;
}
void TLogger::SetDeleteNoErrorFiles(bool v) {
  std::lock_guard g(d_->lock);
  d_->deleteNoErrorFiles = v;
}
bool TLogger::LogEnabled() const { return d_->fileOpen.load(std::memory_order_relaxed); }
std::string TLogger::LogFileName() const {
  std::lock_guard g(d_->lock);
  return d_->logFileName;
}
void TLogger::SetLogFileName(const std::string& value) {
  std::lock_guard g(d_->lock);
  d_->SetLogFileName(value);
}
std::string TLogger::InternLogFileName() const {
  std::lock_guard g(d_->lock);
  return d_->internLogFileName;
}
bool TLogger::SaveEnabled() const { return d_->saving.load(std::memory_order_relaxed); }
void TLogger::SetSaveEnabled(bool v) {
  std::lock_guard g(d_->lock);
  d_->saveEnabled = v;
  d_->UpdateWanted();
}
std::string TLogger::SavePath() const {
  std::lock_guard g(d_->lock);
  return d_->savePath;
}
void TLogger::SetSavePath(const std::string& v) {
  std::lock_guard g(d_->lock);
  d_->savePath = v;
}
uint32_t TLogger::LogSizeLimit() const {
  std::lock_guard g(d_->lock);
  return d_->sizeLimit;
}
TLogLimitType TLogger::LogLimitType() const {
  std::lock_guard g(d_->lock);
  return d_->limitType;
}
void TLogger::Flush() {
  std::lock_guard g(d_->lock);
  d_->FlushBuffer();
}
void TLogger::FlushPending() {
  std::unique_lock g(d_->lock, std::try_to_lock);
  if (g.owns_lock() && d_->bufLen > 0) d_->FlushBuffer();
}

// ---------------------------------------------------------------------------
// Registry. Only the main thread appends; any thread looks up. Loggers live in
// fixed chunks that never move, published by the release store of the count,
// so a lookup needs no lock. All of it is plain data without destructors: it
// must outlive every static that could still log at exit.

namespace {

constexpr int kChunkBits = 6;
constexpr int kChunkSize = 1 << kChunkBits;
constexpr int kMaxChunks = 4096;

TLogger** g_chunks[kMaxChunks];
std::atomic<int> g_count{0};
std::mutex g_appendLock;  // guards appending, finalising and forking
bool g_hooksInstalled = false;

TLogger* At(int id) { return g_chunks[id >> kChunkBits][id & (kChunkSize - 1)]; }

// A quiet logger must not keep its last lines in memory, where a crash would
// lose them: a background pass writes whatever is buffered twice a second.
constexpr auto kFlusherPeriod = std::chrono::milliseconds(500);
// Never destroyed: a forked child inherits them with the parent's waiter
// counts, and destroying a condition with waiters blocks for ever.
std::mutex& g_flusherLock = *new std::mutex;  // guards g_flusherStop
std::condition_variable& g_flusherWake = *new std::condition_variable;
bool g_flusherStop = false;
pthread_t g_flusher{};
bool g_flusherRunning = false;  // changed under g_appendLock only

void* FlusherMain(void*) {
  for (;;) {
    {
      std::unique_lock lk(g_flusherLock);
      if (g_flusherWake.wait_for(lk, kFlusherPeriod, [] { return g_flusherStop; })) return nullptr;
    }
    std::lock_guard g(g_appendLock);
    const int n = g_count.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) At(i)->FlushPending();
  }
}

void StopFlusher() {
  {
    std::lock_guard g(g_appendLock);
    if (!g_flusherRunning) return;
    g_flusherRunning = false;
  }
  {
    std::lock_guard lk(g_flusherLock);
    g_flusherStop = true;
  }
  g_flusherWake.notify_all();
  pthread_join(g_flusher, nullptr);
}

// A forked child inherits the write buffers; emptying them first keeps it
// from writing its parent's lines a second time. The registry stays locked
// across the fork so that no flusher pass is half done in the child.
void FlushAllBeforeFork() {
  g_appendLock.lock();
  const int n = g_count.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) At(i)->Flush();
}

void AfterForkInParent() { g_appendLock.unlock(); }

void AfterForkInChild() {
  t_threadId = 0;
  g_flusherRunning = false;  // the child has no flusher thread
  g_appendLock.unlock();
}

}  // namespace

TLogger* LogGetLogger(int logId) {
  if (logId < 0 || logId >= g_count.load(std::memory_order_acquire)) return nullptr;
  return At(logId);
}

int LogCount() { return g_count.load(std::memory_order_acquire); }

int LogNewId() {
  std::lock_guard g(g_appendLock);
  if (!g_hooksInstalled) {
    g_hooksInstalled = true;
    // Statics behind the banner texts must exist before the exit handler is
    // registered, so that they are destroyed only after it has run.
    (void)NowText();
    (void)NowStamp();
    std::atexit(LogFinalize);
    pthread_atfork(FlushAllBeforeFork, AfterForkInParent, AfterForkInChild);
    g_flusherRunning = pthread_create(&g_flusher, nullptr, FlusherMain, nullptr) == 0;
  }
  const int id = g_count.load(std::memory_order_relaxed);
  if (id >= kMaxChunks * kChunkSize) return -1;
  TLogger**& chunk = g_chunks[id >> kChunkBits];
  if (!chunk) chunk = new TLogger*[kChunkSize]();
  auto* logger = new TLogger;
  logger->Fid = id;
  chunk[id & (kChunkSize - 1)] = logger;
  g_count.store(id + 1, std::memory_order_release);
  return id;
}

void LogFinalize() {
  StopFlusher();
  std::lock_guard g(g_appendLock);
  const int n = g_count.load(std::memory_order_relaxed);
  if (n == 0) return;
  At(0)->LogIt("LogUnit.finalization");
  g_count.store(0, std::memory_order_release);
  for (int i = 0; i < n; ++i) delete At(i);
  for (auto& chunk : g_chunks) {
    delete[] chunk;
    chunk = nullptr;
  }
}

void LogIt(int logId, std::string_view text) {
  if (TLogger* l = LogGetLogger(logId)) l->LogIt(text);
}
void LogError(int logId, std::string_view text) {
  if (TLogger* l = LogGetLogger(logId)) l->LogError(text);
}
void LogAppend(int logId, std::string_view text) {
  if (TLogger* l = LogGetLogger(logId)) l->LogAppend(text);
}
void LogNewLine(int logId) {
  if (TLogger* l = LogGetLogger(logId)) l->LogNewLine();
}
void LogException(int logId, std::string_view text, const std::exception* e) {
  if (TLogger* l = LogGetLogger(logId)) l->LogException(text, e);
}
bool LogIsEnabled(int logId) {
  TLogger* l = LogGetLogger(logId);
  return l && l->LogEnabled();
}
std::string LogGetFileName(int logId) {
  TLogger* l = LogGetLogger(logId);
  return l ? l->InternLogFileName() : std::string();
}
void LogSetFileName(int logId, const std::string& name) {
  if (TLogger* l = LogGetLogger(logId)) l->SetLogFileName(name);
}
std::string LogGetErrorMsg(int logId) {
  TLogger* l = LogGetLogger(logId);
  return l ? l->ErrorMsg() : std::string();
}
void LogSetLimit(int logId, TLogLimitType limitType, uint32_t size) {
  if (TLogger* l = LogGetLogger(logId)) l->SetLimit(limitType, size);
}
void LogSetDeleteNoErrorFiles(int logId, bool flag) {
  if (TLogger* l = LogGetLogger(logId)) l->SetDeleteNoErrorFiles(flag);
}
void LogSetSaveEnabled(int logId, bool flag) {
  if (TLogger* l = LogGetLogger(logId)) l->SetSaveEnabled(flag);
}
void LogSetSavePath(int logId, const std::string& path) {
  if (TLogger* l = LogGetLogger(logId)) l->SetSavePath(path);
}
void LogSetExceptionLogToStdErr(bool on) { g_exceptionLogToStdErr.store(on); }

std::string ExceptionClassName(const std::exception& e) {
  const char* raw = typeid(e).name();
  int status = 0;
  char* out = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  std::string name = (status == 0 && out) ? out : raw;
  std::free(out);
  return name;
}
