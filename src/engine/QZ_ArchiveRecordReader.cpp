#include "engine/QZ_ArchiveRecordReader.h"

TQZ_Result TQZ_ArchiveRecordReader::Read(TQZ_ReportResult& out) {
  uint8_t length;
  if (!FDevice.PeekChar(length)) return FCore.NoReport(out, "ArchiveGetReport");
  uint8_t* const f = FCore.Frame();
  // A record that has not fully arrived waits; the archive stream comes in chunks.
  if (!FDevice.PeekInto(f, length + 1u)) return FCore.NoReport(out, "ArchiveGetReport");
  FCore.Consume(length + 1u);
  out.Report.assign(reinterpret_cast<const char*>(f) + 1, length);
  FCore.LogReportText(out.Report);
  FCore.SwitchToCommandsIfWaiting();
  return QZ_No_Err;
}
