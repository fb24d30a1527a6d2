#pragma once
// One measurement source of the engine: parses its connection string, opens
// the matching device behind a report reader, hands out report lines and
// forwards commands.

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/LogUnit.h"
#include "foundation/QZ_DllCommon.h"
#include "foundation/QZ_Utils.h"

class TSourceItem;
class TQZ_ReportDevice;

// A pending read of the multi-source interface.
struct TGetReportItem {
  enum : int32_t { reqQueued = 0, reqReading = 1, reqResultReady = 2, reqDelivered = 3 };
  uint32_t ThreadId = 0;
  TSourceItem* Source = nullptr;
  std::atomic<int32_t> state{reqQueued};
  std::string report;
  TQZ_Result qzRes = QZ_No_Err;
};

// Parts of a connection string after the keywords are taken out.
struct TConnectionParts {
  uint8_t UserId = 255;       // 255: none given
  bool LoopForEver = false;   // " LOOP_FOR_EVER"
  std::string Port;           // port part
  std::string Rest;           // after the last ':'
};

class TSourceItem {
 public:
  TSourceItem();
  ~TSourceItem();
  TSourceItem(const TSourceItem&) = delete;
  TSourceItem& operator=(const TSourceItem&) = delete;

  // Output folder; returns an error text, empty on success.
  std::string SetOutputPath(const std::string& path);
  const std::string& OutputPath() const { return FOutputPath; }
  std::string SetDebugLog(bool on, const std::string& id);
  std::string GetDebugFilename() const;
  void SetDebugLimit(TLogLimitType type, uint32_t size);

  bool LowLevelLog() const { return FLowLevelLog; }
  void SetLowLevelLog(bool v);
  bool ReportLog() const { return FReportLog; }
  void SetReportLog(bool v);

  // False for an invalid string (format error).
  bool SplitConnectionString(const std::string& connection, TConnectionParts& parts);
  TQZ_Result OpenConnection(uint8_t userId, const std::string& port, const std::string& watchList,
                            int contextMode, bool blocking, const std::string& rest);
  void CloseConnection();

  TQZ_Result SendCommand(std::string& text);
  int GetPendingCmdsCount() const;
  void GetReport(TGetReportItem& request);

  uint32_t GetBufferAmount() const;
  uint32_t GetTransmitBufferAmount() const;
  uint8_t GetUserID() const;
  uint8_t GetDevType() const;
  int64_t GetSerialNumber() const;
  bool IsFileDevice() const;

  bool StartTcpServer(int& port);
  bool StopTcpServer();
  std::string GetTcpServerError() const;
  void TcpReportLog(const std::string& text, int logType);

  void ResetPhaseData();

  int LogId() const { return FLogId; }
  const std::string& ErrorMessage() const { return FErrorMessage; }
  bool FileDataLoopForEver() const { return FileDataLoopForEver_; }

 private:
  void ResetDataPerSecondCounters();

  std::string FOutputPath;
  int32_t FLogId = -1;
  TQZ_ReportDevice* FActualDevice = nullptr;
  int32_t FNSZ = 1;
  bool FLowLevelLog = false;
  bool FReportLog = false;
  std::string FErrorMessage;
  TFormatSettings FFormatSettings;
  bool FileDataLoopForEver_ = false;
};
