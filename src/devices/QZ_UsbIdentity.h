#pragma once
// Who a counter on USB is: the ids and strings its USB descriptors give, and
// the rules that the device list and the USB device share — which ids are
// counters, which are bootloaders, the nickname carried in the serial number,
// the serial number's value, and the name a port is listed and looked up by.
// Pure logic.

#include <cstdint>
#include <optional>
#include <string>

#include "devices/QZ_DeviceTypes.h"

// One counter (or bootloader) found on USB. DevicePath is the kernel's node:
// the tty of a CDC counter ("/dev/ttyACM0"), the hidraw node of a HID one.
struct TQZ_UsbIdentity {
  TQZ_DeviceType Type = QZ_CDC;  // QZ_CDC or QZ_HID
  std::string DevicePath;
  uint16_t Vid = 0;
  uint16_t Pid = 0;
  std::string SerialNumber;
  std::string ProductString;
  std::string ManufacturerString;

  bool operator==(const TQZ_UsbIdentity&) const = default;
};

// Recognised ids: 16D0:0610 a CDC counter; 16D0:0611 and C1CA:0003 HID
// counters; product id 0004 with any vendor a HID bootloader. Empty for any other.
std::optional<TQZ_DeviceType> QZ_UsbKindOf(uint16_t vid, uint16_t pid);

// Product id 4 always; 16D0:0611 when its product string says "Bootloader".
bool QZ_UsbIsBootloader(const TQZ_UsbIdentity& id);

// The part of the serial number after its first "_", when that "_" is not
// the first character ("1A2B3C4D_Lab 2" -> "Lab 2"); empty otherwise.
std::string QZ_UsbNickName(const std::string& serialNumber);

// The part before the first "_" (all of it when there is none or it comes
// first) read as hexadecimal; -1 when it is not ("V1.0"). A text that is no
// hexadecimal number at all sets `error` to
// "UsbDevice.GetSerialNumberValue: not a LongWord: <text>".
int64_t QZ_UsbSerialNumberValue(const std::string& serialNumber, std::string* error = nullptr);

// The name the port is listed and looked up by: the nickname; else "USB: "
// and the serial number, or the device path when that is empty; a bootloader
// gets " (<product string>)" after it.
std::string QZ_UsbDisplayName(const TQZ_UsbIdentity& id);

// A counter without a serial number is in a state the program cannot use.
inline bool QZ_UsbIsValidState(const TQZ_UsbIdentity& id) { return !id.SerialNumber.empty(); }

inline constexpr const char* QZ_UsbInvalidStateText =
    "USB state of Q+Z Device is invalid. Please re-power Q+Z Device and try again";
