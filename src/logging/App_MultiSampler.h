#pragma once
// The multi-sampler: buffers the report texts of the sources, decides after
// every report whether a line of a log definition can be written, selects and
// consumes the buffered reports, and restarts a definition's file when its
// header went stale.
//
// Threads: the main thread calls everything except the four TMultiSamplerLink
// operations, which come on the sources' report threads, possibly with a
// data-management lock held. Everything serialises on FLockObj (re-entrant:
// operations nest). Inside the lock we only call TSamplerSource getters and
// TSamplerOutput, never the UI thread, so a report thread never waits for it;
// both must therefore answer without blocking on the UI thread, and without
// taking a data-management lock (a report thread may hold one while it waits
// for FLockObj). Stop the report threads before destroying the sampler.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/App_LogDefinition.h"
#include "logging/App_LogSettings.h"
#include "sessions/App_SessionKinds.h"
#include "sessions/App_SessionLinks.h"

class TAppSettings;

// What the sampler needs of a session. The session side implements it; the
// object's identity tells a replaced source from the old one. IntervalMs and
// GetSerialNumber are also read on report threads (measurement settings
// changed), so they must be safe to call there.
class TSamplerSource {
 public:
  virtual ~TSamplerSource() = default;
  virtual int SessionIndex() const = 0;  // current index; differs from the position after renumbering
  virtual int SessionType() const = 0;  // a TSessionType
  virtual uint32_t IntervalMs() const = 0;
  virtual uint32_t GetSerialNumber() const = 0;
  virtual int ChannelCount() const = 0;
};

// Where lines and user warnings go; the log-file writer plugs in here. Called
// inside the sampler's lock on the calling thread (often a report thread):
// must not wait for the UI thread.
class TSamplerOutput {
 public:
  virtual ~TSamplerOutput() = default;
  // Opens the definition's next file; Header is empty when no header is wanted.
  virtual void NewFile(int dIndex, const TLogDefinition& Def, const std::vector<std::string>& Header) = 0;
  virtual void WriteLine(int dIndex, const std::string& Line) = 0;
  virtual void CloseFile(int dIndex, const std::string& Reason) = 0;
  // True when the open file's day has ended.
  virtual bool NewDay(int /*dIndex*/) { return false; }
  virtual void Warning(int dIndex, const std::string& Text) = 0;
};

// Buffered report texts of one log type: four entries per report. Slots are
// reused, so the steady state does not allocate per report.
class TReportBuffer {
 public:
  int Count() const { return static_cast<int>(FCount); }
  const std::string& operator[](int i) const { return FSlots[FHead + static_cast<size_t>(i)]; }
  void Append(std::string_view a, std::string_view b, std::string_view c, std::string_view d);
  void DeleteFirst(int n);

 private:
  std::string& NextSlot();
  std::vector<std::string> FSlots;
  size_t FHead = 0;
  size_t FCount = 0;
};

struct TMultiProtocolItem {
  bool FValid = false;
  int32_t FLogType = 0;
  int32_t FLastDataIndex = -1;
  float FNeeded = 0.0f;
  int32_t FDone = 0;
  int32_t FTimeIndex = -1;
  int32_t FTimeStampCount = 0;
  bool FTimeSynchroNeeded = false;
  bool FSynchroWait = false;
  uint32_t FSerialNumber = 0xFFFFFFFFu;
  // FTimeStampCount when the counts of the definition began to disagree, or -1.
  int32_t FMismatchBase = -1;
};

class TMultiSamplerSession {
 public:
  TMultiSamplerSession(int LogId, TSamplerSource* Session) : FLogId(LogId), FSession(Session) {}
  virtual ~TMultiSamplerSession() = default;
  TMultiProtocolItem* Item(int dIndex) const {
    return dIndex >= 0 && dIndex < static_cast<int>(FProtocolList.size())
               ? FProtocolList[static_cast<size_t>(dIndex)].get()
               : nullptr;
  }

  int32_t FLogId;
  TSamplerSource* FSession;
  std::vector<std::unique_ptr<TMultiProtocolItem>> FProtocolList;
  std::array<TReportBuffer, 4> FStrings;
  std::array<bool, 4> FHasLog{};
  int32_t FTimeCounter = 0;
  int32_t FTimeCounterStartValue = -1;
  // Reports kept per log type at most: a minute's worth, or more when a line needs more.
  int32_t FMaxReports = 0;
  // Reports dropped at that bound since the last line of a definition using them, and in all.
  int64_t FDroppedEpisode = 0;
  int64_t FDroppedTotal = 0;
};

class TMultiSamplerDefinition {
 public:
  TMultiSamplerDefinition(int LogId, std::unique_ptr<TLogDefinition> LogDef)
      : FLogId(LogId), FLogDef(std::move(LogDef)), FResetText("First create"), FHeaderNeeded(FLogDef->FAddHeder) {}
  virtual ~TMultiSamplerDefinition() = default;

  int32_t FLogId;
  std::unique_ptr<TLogDefinition> FLogDef;
  int FDefIndex = 0;
  bool FFileOpen = false;
  std::string FResetText;
  bool FHeaderNeeded;
  bool FTimeSynchroNeeded = false;
  // The source whose missing reports held the last line back, kWaitingForStamps, or -1.
  int FMissingSource = -1;
  static constexpr int kWaitingForStamps = -2;
  bool FDropWarned = false;
  // The stamp counts disagree right now (normal for a moment: the stamps of
  // two counters never arrive together).
  bool FStampMismatch = false;
};

class TMultiSampler : public TMultiSamplerLink {
 public:
  explicit TMultiSampler(int LogId);
  ~TMultiSampler() override;
  TMultiSampler(const TMultiSampler&) = delete;
  TMultiSampler& operator=(const TMultiSampler&) = delete;

  // Main thread. Set before the first report; not owned.
  void SetOutput(TSamplerOutput* Output);

  int AddDefinition(std::unique_ptr<TLogDefinition> LogDef);
  void ChangeDefinition(int dIndex, std::unique_ptr<TLogDefinition> LogDef);
  void RemoveDefinition(int dIndex);
  void SetEnabled(int dIndex, bool Value);
  void SetAddHeader(int dIndex, bool Value);
  // Valid until the next change of that slot.
  TLogDefinition* GetDefinition(int dIndex);
  int FreeDefIndex();
  // Slots of the definition list (a removed definition leaves an empty one).
  int DefinitionSlots();
  bool AnyLogEnabled();
  // Position = source index; nullptr where there is none. Not owned: the
  // caller keeps each source alive until a later call no longer lists it.
  void UpdateSessionList(const std::vector<TSamplerSource*>& Sources);
  void CloseFilesSession(int sIndex);
  // Reads the definitions after UpdateSessionList: a definition naming a
  // session that is not there is not read. Answers what was not read and why;
  // those keys are saved back as they were.
  std::vector<std::string> ReadSettings(TAppSettings& Settings);
  void SaveSettings(TAppSettings& Settings);
  // A definition whose folder neither exists nor can be made writes into
  // LogRoot instead (and is saved so). Answers one message per move.
  std::vector<std::string> MoveUnusableLogFolders(const std::string& LogRoot);
  virtual void UpdateOptions(int What) = 0;
  bool GetTimeSynchroNeeded(int dIndex);
  void SetTimeSynchroNeeded(int dIndex, bool Value);

  // Report threads.
  void AddStrings(int sIndex, int aType, const std::array<std::string, 4>& texts) override;
  bool WantsStrings(int sIndex, int aType) const override;
  void AddString(int sIndex, const std::string& text) override;
  void AddTimeStamp(int sIndex, int32_t timeCounter) override;
  void UpdateSession(int sIndex, int code, const std::string& text) override;

  // Diagnostics and tests.
  int BufferedReports(int sIndex, int aType);
  int64_t DroppedReports(int sIndex);
  bool FileOpen(int dIndex);

 protected:
  virtual std::unique_ptr<TMultiSamplerDefinition> CreateDefinitionItem(int LogId,
                                                                        std::unique_ptr<TLogDefinition> LogDef);
  virtual bool CheckTimeSynchro(TMultiSamplerDefinition& Def) = 0;
  virtual void UpdateTimeSynchro() = 0;
  // dIndex: the definition asking; its main source must have a report it has not used yet.
  virtual bool CheckLogStrings(const TSimpleLogDefinition& Simple, int MainIndex, int dIndex);
  virtual std::vector<std::string> GetHeaderLines(const TLogDefinition& LogDef, const std::string& ResetText) = 0;
  virtual void GetSampleData(TMultiSamplerDefinition& Def, std::string& Line) = 0;
  virtual std::unique_ptr<TMultiSamplerSession> CreateSessionItem(int LogId, TSamplerSource* Session);
  virtual std::string GetChangeText(int sIndex, int Code);

  void LogDefinitionsChanged();
  void CheckLogging(int sIndex, int aType);
  void GenerateLogStrings(TMultiSamplerDefinition& Def);
  int GetLastDataIndex(TMultiSamplerSession& M, int dIndex);
  void SetLogDone(TMultiSamplerSession& M, int aType, int DC, int dIndex);
  // One definition's reaction to a change of source sIndex; Text already chosen.
  void UpdateDefinition(TMultiSamplerDefinition& Def, int sIndex, int code, const std::string& Text);
  void Restart(TMultiSamplerDefinition& Def, const std::string& Text);
  void CloseFile(TMultiSamplerDefinition& Def, const std::string& Text);
  void Warn(int dIndex, const std::string& Text);
  TMultiSamplerSession* Session(int sIndex) const;
  TMultiSamplerDefinition* Definition(int dIndex) const;
  static char Letter(int sIndex) { return static_cast<char>('A' + sIndex); }

  std::recursive_mutex FLockObj;
  int32_t FLogId;
  std::vector<std::unique_ptr<TMultiSamplerDefinition>> FDefinitionList;
  std::vector<std::unique_ptr<TMultiSamplerSession>> FSessionList;
  TSamplerOutput* FOutput = nullptr;
  // Read without the lock so reports return at once while nothing is defined.
  std::atomic<int> FSlotCount{0};
  // Per session index, a bit per log type some enabled definition takes
  // (FHasLog), read without the lock by WantsStrings.
  std::array<std::atomic<uint8_t>, kMaxSessions> FWanted{};
  std::string FLine;  // reused for every line
  TLogSettingsGroup FSettingsGroup;

 private:
  void AppendReport(TMultiSamplerSession& M, int sIndex, int aType, std::string_view a, std::string_view b,
                    std::string_view c, std::string_view d);
  void BoundBuffer(TMultiSamplerSession& M, int sIndex, int aType);
  void ShiftItems(TMultiSamplerSession& M, int aType, int n);
  void RenumberSessions();
};
