// Who a USB counter is: recognised ids, bootloaders, the nickname in the
// serial number, its value, and the name it is listed by.

#include "devices/QZ_UsbIdentity.h"

#include <gtest/gtest.h>

TEST(UsbIdentity, IdsNamesAndSerialNumbers) {
  const struct {
    uint16_t vid, pid;
    std::string serial, product, path;
    std::optional<TQZ_DeviceType> kind;
    bool bootloader;
    std::string display;
    int64_t value;
  } cases[] = {
      {0x16D0, 0x0610, "1A2B3C4D_Lab 2", "Counter", "/dev/ttyACM0", QZ_CDC, false, "Lab 2", 0x1A2B3C4D},
      {0x16D0, 0x0611, "00A1B2C3_Bench", "Counter", "/dev/hidraw1", QZ_HID, false, "Bench", 0x00A1B2C3},
      {0xC1CA, 0x0003, "0000BEEF", "Counter", "/dev/hidraw2", QZ_HID, false, "USB: 0000BEEF", 0xBEEF},
      // Product id 4 is a bootloader whatever the vendor; 16D0:0611 when its product says so.
      {0x1234, 0x0004, "12", "Loader", "/dev/hidraw3", QZ_HID, true, "USB: 12 (Loader)", 0x12},
      {0x16D0, 0x0611, "7_x", "ZMT Bootloader", "/dev/hidraw4", QZ_HID, true, "x (ZMT Bootloader)", 7},
      // No serial number: the path stands in; a "_" first is no nickname.
      {0x16D0, 0x0610, "", "Counter", "/dev/ttyACM1", QZ_CDC, false, "USB: /dev/ttyACM1", -1},
      {0x16D0, 0x0610, "_Lab", "Counter", "/dev/ttyACM2", QZ_CDC, false, "USB: _Lab", -1},
      {0x16D0, 0x0610, "V1.0", "Counter", "/dev/ttyACM3", QZ_CDC, false, "USB: V1.0", -1},
      {0x16D0, 0x0612, "1", "Other", "/dev/hidraw5", std::nullopt, false, "USB: 1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial + " " + c.path);
    TQZ_UsbIdentity id;
    id.Type = c.kind.value_or(QZ_HID);
    id.Vid = c.vid;
    id.Pid = c.pid;
    id.SerialNumber = c.serial;
    id.ProductString = c.product;
    id.DevicePath = c.path;
    EXPECT_EQ(QZ_UsbKindOf(c.vid, c.pid), c.kind);
    EXPECT_EQ(QZ_UsbIsBootloader(id), c.bootloader);
    EXPECT_EQ(QZ_UsbDisplayName(id), c.display);
    EXPECT_EQ(QZ_UsbSerialNumberValue(c.serial), c.value);
    EXPECT_EQ(QZ_UsbIsValidState(id), !c.serial.empty());
  }
  std::string error;
  EXPECT_EQ(QZ_UsbSerialNumberValue("XYZ_Lab", &error), -1);
  EXPECT_EQ(error, "UsbDevice.GetSerialNumberValue: not a LongWord: XYZ");
}
