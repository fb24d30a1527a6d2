// Serial line: any other port name ("COM3", "/dev/ttyUSB0").

#include <string>

#include "engine/transports/QZ_TransportDescriptors.h"

namespace {

// Last in the table: takes whatever no other transport took.
bool SerialRecognises(const std::string& /*port*/) { return true; }

constexpr TQZ_DeviceKind kSerialDevices[] = {
    {QZ_Serial, TQZ_Framing::SerialHandshake, TQZ_CommandPath::Handshake, TQZ_ReportForm::CounterReport,
     false, nullptr},
};

}  // namespace

constexpr TQZ_Transport QZ_SerialTransport = {
    .Name = "Serial line",
    .Recognises = SerialRecognises,
    .Open = QZ_NoDeviceFound,  // not built in yet
    .Devices = kSerialDevices,
};
