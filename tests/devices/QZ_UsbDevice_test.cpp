// The USB device. CDC: the test plays the counter on the far end of a
// pseudo-terminal, block by block, and checks what the device makes of the
// blocks and what it sends on the wire. HID: a stand-in report port takes the
// place of the hidraw node and hands over the reports as the kernel does
// (without the report-id byte).

#include "devices/QZ_UsbDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/DeviceTestSupport.h"
#include "devices/QZ_CdcBlock.h"
#include "devices/QZ_CounterInterface.h"
#include "devices/QZ_SerialDevice.h"
#include "foundation/QZ_Utils.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using devtest::Bytes;

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 3000ms) {
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= until) return pred();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A clock the test moves by hand; the device's worker reads it.
struct TManualClock {
  std::atomic<Clock::rep> ticks{Clock::now().time_since_epoch().count()};
  void Advance(Clock::duration d) { ticks += d.count(); }
  TQZ_UsbDevice::TClock Fn() {
    return [this] { return Clock::time_point(Clock::duration(ticks.load())); };
  }
};

// A report frame around a body, as the counter puts it into a block.
std::string Frame(std::string_view body) { return QZ_BuildBinaryFrame(body); }

// A time-stamp report, numbered so that every test's reports differ.
std::string Stamp(int n) { return Frame(Bytes({0x70, 0x15, 0, 0, 0, n})); }

std::string Block(std::string_view payload, uint32_t flags = 0, uint32_t w = 0, uint32_t r = 0) {
  TQZ_CdcHeader h;
  h.Flags = flags;
  h.WriteAddress = w;
  h.ReadAddress = r;
  std::string out;
  EXPECT_TRUE(QZ_AppendCdcBlock(out, h, payload));
  return out;
}

// Waits until the receive buffer holds n bytes and reads them.
std::string TakeReceived(TQZ_UsbDevice& d, size_t n) {
  WaitUntil([&] { return d.BufferAmount() >= n; });
  std::string s;
  while (s.size() < n) {
    const std::string part = d.DeviceRead(static_cast<uint32_t>(std::min<size_t>(255, n - s.size())));
    if (part.empty()) break;
    s += part;
  }
  return s;
}

TQZ_UsbIdentity CdcIdentity(const std::string& path) {
  TQZ_UsbIdentity id;
  id.Type = QZ_CDC;
  id.DevicePath = path;
  id.Vid = 0x16D0;
  id.Pid = 0x0610;
  id.SerialNumber = "1A2B3C4D_Lab";
  id.ProductString = "Counter";
  return id;
}

}  // namespace

TEST(UsbDevice, DevicesOnTheSamePathAreEqualAndTheSerialNumberGivesItsValue) {
  TQZ_UsbDevice a(-1, CdcIdentity("/dev/ttyACM0"));
  TQZ_UsbDevice same(-1, CdcIdentity("/dev/ttyACM0"));
  TQZ_UsbDevice other(-1, CdcIdentity("/dev/ttyACM1"));
  TQZ_SerialDevice serial(-1, "/dev/ttyACM0");
  EXPECT_TRUE(a.IsEqual(&same));
  EXPECT_FALSE(a.IsEqual(&other));
  EXPECT_FALSE(a.IsEqual(&serial));
  EXPECT_EQ(a.PortDisplayName(), "Lab");
  EXPECT_TRUE(a.IsValidUsbState());

  const struct {
    std::string serialNumber;
    uint32_t value;
    bool valid;
  } cases[] = {
      {"1A2B3C4D_Lab", 0x1A2B3C4D, true},
      {"00A1B2C3", 0x00A1B2C3, true},
      {"V1.0", 0xFFFFFFFF, true},
      {"", 0xFFFFFFFF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serialNumber);
    auto id = CdcIdentity("/dev/ttyACM0");
    id.SerialNumber = c.serialNumber;
    const TQZ_UsbDevice d(-1, id);
    EXPECT_EQ(d.SerialNumberValue(), c.value);
    EXPECT_EQ(d.IsValidUsbState(), c.valid);
  }
}

namespace {

// --- CDC -------------------------------------------------------------------------

// The counter's end of a pseudo-terminal. Every Send goes out whole, so the
// heartbeat never cuts into a block.
class TCdcPeer {
 public:
  TCdcPeer() {
    FMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (FMaster < 0 || ::grantpt(FMaster) != 0 || ::unlockpt(FMaster) != 0) return;
    FPath = ::ptsname(FMaster);
    termios tio{};
    ::tcgetattr(FMaster, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(FMaster, TCSANOW, &tio);
  }
  ~TCdcPeer() {
    StopHeartbeat();
    if (FMaster >= 0) ::close(FMaster);
  }
  TCdcPeer(const TCdcPeer&) = delete;
  TCdcPeer& operator=(const TCdcPeer&) = delete;

  const std::string& Path() const { return FPath; }
  bool Ok() const { return FMaster >= 0 && !FPath.empty(); }

  void Send(std::string_view bytes) {
    std::lock_guard lock(FSendLock);
    SendLocked(bytes);
  }
  // The first part, a pause, then the rest: a block that arrives in two reads.
  void SendSplit(std::string_view bytes, size_t at, std::chrono::milliseconds pause) {
    std::lock_guard lock(FSendLock);
    SendLocked(bytes.substr(0, at));
    std::this_thread::sleep_for(pause);
    SendLocked(bytes.substr(at));
  }

  // An empty block every 20 ms: a counter that keeps talking, so the device's
  // worker does not take it for silent while a test looks.
  void StartHeartbeat() {
    StopHeartbeat();
    FHeartbeat = std::jthread([this](std::stop_token stop) {
      const std::string beat = Block("");
      while (!stop.stop_requested()) {
        Send(beat);
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  void StopHeartbeat() {
    FHeartbeat.request_stop();
    if (FHeartbeat.joinable()) FHeartbeat.join();
  }

  // Forgets what an earlier device left on the line (its stop command).
  void Drain() {
    char buf[512];
    while (::read(FMaster, buf, sizeof buf) > 0) {
    }
  }

  // What the device wrote within the wait (ends early once `want` bytes came).
  std::string Receive(size_t want, std::chrono::milliseconds wait = 3000ms) {
    std::string got;
    const auto until = Clock::now() + wait;
    while (got.size() < want && Clock::now() < until) {
      pollfd p{FMaster, POLLIN, 0};
      const int r = ::poll(&p, 1, 20);
      if (r <= 0) continue;
      char buf[512];
      const ssize_t n = (p.revents & POLLIN) ? ::read(FMaster, buf, std::min(sizeof buf, want - got.size())) : -1;
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      // While the device has its side closed the master reads EIO (hang-up).
      std::this_thread::sleep_for(5ms);
    }
    return got;
  }

 private:
  void SendLocked(std::string_view bytes) {
    size_t done = 0;
    const auto until = Clock::now() + 2s;
    while (done < bytes.size() && Clock::now() < until) {
      const ssize_t w = ::write(FMaster, bytes.data() + done, bytes.size() - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno != EAGAIN && errno != EINTR) return;
      pollfd p{FMaster, POLLOUT, 0};
      ::poll(&p, 1, 20);
    }
  }

  int FMaster = -1;
  std::string FPath;
  std::mutex FSendLock;
  std::jthread FHeartbeat;
};

class UsbCdc : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer.Ok()); }

  // An opened device with a talking counter, the start command taken off the line.
  std::unique_ptr<TQZ_UsbDevice> Opened(uint8_t userId = QZ_NoUserID, TManualClock* clock = nullptr) {
    auto d = std::make_unique<TQZ_UsbDevice>(log.Id(), CdcIdentity(peer.Path()));
    d->SetUserID(userId);
    if (clock) d->SetClock(clock->Fn());
    peer.Drain();
    peer.StartHeartbeat();
    std::string error;
    EXPECT_TRUE(d->OpenPort(error)) << error;
    const std::string start = CmdStartSending(userId, QZ_CDC);
    EXPECT_EQ(peer.Receive(start.size() + 1), std::string(1, static_cast<char>(start.size())) + start);
    return d;
  }

  devtest::TLogCapture log;
  TCdcPeer peer;
};

}  // namespace

TEST_F(UsbCdc, OpeningSendsTheStartCommandWithItsLengthByteAndClosingTheStopCommand) {
  const struct {
    uint8_t userId;
    std::string start;
  } cases[] = {{QZ_NoUserID, Bytes({0x01, 0xBE})}, {2, Bytes({0x02, 0xBE, 0x01})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.userId});
    TQZ_UsbDevice d(log.Id(), CdcIdentity(peer.Path()));
    d.SetUserID(c.userId);
    peer.StartHeartbeat();
    std::string error;
    ASSERT_TRUE(d.OpenPort(error)) << error;
    EXPECT_EQ(peer.Receive(c.start.size()), c.start);
    EXPECT_TRUE(d.PortIsOpened());
    EXPECT_FALSE(d.CheckDeviceClosed());

    d.ClosePort();
    EXPECT_EQ(peer.Receive(3), Bytes({0x02, 0x85, 0x60}));
    EXPECT_TRUE(d.IsHandleClosed());
    EXPECT_FALSE(d.PortIsOpened());
    peer.StopHeartbeat();
  }
  const auto texts = log.Texts();
  EXPECT_TRUE(devtest::HasLine(texts, "{BE01}"));
  EXPECT_TRUE(devtest::HasLine(texts, "### Device opened QZ_CDC: Port=" + peer.Path() + ", Name=Lab ###"));
}

TEST_F(UsbCdc, APortInUseOrNoTerminalIsRefusedWithTheSystemsReason) {
  auto first = Opened();
  const vel_test::TTempDir dir("usbdev");
  const std::string plain = dir.path + "/ttyACM9";
  std::ofstream(plain) << "x";
  for (const std::string& path : {peer.Path(), plain, std::string("/dev/null"), dir.path + "/missing"}) {
    SCOPED_TRACE(path);
    TQZ_UsbDevice d(log.Id(), CdcIdentity(path));
    std::string error;
    EXPECT_FALSE(d.OpenPort(error));
    EXPECT_EQ(error.rfind("Error open Q+Z device \"Lab\": (", 0), 0u) << error;
    EXPECT_EQ(d.ErrorCode(), QZ_System_Err);
    EXPECT_FALSE(d.PortIsOpened());
    EXPECT_TRUE(d.IsHandleClosed());
  }
  // The first one still has the port.
  peer.Send(Block(Stamp(1)));
  EXPECT_EQ(TakeReceived(*first, Stamp(1).size()), Stamp(1));
}

TEST_F(UsbCdc, ABlocksPayloadAtItsStartPositionGoesIntoTheReceiveBuffer) {
  auto d = Opened();
  const std::string reports = Stamp(1) + Frame(Bytes({0x70, 0x20, 0x03, 0x00})) + Stamp(2);
  // A data area of 64 bytes with the payload at (64 - 1) AND 0x50 = 16, filler around it.
  TQZ_CdcHeader h;
  h.DataLength = 64;
  h.ByteCount = static_cast<uint32_t>(reports.size());
  h.StartWord = 0x50;
  h.WriteAddress = 0x00020005;  // user 2, 4 bytes waiting
  h.ReadAddress = 0x00000001;
  std::string block;
  QZ_AppendCdcHeader(block, h);
  block += std::string(16, '\xEE') + reports + std::string(64 - 16 - reports.size(), '\xEE');
  // No empty blocks after this one: their addresses would change the user id and amount read below.
  peer.StopHeartbeat();
  peer.Send(block);

  const std::string got = TakeReceived(*d, reports.size());
  ASSERT_EQ(got, reports);
  size_t at = 0;
  std::vector<std::string> bodies;
  for (size_t used = 0; at < got.size(); at += used) {
    const auto body = devtest::DecodeFrame(std::string_view(got).substr(at), &used);
    ASSERT_TRUE(body);
    bodies.push_back(*body);
  }
  EXPECT_EQ(bodies.size(), 3u);
  EXPECT_EQ(d->UserID(), 2);
  EXPECT_EQ(d->CFBufferAmount(), 4u);
}

TEST_F(UsbCdc, TheHeaderFlagsSelectChannelsCarryARepeatAddressAndClearTheBuffer) {
  auto d = Opened();
  // Channel selection: its report goes in front of the block's payload.
  peer.Send(Block(Stamp(1), 4u | (0xABCDEFu << 8)));
  const std::string selection = ChannelSelectionReport(0xABCDEF);
  EXPECT_EQ(TakeReceived(*d, selection.size() + Stamp(1).size()), selection + Stamp(1));

  // A repeat address is the read address without its two high bits.
  peer.Send(Block("", 8, 0, 0xC0012345));
  EXPECT_TRUE(WaitUntil([&] { return d->CFRepeatAddr() == 0x00012345u; }));

  // The counter cleared its buffer: so does the device, before this block's payload.
  peer.Send(Block(Stamp(3)));
  ASSERT_TRUE(WaitUntil([&] { return d->BufferAmount() == Stamp(3).size(); }));
  peer.Send(Block(Stamp(4), 1));
  EXPECT_TRUE(WaitUntil([&] { return d->ReceiveBufferCleared(); }));
  EXPECT_EQ(TakeReceived(*d, Stamp(4).size()), Stamp(4));
}

TEST_F(UsbCdc, ToolsDataReachTheToolsBufferAndNotTheReceiveBuffer) {
  auto d = Opened();
  peer.Send(Block("tools data", 2) + Block(Stamp(1)));
  EXPECT_EQ(TakeReceived(*d, Stamp(1).size()), Stamp(1));
  EXPECT_EQ(d->ToolsReadAll(), "tools data");
}

TEST_F(UsbCdc, ABlockInTwoReadsIsGatheredAndBytesBeforeABlockAreSkipped) {
  // A header with the magic whose ByteCount + start position wraps round in 32 bits.
  TQZ_CdcHeader wraps;
  wraps.DataLength = 64;
  wraps.ByteCount = 0xFFFFFFF0;
  wraps.StartWord = 0x20;
  std::string wrapping;
  QZ_AppendCdcHeader(wrapping, wraps);
  wrapping += std::string(64, '\xEE');
  // One that announces more than the 1024 bytes of a data area.
  TQZ_CdcHeader large;
  large.DataLength = 4000;
  std::string tooLarge;
  QZ_AppendCdcHeader(tooLarge, large);
  tooLarge += std::string(100, '\x00');

  const struct {
    const char* name;
    std::string before;
    size_t splitAt;  // 0: the block in one piece
  } cases[] = {
      {"cut in the header", "", 10},
      {"cut in the data area", "", 40},
      {"garbage before the block", Bytes({0x01, 0x02, 0x03, 0x04, 0x05}), 0},
      {"garbage ending in part of a magic word", Bytes({0x11, 0x22, 0xBF, 0xBF}), 0},
      {"a header whose payload wraps past its data area", wrapping, 0},
      {"a header announcing a data area over 1024 bytes", tooLarge, 0},
  };
  auto d = Opened();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string payload = Stamp(n) + Stamp(100 + n);
    const std::string block = Block(payload);
    if (c.splitAt)
      peer.SendSplit(block, c.splitAt, 60ms);
    else
      peer.Send(c.before + block);
    // A block after it shows that nothing of the broken bytes got in.
    peer.Send(Block(Stamp(200)));
    EXPECT_EQ(TakeReceived(*d, payload.size() + Stamp(200).size()), payload + Stamp(200));
    EXPECT_EQ(d->ErrorCode(), QZ_No_Err) << d->ErrorMessage();
  }
  const auto texts = log.Texts();
  EXPECT_FALSE(devtest::HasLineStartingWith(texts, "ERROR: ReadCDCBlock: not enough bytes!"));
  EXPECT_TRUE(devtest::HasLineStartingWith(texts, "ERROR: ReadCDCBlock: CDC-Header-Block has bad format"));
}

TEST_F(UsbCdc, AClearingCommandDropsDataUntilTheCounterReportsItsClearedBufferAtMostTwoSeconds) {
  TManualClock clock;
  auto d = Opened(QZ_NoUserID, &clock);
  int n = 0;

  // Commands that do not clear the counter's buffer leave the data alone:
  // extended commands, the start commands 0xBC..0xBF, commands without the high bit.
  for (const std::string& cmd : {CmdStopSending(), Bytes({0xBE}), Bytes({0xBC}), CmdRate(3)}) {
    SCOPED_TRACE(AnsiToHex(cmd));
    ASSERT_TRUE(d->DeviceWrite(cmd));
    EXPECT_EQ(peer.Receive(cmd.size() + 1), std::string(1, static_cast<char>(cmd.size())) + cmd);
    peer.Send(Block(Stamp(++n)));
    EXPECT_EQ(TakeReceived(*d, Stamp(n).size()), Stamp(n));
  }

  // 0x80: what comes before the counter's cleared buffer belongs to the old stream.
  ASSERT_TRUE(d->DeviceWrite(CmdClearTransmitBuffer()));
  EXPECT_EQ(peer.Receive(2), Bytes({0x01, 0x80}));
  peer.Send(Block(Stamp(50)));
  EXPECT_TRUE(WaitUntil([&] { return d->ReceiveBufferCleared(); }));  // the ignored data's mark
  peer.Send(Block(Stamp(51), 1));
  EXPECT_EQ(TakeReceived(*d, Stamp(51).size()), Stamp(51));

  // A counter that never reports its cleared buffer: after 2 s the data come again.
  ASSERT_TRUE(d->DeviceWrite(CmdClearTransmitBuffer()));
  EXPECT_EQ(peer.Receive(2), Bytes({0x01, 0x80}));
  peer.Send(Block(Stamp(60)));
  EXPECT_TRUE(WaitUntil([&] { return d->ReceiveBufferCleared(); }));
  clock.Advance(2100ms);
  peer.Send(Block(Stamp(61)));
  EXPECT_EQ(TakeReceived(*d, Stamp(61).size()), Stamp(61));

  d->ClosePort();
  const auto texts = log.Texts();
  EXPECT_TRUE(devtest::HasLine(texts, "### ReadCDCBlock.IgnoreDataUntilStreamInterrupted (10): " + AnsiToHex(Stamp(50))));
  EXPECT_TRUE(devtest::HasLine(texts, "ReadCDCBlock: Reset IgnoreDataUntilStreamInterrupted"));
  EXPECT_TRUE(devtest::HasLineStartingWith(texts, "ERROR: ReadCDCBlock: Warning: no cleared buffer reported within 2 s"));
}

TEST_F(UsbCdc, ASilentCounterIsTakenForAnInterruptionTheDeviceReopensAndAsksToResume) {
  const struct {
    const char* name;
    uint32_t repeatAddress;
    std::string resume;
  } cases[] = {
      {"from the last time stamp", 0, Bytes({0x03, 0x85, 'r', 0x34})},
      {"from the repeat address", 0x00012345, Bytes({0x06, 0x85, 's', 0x00, 0x01, 0x23, 0x45})},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Opened();
    d->SetReceivedSec(0x1234);
    peer.Send(Block(Stamp(++n), c.repeatAddress ? 8 : 0, 0, c.repeatAddress));
    EXPECT_EQ(TakeReceived(*d, Stamp(n).size()), Stamp(n));

    peer.StopHeartbeat();
    ASSERT_TRUE(WaitUntil([&] { return d->CheckDeviceClosed(); }));
    peer.StartHeartbeat();
    EXPECT_EQ(d->ErrorCode(), QZ_Err_DataTransferInterrupted);
    EXPECT_EQ(d->ErrorMessage(), TQZ_UsbDevice::kInterruptedText);
    EXPECT_EQ(peer.Receive(c.resume.size()), c.resume);

    // The stream goes on on the reopened port.
    d->QuitError();
    EXPECT_TRUE(d->PortIsOpened());
    peer.Send(Block(Stamp(++n)));
    EXPECT_EQ(TakeReceived(*d, Stamp(n).size()), Stamp(n));
    EXPECT_FALSE(d->CheckDeviceClosed());
    d->ClosePort();
    peer.StopHeartbeat();
  }
  const auto texts = log.Texts();
  EXPECT_TRUE(devtest::HasLine(texts, "##### RecoverFromUSBError: reopened USB:" + peer.Path() + " #####################"));
  EXPECT_TRUE(devtest::HasLine(texts, "RecoverFromUSBError: QZ_Err_DataTransferInterrupted reassigned"));
}

TEST_F(UsbCdc, ACounterWithoutTimeStampsOrWithTooManyUsersIsNotRecovered) {
  // The counter's refusal: report 7FFA with its text, a 21-byte payload.
  const std::string tooMany = Frame("\x7F\xFAToo Many Users ");
  ASSERT_EQ(tooMany.size(), 21u);
  const struct {
    const char* name;
    bool tooManyUsers;
    TQZ_Result error;
    std::string message;
  } cases[] = {
      {"no time stamp ever came", false, QZ_HardwareFault, TQZ_UsbDevice::kNoDataText},
      {"too many users", true, QZ_No_Err, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Opened();
    if (c.tooManyUsers) {
      d->SetReceivedSec(0x1234);
      peer.Send(Block(tooMany));
      EXPECT_EQ(TakeReceived(*d, tooMany.size()), tooMany);
      // The stream is not the counter's to restart for us: a clearing command drops nothing.
      ASSERT_TRUE(d->DeviceWrite(CmdClearTransmitBuffer()));
      EXPECT_EQ(peer.Receive(2), Bytes({0x01, 0x80}));
      peer.Send(Block(Stamp(1)));
      EXPECT_EQ(TakeReceived(*d, Stamp(1).size()), Stamp(1));
    }
    peer.StopHeartbeat();
    ASSERT_TRUE(WaitUntil([&] { return d->CheckDeviceClosed(); }));
    EXPECT_EQ(d->ErrorCode(), c.error);
    EXPECT_EQ(d->ErrorMessage(), c.message);
    EXPECT_TRUE(d->IsHandleClosed());
    EXPECT_FALSE(d->PortIsOpened());
    EXPECT_EQ(peer.Receive(1, 300ms), "");  // no resume command
  }
  EXPECT_FALSE(devtest::HasLineStartingWith(log.Texts(), "##### RecoverFromUSBError"));
}

TEST_F(UsbCdc, ACommandOf256BytesOrMoreIsRefused) {
  auto d = Opened();
  const std::string longest(255, 'x');
  ASSERT_TRUE(d->DeviceWrite(longest));
  EXPECT_EQ(peer.Receive(256), "\xFF" + longest);
  for (const size_t size : {256u, 300u, 1000u}) {
    SCOPED_TRACE(size);
    d->QuitError();
    EXPECT_FALSE(d->DeviceWrite(std::string(size, 'x')));
    EXPECT_EQ(d->ErrorCode(), QZ_CmdIgnored);
    EXPECT_EQ(d->ErrorMessage(), "CMD too long (" + std::to_string(size) + ")");
    EXPECT_EQ(d->PendingCmdsCount(), 0u);
  }
  EXPECT_EQ(peer.Receive(1, 300ms), "");
}

TEST_F(UsbCdc, TheWorkerIsJoinedBeforeTheHandleCloses) {
  // Closed in the middle of a block, and destroyed while open: in both the
  // worker has ended before the handle goes (the thread sanitizer checks the rest).
  {
    auto d = Opened();
    peer.Send(Block(Stamp(1)).substr(0, 10));
    d->ClosePort();
    EXPECT_EQ(peer.Receive(3), Bytes({0x02, 0x85, 0x60}));
  }
  for (int i = 0; i < 3; ++i) {
    auto d = Opened();
    peer.Send(Block(Stamp(i)));
  }
  peer.StopHeartbeat();
  const auto texts = log.Texts();
  int closes = 0;
  for (size_t i = 0, open = 0; i < texts.size(); ++i) {
    if (texts[i].starts_with("### Open Device")) open = i;
    if (!texts[i].starts_with("### Device Closed")) continue;
    ++closes;
    // Between the opening and the close: the worker's end, then the handle's.
    const auto from = texts.begin() + static_cast<std::ptrdiff_t>(open);
    const auto to = texts.begin() + static_cast<std::ptrdiff_t>(i);
    const auto ended = std::find(from, to, "QZ_UsbThread terminated");
    EXPECT_NE(ended, to) << "close at line " << i;
    EXPECT_NE(std::find(ended, to, "CDCClose: Close Handle after Thread End"), to) << "close at line " << i;
  }
  EXPECT_EQ(closes, 4);
}

TEST_F(UsbCdc, TheTestCounterStreamsItsReportsThroughTheDevice) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  vel_test::TChildProcess counter(VEL_TESTCOUNTER_PATH, {"--cdc", "--channels", "4", "--rate", "6"}, out[1]);
  ::close(out[1]);
  // Its first line names the terminal to open.
  std::string first;
  for (const auto until = Clock::now() + 3s; first.find('\n') == std::string::npos && Clock::now() < until;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    first.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(first.rfind("/dev/", 0), 0u) << first;
  const std::string path = first.substr(0, first.find('\n'));

  {
    TQZ_UsbDevice d(log.Id(), CdcIdentity(path));
    std::string error;
    ASSERT_TRUE(d.OpenPort(error)) << error;
    // Reports come framed as a counter frames them; a time stamp among them.
    std::string got;
    size_t at = 0, stamps = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
          got += d.DeviceRead(255);
          for (size_t used = 0; at < got.size(); at += used) {
            const auto body = devtest::DecodeFrame(std::string_view(got).substr(at), &used);
            if (!body) break;
            stamps += body->size() == 6 && body->compare(0, 2, "\x70\x15") == 0;
          }
          return stamps > 0;
        },
        3000ms));
    EXPECT_FALSE(d.CheckDeviceClosed());
    EXPECT_EQ(d.ErrorCode(), QZ_No_Err) << d.ErrorMessage();
    d.ClosePort();
  }
  counter.Signal(SIGTERM);
  counter.Wait(std::chrono::seconds(5));
  ::close(out[0]);
}

// --- HID -------------------------------------------------------------------------

namespace {

// The hidraw node as the test plays it: input reports to hand over (as the
// kernel does, without the report id) and the output reports written.
struct THidWire {
  std::mutex lock;
  std::condition_variable cv;
  std::deque<std::string> reports;
  std::vector<std::string> written;
  bool failReads = false;
  int opens = 0;

  void Push(const std::string& r) {
    std::lock_guard g(lock);
    reports.push_back(r);
    cv.notify_all();
  }
  std::vector<std::string> Written(size_t n) {
    std::unique_lock g(lock);
    cv.wait_for(g, 3s, [&] { return written.size() >= n; });
    return written;
  }
};

class TFakeHidPort final : public TQZ_HidReportPort {
 public:
  explicit TFakeHidPort(std::shared_ptr<THidWire> wire) : FWire(std::move(wire)) {}

  TRead ReadReport(std::string& report, uint32_t timeoutMs, int& errorCode) override {
    std::unique_lock g(FWire->lock);
    FWire->cv.wait_for(g, std::chrono::milliseconds(timeoutMs),
                       [&] { return FWoken || FWire->failReads || !FWire->reports.empty(); });
    FWoken = false;
    if (FWire->failReads) {
      errorCode = EIO;
      return TRead::Failed;
    }
    if (FWire->reports.empty()) return TRead::Nothing;
    report = std::move(FWire->reports.front());
    FWire->reports.pop_front();
    return TRead::Report;
  }
  bool WriteReport(std::string_view report, int& /*errorCode*/) override {
    std::lock_guard g(FWire->lock);
    FWire->written.emplace_back(report);
    FWire->cv.notify_all();
    return true;
  }
  void Wake() override {
    std::lock_guard g(FWire->lock);
    FWoken = true;
    FWire->cv.notify_all();
  }
  uint32_t InputReportByteLength() const override { return 65; }
  uint32_t OutputReportByteLength() const override { return 65; }

 private:
  std::shared_ptr<THidWire> FWire;
  bool FWoken = false;  // guarded by the wire's lock
};

constexpr uint32_t kWritePointer = 0x11223344;
constexpr uint32_t kReadPointer = 0x55667788;

void PutBigEndian(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// An input report of a 65-byte report as hidraw hands it (64 bytes): the
// length byte B (payload + 8 unless given), the payload, filler, write and
// read pointer, one unused byte.
std::string HidReport(std::string_view payload, int b = -1) {
  std::string r(64, '\xEE');
  r[0] = static_cast<char>(b >= 0 ? b : static_cast<int>(payload.size()) + 8);
  r.replace(1, payload.size(), payload);
  PutBigEndian(r, 55, kWritePointer);
  PutBigEndian(r, 59, kReadPointer);
  r[63] = '\x55';
  return r;
}

// A payload over several reports: the length byte, payload and pointers run
// on through the reports' bytes after the id up to the unused last one.
std::vector<std::string> HidReports(std::string_view payload) {
  std::string stream(1, static_cast<char>(payload.size() + 8));
  stream += payload;
  stream += std::string(8, '\0');
  PutBigEndian(stream, stream.size() - 8, kWritePointer);
  PutBigEndian(stream, stream.size() - 4, kReadPointer);
  std::vector<std::string> reports;
  for (size_t at = 0; at < stream.size(); at += 63) {
    std::string r = stream.substr(at, 63);
    r.resize(63, '\xEE');
    reports.push_back(r + '\x55');
  }
  return reports;
}

// Payload bytes that are neither zero nor alike.
std::string Pattern(size_t n, int seed) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(1 + (seed + i) % 250));
  return s;
}

// The records of written output reports, each checked for report id 0 and length 65.
std::string Records(const std::vector<std::string>& reports, size_t from = 0) {
  std::string s;
  for (size_t i = from; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].size(), 65u);
    EXPECT_EQ(reports[i][0], '\0');
    s += reports[i].substr(1);
  }
  return s;
}

// A record stream: length byte, command, zeros up to whole records of 64 bytes.
std::string RecordsOf(const std::string& cmd) {
  std::string s = static_cast<char>(cmd.size()) + cmd;
  s.resize((s.size() + 63) / 64 * 64, '\0');
  return s;
}

class UsbHid : public ::testing::Test {
 protected:
  std::unique_ptr<TQZ_UsbDevice> Opened(uint16_t pid = 0x0611, TManualClock* clock = nullptr) {
    TQZ_UsbIdentity id;
    id.Type = QZ_HID;
    id.DevicePath = "/dev/hidraw7";
    id.Vid = 0x16D0;
    id.Pid = pid;
    id.SerialNumber = "00A1B2C3";
    id.ProductString = "Counter";
    auto d = std::make_unique<TQZ_UsbDevice>(log.Id(), id);
    d->SetHidPortOpener([w = wire](const std::string&, int&) {
      std::lock_guard g(w->lock);
      ++w->opens;
      w->failReads = false;
      return std::make_unique<TFakeHidPort>(w);
    });
    if (clock) d->SetClock(clock->Fn());
    std::string error;
    EXPECT_TRUE(d->OpenPort(error)) << error;
    return d;
  }

  devtest::TLogCapture log;
  std::shared_ptr<THidWire> wire = std::make_shared<THidWire>();
};

}  // namespace

TEST(UsbHidDescriptor, ReportLengthsComeFromTheInputAndOutputItemsOfReportZero) {
  // Vendor page, application collection, 8-bit fields.
  const std::string head = Bytes({0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00});
  const std::string in64 = Bytes({0x75, 0x08, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02});
  const std::string out64 = Bytes({0x75, 0x08, 0x95, 0x40, 0x09, 0x01, 0x91, 0x02});
  const std::string end = Bytes({0xC0});
  const struct {
    const char* name;
    std::string descriptor;
    bool ok;
    uint32_t in, out;
  } cases[] = {
      {"64 bytes each way", head + in64 + out64 + end, true, 65, 65},
      {"bits round up to bytes", head + Bytes({0x75, 0x01, 0x95, 0x0C, 0x81, 0x02}) + out64 + end, true, 3, 65},
      {"fields add up", head + in64 + Bytes({0x75, 0x10, 0x95, 0x02, 0x81, 0x02}) + out64 + end, true, 69, 65},
      {"Pop gives back what Push kept",
       head + Bytes({0x75, 0x08, 0x95, 0x10, 0xA4, 0x75, 0x01, 0x95, 0x01, 0xB4, 0x81, 0x02}) + out64 + end, true, 17,
       65},
      {"a 2-byte Report Count", head + Bytes({0x75, 0x08, 0x96, 0x00, 0x01, 0x81, 0x02}) + out64 + end, true, 257,
       65},
      {"items of report 1 do not count", head + Bytes({0x85, 0x01}) + in64 + out64 + end, false, 0, 0},
      {"no output report", head + in64 + end, false, 0, 0},
      {"a cut item", head + in64 + Bytes({0x96, 0x40}), false, 0, 0},
      {"a Pop without a Push", head + Bytes({0xB4}) + in64 + out64 + end, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t in = 0, out = 0;
    EXPECT_EQ(QZ_HidReportLengths(c.descriptor, in, out), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(in, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST_F(UsbHid, OpeningSendsTheStartRecordAndClosingTheStopRecordUnlessABootloader) {
  const struct {
    const char* name;
    uint16_t pid;
    std::string records;
  } cases[] = {
      {"a counter", 0x0611, RecordsOf(Bytes({0x01})) + RecordsOf(CmdStopSending())},
      {"a bootloader", 0x0004, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(wire->lock);
      wire->written.clear();
    }
    auto d = Opened(c.pid);
    EXPECT_EQ(d->HIDRecordSize(), 64u);
    d->ClosePort();
    EXPECT_TRUE(d->IsHandleClosed());
    EXPECT_EQ(Records(wire->Written(c.records.size() / 64)), c.records);
  }
}

TEST_F(UsbHid, ACommandGoesOutInRecordsOfTheOutputReportsLength) {
  auto d = Opened();
  size_t seen = wire->Written(1).size();  // the start record
  for (const size_t size : {2u, 63u, 64u, 255u}) {
    SCOPED_TRACE(size);
    const std::string cmd = Pattern(size, static_cast<int>(size)).replace(0, 1, "x");  // no high bit first
    ASSERT_TRUE(d->DeviceWrite(cmd));
    const std::string expected = RecordsOf(cmd);
    const auto written = wire->Written(seen + expected.size() / 64);
    EXPECT_EQ(Records(written, seen), expected);
    seen = written.size();
  }
  EXPECT_FALSE(d->DeviceWrite(std::string(256, 'x')));
  EXPECT_EQ(d->ErrorMessage(), "CMD too long (256)");
}

TEST_F(UsbHid, AReportsPayloadIsTakenFromItsPlaceInTheReport) {
  const struct {
    const char* name;
    size_t size;
  } cases[] = {
      {"a short payload", 5},
      {"a full report", 54},
      {"a payload over two reports", 100},
      {"a payload over four reports", 200},
  };
  auto d = Opened();
  int seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload = Pattern(c.size, ++seed);
    for (const auto& r : c.size <= 54 ? std::vector<std::string>{HidReport(payload)} : HidReports(payload))
      wire->Push(r);
    const std::string after = Pattern(3, 99);
    wire->Push(HidReport(after));
    EXPECT_EQ(TakeReceived(*d, payload.size() + after.size()), payload + after);
  }
  EXPECT_FALSE(d->CheckDeviceClosed());
}

TEST_F(UsbHid, LengthBytesBelow8AreRefused) {
  auto d = Opened();
  for (const int b : {0, 3, 7}) {
    SCOPED_TRACE(b);
    wire->Push(HidReport(Pattern(20, b), b));
    const std::string next = Pattern(4, 50 + b);
    wire->Push(HidReport(next));
    EXPECT_EQ(TakeReceived(*d, next.size()), next);
    EXPECT_EQ(d->BufferAmount(), 0u);
  }
  EXPECT_FALSE(d->CheckDeviceClosed());
  EXPECT_TRUE(devtest::HasLineStartingWith(log.Texts(), "ERROR: HIDReadReport: length byte 7 below 8, report dropped"));
}

TEST_F(UsbHid, AnAllZeroPayloadClearsTheBufferAndEndsIgnoringWhichLastsAtMostTwoSeconds) {
  TManualClock clock;
  auto d = Opened(0x0611, &clock);
  const std::string zeros(8, '\0');

  wire->Push(HidReport(Pattern(6, 1)));
  ASSERT_TRUE(WaitUntil([&] { return d->BufferAmount() == 6; }));
  wire->Push(HidReport(zeros));
  EXPECT_TRUE(WaitUntil([&] { return d->ReceiveBufferCleared(); }));
  EXPECT_EQ(d->BufferAmount(), 0u);

  // On HID the start command 0xBE clears too; 0x85 commands do not.
  ASSERT_TRUE(d->DeviceWrite(CmdStopSending()));
  wire->Push(HidReport(Pattern(4, 2)));
  EXPECT_EQ(TakeReceived(*d, 4), Pattern(4, 2));
  ASSERT_TRUE(d->DeviceWrite(Bytes({0xBE})));
  wire->Written(3);
  wire->Push(HidReport(Pattern(5, 3)));
  EXPECT_TRUE(WaitUntil([&] { return d->ReceiveBufferCleared(); }));  // the ignored data's mark
  wire->Push(HidReport(zeros));
  wire->Push(HidReport(Pattern(7, 4)));
  EXPECT_EQ(TakeReceived(*d, 7), Pattern(7, 4));

  // A counter that never sends the zeros: after 2 s the data come again.
  ASSERT_TRUE(d->DeviceWrite(CmdClearTransmitBuffer()));
  wire->Written(4);
  wire->Push(HidReport(Pattern(5, 5)));
  EXPECT_TRUE(WaitUntil([&] { return d->ReceiveBufferCleared(); }));
  clock.Advance(2100ms);
  wire->Push(HidReport(Pattern(9, 6)));
  EXPECT_EQ(TakeReceived(*d, 9), Pattern(9, 6));
  EXPECT_TRUE(devtest::HasLineStartingWith(log.Texts(), "ERROR: HIDThread: Warning: no cleared buffer reported within 2 s"));
}

TEST_F(UsbHid, AFailedReadIsAHardwareFaultBeforeTheFirstTimeStampAndARecoveryAfter) {
  const struct {
    const char* name;
    uint32_t receivedSec;
    bool closed;
    TQZ_Result error;
    int opens;
  } cases[] = {
      {"no time stamp yet", 0, true, QZ_HardwareFault, 1},
      {"after time stamps", 0x1234, false, QZ_No_Err, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(wire->lock);
      wire->opens = 0;
      wire->written.clear();
    }
    auto d = Opened();
    d->SetReceivedSec(c.receivedSec);
    wire->Written(1);
    {
      std::lock_guard g(wire->lock);
      wire->failReads = true;
      wire->cv.notify_all();
    }
    // The worker suspends after the failed read; the next check finds it.
    bool closed = false;
    auto opens = [&] {
      std::lock_guard g(wire->lock);
      return wire->opens;
    };
    ASSERT_TRUE(WaitUntil([&] {
      closed = d->CheckDeviceClosed();
      return closed || opens() > 1;
    }));
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(d->ErrorCode(), c.error) << d->ErrorMessage();
    EXPECT_EQ(opens(), c.opens);
    if (c.receivedSec) {
      // Reopened and asked to go on after the last time stamp.
      const auto written = wire->Written(2);
      EXPECT_EQ(Records(written, 1), RecordsOf(Bytes({0x85, 'r', 0x34})));
      wire->Push(HidReport(Pattern(3, 7)));
      EXPECT_EQ(TakeReceived(*d, 3), Pattern(3, 7));
    } else {
      EXPECT_EQ(d->ErrorMessage(), TQZ_UsbDevice::kNoDataText);
      EXPECT_TRUE(d->IsHandleClosed());
    }
  }
}
