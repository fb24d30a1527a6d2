/*
 * Turns what a listing found into port entries and keeps them in one lock-guarded list.
 * QZ_LocalPortsOf sorts the findings into serial, HID and CDC entries. EnumerateLocked runs the
 * source (udev when none is set), stores the ports and turns listing errors into flags and text.
 * Enumerate joins the names for the dialog, while Find and ListedKind look names up. Public
 * members take FLock themselves; EnumerateLocked and Lookup expect it already held.
 */
#include "devices/QZ_LocalDevice.h"

#include <algorithm>
#include <cstdio>

#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"

namespace {

// Zero-padded upper-case hex: 0x1A2 gives "01A2"; eight bytes hold the widest 16-bit value and the
// terminator.
std::string Hex4(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v);
  return b;
}

// An empty part is skipped, so there is never a doubled or leading separator: "" joined with "b"
// is "b".
void Join(std::string& text, const std::string& part, const char* separator) {
  if (part.empty()) return;
  if (!text.empty()) text += separator;
  text += part;
}

// Reads n.Usb without a check, so callers pass only nodes whose USB identity is set.
TQZ_LocalPort UsbPort(TQZ_DeviceType type, const TQZ_UdevNode& n) {
  TQZ_LocalPort p;
  p.Kind = TQZ_LocalPortKind::Usb;
  p.Usb.Type = type;
  p.Usb.DevicePath = n.DevNode;
  p.Usb.Vid = n.Usb->Vid;
  p.Usb.Pid = n.Usb->Pid;
  p.Usb.SerialNumber = n.Usb->SerialNumber;
  p.Usb.ProductString = n.Usb->ProductString;
  p.Usb.ManufacturerString = n.Usb->ManufacturerString;
  return p;
}

}  // namespace

std::string TQZ_LocalPort::DisplayName() const {
  return Kind == TQZ_LocalPortKind::Usb ? QZ_UsbDisplayName(Usb) : Path;
}

std::string TQZ_LocalPort::ListedName() const {
  std::string s = DisplayName();
  std::replace(s.begin(), s.end(), ',', ';');
  return s;
}

std::string TQZ_LocalPort::Description() const {
  if (Kind == TQZ_LocalPortKind::Serial) return "Serial port " + Path;
  return std::string(Usb.Type == QZ_CDC ? "CDC " : "HID ") + Usb.DevicePath + " VID=" + Hex4(Usb.Vid) +
         " PID=" + Hex4(Usb.Pid) + " SerialNumber=" + Usb.SerialNumber + " Product=" + Usb.ProductString +
         " Manufacturer=" + Usb.ManufacturerString + " -> " + DisplayName();
}

std::vector<TQZ_LocalPort> QZ_LocalPortsOf(const TQZ_UdevFindings& findings) {
  std::vector<TQZ_LocalPort> serial, hid, cdc;
  // Scans every entry made so far, so each device node is added at most once whichever pass meets
  // it first.
  auto listed = [&](const std::string& node) {
    for (const auto* v : {&serial, &hid, &cdc})
      for (const TQZ_LocalPort& p : *v)
        if (p.DevicePath() == node) return true;
    return false;
  };
  // Counters first, so a node seen both as a counter and as a plain tty
  // (the listing may give a CDC counter's tty twice) stays the counter.
  for (const TQZ_UdevNode& n : findings.Nodes) {
    if (!n.Usb || n.DevNode.empty() || listed(n.DevNode)) continue;
    const auto kind = QZ_UsbKindOf(n.Usb->Vid, n.Usb->Pid);
    // A tty or hidraw node of a USB device that is not a counter of that kind is not taken here;
    // the second pass below takes any tty still unlisted.
    if (n.Kind == TQZ_UdevNode::TKind::Tty && kind == QZ_CDC) cdc.push_back(UsbPort(QZ_CDC, n));
    if (n.Kind == TQZ_UdevNode::TKind::Hidraw && kind == QZ_HID) hid.push_back(UsbPort(QZ_HID, n));
  }
  for (const TQZ_UdevNode& n : findings.Nodes) {
    if (n.Kind != TQZ_UdevNode::TKind::Tty || n.DevNode.empty() || listed(n.DevNode)) continue;
    TQZ_LocalPort p;
    p.Path = n.DevNode;
    serial.push_back(std::move(p));
  }
  // The order serial, HID, CDC is the order the names are joined and searched in.
  std::vector<TQZ_LocalPort> all = std::move(serial);
  all.insert(all.end(), hid.begin(), hid.end());
  all.insert(all.end(), cdc.begin(), cdc.end());
  return all;
}

TQZ_LocalDeviceList& TQZ_LocalDeviceList::Instance() {
  // Never destroyed: sources may still look up while the process ends.
  static TQZ_LocalDeviceList* const list = new TQZ_LocalDeviceList();
  return *list;
}

TQZ_LocalDeviceList::TQZ_LocalDeviceList(TQZ_PortSource source) : FSource(std::move(source)) {}

void TQZ_LocalDeviceList::SetLogId(int logId) {
  std::lock_guard<std::mutex> g(FLock);
  FLogId = logId;
}

TQZ_PortSource TQZ_LocalDeviceList::SetSource(TQZ_PortSource source) {
  std::lock_guard<std::mutex> g(FLock);
  // After the swap, the parameter holds the old source, which is what is returned; clearing the
  // list makes the next lookup list anew through the new source.
  std::swap(FSource, source);
  FEnumerated = false;
  FPorts.clear();
  return source;
}

uint32_t TQZ_LocalDeviceList::EnumerateLocked(std::string& errorText) {
  TQZ_UdevFindings found;
  try {
    found = FSource ? FSource() : QZ_UdevListPorts();
  } catch (const std::exception& e) {
    // Nothing listed is all that can be said of a listing that threw.
    found = {};
    // Both texts are the same, so the USB text below carries it only once.
    found.TtyError = found.HidrawError = std::string("Exception(") + ExceptionClassName(e) + "): " + e.what();
  }
  FPorts = QZ_LocalPortsOf(found);
  FEnumerated = true;
  for (const TQZ_LocalPort& p : FPorts) LogIt(FLogId, "QZ_EnumerateDevices.Add " + p.Description());

  uint32_t failed = 0;
  errorText.clear();
  if (!found.TtyError.empty()) {
    failed |= QZ_EnumSerial;
    LogError(FLogId, "Enumerate Serial Ports failed: " + found.TtyError);
  }
  // The CDC counters come from the tty listing too.
  std::string usbError = found.TtyError;
  // Tty "E1" and hidraw "E2" give "E1; E2"; the same "X" twice gives "X"; an empty tty text with
  // hidraw "E2" gives "E2".
  if (found.HidrawError != found.TtyError) Join(usbError, found.HidrawError, "; ");
  if (!usbError.empty()) {
    failed |= QZ_EnumUsb;
    LogError(FLogId, "Enumerate USB Ports failed: " + usbError);
  }
  // Only the USB text is handed back, but it always contains the tty error, so a serial failure is
  // reported too.
  errorText = usbError;
  return failed;
}

uint32_t TQZ_LocalDeviceList::Enumerate(uint32_t which, std::string& portsText, std::string& errorText) {
  std::lock_guard<std::mutex> g(FLock);
  const uint32_t failed = EnumerateLocked(errorText);
  portsText.clear();
  for (const TQZ_LocalPort& p : FPorts) {
    // Each port tests one bit; QZ_EnumAll has both, so everything is joined.
    const uint32_t bit = p.Kind == TQZ_LocalPortKind::Serial ? QZ_EnumSerial : QZ_EnumUsb;
    if (which & bit) Join(portsText, p.ListedName(), ",");
  }
  return failed;
}

const TQZ_LocalPort* TQZ_LocalDeviceList::Lookup(const std::string& name) const {
  if (name.empty()) return nullptr;
  // A name as shown, as the joined list carried it, or as a connection
  // string leaves it after trimming (a nickname may end in a blank).
  for (const TQZ_LocalPort& p : FPorts) {
    const std::string listed = p.ListedName();
    // Names are matched across all ports before any device node is tried, so a name wins over a
    // path.
    if (p.DisplayName() == name || listed == name || TrimText(listed) == name) return &p;
  }
  for (const TQZ_LocalPort& p : FPorts)
    if (p.DevicePath() == name) return &p;
  return nullptr;
}

bool TQZ_LocalDeviceList::Find(const std::string& name, TQZ_LocalPort& port, std::string& errorText) {
  return Find(std::vector<std::string>{name}, port, errorText);
}

bool TQZ_LocalDeviceList::Find(const std::vector<std::string>& names, TQZ_LocalPort& port,
                               std::string& errorText) {
  std::lock_guard<std::mutex> g(FLock);
  auto found = [&](const std::string& name) {
    const TQZ_LocalPort* p = Lookup(name);
    if (p) port = *p;
    return p != nullptr;
  };
  std::string ignored;
  const bool fresh = !FEnumerated;
  // An empty names list still lists once, and it returns false without touching errorText.
  if (fresh) EnumerateLocked(ignored);
  if (names.empty()) return false;
  // The first name goes before the others even when only a new listing has
  // it: "Lab:2" plugged in is not "Lab" listed before.
  if (found(names.front())) return true;
  // A fresh listing is already new, so this keeps Find to two listings at most.
  if (!fresh) EnumerateLocked(ignored);  // plugged in since the list was made?
  for (const std::string& n : names)
    if (found(n)) return true;
  // The message reflects the newest listing: with no ports at all it is the "none found" text.
  errorText = FPorts.empty() ? std::string(QZ_NoDevicesText) : "Q+Z Device " + names.front() + " not found";
  return false;
}

std::optional<TQZ_LocalPortKind> TQZ_LocalDeviceList::ListedKind(const std::string& name) {
  std::lock_guard<std::mutex> g(FLock);
  std::string ignored;
  if (!FEnumerated) EnumerateLocked(ignored);
  if (const TQZ_LocalPort* p = Lookup(name)) return p->Kind;
  return std::nullopt;
}

std::vector<TQZ_LocalPort> TQZ_LocalDeviceList::Ports() const {
  std::lock_guard<std::mutex> g(FLock);
  // A copy, so callers can walk it without holding the lock.
  return FPorts;
}
