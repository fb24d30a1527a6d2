/*
 * Counts receive and read traffic and errors in one process-wide statistic: receive paths call
 * AddBytesReceived, readers call AddBytesRead, and AddError counts only once SetErrorStatistic has
 * created the per-type table. The byte and call counters are relaxed atomics updated without a
 * lock. The error table sits behind FErrorLock because it may be created or resized while other
 * threads count. Text builds a report from all of it and takes the lock only for the error part,
 * while Reset zeroes everything and restarts the clock but keeps the table's size.
 */
#include "foundation/Statistics.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Raises a to v unless a already holds at least v; on failure compare_exchange_weak reloads cur,
// so a larger value stored meanwhile ends the loop and a spurious failure simply retries.
void StoreMax(std::atomic<uint32_t>& a, uint32_t v) {
  uint32_t cur = a.load(kRelaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v, kRelaxed)) {
  }
}

// Lowers a to v. Since the start value is 0xFFFFFFFF, the first non-empty receive always replaces
// it.
void StoreMin(std::atomic<uint32_t>& a, uint32_t v) {
  uint32_t cur = a.load(kRelaxed);
  while (v < cur && !a.compare_exchange_weak(cur, v, kRelaxed)) {
  }
}

}  // namespace

TStatistic::TStatistic() { Reset(); }

void TStatistic::Reset() {
  FTotalReceived.store(0, kRelaxed);
  FPayloadReceived.store(0, kRelaxed);
  FmaxAmount.store(0, kRelaxed);
  // The minimum starts at the largest uint32_t so any real amount replaces it; until a receive
  // call brings data, Text shows 4294967295.
  FminAmount.store(0xFFFFFFFF, kRelaxed);
  FReceiveCalls.store(0, kRelaxed);
  FnoDataCalls.store(0, kRelaxed);
  FTotalRead.store(0, kRelaxed);
  FReadCalls.store(0, kRelaxed);
  FStartTime.store(NowLocal(), kRelaxed);
  // Only the error counts are cleared; the number of types set by SetErrorStatistic stays.
  std::lock_guard<std::mutex> lock(FErrorLock);
  if (FErrorStat) {
    FErrorStat->FTotalCount = 0;
    std::fill(FErrorStat->FSingleCounts.begin(), FErrorStat->FSingleCounts.end(), 0u);
  }
}

void TStatistic::AddBytesReceived(uint32_t total, uint32_t payload) {
  FTotalReceived.fetch_add(total, kRelaxed);
  FReceiveCalls.fetch_add(1, kRelaxed);
  // Empty receive calls are counted separately and kept out of max and min, so polls that return
  // nothing cannot pull the minimum down to 0.
  if (total == 0) {
    FnoDataCalls.fetch_add(1, kRelaxed);
  } else {
    StoreMax(FmaxAmount, total);
    StoreMin(FminAmount, total);
  }
  FPayloadReceived.fetch_add(payload, kRelaxed);
}

void TStatistic::AddBytesRead(uint32_t n) {
  FTotalRead.fetch_add(n, kRelaxed);
  FReadCalls.fetch_add(1, kRelaxed);
}

void TStatistic::AddError(int type) {
  std::lock_guard<std::mutex> lock(FErrorLock);
  // Without SetErrorStatistic no error is counted at all. With count 5, type 2 raises both
  // counters, while type 7 or -1 raises only the total.
  if (!FErrorStat) return;
  ++FErrorStat->FTotalCount;
  if (type >= 0 && static_cast<size_t>(type) < FErrorStat->FSingleCounts.size())
    ++FErrorStat->FSingleCounts[static_cast<size_t>(type)];
}

void TStatistic::SetErrorStatistic(uint32_t count) {
  std::lock_guard<std::mutex> lock(FErrorLock);
  if (!FErrorStat) FErrorStat = std::make_unique<TErrorStatistic>();
  // resize keeps the existing counters: growing adds zeros, shrinking drops the counts of the
  // higher types.
  FErrorStat->FSingleCounts.resize(count, 0);
}

std::string TStatistic::Text() const {
  std::string s;
  auto out = std::back_inserter(s);
  fmt::format_to(out,
                 "  STATISTICS: \r\n"
                 "Received bytes: total={}, payload={}, max amount per recv-call={}, "
                 "min amount per recv-call={}\r\n"
                 "Receive calls: total={}, noDataCalls={}\r\n"
                 "Read bytes={}, read-calls={}\r\n",
                 FTotalReceived.load(kRelaxed), FPayloadReceived.load(kRelaxed),
                 FmaxAmount.load(kRelaxed), FminAmount.load(kRelaxed),
                 FReceiveCalls.load(kRelaxed), FnoDataCalls.load(kRelaxed),
                 FTotalRead.load(kRelaxed), FReadCalls.load(kRelaxed));
  // The atomic part above was read without this lock, so under load the two parts are not one
  // consistent snapshot.
  std::lock_guard<std::mutex> lock(FErrorLock);
  if (FErrorStat) {
    fmt::format_to(out, "Total errors: {}\r\n", FErrorStat->FTotalCount);
    if (FErrorStat->FTotalCount != 0) {
      s += "Errors by type:\r\n";
      for (size_t i = 0; i < FErrorStat->FSingleCounts.size(); ++i)
        fmt::format_to(out, "({:2}): {}\r\n", i, FErrorStat->FSingleCounts[i]);
    }
  }
  return s;
}

// Function-local static, so it is built on the first call with initialization the language makes
// thread-safe, and its constructor stamps the start time.
TStatistic& GlobalStatistic() {
  static TStatistic statistic;
  return statistic;
}
