#include "sessions/App_UiDispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

using namespace std::chrono_literals;

TEST(TQueuedUiDispatcher, WorkerCallRunsOnUiThreadAndWorkerWaitsForIt) {
  TQueuedUiDispatcher ui;
  std::thread::id ranOn;
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    EXPECT_TRUE(ui.RunOnUiThreadAndWait([&] { ranOn = std::this_thread::get_id(); }));
    returned = true;
  });
  ASSERT_TRUE(ui.WaitUntilPending(10s));
  EXPECT_FALSE(returned) << "the worker must wait until the UI thread has run its call";
  EXPECT_EQ(ui.ServePendingCalls(0ms), 1);
  worker.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(TQueuedUiDispatcher, CallOnUiThreadRunsAtOnce) {
  TQueuedUiDispatcher ui;
  bool ran = false;
  EXPECT_TRUE(ui.RunOnUiThreadAndWait([&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(ui.PendingCount(), 0u);
}

TEST(TQueuedUiDispatcher, ExceptionOfTheCallReachesTheWaitingWorker) {
  TQueuedUiDispatcher ui;
  std::future<void> f = std::async(std::launch::async, [&] {
    ui.RunOnUiThreadAndWait([] { throw std::runtime_error("handler failed"); });
  });
  ASSERT_TRUE(ui.WaitUntilPending(10s));
  ui.ServePendingCalls(0ms);
  EXPECT_THROW(f.get(), std::runtime_error);
}

TEST(TQueuedUiDispatcher, ShutdownReleasesWaitersWithoutRunningTheirCalls) {
  TQueuedUiDispatcher ui;
  std::atomic<bool> ran{false};
  std::future<bool> f = std::async(std::launch::async, [&] {
    return ui.RunOnUiThreadAndWait([&] { ran = true; });
  });
  ASSERT_TRUE(ui.WaitUntilPending(10s));
  ui.Shutdown();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  EXPECT_FALSE(ran);
  // Refused from now on, and posted calls are dropped.
  std::future<bool> g =
      std::async(std::launch::async, [&] { return ui.RunOnUiThreadAndWait([&] { ran = true; }); });
  EXPECT_FALSE(g.get());
  ui.PostToUiThread([&] { ran = true; });
  EXPECT_EQ(ui.ServePendingCalls(0ms), 0);
  EXPECT_FALSE(ran);
}

TEST(TQueuedUiDispatcher, ServingWaitsForTheFirstCallAndServesOnlyWhatWasQueued) {
  TQueuedUiDispatcher ui;
  // Nothing pending: returns after the wait with nothing done.
  EXPECT_EQ(ui.ServePendingCalls(1ms), 0);
  // A call that queues another does not keep the server in its loop.
  int runs = 0;
  ui.PostToUiThread([&] {
    ++runs;
    ui.PostToUiThread([&] { ++runs; });
  });
  EXPECT_EQ(ui.ServePendingCalls(0ms), 1);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ui.ServePendingCalls(0ms), 1);
  EXPECT_EQ(runs, 2);
  // A posted call from a worker wakes a waiting server.
  std::thread worker([&] { ui.PostToUiThread([&] { ++runs; }); });
  EXPECT_TRUE(ui.WaitUntilPending(10s));
  worker.join();
  EXPECT_EQ(ui.ServePendingCalls(10s), 1);
  EXPECT_EQ(runs, 3);
}

// What a worker hands over it does not wait for; equal news that arrive while
// the last one still waits are counted on it, and only on the newest entry, so
// that nothing overtakes what came before it.
TEST(TQueuedUiDispatcher, HandedCallsDoNotHoldTheWorkerAndEqualNewsMerge) {
  TQueuedUiDispatcher ui;
  std::string ran;
  auto news = [&](char c) { return [&ran, c] { ran += c; }; };
  std::thread worker([&] {
    for (char c : std::string("aaabba")) ui.HandToUiThread(news(c), std::string(1, c));
    ui.HandToUiThread(news('x'), "");  // no key: never merged
    ui.HandToUiThread(news('x'), "");
  });
  worker.join();  // returns although nobody served the UI thread
  EXPECT_EQ(ui.PendingCount(), 5u);
  EXPECT_EQ(ui.ServePendingCalls(0ms), 5);
  EXPECT_EQ(ran, "aaabbaxx");

  // On the UI thread itself the call runs at once.
  ui.HandToUiThread(news('u'), "u");
  EXPECT_EQ(ran, "aaabbaxxu");
  EXPECT_EQ(ui.PendingCount(), 0u);

  // A call that has started takes no more runs: an equal one that comes while
  // it runs (the key says they are equal) queues anew.
  std::thread worker2([&] {
    ui.HandToUiThread(
        [&] {
          ran += 'M';
          std::thread again([&] { ui.HandToUiThread(news('m'), "m"); });
          again.join();
        },
        "m");
  });
  worker2.join();
  EXPECT_EQ(ui.ServePendingCalls(0ms), 1);
  EXPECT_EQ(ui.PendingCount(), 1u);
  EXPECT_EQ(ui.ServePendingCalls(0ms), 1);
  EXPECT_EQ(ran, "aaabbaxxuMm");
}
