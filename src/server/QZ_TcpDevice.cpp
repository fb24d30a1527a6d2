/*
 * Treats a data-server connection as a device. A TCP receiver delivers incoming data through
 * ReceiverCallBack. That callback frames each server line as a length-prefixed record, or in
 * archive mode writes the data unframed, into the receive buffer. Receiver errors are copied into
 * the device's error state by TakeReceiverError, CheckDeviceClosed and the callback, and
 * TakeReceiverError also clears them at the receiver. Commands are never sent to the server;
 * DeviceWrite only logs them.
 */
#include "server/QZ_TcpDevice.h"

#include <fmt/format.h>

#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"
#include "foundation/Statistics.h"

TQZ_TcpDevice::TQZ_TcpDevice(int logId, const std::string& ip, uint16_t port) : TQZ_BaseDevice(logId) {
  FDevType = QZ_TCP_Device;
  FDevicePath = ip + ":" + std::to_string(port);
  FHasCommandList = true;
  // The receiver's callback captures this, which is why the destructor ends the receiver first.
  FReceiver = std::make_unique<TQZ_TcpReceiver>(
      logId, [this](const std::string& data) { ReceiverCallBack(data); }, ip, port);
}

std::unique_ptr<TQZ_TcpDevice> TQZ_TcpDevice::CreateArchive(int logId, const std::string& ip, uint16_t port,
                                                           double start, double end) {
  auto d = std::make_unique<TQZ_TcpDevice>(logId, ip, port);
  d->FDevType = QZ_TCP_Archive;
  d->FStartTime = start;
  d->FEndTime = end;
  // Archive data is written unframed in ReceiverCallBack.
  d->FReceiveBuffer->SetNoEOL();
  return d;
}

TQZ_TcpDevice::~TQZ_TcpDevice() {
  // The receiver's threads call back into this device: they end first, while
  // the receiver and the buffers they use still stand.
  FReceiver->Shutdown();
  FReceiver.reset();
}

std::string TQZ_TcpDevice::ToString() const { return DeviceTypeName(FDevType) + ": Receiver=" + FReceiver->ToString(); }

// Frame: 0x01, the line length in decimal, 0x02, then the line, so "abc" becomes 0x01 '3' 0x02
// "abc", six bytes.
std::string TQZ_TcpDevice::ServerRecord(const std::string& line) {
  std::string r;
  r.reserve(line.size() + 8);
  r.push_back('\x01');
  r += std::to_string(line.size());
  r.push_back('\x02');
  r += line;
  return r;
}

void TQZ_TcpDevice::SetLowLevelLog(bool on) {
  TQZ_BaseDevice::SetLowLevelLog(on);
  FReceiver->SetLowLevelLog(on);
}

bool TQZ_TcpDevice::OpenPort(std::string& errorMessage) {
  LogIt(FLogId, "### Open " + ToString() + (FBlockingIO ? " (BlockingIO)" : "") + " ###");
  FCFuserID = QZ_NoUserID;
  FCFBufferAmount = 0;
  // Archive mode passes a function giving the buffer's free space, which the receiver uses to
  // limit each delivery.
  const bool opened = FDevType == QZ_TCP_Archive
                          ? FReceiver->OpenArchive(FStartTime, FEndTime,
                                                   [this] { return FReceiveBuffer->AvailableSpace(); })
                          : FReceiver->OpenPort({});
  if (opened) {
    FPortIsOpened = true;
    return true;
  }
  SetError(FReceiver->ErrorCode(), FReceiver->ErrorMessage());
  errorMessage = ErrorMessage();
  return false;
}

void TQZ_TcpDevice::ClosePort() {
  // The port counts as closed whatever the receiver reports.
  if (!FReceiver->ClosePort()) TakeReceiverError();
  FPortIsOpened = false;
}

bool TQZ_TcpDevice::DeviceWrite(const std::string& data) {
  // Nothing reaches the server, but the true return lets callers carry on.
  LogError(FLogId, "TcpDevice do not send cmd to TCP server: " + AnsiToHex(data));
  return true;
}

void TQZ_TcpDevice::TakeReceiverError() {
  const TQZ_Result code = FReceiver->ErrorCode();
  if (code == QZ_No_Err) return;
  SetError(code, FReceiver->ErrorMessage());
  // Clearing the error at the receiver keeps the same error from being taken twice.
  FReceiver->QuitError();
}

bool TQZ_TcpDevice::CheckDeviceClosed() {
  if (!FPortIsOpened) return true;
  if (FReceiver->CheckDataTransferInterrupted()) {
    LogIt(FLogId, "TQZ_TcpDevice.CheckDeviceClosed: close connection");
    // Code and text are read before ClosePort, which may take and clear the receiver's error.
    const TQZ_Result code = FReceiver->ErrorCode();
    const std::string message = FReceiver->ErrorMessage();
    ClosePort();
    if (code != QZ_No_Err) SetError(code, message);
    return true;
  }
  TakeReceiverError();
  return false;
}

void TQZ_TcpDevice::ReceiverCallBack(const std::string& data) {
  // Empty data carries no payload, only a chance to pick up the receiver's error state.
  if (data.empty()) {
    const TQZ_Result code = FReceiver->ErrorCode();
    if (code != QZ_No_Err) {
      SetError(code, FReceiver->ErrorMessage());
      LogIt(FLogId, fmt::format("TcpDevice.ReceiverCallBack ({}): {}", ResultName(code), ErrorMessage()));
    }
    return;
  }
  if (FDevType == QZ_TCP_Archive) {
    // The receiver hands no more than there is room for.
    if (!FReceiveBuffer->WriteAnsiString(data)) {
      // In archive mode an overflow leaves the buffer as it is.
      SetError(QZ_Err_ReceiveBufferOverflow, kOverflowText);
      LogError(FLogId, kOverflowText);
    }
    GlobalStatistic().AddBytesReceived(static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()));
    return;
  }
  const std::string record = ServerRecord(data);
  if (!FReceiveBuffer->WriteAnsiString(record)) {
    SetError(QZ_Err_ReceiveBufferOverflow, kOverflowText);
    LogError(FLogId, kOverflowText);
    // On overflow the buffer is cleared and this record written again, so the newest record is
    // kept.
    FReceiveBuffer->Clear();
    FReceiveBuffer->WriteAnsiString(record);
  }
  // Counts both the framed size and the payload size.
  GlobalStatistic().AddBytesReceived(static_cast<uint32_t>(record.size()), static_cast<uint32_t>(data.size()));
}
