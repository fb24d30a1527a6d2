/*
 * Builds each session from its settings keys through its registered kind and keeps the
 * multi-sampler's view of the sessions in step. SetSessions gives each listed session a
 * TSessionSamplerSource adapter and refreshes it, rebuilds the source table, then replaces the
 * sampler's session list, and only then drops the adapters no longer listed. The sampler writes
 * through the TVEL_LogFileOutput handed to it at construction and reads header descriptions
 * through the table's lookup. Close empties the sampler's list before the adapters go, and the
 * destructor resets the sampler before the files.
 */
#include "logging/App_Recorder.h"

#include <fmt/format.h>

#include <algorithm>

#include "foundation/App_Settings.h"
#include "foundation/LogUnit.h"
#include "sessions/App_SessionKinds.h"
#include "sessions/App_Sessions.h"

TRecorder::TRecorder(int LogId, TVEL_LogFileOutput::TMessageEvent OnFileMessage, TLocalClock Clock)
    : FLogId(LogId),
      FFiles(std::make_unique<TVEL_LogFileOutput>(std::move(Clock), std::move(OnFileMessage))),
      FSampler(std::make_unique<TVEL_MultiSampler>(LogId)) {
  FSampler->SetOutput(FFiles.get());
  FSampler->SetSourceInfo(FLogSources.Lookup());
}

TRecorder::~TRecorder() {
  Close();
  // The sampler goes before the files because it holds them as its output by raw pointer; Close
  // has already taken the adapters out of its list.
  FSampler.reset();
  FFiles.reset();
}

std::unique_ptr<TSessionItem> TRecorder::CreateSession(TAppSettings& Settings, int sIndex, TUiDispatcher& Ui,
                                                       TSessionHost* Host, std::vector<std::string>& Told) {
  const std::string prefix = fmt::format("Session_{}_", sIndex);
  // When the type key cannot be read, stCounter stays the kind tried and the failure is added to
  // Told.
  int type = stCounter;
  try {
    type = Settings.GetValue(prefix + "SessionType", int32_t{stCounter});
  } catch (const std::exception& e) {
    Told.push_back(fmt::format("{}SessionType not read: {}", prefix, e.what()));
  }
  const TSessionKind* kind = SessionKind(type);
  if (!kind || !kind->Create) {
    Told.push_back(fmt::format("{}SessionType={}: this session type is not available", prefix, type));
    return nullptr;
  }
  std::unique_ptr<TSessionItem> s = kind->Create(TSessionArgs{FLogId, sIndex, &Ui, Host, FSampler.get()});
  // Settings that fail part way still leave a session: the error is logged and told, and the
  // session is returned.
  try {
    s->ReadSettings(Settings, prefix);
  } catch (const std::exception& e) {
    LogException(FLogId, "TRecorder.CreateSession " + prefix, &e);
    Told.push_back(fmt::format("{}: settings partly not read: {}", prefix, e.what()));
  }
  return s;
}

void TRecorder::SetSessions(const std::vector<TSessionItem*>& Sessions) {
  std::vector<std::unique_ptr<TSessionSamplerSource>> kept;
  // Holes stay nullptr, so each adapter sits at its session's index.
  std::vector<TSamplerSource*> list(Sessions.size(), nullptr);
  for (size_t i = 0; i < Sessions.size(); ++i) {
    TSessionItem* s = Sessions[i];
    if (!s) continue;
    // A session keeps its adapter: the sampler tells a replaced source by the adapter.
    auto it = std::find_if(FSources.begin(), FSources.end(), [s](const auto& a) { return a && a->Session() == s; });
    kept.push_back(it != FSources.end() ? std::move(*it) : std::make_unique<TSessionSamplerSource>(s));
    kept.back()->Refresh();
    list[i] = kept.back().get();
  }
  FSessions = Sessions;
  FLogSources.Update(FSessions);
  FSampler->UpdateSessionList(list);
  // Only now are the adapters of sessions that went no longer the sampler's.
  FSources = std::move(kept);
}

void TRecorder::Refresh() {
  for (auto& a : FSources) a->Refresh();
  FLogSources.Update(FSessions);
}

std::vector<std::string> TRecorder::ReadLogDefinitions(TAppSettings& Settings, const std::string& LogRoot) {
  std::vector<std::string> told = FSampler->ReadSettings(Settings);
  for (std::string& m : FSampler->MoveUnusableLogFolders(LogRoot)) told.push_back(std::move(m));
  return told;
}

void TRecorder::SaveLogDefinitions(TAppSettings& Settings) {
  Refresh();
  FSampler->SaveSettings(Settings);
}

void TRecorder::Close() {
  if (!FSampler) return;
  FSampler->UpdateSessionList({});
  FSessions.clear();
  FLogSources.Update(FSessions);
  FSources.clear();
}
