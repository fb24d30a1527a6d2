/*
 * Tests the base transport through a subclass with no worker thread: the test fills the receive
 * and tools buffers itself and counts opens, closes and close checks. The close-check hook is the
 * point where a reader has found too little, so feeding bytes or setting an error there exercises
 * the retry rule without timing. One test instead feeds bytes from a writer thread to show a
 * blocking reader loses and reorders nothing. The other tests cover the modulo-256 all-or-nothing
 * read, identity and setting rules, the error text format, type names and raw recording.
 */
#include "devices/QZ_BaseDevice.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "devices/DeviceTestSupport.h"
#include "support/TempDir.h"

namespace {

// A transport without a worker: the test feeds the receive buffer itself and
// may act inside the close check, the moment a reader has found too little.
class TTestDevice : public TQZ_BaseDevice {
 public:
  // Tests that read log lines back pass a TLogCapture id; the others keep the default -1.
  explicit TTestDevice(int logId = -1) : TQZ_BaseDevice(logId) {}

  bool OpenPort(std::string&) override {
    ++opens;
    FPortIsOpened = true;
    return true;
  }
  void ClosePort() override {
    ++closes;
    FPortIsOpened = false;
  }
  // The hook runs before the open check, so whatever it feeds or sets is already there when the
  // reader decides whether to retry; a closed port answers QZ_DeviceNotConnected with the message
  // "closed".
  bool CheckDeviceClosed() override {
    ++closeChecks;
    if (onCloseCheck) onCloseCheck(*this);
    if (FPortIsOpened) return false;
    SetError(QZ_DeviceNotConnected, "closed");
    return true;
  }
  // Appends to written and always reports success.
  bool DeviceWrite(const std::string& data) override {
    written += data;
    return true;
  }

  // A failed buffer write fails the test, but ASSERT_TRUE returns only from this helper and not
  // from the calling test.
  void Feed(std::string_view s) { ASSERT_TRUE(FReceiveBuffer->WriteAnsiString(s)); }
  void FeedTools(std::string_view s) { ASSERT_TRUE(FToolsBuffer->WriteAnsiString(s)); }
  void SetPath(const std::string& p) { FDevicePath = p; }
  // The message is dropped because this OpenPort always succeeds.
  void Open() {
    std::string msg;
    OpenPort(msg);
  }

  std::function<void(TTestDevice&)> onCloseCheck;
  int opens = 0;
  int closes = 0;
  int closeChecks = 0;
  std::string written;
};

// Byte i holds i mod 256, so a dropped or swapped byte changes the result; for example,
// Seq(300)[256] is 0.
std::string Seq(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
  return s;
}

}  // namespace

TEST(BaseDevice, StartsClosedWithoutIdentityOrError) {
  TTestDevice d;
  EXPECT_FALSE(d.PortIsOpened());
  EXPECT_EQ(d.UserID(), 255);
  EXPECT_EQ(d.RequestedUserID(), 255);
  EXPECT_EQ(d.SerialNumberValue(), 0xFFFFFFFFu);
  EXPECT_EQ(d.ErrorCode(), QZ_No_Err);
  EXPECT_EQ(d.PendingCmdsCount(), 0u);
  EXPECT_TRUE(d.IsEqual(&d));
  TTestDevice other;
  EXPECT_FALSE(d.IsEqual(&other));
}

// Trace: 100 bytes are fed, and a read of 300 asks for 300 mod 256 = 44. Of the 56 bytes left, a
// read of 57 takes none. 256 mod 256 = 0 also takes none, and 56 takes the rest.
TEST(BaseDevice, DeviceReadTakesLengthModulo256AllOrNothing) {
  TTestDevice d;
  d.Open();
  const std::string data = Seq(100);
  d.Feed(data);
  EXPECT_EQ(d.DeviceRead(300), data.substr(0, 44)) << "300 mod 256 = 44";
  EXPECT_EQ(d.DeviceRead(57), "") << "56 left: a longer read takes nothing";
  EXPECT_EQ(d.BufferAmount(), 56u);
  EXPECT_EQ(d.DeviceRead(256), "") << "256 mod 256 = 0";
  EXPECT_EQ(d.DeviceRead(56), data.substr(44));
  EXPECT_EQ(d.BufferAmount(), 0u);
}

// The reads and peeks share one rule after a miss: close check; then, only when
// blocking and no error is set, wait for the receive event and try once more.
// The close check here is the moment bytes "arrive", so no timing is involved.
TEST(BaseDevice, MissedReadRetriesOnceOnlyWhenBlockingAndWithoutError) {
  // One reader under test: asks is how many bytes it needs, and consumes tells whether a success
  // removes them from the buffer.
  struct Op {
    const char* name;
    std::function<bool(TTestDevice&)> run;  // true when the bytes asked for came
    size_t asks;
    bool consumes;
  };
  const Op ops[] = {
      {"DeviceRead", [](TTestDevice& d) { return d.DeviceRead(4) == "abcd"; }, 4, true},
      {"PeekData", [](TTestDevice& d) { return d.PeekData(4) == "abcd"; }, 4, false},
      {"PeekInto",
       [](TTestDevice& d) {
         uint8_t b[4];
         return d.PeekInto(b, 4) && std::memcmp(b, "abcd", 4) == 0;
       },
       4, false},
      {"PeekChar",
       [](TTestDevice& d) {
         uint8_t c = 0;
         return d.PeekChar(c) && c == 'a';
       },
       1, false},
  };
  struct Scenario {
    const char* name;
    bool blocking;
    std::string arrives;  // fed inside the close check
    bool setsError;
    bool found;
  };
  // found is the expected result of the op; only the first scenario supplies enough bytes and
  // allows the retry.
  const Scenario scenarios[] = {
      {"blocking, bytes arrive", true, "abcd", false, true},
      {"not blocking: no second try", false, "abcd", false, false},
      {"blocking, part arrives: one retry only", true, "ab", false, false},
      {"blocking, error set: no wait", true, "abcd", true, false},
      {"blocking, nothing arrives: bounded wait", true, "", false, false},
  };
  for (const auto& op : ops) {
    for (const auto& sc : scenarios) {
      // Too little for a read of 4 bytes is enough for a peek of one.
      if (sc.arrives == "ab" && op.asks <= 2) continue;
      SCOPED_TRACE(std::string(op.name) + ": " + sc.name);
      TTestDevice d;
      d.SetBlockingIO(sc.blocking);
      d.Open();
      // Acts only on the first check, so a second trip through the close check would gain nothing
      // and would also break the count of exactly one below.
      d.onCloseCheck = [&](TTestDevice& dev) {
        if (dev.closeChecks > 1) return;
        if (sc.setsError) dev.SetError(QZ_HardwareFault, "lost");
        if (!sc.arrives.empty()) dev.Feed(sc.arrives);
      };
      EXPECT_EQ(op.run(d), sc.found);
      // Every scenario makes exactly one close check, which shows the retry happens at most once
      // and does not go back through the close check.
      EXPECT_EQ(d.closeChecks, 1);
      if (sc.found) {
        // After a hit, DeviceRead has taken all 4 bytes, while the peeks leave the 4 fed bytes in
        // place.
        EXPECT_EQ(d.BufferAmount(), op.consumes ? 0u : 4u);
      }
    }
  }
}

// The port was never opened, so the miss goes through the close check and sets its error;
// QuitError clears both the code and the message.
TEST(BaseDevice, ClosedDeviceReportsItsErrorOnAMiss) {
  TTestDevice d;
  d.SetBlockingIO(true);
  EXPECT_EQ(d.DeviceRead(1), "");
  EXPECT_EQ(d.ErrorCode(), QZ_DeviceNotConnected);
  EXPECT_EQ(d.ErrorMessage(), "closed");
  d.QuitError();
  EXPECT_EQ(d.ErrorCode(), QZ_No_Err);
  EXPECT_EQ(d.ErrorMessage(), "");
}

TEST(BaseDevice, ClosedDeviceStillDeliversWhatItReceived) {
  TTestDevice d;
  d.Open();
  d.Feed("xyz");
  d.ClosePort();
  // PortIsOpened stays true while received bytes are unread, and turns false once they have been
  // read, with no error set.
  EXPECT_TRUE(d.PortIsOpened()) << "unread bytes keep it counting as open";
  EXPECT_EQ(d.DeviceRead(3), "xyz");
  EXPECT_EQ(d.ErrorCode(), QZ_No_Err);
  EXPECT_FALSE(d.PortIsOpened());
}

TEST(BaseDevice, BlockingReaderGetsEveryByteAWriterThreadSends) {
  // The reader may miss, wait on the event and retry while the writer is
  // between writes; nothing may be lost or reordered.
  TTestDevice d;
  d.SetBlockingIO(true);
  d.Open();
  const std::string data = Seq(20000);
  std::thread writer([&] {
    // Chunks of 37 bytes do not line up with the reader's 200-byte reads, so reads often straddle
    // a write in progress.
    for (size_t p = 0; p < data.size(); p += 37) d.Feed(std::string_view(data).substr(p, 37));
  });
  std::string got;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got.size() < data.size() && std::chrono::steady_clock::now() < giveUp) {
    uint8_t c;
    // A successful PeekChar, which waits when the buffer is empty, guarantees BufferAmount is at
    // least 1 before the read.
    if (!d.PeekChar(c)) continue;
    // Capping at 200 keeps the request under 256, so the modulo-256 rule never shrinks it and the
    // all-or-nothing read always fits what is buffered.
    got += d.DeviceRead(std::min<uint32_t>(d.BufferAmount(), 200));
  }
  writer.join();
  EXPECT_EQ(got, data);
}

// Only 1 to 4 are kept as the requested id; 0, 5 and 255 store 255.
TEST(BaseDevice, UserIdKeepsOneToFourOnly) {
  const std::pair<uint8_t, uint8_t> cases[] = {{0, 255}, {1, 1}, {4, 4}, {5, 255}, {255, 255}};
  for (auto [written, stored] : cases) {
    TTestDevice d;
    d.SetUserID(written);
    EXPECT_EQ(d.RequestedUserID(), stored) << int(written);
    EXPECT_EQ(d.UserID(), 255) << "reading answers the id the device reported";
  }
}

TEST(BaseDevice, ReportedUserIdIsLogged) {
  devtest::TLogCapture log;
  TTestDevice d(log.Id());
  // SetCFUserID stores the id the device reported and logs the old and new values, starting from
  // 255.
  d.SetCFUserID(3);
  EXPECT_EQ(d.UserID(), 3);
  d.SetCFUserID(1);
  const auto texts = log.Texts();
  EXPECT_TRUE(devtest::HasLine(texts, "BaseDevice.SetCFUserID old=255, new=3"));
  EXPECT_TRUE(devtest::HasLine(texts, "BaseDevice.SetCFUserID old=3, new=1"));
}

// SetBlockingIO is ignored while the port is open and takes effect again after ClosePort.
TEST(BaseDevice, BlockingIOChangesOnlyWhileClosed) {
  TTestDevice d;
  d.SetBlockingIO(true);
  EXPECT_TRUE(d.BlockingIO());
  d.Open();
  d.SetBlockingIO(false);
  EXPECT_TRUE(d.BlockingIO()) << "ignored while open";
  d.ClosePort();
  d.SetBlockingIO(false);
  EXPECT_FALSE(d.BlockingIO());
}

// A change on an open port closes and reopens it (one close, a second open). Setting the same
// value does nothing, and a change on a closed port does not open it; both changes are logged.
TEST(BaseDevice, ContextToolChangeReopensAnOpenPort) {
  devtest::TLogCapture log;
  TTestDevice d(log.Id());
  d.Open();
  d.SetContextTool(true);
  EXPECT_TRUE(d.ContextTool());
  EXPECT_EQ(d.closes, 1);
  EXPECT_EQ(d.opens, 2);
  EXPECT_TRUE(d.PortIsOpened());

  d.SetContextTool(true);  // unchanged: nothing happens
  EXPECT_EQ(d.closes, 1);

  d.ClosePort();
  d.SetContextTool(false);
  EXPECT_EQ(d.opens, 2) << "a closed port stays closed";
  EXPECT_FALSE(d.PortIsOpened());

  const auto texts = log.Texts();
  EXPECT_TRUE(devtest::HasLine(texts, "ContextTool: old=False, new=True"));
  EXPECT_TRUE(devtest::HasLine(texts, "ContextTool: old=True, new=False"));
}

// Only an actual change of the demo flag empties the receive buffer. ReceiveBufferCleared reports
// the drop once and then reads false.
TEST(BaseDevice, SwitchingDemoDataEmptiesTheReceiveBuffer) {
  devtest::TLogCapture log;
  TTestDevice d(log.Id());
  d.Feed("real");
  d.SetDemoData(false);  // unchanged: the bytes stay
  EXPECT_EQ(d.BufferAmount(), 4u);
  d.SetDemoData(true);
  EXPECT_TRUE(d.DemoData());
  EXPECT_EQ(d.BufferAmount(), 0u);
  EXPECT_TRUE(d.ReceiveBufferCleared()) << "the reader must learn that bytes were dropped";
  EXPECT_FALSE(d.ReceiveBufferCleared()) << "read once";
  EXPECT_TRUE(devtest::HasLine(log.Texts(), "Wechsel reale Daten - Demodaten, lösche Empfangspuffer"));
}

// COMName is the path from the first "COM" to its end, so "xCOM1COM2" gives "COM1COM2"; a path
// without "COM", or an empty one, gives "".
TEST(BaseDevice, ComNameIsThePathFromTheFirstCom) {
  const std::pair<const char*, const char*> cases[] = {
      {"\\\\.\\COM3", "COM3"}, {"COM12", "COM12"}, {"/dev/ttyUSB0", ""}, {"", ""}, {"xCOM1COM2", "COM1COM2"}};
  for (auto [path, name] : cases) {
    TTestDevice d;
    d.SetPath(path);
    EXPECT_EQ(d.COMName(), name) << path;
  }
}

// The messages take the form "<where>: (<code>)=<text>": SetSystemError uses strerror,
// SetSystemErrorText uses the given text, and SetLastSystemError reads errno.
TEST(BaseDevice, SystemErrorsCarryCodeAndDescription) {
  TTestDevice d;
  d.SetSystemError(ENOENT, "OpenPort");
  EXPECT_EQ(d.ErrorCode(), QZ_System_Err);
  EXPECT_EQ(d.SystemLastError(), static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(d.ErrorMessage(), std::string("OpenPort: (2)=") + std::strerror(ENOENT));

  d.SetSystemErrorText(12, "ReadCANFrame", "bus off");
  EXPECT_EQ(d.ErrorMessage(), "ReadCANFrame: (12)=bus off");
  EXPECT_EQ(d.SystemLastError(), 12u);

  errno = EACCES;
  d.SetLastSystemError("write");
  EXPECT_EQ(d.SystemLastError(), static_cast<uint32_t>(EACCES));
  EXPECT_EQ(d.ErrorMessage(), "write: (" + std::to_string(EACCES) + ")=" + std::strerror(EACCES));

  d.QuitError();
  EXPECT_EQ(d.ErrorCode(), QZ_No_Err);
  EXPECT_EQ(d.SystemLastError(), 0u);
  EXPECT_EQ(d.ErrorMessage(), "");
}

TEST(BaseDevice, ToolsBufferIsReadInPieces) {
  TTestDevice d;
  const std::string data = Seq(600);
  d.FeedTools(data);
  EXPECT_EQ(d.ToolsRead(10), data.substr(0, 10));
  EXPECT_EQ(d.ToolsReadAll(), data.substr(10));
  EXPECT_EQ(d.ToolsReadAll(), "");
  // The tools buffer is separate, so 600 bytes fed and drained there never show up in
  // BufferAmount.
  EXPECT_EQ(d.BufferAmount(), 0u) << "the receive buffer is a different one";
}

TEST(BaseDevice, DeviceTypeNames) {
  const std::pair<unsigned, const char*> cases[] = {
      {QZ_Serial, "QZ_Serial"},         {QZ_HID, "QZ_HID"},
      {QZ_CDC, "QZ_CDC"},               {QZ_Remote, "QZ_Remote"},
      {QZ_BinFile, "QZ_BinFile"},       {QZ_TxtFile, "QZ_TxtFile"},
      {QZ_RawFile, "QZ_RawFile"},       {QZ_CAN_Razar, "QZ_CAN_Razar"},
      {QZ_TCP_Device, "QZ_TCP_Device"}, {QZ_TCP_Archive, "QZ_TCP_Archive"},
      {QZ_Bluetooth, "QZ_Bluetooth"},   {QZ_Simul, "QZ_Simul"},
      {12, "12"},                       {200, "200"}};
  // Known types map to their constant's name; any other value, such as 12 or 200, prints as its
  // number.
  for (auto [type, name] : cases) EXPECT_EQ(TQZ_BaseDevice::DeviceTypeName(type), name);
}

// SaveBinaryData writes only between StartBinaryRecording and StopBinaryRecording, so the data
// before and after is dropped.
TEST(BaseDevice, RecordingAppendsRawBytesOnlyWhileStarted) {
  const vel_test::TTempDir dir("devtest_rec");
  ASSERT_FALSE(dir.path.empty());
  const std::string file = dir.path + "/raw.bin";
  {
    TTestDevice d;
    d.SaveBinaryData("lost", 4);  // not recording: dropped
    ASSERT_TRUE(d.StartBinaryRecording(file));
    d.SaveBinaryData("\x00\xBF", 2);
    d.SaveBinaryData("ab", 2);
    d.StopBinaryRecording();
    d.SaveBinaryData("late", 4);
  }
  std::ifstream f(file, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  // The explicit length of 4 keeps the leading NUL byte in the expected string.
  EXPECT_EQ(ss.str(), std::string("\x00\xBF" "ab", 4));
}
