// USB counters (CDC, HID): the kernel's device names of their interfaces.

#include <string>

#include "engine/transports/QZ_TransportDescriptors.h"

namespace {

bool UsbRecognises(const std::string& port) {
  return port.starts_with("/dev/ttyACM") || port.starts_with("/dev/hidraw");
}

constexpr TQZ_DeviceKind kUsbDevices[] = {
    {QZ_HID, TQZ_Framing::BinaryFrames, TQZ_CommandPath::Write, TQZ_ReportForm::CounterReport, true, nullptr},
    {QZ_CDC, TQZ_Framing::BinaryFrames, TQZ_CommandPath::Write, TQZ_ReportForm::CounterReport, true, nullptr},
};

}  // namespace

constexpr TQZ_Transport QZ_UsbTransport = {
    .Name = "USB",
    .Recognises = UsbRecognises,
    .Open = QZ_NoDeviceFound,  // not built in yet
    .Devices = kUsbDevices,
    .MayReturn = true,
};
