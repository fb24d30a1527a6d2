/*
 * Keeps an archive of reports on disk under one root folder. Each taken entry (a length byte plus
 * the report) is held in memory for its minute. Once the minute is over, it is written as one
 * record to a minute file in MeasuringData_Current. The minute files of a finished hour are merged
 * into one hour file in MeasuringData_Archive and then deleted. Every file is a row of records,
 * each a 20-byte header (start, end, data length) followed by the data, written under a temporary
 * name and renamed into place. A state file lets the constructor merge leftover minutes or take
 * back the running one, an advisory lock keeps a second instance off the folder, and archive state
 * changes under FLock.
 */
#include "server/StoreData.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "foundation/App_Settings.h"
#include "foundation/LogUnit.h"

namespace fs = std::filesystem;

namespace {

// TDateTime counts days as a double, so Secs(0.5) is 43200.
constexpr int64_t kSecondsPerDay = 86400;
// A hand-edited or damaged state file cannot make us read an endless list.
constexpr int32_t kMaxListedFiles = 10000;

// Rounds to whole seconds so that times which went through double arithmetic compare exactly; all
// minute and hour tests below work on these integers.
int64_t Secs(TDateTime t) { return std::llround(t * kSecondsPerDay); }
TDateTime FromSecs(int64_t s) { return static_cast<double>(s) / kSecondsPerDay; }
// Cuts back to the start of the minute: 43275 s (12:01:15 of the day) gives 43260 s, and HourOf
// gives 43200 s.
TDateTime MinuteOf(TDateTime t) { return FromSecs(Secs(t) - (Secs(t) % 60)); }
TDateTime HourOf(TDateTime t) { return FromSecs(Secs(t) - (Secs(t) % 3600)); }

std::string SysText(int e) { return std::system_category().message(e); }

// Big-endian reads of the report's header word and value; the callers check that 2 (or 4) bytes
// remain at at.
uint16_t GetBE16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}
uint32_t GetBE32(std::string_view s, size_t at) {
  return static_cast<uint32_t>(GetBE16(s, at)) << 16 | GetBE16(s, at + 2);
}
void SetBE16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v >> 8);
  s[at + 1] = static_cast<char>(v & 0xFF);
}

// Appends v's bytes in host order; GetLE reads them back in the same order.
template <class T>
void PutLE(std::string& out, const T& v) {
  const auto* b = reinterpret_cast<const char*>(&v);
  out.append(b, sizeof v);  // x86/ARM: little-endian
}
// memcpy avoids an unaligned read out of the byte string.
template <class T>
T GetLE(std::string_view s, size_t at) {
  T v;
  std::memcpy(&v, s.data() + at, sizeof v);
  return v;
}

// The 20 bytes before each record's data: start and end as doubles, then the data length as int32,
// in the order QZ_ParseStoreDataRecordHeader reads them.
std::string RecordHeader(TDateTime start, TDateTime end, size_t dataLength) {
  std::string head;
  head.reserve(QZ_StoreDataHeaderSize);
  PutLE(head, start);
  PutLE(head, end);
  PutLE(head, static_cast<int32_t>(dataLength));
  return head;
}

// The report as archived (header word rewritten), or nullopt when it is not archived.
std::optional<std::string> ArchivedReport(std::string_view report) {
  // Shorter than the header word: not archived.
  if (report.size() < 2) return std::nullopt;
  std::string out(report);
  uint16_t word = GetBE16(report, 0);
  // Below 0xF000 the top bit is cleared, so 0x9234 is archived as 0x1234; words from 0xF000 up
  // keep it and pass the test below as being above 0x7EFF.
  if (word < 0xF000) word &= 0x7FFF;
  // Time stamps in tenths that fall on a whole second are kept as seconds.
  if (word == 0x7016 && report.size() >= 6) {
    const uint32_t v = GetBE32(report, 2);
    // Example: v = 1230 tenths is stored as 123 under 0x7015; 1235 keeps the tenths word, which
    // the test below then rejects.
    if (v % 10 == 0) {
      word = 0x7015;
      const uint32_t s = v / 10;
      SetBE16(out, 2, static_cast<uint16_t>(s >> 16));
      SetBE16(out, 4, static_cast<uint16_t>(s & 0xFFFF));
    }
  }
  // Only 0x7015, 0x7900 and words outside 0x7000 to 0x7EFF are archived; every other word in that
  // range is not.
  if (!(word == 0x7015 || word == 0x7900 || word < 0x7000 || word > 0x7EFF)) return std::nullopt;
  SetBE16(out, 0, word);
  return out;
}

// The minute or hour a "YYYYMMDD_HHmmss.dat" name stands for.
std::optional<TDateTime> DatNameTime(std::string_view name) {
  // Exactly 15 time characters plus ".dat"; a time that does not convert gives nullopt instead of
  // an exception.
  if (name.size() != 19 || name.substr(15) != ".dat") return std::nullopt;
  try {
    return ArchiveTimeToDateTime(name.substr(0, 15));
  } catch (const EConvertError&) {
    return std::nullopt;
  }
}

// A file of ours: directly in folder, named as a minute (or, with hourForm, an hour) file.
bool IsOwnDatFile(const std::string& path, const std::string& folder, bool hourForm) {
  // The name must follow folder directly, and its time must fall on a whole minute (or hour), so a
  // name whose seconds are 30 is no minute file.
  if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  const std::string_view name = std::string_view(path).substr(folder.size());
  const auto t = DatNameTime(name);
  if (!t) return false;
  return Secs(*t) % (hourForm ? 3600 : 60) == 0;
}

// The parts one after the other under a temporary name in the same folder,
// synced, then renamed over path: readers see the old file or the new one.
bool WriteFileAtomic(const std::string& path, const std::vector<std::string_view>& parts, std::string& err) {
  // The temporary file sits in the same folder as path, so the rename stays within one filesystem.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    err = SysText(errno);
    return false;
  }
  bool ok = true;
  for (std::string_view p : parts) {
    // A short write continues from the first unwritten byte; EINTR is retried, and a write of zero
    // bytes counts as EIO so the loop cannot spin.
    while (ok && !p.empty()) {
      const ssize_t n = ::write(fd, p.data(), p.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = SysText(n < 0 ? errno : EIO);
        ok = false;
      } else {
        p.remove_prefix(static_cast<size_t>(n));
      }
    }
  }
  // Synced before the rename, so after a crash the name does not point at data that never reached
  // the disk.
  if (ok && ::fsync(fd) != 0) {
    err = SysText(errno);
    ok = false;
  }
  // close can report a delayed write error, so it counts unless an earlier error is already
  // recorded.
  if (::close(fd) != 0 && ok) {
    err = SysText(errno);
    ok = false;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = SysText(errno);
    ok = false;
  }
  // On any failure the temporary file is removed and the file at path stays as it was.
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The rename itself survives a power loss only once the folder is synced.
  const int dfd = ::open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure to sync the folder is ignored: the file is complete, and only the rename's
  // durability over a power loss is less sure.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

// Reads from offset 0 with pread, whatever the descriptor's position. It stops at end of file, on
// an error, or once 64 KiB are read, so it may hold up to one buffer more than that.
std::string ReadFd(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  off_t at = 0;
  while ((n = ::pread(fd, buf, sizeof buf, at)) > 0 && s.size() < 65536) {
    s.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return s;
}

// The running program's path, written into the lock file to name its holder; empty when the link
// cannot be read.
std::string OwnExePath() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

// Entries (length byte + bytes) of a record's data; a cut entry at the end is dropped.
void SplitEntries(std::string_view data, std::vector<std::string>& out, size_t& bytes, size_t limit) {
  // bytes and limit carry over across calls, so all records of one minute together fill at most
  // limit. Example: 6 bytes whose first is 3 and fifth is 5 give one 4-byte entry; the second
  // would need 6 of the 2 bytes left, so it is dropped.
  size_t at = 0;
  while (at < data.size()) {
    const size_t n = 1 + static_cast<uint8_t>(data[at]);
    if (n > data.size() - at || bytes + n > limit) return;
    out.emplace_back(data.substr(at, n));
    bytes += n;
    at += n;
  }
}

}  // namespace

// --- records -------------------------------------------------------------------

std::string TStoreDataRecObject::ToTimeString() const {
  return DateTimeToStr(StartTime) + "-" + DateTimeToStr(EndTime);
}

// The header a stored record gets again when an hour file is rewritten from loaded records.
std::string QZ_StoreDataRecordHeader(const TStoreDataRecord& rec) {
  return RecordHeader(rec.StartTime, rec.EndTime, rec.Data.size());
}

// Puts the length byte in front: a 10-byte report becomes an 11-byte entry starting with 10. A
// report of 256 bytes or more cannot be framed by one byte and gives nullopt.
std::optional<std::string> QZ_ArchiveEntry(std::string_view report) {
  auto r = ArchivedReport(report);
  if (!r || r->size() > 255) return std::nullopt;
  r->insert(r->begin(), static_cast<char>(r->size()));
  return r;
}

// --- loader --------------------------------------------------------------------

bool QZ_ParseStoreDataRecordHeader(std::string_view header, TDateTime& start, TDateTime& end, int32_t& length) {
  // Rejects negative or oversized lengths and non-finite times, so a damaged header cannot make
  // the loader take absurd amounts of data.
  if (header.size() < QZ_StoreDataHeaderSize) return false;
  start = GetLE<double>(header, 0);
  end = GetLE<double>(header, 8);
  length = GetLE<int32_t>(header, 16);
  return length >= 0 && static_cast<size_t>(length) <= QZ_StoreDataMaxRecordData && std::isfinite(start) &&
         std::isfinite(end);
}

// Reads one record at Position. Position moves only when a whole record was read, so on CutShort
// or Damaged it still points at the bad record, which NoteEarlyEnd logs.
TStoreDataLoader::TReadResult TStoreDataLoader::LoadFromStream(TStream& stream, TStoreDataRecord& rec) {
  const std::string_view b = stream.Bytes;
  if (stream.Position >= b.size()) return TReadResult::End;
  const size_t remaining = b.size() - stream.Position;
  // Fewer header bytes left than a header needs is a cut record, not a damaged one.
  if (remaining < QZ_StoreDataHeaderSize) return TReadResult::CutShort;
  const size_t at = stream.Position;
  TDateTime start = 0;
  TDateTime end = 0;
  int32_t len = 0;
  if (!QZ_ParseStoreDataRecordHeader(b.substr(at), start, end, len)) return TReadResult::Damaged;
  if (static_cast<size_t>(len) > remaining - QZ_StoreDataHeaderSize) return TReadResult::CutShort;
  rec.StartTime = start;
  rec.EndTime = end;
  rec.Data.assign(b.substr(at + QZ_StoreDataHeaderSize, static_cast<size_t>(len)));
  stream.Position = at + QZ_StoreDataHeaderSize + static_cast<size_t>(len);
  return TReadResult::Record;
}

// Reads the whole file into bytes, reserved ahead from fstat, and retries EINTR. On an error,
// bytes may hold what was read before it, but false is returned and the error is reported once: to
// FOnError if set, else to the log.
bool TStoreDataLoader::ReadAll(const std::string& filename, std::string& bytes) {
  bytes.clear();
  int err = 0;
  const int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
  } else {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
      bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  if (err == 0) return true;
  const std::string text = "Error on reading file: " + filename + "\r\n" + SysText(err);
  if (FOnError)
    FOnError(text);
  else
    LogError(FLogId, "### StoreDataLoader " + text);
  return false;
}

// Logs where a file's reading stopped early, so that the records after a bad one are known to be
// left out.
void TStoreDataLoader::NoteEarlyEnd(const std::string& filename, TReadResult r, size_t offset) const {
  if (r == TReadResult::End || r == TReadResult::Record) return;
  LogIt(FLogId, fmt::format("### StoreDataLoader {}: {} record at offset {}, read ends there", filename,
                            r == TReadResult::CutShort ? "cut short" : "damaged", offset));
}

// Returns true even when counting ends at a damaged or cut record; count is then the number of
// records before it.
bool TStoreDataLoader::LoadRecordCountFromFile(const std::string& filename, int& count) {
  count = 0;
  std::string bytes;
  if (!ReadAll(filename, bytes)) return false;
  TStream s{bytes};
  TStoreDataRecord rec;
  TReadResult r;
  while ((r = LoadFromStream(s, rec)) == TReadResult::Record) ++count;
  NoteEarlyEnd(filename, r, s.Position);
  return true;
}

// Appends to records without clearing them, up to maxCount. Stopping at maxCount leaves r at
// Record, so nothing is logged; with maxCount 0, r stays End.
bool TStoreDataLoader::LoadFromFile(const std::string& filename, std::vector<TStoreDataRecord>& records,
                                    size_t maxCount) {
  std::string bytes;
  if (!ReadAll(filename, bytes)) return false;
  TStream s{bytes};
  TReadResult r = TReadResult::End;
  for (size_t i = 0; i < maxCount; ++i) {
    TStoreDataRecord rec;
    if ((r = LoadFromStream(s, rec)) != TReadResult::Record) break;
    records.push_back(std::move(rec));
  }
  NoteEarlyEnd(filename, r, s.Position);
  return true;
}

bool TStoreDataLoader::LoadFromFile(const std::string& filename, std::string& bytes) {
  return ReadAll(filename, bytes);
}

// --- archive ---------------------------------------------------------------------

TStoreDataClass::TStoreDataClass(int aLogId, const std::string& aRootPath, TStoreDataClock aClock)
    : FLogId(aLogId), FClock(aClock ? std::move(aClock) : TStoreDataClock(UtcNowSeconds)), FLoader(aLogId) {
  FRootPath = aRootPath;
  // The root ends in a slash before the folder and lock names are built on it.
  if (FRootPath.empty() || FRootPath.back() != '/') FRootPath += '/';
  LogIt(FLogId, "### Store.RootPath=" + FRootPath);
  FArchivePath = FRootPath + "MeasuringData_Archive/";
  FCurrentPath = FRootPath + "MeasuringData_Current/";
  FLockFilename = FRootPath + LockFileName;
  // A lock held by another process throws here, before any state is recovered or merged in a
  // folder that instance is using.
  CheckExclusive();
  std::lock_guard<std::mutex> g(FLock);
  RecoverState();
}

// Writes pending data and the running hour while the lock is held, then gives up the lock; a
// failing save is logged, not thrown out of the destructor.
TStoreDataClass::~TStoreDataClass() {
  try {
    ForceSaveData();
  } catch (const std::exception& e) {
    LogException(FLogId, "TStoreDataClass.Destroy", &e);
  }
  std::lock_guard<std::mutex> g(FLock);
  UnLockExclusive();
}

// The clock rounded to whole seconds, as a TDateTime.
TDateTime TStoreDataClass::Now() const { return FromSecs(Secs(FClock())); }

// The texts start with "." or " ", so a logged one reads as "### Store.Method: ...".
void TStoreDataClass::Report(const std::string& text) {
  if (FOnError)
    FOnError(text);
  else
    LogError(FLogId, "### Store" + text);
}

void TStoreDataClass::SetOnError(TErrorEvent e) {
  std::lock_guard<std::mutex> g(FLock);
  FOnError = std::move(e);
}

bool TStoreDataClass::StorageEnabled() const {
  std::lock_guard<std::mutex> g(FLock);
  return FStorageEnabled;
}

void TStoreDataClass::SetMaxPendingBytes(size_t bytes) {
  std::lock_guard<std::mutex> g(FLock);
  // Capped at the largest record data the loader accepts, so a minute's entries always fit one
  // readable record.
  FMaxPendingBytes = std::min(bytes, QZ_StoreDataMaxRecordData);
}

uint64_t TStoreDataClass::LeftOutCount() const {
  std::lock_guard<std::mutex> g(FLock);
  return FLeftOut;
}

// Reports dropped over the object's life; FDropped counts only those since a minute write last
// worked.
uint64_t TStoreDataClass::DroppedCount() const {
  std::lock_guard<std::mutex> g(FLock);
  return FDroppedTotal;
}

// Names a file by its time: the 15-character archive time plus ".dat", the form DatNameTime reads
// back.
std::string TStoreDataClass::DatName(const std::string& folder, TDateTime t) {
  return folder + DateTimeToArchiveTime(t) + ".dat";
}

// The hour file for a time: 10:37:12 maps to the file named for 10:00:00.
std::string TStoreDataClass::GetArchiveFilename(TDateTime aStamp) const {
  return DatName(FArchivePath, HourOf(aStamp));
}

bool TStoreDataClass::IsArchiveData(TDateTime aStamp) const {
  std::error_code ec;
  return fs::is_regular_file(GetArchiveFilename(aStamp), ec);
}

// --- the lock ----------------------------------------------------------------------
// The lock file names its holder; the holding itself is an advisory lock on it, so a
// lock file left by a crashed instance holds nothing and is cleared here.

void TStoreDataClass::CheckExclusive() {
  // Only an existing lock file is checked: with none, nobody holds the folder.
  const int fd = ::open(FLockFilename.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  const std::string content = ReadFd(fd);
  // A lock held on the file means a running holder; the file's content names it in the error.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    const std::string text = "Storage Root Directory " + FRootPath + " is already used by " + content;
    Report("." + text);
    throw EStoreDataError(text);
  }
  // Getting the lock means the file is stale. It is unlinked while still held and then closed,
  // which ends the hold; LockExclusive creates a fresh one when storage is enabled.
  if (content == OwnExePath())
    LogIt(FLogId, ".CheckExclusive: Delete own old exclusive file " + content);
  else
    LogIt(FLogId, ".CheckExclusive: Delete stale exclusive file of " + content);
  ::unlink(FLockFilename.c_str());
  ::close(fd);
}

bool TStoreDataClass::LockExclusive() {
  // Three tries cover a holder deleting the file between our open and flock; each try opens the
  // name afresh.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::open(FLockFilename.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      Report(".LockExclusive: " + FLockFilename + "\r\n" + SysText(errno));
      return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const std::string content = ReadFd(fd);
      ::close(fd);
      Report(".Storage Root Directory " + FRootPath + " is already used by " + content);
      return false;
    }
    // A holder that gave the folder up deleted the file we opened: lock the new one.
    struct stat held {}, named {};
    // The inode and device test finds that case: the locked descriptor no longer belongs to the
    // file under the name.
    if (::fstat(fd, &held) != 0 || ::stat(FLockFilename.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
      ::close(fd);
      continue;
    }
    const std::string exe = OwnExePath();
    // A failed write of our path is reported, but the lock is kept; only the holder's name in the
    // file is missing.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, exe.data(), exe.size(), 0) != static_cast<ssize_t>(exe.size()))
      Report(".LockExclusive: " + FLockFilename + "\r\n" + SysText(errno));
    LogIt(FLogId, "### Store.LockExclusive File created: " + FLockFilename);
    // The descriptor stays open as long as the lock is held, since closing it releases the flock.
    FLockFd = fd;
    FExclusiveLocked = true;
    return true;
  }
  return false;
}

void TStoreDataClass::UnLockExclusive() {
  // A no-op when the lock was never taken, as after a failed enable.
  if (!FExclusiveLocked) return;
  ::unlink(FLockFilename.c_str());  // while still holding it: no one else locks this file meanwhile
  ::close(FLockFd);
  FLockFd = -1;
  FExclusiveLocked = false;
  LogIt(FLogId, "### Store.UnLockExclusive File deleted: " + FLockFilename);
}

// Enabling first makes sure both folders exist, then takes the lock; any failure is reported and
// leaves storage off. Disabling only clears the flag, and the lock and the folders stay.
void TStoreDataClass::SetStorageEnabled(bool value) {
  std::lock_guard<std::mutex> g(FLock);
  if (value == FStorageEnabled) return;
  if (value) {
    for (const auto& [path, what] : {std::pair{FArchivePath, "Archivepath"}, std::pair{FCurrentPath, "Currentpath"}}) {
      std::error_code ec;
      if (fs::is_directory(path, ec)) continue;
      fs::create_directories(path, ec);
      if (ec) {
        Report(fmt::format(".{} not created: {}\r\n{}", what, path, ec.message()));
        return;
      }
      LogIt(FLogId, fmt::format("### Store.{} created: {}", what, path));
    }
    // The lock is taken once and kept across later disables and enables.
    if (!FExclusiveLocked && !LockExclusive()) return;
  }
  FStorageEnabled = value;
}

// --- collecting ----------------------------------------------------------------------

void TStoreDataClass::TakeReport(std::string_view report) {
  // Reports that are not archived at all are ignored without counting. An archived one over 255
  // bytes cannot get a length byte, so it is counted as left out, but only while storage is
  // enabled.
  const auto r = ArchivedReport(report);
  if (!r) return;
  if (r->size() <= 255) {
    // QZ_ArchiveEntry repeats the rewrite and, with the size already checked, yields an entry;
    // TakeData takes FLock itself, so this branch runs before the lock here.
    TakeData(*QZ_ArchiveEntry(report));
    return;
  }
  std::lock_guard<std::mutex> g(FLock);
  if (!FStorageEnabled) return;
  ++FLeftOut;
  NoteLeftOut(Now());
}

void TStoreDataClass::NoteLeftOut(TDateTime now) {
  // Logs at most once a minute, with the count since the last log: FLeftOut 15 after
  // FLeftOutLogged 10 logs 5. A zero FLeftOutLogTime logs at once, which ForceSaveData uses to
  // flush the count.
  if (FLeftOutLogTime != 0 && Secs(now) - Secs(FLeftOutLogTime) < 60) return;
  LogIt(FLogId, fmt::format("### Store.TakeData: {} reports left out (too long for an entry or misframed)",
                            FLeftOut - FLeftOutLogged));
  FLeftOutLogged = FLeftOut;
  FLeftOutLogTime = now;
}

// The file is named after the whole minute, but the record starts at the exact time of its first
// entry.
void TStoreDataClass::StartMinute(TDateTime now) {
  FCurrentStartTime = MinuteOf(now);
  FCurrentFilename = DatName(FCurrentPath, FCurrentStartTime);
  FCurrentWritten = false;
  FStartCurrentTime = now;
}

void TStoreDataClass::AddEntry(std::string_view entry) {
  // Once a minute holds FMaxPendingBytes, further entries are dropped rather than grow past one
  // record; the drops are logged when a minute write next works.
  if (FDataBytes + entry.size() > FMaxPendingBytes) {
    ++FDropped;
    ++FDroppedTotal;
    return;
  }
  FDataList.emplace_back(entry);
  FDataBytes += entry.size();
}

void TStoreDataClass::TakeData(std::string_view Data) {
  std::lock_guard<std::mutex> g(FLock);
  if (!FStorageEnabled || Data.empty()) return;
  const TDateTime now = Now();
  // The length byte must frame the entry, or every entry after it would be misread.
  if (static_cast<uint8_t>(Data[0]) + 1u != Data.size()) {
    ++FLeftOut;
    NoteLeftOut(now);
    return;
  }
  // Taking new data clears the start time read from the state file.
  FIniStartTime = 0;
  // With no minute running (no earlier entry and none restored), the minute of now starts.
  if (FCurrentFilename.empty()) StartMinute(now);
  // Minutes of another hour (left from an earlier run) go into their hour file now.
  const std::string hourFile = DatName(FArchivePath, HourOf(FCurrentStartTime));
  // When the running minute's hour is not the one last recorded (the first entry, or a restart
  // into another hour), the listed minutes of every other hour are merged into their hour files
  // first.
  if (FArchiveFilename != hourFile) {
    SaveArchives(HourOf(FCurrentStartTime), true);
    FArchiveFilename = hourFile;
    FStartArchiveTime = now;
  }
  AddEntry(Data);
  // The minute is written only once it is over and not before a retry time. Started at 10:00:00,
  // an entry at 10:00:59 is only added, while one at 10:01:00 triggers the write, and the record
  // then ends at that entry's time.
  if (Secs(now) < Secs(FCurrentStartTime) + 60 || Secs(now) < Secs(FNextWriteTry)) return;
  if (!SaveCurrentFile(now)) {
    // After a failed write, entries keep joining the same minute, and the write is tried again
    // from the next whole minute: a failure at 10:01:20 retries from 10:02:00.
    FNextWriteTry = MinuteOf(now) + FromSecs(60);
    return;
  }
  // Each minute file is listed once, so the state file and the merge see it once.
  if (FArchiveList.empty() || FArchiveList.back() != FCurrentFilename) FArchiveList.push_back(FCurrentFilename);
  FDataList.clear();
  FDataBytes = 0;
  // The next minute starts at the minute of now, so minutes without entries get no file.
  StartMinute(now);
  // Any change of hour closes the hour: a minute of the new hour never joins the old file.
  const TDateTime hour = HourOf(FCurrentStartTime);
  // Merges each listed minute of an earlier hour into its hour file and deletes those files; the
  // running hour's minute files stay listed.
  SaveArchives(hour, true);
  if (DatName(FArchivePath, hour) != FArchiveFilename) {
    FArchiveFilename = DatName(FArchivePath, hour);
    FStartArchiveTime = now;
  }
  // The state file is written only while the lock is held, after the lists it records are up to
  // date.
  if (FExclusiveLocked) SaveState(now);
}

// Only the first failure of an episode is reported; later ones are only counted until a write of
// that kind works.
void TStoreDataClass::WriteFailed(TWriteKind kind, const std::string& text) {
  TWriteEpisode& e = FEpisodes[kind];
  ++e.Failures;
  if (e.Failing) return;
  e.Failing = true;
  Report(text);
}

void TStoreDataClass::WriteWorked(TWriteKind kind) {
  TWriteEpisode& e = FEpisodes[kind];
  // Dropped reports are told with the minute writes and are logged even without failures. Example:
  // after 3 failed minute writes and 12 drops, one line tells both and the episode starts over.
  const uint64_t dropped = kind == wkMinute ? std::exchange(FDropped, 0) : 0;
  if (!e.Failing && dropped == 0) return;
  LogIt(FLogId, fmt::format("### Store.Writing works again after {} failed writes, {} reports dropped",
                            e.Failures, dropped));
  e = {};
}

// One record for the whole minute: a header from the first entry's time to endTime with FDataBytes
// as its length, then the entries as they are, passed as parts without joining them into one
// buffer.
bool TStoreDataClass::SaveCurrentFile(TDateTime endTime) {
  LogIt(FLogId, "### Store.SaveToFile: " + FCurrentFilename);
  const std::string header = RecordHeader(FStartCurrentTime, endTime, FDataBytes);
  std::vector<std::string_view> parts{header};
  parts.insert(parts.end(), FDataList.begin(), FDataList.end());
  return WriteReported(wkMinute, FCurrentFilename, parts, " Error on saving current file: ");
}

bool TStoreDataClass::WriteReported(TWriteKind kind, const std::string& path,
                                    const std::vector<std::string_view>& parts, const char* errorText) {
  std::string err;
  if (!WriteFileAtomic(path, parts, err)) {
    WriteFailed(kind, errorText + path + "\r\n" + err);
    return false;
  }
  WriteWorked(kind);
  return true;
}

// Groups the listed minute files by hour, leaving out keepHour; the names are parsed past
// FCurrentPath, where each listed file lies. An hour whose merge fails keeps its files listed for
// the next call, and a file whose unlink fails still leaves the list.
void TStoreDataClass::SaveArchives(TDateTime keepHour, bool deleteMinutes) {
  std::map<int64_t, std::vector<std::string>> byHour;
  for (const auto& f : FArchiveList) {
    const auto t = DatNameTime(std::string_view(f).substr(FCurrentPath.size()));
    if (t && Secs(HourOf(*t)) != Secs(keepHour)) byHour[Secs(HourOf(*t))].push_back(f);
  }
  for (const auto& [hour, minutes] : byHour) {
    if (!SaveArchive(DatName(FArchivePath, FromSecs(hour)), minutes) || !deleteMinutes) continue;
    for (const auto& f : minutes) {
      if (::unlink(f.c_str()) == 0) LogIt(FLogId, "### SaveArchive: File deleted: " + f);
      std::erase(FArchiveList, f);
    }
  }
}

// The hour file holds one record per minute: the minute files given replace the
// hour file's records of their minutes, records of other minutes stay. So a
// preliminary hour file (from a save) and the final one never hold a minute twice.
bool TStoreDataClass::SaveArchive(const std::string& hourFile, const std::vector<std::string>& minuteFiles) {
  LogIt(FLogId, "### Store.SaveArchive: " + hourFile);
  std::map<int64_t, std::vector<TStoreDataRecord>> byMinute;
  std::error_code ec;
  // Records already in the hour file are grouped by the minute of their start; an hour file that
  // cannot be read adds nothing here.
  if (fs::exists(hourFile, ec)) {
    std::vector<TStoreDataRecord> old;
    if (FLoader.LoadFromFile(hourFile, old, SIZE_MAX))
      for (auto& r : old) byMinute[Secs(MinuteOf(r.StartTime))].push_back(std::move(r));
  }
  for (const auto& f : minuteFiles) {
    std::vector<TStoreDataRecord> recs;
    // An unreadable minute file is reported and skipped, so the hour file keeps any older record
    // of that minute.
    if (!fs::exists(f, ec) || !FLoader.LoadFromFile(f, recs, SIZE_MAX)) {
      Report(".SaveArchive: Can't read file: " + f);
      continue;
    }
    // The minute comes from the file name, and the assignment replaces the old records of that
    // minute. Example: an hour file with 10:00 and 10:01 plus minute files 10:01 and 10:02 gives
    // 10:00 (old), 10:01 (new) and 10:02.
    const auto t = DatNameTime(fs::path(f).filename().string());
    byMinute[t ? Secs(*t) : Secs(MinuteOf(recs.empty() ? 0 : recs.front().StartTime))] = std::move(recs);
  }
  std::vector<std::string> headers;
  std::vector<const TStoreDataRecord*> order;
  // The map keeps records in minute order, so hour files stay in time order.
  for (const auto& [minute, recs] : byMinute)
    for (const auto& r : recs) {
      headers.push_back(QZ_StoreDataRecordHeader(r));
      order.push_back(&r);
    }
  // With nothing to write, the merge counts as done, so the caller still deletes the minute files
  // given.
  if (order.empty()) return true;
  // parts point into headers and the loaded records, which stay alive until the write is done.
  std::vector<std::string_view> parts;
  for (size_t i = 0; i < order.size(); ++i) {
    parts.push_back(headers[i]);
    parts.push_back(order[i]->Data);
  }
  return WriteReported(wkHour, hourFile, parts, " Error on saving archive file: ");
}

// Lists the minute files not yet merged, plus the running minute's file if it was written early,
// for RecoverState to read back.
bool TStoreDataClass::SaveState(TDateTime now) {
  (void)now;
  TAppSettings ini;
  if (!FCurrentFilename.empty()) ini.SetValue("CurrentStartTime", DateTimeToArchiveTime(FCurrentStartTime));
  ini.SetValue("DataListCount", static_cast<int32_t>(FDataList.size()));
  if (!FArchiveFilename.empty()) ini.SetValue("ArchivFileName", FArchiveFilename);
  std::vector<std::string> listed = FArchiveList;
  if (FCurrentWritten) listed.push_back(FCurrentFilename);
  ini.SetValue("ArchivListCount", static_cast<int32_t>(listed.size()));
  for (size_t i = 0; i < listed.size(); ++i) ini.SetValue("CurrentFile" + std::to_string(i + 1), listed[i]);
  std::error_code ec;
  // Without the current folder there is nothing to list, and it is not created here.
  if (!fs::is_directory(FCurrentPath, ec)) return false;
  const std::string bytes = ini.SaveToBytes();
  return WriteReported(wkMinute, FCurrentPath + IniFileName, {bytes}, " Error on saving state file: ");
}

// Saves what is in memory without waiting for a minute or hour to end; the destructor calls this.
void TStoreDataClass::ForceSaveData() {
  std::lock_guard<std::mutex> g(FLock);
  // Without the lock, storage was never enabled here, and another instance may own the folder.
  if (!FExclusiveLocked) return;
  const TDateTime now = Now();
  if (FLeftOut != FLeftOutLogged) {
    FLeftOutLogTime = 0;
    NoteLeftOut(now);
  }
  // The running minute is written early as a minute file; a later write of that minute replaces it
  // under the same name.
  if (!FDataList.empty() && SaveCurrentFile(now)) FCurrentWritten = true;
  // The running hour, read back from the hour file's name; a name shorter than the folder path
  // gives nullopt.
  const auto hour = DatNameTime(std::string_view(FArchiveFilename).substr(std::min(FArchiveFilename.size(), FArchivePath.size())));
  // Hours that are over (their writes failed so far) are finished; the running
  // one is written from its minutes, which stay listed until the hour is over.
  SaveArchives(hour ? *hour : -1, true);
  if (hour) {
    std::vector<std::string> minutes = FArchiveList;
    if (FCurrentWritten) minutes.push_back(FCurrentFilename);
    if (!minutes.empty()) SaveArchive(FArchiveFilename, minutes);
  }
  SaveState(now);
}

// --- recovery ------------------------------------------------------------------------

// Files a write left unfinished when the program ended part way (".tmp" next
// to one of our names): the complete file, if any, is still under its name.
void TStoreDataClass::RemoveUnfinishedWrites() {
  // Only leftovers whose base is the state file or one of our names (minute form in Current, hour
  // form in Archive) are deleted; other ".tmp" files are left alone.
  for (const std::string& folder : {FCurrentPath, FArchivePath}) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.ends_with(".tmp") || !it->is_regular_file(ec)) continue;
      const std::string_view base = std::string_view(name).substr(0, name.size() - 4);
      const bool ours = (folder == FCurrentPath && base == IniFileName) ||
                        IsOwnDatFile(folder + std::string(base), folder, folder == FArchivePath);
      if (ours && ::unlink(it->path().c_str()) == 0)
        LogIt(FLogId, "### Store.Recovery: unfinished file deleted: " + it->path().string());
    }
  }
}

void TStoreDataClass::RecoverState() {
  RemoveUnfinishedWrites();
  std::error_code ec;
  // Without the current folder there is nothing to recover.
  if (!fs::is_directory(FCurrentPath, ec)) return;
  TAppSettings ini;
  ini.SetLogId(FLogId);
  int32_t dataCount = 0, listCount = 0;
  std::string archName;
  std::vector<std::string> listed;
  // Any failure while reading the state file is reported and ends recovery with nothing listed.
  try {
    ini.LoadFromFile(FCurrentPath + IniFileName);
    try {
      FIniStartTime = ArchiveTimeToDateTime(ini.GetValue("CurrentStartTime", ""));
    } catch (const EConvertError&) {
      FIniStartTime = 0;
    }
    dataCount = ini.GetValue("DataListCount", int32_t{0});
    archName = ini.GetValue("ArchivFileName", "");
    // Example: a count of -5 reads as 0, and one of 50000 reads as 10000.
    listCount = std::clamp(ini.GetValue("ArchivListCount", int32_t{0}), int32_t{0}, kMaxListedFiles);
    for (int32_t i = 1; i <= listCount; ++i) {
      const std::string f = ini.GetValue("CurrentFile" + std::to_string(i), "");
      // Only our own minute files in our own folder: the state file is no list of things to delete.
      if (!IsOwnDatFile(f, FCurrentPath, false)) {
        LogIt(FLogId, "### Store.Recovery: ignored foreign file name " + f);
        continue;
      }
      // A name listed twice is taken once.
      if (std::find(listed.begin(), listed.end(), f) == listed.end()) listed.push_back(f);
    }
  } catch (const std::exception& e) {
    Report(std::string(".Recovery: ") + e.what());
    return;
  }
  // The hour file name from the state is only checked; FArchiveFilename is set from the current
  // time below.
  if (!archName.empty() && !IsOwnDatFile(archName, FArchivePath, true))
    LogIt(FLogId, "### Store.Recovery: ignored foreign file name " + archName);
  const TDateTime now = Now();
  // A restart within the saved minute: its entries come back into memory. The
  // file stays until the minute is written again under its name.
  if (FIniStartTime != 0 && Secs(FIniStartTime) == Secs(MinuteOf(now)) && dataCount >= 1 && !listed.empty() &&
      listed.back() == DatName(FCurrentPath, FIniStartTime)) {
    // Example: state saved at 10:05:20 for the minute 10:05:00. A restart at 10:05:40 takes its
    // entries back, while one at 10:06:05 leaves the file listed as a finished minute.
    std::vector<TStoreDataRecord> recs;
    // Entries come back only up to FMaxPendingBytes; a file with no records leaves the minute
    // listed.
    if (FLoader.LoadFromFile(listed.back(), recs, SIZE_MAX) && !recs.empty()) {
      FStartCurrentTime = recs.front().StartTime;
      for (const auto& r : recs) SplitEntries(r.Data, FDataList, FDataBytes, FMaxPendingBytes);
      FCurrentStartTime = FIniStartTime;
      FCurrentFilename = listed.back();
      FCurrentWritten = true;
      // Taken off the list, so the restored minute is not merged as a finished one.
      listed.pop_back();
    }
  }
  // Hours that are over go into their hour files; the running hour's minutes stay listed.
  FArchiveList = std::move(listed);
  const TDateTime hour = HourOf(now);
  // Hours before the current one are merged and their minute files deleted; minutes of this hour
  // stay listed.
  SaveArchives(hour, true);
  // The running hour is recorded only when something of it exists; otherwise TakeData's first
  // entry records it.
  if (!FArchiveList.empty() || !FCurrentFilename.empty()) {
    FArchiveFilename = DatName(FArchivePath, hour);
    FStartArchiveTime = now;
  }
}
