// Counters on USB as udev shows them, on a umockdev testbed: the listing
// itself, and opening a counter by its nickname through the engine and
// through velmon. The testbed's devices are the only ones this binary sees:
// it runs under umockdev-wrapper, whose preload library turns /sys and /dev
// into the testbed's; a mocked tty node is a pty whose other end the test holds.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <umockdev.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devices/QZ_CdcBlock.h"
#include "devices/QZ_LocalDevice.h"
#include "devices/QZ_ReportEncoder.h"
#include "foundation/QZ_Utils.h"
#include "devices/QZ_UsbEnum.h"
#include "engine/QZ_ZMTQ_Routinen.h"
#include "support/ChildProcess.h"

namespace {

// A USB device, one interface, and the tty or hidraw node of the interface.
std::string UsbRecord(const std::string& port, const char* vid, const char* pid, const std::string& serial,
                      const std::string& product, const std::string& node) {
  const std::string dev = "/devices/pci0000:00/0000:00:14.0/usb1/" + port;
  std::string r = "P: " + dev + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=" + vid +
                  "\nA: idProduct=" + pid + "\nA: product=" + product + "\nA: manufacturer=Maker\n";
  if (!serial.empty()) r += "A: serial=" + serial + "\n";
  r += "\nP: " + dev + "/" + port + ":1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\n";
  if (node.starts_with("tty")) {
    r += "P: " + dev + "/" + port + ":1.0/tty/" + node + "\nN: " + node + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" +
         node + "\n\n";
  } else {
    const std::string hid = dev + "/" + port + ":1.0/0003:" + vid + ":" + pid + ".0001";
    r += "P: " + hid + "\nE: SUBSYSTEM=hid\n\nP: " + hid + "/hidraw/" + node + "\nN: " + node +
         "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/" + node + "\n\n";
  }
  return r;
}

// A machine with a CDC counter, a HID counter, a bootloader, a counter that
// lost its serial number and a serial port; and what must not be listed: a
// mouse, a serial port the driver knows but that is not there, a virtual console.
const std::string kMachine =
    UsbRecord("1-1", "16d0", "0610", "1A2B3C4D_Lab 2", "ZMT Counter", "ttyACM0") +
    UsbRecord("1-2", "16d0", "0611", "00A1B2C3_Bench", "ZMT Counter", "hidraw0") +
    UsbRecord("1-3", "1234", "0004", "12", "Loader", "hidraw1") +
    UsbRecord("1-4", "16d0", "0610", "", "ZMT Counter", "ttyACM1") +
    UsbRecord("1-5", "046d", "c52b", "M1", "Mouse", "hidraw2") +
    "P: /devices/pnp0/00:05\nE: SUBSYSTEM=pnp\n\n"
    "P: /devices/pnp0/00:05/tty/ttyS0\nN: ttyS0\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/ttyS0\nA: type=4\n\n"
    "P: /devices/platform/serial8250\nE: SUBSYSTEM=platform\n\n"
    "P: /devices/platform/serial8250/tty/ttyS1\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/ttyS1\nA: type=0\n\n"
    "P: /devices/virtual/tty/tty0\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/tty0\n\n";

class TTestbed {
 public:
  TTestbed() : FBed(umockdev_testbed_new()) {}
  ~TTestbed() { g_object_unref(FBed); }
  TTestbed(const TTestbed&) = delete;
  TTestbed& operator=(const TTestbed&) = delete;

  void Add(const std::string& records) {
    GError* error = nullptr;
    const bool ok = umockdev_testbed_add_from_string(FBed, records.c_str(), &error);
    EXPECT_TRUE(ok) << (error ? error->message : "");
    if (error) g_error_free(error);
  }
  // The counter's end of a mocked tty (the testbed keeps it).
  int CounterEnd(const char* node) { return umockdev_testbed_get_dev_fd(FBed, node); }

 private:
  UMockdevTestbed* FBed;
};

// What the counter's end receives within `limit`, until `want` bytes came.
std::string Receive(int fd, size_t want, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Everything here needs the testbed to be what the program sees.
class UsbOnTestbed : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* preload = std::getenv("LD_PRELOAD");
    ASSERT_TRUE(preload && std::strstr(preload, "umockdev")) << "run this binary under umockdev-wrapper";
    bed.Add(kMachine);
  }
  TTestbed bed;
};

// Start command of a CDC counter (user id 255) as the worker writes it: its length byte first.
const std::string kCdcStart("\x01\xBE", 2);

}  // namespace

TEST_F(UsbOnTestbed, ListsTheCountersAndSerialPortsUdevShows) {
  const TQZ_UdevFindings found = QZ_UdevListPorts();
  EXPECT_EQ(found.TtyError, "");
  EXPECT_EQ(found.HidrawError, "");
  const TQZ_UsbParent cdc{0x16D0, 0x0610, "1A2B3C4D_Lab 2", "ZMT Counter", "Maker"};
  const std::vector<TQZ_UdevNode> expected = {
      {TQZ_UdevNode::TKind::Tty, "/dev/ttyACM0", cdc},
      {TQZ_UdevNode::TKind::Tty, "/dev/ttyACM1", TQZ_UsbParent{0x16D0, 0x0610, "", "ZMT Counter", "Maker"}},
      {TQZ_UdevNode::TKind::Tty, "/dev/ttyS0", std::nullopt},
      {TQZ_UdevNode::TKind::Hidraw, "/dev/hidraw0", TQZ_UsbParent{0x16D0, 0x0611, "00A1B2C3_Bench", "ZMT Counter", "Maker"}},
      {TQZ_UdevNode::TKind::Hidraw, "/dev/hidraw1", TQZ_UsbParent{0x1234, 0x0004, "12", "Loader", "Maker"}},
      {TQZ_UdevNode::TKind::Hidraw, "/dev/hidraw2", TQZ_UsbParent{0x046D, 0xC52B, "M1", "Mouse", "Maker"}},
  };
  EXPECT_EQ(found.Nodes, expected);

  TQZ_LocalDeviceList list;  // on udev
  std::string text, error;
  EXPECT_EQ(list.Enumerate(QZ_EnumAll, text, error), 0u);
  EXPECT_EQ(text, "/dev/ttyS0,Bench,USB: 12 (Loader),Lab 2,USB: /dev/ttyACM1");
  EXPECT_EQ(error, "");
}

// Through the engine: the list as the connection dialog gets it; a counter
// opens by its nickname on its tty, one without a serial number is refused,
// and one plugged in after the list was made opens too.
TEST_F(UsbOnTestbed, CountersOpenByNicknameThroughTheEngine) {
  const char* list = nullptr;
  EXPECT_EQ(Multi_EnumerateDevices(255, &list), 0u);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list, "/dev/ttyS0,Bench,USB: 12 (Loader),Lab 2,USB: /dev/ttyACM1");
  EXPECT_EQ(Multi_GetEnumerateError(), nullptr);
  EXPECT_EQ(Multi_EnumerateDevices(2, &list), 0u);
  EXPECT_STREQ(list, "Bench,USB: 12 (Loader),Lab 2,USB: /dev/ttyACM1");

  const int id = Multi_AddSource();
  char buf[QZ_TextBufferSize];
  std::strcpy(buf, "Lab 2");
  ASSERT_EQ(Multi_OpenConnection(id, buf, sizeof buf, false), QZ_StatusOk) << buf;
  EXPECT_EQ(Receive(bed.CounterEnd("/dev/ttyACM0"), kCdcStart.size()), kCdcStart);
  Multi_CloseConnection(id);

  std::strcpy(buf, "USB: /dev/ttyACM1");
  EXPECT_EQ(Multi_OpenConnection(id, buf, sizeof buf, false), QZ_StatusFailed);
  EXPECT_STREQ(buf, QZ_UsbInvalidStateText);

  bed.Add(UsbRecord("1-6", "16d0", "0610", "00000005_Late, on the left", "ZMT Counter", "ttyACM2"));
  std::strcpy(buf, "Late; on the left");  // as a fresh list would name it
  ASSERT_EQ(Multi_OpenConnection(id, buf, sizeof buf, false), QZ_StatusOk) << buf;
  EXPECT_EQ(Receive(bed.CounterEnd("/dev/ttyACM2"), kCdcStart.size()), kCdcStart);
  Multi_CloseConnection(id);
}

// A user's whole path: velmon finds the counter by its nickname and opens
// its tty (the start command arrives), then ends at SIGTERM.
TEST_F(UsbOnTestbed, VelmonSessionOpensTheCounterByNickname) {
  // Held open so that the counter's end does not hang up before velmon opens the tty.
  const int tty = open("/dev/ttyACM0", O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(tty, 0);
  vel_test::TReadProcess velmon(VEL_VELMON_PATH, {"--session", "Lab 2"});
  vel_test::TPipeReader& output = velmon.Output();
  EXPECT_EQ(Receive(bed.CounterEnd("/dev/ttyACM0"), kCdcStart.size()), kCdcStart) << output.Text();
  // The counter measures: a time stamp, a measurement of two channels at 1 s, the next time stamp.
  const TQZ_CounterFrameEncoder encoder;
  std::string frames;
  encoder.AppendCommandReport(frames, 0x7015, std::string("\0\0\0\x01", 4));
  encoder.AppendDataReport(frames, 0x0900, std::vector<double>{1000.25, 2000.5});
  encoder.AppendCommandReport(frames, 0x7015, std::string("\0\0\0\x02", 4));
  std::string block;
  ASSERT_TRUE(QZ_AppendCdcBlock(block, TQZ_CdcHeader{}, frames));
  ASSERT_EQ(write(bed.CounterEnd("/dev/ttyACM0"), block.data(), block.size()), static_cast<ssize_t>(block.size()));
  EXPECT_TRUE(output.WaitFor("A 1 1000.25")) << output.Text();
  velmon.Signal(SIGTERM);
  const int status = velmon.Wait(std::chrono::seconds(10));
  const std::string text = output.Join();
  EXPECT_EQ(status, 0) << text << velmon.Err();
  EXPECT_NE(text.find("A info: Connected to: Lab 2"), std::string::npos) << text << velmon.Err();
  close(tty);
}
