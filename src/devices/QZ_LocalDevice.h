#pragma once
// The local device list: the ports of this machine a counter may be opened
// on, as the last listing found them — serial ports, and counters on USB
// (CDC and HID) with their identity. The connection dialog shows their
// names; opening a source by a name looks it up here.
//
// The list holds ports, not devices: a source always makes and opens a new
// device from the entry it found, so a listing never has to keep an open
// device alive, and a port in use is listed like any other (the listing
// reads sysfs, it opens nothing).
//
// One process-wide list (Instance), guarded by one lock that a listing and a
// lookup hold for their whole run; any thread may call. The listing itself
// is a function of its own (udev by default), so tests put theirs in.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/QZ_UsbEnum.h"
#include "devices/QZ_UsbIdentity.h"

// Bits of `which` and of the failure flags a listing answers.
inline constexpr uint32_t QZ_EnumSerial = 1;
inline constexpr uint32_t QZ_EnumUsb = 2;
inline constexpr uint32_t QZ_EnumAll = 255;

inline constexpr const char* QZ_NoDevicesText = "No Q+Z Devices found";

enum class TQZ_LocalPortKind : uint8_t { Serial, Usb };

// One port of the list.
struct TQZ_LocalPort {
  TQZ_LocalPortKind Kind = TQZ_LocalPortKind::Serial;
  std::string Path;      // Serial: the device node ("/dev/ttyUSB0")
  TQZ_UsbIdentity Usb;   // Usb: the counter (its node in Usb.DevicePath)

  // The name the port is shown and looked up by: a serial port's path; a USB
  // counter's nickname, or "USB: " and its serial number (QZ_UsbDisplayName).
  std::string DisplayName() const;
  // The display name as the joined list carries it: a "," (the list's
  // separator, possible in a nickname) becomes ";". Lookups take both forms.
  std::string ListedName() const;
  const std::string& DevicePath() const { return Kind == TQZ_LocalPortKind::Usb ? Usb.DevicePath : Path; }
  // For the diagnostic log.
  std::string Description() const;

  bool operator==(const TQZ_LocalPort&) const = default;
};

// What a listing sees; QZ_UdevListPorts unless a test puts in its own.
using TQZ_PortSource = std::function<TQZ_UdevFindings()>;

// The ports in findings, as the list holds them: serial ports (ttys whose USB
// device is no CDC counter), then HID counters, then CDC counters; each node
// once, so a CDC counter's tty is listed as the counter only. Nodes of other
// USB devices are left out.
std::vector<TQZ_LocalPort> QZ_LocalPortsOf(const TQZ_UdevFindings& findings);

class TQZ_LocalDeviceList {
 public:
  // The process-wide list.
  static TQZ_LocalDeviceList& Instance();

  // A list of its own (tests); a null source lists through udev.
  explicit TQZ_LocalDeviceList(TQZ_PortSource source = nullptr);
  TQZ_LocalDeviceList(const TQZ_LocalDeviceList&) = delete;
  TQZ_LocalDeviceList& operator=(const TQZ_LocalDeviceList&) = delete;

  // Lists the ports anew. portsText: the listed names joined with ",",
  // serial ports when `which` has QZ_EnumSerial, USB counters with
  // QZ_EnumUsb. Answers the parts that failed (QZ_EnumSerial, QZ_EnumUsb) with
  // their texts joined by "; " in errorText; what was found is listed anyway.
  uint32_t Enumerate(uint32_t which, std::string& portsText, std::string& errorText);

  // The port named `name` (display name, listed form or device node). Lists
  // first when nothing was listed yet, and once more when the name is not
  // in the list, so a counter plugged in since is found. Otherwise false with
  // "No Q+Z Devices found" (nothing listed) or "Q+Z Device <name> not found".
  bool Find(const std::string& name, TQZ_LocalPort& port, std::string& errorText);
  // The first of `names` found, in their order; the first name is tried in a
  // new listing before the others are taken from the old one (one listing
  // more at most). The message names the first one.
  bool Find(const std::vector<std::string>& names, TQZ_LocalPort& port, std::string& errorText);

  // The kind under which the list has `name`. Lists only when nothing was
  // listed yet, then never again: cheap enough for deciding a transport from
  // a connection string before every opening.
  std::optional<TQZ_LocalPortKind> ListedKind(const std::string& name);
  std::vector<TQZ_LocalPort> Ports() const;

  // Where listings are logged ("QZ_EnumerateDevices.Add ..."); -1: nowhere.
  void SetLogId(int logId);
  // Puts in another source (null: udev) and forgets the list; answers the
  // one it replaced. For tests.
  TQZ_PortSource SetSource(TQZ_PortSource source);

 private:
  // Under FLock.
  uint32_t EnumerateLocked(std::string& errorText);
  const TQZ_LocalPort* Lookup(const std::string& name) const;

  mutable std::mutex FLock;
  TQZ_PortSource FSource;
  bool FEnumerated = false;
  std::vector<TQZ_LocalPort> FPorts;
  int FLogId = -1;
};
