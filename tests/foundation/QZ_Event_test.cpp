#include "foundation/QZ_Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(TEvent, WaitTimesOutUntilSetAndStaysSetUntilReset) {
  TEvent ev;
  EXPECT_FALSE(ev.WaitFor(20));
  ev.SetEvent();
  EXPECT_TRUE(ev.WaitFor(0));
  EXPECT_TRUE(ev.WaitFor(0)) << "manual reset: a wait must not consume the signal";
  ev.ResetEvent();
  EXPECT_FALSE(ev.WaitFor(0));
  EXPECT_TRUE(TEvent(true).WaitFor(0));
}

TEST(TEvent, SetWakesEveryWaiter) {
  // The waiters would wait far longer than the test waits for them: only a
  // wake-up by SetEvent lets them report in time.
  TEvent ev;
  TEvent done[2];
  std::atomic<int> started{0};
  std::atomic<bool> signalled[2] = {false, false};
  auto waiter = [&](int i) {
    ++started;
    signalled[i] = ev.WaitFor(120000);
    done[i].SetEvent();
  };
  std::thread a(waiter, 0), b(waiter, 1);
  while (started < 2) std::this_thread::yield();
  ev.SetEvent();
  EXPECT_TRUE(done[0].WaitFor(20000));
  EXPECT_TRUE(done[1].WaitFor(20000));
  a.join();
  b.join();
  EXPECT_TRUE(signalled[0]);
  EXPECT_TRUE(signalled[1]);
}
