#pragma once
// Another instance's data as a device: live ("TCP:<ip>:<port>"), a data
// receiver (server/QZ_TcpReceiver.h) whose lines go into the receive buffer as
// server records (0x01, the length in decimal digits, 0x02, the line), which
// the report reader passes on unchanged; or an archive range
// ("ARCHIVE:<ip>:<port> <start>[;<end>]"), whose records' entries (a length
// byte and a report each) go into the receive buffer as they come. It takes
// no commands.

#include <memory>
#include <string>

#include "devices/QZ_BaseDevice.h"
#include "server/QZ_TcpReceiver.h"

class TQZ_TcpDevice final : public TQZ_BaseDevice {
 public:
  static constexpr const char* kOverflowText = "TcpDevice: Receive buffer overflow, buffer cleared";

  TQZ_TcpDevice(int logId, const std::string& ip, uint16_t port);
  // The archive from start to end (TDateTime, UTC; end 0: the start's hour only).
  static std::unique_ptr<TQZ_TcpDevice> CreateArchive(int logId, const std::string& ip, uint16_t port, double start,
                                                      double end);
  ~TQZ_TcpDevice() override;

  TQZ_TcpReceiver& Receiver() { return *FReceiver; }
  uint16_t DataPort() const { return FReceiver->DataPort(); }
  std::string DataServerIPAndPort() const { return FReceiver->DataServerIPAndPort(); }
  // "QZ_TCP_Device: Receiver=<receiver>"
  std::string ToString() const;

  // The receiver's periodic check: true (closed) when it gives up. Its
  // messages (an interruption, a reconnect that failed) become the device's.
  bool CheckDeviceClosed() override;
  void ClosePort() override;
  bool OpenPort(std::string& errorMessage) override;
  // Sends nothing: logged as an error, and taken as done.
  bool DeviceWrite(const std::string& data) override;
  void SetLowLevelLog(bool on) override;

  // The record a line becomes in the receive buffer.
  static std::string ServerRecord(const std::string& line);

 private:
  void ReceiverCallBack(const std::string& data);
  void TakeReceiverError();

  double FStartTime = 0;
  double FEndTime = 0;
  std::unique_ptr<TQZ_TcpReceiver> FReceiver;  // last: its threads call back into the device
};
