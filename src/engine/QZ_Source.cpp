/*
 * Runs one connection: the device, the report reader over it, and an optional TCP server with its
 * archive. Opening goes PrepareConnection, then OpenPreparedPort, then FinishConnection; closing
 * goes DetachConnection, then CloseDetached. GetReport drains any packed sets, takes a report
 * through ProcessString, optionally archives it, and turns it into a line by the kind's report
 * form. Every form feeds the shared FHeader, FLastHeader and the time-stamp and measurement
 * counters. CheckDataPerSecondCounter compares those counters with the expected tables on each
 * time stamp it is called for.
 */
#include "engine/QZ_Source.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <typeinfo>

#include <fmt/format.h>

#include "devices/QZ_BaseDevice.h"
#include "devices/QZ_CounterInterface.h"
#include "devices/QZ_ReaderHooks.h"
#include "engine/QZ_EngineVersion.h"
#include "engine/QZ_GetReportItem.h"
#include "engine/QZ_Report.h"
#include "server/StoreData.h"
#include "server/QZ_TcpServer.h"
#include "foundation/QZ_Digits.h"

namespace {

// Expected measurements per time stamp (fast intervals) or time stamps per
// measurement (slow intervals), by interval index 0..13.
constexpr uint32_t kExpected7016[14] = {100, 50, 20, 10, 5, 2, 1, 2, 5, 10, 20, 50, 100, 200};
// Index 3 here expects 100 measurements per time stamp (fast). Index 12 expects one measurement
// per 10 time stamps (slow).
constexpr uint32_t kExpected7015[14] = {1000, 500, 200, 100, 50, 20, 10, 5, 2, 1, 2, 5, 10, 20};
// Last fast interval index with each kind of time stamp.
constexpr int kLastFast7016 = 6;
constexpr int kLastFast7015 = 9;

// Bytes past the end read as 0, so short reports give zero fields instead of reading out of range.
uint8_t B(const std::string& r, size_t i) {
  return i < r.size() ? static_cast<uint8_t>(r[i]) : 0;
}

// Big-endian: the bytes 00 00 01 2C give 300.
uint32_t Be32(const std::string& r, size_t at) {
  return static_cast<uint32_t>(B(r, at)) << 24 | static_cast<uint32_t>(B(r, at + 1)) << 16 |
         static_cast<uint32_t>(B(r, at + 2)) << 8 | B(r, at + 3);
}

// "; $" and the payload bytes [from, from+n) in hex.
void HexField(std::string& s, const std::string& r, size_t from, size_t n, const char* lead = "; $") {
  // Each byte is appended as two hex digits. Bytes past the end come out as 00 because of B.
  s += lead;
  for (size_t i = 0; i < n; ++i) QZ_AppendHex(s, B(r, from + i), 2);
}

// Trimmed text after the two code bytes. It is empty when there is no payload.
std::string TrimmedPayload(const std::string& r) {
  return TrimText(r.size() > 2 ? r.substr(2) : std::string());
}

// Shared by every instance. It reaches a device only when SetActualDevice installs it, so changing
// it leaves an installed device's pacing as it was.
std::atomic<bool> gReplayPaced{true};

}  // namespace

void TSourceItem::SetReplayPaced(bool on) { gReplayPaced = on; }
bool TSourceItem::ReplayPaced() { return gReplayPaced; }

TSourceItem::TSourceItem() {
  FLogId = LogNewId();
  FOutputPath = ExePath();
  FFormatSettings = ProcessFormatSettings();
  LogSetSaveEnabled(FLogId, true);
  LogSetSavePath(FLogId, FOutputPath);
}

TSourceItem::~TSourceItem() {
  // The live pointer is cleared first, so TcpReportLog never reaches a server being destroyed. The
  // reader goes before FDevice because it holds the device's raw pointer.
  FTcpServerLive = nullptr;
  FTcpServer.reset();
  FActualDevice.reset();
  FDevice.reset();
}

std::string TSourceItem::SetOutputPath(const std::string& path) {
  std::string p = path;
  // One trailing separator is dropped and '/' appended, so "logs\\" and "logs/" both become
  // "logs/".
  if (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  p.push_back('/');
  try {
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    if (ec) throw std::runtime_error(ec.message());
    // A test file is created and removed to show the directory is writable. On any failure the old
    // path stays and a message is returned; success returns an empty string.
    const std::string test = p + "test.txt";
    FILE* f = std::fopen(test.c_str(), "wb");
    if (f) std::fclose(f);
    if (!f || std::remove(test.c_str()) != 0) {
      LogIt(FLogId, "TSourceItem.SetOutputPath: path invalid " + p);
      return "Invalid path: " + p;
    }
  } catch (const std::exception& e) {
    LogException(FLogId, "TSourceItem.SetOutputPath(" + p + ") failed", &e);
    return "Invalid path(" + p + "): " + e.what();
  }
  FOutputPath = p;
  LogSetSavePath(FLogId, FOutputPath);
  return {};
}

std::string TSourceItem::SetDebugLog(bool on, const std::string& id) {
  if (on) {
    LogSetFileName(FLogId, FOutputPath + "QZ_DLL_LOG_" + id + ".txt");
    if (LogIsEnabled(FLogId)) LogIt(FLogId, std::string("QZ-DLL Version: ") + GetEngineVersion());
  } else {
    // An empty file name turns the file log off. The log's error message is returned either way.
    LogSetFileName(FLogId, "");
  }
  return LogGetErrorMsg(FLogId);
}

std::string TSourceItem::GetDebugFilename() const { return LogGetFileName(FLogId); }

void TSourceItem::SetDebugLimit(TLogLimitType type, uint32_t size) {
  LogSetLimit(FLogId, type, size);
}

void TSourceItem::SetLowLevelLog(bool v) {
  FLowLevelLog = v;
  if (FDevice) FDevice->SetLowLevelLog(v);
}

void TSourceItem::SetReportLog(bool v) {
  FReportLog = v;
  if (FActualDevice) FActualDevice->LogReport = v;
}

// ---------------------------------------------------------------------------
bool TSourceItem::SplitConnectionString(const std::string& connection, TConnectionParts& parts) {
  const bool ok = QZ_SplitConnectionString(connection, parts, FLogId);
  // Taken even when splitting fails. PrepareConnection passes it to the transport, and
  // CheckDataPerSecondCounter reads it.
  FileDataLoopForEver_ = parts.LoopForEver;
  return ok;
}

TQZ_Result TSourceItem::OpenConnection(uint8_t userId, const std::string& port,
                                       const std::string& watchList, int contextMode,
                                       bool blocking, const std::string& rest) {
  (void)watchList;
  (void)contextMode;
  // Each step's result feeds the next. FinishConnection also handles a null device from
  // preparation and a failed open.
  TQZ_Opened prepared = PrepareConnection(userId, port, blocking, rest);
  std::string message;
  const bool opened = OpenPreparedPort(prepared, message);
  return FinishConnection(std::move(prepared), opened, message);
}

TQZ_Opened TSourceItem::PrepareConnection(uint8_t userId, const std::string& port, bool blocking,
                                          const std::string& rest) {
  FRequestedUserId = userId;
  ResetDataPerSecondCounters();
  FErrorMessage.clear();

  const TQZ_Transport& transport = QZ_TransportForPort(port);
  // The transport is chosen from the port string. A null Device here carries its own code and
  // message to FinishConnection.
  TQZ_Opened opened = transport.Open(TQZ_OpenRequest{FLogId, userId, port, rest, FileDataLoopForEver_});
  if (!opened.Device) return opened;
  // A kind no reader takes is refused here rather than opened to say nothing.
  if (const TQZ_DeviceKind* kind = QZ_DeviceKindOf(opened.Device->DevType());
      kind && kind->Framing == TQZ_Framing::None) {
    if (opened.SplashShown) HideSplash();
    LogIt(FLogId, std::string("TSourceItem.OpenConnection failed: ") + kind->Refusal);
    // The device just opened is dropped. The caller gets QZ_DLL_internalError with the kind's
    // refusal text.
    return {nullptr, QZ_DLL_internalError, kind->Refusal};
  }
  opened.Device->SetBlockingIO(blocking);
  opened.Device->SetUserID(userId);
  return opened;
}

bool TSourceItem::OpenPreparedPort(TQZ_Opened& prepared, std::string& message) {
  if (!prepared.Device) return false;
  const bool ok = prepared.Device->OpenPort(message);
  if (prepared.SplashShown) HideSplash();
  // Cleared so the splash is hidden only once.
  prepared.SplashShown = false;
  return ok;
}

TQZ_Result TSourceItem::FinishConnection(TQZ_Opened prepared, bool opened, const std::string& message) {
  if (!prepared.Device) {
    FErrorMessage = std::move(prepared.Message);
    return prepared.Code;
  }
  std::unique_ptr<TQZ_BaseDevice> device = std::move(prepared.Device);
  if (!opened) {
    const TQZ_Result result = device->ErrorCode();
    FErrorMessage = message.empty() ? device->ErrorMessage() : message;
    LogIt(FLogId, "TSourceItem.OpenConnection failed: " + FErrorMessage);
    // Opening failed, so a device code of QZ_No_Err is turned into QZ_System_Err; the caller never
    // sees success.
    return result == QZ_No_Err ? QZ_System_Err : result;
  }
  SetActualDevice(std::move(device), false);
  // Only transports marked LocalCounter run the user check. It reads reports, and any it keeps is
  // delivered by the first GetReport.
  if (FTransport && FTransport->LocalCounter) {
    const TQZ_Result users = CheckTooManyUsers();
    if (users != QZ_No_Err) {
      // The port is given back: another user has the counter, or it failed.
      FDevice->ClosePort();
      // freeOld true with no device frees the counter's device and clears the transport, kind and
      // pacing.
      SetActualDevice(nullptr, true);
      ResetPhaseData();
      return users;
    }
  }
  ResetPhaseData();
  LogIt(FLogId, "TSourceItem.OpenConnection END");
  return QZ_No_Err;
}

// The reader is always dropped first. The old device is freed when freeOld is set or a new device
// replaces it. With a null device and freeOld false, FDevice stays, but no reader remains.
void TSourceItem::SetActualDevice(std::unique_ptr<TQZ_BaseDevice> device, bool freeOld) {
  LogIt(FLogId, device ? "SetActualDevice " + TQZ_BaseDevice::DeviceTypeName(device->DevType())
                       : std::string("SetActualDevice nil"));
  FActualDevice.reset();
  if (FDevice && (freeOld || device)) {
    if (freeOld)
      LogIt(FLogId, "SetActualDevice free old device=" +
                        TQZ_BaseDevice::DeviceTypeName(FDevice->DevType()));
    FDevice.reset();
    FTransport = nullptr;
    FKind = nullptr;
    FPacing = nullptr;
  }
  if (!device) return;
  FDevice = std::move(device);
  FTransport = QZ_TransportOfDevice(FDevice->DevType());
  FKind = QZ_DeviceKindOf(FDevice->DevType());
  // Pacing exists only for devices that implement TQZ_ReplayPacing. It is given the current
  // process-wide setting.
  FPacing = dynamic_cast<TQZ_ReplayPacing*>(FDevice.get());
  if (FPacing) FPacing->SetPaced(gReplayPaced);
  FDevice->SetLowLevelLog(FLowLevelLog);
  // The reader holds FDevice's raw pointer, so every path resets the reader before the device.
  FActualDevice = std::make_unique<TQZ_ReportDevice>(FDevice.get());
  FActualDevice->LogReport = FReportLog;
}

void TSourceItem::CloseConnection() { CloseDetached(DetachConnection()); }

// Clears this object's fields and hands back the device, close note and log id. CloseDetached then
// closes the port using only those, with the splash shown around ClosePort when a note exists.
TSourceItem::TDetached TSourceItem::DetachConnection() {
  if (!FDevice) return {};
  LogIt(FLogId, "TSourceItem.CloseConnection");
  TDetached d{nullptr, FTransport ? FTransport->CloseNote : nullptr, FLogId};
  LogIt(FLogId, "SetActualDevice nil");
  FActualDevice.reset();  // the reader goes before its device
  d.Device = std::move(FDevice);
  FTransport = nullptr;
  FKind = nullptr;
  FPacing = nullptr;
  return d;
}

void TSourceItem::CloseDetached(TDetached detached) {
  if (!detached.Device) return;
  if (detached.Note) ShowSplash(detached.Note);
  detached.Device->ClosePort();
  if (detached.Note) HideSplash();
  LogIt(detached.LogId, "SetActualDevice free old device=" + TQZ_BaseDevice::DeviceTypeName(detached.Device->DevType()));
  detached.Device.reset();
}

TQZ_Result TSourceItem::SendCommand(std::string& text) {
  // A command needs a reader, a device and an open port. Otherwise the hex of the command goes
  // back in text with QZ_CmdIgnored.
  if (!FActualDevice || !FDevice || !FDevice->PortIsOpened()) {
    text = "SendCommand: No connection, Cmd ignored " + AnsiToHex(text);
    LogIt(FLogId, "TSourceItem." + text);
    return QZ_CmdIgnored;
  }
  return FActualDevice->SendCommand(text);
}

int TSourceItem::GetPendingCmdsCount() const {
  return FActualDevice ? static_cast<int>(FActualDevice->PendingCmdsCount()) : 0;
}

uint32_t TSourceItem::GetBufferAmount() const { return FDevice ? FDevice->BufferAmount() : 0; }
void TSourceItem::WakeReader() {
  if (FDevice) FDevice->WakeReader();
}
uint32_t TSourceItem::GetTransmitBufferAmount() const {
  return FDevice ? FDevice->CFBufferAmount() : 0;
}
// 255 and -1 are what callers get when no device is set.
uint8_t TSourceItem::GetUserID() const { return FDevice ? FDevice->UserID() : 255; }
uint8_t TSourceItem::GetDevType() const { return FDevice ? FDevice->DevType() : 255; }
int64_t TSourceItem::GetSerialNumber() const {
  return FDevice ? static_cast<int64_t>(FDevice->SerialNumberValue()) : -1;
}
// A replay of another instance's archive ends as a recording does.
bool TSourceItem::IsFileDevice() const {
  return FDevice && ((FTransport && FTransport->Replays) || FDevice->DevType() == QZ_TCP_Archive);
}

bool TSourceItem::IsWorkerFed() const { return FDevice && FTransport && FTransport->WorkerFed; }

bool TSourceItem::StartTcpServer(int& port, const std::string& address) {
  // An out-of-range port becomes 0. On success the port is overwritten with the one the server
  // reports.
  if (port < 0 || port > 65535) port = 0;
  if (!FTcpServer) {
    FTcpServer = std::make_unique<TQZ_TcpServer>(FLogId);
    // Created once and kept across stop and start. Later archive changes reach it through
    // EnableArchive and SetArchivePath.
    if (!FArchivePath.empty()) FTcpServer->SetStorageRoot(FArchivePath);
    FTcpServer->SetStorageEnabled(FArchiveEnabled);
    FTcpServerLive = FTcpServer.get();
  }
  const bool ok = FTcpServer->StartServer(static_cast<uint16_t>(port), address);
  if (ok) port = FTcpServer->Port();
  return ok;
}

void TSourceItem::EnableArchive(bool on) {
  LogIt(FLogId, std::string("TSourceItem.EnableArchive ") + (on ? "True" : "False"));
  FArchiveEnabled = on;
  if (FTcpServer) FTcpServer->SetStorageEnabled(on);
}

std::string TSourceItem::SetArchivePath(const std::string& path) {
  FArchivePath = path;
  // The path is kept even without a server, so a later StartTcpServer applies it.
  return FTcpServer ? FTcpServer->SetStorageRoot(path) : std::string();
}

bool TSourceItem::StopTcpServer() { return FTcpServer ? FTcpServer->StopServer() : true; }

std::string TSourceItem::GetTcpServerError() const {
  return FTcpServer ? FTcpServer->ErrorMessage() : std::string();
}

void TSourceItem::TcpReportLog(const std::string& text, int logType) {
  // Reads the live pointer once, so the call sees either a server or none.
  if (TQZ_TcpServer* server = FTcpServerLive) server->TakeLogData(text, logType);
}

void TSourceItem::ResetPhaseData() {
  // Clears packed sets, both phase trackers, the archive form's wraps and the rate counters, so a
  // new connection starts with no carried state.
  PackedString.clear();
  PackCount = 0;
  PackLen = 0;
  FPhase.Clear();
  FSimulPhase.Clear();
  FSimulArchiveForm.Reset();
  ResetTimestampDataCounter();
  LogIt(FLogId, "TSourceItem.ResetPhaseData -> Prüfung zurücksetzen");
}

// ---------------------------------------------------------------------------
// Supervision of the data rate
void TSourceItem::ResetDataPerSecondCounters() {
  dataPerSecondCounter = 0;
  ignoreDataPerSecondCounter = 0;
}

void TSourceItem::ResetTimestampDataCounter() {
  FFirstTimestampReceived = false;
  FFirstDataReceived = false;
  FTimestampCounter = 0;
  dataPerSecondCounter = 0;
  FFirstCheckDataPerSecondCounter = true;
}

bool TSourceItem::CountMeasurement() {
  // While a repeated second is being skipped, each measurement counts the ignore count down and is
  // reported as not counted.
  if (ignoreDataPerSecondCounter > 0) {
    if (--ignoreDataPerSecondCounter == 0) LogIt(FLogId, "### END ignore Data");
    return false;
  }
  if (!FFirstDataReceived) {
    FFirstDataReceived = true;
    LogIt(FLogId, "ProcessBinReport: FirstDataReceived");
  }
  // Measurements are counted only after the first time stamp, so a partial first second never
  // enters the check.
  if (FFirstTimestampReceived) ++dataPerSecondCounter;
  return true;
}

void TSourceItem::CountTimeStamp(uint32_t value) {
  // Time stamps are counted only once data has come. The measurement count of the ending second is
  // kept in the copy, then restarted.
  if (FFirstDataReceived) ++FTimestampCounter;
  if (!FFirstTimestampReceived) {
    FFirstTimestampReceived = true;
    LogIt(FLogId, "ProcessBinReport: FirstTimestampReceived");
  }
  FLastTimeStampValue = value;
  if (FDevice) FDevice->SetReceivedSec(value);
  // A 0x7016 header passes a factor of 10 to pacing, since those time stamps come in tenths. Any
  // other header passes 1.
  if (FPacing) FPacing->TimeStampRead(value, (FHeader & 0xFFFF) == 0x7016 ? 10 : 1);
  dataPerSecondCounter_copy = dataPerSecondCounter;
  dataPerSecondCounter = 0;
}

void TSourceItem::RepeatedSecond(uint16_t code, uint32_t value) {
  const uint32_t last = FDevice ? FDevice->ReceivedSec() : FLastTimeStampValue;
  // Only a time stamp equal to the last one starts skipping. The next dataPerSecondCounter
  // measurements are then dropped; with 50 counted since the last stamp, the next 50 go.
  if (value != last) return;
  // With nothing counted yet, the count saved at the last buffer clear is used instead.
  if (dataPerSecondCounter == 0) dataPerSecondCounter = dataPerSecondCounterReset;
  ignoreDataPerSecondCounter = dataPerSecondCounter;
  if (ignoreDataPerSecondCounter == 0) return;
  if (code == 0x7114)
    LogIt(FLogId, "### START ignore Data");
  else
    LogIt(FLogId, "### START ignore Data, ignoreDataPerSecondCounter=" +
                      std::to_string(ignoreDataPerSecondCounter));
}

// Runs only with both data and time stamps seen and the header at 0x7015 or 0x7016. Returns a
// warning line, or an empty string when all is as expected.
std::string TSourceItem::CheckDataPerSecondCounter() {
  const int code = FHeader & 0xFFFF;
  if (!FFirstDataReceived || !FFirstTimestampReceived || (code != 0x7015 && code != 0x7016)) {
    std::string h;
    QZ_AppendHex(h, static_cast<uint32_t>(code), 4);
    LogIt(FLogId, std::string("CheckDataPerSecondCounter KEINE Prüfung: FirstDataReceived=") +
                      (FFirstDataReceived ? "True" : "False") +
                      ", FirstTimestampReceived=" + (FFirstTimestampReceived ? "True" : "False") +
                      ", Header=" + h);
    return {};
  }
  const bool tenths = code == 0x7016;
  const int idx = QZ_ValueIndex(static_cast<uint32_t>(FDataHeader & 0xFFFF));
  std::string text;
  auto resetT = [&] {
    FTimestampCounter = 0;
    LogIt(FLogId, "CheckDataPerSecondCounter reset timestamp counter");
  };
  // Extended intervals have no expected counts: nothing to check.
  if ((FDataHeader & 0x10000) == 0 && idx <= 13) {
    const uint32_t n = tenths ? kExpected7016[idx] : kExpected7015[idx];
    const uint32_t c = dataPerSecondCounter_copy;
    const uint32_t T = FTimestampCounter;
    const bool fast = idx <= (tenths ? kLastFast7016 : kLastFast7015);
    // Fast intervals compare one second's count. For 0x7015 index 3, n is 100 and c 98, giving
    // "expected 100, found 98 -> measurement missing".
    if (fast) {
      if (c != n)
        text = "expected " + std::to_string(n) + ", found " + std::to_string(c) +
               (n < c ? " -> timestamp missing" : " -> measurement missing");
      resetT();
    } else {
      std::string time;
      if (tenths) {
        // Tenths below one second print as milliseconds: T 4 gives "400ms". T 25 gives "2" plus
        // the separator plus "5s".
        if (T < 10) {
          time = std::to_string(T * 100) + "ms";
        } else {
          // Tenths as seconds with the decimal separator of the report lines.
          time = std::to_string(T / 10);
          if (T % 10) time += std::string(1, FFormatSettings.DecimalSeparator) + std::to_string(T % 10);
          time += "s";
        }
      } else {
        time = std::to_string(T) + "s";
      }
      // Slow intervals expect no measurement until n stamps have passed, then exactly one. For
      // 0x7016 index 9 (n 10), T 10 with c 0 gives "expected 1, found 0 after 1s".
      if (T < n && c != 0) {
        text = "expected 0, found " + std::to_string(c) + " after " + time + " -> timestamp missing";
      } else if (T >= n && c != 1) {
        text = "expected 1, found " + std::to_string(c) + " after " + time +
               " -> measurement missing";
        resetT();
      }
      if (c == 1) resetT();
    }
  }
  if (!text.empty()) LogIt(FLogId, "CheckDataPerSecondCounter failed: " + text);

  // On the first check every error is dropped. The counters and flag are reset once the last
  // header is below 0x7000, but not for a looping file replay.
  if (FFirstCheckDataPerSecondCounter) {
    if (FLastHeader < 0x7000) {
      if (FileDataLoopForEver_ && IsFileDevice()) {
        LogIt(FLogId, "CheckDataPerSecondCounter: FileData with LoopForEver -> NO reset");
      } else {
        FTimestampCounter = 0;
        dataPerSecondCounter_copy = 0;
        FFirstCheckDataPerSecondCounter = false;
        LogIt(FLogId, "CheckDataPerSecondCounter reset FirstCheckFlag and counter");
      }
    }
    if (!text.empty()) {
      LogIt(FLogId, "CheckDataPerSecondCounter ignore error message");
      text.clear();
    }
  }
  // Elsewhere a 0x7015 never becomes FLastHeader. Only this check records it.
  if (code == 0x7015) FLastHeader = 0x7015;
  // The warning is QZ_Rep_DataRateWarning as four hex digits, then the text.
  return text.empty() ? std::string() : fmt::format("{:04X}: {}", QZ_Rep_DataRateWarning, text);
}

// ---------------------------------------------------------------------------
// Conversion of reports into lines
size_t TSourceItem::CheckHeader(const std::string& r, int valueSize, int& valueCount) {
  size_t payload = 2;
  FdasSindGepackteDaten = false;
  FHeader = (B(r, 0) << 8) | B(r, 1);
  // Packed form: first byte F0..FF, whose low nibble plus one is the set count, then the header
  // word, then equal-length sets. F2 with 21 bytes gives PackCount 3 and PackLen 7.
  if (B(r, 0) >= 0xF0 && r.size() >= 3) {
    FdasSindGepackteDaten = true;
    PackCount = (B(r, 0) & 0x0F) + 1;
    FHeader = (B(r, 1) << 8) | B(r, 2);
    PackedString = r.substr(3);
    PackLen = static_cast<int32_t>(PackedString.size()) / PackCount;
    payload = 3;
  }
  FdasSindMessdaten = IsMeasurementHeader(static_cast<uint16_t>(FHeader));
  valueCount = 0;
  if (FdasSindMessdaten) {
    if (FHeader & 0x8000) {
      // A set top bit reports lost data, so the rate check starts over.
      ResetTimestampDataCounter();
      LogIt(FLogId, "CheckHeader: Device reports lost data -> Prüfung zurücksetzen");
    }
    const size_t bytes = FdasSindGepackteDaten ? static_cast<size_t>(PackLen)
                                               : (r.size() > payload ? r.size() - payload : 0);
    // Any bytes short of a whole value are dropped by the division. More than QZ_ValueChannels
    // values are cut back.
    valueCount = static_cast<int>(bytes / static_cast<size_t>(valueSize));
    if (valueCount > QZ_ValueChannels) {
      LogError(FLogId, "Measured data too long, " + std::to_string(valueCount) +
                           " channels reported, truncated to 24 channels");
      valueCount = QZ_ValueChannels;
    }
    // The header without its lost-data bit. CheckDataPerSecondCounter takes the interval index
    // from it.
    FDataHeader = FHeader & 0x7FFF;
  }
  return payload;
}

void TSourceItem::AppendValues(std::string& line, uint32_t header, const uint8_t* v, int count) {
  const char sep = FFormatSettings.DecimalSeparator;
  // Bits 12..14 pick the value kind. Kinds 6 and 7 are written raw.
  switch ((header >> 12) & 7) {
    case 0:
    case 1:
      PhaseValues(line, v, count, header, FPhase, sep);
      break;
    case 2:
    case 3:
      FrequencyValues(line, v, count, header, sep);
      break;
    case 4:
    case 5:
      PhaseDiffValues(line, v, count, header, sep);
      break;
    default:
      RawValues(line, v, count);
      break;
  }
}

// Codes that read the same in counter reports and simulator records.
void TSourceItem::CommonCodeLine(uint16_t code, const std::string& r, std::string& line) {
  switch (code) {
    case 0x7000:
      line += ";";
      break;
    case 0x7015: {
      const uint32_t v = Be32(r, 2);
      line += "; " + std::to_string(v);
      CountTimeStamp(v);
      break;
    }
    case 0x7020:
      HexField(line, r, 2, 2);
      ResetTimestampDataCounter();
      LogIt(FLogId, "ProcessBinReport: Headerwechsel -> Prüfung zurücksetzen");
      break;
    case 0x7022:
      line += "; Buffer cleared";
      ResetTimestampDataCounter();
      LogIt(FLogId, "ProcessBinReport: Empfangspuffer gelöscht -> Prüfung zurücksetzen");
      break;
    case 0x7F23:
      line += "; Buffer cleared after buffer overflow";
      ResetTimestampDataCounter();
      LogIt(FLogId, "ProcessBinReport: Empfangspuffer gelöscht -> Prüfung zurücksetzen");
      break;
    case 0x7FFA:
      if (FRequestedUserId != 255) {
        // With a requested user id, the whole line is replaced by a user-in-use text.
        line = "$7FFA: UserID " + std::to_string(FRequestedUserId) + " already in use";
        break;
      }
      line += ": " + TrimmedPayload(r);
      break;
    default:
      line += ": " + TrimmedPayload(r);
      break;
  }
}

std::string TSourceItem::ProcessBinReport(const std::string& r) {
  int count = 0;
  const size_t payload = CheckHeader(r, QZ_CounterValueSize, count);
  std::string line;
  line.reserve(16 + 27 * static_cast<size_t>(count));
  if (FdasSindMessdaten) {
    if (!CountMeasurement()) {
      // A skipped measurement still uses up its packed set.
      if (FdasSindGepackteDaten && PackCount > 0) --PackCount;
      return {};
    }
    QZ_AppendHex(line, static_cast<uint32_t>(FHeader), 4);
    const uint8_t* values = reinterpret_cast<const uint8_t*>(r.data()) + payload;
    AppendValues(line, static_cast<uint32_t>(FHeader), values, count);
    if (FdasSindGepackteDaten) {
      --PackCount;
      // Later sets of the pack carry the header without its lost-data bit, so the reset happens
      // once.
      FHeader &= 0x7FFF;
    }
    FLastHeader = FHeader;
    return line;
  }

  const uint16_t code = static_cast<uint16_t>(FHeader);
  QZ_AppendHex(line, code, 4);
  const size_t n = r.size() > 2 ? r.size() - 2 : 0;
  switch (code) {
    case 0x7001: {
      const std::string p = r.substr(2);
      const size_t user = p.find("User");
      // Without "User" the whole text: a single-user counter's version stays readable.
      line += user == std::string::npos ? TrimText(p) : p.substr(0, user + 5);
      line += std::string(" / ") + GetEngineVersion();
      break;
    }
    case 0x7002:
      HexField(line, r, 2, 2);
      break;
    case 0x7003:
      line += "; Block done";
      break;
    case 0x7004:
      HexField(line, r, 2, 2);
      HexField(line, r, 4, 2, ", $");
      break;
    case 0x7005:
      HexField(line, r, 2, 3);
      break;
    case 0x7016: {
      const uint32_t v = Be32(r, 2);
      CountTimeStamp(v);
      // A whole second in tenths becomes a 0x7015 line: 1230 gives "7015; 123", which GetReport
      // then checks. Other tenths are checked here, giving the warning or "7000;".
      if (v % 10 == 0) {
        line = "7015; " + std::to_string(v / 10);
      } else {
        const std::string msg = CheckDataPerSecondCounter();
        line = msg.empty() ? "7000;" : msg;
      }
      break;
    }
    case 0x7021:
      // No line for this code.
      return {};
    case 0x7040:
      line = "7040; " + AnsiToHex(r.substr(2));
      break;
    case 0x7055:
      HexField(line, r, 2, 1);
      for (size_t i = 3; i < 17; i += 2) HexField(line, r, i, 2);
      break;
    case 0x7114:
    case 0x7115:
      // Only starts skipping on a repeated second. No line is given.
      RepeatedSecond(code, Be32(r, 2));
      return {};
    case 0x7900:
      line += NSZText(reinterpret_cast<const uint8_t*>(r.data()) + 2, n,
                      FFormatSettings.DecimalSeparator);
      break;
    case 0x79A0:
      HexField(line, r, 2, 1);
      HexField(line, r, 3, 2);
      HexField(line, r, 5, 4);
      HexField(line, r, 9, 4);
      break;
    case 0x7ADC:
      for (size_t i = 0; i < n; ++i) HexField(line, r, 2 + i, 1, " ");
      break;
    case 0x7ADD:
      HexField(line, r, 2, 4, " ");
      for (size_t i = 0; i < 6; ++i) HexField(line, r, 6 + 2 * i, 2, " ");
      break;
    case 0x7D1A:
      HexField(line, r, 2, 2);
      break;
    case 0x7E1A:
      HexField(line, r, 2, 1);
      HexField(line, r, 4, 1, "=$");
      HexField(line, r, 5, 2, ": $");
      HexField(line, r, 7, 2);
      HexField(line, r, 9, 2);
      HexField(line, r, 11, 2);
      break;
    case 0x7E1B:
      HexField(line, r, 2, 1);
      HexField(line, r, 3, 2);
      HexField(line, r, 5, 2);
      HexField(line, r, 7, 2);
      HexField(line, r, 10, 2);
      break;
    case 0x7F51:
      line += ": " + TrimmedPayload(r);
      ResetTimestampDataCounter();
      LogIt(FLogId, "ProcessBinReport: Re-Sync -> Prüfung zurücksetzen");
      break;
    default:
      CommonCodeLine(code, r, line);
      break;
  }
  // Not recorded for 0x7015; CheckDataPerSecondCounter records that one.
  if (FHeader != 0x7015) FLastHeader = FHeader;
  return line;
}

std::string TSourceItem::ProcessSimulReport(const std::string& r) {
  int count = 0;
  const size_t payload = CheckHeader(r, QZ_SimulValueSize, count);
  std::string line;
  if (FdasSindMessdaten) {
    // Simulator measurements use only the ignore countdown. They neither mark first data nor add
    // to the rate counter.
    if (ignoreDataPerSecondCounter > 0) {
      if (--ignoreDataPerSecondCounter == 0) LogIt(FLogId, "### END ignore Data");
      return {};
    }
    line.reserve(16 + 27 * static_cast<size_t>(count));
    QZ_AppendHex(line, static_cast<uint32_t>(FHeader), 4);
    SimulValues(line, reinterpret_cast<const uint8_t*>(r.data()) + payload, count,
                static_cast<uint32_t>(FHeader), FSimulPhase, FFormatSettings.DecimalSeparator);
    FLastHeader = FHeader;
    return line;
  }
  const uint16_t code = static_cast<uint16_t>(FHeader);
  QZ_AppendHex(line, code, 4);
  switch (code) {
    case 0x7001:
      line += TrimmedPayload(r) + " / " + GetEngineVersion();
      break;
    // The simulator sends these codes without content, so only the code is written.
    case 0x7002: case 0x7003: case 0x7004: case 0x7005: case 0x7016: case 0x7021:
    case 0x7040: case 0x7055: case 0x7114: case 0x7115: case 0x7900: case 0x79A0:
    case 0x7ADC: case 0x7ADD: case 0x7D1A: case 0x7E1A: case 0x7E1B:
      break;  // the simulator sends these without content
    default:
      CommonCodeLine(code, r, line);
      break;
  }
  if (FHeader != 0x7015) FLastHeader = FHeader;
  return line;
}

// Drops the set shown last and shows the next; at least two sets must remain. With PackLen 7 and
// 21 bytes, calls leave 14, then 7, and PackCount reaches 0.
std::string TSourceItem::NextPackedSet() {
  if (PackLen <= 0 || static_cast<int32_t>(PackedString.size()) < 2 * PackLen) {
    PackCount = 0;
    PackedString.clear();
    return {};
  }
  PackedString.erase(0, static_cast<size_t>(PackLen));
  --PackCount;
  FHeader &= 0x7FFF;
  // A skipped measurement still consumes its set.
  if (!CountMeasurement()) return {};
  std::string line;
  QZ_AppendHex(line, static_cast<uint32_t>(FHeader), 4);
  int count = PackLen / QZ_CounterValueSize;
  if (count > QZ_ValueChannels) count = QZ_ValueChannels;
  AppendValues(line, static_cast<uint32_t>(FHeader),
               reinterpret_cast<const uint8_t*>(PackedString.data()), count);
  FLastHeader = FHeader;
  return line;
}

void TSourceItem::ProcessTxtReport(const std::string& line) {
  if (line.size() < 4) return;
  uint32_t h = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = line[static_cast<size_t>(i)];
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : (c >= 'A' && c <= 'F')                   ? c - 'A' + 10
                  : (c >= 'a' && c <= 'f')                   ? c - 'a' + 10
                                                             : -1;
    // A non-hex character in the first four ends parsing. FHeader and the counters are left as
    // they were.
    if (d < 0) return;
    h = h << 4 | static_cast<uint32_t>(d);
  }
  FHeader = static_cast<int32_t>(h);
  // Text lines drive the same counters as binary reports, but no line is built from them.
  if (IsMeasurementHeader(static_cast<uint16_t>(h))) {
    if (h & 0x8000) {
      ResetTimestampDataCounter();
      LogIt(FLogId, "ProcessTxtReport: Device reports lost data -> Prüfung zurücksetzen");
    }
    FDataHeader = static_cast<int32_t>(h & 0x7FFF);
    CountMeasurement();
    LogIt(FLogId, "ProcessTxtReport: dataCounter=" + std::to_string(dataPerSecondCounter));
  } else if (h == 0x7015) {
    uint32_t v = 0;
    TryStrToUInt(TrimText(line.substr(5)), UINT32_MAX, v);
    CountTimeStamp(v);
    LogIt(FLogId, "ProcessTxtReport: timestampCounter=" + std::to_string(FTimestampCounter));
  } else if (h == 0x7020) {
    ResetTimestampDataCounter();
    LogIt(FLogId, "ProcessTxtReport: Headerwechsel -> Prüfung zurücksetzen");
  } else if (h == 0x7022 || h == 0x7F23) {
    ResetTimestampDataCounter();
    LogIt(FLogId, "ProcessTxtReport: Empfangspuffer gelöscht -> Prüfung zurücksetzen");
  } else if (h == 0x7F51) {
    ResetTimestampDataCounter();
    LogIt(FLogId, "ProcessTxtReport: Re-Sync -> Prüfung zurücksetzen");
  }
  if (FHeader != 0x7015) FLastHeader = FHeader;
}

// ---------------------------------------------------------------------------
// Reading
bool TSourceItem::DeviceMayReturn() const { return FDevice && FTransport && FTransport->MayReturn; }

void TSourceItem::ClosePortAfterError(const char* logText) {
  LogIt(FLogId, logText);
  if (FDevice) FDevice->ClosePort();
}

void TSourceItem::ProcessString(TQZ_ReportResult& read) {
  read.Report.clear();
  read.Error.clear();
  read.Code = QZ_No_Err;
  if (!FProcessStringReceived.empty()) {
    // A report kept by CheckTooManyUsers or by a buffer clear comes first. A kept ASCII message
    // comes next, and only then is the reader asked.
    read.Report.swap(FProcessStringReceived);
    LogIt(FLogId,
          "TMultiSession.ProcessString: ProcessStringReceived zurückmelden=" + AnsiToHex(read.Report));
    return;
  }
  if (!FProcessStringReceived_ASCII.empty()) {
    read.Report.swap(FProcessStringReceived_ASCII);
    read.Code = QZ_No_Err_ASCII;
    return;
  }
  // Lost data come as a report of their own, ahead of what was read.
  auto lossReport = [&](const char* code, const char* logText) {
    read.Code = QZ_No_Err;
    read.Error.clear();
    read.Report.assign(code, 2);
    LogIt(FLogId, logText);
  };
  // An overflow gives a single 7F23 line. The ring's read-once flag is taken so it does not add a
  // 7022 line later.
  const TQZ_Result r = FActualDevice->GetReport(read);
  if (r == QZ_Err_ReceiveBufferOverflow) {
    // The overflow is what cleared the buffer: one loss, one line.
    FDevice->ReceiveBufferCleared();
    lossReport("\x7F\x23", "               7F23 BufferCleared erzeugt");
    return;
  }
  if (r != QZ_No_Err) {
    // An error repeating the last message is dropped. The caller sees no error and an empty
    // report.
    if (read.Error == FLastDeviceErrorMessage) {
      read.Error.clear();
      read.Code = QZ_No_Err;
      return;
    }
    FLastDeviceErrorMessage = read.Error;
    return;
  }
  FLastDeviceErrorMessage.clear();
  // Both flags are read-once: read both, then decide.
  const bool ringCleared = FDevice->ReceiveBufferCleared();
  const bool serialCleared = FActualDevice->SerialBufferCleared();
  if (ringCleared || serialCleared) {
    LogIt(FLogId, "### Reset nach BufferCleared ###");
    // Saved for RepeatedSecond, which uses it when no count has come since.
    dataPerSecondCounterReset = dataPerSecondCounter;
    dataPerSecondCounter = 0;
    ignoreDataPerSecondCounter = 0;
    // The report just read is held back and returned by the next call, after the loss line.
    FProcessStringReceived.swap(read.Report);  // delivered after the loss
    if (FDevice->ErrorCode() == QZ_Err_ReceiveBufferOverflow) {
      // Cleared by an overflow whose error the reader has not taken yet: the
      // overflow's line stands for both.
      std::string message;
      FActualDevice->CheckDeviceError(message);
      lossReport("\x7F\x23", "               7F23 BufferCleared erzeugt");
      return;
    }
    lossReport("\x70\x22", "               7022 BufferCleared erzeugt");
  }
}

void TSourceItem::GetReport(TGetReportItem& request) {
  request.state = TGetReportItem::reqReading;
  request.report.clear();
  request.qzRes = QZ_No_Err;
  auto finish = [&](TQZ_Result r, std::string text) {
    // Every 0x7015 line triggers the rate check. A warning is held and returned on the next call
    // as an ASCII report.
    if (!text.empty() && text.rfind("7015;", 0) == 0) {
      const std::string msg = CheckDataPerSecondCounter();
      if (!msg.empty()) {
        FProcessStringReceived_ASCII = msg;
        LogIt(FLogId, "TMultiSession.GetReport - Fehlermeldung aufbewahren: " + msg);
      }
    }
    if (FReportLog && !text.empty()) LogIt(FLogId, text);
    // Only queues: subscribers never hold up the report thread.
    if (!text.empty())
      if (TQZ_TcpServer* server = FTcpServerLive) server->TakeDllData(text);
    request.report = std::move(text);
    request.qzRes = r;
    request.state = TGetReportItem::reqResultReady;
  };

  // A device that may return can still be read with its port closed.
  if (!FActualDevice || !FDevice || !(FDevice->PortIsOpened() || DeviceMayReturn())) {
    finish(QZ_No_Err, {});
    return;
  }
  // Remaining packed sets are given out before any new read.
  if (PackCount > 0) {
    finish(QZ_No_Err, NextPackedSet());
    return;
  }
  TQZ_ReportResult& read = FRead;
  try {
    ProcessString(read);
  } catch (const std::exception& e) {
    // Logged with the class name, then passed on to the caller.
    LogIt(FLogId, "Exception(" + ExceptionClassName(e) + ") nach ProcessString: " + e.what());
    throw;
  }
  const TQZ_Result r = read.Code;
  if (r == QZ_No_Err_ASCII) {
    finish(QZ_No_Err, read.Report);
    return;
  }
  if (r == QZ_No_Err) {
    std::string& raw = read.Report;
    // A device with no known kind is read as a counter.
    const TQZ_ReportForm form = FKind ? FKind->Form : TQZ_ReportForm::CounterReport;
    // The archive keeps the counter's binary reports as they came, and the
    // simulator's records in the counter's form.
    if (FArchiveEnabled && !raw.empty() &&
        (form == TQZ_ReportForm::CounterReport || form == TQZ_ReportForm::SimulRecord))
      if (TQZ_TcpServer* server = FTcpServerLive) {
        // The archive gets the report before it is turned into a line. Simulator records are
        // archived in the counter's form.
        const std::string body = form == TQZ_ReportForm::SimulRecord ? FSimulArchiveForm.Convert(raw) : raw;
        if (auto entry = QZ_ArchiveEntry(body)) server->ArchiveData(*entry);
      }
    if (raw.empty()) {
      finish(QZ_No_Err, {});
    } else if (form == TQZ_ReportForm::TextLine || form == TQZ_ReportForm::ServerLine) {
      if (form == TQZ_ReportForm::ServerLine)
        raw = ReplaceDecimalSeparator(raw, FFormatSettings.DecimalSeparator);
      ProcessTxtReport(raw);
      finish(QZ_No_Err, raw);
    } else if (form == TQZ_ReportForm::SimulRecord) {
      finish(QZ_No_Err, ProcessSimulReport(raw));
    } else {
      finish(QZ_No_Err, ProcessBinReport(raw));
    }
    return;
  }
  const std::string& error = read.Error;
  std::string msg = error;
  // Server down, write errors and hardware faults close the port. A lost device keeps it only when
  // it may return.
  switch (r) {
    case QZ_Err_ServerDown:
      msg = "No connection to server. Please check if server is running";
      ClosePortAfterError("### TMultiSession.GetReport: PortClosed because of ServerDownError");
      break;
    case QZ_WriteError:
      msg = "No connection to device. Port closed";
      ClosePortAfterError("### TMultiSession.GetReport: Port closed because of WriteError");
      break;
    case QZ_HardwareFault:
      msg = error + " Connection closed";
      ClosePortAfterError("### TMultiSession.GetReport: Port closed because of HardwareFault");
      break;
    case QZ_DeviceNotConnected:
      if (DeviceMayReturn()) {
        msg = "No connection to USB device. Please check connector";
        LogIt(FLogId, "### TMultiSession.GetReport: USB DeviceNotConnectedError -> try again");
      } else {
        msg = "No connection to device. Port closed";
        ClosePortAfterError(
            "### TMultiSession.GetReport: Port closed because of DeviceNotConnectedError");
      }
      break;
    default:
      break;
  }
  finish(r, msg);
}

TQZ_Result TSourceItem::CheckTooManyUsers() {
  // At most 3 reads when blocking or 100 otherwise, and no longer than 150 ms.
  const int attempts = FDevice && FDevice->BlockingIO() ? 3 : 100;
  // About a tenth of a second, also on a busy machine: the device's own
  // check for a counter that never sends counts from the opening, and the
  // look must end well before it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
  for (int i = 1; i <= attempts && std::chrono::steady_clock::now() < until; ++i) {
    LogIt(FLogId, "CheckTooManyUsers: CallCounter=" + std::to_string(i));
    TQZ_ReportResult read;
    ProcessString(read);
    const TQZ_Result r = read.Code;
    // This format error is skipped and does not end the check.
    if (r == QZ_Err_BadFormat && read.Error.find("unexpected end character received") != std::string::npos) {
      LogIt(FLogId, "CheckTooManyUsers: Formatfehler ignorieren");
      continue;
    }
    if (r != QZ_No_Err && r != QZ_No_Err_ASCII) {
      FErrorMessage = read.Error;
      LogIt(FLogId, "CheckTooManyUsers - Fehler aufgetreten: " + read.Error);
      return r;
    }
    const std::string& text = read.Report;
    // The report is lowercased before the too-many-users text is searched.
    if (LowerAscii(text).find(QZ_TooManyUsersText) != std::string::npos) {
      std::string code;
      QZ_AppendHex(code, (B(text, 0) << 8) | B(text, 1), 4);
      FErrorMessage = FRequestedUserId != 255
                          ? "UserID " + std::to_string(FRequestedUserId) + " already in use"
                          : code + ": " + text.substr(text.size() >= 2 ? 2 : text.size());
      LogIt(FLogId, "CheckTooManyUsers - Fehlermeldung eingetroffen: " + FErrorMessage);
      return QZ_TooManyUser;
    }
    if (!text.empty()) {
      // The first other report is kept and delivered by the first GetReport.
      FProcessStringReceived = text;
      LogIt(FLogId, "CheckTooManyUsers - Empfangsstring aufbewahren: " + AnsiToHex(text));
      return QZ_No_Err;
    }
    LogIt(FLogId, "CheckTooManyUsers - nichts empfangen");
    // Nothing came: wait a millisecond. Running out of attempts or time counts as success.
    usleep(1000);
  }
  return QZ_No_Err;
}
