// A network counter as a source of the engine, beside a simulator: the
// counter's slow answers must hold neither the engine nor the other source.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "engine/QZ_Source.h"
#include "engine/QZ_ZMTQ_Routinen.h"
#include "foundation/QZ_DllCommon.h"
#include "support/FakeNetworkCounter.h"

namespace {

using namespace std::chrono_literals;
using vel_test::TFakeAnswer;
using vel_test::TFakeNetworkCounter;
using vel_test::TFakeRequestKind;

int Open(int id, const std::string& connection, std::string* message = nullptr) {
  char buf[QZ_TextBufferSize];
  std::strcpy(buf, connection.c_str());
  const int st = Multi_OpenConnection(id, buf, sizeof buf, true);
  if (message) *message = buf;
  return st;
}

size_t CountKind(const TFakeNetworkCounter& fake, TFakeRequestKind kind) {
  size_t n = 0;
  for (const auto& r : fake.Requests()) n += r.kind == kind ? 1 : 0;
  return n;
}

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Reads a source in a thread of its own and counts its lines, as a session's report thread does.
class TCountingReader {
 public:
  explicit TCountingReader(int id)
      : FThread([this, id] {
          char buf[QZ_TextBufferSize];
          while (!FStop) {
            if (Multi_GetReport(id, buf, sizeof buf) == QZ_StatusOk && buf[0] != '\0') ++FLines;
          }
        }) {}
  ~TCountingReader() {
    FStop = true;
    FThread.join();
  }
  long Lines() const { return FLines; }

 private:
  std::atomic<bool> FStop{false};
  std::atomic<long> FLines{0};
  std::thread FThread;
};

}  // namespace

TEST(NetworkSource, TheOtherSourcesGoOnWhileTheCounterTakesSecondsToAnswer) {
  TFakeNetworkCounter fake("127.0.0.50");
  ASSERT_TRUE(fake.Listening()) << fake.Error();

  const int demo = Multi_AddSource();
  ASSERT_EQ(Open(demo, "DemoData"), QZ_StatusOk);
  char cmd[QZ_TextBufferSize] = {'\x20'};  // 1 ms
  ASSERT_EQ(Multi_SendCommand(demo, cmd, 1, sizeof cmd), QZ_StatusOk);
  TCountingReader demoLines(demo);
  ASSERT_TRUE(WaitUntil([&] { return demoLines.Lines() > 100; }, 10s));

  // Opening waits five seconds for the counter's "ok" without the engine's lock.
  fake.Script(TFakeRequestKind::Connect, {TFakeAnswer::Text("ok", 5s)});
  const int net = Multi_AddSource();
  long before = demoLines.Lines();
  std::string message;
  ASSERT_EQ(Open(net, "127.0.0.50", &message), QZ_StatusOk) << message;
  EXPECT_GE(demoLines.Lines() - before, 1000) << "the simulator stood still while the counter was opened";

  // The flash read for the serial number goes out after opening; then a
  // command the counter answers after five seconds: queued, the call returns.
  ASSERT_TRUE(WaitUntil([&] { return CountKind(fake, TFakeRequestKind::Command) >= 1; }, 5s));
  ASSERT_TRUE(WaitUntil([&] { return Multi_GetSource(net)->GetPendingCmdsCount() == 0; }, 5s));
  fake.Script(TFakeRequestKind::Command, {TFakeAnswer::Text("ok", 5s)});
  before = demoLines.Lines();
  cmd[0] = '\x23';
  ASSERT_EQ(Multi_SendCommand(net, cmd, 1, sizeof cmd), QZ_StatusOk);
  EXPECT_EQ(Multi_GetSource(net)->GetPendingCmdsCount(), 1) << "the command was sent from the caller";
  // Meanwhile the counter's own reports come, and the simulator's.
  {
    TCountingReader netLines(net);
    ASSERT_TRUE(WaitUntil([&] { return Multi_GetSource(net)->GetPendingCmdsCount() == 0; }, 12s));
    EXPECT_GT(netLines.Lines(), 0);
  }
  EXPECT_GE(demoLines.Lines() - before, 1000) << "the simulator stood still while a command waited";
  EXPECT_EQ(CountKind(fake, TFakeRequestKind::Command), 2u);

  Multi_CloseConnection(net);
  EXPECT_TRUE(fake.WaitForRequests(fake.Requests().size(), 1s));
  EXPECT_EQ(fake.Requests().back().kind, TFakeRequestKind::Disconnect);
  EXPECT_EQ(Multi_GetSource(net)->GetDevType(), 255);
  Multi_CloseConnection(demo);
}

TEST(NetworkSource, ACommandOf256BytesIsRefusedWithoutARequest) {
  TFakeNetworkCounter fake("127.0.0.51");
  ASSERT_TRUE(fake.Listening()) << fake.Error();
  const int net = Multi_AddSource();
  std::string message;
  ASSERT_EQ(Open(net, "127.0.0.51", &message), QZ_StatusOk) << message;
  char cmd[QZ_TextBufferSize] = {};
  std::memset(cmd, 0x23, 300);
  EXPECT_EQ(Multi_SendCommand(net, cmd, 300, sizeof cmd), QZ_StatusFailed);
  EXPECT_STREQ(cmd, "CMD too long (300)");
  for (const auto& r : fake.Requests()) EXPECT_LT(r.command.size(), 256u);
  Multi_CloseConnection(net);
}
