/*
 * Implements the transport-independent part of a device. The constructor makes a receive ring
 * buffer tied to the receive event and a separate tools buffer. The read and peek methods drain
 * the receive buffer through TryWithWait, so a miss first runs the subclass's close check and, in
 * blocking mode, waits once for the event. The error code, system error and message are set
 * together under one mutex from any thread. Raw received bytes can be appended to a file between
 * StartBinaryRecording and StopBinaryRecording, and the destructor stops any recording.
 */
#include "devices/QZ_BaseDevice.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "foundation/LogUnit.h"

namespace {

const char* BoolText(bool b) { return b ? "True" : "False"; }

}  // namespace

// Only the receive buffer is given FReceiveEvent, so writing into it can wake a blocked reader;
// the tools buffer gets none because ToolsRead never waits.
TQZ_BaseDevice::TQZ_BaseDevice(int logId)
    : FLogId(logId),
      FReceiveBuffer(std::make_unique<TCircularBuffer>(logId, true, &FReceiveEvent)),
      FToolsBuffer(std::make_unique<TCircularBuffer>(logId, true, nullptr)) {}

// Closes any recording file still open, so the FILE handle does not outlive the device.
TQZ_BaseDevice::~TQZ_BaseDevice() { StopBinaryRecording(); }

std::string TQZ_BaseDevice::DeviceTypeName(unsigned type) {
  // Indexed by the type value; a value past the twelve names gives its decimal text, e.g. 12 gives
  // "12".
  static constexpr const char* kNames[] = {
      "QZ_Serial",    "QZ_HID",       "QZ_CDC",        "QZ_Remote",
      "QZ_BinFile",   "QZ_TxtFile",   "QZ_RawFile",    "QZ_CAN_Razar",
      "QZ_TCP_Device", "QZ_TCP_Archive", "QZ_Bluetooth", "QZ_Simul"};
  if (type < std::size(kNames)) return kNames[type];
  return std::to_string(type);
}

// --- virtual operations -------------------------------------------------------

uint32_t TQZ_BaseDevice::BufferAmount() const { return FReceiveBuffer->Amount(); }

void TQZ_BaseDevice::SetReceivedSec(uint32_t value) { FReceivedSec = value; }

uint32_t TQZ_BaseDevice::SerialNumberValue() const { return FSerialNumberValue; }

void TQZ_BaseDevice::SetLowLevelLog(bool on) { FLowLevelLog = on; }

uint32_t TQZ_BaseDevice::PendingCmdsCount() const { return 0; }

void TQZ_BaseDevice::SetBlockingIO(bool on) {
  // The reader decides its wait strategy at open; switching under it would
  // change the timing of a running report thread.
  if (!FPortIsOpened) FBlockingIO = on;
}

// All three parts are reset under the error lock, so a reader of the message never sees a cleared
// code next to a stale text.
void TQZ_BaseDevice::QuitError() {
  std::lock_guard lock(FErrorLock);
  FErrorCode = QZ_No_Err;
  FSystemLastError = 0;
  FErrorMessage.clear();
}

std::string TQZ_BaseDevice::DeviceRead(uint32_t n) {
  // Lengths wrap modulo 256: 300 becomes 44, and 256 becomes 0, which returns empty without
  // touching the buffer.
  n %= 256;
  if (n == 0) return {};
  std::string s;
  // An empty result counts as a miss and leaves the buffer as it was, so the retry after the
  // receive event can still take all n bytes.
  TryWithWait([&] {
    s = FReceiveBuffer->ReadAnsiString(n);
    return !s.empty();
  });
  return s;  // bytes and text share the one-char-per-byte form
}

std::string TQZ_BaseDevice::ToolsRead(uint32_t n) {
  // Clamps n to what is buffered, so asking for more than is held returns the rest; e.g. 255 with
  // 10 bytes held reads 10.
  const uint32_t amount = FToolsBuffer->Amount();
  return FToolsBuffer->ReadAnsiString(n < amount ? n : amount);
}

bool TQZ_BaseDevice::ConfirmPeekedData(uint32_t n) { return FReceiveBuffer->ConfirmPeekedData(n); }

bool TQZ_BaseDevice::PeekChar(uint8_t& c) {
  return TryWithWait([&] { return FReceiveBuffer->PeekChar(c); });
}

std::string TQZ_BaseDevice::PeekData(uint32_t n) {
  std::string s;
  // A zero length returns at once, so it triggers no close check and no wait.
  if (n == 0) return s;
  TryWithWait([&] {
    s = FReceiveBuffer->PeekAnsiString(n);
    return !s.empty();
  });
  return s;
}

bool TQZ_BaseDevice::PeekInto(uint8_t* dst, uint32_t n) {
  return TryWithWait([&] { return FReceiveBuffer->PeekInto(dst, n); });
}

// Compares identity only: two distinct objects are never equal here, whatever their paths.
bool TQZ_BaseDevice::IsEqual(const TQZ_BaseDevice* other) const { return other == this; }

// --- reading --------------------------------------------------------------------

bool TQZ_BaseDevice::WaitReceiveEvent() {
  // A failing wait becomes QZ_System_Err with the OS code and is logged; the false result makes
  // TryWithWait give up as on a time-out.
  try {
    return FReceiveEvent.WaitFor(kReceiveWaitMs);
  } catch (const std::system_error& e) {
    SetSystemError(static_cast<uint32_t>(e.code().value()), "WaitReceiveEvent: WaitEvent failed");
    LogIt(FLogId, "###################   " + ErrorMessage() + "  #####################");
    return false;
  }
}

std::string TQZ_BaseDevice::ToolsReadAll() {
  std::string all;
  // Takes 255-byte pieces until one comes back empty and joins them.
  for (std::string piece; !(piece = ToolsRead(kMaxReadLen)).empty();) all += piece;
  return all;
}

bool TQZ_BaseDevice::PortIsOpened() const {
  return FPortIsOpened || FReceiveBuffer->Amount() > 0;
}

bool TQZ_BaseDevice::ReceiveBufferCleared() { return FReceiveBuffer->BufferCleared(); }

// --- identity -----------------------------------------------------------------

std::string TQZ_BaseDevice::COMName() const {
  // Searches the whole path, so "/dev/ttyCOM3" gives "COM3"; a path without "COM" gives empty.
  const size_t p = FDevicePath.find("COM");
  return p == std::string::npos ? std::string() : FDevicePath.substr(p);
}

void TQZ_BaseDevice::SetUserID(uint8_t id) { FUserID = (id >= 1 && id <= 4) ? id : QZ_NoUserID; }

void TQZ_BaseDevice::SetCFUserID(uint8_t id) {
  LogIt(FLogId, fmt::format("BaseDevice.SetCFUserID old={}, new={}", FCFuserID.load(), id));
  FCFuserID = id;
}

void TQZ_BaseDevice::SetContextTool(bool value) {
  // An unchanged value returns early, with no log and no port cycle.
  if (value == FContextTool) return;
  LogIt(FLogId, fmt::format("ContextTool: old={}, new={}", BoolText(FContextTool), BoolText(value)));
  // The open state is sampled before ClosePort clears it. Only a port that was open is reopened,
  // now with the new mode, and the reopen's error text is not passed on.
  const bool wasOpen = FPortIsOpened;
  ClosePort();
  FContextTool = value;
  if (wasOpen) {
    std::string message;
    OpenPort(message);
  }
}

void TQZ_BaseDevice::SetDemoData(bool value) {
  // Only a real change clears the buffer; the flag is stored in either case.
  if (value != FDemoData) {
    LogIt(FLogId, "Wechsel reale Daten - Demodaten, lösche Empfangspuffer");
    FReceiveBuffer->Clear();
  }
  FDemoData = value;
}

// --- errors ---------------------------------------------------------------------

std::string TQZ_BaseDevice::ErrorMessage() const {
  std::lock_guard lock(FErrorLock);
  return FErrorMessage;
}

void TQZ_BaseDevice::SetError(TQZ_Result code, std::string_view message) {
  std::lock_guard lock(FErrorLock);
  FErrorMessage.assign(message);
  FErrorCode = code;
}

void TQZ_BaseDevice::SetSystemError(uint32_t code, std::string_view text) {
  // Example: text "open" and code 13 give "open: (13)=" followed by the system's message for 13.
  SetSystemErrorText(code, text, std::system_category().message(static_cast<int>(code)));
}

void TQZ_BaseDevice::SetSystemErrorText(uint32_t code, std::string_view text,
                                        std::string_view description) {
  std::lock_guard lock(FErrorLock);
  FSystemLastError = code;
  FErrorMessage = fmt::format("{}: ({})={}", text, code, description);
  FErrorCode = QZ_System_Err;
}

void TQZ_BaseDevice::SetLastSystemError(std::string_view text) {
  SetSystemError(static_cast<uint32_t>(errno), text);
}

// --- recording --------------------------------------------------------------------

bool TQZ_BaseDevice::StartBinaryRecording(const std::string& fileName) {
  // Starting again closes the previous file first; "ab" appends, so bytes already in that file are
  // kept.
  std::lock_guard lock(FRecordLock);
  if (FBinDataStream) std::fclose(FBinDataStream);
  FBinDataStream = std::fopen(fileName.c_str(), "ab");
  return FBinDataStream != nullptr;
}

void TQZ_BaseDevice::StopBinaryRecording() {
  std::lock_guard lock(FRecordLock);
  if (FBinDataStream) std::fclose(FBinDataStream);
  FBinDataStream = nullptr;
}

void TQZ_BaseDevice::SaveBinaryData(const void* bytes, size_t count) {
  std::lock_guard lock(FRecordLock);
  // Writes only while a file is open. The lock keeps a write from overlapping StopBinaryRecording
  // closing the stream.
  if (FBinDataStream && count > 0) std::fwrite(bytes, 1, count, FBinDataStream);
}
