#pragma once
// Shared harness of the report reader's fuzz targets. The first two input bytes
// choose how the rest arrives: byte 0 the piece size (0: all at once, else
// 1..64 bytes per piece), byte 1 options (bit 1: queue a command first; bit 2:
// queue one half way; bit 3: the alternative device type, e.g. one that
// swallows the first format error). The devices live across inputs (a ring
// buffer is 1 MiB), so their ring position wanders and streams wrap at every
// place in turn; each input gets a fresh reader. After each piece
// GetReport runs until it neither delivers nor consumes anything; every call
// must make progress, reports must fit their format, and at the end no more
// bytes may be left than one incomplete frame can hold.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "engine/QZ_Report.h"
#include "engine/ReportTestDevice.h"

namespace repfuzz {

struct TLimits {
  size_t maxReport;  // longest report the framing can deliver
  size_t maxLeft;    // most bytes an incomplete frame may hold back
};

inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "report fuzz: %s\n", what);
  std::abort();
}

inline int Run(TQZ_DeviceType type, TQZ_DeviceType altType, TLimits limits, const uint8_t* data,
               size_t size) {
  if (size < 2) return 0;
  const size_t piece = data[0] == 0 ? size : 1 + (data[0] & 0x3F);
  const uint8_t options = data[1];
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  const TQZ_DeviceType t = (options & 8) ? altType : type;
  static std::unique_ptr<reptest::TReportTestDevice> devices[2];
  auto& dev = devices[(options & 8) ? 1 : 0];
  if (!dev) {
    if (t == QZ_Serial)
      dev = std::make_unique<reptest::TSerialTestDevice>(-1);
    else
      dev = std::make_unique<reptest::TReportTestDevice>(-1, t);
  }
  dev->ConfirmPeekedData(dev->Left());
  dev->QuitError();
  dev->Writes.clear();
  TQZ_ReportDevice reader(dev.get());
  // The clock moves on with every call, so the serial silence rule comes into play.
  auto now = std::chrono::steady_clock::time_point{};
  reader.SetClock([&now] { return now += std::chrono::milliseconds(400); });

  uint32_t commands = 0;
  auto queue = [&](const char* cmd) {
    std::string c = cmd;
    reader.SendCommand(c);
    ++commands;
  };
  if (options & 2) queue("\x01");

  TQZ_ReportResult result;
  auto drain = [&] {
    const uint32_t leftBefore = dev->Left();
    const uint32_t commandsBefore = commands;
    uint32_t calls = 0;
    for (int idle = 0; idle < 3; ++calls) {
      const uint32_t before = dev->Left();
      const TQZ_Result r = reader.GetReport(result);
      Check(r == result.Code, "code and result differ");
      Check(r == QZ_No_Err ? result.Error.empty() : result.Report.empty(), "report and error mixed");
      Check(dev->Left() <= before, "bytes appeared");
      const std::string& text = result.Report;
      if (r == QZ_No_Err && !text.empty()) Check(text.size() <= limits.maxReport, "report too long");
      idle = (r == QZ_No_Err && text.empty() && dev->Left() == before) ? idle + 1 : 0;
      // Every call consumes, delivers a report that consumed, or sends a command;
      // errors come at most once per broken frame.
      const uint32_t consumed = leftBefore - dev->Left();
      Check(calls <= 4 * consumed + 4 * (commands - commandsBefore + 1) + 8, "no progress");
    }
  };

  for (size_t pos = 0; pos < input.size(); pos += piece) {
    dev->Feed(input.substr(pos, piece));
    if ((options & 4) && pos <= input.size() / 2 && pos + piece > input.size() / 2) queue("\x3F\x10");
    drain();
  }
  drain();
  Check(dev->Left() <= limits.maxLeft, "bytes left behind");
  return 0;
}

}  // namespace repfuzz
