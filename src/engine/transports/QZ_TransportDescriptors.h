#pragma once
// The transports' descriptors, one file each in this folder, and the refusals
// they share. Only those files and the table (engine/QZ_Transports.cpp)
// include this: nothing else knows a transport by name.

#include <string>

#include "engine/QZ_Transports.h"
#include "foundation/LogUnit.h"

// In the order of the table.
extern const TQZ_Transport QZ_CanTransport;
extern const TQZ_Transport QZ_DataReceiverTransport;
extern const TQZ_Transport QZ_SimulTransport;
extern const TQZ_Transport QZ_NetworkTransport;
extern const TQZ_Transport QZ_FileReplayTransport;
extern const TQZ_Transport QZ_BluetoothTransport;
extern const TQZ_Transport QZ_UsbTransport;
extern const TQZ_Transport QZ_SerialTransport;

// A connection string that does not fit the transport's rules.
inline TQZ_Opened QZ_FormatError(const char* message) { return {nullptr, QZ_Err_BadFormat, message}; }

inline TQZ_Opened QZ_Refused(const TQZ_OpenRequest& r, TQZ_Result code, const char* message) {
  LogIt(r.LogId, std::string("TSourceItem.OpenConnection: ") + message);
  return {nullptr, code, message};
}

// What the search for local counters and recordings answers while no such
// transport is built in.
inline TQZ_Opened QZ_NoDeviceFound(const TQZ_OpenRequest& r) {
  constexpr const char* kMessage = "No Q+Z Devices found";
  LogIt(r.LogId, "TSourceItem.OpenConnection: " + r.Port + " -> " + kMessage);
  return {nullptr, QZ_DeviceNotFound, kMessage};
}
