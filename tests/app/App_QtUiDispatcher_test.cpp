// The core's calls onto the UI thread through Qt's event loop.

#include "app/App_QtUiDispatcher.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

TEST(TQtUiDispatcher, AWorkersCallRunsOnTheUiThreadThroughTheEventLoop) {
  TQtUiDispatcher ui;
  const std::thread::id uiThread = std::this_thread::get_id();
  std::atomic<bool> done{false};
  std::thread::id ranOn;
  std::string handed;  // UI thread only
  std::thread worker([&] {
    EXPECT_TRUE(ui.RunOnUiThreadAndWait([&] { ranOn = std::this_thread::get_id(); }));
    // Handed over without waiting, equal ones merged: the event loop runs each.
    for (int i = 0; i < 3; ++i) ui.HandToUiThread([&] { handed += 'h'; }, "h");
    ui.PostToUiThread([&] { done = true; });
  });
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done) loop.quit();
  });
  poll.start(5);
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  loop.exec();
  worker.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(ranOn, uiThread);
  EXPECT_EQ(handed, "hhh");
}

TEST(TQtUiDispatcher, AUiThreadThatWaitsServesTheCallWithoutTheEventLoop) {
  TQtUiDispatcher ui;
  std::atomic<bool> ran{false};
  std::thread worker([&] { ui.RunOnUiThreadAndWait([&] { ran = true; }); });
  ASSERT_TRUE(ui.WaitUntilPending(std::chrono::seconds(10)));
  EXPECT_EQ(ui.ServePendingCalls(std::chrono::milliseconds(0)), 1);
  worker.join();
  EXPECT_TRUE(ran);
  // The wake-up posted for that call finds nothing left to do.
  QCoreApplication::processEvents();
}

TEST(TQtUiDispatcher, AWaitingCallerIsReleasedWhenTheDispatcherGoesAway) {
  std::atomic<int> result{-1};
  std::thread worker;
  {
    TQtUiDispatcher ui;
    worker = std::thread([&] { result = ui.RunOnUiThreadAndWait([] {}) ? 1 : 0; });
    ASSERT_TRUE(ui.WaitUntilPending(std::chrono::seconds(10)));
  }
  worker.join();
  EXPECT_EQ(result, 0);
  QCoreApplication::processEvents();
}

}  // namespace
