#include "engine/QZ_Transports.h"

#include <array>
#include <cctype>

#include "engine/transports/QZ_TransportDescriptors.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"

namespace {

// One row per transport (its file in engine/transports/), asked in this order
// (for taking a string whole as well): the serial line takes whatever no
// other transport took.
constexpr std::array kTransports = {
    &QZ_CanTransport,           // "CAN:RAZAR..."
    &QZ_DataReceiverTransport,  // "TCP:...", "ARCHIVE:..."
    &QZ_SimulTransport,         // "DemoData"
    &QZ_NetworkTransport,       // an IPv4 address
    &QZ_UsbTransport,           // a listed USB counter, "USB: ...", "/dev/ttyACM...", "/dev/hidraw..."
    &QZ_FileReplayTransport,    // an existing file (after USB: a counter wins over a file of its name)
    &QZ_BluetoothTransport,     // "BLUE:"
    &QZ_SerialTransport,        // any other port name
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
