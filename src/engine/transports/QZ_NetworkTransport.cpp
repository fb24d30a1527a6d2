// Network counter: "<ip>[:<port>]".

#include <cstdint>
#include <string>

#include "engine/transports/QZ_TransportDescriptors.h"
#include "foundation/QZ_Utils.h"

namespace {

bool NetworkRecognises(const std::string& port) { return IsIPv4Address(port); }

TQZ_Opened NetworkOpen(const TQZ_OpenRequest& r) {
  uint32_t serverPort = 0;
  if (!r.Rest.empty() && !TryStrToUInt(r.Rest, 65535, serverPort))
    return QZ_FormatError("Invalid connection string: ");
  ShowSplash("Connecting to " + r.Port + (r.Rest.empty() ? "" : ":" + r.Rest) + ". Please wait...");
  HideSplash();
  return QZ_Refused(r, QZ_Err_ConnectFailed, "No connection to network device");
}

constexpr TQZ_DeviceKind kNetworkDevices[] = {
    {QZ_Remote, TQZ_Framing::BinaryFrames, TQZ_CommandPath::Write, TQZ_ReportForm::CounterReport, true,
     nullptr},
};

}  // namespace

constexpr TQZ_Transport QZ_NetworkTransport = {
    .Name = "Network counter",
    .Recognises = NetworkRecognises,
    .Open = NetworkOpen,
    .Devices = kNetworkDevices,
    .WorkerFed = true,
    .CloseNote = "Disconnecting from network device. Please wait...",
};
