/*
 * Exercises TDataManagement, a ring of 2048 value slots with a write position (LaufX) and an
 * oldest slot (FirstX), together with its measurement header, sync strings, channel names and the
 * events it raises. Counts and positions are checked after a partial fill and after the ring wraps
 * around. Reset, header changes and errors are observed through handlers set before the calls.
 * Events raised from a worker thread, with synchronisation needed, wait on a TQueuedUiDispatcher
 * and run only when the test serves that queue, even after the store is gone.
 */
#include "sessions/App_DataManagement.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SessionTestSupport.h"
#include "sessions/App_UiDispatcher.h"

using namespace std::chrono_literals;
using sessions_test::TLogCapture;

namespace {

// Each call stores one value at the write position, so n calls advance it by n, wrapping at 2048.
void AddValues(TDataManagement& dm, int n) {
  for (int i = 0; i < n; ++i) dm.AddValue();
}

}  // namespace

// 2050 values overwrite the two oldest slots: the write position wraps to 2050 - 2048 = 2, which
// is also the oldest slot. GetNewCount(-1) treats the caller as having drawn nothing and returns
// everything held.
TEST(TDataManagementRing, FullRingKeepsTheLast2048AndCountsFromTheOldest) {
  TDataManagement dm(-1, 0);
  EXPECT_EQ(dm.GetNewCount(-1), 0);
  AddValues(dm, 2050);
  EXPECT_EQ(dm.Count(), 2048);
  EXPECT_EQ(dm.FirstX(), 2);
  EXPECT_EQ(dm.LaufX(), 2);
  EXPECT_EQ(dm.GetNewCount(0), 2);
  EXPECT_EQ(dm.GetNewCount(-1), 2048);
  // A window that drew up to position 2040 has 10 new values (2040 ... 2047, 0, 1).
  EXPECT_EQ(dm.GetNewCount(2040), 10);
  // Three back from write position 2 wraps below zero: 2 - 3 + 2048 = 2047.
  EXPECT_EQ(dm.GetNewX(3), 2047);
  EXPECT_EQ(dm.GetNewX(5000), 2);  // never further back than what is held
}

TEST(TDataManagementRing, PartlyFilledRing) {
  TDataManagement dm(-1, 0);
  AddValues(dm, 10);
  EXPECT_EQ(dm.GetNewCount(-1), 10);
  // Ten values sit in slots 0 to 9, so a caller that drew up to 4 has 10 - 4 = 6 new ones.
  EXPECT_EQ(dm.GetNewCount(4), 6);
  // Three back from write position 10 gives slot 7; twenty back is clamped to the oldest slot, 0.
  EXPECT_EQ(dm.GetNewX(3), 7);
  EXPECT_EQ(dm.GetNewX(20), 0);
  int n = 20;
  EXPECT_EQ(dm.GetNewX(n, 5), 0);
  EXPECT_EQ(n, 10) << "asking for more than is held gives what is held";
  n = 3;
  // With n = 3 held in full, n is left unchanged and the second argument moves the result from 7
  // to 8.
  EXPECT_EQ(dm.GetNewX(n, 1), 8);
  EXPECT_EQ(n, 3);
  // GetNextX is static and wraps at 2048: 2047 + 1 gives 0, and 2000 + 100 = 2100 - 2048 = 52.
  EXPECT_EQ(TDataManagement::GetNextX(2047, 1), 0);
  EXPECT_EQ(TDataManagement::GetNextX(2000, 100), 52);
}

TEST(TDataManagementRing, ResetEmptiesRingAndChannelCountAndRaisesOnReset) {
  TDataManagement dm(-1, 0);
  int resets = 0;
  std::vector<int> counts;
  dm.SetOnReset([&] { ++resets; });
  dm.SetOnChannelCount([&](int n) { counts.push_back(n); });
  AddValues(dm, 5);
  EXPECT_TRUE(dm.SetChannelCount(4));
  // SetChannelCount returns true only when the count changes, so the repeat raises no second
  // event.
  EXPECT_FALSE(dm.SetChannelCount(4));
  dm.Reset();
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(dm.Count(), 0);
  EXPECT_EQ(dm.LaufX(), 0);
  EXPECT_EQ(dm.ChannelCount(), 0);
  // Reset sets the channel count to 0 without raising the channel-count event, so only the 4 is
  // recorded.
  EXPECT_EQ(counts, std::vector<int>{4});
}

TEST(TDataManagementHeader, FirstHeaderNeverResetsAChangedOneDoes) {
  TDataManagement dm(-1, 0);
  int resets = 0;
  dm.SetOnReset([&] { ++resets; });
  // Until a header arrives the word reads 0x7FFF; the first real header replaces it without a
  // reset.
  EXPECT_EQ(dm.ValueHeaderWord(), 0x7FFF);
  EXPECT_TRUE(dm.SetValueHeader(0x0900));
  AddValues(dm, 3);
  EXPECT_EQ(resets, 0);
  EXPECT_FALSE(dm.SetValueHeader(0x0900));
  // The lost flag is no change of the measurement settings.
  EXPECT_FALSE(dm.SetValueHeader(0x8900));
  EXPECT_EQ(dm.Count(), 3);
  // 0x0600 differs from 0x0900 outside the lost flag, so the ring is emptied and OnReset runs
  // once.
  EXPECT_TRUE(dm.SetValueHeader(0x0600));
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(dm.Count(), 0);
  EXPECT_EQ(dm.ValueHeaderWord(), 0x0600);
}

TEST(TDataManagementSync, SyncResetFollowsIntoSyncOnlyWhileSyncHeldTheOldValue) {
  TDataManagement dm(-1, 0);
  EXPECT_EQ(dm.Sync(), "0");
  // Sync still held "0", the old reset value, so it follows to "2".
  dm.SetSyncReset("2");
  EXPECT_EQ(dm.Sync(), "2") << "Sync still held the old reset value";
  dm.SetSync("1");
  dm.SetSyncReset("3");
  EXPECT_EQ(dm.Sync(), "1") << "a pending sync flag survives";
  // AddValue puts the reset value "3" back into Sync, replacing the pending "1".
  dm.AddValue();
  EXPECT_EQ(dm.Sync(), "3") << "every value takes the reset value again";
}

TEST(TDataManagement, ErrorIsLoggedAndRaised) {
  TLogCapture log;
  // Index 2 shows up in each log line as TDataManagement[2], and construction is logged as Create.
  TDataManagement dm(log.Id(), 2);
  std::vector<std::string> errors;
  dm.SetOnError([&](const std::string& t) { errors.push_back(t); });
  dm.Error("broken line");
  EXPECT_EQ(errors, std::vector<std::string>{"broken line"});
  EXPECT_TRUE(log.Contains("ERROR: TDataManagement[2]: broken line"));
  EXPECT_TRUE(log.Contains("TDataManagement[2].Create"));
}

TEST(TDataManagement, ChannelNamesCoverChannelsAndLinearCombinations) {
  TDataManagement dm(-1, 0);
  // Names cover indexes 1 to 26; index 27 is dropped and index 0 reads empty.
  dm.SetChannelName(1, "Ref");
  dm.SetChannelName(26, "LC 2");
  dm.SetChannelName(27, "ignored");
  EXPECT_EQ(dm.GetChannelName(1), "Ref");
  EXPECT_EQ(dm.GetChannelName(26), "LC 2");
  EXPECT_EQ(dm.GetChannelName(0), "");
  EXPECT_EQ(dm.GetChannelName(27), "");
}

// The report thread hands its events over and goes on; they run on the UI
// thread, even after the store is gone, and reach only a handler still set.
TEST(TDataManagementEvents, SynchronisedEventsRunOnTheUiThreadAndTheWorkerGoesOn) {
  TQueuedUiDispatcher ui;
  auto dm = std::make_unique<TDataManagement>(-1, 0, &ui);
  dm->SetSynchronizedNeeded(true);
  std::vector<std::thread::id> handlerThreads;
  std::vector<std::string> errors;
  dm->SetOnChannelCount([&](int) { handlerThreads.push_back(std::this_thread::get_id()); });
  dm->SetOnError([&](const std::string& text) { errors.push_back(text); });
  // The worker raises one channel-count event, three equal errors and one different error; none of
  // them may run on the worker thread.
  std::thread worker([&] {
    dm->SetChannelCount(3);
    for (int i = 0; i < 3; ++i) dm->Error("bad line");
    dm->Error("other line");
  });
  worker.join();  // although nobody served the UI thread
  EXPECT_TRUE(handlerThreads.empty());
  EXPECT_EQ(ui.PendingCount(), 3u) << "the equal errors wait as one entry";
  // The store is destroyed before the queue is served, so the queued events must not depend on it.
  dm.reset();
  // ServeUntil runs queued calls on this thread until the condition holds; the single coalesced
  // entry still yields all three "bad line" errors in order.
  EXPECT_TRUE(sessions_test::ServeUntil(ui, [&] { return errors.size() == 4; }));
  EXPECT_EQ(handlerThreads, std::vector<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(errors, (std::vector<std::string>{"bad line", "bad line", "bad line", "other line"}));

  // A handler detached before its event runs is not called.
  TDataManagement kept(-1, 0, &ui);
  kept.SetSynchronizedNeeded(true);
  int resets = 0;
  kept.SetOnReset([&] { ++resets; });
  std::thread([&] { kept.Reset(); }).join();
  // DetachHandlers runs after Reset has queued OnReset but before the queue is served, so the
  // queued call finds no handler.
  kept.DetachHandlers();
  ui.ServePendingCalls(std::chrono::milliseconds(0));
  EXPECT_EQ(resets, 0);
}
