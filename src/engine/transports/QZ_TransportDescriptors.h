#pragma once
// The transports' descriptors, one file each in this folder, and the refusals
// they share. Only those files and the table (engine/QZ_Transports.cpp)
// include this: nothing else knows a transport by name.

#include <string>

#include <vector>

#include "devices/QZ_LocalDevice.h"
#include "engine/QZ_Transports.h"
#include "foundation/LogUnit.h"

// In the order of the table.
extern const TQZ_Transport QZ_CanTransport;
extern const TQZ_Transport QZ_DataReceiverTransport;
extern const TQZ_Transport QZ_SimulTransport;
extern const TQZ_Transport QZ_NetworkTransport;
extern const TQZ_Transport QZ_UsbTransport;
extern const TQZ_Transport QZ_FileReplayTransport;
extern const TQZ_Transport QZ_BluetoothTransport;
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

// The local port a request names: the whole name first ("USB: 1A2B3C4D", a
// nickname "Lab:2"), then the port part. False, with the lookup's refusal in
// `refused`, when the list has no such port.
inline bool QZ_FindLocalPort(const TQZ_OpenRequest& r, TQZ_LocalPort& port, TQZ_Opened& refused) {
  std::vector<std::string> names{r.Port};
  if (!r.Rest.empty()) names.insert(names.begin(), r.Port + ":" + r.Rest);
  std::string message;
  if (TQZ_LocalDeviceList::Instance().Find(names, port, message)) return true;
  LogIt(r.LogId, "TSourceItem.OpenConnection: " + r.Port + " -> " + message);
  refused = {nullptr, QZ_DeviceNotFound, message};
  return false;
}
