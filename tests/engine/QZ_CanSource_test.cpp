// Counters behind a CAN node as sources of the engine, against the stand-in
// of the adapter's library, beside a simulator: reports and commands through
// the Multi_* interface, and a missing library that refuses only CAN.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "engine/QZ_Source.h"
#include "engine/QZ_ZMTQ_Routinen.h"
#include "foundation/QZ_DllCommon.h"
#include "support/FakePcan.h"
#include "support/LoopbackSockets.h"

namespace {

using namespace std::chrono_literals;
using vel_test::TFakePcan;
using vel_test::WaitUntil;

int Open(int id, const std::string& connection, std::string* message = nullptr) {
  char buf[QZ_TextBufferSize];
  std::strcpy(buf, connection.c_str());
  const int st = Multi_OpenConnection(id, buf, sizeof buf, true);
  if (message) *message = buf;
  return st;
}

// Reads a source in a thread of its own, as a session's report thread does,
// and counts its time stamps ("7015; ...").
class TStampCounter {
 public:
  explicit TStampCounter(int id)
      : FThread([this, id] {
          char buf[QZ_TextBufferSize];
          while (!FStop) {
            if (Multi_GetReport(id, buf, sizeof buf) == QZ_StatusOk && std::strncmp(buf, "7015;", 5) == 0)
              ++FStamps;
          }
        }) {}
  ~TStampCounter() {
    FStop = true;
    FThread.join();
  }
  // Another time stamp comes.
  bool Advances() {
    const long before = FStamps;
    return WaitUntil([&] { return FStamps > before; }, 10s);
  }

 private:
  std::atomic<bool> FStop{false};
  std::atomic<long> FStamps{0};
  std::thread FThread;
};

TEST(CanSource, MeasuresAndTakesCommandsBesideASimulator) {
  TFakePcan fake;
  const int demo = Multi_AddSource();
  ASSERT_EQ(Open(demo, "DemoData"), QZ_StatusOk);
  const int a = Multi_AddSource();
  const int b = Multi_AddSource();
  std::string message;
  ASSERT_EQ(Open(a, "CAN:RAZAR0A CHANNEL2", &message), QZ_StatusOk) << message;
  ASSERT_EQ(Open(b, "CAN:RAZAR0A CHANNEL1", &message), QZ_StatusOk) << message;
  EXPECT_EQ(Multi_IsWorkerFed(a), 1);
  {
    TStampCounter stampsA(a), stampsB(b), stampsDemo(demo);
    EXPECT_TRUE(stampsA.Advances());
    EXPECT_TRUE(stampsB.Advances());
    EXPECT_TRUE(stampsDemo.Advances());

    char cmd[QZ_TextBufferSize] = {0x26};  // 100 ms
    ASSERT_EQ(Multi_SendCommand(a, cmd, 1, sizeof cmd), QZ_StatusOk);
    ASSERT_TRUE(WaitUntil([&] { return Multi_GetSource(a)->GetPendingCmdsCount() == 0; }, 5s));
    const auto frames = fake.WrittenTo(0x0720A072);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().Bytes(), std::string("\x01\x26", 2));
  }
  // Closing one leaves the other measuring.
  Multi_CloseConnection(a);
  EXPECT_FALSE(fake.Streaming(0x0720A072));
  {
    TStampCounter stampsB(b);
    EXPECT_TRUE(stampsB.Advances());
  }
  Multi_CloseConnection(b);
  Multi_CloseConnection(demo);
}

TEST(CanSource, AMissingLibraryRefusesCanWhileTheSimulatorRunsOn) {
  const int demo = Multi_AddSource();
  ASSERT_EQ(Open(demo, "DemoData"), QZ_StatusOk);
  TStampCounter stamps(demo);
  for (const std::string path : {"/nonexistent/libpcanbasic.so", VEL_FAKE_PCAN_INCOMPLETE_PATH}) {
    SCOPED_TRACE(path);
    QZ_CanSetLibraryPath(path);
    const int can = Multi_AddSource();
    std::string message;
    EXPECT_NE(Open(can, "CAN:RAZAR0A CHANNEL2", &message), QZ_StatusOk);
    EXPECT_EQ(message, "Library libpcanbasic.so not loaded");
    EXPECT_EQ(Multi_GetSource(can)->GetDevType(), 255);
    EXPECT_TRUE(stamps.Advances());
  }
  QZ_CanSetLibraryPath("");
  Multi_CloseConnection(demo);
}

}  // namespace
