#include "logging/App_SamplerSources.h"

#include <algorithm>

#include "foundation/QZ_Header.h"
#include "sessions/App_DataManagement.h"
#include "sessions/App_Sessions.h"

TSessionSamplerSource::TSessionSamplerSource(TSessionItem* session)
    : FSession(session), FDm(session->DataManagement()) {
  Refresh();
}

uint32_t TSessionSamplerSource::IntervalMs() const {
  // 0x7FFF: no header yet.
  const uint16_t word = FDm ? FDm->ValueHeaderWord() : 0x7FFF;
  if (word != 0x7FFF) {
    const TQZHeader header(word);
    if (header.GateTime() > 0) return header.GateTime();
  }
  return FInterval.load();
}

void TSessionSamplerSource::Refresh() {
  FIndex = FSession->Index();
  FType = FSession->SessionType();
  FInterval = static_cast<uint32_t>(std::max(1, static_cast<int>(FSession->GetIntervalMs())));
  FSerial = FSession->GetSerialNumber();
  FChannels = FDm ? FDm->ChannelCount() : 0;
}
