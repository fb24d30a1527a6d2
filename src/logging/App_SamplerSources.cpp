/*
 * Adapts sessions for report threads. TSessionSamplerSource copies index, type, interval, serial
 * number and channel count into atomics when Refresh runs on the owner's thread, and reads the
 * interval live from the data store's header word. TLogSourceTable describes every session on the
 * owner's thread and swaps the whole vector in under its mutex. The lookup it hands out copies one
 * entry under the same mutex into a thread-local and trims it to the store's current channel
 * count.
 */
#include "logging/App_SamplerSources.h"

#include <algorithm>

#include "foundation/QZ_Header.h"
#include "sessions/App_DataManagement.h"
#include "sessions/App_Sessions.h"
#include "sessions/VEL_Sessions.h"

TSessionSamplerSource::TSessionSamplerSource(TSessionItem* session)
    : FSession(session), FDm(session->DataManagement()) {
  Refresh();
}

uint32_t TSessionSamplerSource::IntervalMs() const {
  // 0x7FFF: no header yet.
  const uint16_t word = FDm ? FDm->ValueHeaderWord() : 0x7FFF;
  // A gate time of zero falls back to the interval copied at the last Refresh.
  if (word != 0x7FFF) {
    const TQZHeader header(word);
    if (header.GateTime() > 0) return header.GateTime();
  }
  return FInterval.load();
}

void TSessionSamplerSource::Refresh() {
  FIndex = FSession->Index();
  FType = FSession->SessionType();
  // Clamped to at least 1 ms, so a session answering 0 or less still yields 1.
  FInterval = static_cast<uint32_t>(std::max(1, static_cast<int>(FSession->GetIntervalMs())));
  FSerial = FSession->GetSerialNumber();
  FChannels = FDm ? FDm->ChannelCount() : 0;
}

TLogSourceInfo TLogSourceTable::Describe(TSessionItem& session) {
  TLogSourceInfo info;
  info.FFriendlyName = session.FriendlyName();
  info.FConnection = session.OpenString();
  const int channels = QZ_MaxChannels;
  for (int k = 1; k <= channels; ++k) info.FChannelNames.push_back(session.ChannelData().GetChannelName(k));
  auto* qz = dynamic_cast<TQZSessionItem*>(&session);
  info.FCounter = qz != nullptr;
  if (qz) {
    const TQZHeader& header = qz->DataHeader();
    info.FMode = header.ModeText();
    info.FInterval = header.IntervalText();
    // The session's own scrambler text wins; the header's is used only when it is empty.
    info.FScrambler = qz->ScramblerText().empty() ? header.ScramblerText() : qz->ScramblerText();
    info.FFdiCount = qz->TransmittedFDIs();
    for (int i = 1; i <= 2; ++i) {
      const TLinCombSetup lc = qz->GetLinComb(i);
      const size_t k = static_cast<size_t>(i - 1);
      info.FLinCombEnabled[k] = lc.Enabled;
      info.FLinCombName[k] = lc.Name;
      info.FLinCombMultipliers[k].assign(lc.Mult.begin(), lc.Mult.end());
    }
  }
  return info;
}

void TLogSourceTable::Update(const std::vector<TSessionItem*>& sessions) {
  std::vector<std::optional<TEntry>> infos(sessions.size());
  for (size_t i = 0; i < sessions.size(); ++i)
    if (sessions[i]) infos[i] = TEntry{Describe(*sessions[i]), sessions[i]->DataManagement()};
  // Descriptions are built outside the lock and swapped in whole, so a lookup never waits while
  // sessions are described and sees either the old table or the new one.
  std::lock_guard<std::mutex> g(FLock);
  FInfos.swap(infos);
}

TLogSourceLookup TLogSourceTable::Lookup() {
  return [this](int sIndex) -> const TLogSourceInfo* {
    // thread_local keeps the returned pointer valid for its caller until that thread's next
    // lookup, without holding the lock.
    thread_local TLogSourceInfo copy;
    std::lock_guard<std::mutex> g(FLock);
    if (sIndex < 0 || sIndex >= static_cast<int>(FInfos.size()) || !FInfos[static_cast<size_t>(sIndex)])
      return nullptr;
    const TEntry& e = *FInfos[static_cast<size_t>(sIndex)];
    copy = e.Info;
    // A file opens at the first report, before the owner has looked again:
    // what the data themselves say comes from their store.
    const size_t channels =
        static_cast<size_t>(e.Dm ? std::clamp(e.Dm->ChannelCount(), 0, QZ_MaxChannels) : 0);
    copy.FChannelNames.resize(channels);
    for (auto& m : copy.FLinCombMultipliers)
      if (m.size() > channels) m.resize(channels);
    if (const uint16_t word = e.Dm ? e.Dm->ValueHeaderWord() : 0x7FFF; word != 0x7FFF) {
      // A sensor's header carries its interval only.
      const TQZHeader header(word);
      if (copy.FCounter) copy.FMode = header.ModeText();
      copy.FInterval = header.IntervalText();
    }
    return &copy;
  };
}
