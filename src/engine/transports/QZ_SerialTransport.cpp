// Serial line: a terminal device ("/dev/ttyUSB0", "/dev/serial/by-id/...", a
// pseudo-terminal), or a port of the local device list by its name. Last in
// the table: it also answers for names that no transport took, which makes it
// the place where a counter plugged in after the list was made is found.

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "devices/QZ_LocalDevice.h"
#include "devices/QZ_SerialDevice.h"
#include "engine/transports/QZ_TransportDescriptors.h"

namespace {

bool SerialRecognises(const std::string& /*port*/) { return true; }

// A character device; whether it is a terminal the opening tells.
bool IsCharacterDevice(const std::string& port) {
  struct stat st {};
  return !port.empty() && ::stat(port.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

TQZ_Opened SerialOpen(const TQZ_OpenRequest& r) {
  if (IsCharacterDevice(r.Port)) return {std::make_unique<TQZ_SerialDevice>(r.LogId, r.Port), QZ_No_Err, {}};
  TQZ_LocalPort port;
  TQZ_Opened refused;
  if (!QZ_FindLocalPort(r, port, refused)) return refused;
  // A counter on USB the list did not know when the transport was chosen.
  if (port.Kind == TQZ_LocalPortKind::Usb) return QZ_UsbTransport.Open(r);
  return {std::make_unique<TQZ_SerialDevice>(r.LogId, port.Path), QZ_No_Err, {}};
}

constexpr TQZ_DeviceKind kSerialDevices[] = {
    {QZ_Serial, TQZ_Framing::SerialHandshake, TQZ_CommandPath::Handshake, TQZ_ReportForm::CounterReport,
     false, nullptr},
};

}  // namespace

constexpr TQZ_Transport QZ_SerialTransport = {
    .Name = "Serial line",
    .Recognises = SerialRecognises,
    .Open = SerialOpen,
    .Devices = kSerialDevices,
    .LocalCounter = true,
};
