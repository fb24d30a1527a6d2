/*
 * Implements the shared identity rules: ids are mapped to a counter kind, bootloaders are
 * recognised, and the serial number is split at its first "_" into a hexadecimal value and a
 * nickname. The display name builds on the nickname and bootloader rules, so changes to those also
 * change how ports are listed.
 */
#include "devices/QZ_UsbIdentity.h"

#include "foundation/QZ_Utils.h"

std::optional<TQZ_DeviceType> QZ_UsbKindOf(uint16_t vid, uint16_t pid) {
  if (vid == 0x16D0 && pid == 0x0610) return QZ_CDC;
  if (vid == 0x16D0 && pid == 0x0611) return QZ_HID;
  if (vid == 0xC1CA && pid == 0x0003) return QZ_HID;
  // Tested after the vendor-specific pairs, so product id 0004 from any vendor counts as HID.
  if (pid == 0x0004) return QZ_HID;
  return std::nullopt;
}

bool QZ_UsbIsBootloader(const TQZ_UsbIdentity& id) {
  if (id.Pid == 0x0004) return true;
  return id.Vid == 0x16D0 && id.Pid == 0x0611 && id.ProductString.find("Bootloader") != std::string::npos;
}

std::string QZ_UsbNickName(const std::string& serialNumber) {
  const size_t p = serialNumber.find('_');
  if (p == std::string::npos || p == 0) return {};
  return serialNumber.substr(p + 1);
}

int64_t QZ_UsbSerialNumberValue(const std::string& serialNumber, std::string* error) {
  const size_t p = serialNumber.find('_');
  // "1A2B_Lab" gives "1A2B"; "_Lab" is read whole.
  const std::string text = (p == std::string::npos || p == 0) ? serialNumber : serialNumber.substr(0, p);
  // A firmware that reports its version where the serial number belongs.
  if (text == "V1.0") return -1;
  uint32_t v = 0;
  if (!TryHexToUInt(text, v)) {
    if (error) *error = "UsbDevice.GetSerialNumberValue: not a LongWord: " + text;
    return -1;
  }
  // Widening to int64_t keeps -1 apart from every 32-bit value, FFFFFFFF included.
  return static_cast<int64_t>(v);
}

std::string QZ_UsbDisplayName(const TQZ_UsbIdentity& id) {
  std::string name = QZ_UsbNickName(id.SerialNumber);
  if (name.empty()) name = "USB: " + (id.SerialNumber.empty() ? id.DevicePath : id.SerialNumber);
  if (QZ_UsbIsBootloader(id)) name += " (" + id.ProductString + ")";
  return name;
}
