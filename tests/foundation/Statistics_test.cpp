/*
 * Checks the report text of TStatistic and its counters for received bytes, receive calls, read
 * bytes and errors by type. The Add calls update the counters, Reset zeroes them, and Text formats
 * them as CR LF-ended lines. An error section appears only once SetErrorStatistic has set a number
 * of types. The last test updates from four threads at once and expects every count intact.
 */
#include "foundation/Statistics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Builds the fixed start of Text(): a title line, then the received-bytes, receive-calls and read
// lines, each ended by CR LF.
std::string Header(const std::string& received, const std::string& calls,
                   const std::string& read) {
  return "  STATISTICS: \r\nReceived bytes: " + received + "\r\nReceive calls: " + calls +
         "\r\n" + read + "\r\n";
}

TEST(TStatistic, TextAfterResetWithoutTraffic) {
  TStatistic st;
  st.AddBytesReceived(10, 10);
  st.AddBytesRead(3);
  st.Reset();
  // After Reset the minimum per call shows 4294967295, the largest 32-bit value, so the first
  // non-empty call sets it.
  EXPECT_EQ(st.Text(),
            Header("total=0, payload=0, max amount per recv-call=0, "
                   "min amount per recv-call=4294967295",
                   "total=0, noDataCalls=0", "Read bytes=0, read-calls=0"));
}

TEST(TStatistic, CountsBytesAndCalls) {
  TStatistic st;
  st.AddBytesReceived(100, 90);
  st.AddBytesReceived(0, 0);  // an empty receive call does not make the minimum 0
  st.AddBytesReceived(7, 5);
  st.AddBytesRead(60);
  st.AddBytesRead(40);
  // Three calls bring 107 bytes, 95 of them payload; the empty call counts as a call and as a
  // no-data call but leaves the minimum at 7.
  EXPECT_EQ(st.Text(),
            Header("total=107, payload=95, max amount per recv-call=100, "
                   "min amount per recv-call=7",
                   "total=3, noDataCalls=1", "Read bytes=100, read-calls=2"));
}

TEST(TStatistic, ErrorsByType) {
  TStatistic st;
  st.AddError(1);  // no error statistic yet: not reported
  const std::string base = st.Text();
  EXPECT_EQ(base.find("errors"), std::string::npos);

  // SetErrorStatistic(3) adds the total line and types 0 to 2; the error added before it was not
  // counted.
  st.SetErrorStatistic(3);
  EXPECT_EQ(st.Text(), base + "Total errors: 0\r\n");

  st.AddError(1);
  st.AddError(1);
  st.AddError(-1);  // outside the types: only the total counts
  st.AddError(3);
  // Type 3 equals the number of types, so it too counts only in the total: the total reads 4 while
  // the types sum to 2.
  EXPECT_EQ(st.Text(), base +
                           "Total errors: 4\r\nErrors by type:\r\n"
                           "( 0): 0\r\n( 1): 2\r\n( 2): 0\r\n");

  // Growing keeps the counts; the type number is two wide.
  st.SetErrorStatistic(12);
  st.AddError(11);
  const std::string grown = st.Text();
  EXPECT_NE(grown.find("( 1): 2\r\n( 2): 0\r\n"), std::string::npos);
  // Types 3 to 11 arrive with zero counts, and type 11 has its own line at once.
  EXPECT_NE(grown.find("(10): 0\r\n(11): 1\r\n"), std::string::npos);
  EXPECT_NE(grown.find("Total errors: 5\r\n"), std::string::npos);

  // Reset zeroes the errors but keeps the number of types.
  st.Reset();
  st.AddError(11);
  // Reset zeroes the counts but the 12 types stay, so type 11 can be counted without a new
  // SetErrorStatistic.
  EXPECT_NE(st.Text().find("Total errors: 1\r\nErrors by type:\r\n( 0): 0\r\n"),
            std::string::npos);
  EXPECT_NE(st.Text().find("(11): 1\r\n"), std::string::npos);
}

TEST(TStatistic, ConcurrentUpdatesLoseNothing) {
  TStatistic st;
  st.SetErrorStatistic(35);
  constexpr int kThreads = 4, kCalls = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&st, t] {
      for (int i = 0; i < kCalls; ++i) {
        st.AddBytesReceived(static_cast<uint32_t>(1 + t), 1);
        st.AddBytesRead(2);
        if (i % 100 == 0) st.AddError(t);
      }
    });
  for (auto& th : threads) th.join();
  // Thread t adds 1 + t bytes per call: 20000 × (1+2+3+4) = 200000 bytes, 80000 calls of one
  // payload byte each, maximum 4 and minimum 1.
  const uint32_t received = kCalls * (1 + 2 + 3 + 4);
  const uint32_t calls = kThreads * kCalls;
  // Only the part before the error section is compared exactly.
  EXPECT_EQ(st.Text().substr(0, st.Text().find("Total errors")),
            Header("total=" + std::to_string(received) + ", payload=" + std::to_string(calls) +
                       ", max amount per recv-call=4, min amount per recv-call=1",
                   "total=" + std::to_string(calls) + ", noDataCalls=0",
                   "Read bytes=" + std::to_string(2 * calls) +
                       ", read-calls=" + std::to_string(calls)));
  // An error on every 100th call gives 200 per thread, 800 in all; types 0 to 3 lie within the 35.
  EXPECT_NE(st.Text().find("Total errors: 800\r\n"), std::string::npos);
}

}  // namespace
