#pragma once
// Process-wide receive statistic for the diagnostic log: bytes and calls of the
// transports' receive routines, bytes read by the reports, errors by result code.
// Counts are diagnostic only; several threads update them without a lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/QZ_Utils.h"

struct TErrorStatistic {
  uint32_t FTotalCount = 0;
  std::vector<uint32_t> FSingleCounts;  // one counter per error type
};

class TStatistic {
 public:
  TStatistic();
  TStatistic(const TStatistic&) = delete;
  TStatistic& operator=(const TStatistic&) = delete;

  void Reset();
  void AddBytesReceived(uint32_t total, uint32_t payload);
  void AddBytesRead(uint32_t n);
  // Types outside 0 .. count-1 still count in the total.
  void AddError(int type);
  // Creates the error statistic if needed; existing counts are kept.
  void SetErrorStatistic(uint32_t count);

  std::string Text() const;
  TDateTime StartTime() const { return FStartTime.load(std::memory_order_relaxed); }

 private:
  // The error statistic is created and resized while other threads may count
  // errors, so it has a lock of its own; errors are rare.
  mutable std::mutex FErrorLock;
  std::unique_ptr<TErrorStatistic> FErrorStat;
  std::atomic<uint32_t> FTotalReceived{0};
  std::atomic<uint32_t> FPayloadReceived{0};
  std::atomic<uint32_t> FmaxAmount{0};
  std::atomic<uint32_t> FminAmount{0xFFFFFFFF};
  std::atomic<uint32_t> FReceiveCalls{0};
  std::atomic<uint32_t> FnoDataCalls{0};
  std::atomic<uint32_t> FTotalRead{0};
  std::atomic<uint32_t> FReadCalls{0};
  std::atomic<TDateTime> FStartTime{0};
};

// The one statistic of the process.
TStatistic& GlobalStatistic();
