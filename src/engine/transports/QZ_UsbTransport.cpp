// USB counters (CDC, HID), found in the local device list by the name it
// lists them under: the nickname, or "USB: <serial number>" (which the
// connection string splits at its ':' into "USB" and the rest), or by the
// kernel's node ("/dev/ttyACM0", "/dev/hidraw1").

#include <memory>
#include <string>
#include <vector>

#include "devices/QZ_LocalDevice.h"
#include "devices/QZ_SerialDevice.h"
#include "devices/QZ_UsbDevice.h"
#include "devices/QZ_UsbIdentity.h"
#include "engine/transports/QZ_TransportDescriptors.h"

namespace {

bool ListedAsUsb(const std::string& name) {
  return TQZ_LocalDeviceList::Instance().ListedKind(name) == TQZ_LocalPortKind::Usb;
}

// A listed name may hold a ':' (a nickname "Lab:2"): taken whole, before the
// split, and ahead of a file of the same name. The list is asked as it
// stands (made once if there is none), so deciding a transport before each
// opening lists nothing anew.
bool UsbTakeWhole(const std::string& connection, TConnectionParts& parts) {
  if (!ListedAsUsb(connection)) return false;
  parts.Port = connection;
  return true;
}

bool UsbRecognises(const std::string& port) {
  return port == "USB" || port.starts_with("/dev/ttyACM") || port.starts_with("/dev/hidraw") ||
         ListedAsUsb(port);
}

TQZ_Opened UsbOpen(const TQZ_OpenRequest& r) {
  TQZ_LocalPort port;
  TQZ_Opened refused;
  if (!QZ_FindLocalPort(r, port, refused)) return refused;
  // A node of the CDC-ACM driver that is no counter of ours: a serial port.
  if (port.Kind == TQZ_LocalPortKind::Serial)
    return {std::make_unique<TQZ_SerialDevice>(r.LogId, port.Path), QZ_No_Err, {}};
  LogIt(r.LogId, "TSourceItem.OpenConnection: " + r.Port + " -> " + port.Description());
  if (!QZ_UsbIsValidState(port.Usb)) return QZ_Refused(r, QZ_System_Err, QZ_UsbInvalidStateText);
  return {std::make_unique<TQZ_UsbDevice>(r.LogId, port.Usb), QZ_No_Err, {}};
}

constexpr TQZ_DeviceKind kUsbDevices[] = {
    {QZ_HID, TQZ_Framing::BinaryFrames, TQZ_CommandPath::Write, TQZ_ReportForm::CounterReport, true, nullptr},
    {QZ_CDC, TQZ_Framing::BinaryFrames, TQZ_CommandPath::Write, TQZ_ReportForm::CounterReport, true, nullptr},
};

}  // namespace

constexpr TQZ_Transport QZ_UsbTransport = {
    .Name = "USB",
    .TakeWhole = UsbTakeWhole,
    .Recognises = UsbRecognises,
    .Open = UsbOpen,
    .Devices = kUsbDevices,
    .WorkerFed = true,
    .MayReturn = true,
    .LocalCounter = true,
};
