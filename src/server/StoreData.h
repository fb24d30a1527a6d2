#pragma once
// The measurement archive of one data server port: binary reports collected in
// memory, one file per minute, the minutes of an hour joined into one hour
// file, the state kept across runs in StoreData.ini, and other program
// instances kept out of the folder.
//
// Folder layout under the root:
//   "Measuring Data Write Access is exclusive"  lock file: the holder's executable path
//   "MeasuringData_Current/"   minute files of the running hour, and StoreData.ini
//   "MeasuringData_Archive/"   hour files
// File names are "YYYYMMDD_HHmmss.dat" of the period's start (UTC). A .dat file
// is a plain sequence of records: StartTime (double), EndTime (double), data
// length (int32), data; little-endian, no padding. The data is a run of
// entries, each a length byte L and L report bytes.
//
// Threads: TakeData/TakeReport run in the session's report thread; ForceSaveData
// and StorageEnabled come from the data server's owner; GetArchiveFilename,
// IsArchiveData and the loader are called from the management threads while
// collecting goes on. One lock guards the collecting state; the OnError callback
// runs under it and must not call back into the archive. Readers of an hour file
// see no file or the whole one: every .dat is written under a temporary name,
// synced and then renamed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QZ_Utils.h"

// One archive record, in the files and on the way to an archive subscriber.
struct TStoreDataRecObject {
  TDateTime StartTime = 0;  // days since 1899-12-30, UTC, whole seconds
  TDateTime EndTime = 0;
  std::string Data;  // the entries: length byte + report bytes, one after the other
  // "<start>-<end>" in the user's date-time format.
  std::string ToTimeString() const;
};
using TStoreDataRecord = TStoreDataRecObject;

inline constexpr size_t QZ_StoreDataHeaderSize = 20;
// No record of ours is longer: a length beyond it is a damaged file.
inline constexpr size_t QZ_StoreDataMaxRecordData = 64u << 20;

// The 20-byte record header: start, end, data length.
std::string QZ_StoreDataRecordHeader(const TStoreDataRecord& rec);
// The fields of a record header (at least QZ_StoreDataHeaderSize bytes);
// false for a damaged one: a negative length, one beyond
// QZ_StoreDataMaxRecordData, or a time that is no number.
bool QZ_ParseStoreDataRecordHeader(std::string_view header, TDateTime& start, TDateTime& end, int32_t& length);

// The archive entry of one binary report (header word first, big-endian):
// the length byte and the report's bytes, the header word without bit 15 (below
// 0xF000) and a 0x7016 time stamp divisible by 10 rewritten as 0x7015 / 10.
// nullopt when the report is not archived (only 0x7015, 0x7900, below 0x7000
// and above 0x7EFF are) or has 256 bytes or more (its length byte would wrap).
std::optional<std::string> QZ_ArchiveEntry(std::string_view report);

// Reads .dat files. A damaged record (negative length, one past the file's end or
// beyond QZ_StoreDataMaxRecordData) ends the read: the records before it count,
// nothing after it is trusted. A record cut short at the end (a crash while
// writing) likewise ends the read at the last complete record. Only an I/O
// error (a file that cannot be opened or read) makes a call return false.
class TStoreDataLoader {
 public:
  using TErrorEvent = std::function<void(const std::string& text)>;
  // The bytes of a file and a read position in them.
  struct TStream {
    std::string_view Bytes;
    size_t Position = 0;
  };
  enum class TReadResult { Record, End, CutShort, Damaged };

  explicit TStoreDataLoader(int aLogId = -1) : FLogId(aLogId) {}

  bool LoadRecordCountFromFile(const std::string& filename, int& count);
  // At most maxCount records from the start of the file, appended to records.
  bool LoadFromFile(const std::string& filename, std::vector<TStoreDataRecord>& records, size_t maxCount);
  // The whole file.
  bool LoadFromFile(const std::string& filename, std::string& bytes);
  // One record at the stream's position; the position moves past it only
  // when a whole record was read.
  static TReadResult LoadFromStream(TStream& stream, TStoreDataRecord& rec);

  // Read errors go here ("Error on reading file: <name>" CR LF message); when
  // unset, to the diagnostic log as "### StoreDataLoader <text>".
  void SetOnError(TErrorEvent e) { FOnError = std::move(e); }

 private:
  // The file's bytes, or false after reporting the error.
  bool ReadAll(const std::string& filename, std::string& bytes);
  // Logs why a read ended early.
  void NoteEarlyEnd(const std::string& filename, TReadResult r, size_t offset) const;
  int FLogId;
  TErrorEvent FOnError;
};

class EStoreDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The archive's clock: now as UTC days since 1899-12-30. Tests drive minute and
// hour changes with their own; the default is the system clock. Milliseconds
// are cut off either way.
using TStoreDataClock = std::function<TDateTime()>;

class TStoreDataClass {
 public:
  using TErrorEvent = std::function<void(const std::string& text)>;

  // Adds the trailing "/", checks the lock and recovers the state of an earlier
  // run. Throws EStoreDataError "Storage Root Directory <root> is already used
  // by <path>" while another live instance holds the folder. Creates no folder
  // and no lock file yet.
  TStoreDataClass(int aLogId, const std::string& aRootPath, TStoreDataClock aClock = {});
  // Saves what is pending and gives the folder free.
  ~TStoreDataClass();
  TStoreDataClass(const TStoreDataClass&) = delete;
  TStoreDataClass& operator=(const TStoreDataClass&) = delete;

  const std::string& RootPath() const { return FRootPath; }
  const std::string& ArchivePath() const { return FArchivePath; }
  const std::string& CurrentPath() const { return FCurrentPath; }
  TStoreDataLoader& Loader() { return FLoader; }
  bool StorageEnabled() const;
  // On: creates the folders and takes the lock; when another instance holds it,
  // the error is reported and storage stays off. Off: TakeData stores nothing.
  void SetStorageEnabled(bool value);
  // Errors; when unset they go to the diagnostic log as "### Store<text>".
  void SetOnError(TErrorEvent e);

  // One entry (length byte + report). Ignored while storage is off or when
  // empty; an entry whose length byte does not match is left out and counted.
  void TakeData(std::string_view Data);
  // One binary report: its entry by QZ_ArchiveEntry; a report too long for an
  // entry is left out and counted.
  void TakeReport(std::string_view report);
  // Archive folder + name of the hour that holds aStamp.
  std::string GetArchiveFilename(TDateTime aStamp) const;
  bool IsArchiveData(TDateTime aStamp) const;
  // Writes the minute being collected, the hour files from the minute files
  // (which stay, listed in StoreData.ini) and the state. Collecting goes on in
  // the same minute: the next write of its file holds everything again.
  void ForceSaveData();

  // Entries kept in memory at most (they pile up while writes fail); beyond it
  // reports are dropped and counted. At most QZ_StoreDataMaxRecordData.
  void SetMaxPendingBytes(size_t bytes);
  uint64_t LeftOutCount() const;
  uint64_t DroppedCount() const;

  static constexpr const char* LockFileName = "Measuring Data Write Access is exclusive";
  static constexpr const char* IniFileName = "StoreData.ini";

 private:
  TDateTime Now() const;
  void Report(const std::string& text);
  void CheckExclusive();
  bool LockExclusive();
  void UnLockExclusive();
  void RemoveUnfinishedWrites();
  void RecoverState();
  // Name of the minute or hour file of t, in the given folder.
  static std::string DatName(const std::string& folder, TDateTime t);
  // Starts a new minute at now.
  void StartMinute(TDateTime now);
  void AddEntry(std::string_view entry);
  bool SaveCurrentFile(TDateTime endTime);
  // Writes the hour file of every listed minute outside keepHour (0: all of
  // them); with deleteMinutes the written minutes go from the disk and the list.
  void SaveArchives(TDateTime keepHour, bool deleteMinutes);
  bool SaveArchive(const std::string& hourFile, const std::vector<std::string>& minuteFiles);
  bool SaveState(TDateTime now);
  // Minute and state files, and hour files, fail and recover apart.
  enum TWriteKind { wkMinute = 0, wkHour = 1 };
  void WriteFailed(TWriteKind kind, const std::string& text);
  void WriteWorked(TWriteKind kind);
  // WriteFileAtomic with the failure reported as errorText + path + CR LF + reason.
  bool WriteReported(TWriteKind kind, const std::string& path, const std::vector<std::string_view>& parts,
                     const char* errorText);
  void NoteLeftOut(TDateTime now);

  int FLogId;
  TStoreDataClock FClock;
  mutable std::mutex FLock;  // guards everything below that changes after construction
  std::vector<std::string> FArchiveList;  // closed minute files not yet in a final hour file
  std::vector<std::string> FDataList;     // entries of the minute being collected
  size_t FDataBytes = 0;                  // their total size
  std::string FArchiveFilename;
  std::string FArchivePath;
  std::string FCurrentFilename;
  bool FCurrentWritten = false;  // the open minute's file exists (a save wrote it)
  std::string FCurrentPath;
  std::string FRootPath;
  std::string FLockFilename;
  bool FStorageEnabled = false;
  TDateTime FCurrentStartTime = 0;
  TDateTime FIniStartTime = 0;
  TDateTime FStartArchiveTime = 0;
  TDateTime FStartCurrentTime = 0;
  TDateTime FNextWriteTry = 0;  // after a failed minute write: not before this
  TErrorEvent FOnError;
  TStoreDataLoader FLoader;
  bool FExclusiveLocked = false;
  int FLockFd = -1;  // holds the advisory lock for the archive's lifetime
  size_t FMaxPendingBytes = QZ_StoreDataMaxRecordData;
  // A write-failure episode: reported when it starts and when it ends.
  struct TWriteEpisode {
    bool Failing = false;
    uint64_t Failures = 0;
  };
  TWriteEpisode FEpisodes[2];
  uint64_t FDropped = 0;         // since the last minute written
  uint64_t FDroppedTotal = 0;
  uint64_t FLeftOut = 0;         // misframed or too long, all time
  uint64_t FLeftOutLogged = 0;
  TDateTime FLeftOutLogTime = 0;
};
