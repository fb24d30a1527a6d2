// Bluetooth: "BLUE:" anywhere in the string.

#include <string>

#include "engine/transports/QZ_TransportDescriptors.h"
#include "foundation/QZ_Utils.h"

namespace {

// Searches for "BLUE:" in any case and at any position, fixes the port to upper-case "BLUE:" and
// keeps the rest as the whole string minus those five characters; for example "com3 blue:AA" gives
// Rest "com3 AA".
bool BluetoothTakeWhole(const std::string& connection, TConnectionParts& parts) {
  const size_t blue = UpperAscii(connection).find("BLUE:");
  if (blue == std::string::npos) return false;
  parts.Port = "BLUE:";
  parts.Rest = connection;
  parts.Rest.erase(blue, 5);
  return true;
}

// Only the exact upper-case text that BluetoothTakeWhole sets matches.
bool BluetoothRecognises(const std::string& port) { return port == "BLUE:"; }

constexpr TQZ_DeviceKind kBluetoothDevices[] = {
    {QZ_Bluetooth, TQZ_Framing::BinaryFrames, TQZ_CommandPath::Write, TQZ_ReportForm::CounterReport, true,
     nullptr},
};

}  // namespace

constexpr TQZ_Transport QZ_BluetoothTransport = {
    .Name = "Bluetooth",
    .TakeWhole = BluetoothTakeWhole,
    .Recognises = BluetoothRecognises,
    .Open = QZ_NoDeviceFound,  // not built in yet
    .Devices = kBluetoothDevices,
    .Paced = true,
};
