#include "sessions/App_SessionLinks.h"

#include "engine/QZ_ZMTQ_Routinen.h"

void TMultiDataServerLink::TcpReportLog(int /*sIndex*/, const std::string& text, int logType) {
  // The interface ignores unknown ids itself; skipping them here saves its lock.
  if (FMultiId < 0 || text.empty()) return;
  Multi_TcpReportLog(FMultiId, text.c_str(), logType);
}
