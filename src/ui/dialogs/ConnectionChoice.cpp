/*
 * Turns the connection dialog's entries into a connection string and back again.
 * ConnectionOpenString builds the string for each connection type and leaves it empty whenever an
 * entry is missing or invalid. ConnectionDisplayString reuses it and, when it is empty, names what
 * is missing. ParseOpenString and ConnectionTypeOf go the other way, and both first remove a
 * trailing user id. Addresses and ports are checked by NormalQuad and PortNumber, which also drop
 * leading zeros.
 */
#include "ui/dialogs/ConnectionChoice.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "foundation/QZ_Utils.h"
#include "sensors/VEL_SensorSession.h"

namespace {

// The sensors' prefixes, as their sessions read them.
constexpr std::string_view kThermometerPrefix = TSensorSessionItem::kSnmpPrefix;
constexpr std::string_view kLabJackPrefix = TSensorSessionItem::kLabJackPrefix;
constexpr std::string_view kLoopSuffix = " LOOP_FOR_EVER";
// Demo strings indexed by session type (counter, thermometer, analogue-input box);
// ConnectionTypeOf treats all three as None.
const std::string kDemoStrings[] = {"DemoData", TSensorSessionItem::kDemoSensor,
                                    std::string(kLabJackPrefix) + TSensorSessionItem::kDemoSensor};

bool IsCounter(const TConnectionEntries& e) { return e.SessionType == 0; }

// A port 0..65535; the number without leading zeros.
bool PortNumber(std::string_view s, std::string& out) {
  uint32_t v = 0;
  // TryStrToUInt is given 65535 as its bound. The value is written back with to_string, so "080"
  // becomes "80".
  if (!TryStrToUInt(s, 65535, v)) return false;
  out = std::to_string(v);
  return true;
}

// The quad without leading zeros in its groups, or empty when it is none. A
// group has three digits at most, as an address field takes them.
std::string NormalQuad(std::string_view s) {
  size_t digits = 0;
  // Counts the characters since the last dot. A group longer than three rejects the text before
  // the address check, so "0001.2.3.4" fails even though its value fits.
  for (char c : s)
    if ((digits = c == '.' ? 0 : digits + 1) > 3) return {};
  if (!IsIPv4Address(s)) return {};
  const std::string b = TextToIPv4Bytes(s);
  // Casting through uint8_t prints each byte as a number from 0 to 255 rather than as a character.
  return fmt::format("{}.{}.{}.{}", static_cast<uint8_t>(b[0]), static_cast<uint8_t>(b[1]),
                     static_cast<uint8_t>(b[2]), static_cast<uint8_t>(b[3]));
}

std::string NetworkString(const TConnectionEntries& e) {
  if (e.SessionType == 2) {
    // For the analogue-input box only LabJackIP counts. An empty entry or the placeholder item
    // gives no string.
    if (e.LabJackIP.empty() || e.LabJackIP == kNoLabJackItem) return {};
    return std::string(kLabJackPrefix) + e.LabJackIP;
  }
  // A bad port empties the whole string even when the address is good. Otherwise the result is
  // "<ip>" or "<ip>:<port>", and a thermometer also gets its prefix.
  if (!IsDottedQuad(e.RemoteIP) || !IsPortOrEmpty(e.LocalDataPort)) return {};
  std::string s = e.RemoteIP;
  if (!e.LocalDataPort.empty()) s += ":" + e.LocalDataPort;
  return e.SessionType == 1 ? std::string(kThermometerPrefix) + s : s;
}

// "<ip>:<port>" of the server entry, or empty when the port (or all) is missing.
std::string ServerAddress(const TConnectionEntries& e) {
  std::string ip, port;
  // An entry that fails to split and one without a port both give an empty result.
  if (!SplitServerEntry(e.ServerEntry, ip, port) || port.empty()) return {};
  return ip + ":" + port;
}

}  // namespace

std::string ConnectionOpenString(const TConnectionEntries& e) {
  std::string s;
  switch (e.ConnectionType) {
    case ctUsb:
      if (!e.UsbItem.empty()) s = e.SessionType == 2 ? std::string(kLabJackPrefix) + e.UsbItem : e.UsbItem;
      break;
    case ctSerial:
      s = TrimText(e.SerialItem);
      break;
    case ctNetwork:
      s = NetworkString(e);
      break;
    case ctServer:
      // A server is reached at its port: "TCP:<ip>" alone opens nothing.
      if (const std::string a = ServerAddress(e); !a.empty()) s = "TCP:" + a;
      break;
    case ctArchive:
      // Archive needs both a server address with a port and a start time. The end is appended
      // after ';' only when it is given.
      if (const std::string a = ServerAddress(e); !a.empty() && !e.ArchiveStart.empty()) {
        s = "ARCHIVE:" + a + " " + e.ArchiveStart;
        if (!e.ArchiveEnd.empty()) s += ";" + e.ArchiveEnd;
      }
      break;
    case ctTestData:
      if (!e.FileName.empty()) s = e.FileName + (e.Loop ? std::string(kLoopSuffix) : std::string());
      break;
    case ctCan:
      // An out-of-range node or channel leaves the string empty. The node is written in upper-case
      // hex and channel 0 is left out, so node 10 on channel 2 gives "CAN:RAZARA CHANNEL2".
      if (e.CanNode >= 0 && e.CanNode <= 15 && e.CanChannel >= 0 && e.CanChannel <= 3) {
        s = fmt::format("CAN:RAZAR{:X}", e.CanNode);
        if (e.CanChannel != 0) s += fmt::format(" CHANNEL{}", e.CanChannel);
      }
      break;
    case ctNone:
      // Returns at once, so "none" never gets a user id.
      if (!e.Demo) return "none";
      // An unknown session type falls back to the counter's demo string.
      s = kDemoStrings[e.SessionType >= 0 && e.SessionType <= 2 ? e.SessionType : 0];
      break;
    default:
      break;
  }
  // The user id is the counter's: a sensor's string has no place for it.
  if (!s.empty() && IsCounter(e) && e.UserId > 0) s += fmt::format(" USERID={}", e.UserId);
  return s;
}

std::string ConnectionDisplayString(const TConnectionEntries& e) {
  const std::string open = ConnectionOpenString(e);
  switch (e.ConnectionType) {
    case ctUsb:
      if (!open.empty()) return open;
      if (e.SessionType == 2) return std::string(kNoLabJackItem);
      // The item count tells an empty list apart from one with nothing selected.
      return e.UsbItemCount > 0 ? "No Q+Z device selected on USB" : "No Q+Z devices found on USB";
    case ctSerial:
      if (!open.empty()) return open;
      return e.SerialItemCount > 0 ? "No serial port selected" : "No serial ports found";
    case ctNetwork:
      if (!open.empty()) return open;
      if (e.SessionType == 2) return std::string(kNoLabJackItem);
      // Only a good address with a bad port gets the port message; any other failure is reported
      // as a missing address.
      if (IsDottedQuad(e.RemoteIP) && !IsPortOrEmpty(e.LocalDataPort))
        return "Invalid data port (0..65535): " + e.LocalDataPort;
      return "Network address missing";
    case ctServer:
    case ctArchive: {
      if (!open.empty()) return open;
      std::string ip, port;
      if (TrimText(e.ServerEntry).empty()) return "TCP server address missing";
      if (!SplitServerEntry(e.ServerEntry, ip, port)) return "Invalid TCP server address: " + e.ServerEntry;
      if (port.empty()) return "TCP server port missing: enter <address>:<port>";
      // Reaching this point means the server part is complete. For ctServer that would already
      // have produced a string, so only an archive without a start time is left.
      return "Archive start time missing";
    }
    case ctTestData:
      return e.FileName.empty() ? std::string("Filename missing") : open;
    default:
      return open;
  }
}

void ParseOpenString(const std::string& openString, TConnectionEntries& e) {
  std::string s = openString;
  // UserId is reset first, so a string without " USERID=" leaves it 0. The number after the
  // 8-character marker is read with 4 as its bound. The marker and everything after it are removed
  // before the rest is parsed.
  e.UserId = 0;
  const size_t u = s.find(" USERID=");
  if (u != std::string::npos) {
    uint32_t id = 0;
    if (TryStrToUInt(TrimText(s.substr(u + 8)), 4, id)) e.UserId = static_cast<int>(id);
    s.erase(u);
  }
  switch (e.ConnectionType) {
    case ctUsb:
      // The LabJack prefix is removed only for the analogue-input box.
      e.UsbItem = e.SessionType == 2 && s.starts_with(kLabJackPrefix) ? s.substr(kLabJackPrefix.size()) : s;
      break;
    case ctSerial:
      e.SerialItem = s;
      break;
    case ctNetwork: {
      // Either sensor prefix is dropped first. The rest splits at its first colon, and with no
      // colon the port is empty.
      if (s.starts_with(kThermometerPrefix))
        s.erase(0, kThermometerPrefix.size());
      else if (s.starts_with(kLabJackPrefix))
        s.erase(0, kLabJackPrefix.size());
      const size_t colon = s.find(':');
      e.RemoteIP = s.substr(0, colon);
      e.LocalDataPort = colon == std::string::npos ? std::string() : s.substr(colon + 1);
      if (e.SessionType == 2) e.LabJackIP = e.RemoteIP;
      break;
    }
    case ctServer:
      e.ServerEntry = s.starts_with("TCP:") ? s.substr(4) : s;
      break;
    case ctArchive: {
      if (s.starts_with("ARCHIVE:")) s.erase(0, 8);
      const size_t blank = s.find(' ');
      e.ServerEntry = s.substr(0, blank);
      // Everything after the first blank, trimmed, is the time part. Its first ';' separates the
      // start from the end.
      const std::string times = blank == std::string::npos ? std::string() : TrimText(s.substr(blank + 1));
      const size_t semi = times.find(';');
      e.ArchiveStart = times.substr(0, semi);
      e.ArchiveEnd = semi == std::string::npos ? std::string() : times.substr(semi + 1);
      break;
    }
    case ctTestData:
      e.Loop = s.ends_with(kLoopSuffix);
      e.FileName = e.Loop ? s.substr(0, s.size() - kLoopSuffix.size()) : s;
      break;
    case ctCan: {
      // "CAN:RAZAR<node>[ CHANNEL<n>]"
      const std::string upper = UpperAscii(s);
      // Only the prefix is matched case-insensitively; the node and " CHANNEL" are read from the
      // original text. A node that is not hex or is above 15 leaves CanNode unchanged, and
      // CanChannel is likewise kept when its number is not read.
      if (upper.starts_with("CAN:RAZAR")) {
        const std::string tail = s.substr(9);
        const size_t ch = tail.find(" CHANNEL");
        uint32_t node = 0, channel = 0;
        if (TryHexToUInt(tail.substr(0, ch), node) && node <= 15) e.CanNode = static_cast<int>(node);
        if (ch != std::string::npos && TryStrToUInt(tail.substr(ch + 8), 3, channel))
          e.CanChannel = static_cast<int>(channel);
      }
      break;
    }
    case ctNone:
      // Any text other than "none" counts as demo.
      e.Demo = s != "none";
      break;
    default:
      break;
  }
}

int ConnectionTypeOf(const std::string& openString, bool (*fileExists)(const std::string&)) {
  std::string s = openString;
  if (const size_t u = s.find(" USERID="); u != std::string::npos) s.erase(u);
  const std::string upper = UpperAscii(s);
  // The tests run in this order and the first match wins, so a demo string or "none" is never
  // probed as a file.
  if (s == "none" || std::find(std::begin(kDemoStrings), std::end(kDemoStrings), s) != std::end(kDemoStrings))
    return ctNone;
  if (upper.starts_with("TCP:")) return ctServer;
  if (upper.starts_with("ARCHIVE:")) return ctArchive;
  if (upper.starts_with("CAN:")) return ctCan;
  if (s.starts_with(kThermometerPrefix)) return ctNetwork;
  // LabJack-prefixed text is Network when the rest is a dotted quad, and USB otherwise.
  if (s.starts_with(kLabJackPrefix)) return IsDottedQuad(s.substr(kLabJackPrefix.size())) ? ctNetwork : ctUsb;
  // A bare quad, with or without ":<port>", is Network.
  if (IsDottedQuad(s.substr(0, s.find(':')))) return ctNetwork;
  // A name ending in the loop suffix is test data even when no such file exists. fileExists may be
  // null, and paths under /dev/ are never probed.
  if (s.ends_with(kLoopSuffix) || (fileExists && !s.starts_with("/dev/") && fileExists(s))) return ctTestData;
  if (s.starts_with("/dev/")) return ctSerial;
  // Anything else is taken as a USB entry.
  return ctUsb;
}

int ShownConnectionType(int type, int sessionType, bool canOffered) {
  if (type < 0 || type >= kConnectionTypeCount) return sessionType == 0 ? ctUsb : ctNetwork;
  if (type == ctBluetooth || (type == ctCan && !canOffered)) return ctUsb;
  if (type == ctNone && sessionType == 2) return ctNetwork;
  return type;
}

bool IsDottedQuad(std::string_view s) { return !NormalQuad(s).empty(); }

bool IsPortOrEmpty(std::string_view s) {
  std::string ignored;
  return s.empty() || PortNumber(s, ignored);
}

bool SplitServerEntry(std::string_view s, std::string& ip, std::string& port) {
  const size_t colon = s.find(':');
  // Only the part before the first colon must be a quad. A colon followed by text that is not a
  // port fails the whole entry, and ip and port are written only on success.
  const std::string quad = NormalQuad(s.substr(0, colon));
  if (quad.empty()) return false;
  std::string p;
  if (colon != std::string_view::npos && !PortNumber(s.substr(colon + 1), p)) return false;
  ip = quad;
  port = p;
  return true;
}

std::string ServerEntryText(const std::string& ip, const std::string& port) {
  return port.empty() ? ip : ip + ":" + port;
}

// Digits pass in every field. Dots pass only in the address fields and the colon only in the
// server field, so a port field takes digits alone.
bool KeyAllowed(TEntryField field, char32_t key) {
  if (key >= U'0' && key <= U'9') return true;
  switch (field) {
    case TEntryField::RemoteIP:
      return key == U'.';
    case TEntryField::Port:
      return false;
    case TEntryField::ServerIPPort:
      return key == U'.' || key == U':';
  }
  return false;
}
