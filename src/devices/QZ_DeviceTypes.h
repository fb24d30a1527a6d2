#pragma once
// The device types. Devices, the counter's start command and the transport
// table (engine/QZ_Transports) all name them, so they stand apart from the
// device base.

#include <cstdint>

// Transport of a device; the ordinal is the stored value.
enum TQZ_DeviceType : uint8_t {
  QZ_Serial = 0,
  QZ_HID,
  QZ_CDC,
  QZ_Remote,
  QZ_BinFile,
  QZ_TxtFile,
  QZ_RawFile,
  QZ_CAN_Razar,
  QZ_TCP_Device,
  QZ_TCP_Archive,
  QZ_Bluetooth,
  QZ_Simul,
};
