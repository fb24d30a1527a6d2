// TCP data receiver: "TCP:<ip>:<port>", "ARCHIVE:<ip>:<port> <start>[;<end>]".

#include <cstdint>
#include <string>

#include "engine/transports/QZ_TransportDescriptors.h"
#include "server/QZ_TcpDevice.h"
#include "foundation/QZ_Utils.h"

namespace {

// The port text includes the address ("TCP:<ip>"), so only its prefix is compared, ignoring case.
bool TcpRecognises(const std::string& port) {
  const std::string upper = UpperAscii(port);
  return upper.starts_with("TCP:") || upper.starts_with("ARCHIVE:");
}

// "TCP:<address>" without a port: taken whole, so that it is refused as such
// rather than split at its only ':' into a port name "TCP".
bool TcpTakeWhole(const std::string& connection, TConnectionParts& parts) {
  if (!UpperAscii(connection).starts_with("TCP:") || connection.find(':', 4) != std::string::npos) return false;
  parts.Port = connection;
  return true;
}

TQZ_Opened TcpOpen(const TQZ_OpenRequest& r) {
  const bool archive = UpperAscii(r.Port).starts_with("ARCHIVE:");
  // The address is the port text after its prefix. Rest holds the TCP port, and for an archive
  // also a blank and then "<start>[;<end>]".
  const std::string address = r.Port.substr(archive ? 8 : 4);
  std::string portText = r.Rest;
  double start = 0;
  double end = 0;
  if (archive) {
    const size_t blank = r.Rest.find(' ');
    if (blank == std::string::npos) return QZ_FormatError("TCP-Archive StartTime missing: ");
    portText = r.Rest.substr(0, blank);
    // The time text is trimmed and split at its first ';'. When there is none, substr(0, npos)
    // uses the whole text as the start time and end stays 0.
    const std::string times = TrimText(r.Rest.substr(blank + 1));
    const size_t semi = times.find(';');
    try {
      start = ArchiveTimeToDateTime(times.substr(0, semi));
    } catch (const EConvertError&) {
      // When the start time is bad and the address is not IPv4, the address error is reported
      // first.
      if (!IsIPv4Address(address)) return QZ_FormatError("Invalid TCP-Server address: ");
      return QZ_FormatError("Invalid TCP-Archive StartTime: ");
    }
    if (semi != std::string::npos) {
      try {
        end = ArchiveTimeToDateTime(times.substr(semi + 1));
      } catch (const EConvertError&) {
        return QZ_FormatError("Invalid TCP-Archive EndTime: ");
      }
    }
  }
  uint32_t tcpPort = 0;
  // A plain TCP connection with a valid IPv4 address but no port (as TcpTakeWhole produces) gets
  // its own message. An archive with an empty port falls through to the address error below.
  if (!archive && IsIPv4Address(address) && portText.empty())
    return QZ_FormatError("TCP-Server port missing (TCP:<address>:<port>): ");
  // The limit of 65535 keeps the uint16_t casts below lossless.
  if (!IsIPv4Address(address) || !TryStrToUInt(portText, 65535, tcpPort))
    return QZ_FormatError("Invalid TCP-Server address: ");
  // The splash message is shown before the device is created.
  ShowSplash((archive ? "Connecting to TCP-Archiv " : "Connecting to TCP-Server ") + address + ":" +
             portText + ". Please wait...");
  if (archive)
    return {TQZ_TcpDevice::CreateArchive(r.LogId, address, static_cast<uint16_t>(tcpPort), start, end), QZ_No_Err,
            {}, true};
  return {std::make_unique<TQZ_TcpDevice>(r.LogId, address, static_cast<uint16_t>(tcpPort)), QZ_No_Err, {}, true};
}

constexpr TQZ_DeviceKind kTcpDevices[] = {
    {QZ_TCP_Device, TQZ_Framing::ServerRecords, TQZ_CommandPath::Write, TQZ_ReportForm::ServerLine, false,
     nullptr},
    {QZ_TCP_Archive, TQZ_Framing::ArchiveRecords, TQZ_CommandPath::Write, TQZ_ReportForm::CounterReport,
     false, nullptr},
};

}  // namespace

constexpr TQZ_Transport QZ_DataReceiverTransport = {
    .Name = "TCP data receiver",
    .TakeWhole = TcpTakeWhole,
    .Recognises = TcpRecognises,
    .Open = TcpOpen,
    .Devices = kTcpDevices,
    .WorkerFed = true,
    .CloseNote = "Disconnecting from remote server. Please wait...",
};
