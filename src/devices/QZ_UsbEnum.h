#pragma once
// What the system's device listing (udev, over sysfs) shows of the ports a
// counter may sit behind: terminal devices with real hardware and hidraw
// nodes, each with the USB device above it when there is one. Nothing is
// decided here about which of them are counters; the local device list
// (devices/QZ_LocalDevice) does that, so its rules are tested without udev.
//
// Nothing is opened: udev reads sysfs, so a port that is open (ours or
// anyone's) is listed as well. Any thread; each call builds its own context.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The USB device a node hangs under: its ids and its string descriptors as
// the kernel shows them (empty when the device has none).
struct TQZ_UsbParent {
  uint16_t Vid = 0;
  uint16_t Pid = 0;
  std::string SerialNumber;
  std::string ProductString;
  std::string ManufacturerString;

  bool operator==(const TQZ_UsbParent&) const = default;
};

// One device node: a tty with real hardware behind it ("/dev/ttyS0" of a
// present port, "/dev/ttyUSB0", "/dev/ttyACM0", ...), or a hidraw node.
struct TQZ_UdevNode {
  enum class TKind : uint8_t { Tty, Hidraw };
  TKind Kind = TKind::Tty;
  std::string DevNode;                 // "/dev/ttyACM0"
  std::optional<TQZ_UsbParent> Usb;    // the nearest USB device above it

  bool operator==(const TQZ_UdevNode&) const = default;
};

// One listing. An error text says why a part could not be listed; what was
// found before it is kept. The tty part carries the serial ports and the CDC
// counters, the hidraw part the HID counters.
struct TQZ_UdevFindings {
  std::vector<TQZ_UdevNode> Nodes;
  std::string TtyError;
  std::string HidrawError;
};

// Lists the tty and hidraw nodes through libudev. Virtual consoles, ptys and
// serial ports that the driver knows but that have no hardware (type 0) are
// left out.
TQZ_UdevFindings QZ_UdevListPorts();

// The value of a "idVendor"-like sysfs attribute: four hexadecimal digits;
// empty for anything else.
std::optional<uint16_t> QZ_UsbIdFromText(const std::string& text);
