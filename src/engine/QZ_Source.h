#pragma once
// One measurement source of the engine: parses its connection string, opens
// the device of the transport that takes it (engine/QZ_Transports) behind a
// report reader, turns reports into report lines (with the per-second
// supervision of the data rate) and forwards commands.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/QZ_ProcessReport.h"
#include "engine/QZ_ReaderCore.h"
#include "engine/QZ_SimulCounterForm.h"
#include "engine/QZ_Transports.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_DllCommon.h"
#include "foundation/QZ_Utils.h"

struct TGetReportItem;
class TQZ_ReportDevice;
class TQZ_BaseDevice;
class TQZ_ReplayPacing;
class TQZ_TcpServer;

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

  // Opening and closing in steps, so that the engine's call lock need not be
  // held while a device waits for its counter (a network counter's requests
  // take seconds): the first and last step under the lock, the port's own
  // open or close in between, without it and without touching the source.
  //
  // The device the string names, not opened yet, or the refusal.
  TQZ_Opened PrepareConnection(uint8_t userId, const std::string& port, bool blocking, const std::string& rest);
  // Opens the port of a prepared device; false with the message.
  static bool OpenPreparedPort(TQZ_Opened& prepared, std::string& message);
  // Takes the prepared device, opened or not, into the source.
  TQZ_Result FinishConnection(TQZ_Opened prepared, bool opened, const std::string& message);
  // Takes the device out of the source; CloseDetached closes it.
  struct TDetached {
    std::unique_ptr<TQZ_BaseDevice> Device;
    const char* Note = nullptr;  // shown while it closes
    int LogId = -1;
  };
  TDetached DetachConnection();
  static void CloseDetached(TDetached detached);
  // Attaches a device (or none) behind a new reader; the source owns it from here.
  void SetActualDevice(std::unique_ptr<TQZ_BaseDevice> device, bool freeOld);

  TQZ_Result SendCommand(std::string& text);
  int GetPendingCmdsCount() const;
  void GetReport(TGetReportItem& request);

  uint32_t GetBufferAmount() const;
  // A read waiting for data on the device returns at once.
  void WakeReader();
  uint32_t GetTransmitBufferAmount() const;
  uint8_t GetUserID() const;
  uint8_t GetDevType() const;
  int64_t GetSerialNumber() const;
  bool IsFileDevice() const;
  // A worker thread feeds the open device: reports come in bursts.
  bool IsWorkerFed() const;

  // address: empty for every interface (see TQZ_TcpServer::StartServer).
  bool StartTcpServer(int& port, const std::string& address);
  // The archive of the local data server: off when the source is made. The
  // switch and the root folder go to the server now, or when it is made.
  void EnableArchive(bool on);
  bool ArchiveEnabled() const { return FArchiveEnabled; }
  // The archive's root folder (empty: the user's data folder); an error text,
  // empty when taken.
  std::string SetArchivePath(const std::string& path);
  bool StopTcpServer();
  std::string GetTcpServerError() const;
  void TcpReportLog(const std::string& text, int logType);

  void ResetPhaseData();

  // Process-wide: recordings replay at the pace of their time stamps (the
  // default), or as fast as they can be read. Taken when a file is opened.
  static void SetReplayPaced(bool on);
  static bool ReplayPaced();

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
  // The next raw report into read: one held back, a line the supervision left
  // (QZ_No_Err_ASCII), the report standing for lost data, or the reader's.
  void ProcessString(TQZ_ReportResult& read);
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
  bool DeviceMayReturn() const;
  void ClosePortAfterError(const char* logText);

  std::string FOutputPath;
  int32_t FLogId = -1;
  std::unique_ptr<TQZ_BaseDevice> FDevice;
  std::unique_ptr<TQZ_ReportDevice> FActualDevice;
  // The device's transport and kind (null for a device type no transport makes).
  const TQZ_Transport* FTransport = nullptr;
  const TQZ_DeviceKind* FKind = nullptr;
  // The device, when it replays at the recording's pace (told of every time stamp).
  TQZ_ReplayPacing* FPacing = nullptr;
  TQZ_ReportResult FRead;  // the report thread's, kept for its room
  bool FLowLevelLog = false;
  bool FReportLog = false;
  std::string FErrorMessage;
  TFormatSettings FFormatSettings;
  std::string FProcessStringReceived;
  std::string FProcessStringReceived_ASCII;
  std::string FLastDeviceErrorMessage;
  uint8_t FRequestedUserId = 255;
  // Made on the first start and kept until the source goes, so the report
  // thread can read the pointer without a lock.
  std::unique_ptr<TQZ_TcpServer> FTcpServer;
  std::atomic<bool> FArchiveEnabled{false};
  std::string FArchivePath;
  std::atomic<TQZ_TcpServer*> FTcpServerLive{nullptr};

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
  TPhaseUnwrap FSimulPhase;  // the simulator's records wrap differently
  TQZ_SimulCounterForm FSimulArchiveForm;  // simulator records as the archive keeps them
  uint32_t ignoreDataPerSecondCounter = 0;
  uint32_t dataPerSecondCounter = 0;
  uint32_t dataPerSecondCounter_copy = 0;
  uint32_t dataPerSecondCounterReset = 0;
  uint32_t FLastTimeStampValue = 0;

  bool FileDataLoopForEver_ = false;
};
