#include "engine/QZ_SimulRecordReader.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/QZ_FrameBytes.h"
#include "foundation/LogUnit.h"
#include "foundation/Statistics.h"

namespace {

constexpr uint8_t kMarker = 0xFB;
constexpr uint8_t kCommandMarker = 0xFC;
constexpr uint32_t kHead = 7;
// How far ahead a lost marker is searched per call.
constexpr uint32_t kMarkerSearch = 260;

}  // namespace

TQZ_Result TQZ_SimulRecordReader::Read(TQZ_ReportResult& out) {
  if (FSeekMarker && !FindRecordMarker()) return FCore.NoReport(out, "DemoGetReport");

  uint8_t* const f = FCore.Frame();
  if (!FDevice.PeekInto(f, kHead)) return FCore.NoReport(out, "DemoGetReport");
  if (f[0] == kMarker && f[1] == kMarker && f[2] == kMarker && (f[3] == kMarker || f[3] == kCommandMarker)) {
    const uint32_t payload = f[3] == kMarker ? 8u * f[6] : f[6];
    const uint32_t size = kHead + payload;
    if (!FDevice.PeekInto(f, size)) return FCore.NoReport(out, "DemoGetReport");
    FCore.Consume(size);
    out.Report.assign(reinterpret_cast<const char*>(f) + 4, 2);
    out.Report.append(reinterpret_cast<const char*>(f) + kHead, payload);
    FCore.LogReportText(out.Report);
    FCore.SwitchToCommandsIfWaiting();
    return QZ_No_Err;
  }
  const std::string marker = QZ_Hex(f, 4);
  LogIt(FCore.LogId(), "falsche Kennung: " + marker);
  FSeekMarker = true;
  FCore.SwitchToCommandsIfWaiting();
  out.Error = "GetReport: Format error, wrong record marker: " + marker;
  return QZ_Err_BadFormat;
}

bool TQZ_SimulRecordReader::FindRecordMarker() {
  uint8_t c;
  if (!FDevice.PeekChar(c)) return false;
  const uint32_t n = std::min<uint32_t>(FDevice.BufferAmount(), kMarkerSearch);
  uint8_t* const f = FCore.Frame();
  if (n == 0 || !FDevice.PeekInto(f, n)) return false;

  // A record starts with FB FB FB, then FB or FC, then a header or code byte,
  // which is never FB or FC: in a run of FB (a value ending in FB before the
  // next marker) only the last four belong to the marker.
  auto matches = [&](uint32_t i, uint32_t k) {
    const uint8_t b = f[i + k];
    if (k < 3) return b == kMarker;
    if (k == 3) return b == kMarker || b == kCommandMarker;
    return b != kMarker && b != kCommandMarker;
  };
  uint32_t at = n;
  bool complete = false;
  for (uint32_t i = 0; i < n && at == n; ++i) {
    uint32_t k = 0;
    while (k < 5 && i + k < n && matches(i, k)) ++k;
    if (k == 5) {
      at = i;
      complete = true;
    } else if (i + k == n) {
      at = i;  // a marker may be starting here: keep it and wait for the rest
    }
  }

  if (at > 0) {
    LogIt(FCore.LogId(), fmt::format("missingKennung überlesen ({}): {}", at,
                                     QZ_Hex(f, std::min<size_t>(at, QZ_LogSkipped))));
    if (!FDevice.ConfirmPeekedData(at)) LogIt(FCore.LogId(), "confirmPeekedData failed!");
    GlobalStatistic().AddBytesRead(at);
  }
  if (complete) {
    FSeekMarker = false;
    return true;
  }
  if (at == 0) FCore.WaitForMore(n);
  return false;
}
