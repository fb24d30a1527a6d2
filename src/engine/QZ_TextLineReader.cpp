/*
 * Replays a recorded text file, handing each line to the core unchanged as one finished report
 * line.
 */
#include "engine/QZ_TextLineReader.h"

#include "devices/QZ_ReaderHooks.h"
#include "foundation/Statistics.h"

TQZ_TextLineReader::TQZ_TextLineReader(TQZ_ReaderCore& core)
    : TQZ_FramingReader(core), FFile(dynamic_cast<TQZ_FileReplay&>(*core.Device())) {}

TQZ_Result TQZ_TextLineReader::Read(TQZ_ReportResult& out) {
  out.Report = FFile.ReadLine();
  // An empty line stands for no report, answered by the core under this reader's name.
  if (out.Report.empty()) return FCore.NoReport(out, "FileGetTextReport");
  GlobalStatistic().AddBytesRead(static_cast<uint32_t>(out.Report.size()));
  FCore.LogReportText(out.Report);
  FCore.SwitchToCommandsIfWaiting();
  return QZ_No_Err;
}
