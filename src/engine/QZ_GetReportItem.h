#pragma once
// One entry of the multi-source interface's pending-read table: a read of one
// source, entered under the API lock, run by the source without it, and taken
// back under it. The table owns its entries; a free one has no source.

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/QZ_DllCommon.h"

class TSourceItem;

struct TGetReportItem {
  enum : int32_t { reqQueued = 0, reqReading = 1, reqResultReady = 2, reqDelivered = 3 };
  TSourceItem* Source = nullptr;  // null: the entry is free
  std::atomic<int32_t> state{reqQueued};
  std::string report;  // keeps its room from read to read
  TQZ_Result qzRes = QZ_No_Err;
};
