// The serial device on a real pseudo-terminal: the test holds the far end
// (the counter's side) and checks what the port does on the wire.

#include "devices/QZ_SerialDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "devices/DeviceTestSupport.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The counter's end of a pseudo-terminal pair.
class TPtyCounter {
 public:
  TPtyCounter() {
    FMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (FMaster < 0 || ::grantpt(FMaster) != 0 || ::unlockpt(FMaster) != 0) return;
    FPath = ::ptsname(FMaster);
    termios tio{};
    ::tcgetattr(FMaster, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(FMaster, TCSANOW, &tio);
  }
  ~TPtyCounter() { HangUp(); }
  TPtyCounter(const TPtyCounter&) = delete;
  TPtyCounter& operator=(const TPtyCounter&) = delete;

  const std::string& Path() const { return FPath; }
  bool Ok() const { return FMaster >= 0 && !FPath.empty(); }

  void Send(const std::string& bytes) { ASSERT_EQ(::write(FMaster, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

  // What arrived within the wait (the wait ends early once `want` bytes came).
  std::string Receive(size_t want, std::chrono::milliseconds wait = 2000ms) {
    std::string got;
    const auto until = Clock::now() + wait;
    while (got.size() < want && Clock::now() < until) {
      pollfd p{FMaster, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN)) continue;
      char buf[256];
      const ssize_t n = ::read(FMaster, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  void HangUp() {
    if (FMaster >= 0) ::close(FMaster);
    FMaster = -1;
  }

 private:
  int FMaster = -1;
  std::string FPath;
};

// A clock the test moves by hand.
struct TManualClock {
  Clock::time_point now = Clock::now();
  TQZ_SerialDevice::TClock Fn() {
    return [this] { return now; };
  }
};

class SerialDevice : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(counter.Ok()); }

  // An opened device on the pty, with the start byte already taken off the line.
  // With a clock, the silence rules run on it.
  std::unique_ptr<TQZ_SerialDevice> Opened(bool blocking = true, TManualClock* clock = nullptr) {
    auto d = std::make_unique<TQZ_SerialDevice>(log.Id(), counter.Path());
    if (clock) d->SetClock(clock->Fn());
    d->SetBlockingIO(blocking);
    std::string error;
    EXPECT_TRUE(d->OpenPort(error)) << error;
    EXPECT_EQ(counter.Receive(1), "\xBE");
    return d;
  }

  devtest::TLogCapture log;
  TPtyCounter counter;
};

}  // namespace

TEST_F(SerialDevice, OpeningSendsTheStartByteAndReadsWhatTheCounterSends) {
  auto d = Opened();
  EXPECT_EQ(d->DisplayName(), counter.Path());
  EXPECT_EQ(d->ToString(), "QZ_Serial: Port=" + counter.Path());

  // Every byte value passes unchanged: the line is raw (no CR/LF mapping, no XON/XOFF).
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  counter.Send(all);
  std::string got;
  for (int i = 0; i < 50 && got.size() < all.size(); ++i) got += d->DeviceRead(300);  // 300 % 256 = 44 at a time
  EXPECT_EQ(got, all);

  // A command of three bytes goes out as exactly those bytes.
  ASSERT_TRUE(d->DeviceWrite("\x85s\x01"));
  EXPECT_EQ(counter.Receive(3), "\x85s\x01");
  d->ClosePort();
  EXPECT_TRUE(d->IsHandleClosed());
  EXPECT_FALSE(d->PortIsOpened());

  const auto texts = log.Texts();
  EXPECT_TRUE(devtest::HasLine(texts, "### Open Device QZ_Serial: Port=" + counter.Path() + " (BlockingIO) ###"));
  EXPECT_TRUE(devtest::HasLine(texts, "{BE}"));
  EXPECT_TRUE(devtest::HasLine(texts, "### Device Closed QZ_Serial: Port=" + counter.Path() + " ###"));
  // A pseudo-terminal has no modem lines: no error for DTR and RTS.
  EXPECT_FALSE(devtest::HasLineStartingWith(texts, "### Error"));
}

TEST_F(SerialDevice, ABlockingReadWaitsForDataANonBlockingOneDoesNot) {
  for (const bool blocking : {true, false}) {
    auto d = Opened(blocking);
    std::thread late([&] {
      std::this_thread::sleep_for(50ms);
      counter.Send("\x42");
    });
    const std::string first = d->DeviceRead(1);
    late.join();
    if (blocking) {
      EXPECT_EQ(first, "\x42");
    } else {
      EXPECT_EQ(first, "");
      std::string later;
      for (int i = 0; i < 100 && later.empty(); ++i, std::this_thread::sleep_for(10ms)) later = d->DeviceRead(1);
      EXPECT_EQ(later, "\x42");
    }
    // Nothing more to come: the blocking read gives up (after its 200 ms) instead of hanging.
    EXPECT_EQ(d->DeviceRead(1), "");
    EXPECT_EQ(d->ErrorCode(), QZ_No_Err);
    d->ClosePort();
  }
}

TEST_F(SerialDevice, ASecondOpenerIsRefusedWhileThePortIsOpen) {
  auto first = Opened();
  TQZ_SerialDevice second(log.Id(), counter.Path());
  std::string error;
  EXPECT_FALSE(second.OpenPort(error));
  EXPECT_EQ(second.ErrorCode(), QZ_System_Err);
  EXPECT_EQ(error.rfind("Error open Serial Device " + counter.Path() + ": (", 0), 0u) << error;
  EXPECT_FALSE(second.PortIsOpened());

  // Free again once the first one closed.
  first->ClosePort();
  EXPECT_TRUE(second.OpenPort(error)) << error;
}

TEST_F(SerialDevice, PathsThatAreNoTerminalAreRefusedWithTheSystemsReason) {
  const vel_test::TTempDir dir("serialdev");
  const std::string plain = dir.path + "/COM3";
  std::ofstream(plain) << "x";
  for (const std::string& path : {plain, std::string("/dev/null"), dir.path + "/missing"}) {
    TQZ_SerialDevice d(log.Id(), path);
    std::string error;
    EXPECT_FALSE(d.OpenPort(error)) << path;
    EXPECT_EQ(error.rfind("Error open Serial Device " + path + ": (", 0), 0u) << error;
  }
}

TEST_F(SerialDevice, ALinkToThePortOpensThePort) {
  const vel_test::TTempDir dir("serialdev");
  const std::string link = dir.path + "/usb-Counter_1234-if00";
  std::filesystem::create_symlink(counter.Path(), link);
  TQZ_SerialDevice d(log.Id(), link);
  std::string error;
  ASSERT_TRUE(d.OpenPort(error)) << error;
  EXPECT_EQ(counter.Receive(1), "\xBE");
  EXPECT_EQ(d.DisplayName(), link);
}

TEST_F(SerialDevice, ACounterThatNeverSendsIsAFaultAfterASecond) {
  TManualClock clock;
  auto d = Opened(false, &clock);

  clock.now += 900ms;
  EXPECT_EQ(d->DeviceRead(1), "");
  EXPECT_EQ(d->ErrorCode(), QZ_No_Err);

  // Reports without time stamps keep it alive, a second at a time.
  d->IncReportCounter();
  clock.now += 200ms;
  EXPECT_FALSE(d->CheckDeviceClosed());
  clock.now += 1100ms;
  EXPECT_TRUE(d->CheckDeviceClosed());
  EXPECT_EQ(d->ErrorCode(), QZ_HardwareFault);
  EXPECT_EQ(d->ErrorMessage(), TQZ_SerialDevice::kNoDataText);
}

TEST_F(SerialDevice, ACounterThatFallsSilentAfterTimeStampsIsReportedOncePerSilence) {
  TManualClock clock;
  auto d = Opened(false, &clock);
  d->IncReportCounter();
  d->SetReceivedSec(17);

  clock.now += 1500ms;
  EXPECT_FALSE(d->CheckDeviceClosed());
  EXPECT_EQ(d->ErrorCode(), QZ_No_Err);
  clock.now += 600ms;
  EXPECT_EQ(d->DeviceRead(1), "");
  EXPECT_EQ(d->ErrorCode(), QZ_Err_DataTransferInterrupted);
  EXPECT_EQ(d->ErrorMessage(), TQZ_SerialDevice::kInterruptedText);
  EXPECT_TRUE(d->PortIsOpened());  // the counter may come back

  d->QuitError();
  clock.now += 5s;
  EXPECT_FALSE(d->CheckDeviceClosed());
  EXPECT_EQ(d->ErrorCode(), QZ_No_Err) << "said once per silence";

  // Reports again, then the next silence is told again.
  d->IncReportCounter();
  clock.now += 2100ms;
  EXPECT_FALSE(d->CheckDeviceClosed());
  EXPECT_EQ(d->ErrorCode(), QZ_Err_DataTransferInterrupted);
}

TEST_F(SerialDevice, AHangUpIsReportedAndClosesThePort) {
  auto d = Opened();
  counter.HangUp();
  const auto t0 = Clock::now();
  std::string got;
  while (d->ErrorCode() == QZ_No_Err && Clock::now() - t0 < 3s) got += d->DeviceRead(1);
  EXPECT_EQ(got, "");
  EXPECT_EQ(d->ErrorCode(), QZ_DeviceNotConnected);
  EXPECT_NE(d->ErrorMessage().find("went away"), std::string::npos) << d->ErrorMessage();
  EXPECT_FALSE(d->PortIsOpened());
  // Writing to it now fails rather than hanging.
  EXPECT_FALSE(d->DeviceWrite("\xBF"));
}

TEST_F(SerialDevice, AWriteThatCannotGoOutWholeIsAFailure) {
  // Nobody reads the counter's end: the terminal's buffer fills and the rest cannot go.
  auto d = Opened(false);
  const std::string big(1 << 20, 'x');
  EXPECT_FALSE(d->DeviceWrite(big));
  EXPECT_EQ(d->ErrorCode(), QZ_System_Err);
  EXPECT_NE(d->ErrorMessage().find("SerialWrite: WriteFile  failed: (110)=only "), std::string::npos)
      << d->ErrorMessage();
}
