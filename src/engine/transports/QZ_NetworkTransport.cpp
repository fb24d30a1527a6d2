// Network counter: "<ip>[:<our data port>]".

#include <cstdint>
#include <string>

#include "devices/QZ_NetworkDevice.h"
#include "engine/transports/QZ_TransportDescriptors.h"
#include "foundation/QZ_Utils.h"

namespace {

bool NetworkRecognises(const std::string& port) { return IsIPv4Address(port); }

TQZ_Opened NetworkOpen(const TQZ_OpenRequest& r) {
  uint32_t serverPort = 0;
  if (!r.Rest.empty() && !TryStrToUInt(r.Rest, 65535, serverPort))
    return QZ_FormatError("Invalid connection string: ");
  auto device = std::make_unique<TQZ_NetworkDevice>(r.LogId, r.Port);
  device->SetServerPort(static_cast<uint16_t>(serverPort));
  // Shown until the port is open: the counter may take seconds to answer.
  ShowSplash("Connecting to " + r.Port + (r.Rest.empty() ? "" : ":" + r.Rest) + ". Please wait...");
  return {std::move(device), QZ_No_Err, {}, true};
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
    // A counter that is lost reconnects by itself: reading goes on.
    .MayReturn = true,
    .CloseNote = "Disconnecting from network device. Please wait...",
};
