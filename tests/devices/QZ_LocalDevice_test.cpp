// The local device list over a listing the test puts in: which nodes become
// ports and under which names, lookups (hot-plug included), and failed
// listings. The udev listing itself is tested under umockdev (tests/usb/).

#include "devices/QZ_LocalDevice.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using TKind = TQZ_UdevNode::TKind;

TQZ_UdevNode Tty(const std::string& node) { return {TKind::Tty, node, std::nullopt}; }

TQZ_UdevNode OnUsb(TKind kind, const std::string& node, uint16_t vid, uint16_t pid, const std::string& serial,
                   const std::string& product = "Counter") {
  return {kind, node, TQZ_UsbParent{vid, pid, serial, product, "Maker"}};
}

// A machine with everything a listing can meet.
TQZ_UdevFindings Machine() {
  TQZ_UdevFindings f;
  f.Nodes = {
      Tty("/dev/ttyS0"),
      OnUsb(TKind::Tty, "/dev/ttyUSB0", 0x0403, 0x6001, "FT123"),        // a USB-serial adapter
      OnUsb(TKind::Tty, "/dev/ttyACM0", 0x16D0, 0x0610, "1A2B3C4D_Lab 2"),  // CDC counter
      Tty("/dev/ttyACM0"),                                                // ... seen as a plain tty too
      OnUsb(TKind::Hidraw, "/dev/hidraw0", 0x16D0, 0x0611, "00A1B2C3_Bench"),
      OnUsb(TKind::Hidraw, "/dev/hidraw1", 0x1234, 0x0004, "12", "Loader"),  // bootloader, any vendor
      OnUsb(TKind::Hidraw, "/dev/hidraw2", 0x16D0, 0x0611, "7", "ZMT Bootloader"),
      OnUsb(TKind::Hidraw, "/dev/hidraw3", 0xC1CA, 0x0003, ""),           // no serial number
      OnUsb(TKind::Hidraw, "/dev/hidraw4", 0x046D, 0xC52B, "M1"),         // a mouse
      OnUsb(TKind::Tty, "/dev/ttyACM1", 0x16D0, 0x0610, "0BADCAFE_Lab,3"),  // a "," in the nickname
  };
  return f;
}

TQZ_PortSource Fixed(TQZ_UdevFindings f) {
  return [f] { return f; };
}

}  // namespace

TEST(LocalDeviceList, ListsEachNodeOnceSerialPortsFirst) {
  TQZ_LocalDeviceList list(Fixed(Machine()));
  const struct {
    uint32_t which;
    std::string text;
  } cases[] = {
      {QZ_EnumAll,
       "/dev/ttyS0,/dev/ttyUSB0,Bench,USB: 12 (Loader),USB: 7 (ZMT Bootloader),USB: /dev/hidraw3,Lab 2,Lab;3"},
      {QZ_EnumSerial, "/dev/ttyS0,/dev/ttyUSB0"},
      {QZ_EnumUsb, "Bench,USB: 12 (Loader),USB: 7 (ZMT Bootloader),USB: /dev/hidraw3,Lab 2,Lab;3"},
      {0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    std::string text = "stale", error = "stale";
    EXPECT_EQ(list.Enumerate(c.which, text, error), 0u);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(error, "");
  }
  // The counters carry what the listing saw of them.
  const std::vector<TQZ_LocalPort> ports = list.Ports();
  ASSERT_EQ(ports.size(), 8u);
  EXPECT_EQ(ports[6].Kind, TQZ_LocalPortKind::Usb);
  EXPECT_EQ(ports[6].Usb, (TQZ_UsbIdentity{QZ_CDC, "/dev/ttyACM0", 0x16D0, 0x0610, "1A2B3C4D_Lab 2", "Counter", "Maker"}));
  EXPECT_EQ(ports[2].Usb.Type, QZ_HID);
  EXPECT_EQ(ports[2].DevicePath(), "/dev/hidraw0");
  EXPECT_EQ(ports[1].Kind, TQZ_LocalPortKind::Serial);
  EXPECT_EQ(ports[1].DevicePath(), "/dev/ttyUSB0");
}

TEST(LocalDeviceList, FindsAPortByEachOfItsNames) {
  TQZ_UdevFindings f = Machine();
  f.Nodes.push_back(OnUsb(TKind::Hidraw, "/dev/hidraw5", 0x16D0, 0x0611, "1_Lab 4 "));  // ends in a blank
  TQZ_LocalDeviceList list(Fixed(f));
  const struct {
    std::vector<std::string> names;
    std::string node;  // empty: not found
  } cases[] = {
      {{"Lab 2"}, "/dev/ttyACM0"},
      {{"/dev/ttyACM0"}, "/dev/ttyACM0"},  // the kernel's node of a counter
      {{"/dev/ttyS0"}, "/dev/ttyS0"},
      {{"Lab,3"}, "/dev/ttyACM1"},  // as shown
      {{"Lab;3"}, "/dev/ttyACM1"},  // as listed
      {{"Lab 4"}, "/dev/hidraw5"},  // as a trimmed connection string leaves it
      {{"USB: /dev/hidraw3"}, "/dev/hidraw3"},
      // A connection string split at its ':': the whole name, then the port part.
      {{"USB: 12 (Loader)", "USB"}, "/dev/hidraw1"},
      {{"/dev/ttyS0:9600", "/dev/ttyS0"}, "/dev/ttyS0"},
      {{"lab 2"}, ""},
      {{"USB: 1A2B3C4D"}, ""},  // a counter with a nickname goes by it
      {{""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.front());
    TQZ_LocalPort port;
    std::string error;
    EXPECT_EQ(list.Find(c.names, port, error), !c.node.empty());
    if (c.node.empty()) {
      EXPECT_EQ(error, "Q+Z Device " + c.names.front() + " not found");
    } else {
      EXPECT_EQ(port.DevicePath(), c.node);
    }
  }
}

TEST(LocalDeviceList, NoPortsAtAllIsToldAsSuch) {
  TQZ_LocalDeviceList list(Fixed({}));
  std::string text = "stale", error;
  EXPECT_EQ(list.Enumerate(QZ_EnumAll, text, error), 0u);
  EXPECT_EQ(text, "");
  TQZ_LocalPort port;
  EXPECT_FALSE(list.Find("COM3", port, error));
  EXPECT_EQ(error, "No Q+Z Devices found");
}

// A counter plugged in after the list was made is found: a name the list does
// not know makes it list once more, and only once per lookup.
TEST(LocalDeviceList, ANameNotListedListsOnceMore) {
  int listings = 0;
  TQZ_UdevFindings bus;
  bus.Nodes = {Tty("/dev/ttyS0")};
  TQZ_LocalDeviceList list([&] {
    ++listings;
    return bus;
  });
  TQZ_LocalPort port;
  std::string error;
  EXPECT_FALSE(list.Find("Late", port, error));  // the first lookup lists, once
  EXPECT_EQ(listings, 1);
  EXPECT_EQ(error, "Q+Z Device Late not found");

  bus.Nodes.push_back(OnUsb(TKind::Tty, "/dev/ttyACM3", 0x16D0, 0x0610, "00000001_Late"));
  EXPECT_TRUE(list.Find("Late", port, error));
  EXPECT_EQ(listings, 2);
  EXPECT_EQ(port.Usb.DevicePath, "/dev/ttyACM3");
  EXPECT_TRUE(list.Find("Late", port, error));  // known now: no listing
  EXPECT_EQ(listings, 2);

  // "Late:2" plugged in is that counter, not "Late" of the old list.
  bus.Nodes.push_back(OnUsb(TKind::Hidraw, "/dev/hidraw3", 0x16D0, 0x0611, "00000002_Late:2"));
  EXPECT_TRUE(list.Find(std::vector<std::string>{"Late:2", "Late"}, port, error));
  EXPECT_EQ(listings, 3);
  EXPECT_EQ(port.Usb.DevicePath, "/dev/hidraw3");

  bus.Nodes.clear();  // everything unplugged
  EXPECT_FALSE(list.Find(std::vector<std::string>{"Gone:1", "Gone"}, port, error));
  EXPECT_EQ(listings, 4);
  EXPECT_EQ(error, "No Q+Z Devices found");
}

TEST(LocalDeviceList, AFailedPartIsToldAndTheRestListed) {
  const struct {
    std::string tty, hidraw;
    bool throws;
    uint32_t failed;
    std::string error, text;
  } cases[] = {
      {"", "Enumerate hidraw devices failed (13): Permission denied", false, QZ_EnumUsb,
       "Enumerate hidraw devices failed (13): Permission denied", "/dev/ttyS0,Lab 2"},
      // The CDC counters come from the tty listing: USB failed as well.
      {"Enumerate tty devices failed (12): Cannot allocate memory", "", false, QZ_EnumSerial | QZ_EnumUsb,
       "Enumerate tty devices failed (12): Cannot allocate memory", "/dev/ttyS0,Lab 2"},
      {"udev_new failed (12): Cannot allocate memory", "udev_new failed (12): Cannot allocate memory", false,
       QZ_EnumSerial | QZ_EnumUsb, "udev_new failed (12): Cannot allocate memory", "/dev/ttyS0,Lab 2"},
      {"", "", true, QZ_EnumSerial | QZ_EnumUsb, "Exception(std::runtime_error): sysfs went away", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TQZ_LocalDeviceList list([&c]() -> TQZ_UdevFindings {
      if (c.throws) throw std::runtime_error("sysfs went away");
      TQZ_UdevFindings f;
      f.Nodes = {Tty("/dev/ttyS0"), OnUsb(TKind::Tty, "/dev/ttyACM0", 0x16D0, 0x0610, "1_Lab 2")};
      f.TtyError = c.tty;
      f.HidrawError = c.hidraw;
      return f;
    });
    std::string text, error;
    EXPECT_EQ(list.Enumerate(QZ_EnumAll, text, error), c.failed);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(text, c.text);
  }
}

TEST(LocalDeviceList, UsbIdsAreFourHexDigits) {
  EXPECT_EQ(QZ_UsbIdFromText("16d0"), uint16_t{0x16D0});
  EXPECT_EQ(QZ_UsbIdFromText("C1CA"), uint16_t{0xC1CA});
  for (const char* bad : {"", "16d", "16d00", "x610", "16d0\n"}) EXPECT_EQ(QZ_UsbIdFromText(bad), std::nullopt) << bad;
}
