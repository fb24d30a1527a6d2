#pragma once
// A session: one measurement source as the user sees it, with its letter,
// colour, names, connection string, debug switches, data store and report
// thread. Counter and sensor sessions derive from it.
//
// Threads: everything here runs on the UI thread. The report thread reaches
// the session only through the handlers it was given, which run on the UI
// thread too.

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/QZ_CommonTypes.h"

class TAppSettings;
class TDataManagement;
class TReportThread;
class TSessionHost;
class TUiDispatcher;

inline constexpr TColor clAqua = 0xFFFF00;
// Stopping a report thread waits at most this many rounds of kStopRoundMs.
inline constexpr int kStopRounds = 6;
inline constexpr int kStopRoundMs = 200;

struct TRange {
  int32_t minI = 0;
  int32_t maxI = 0;
  double minD = 0;
  double maxD = 0;
};

// The 16 x 16 session icon as the UI paints it: the session colour with
// "[<letter>]" at (X, Y) in the contrasting colour.
struct TSessionIcon {
  static constexpr int Size = 16;
  TColor Background = clAqua;
  TColor TextColor = 0;
  std::string Text;
  int X = 1;
  int Y = 0;
};

class TSessionItem {
 public:
  // Derived constructors finish with InitDataManagement(): a base constructor
  // cannot reach their CreateDataManagement.
  TSessionItem(int logId, int index, int sessionType, TUiDispatcher& ui,
               TSessionHost* host = nullptr);
  // Stops the thread with the base behaviour; derived classes that extend
  // TerminateThread call it in their own destructor first.
  virtual ~TSessionItem();
  TSessionItem(const TSessionItem&) = delete;
  TSessionItem& operator=(const TSessionItem&) = delete;

  virtual void SetChannelData(const TQZ_ChannelData& data) = 0;
  virtual std::shared_ptr<TDataManagement> CreateDataManagement() = 0;
  virtual int32_t GetIntervalMs() { return FIntervalMs; }
  virtual uint32_t GetSerialNumber() { return FSerialNumber; }
  virtual void AddError(const std::string& text) = 0;
  virtual void AddInfo(const std::string& text) = 0;
  virtual void AddWarning(const std::string& text) = 0;
  virtual void UpdateIcon();
  // A thread that is not started yet; StartThread sets its termination
  // handler and starts it.
  virtual std::shared_ptr<TReportThread> CreateReportThread() = 0;
  virtual void StartThread();
  // Asks the thread to end and waits up to 6 x 200 ms, serving the UI calls
  // it queued meanwhile; a thread that does not end is forgotten.
  virtual void TerminateThread();
  virtual void ThreadTerminated();
  virtual void UpdateOptions(int what) = 0;
  // Error text, empty on success.
  virtual std::string Debug(bool on) = 0;
  virtual void DebugFlags(bool report, bool lowLevel) = 0;
  // Error text, empty on success.
  virtual std::string SetDebugPath(const std::string& path);
  virtual void SetOpenParams(const std::string& openString, int32_t connectionType,
                             const std::string& friendlyName, TColor color);
  // Error text, empty on success.
  virtual std::string OpenDevice() = 0;
  virtual void CloseDevice() = 0;
  virtual void ReadSettings(TAppSettings& settings, const std::string& prefix);
  virtual void SaveSettings(TAppSettings& settings, const std::string& prefix);

  void UpdateIndex(int index);
  // Queues a command on the running thread; `description` goes to the messages.
  void SetCommand(const std::string& command, const std::string& description);
  void SetLogId(int id);
  bool IsRunning() const { return FReportThread != nullptr; }

  int32_t Index() const { return FIndex; }
  char Letter() const { return static_cast<char>('A' + FIndex); }
  int32_t LogId() const { return FLogId; }
  int32_t SessionType() const { return FSessionType; }
  TColor Color() const { return FColor; }
  const std::string& OpenString() const { return FOpenString; }
  int32_t ConnectionType() const { return FConnectionType; }
  const std::string& FriendlyName() const { return FFriendlyName; }
  const TSessionIcon& Icon() const { return FIcon; }
  const TQZ_ChannelData& ChannelData() const { return FChannelData; }
  const std::shared_ptr<TDataManagement>& DataManagement() const { return FDataManagement; }
  const std::shared_ptr<TReportThread>& ReportThread() const { return FReportThread; }
  bool DebugLog() const { return FDebugLog; }
  bool DebugReport() const { return FDebugReport; }
  bool DebugLowLevel() const { return FDebugLowLevel; }
  const std::string& DebugPath() const { return FDebugPath; }
  const TRange& RangeInterval() const { return FRangeInterval; }
  bool LocalTcpServerRunning() const { return FTcpServerRunning; }

 protected:
  void InitDataManagement();
  // What every session's store tells: the sync flag it resets to "0", events
  // on the UI thread, errors as the session's messages, resets and channel
  // counts to the main window.
  void ConnectDataManagement(TDataManagement& dm);
  // Kind of the channel record in the settings (counter channels by default).
  virtual int ChannelKind() const { return ckCounter; }
  std::string Tag() const;  // "TSessionItem[<index>]"

  int32_t FIndex;
  int32_t FLogId;
  TQZ_ChannelData FChannelData;
  std::shared_ptr<TDataManagement> FDataManagement;
  TColor FColor = clAqua;
  std::string FOpenString;
  int32_t FConnectionType = -1;
  std::string FFriendlyName;
  TSessionIcon FIcon;
  std::shared_ptr<TReportThread> FReportThread;
  int32_t FSessionType;
  bool FDebugLog = false;
  bool FDebugReport = false;
  bool FDebugLowLevel = false;
  std::string FDebugPath;
  int32_t FIntervalMs = 1000;
  TRange FRangeInterval{0, 13, 0, 0};
  uint32_t FSerialNumber = 0xFFFFFFFF;
  bool FTcpServerRunning = false;

  TUiDispatcher& FUi;
  TSessionHost* FHost;
};
