#pragma once
// One measurement source of the engine: parses its connection string, opens
// the matching device behind a report reader, turns reports into report lines
// (with the per-second supervision of the data rate) and forwards commands.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/QZ_ProcessReport.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_DllCommon.h"
#include "foundation/QZ_Utils.h"

class TSourceItem;
class TQZ_ReportDevice;
class TQZ_BaseDevice;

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

  // False for an invalid string (format error). Also takes the endless-replay flag.
  bool SplitConnectionString(const std::string& connection, TConnectionParts& parts);
  TQZ_Result OpenConnection(uint8_t userId, const std::string& port, const std::string& watchList,
                            int contextMode, bool blocking, const std::string& rest);
  void CloseConnection();
  // Attaches a device (or none) behind a new reader; the source owns it from here.
  void SetActualDevice(std::unique_ptr<TQZ_BaseDevice> device, bool freeOld);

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
  TQZ_BaseDevice* Device() const { return FDevice.get(); }
  TQZ_ReportDevice* Reader() const { return FActualDevice.get(); }

  // --- report processing (public for the tests of the conversion) -----------
  // One raw report (two bytes code or header, then the payload) into a line.
  std::string ProcessBinReport(const std::string& report);
  std::string ProcessSimulReport(const std::string& report);
  void ProcessTxtReport(const std::string& line);
  // Message of the per-second check; empty when fine.
  std::string CheckDataPerSecondCounter();
  TQZ_Result CheckTooManyUsers();
  // Decimal separator of report lines.
  char DecimalSeparator() const { return FFormatSettings.DecimalSeparator; }
  void SetDecimalSeparator(char c) { FFormatSettings.DecimalSeparator = c; }

 private:
  TQZ_Result ProcessString(std::string& text);
  // Payload offset after the header; sets FHeader and the packed state.
  size_t CheckHeader(const std::string& report, int valueSize, int& valueCount);
  // Ignore rule and data counting of a measurement; false: drop it.
  bool CountMeasurement();
  void CountTimeStamp(uint32_t value);
  void RepeatedSecond(uint16_t code, uint32_t value);
  void ResetTimestampDataCounter();
  void ResetDataPerSecondCounters();
  std::string NextPackedSet();
  void CommonCodeLine(uint16_t code, const std::string& r, std::string& line);
  void AppendValues(std::string& line, uint32_t header, const uint8_t* values, int count);
  bool IsUsbDevice() const;
  void ClosePortAfterError(const char* logText);

  std::string FOutputPath;
  int32_t FLogId = -1;
  std::unique_ptr<TQZ_BaseDevice> FDevice;
  std::unique_ptr<TQZ_ReportDevice> FActualDevice;
  bool FLowLevelLog = false;
  bool FReportLog = false;
  std::string FErrorMessage;
  TFormatSettings FFormatSettings;
  std::string FProcessStringReceived;
  std::string FProcessStringReceived_ASCII;
  std::string FLastDeviceErrorMessage;
  uint8_t FRequestedUserId = 255;

  // Processing state.
  int32_t FHeader = 0;
  int32_t FLastHeader = 0x10000;
  int32_t FDataHeader = 0x10000;
  bool FdasSindGepackteDaten = false;
  bool FdasSindMessdaten = false;
  bool FFirstTimestampReceived = false;
  uint32_t FTimestampCounter = 0;
  bool FFirstDataReceived = false;
  bool FFirstCheckDataPerSecondCounter = true;
  std::string PackedString;
  int32_t PackCount = 0;
  int32_t PackLen = 0;
  TPhaseUnwrap FPhase;
  uint32_t ignoreDataPerSecondCounter = 0;
  uint32_t dataPerSecondCounter = 0;
  uint32_t dataPerSecondCounter_copy = 0;
  uint32_t dataPerSecondCounterReset = 0;
  uint32_t FLastTimeStampValue = 0;

  bool FileDataLoopForEver_ = false;
};
