#include "devices/QZ_UsbEnum.h"
#include "foundation/QZ_Utils.h"

#include <libudev.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

struct TUdevFree {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T>
using TUdevPtr = std::unique_ptr<T, TUdevFree>;

std::string Attribute(udev_device* d, const char* name) {
  const char* v = udev_device_get_sysattr_value(d, name);
  return v ? std::string(v) : std::string();
}

// libudev answers failures with a negative errno.
std::string Failed(const std::string& step, int code) {
  const int e = code < 0 ? -code : code;
  return step + " failed (" + std::to_string(e) + "): " + std::strerror(e);
}

// The USB device above a node, read once per node: a hub tree is shallow.
std::optional<TQZ_UsbParent> UsbParentOf(udev_device* d) {
  // Not owned: a parent lives as long as its child.
  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_device");
  if (!usb) return std::nullopt;
  const auto vid = QZ_UsbIdFromText(Attribute(usb, "idVendor"));
  const auto pid = QZ_UsbIdFromText(Attribute(usb, "idProduct"));
  if (!vid || !pid) return std::nullopt;
  return TQZ_UsbParent{*vid, *pid, Attribute(usb, "serial"), Attribute(usb, "product"),
                       Attribute(usb, "manufacturer")};
}

// A tty is a port when hardware stands behind it: virtual consoles and
// ptys have none, and the serial core keeps placeholders for ports that are
// not there with the port type 0.
bool IsHardwareTty(udev_device* d) {
  if (!udev_device_get_parent(d)) return false;
  const char* sys = udev_device_get_syspath(d);
  if (sys && std::strstr(sys, "/devices/virtual/")) return false;
  const char* type = udev_device_get_sysattr_value(d, "type");
  return !(type && std::strcmp(type, "0") == 0);
}

// Every node of one subsystem that `take` keeps; the error text when the
// listing itself fails.
template <class TTake>
std::string Scan(udev* u, const char* subsystem, TQZ_UdevFindings& out, TTake&& take) {
  TUdevPtr<udev_enumerate> e(udev_enumerate_new(u));
  if (!e) return Failed(std::string("Enumerate ") + subsystem + " devices", errno ? errno : ENOMEM);
  int r = udev_enumerate_add_match_subsystem(e.get(), subsystem);
  if (r >= 0) r = udev_enumerate_scan_devices(e.get());
  if (r < 0) return Failed(std::string("Enumerate ") + subsystem + " devices", r);
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) {
    // A device gone since the scan is simply not listed.
    TUdevPtr<udev_device> d(udev_device_new_from_syspath(u, udev_list_entry_get_name(entry)));
    if (!d) continue;
    const char* node = udev_device_get_devnode(d.get());
    if (!node || !*node) continue;
    if (auto n = take(d.get(), node)) out.Nodes.push_back(std::move(*n));
  }
  return {};
}

}  // namespace

std::optional<uint16_t> QZ_UsbIdFromText(const std::string& text) {
  uint32_t v = 0;
  if (text.size() != 4 || !TryHexToUInt(text, v)) return std::nullopt;
  return static_cast<uint16_t>(v);
}

TQZ_UdevFindings QZ_UdevListPorts() {
  TQZ_UdevFindings out;
  TUdevPtr<udev> u(udev_new());
  if (!u) {
    out.TtyError = out.HidrawError = Failed("udev_new", errno ? errno : ENOMEM);
    return out;
  }
  out.TtyError = Scan(u.get(), "tty", out, [](udev_device* d, const char* node) -> std::optional<TQZ_UdevNode> {
    if (!IsHardwareTty(d)) return std::nullopt;
    return TQZ_UdevNode{TQZ_UdevNode::TKind::Tty, node, UsbParentOf(d)};
  });
  out.HidrawError = Scan(u.get(), "hidraw", out, [](udev_device* d, const char* node) -> std::optional<TQZ_UdevNode> {
    auto usb = UsbParentOf(d);
    if (!usb) return std::nullopt;  // Bluetooth or I2C HID: never a counter
    return TQZ_UdevNode{TQZ_UdevNode::TKind::Hidraw, node, std::move(usb)};
  });
  return out;
}
