#include "engine/QZ_Transports.h"

#include <sys/stat.h>

#include <array>
#include <cctype>

#include "devices/QZ_Simulator.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"

namespace {

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool FileExists(const std::string& name) {
  struct stat st {};
  return !name.empty() && stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// --- refusals shared by the transports ------------------------------------------

// A connection string that does not fit the transport's rules.
TQZ_Opened FormatError(const char* message) { return {nullptr, QZ_Err_BadFormat, message}; }

TQZ_Opened Refused(const TQZ_OpenRequest& r, TQZ_Result code, const char* message) {
  LogIt(r.LogId, std::string("TSourceItem.OpenConnection: ") + message);
  return {nullptr, code, message};
}

// What the search for local counters and recordings answers while no such
// transport is built in.
TQZ_Opened NoDeviceFound(const TQZ_OpenRequest& r) {
  constexpr const char* kMessage = "No Q+Z Devices found";
  LogIt(r.LogId, "TSourceItem.OpenConnection: " + r.Port + " -> " + kMessage);
  return {nullptr, QZ_DeviceNotFound, kMessage};
}

// --- CAN: "CAN:RAZAR<hex address>[ CHANNEL<n>]" -----------------------------------

bool CanRecognises(const std::string& port) { return UpperAscii(port) == "CAN"; }

TQZ_Opened CanOpen(const TQZ_OpenRequest& r) {
  bool ok = UpperAscii(r.Rest.substr(0, 5)) == "RAZAR";
  if (ok) {
    const std::string tail = r.Rest.substr(5);
    const size_t ch = tail.find(" CHANNEL");
    const std::string addrText = tail.substr(0, ch);
    const std::string chanText = ch != std::string::npos ? tail.substr(ch + 8) : std::string();
    uint32_t chan = 0;
    ok = !addrText.empty() && addrText.size() <= 2 &&
         addrText.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos &&
         std::stoul(addrText, nullptr, 16) <= 0xF &&
         (ch == std::string::npos || TryStrToUInt(chanText, 3, chan));
  }
  if (!ok) return FormatError("Invalid CAN address: ");
  // No CAN adapter library is built into this engine yet.
  return Refused(r, QZ_CAN_Err, "Library libpcanbasic.so not loaded");
}

constexpr TQZ_DeviceKind kCanDevices[] = {
    {QZ_CAN_Razar, TQZ_Framing::BinaryFrames, TQZ_CommandPath::Write, TQZ_ReportForm::CounterReport, false,
     nullptr},
};

constexpr TQZ_Transport kCan = {
    .Name = "CAN", .Recognises = CanRecognises, .Open = CanOpen, .Devices = kCanDevices, .WorkerFed = true,
};

// --- TCP data receiver: "TCP:<ip>:<port>", "ARCHIVE:<ip>:<port> <start>[;<end>]" ----

bool TcpRecognises(const std::string& port) {
  const std::string upper = UpperAscii(port);
  return StartsWith(upper, "TCP:") || StartsWith(upper, "ARCHIVE:");
}

TQZ_Opened TcpOpen(const TQZ_OpenRequest& r) {
  const bool archive = StartsWith(UpperAscii(r.Port), "ARCHIVE:");
  const std::string address = r.Port.substr(archive ? 8 : 4);
  std::string portText = r.Rest;
  if (archive) {
    const size_t blank = r.Rest.find(' ');
    if (blank == std::string::npos) return FormatError("TCP-Archive StartTime missing: ");
    portText = r.Rest.substr(0, blank);
    const std::string times = TrimText(r.Rest.substr(blank + 1));
    const size_t semi = times.find(';');
    try {
      ArchiveTimeToDateTime(times.substr(0, semi));
    } catch (const EConvertError&) {
      if (!IsIPv4Address(address)) return FormatError("Invalid TCP-Server address: ");
      return FormatError("Invalid TCP-Archive StartTime: ");
    }
    if (semi != std::string::npos) {
      try {
        ArchiveTimeToDateTime(times.substr(semi + 1));
      } catch (const EConvertError&) {
        return FormatError("Invalid TCP-Archive EndTime: ");
      }
    }
  }
  uint32_t tcpPort = 0;
  if (!IsIPv4Address(address) || !TryStrToUInt(portText, 65535, tcpPort))
    return FormatError("Invalid TCP-Server address: ");
  ShowSplash((archive ? "Connecting to TCP-Archiv " : "Connecting to TCP-Server ") + address + ":" +
             portText + ". Please wait...");
  HideSplash();
  // The data receiver is not built into this engine yet: the server cannot be reached.
  return Refused(r, QZ_Err_ConnectFailed, "No connection to TCP-Server");
}

constexpr TQZ_DeviceKind kTcpDevices[] = {
    {QZ_TCP_Device, TQZ_Framing::ServerRecords, TQZ_CommandPath::Write, TQZ_ReportForm::ServerLine, false,
     nullptr},
    {QZ_TCP_Archive, TQZ_Framing::ArchiveRecords, TQZ_CommandPath::Write, TQZ_ReportForm::CounterReport,
     false, nullptr},
};

constexpr TQZ_Transport kTcpReceiver = {
    .Name = "TCP data receiver",
    .Recognises = TcpRecognises,
    .Open = TcpOpen,
    .Devices = kTcpDevices,
    .WorkerFed = true,
    .CloseNote = "Disconnecting from remote server. Please wait...",
};

// --- the simulator: "DemoData" --------------------------------------------------------

bool SimulRecognises(const std::string& port) { return port == "DemoData"; }

TQZ_Opened SimulOpen(const TQZ_OpenRequest& r) {
  return {std::make_unique<TQZ_SimulDevice>(r.LogId), QZ_No_Err, {}};
}

constexpr TQZ_DeviceKind kSimulDevices[] = {
    {QZ_Simul, TQZ_Framing::SimulRecords, TQZ_CommandPath::Write, TQZ_ReportForm::SimulRecord, false,
     nullptr},
};

constexpr TQZ_Transport kSimulator = {
    .Name = "Simulator", .Recognises = SimulRecognises, .Open = SimulOpen, .Devices = kSimulDevices,
    .WorkerFed = true, .SetUpBySession = true,
};

// --- network counter: "<ip>[:<port>]" ---------------------------------------------------

bool NetworkRecognises(const std::string& port) { return IsIPv4Address(port); }

TQZ_Opened NetworkOpen(const TQZ_OpenRequest& r) {
  uint32_t serverPort = 0;
  if (!r.Rest.empty() && !TryStrToUInt(r.Rest, 65535, serverPort))
    return FormatError("Invalid connection string: ");
  ShowSplash("Connecting to " + r.Port + (r.Rest.empty() ? "" : ":" + r.Rest) + ". Please wait...");
  HideSplash();
  return Refused(r, QZ_Err_ConnectFailed, "No connection to network device");
}

constexpr TQZ_DeviceKind kNetworkDevices[] = {
    {QZ_Remote, TQZ_Framing::BinaryFrames, TQZ_CommandPath::Write, TQZ_ReportForm::CounterReport, true,
     nullptr},
};

constexpr TQZ_Transport kNetworkCounter = {
    .Name = "Network counter",
    .Recognises = NetworkRecognises,
    .Open = NetworkOpen,
    .Devices = kNetworkDevices,
    .WorkerFed = true,
    .CloseNote = "Disconnecting from network device. Please wait...",
};

// --- file replay: the name of an existing file ------------------------------------------

bool FileTakeWhole(const std::string& connection, TConnectionParts& parts) {
  if (!FileExists(connection)) return false;
  parts.Port = connection;
  return true;
}

bool FileRecognises(const std::string& port) { return FileExists(port); }

constexpr TQZ_DeviceKind kFileDevices[] = {
    {QZ_BinFile, TQZ_Framing::BinaryFile, TQZ_CommandPath::Drop, TQZ_ReportForm::CounterReport, false,
     nullptr},
    {QZ_TxtFile, TQZ_Framing::TextLines, TQZ_CommandPath::Drop, TQZ_ReportForm::TextLine, false, nullptr},
    {QZ_RawFile, TQZ_Framing::None, TQZ_CommandPath::Drop, TQZ_ReportForm::CounterReport, false,
     "QZ_RawData.bin files cannot be replayed: no report reader for device type QZ_RawFile"},
};

constexpr TQZ_Transport kFileReplay = {
    .Name = "File replay",
    .TakeWhole = FileTakeWhole,
    .Recognises = FileRecognises,
    .Open = NoDeviceFound,  // no file replay is built in yet
    .Devices = kFileDevices,
    .Replays = true,
};

// --- Bluetooth: "BLUE:" anywhere in the string ------------------------------------------

bool BluetoothTakeWhole(const std::string& connection, TConnectionParts& parts) {
  const size_t blue = UpperAscii(connection).find("BLUE:");
  if (blue == std::string::npos) return false;
  parts.Port = "BLUE:";
  parts.Rest = connection;
  parts.Rest.erase(blue, 5);
  return true;
}

bool BluetoothRecognises(const std::string& port) { return port == "BLUE:"; }

constexpr TQZ_DeviceKind kBluetoothDevices[] = {
    {QZ_Bluetooth, TQZ_Framing::BinaryFrames, TQZ_CommandPath::Write, TQZ_ReportForm::CounterReport, true,
     nullptr},
};

constexpr TQZ_Transport kBluetooth = {
    .Name = "Bluetooth",
    .TakeWhole = BluetoothTakeWhole,
    .Recognises = BluetoothRecognises,
    .Open = NoDeviceFound,  // not built in yet
    .Devices = kBluetoothDevices,
    .Paced = true,
};

// --- USB counters (CDC, HID): the kernel's device names of their interfaces ---------------

bool UsbRecognises(const std::string& port) {
  return StartsWith(port, "/dev/ttyACM") || StartsWith(port, "/dev/hidraw");
}

constexpr TQZ_DeviceKind kUsbDevices[] = {
    {QZ_HID, TQZ_Framing::BinaryFrames, TQZ_CommandPath::Write, TQZ_ReportForm::CounterReport, true, nullptr},
    {QZ_CDC, TQZ_Framing::BinaryFrames, TQZ_CommandPath::Write, TQZ_ReportForm::CounterReport, true, nullptr},
};

constexpr TQZ_Transport kUsb = {
    .Name = "USB",
    .Recognises = UsbRecognises,
    .Open = NoDeviceFound,  // not built in yet
    .Devices = kUsbDevices,
    .MayReturn = true,
};

// --- serial line: any other port name ("COM3", "/dev/ttyUSB0") --------------------------

bool SerialRecognises(const std::string& /*port*/) { return true; }

constexpr TQZ_DeviceKind kSerialDevices[] = {
    {QZ_Serial, TQZ_Framing::SerialHandshake, TQZ_CommandPath::Handshake, TQZ_ReportForm::CounterReport,
     false, nullptr},
};

constexpr TQZ_Transport kSerial = {
    .Name = "Serial line",
    .Recognises = SerialRecognises,
    .Open = NoDeviceFound,  // not built in yet
    .Devices = kSerialDevices,
};

// Asked in this order: the serial line takes whatever no other transport took.
constexpr std::array<const TQZ_Transport*, 8> kTransports = {
    &kCan, &kTcpReceiver, &kSimulator, &kNetworkCounter, &kFileReplay, &kBluetooth, &kUsb, &kSerial,
};

}  // namespace

std::span<const TQZ_Transport* const> QZ_Transports() { return kTransports; }

const TQZ_Transport& QZ_TransportForPort(const std::string& port) {
  for (const TQZ_Transport* t : kTransports)
    if (t->Recognises(port)) return *t;
  return *kTransports.back();
}

const TQZ_Transport* QZ_TransportOfDevice(TQZ_DeviceType type) {
  for (const TQZ_Transport* t : kTransports)
    for (const TQZ_DeviceKind& k : t->Devices)
      if (k.Type == type) return t;
  return nullptr;
}

const TQZ_DeviceKind* QZ_DeviceKindOf(TQZ_DeviceType type) {
  for (const TQZ_Transport* t : kTransports)
    for (const TQZ_DeviceKind& k : t->Devices)
      if (k.Type == type) return &k;
  return nullptr;
}

bool QZ_SplitConnectionString(const std::string& connection, TConnectionParts& parts, int logId) {
  parts = TConnectionParts{};
  std::string s = TrimText(connection);

  const size_t u = UpperAscii(s).find("USERID=");
  if (u != std::string::npos) {
    size_t e = u + 7;
    while (e < s.size() && std::isdigit(static_cast<unsigned char>(s[e]))) ++e;
    const std::string digits = s.substr(u + 7, e - u - 7);
    s.erase(u, e - u);
    if (digits.empty()) {
      LogError(logId, "Exception(EConvertError) extract UserID: '' is not a valid integer value");
    } else {
      unsigned n = 0;
      for (char c : digits) n = (n * 10 + static_cast<unsigned>(c - '0')) % 256;
      if (n >= 1 && n <= 4) {
        parts.UserId = static_cast<uint8_t>(n);
        LogIt(logId, "SplitConnectionString: UserID " + std::to_string(n));
      } else {
        LogError(logId, "SplitConnectionString: invalid UserID " + std::to_string(n));
      }
    }
    s = TrimText(s);
  }

  const size_t l = UpperAscii(s).find(" LOOP_FOR_EVER");
  if (l != std::string::npos) {
    s.erase(l, 14);
    parts.LoopForEver = true;
    LogIt(logId, "SplitConnectionString: LOOP FOR EVER");
  }

  if (s.size() >= 6 && s.compare(s.size() - 6, 6, "115200") == 0) {
    s = TrimText(s.substr(0, s.size() - 6));
    if (!s.empty() && s.back() == ':') s.pop_back();
    LogIt(logId, "SplitConnectionString: baud rate deleted=" + s);
  }

  // A transport may take the string whole (a file name may hold a ':').
  for (const TQZ_Transport* t : QZ_Transports())
    if (t->TakeWhole && t->TakeWhole(s, parts)) return true;
  const size_t colon = s.rfind(':');
  if (colon == 0) return false;
  if (colon == std::string::npos) {
    parts.Port = s;
  } else {
    parts.Port = s.substr(0, colon);
    parts.Rest = s.substr(colon + 1);
  }
  return true;
}

const TQZ_Transport* QZ_TransportForConnection(const std::string& connection) {
  TConnectionParts parts;
  if (!QZ_SplitConnectionString(connection, parts, -1)) return nullptr;
  return &QZ_TransportForPort(parts.Port);
}
