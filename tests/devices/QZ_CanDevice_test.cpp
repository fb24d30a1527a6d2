// Counters behind a CAN node, against the stand-in of the adapter's library
// (tests/fakes/pcan): identifiers, commands cut into frames, opening and
// refusals, and what several devices on one adapter do to each other.

#include "devices/QZ_CanDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "devices/DeviceTestSupport.h"
#include "foundation/QZ_CommonTypes.h"
#include "support/FakePcan.h"
#include "support/LoopbackSockets.h"

namespace {

using namespace std::chrono_literals;
using devtest::Bytes;
using vel_test::TFakePcan;
using vel_test::WaitUntil;

// The status FailNextRead makes the adapter's read return; the device reports it as code 64 with
// the text "Receive queue was read too late".
constexpr uint32_t kReadTooLate = 0x40;

// Concatenates the frames' data bytes in order, giving back the stream that the frames split up.
std::string Joined(const std::vector<vel_test::TFakePcanFrame>& frames) {
  std::string s;
  for (const auto& f : frames) s += f.Bytes();
  return s;
}

// The constructor throws EQZ_Exception to refuse a device, and this returns its text; an empty
// string means construction succeeded, and the device is destroyed at once.
std::string CreateError(uint8_t channel, uint8_t node, const std::string& kind = "RAZAR") {
  try {
    TQZ_CanDevice device(-1, channel, node, kind);
  } catch (const EQZ_Exception& e) {
    return e.what();
  }
  return {};
}

class CanDevice : public ::testing::Test {
 protected:
  std::unique_ptr<TQZ_CanDevice> Open(uint8_t channel, uint8_t node, uint8_t userId = QZ_NoUserID) {
    auto d = std::make_unique<TQZ_CanDevice>(-1, channel, node, "Razar");
    d->SetUserID(userId);
    std::string error;
    EXPECT_TRUE(d->OpenPort(error)) << error;
    return d;
  }
  // Bytes keep arriving in the device's receive buffer.
  static bool Measures(TQZ_BaseDevice& d) {
    d.DeviceRead(static_cast<uint32_t>(d.BufferAmount() % 256));
    while (d.BufferAmount() >= 255) d.DeviceRead(255);
    const uint32_t before = d.BufferAmount();
    return WaitUntil([&] { return d.BufferAmount() > before; }, 5s);
  }

  // A fresh fake adapter for each test; the devices' frames and streams are observed through it.
  TFakePcan FFake;
};

// The command ids have the form 0x0720N070 plus the channel and the receive ids 0x0F20N020 plus
// the channel, with the node in the digit marked N; for example, node 0xA, channel 2 gives
// 0x0720A072 and 0x0F20A022.
TEST(CanIds, FromNodeAndChannel) {
  const struct {
    uint8_t node, channel;
    uint32_t cmd, receive;
  } cases[] = {
      {0xA, 2, 0x0720A072, 0x0F20A022},
      {0x0, 0, 0x07200070, 0x0F200020},
      {0xF, 3, 0x0720F073, 0x0F20F023},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QZ_CanCmdId(c.node, c.channel), c.cmd) << int(c.node) << "/" << int(c.channel);
    EXPECT_EQ(QZ_CanReceiveId(c.node, c.channel), c.receive) << int(c.node) << "/" << int(c.channel);
  }
}

// Opening sends one extended frame holding the length byte 1 and the command 0xBE; closing adds a
// two-byte command with its length byte 2 and ends the stream.
TEST_F(CanDevice, OpensWithTheStartCommandAndReceivesOnItsOwnId) {
  auto d = Open(2, 0xA);
  EXPECT_EQ(d->CANName(), "Razar A/2");
  EXPECT_EQ(d->ToString(), "QZ_CAN: Razar A/2");
  EXPECT_EQ(d->DevType(), QZ_CAN_Razar);
  const auto frames = FFake.Written();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Id, 0x0720A072u);
  EXPECT_EQ(frames[0].Type, QZ_PcanMsgExtended);
  EXPECT_EQ(frames[0].Bytes(), Bytes({0x01, 0xBE}));
  EXPECT_TRUE(Measures(*d));

  d->ClosePort();
  EXPECT_EQ(Joined(FFake.WrittenTo(0x0720A072)), Bytes({0x01, 0xBE, 0x02, 0x85, 0x60}));
  EXPECT_FALSE(FFake.Streaming(0x0720A072));
}

// With user id 2, the start command grows to two bytes: 0xBE followed by 0x01, announced by the
// length byte 2.
TEST_F(CanDevice, TheStartCommandCarriesTheUserId) {
  auto d = Open(0, 3, 2);
  const auto frames = FFake.WrittenTo(QZ_CanCmdId(3, 0));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Bytes(), Bytes({0x02, 0xBE, 0x01}));
}

// The length byte comes first and the stream is then cut into frames of at most 8 bytes: 1 byte
// becomes one frame of 2, 12 bytes become 13 (frames of 8 and 5), and 255 bytes become 256 (32
// frames of 8).
TEST_F(CanDevice, CommandsGoOutInFramesOfEightWithTheLengthByteFirst) {
  auto d = Open(1, 5);
  const uint32_t id = QZ_CanCmdId(5, 1);
  const struct {
    size_t length;
    std::vector<uint8_t> frameLengths;
  } cases[] = {
      {1, {2}},
      {7, {8}},
      {12, {8, 5}},
      {255, std::vector<uint8_t>(32, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const size_t before = FFake.WrittenTo(id).size();
    std::string command(c.length, '\0');
    for (size_t i = 0; i < c.length; ++i) command[i] = static_cast<char>(0x40 + i % 7);
    ASSERT_TRUE(d->DeviceWrite(command));
    auto frames = FFake.WrittenTo(id);
    // Keeps only the frames this case wrote, since earlier cases used the same id.
    frames.erase(frames.begin(), frames.begin() + static_cast<long>(before));
    std::vector<uint8_t> lengths;
    for (const auto& f : frames) lengths.push_back(f.Len);
    EXPECT_EQ(lengths, c.frameLengths);
    EXPECT_EQ(Joined(frames), static_cast<char>(c.length) + command);
  }
}

// A length of 256 cannot fit in the length byte, so the command is refused with QZ_CmdIgnored,
// nothing is sent, and the port stays open.
TEST_F(CanDevice, ACommandTheLengthByteCannotAnnounceIsRefused) {
  auto d = Open(1, 5);
  const size_t before = FFake.Written().size();
  EXPECT_FALSE(d->DeviceWrite(std::string(256, '\x20')));
  EXPECT_EQ(d->ErrorCode(), QZ_CmdIgnored);
  EXPECT_EQ(d->ErrorMessage(), "CMD too long (256)");
  EXPECT_EQ(FFake.Written().size(), before);
  EXPECT_TRUE(d->PortIsOpened());
}

TEST_F(CanDevice, AllInUseMakesTheOpeningFail) {
  const struct {
    uint8_t userId;
    const char* message;
  } cases[] = {{QZ_NoUserID, "Too many users"}, {3, "UserID 3 already in use"}};
  for (const auto& c : cases) {
    // Set again for each case, so each new device meets an adapter on which every id is in use.
    FFake.SetAllInUse(QZ_CanCmdId(4, 1));
    TQZ_CanDevice d(-1, 1, 4, "RAZAR");
    d.SetUserID(c.userId);
    std::string error;
    EXPECT_FALSE(d.OpenPort(error));
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(d.ErrorCode(), QZ_TooManyUser);
  }
}

// A stream that is already running on channel 3's command id makes the constructor throw. Channel
// 2 of the same node still opens and measures afterwards.
TEST_F(CanDevice, ACounterAlreadyStreamingRefusesTheChannel) {
  FFake.StartStream(QZ_CanCmdId(7, 3));
  EXPECT_EQ(CreateError(3, 7), "CAN-Channel 3 already in use");
  // The refused device is gone from the adapter; another one opens.
  auto other = Open(2, 7);
  EXPECT_TRUE(Measures(*other));
}

TEST_F(CanDevice, KindNodeAndChannelAreChecked) {
  EXPECT_EQ(CreateError(0, 16), "Razar-CAN device invalid node 16");
  EXPECT_EQ(CreateError(4, 0), "Razar-CAN device invalid channel 4");
  EXPECT_EQ(CreateError(0, 0, "Other"), "Unknown CAN device: Other");
}

TEST_F(CanDevice, StreamInterruptionClearsTheReceiveBuffer) {
  auto d = Open(0, 1);
  ASSERT_TRUE(Measures(*d));  // bytes in the buffer
  // An 8-byte zero frame injected on the device's receive id must raise ReceiveBufferCleared
  // within 5 s.
  FFake.Inject(QZ_CanReceiveId(1, 0), std::string(8, '\0'));
  EXPECT_TRUE(WaitUntil([&] { return d->ReceiveBufferCleared(); }, 5s));
}

TEST_F(CanDevice, ClosingOneOfTwoLeavesTheOtherMeasuring) {
  auto a = Open(0, 2);
  auto b = Open(1, 2);
  ASSERT_TRUE(Measures(*a));
  ASSERT_TRUE(Measures(*b));
  // Destroying a ends only a's stream. Opening and closing other devices afterwards must leave b
  // streaming, with its writes still going out on its own command id.
  a.reset();  // closes and disconnects while b's frames keep coming
  EXPECT_FALSE(FFake.Streaming(QZ_CanCmdId(2, 0)));
  EXPECT_TRUE(FFake.Streaming(QZ_CanCmdId(2, 1)));
  EXPECT_TRUE(Measures(*b));
  // Others connecting and going while b streams: b keeps its entry and its frames.
  for (const auto& [channel, node] : {std::pair{2, 2}, std::pair{3, 2}, std::pair{1, 3}})
    Open(static_cast<uint8_t>(channel), static_cast<uint8_t>(node)).reset();
  EXPECT_TRUE(Measures(*b));
  ASSERT_TRUE(b->DeviceWrite(Bytes({0x20})));
  EXPECT_EQ(FFake.WrittenTo(QZ_CanCmdId(2, 1)).back().Bytes(), Bytes({0x01, 0x20}));
}

TEST_F(CanDevice, AReadErrorReachesEveryDeviceAndTheNextConnectStartsReadingAgain) {
  auto a = Open(0, 6);
  auto b = Open(1, 6);
  // One failed read must reach both open devices as QZ_System_Err, with the same message and an
  // error count of 1.
  FFake.FailNextRead(kReadTooLate);
  const std::string message = "ReadCANFrame: (64)=Receive queue was read too late";
  for (auto* d : {a.get(), b.get()}) {
    ASSERT_TRUE(WaitUntil([&] { return d->ErrorCode() == QZ_System_Err; }, 5s));
    EXPECT_EQ(d->ErrorMessage(), message);
    EXPECT_EQ(d->ReadCANErrors(), 1u);
  }
  // The worker has ended: a write closes the device.
  ASSERT_TRUE(WaitUntil([&] { return !a->DeviceWrite(Bytes({0x01})); }, 5s));
  // After the failed write, Index() answers -1.
  EXPECT_EQ(a->Index(), -1);
  a.reset();
  b.reset();
  // The next device connects and the worker reads again.
  auto c = Open(2, 6);
  EXPECT_TRUE(Measures(*c));
}

// Both a path that does not exist and the incomplete fake library leave the library unloaded, and
// every device is refused. The empty path set at the end applies to the tests that follow.
TEST(CanLibrary, AMissingLibraryOrFunctionRefusesEveryDevice) {
  const std::string cases[] = {"/nonexistent/libpcanbasic.so", VEL_FAKE_PCAN_INCOMPLETE_PATH};
  for (const auto& path : cases) {
    SCOPED_TRACE(path);
    QZ_CanSetLibraryPath(path);
    EXPECT_FALSE(QZ_CanLibraryLoaded());
    EXPECT_EQ(CreateError(2, 0xA), "Library libpcanbasic.so not loaded");
  }
  QZ_CanSetLibraryPath("");
}

// An initialize status of 0x1400 gives a message naming the adapter, while other statuses show the
// code in hex with its text; status 0 lets construction succeed.
TEST(CanLibrary, AnAdapterThatIsNotThereRefusesTheDevice) {
  TFakePcan fake;
  const struct {
    uint32_t status;
    const char* message;
  } cases[] = {
      {0x1400, "Initializing CAN device failed: PCAN Device \"PCAN_USBBUS1\" not connected"},
      {0x40, "Initializing CAN device failed(00000040): Receive queue was read too late"},
  };
  for (const auto& c : cases) {
    fake.SetInitializeResult(c.status);
    EXPECT_EQ(CreateError(0, 0), c.message);
  }
  fake.SetInitializeResult(0);
  EXPECT_EQ(CreateError(0, 0), "");
}

}  // namespace
