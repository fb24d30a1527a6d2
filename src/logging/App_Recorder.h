#pragma once
// The recording core shared by the program and the headless recorder:
// sessions made from the settings by their kind, the multi-sampler wired to
// the log files, the log definitions read (with their folders repaired) and
// saved, and the order of closing. The owner keeps the sessions and whatever
// it shows of them; everything here runs on the owner's (UI) thread.

#include <memory>
#include <string>
#include <vector>

#include "logging/App_SamplerSources.h"
#include "logging/VEL_LogFile.h"
#include "logging/VEL_MultiSampler.h"

class TAppSettings;
class TSessionHost;
class TSessionItem;
class TUiDispatcher;

class TRecorder {
 public:
  // OnFileMessage comes on report threads: it must hand the text over, never wait.
  TRecorder(int LogId, TVEL_LogFileOutput::TMessageEvent OnFileMessage, TLocalClock Clock = VEL_LocalNow);
  ~TRecorder();
  TRecorder(const TRecorder&) = delete;
  TRecorder& operator=(const TRecorder&) = delete;

  // The session of index sIndex as "Session_<sIndex>_" describes it, fed to
  // the sampler. nullptr when its kind is unknown or not built in; what
  // could not be read is added to Told either way.
  std::unique_ptr<TSessionItem> CreateSession(TAppSettings& Settings, int sIndex, TUiDispatcher& Ui,
                                              TSessionHost* Host, std::vector<std::string>& Told);
  // Position = session index, nullptr where there is none. Each session must
  // live until a later call no longer lists it (or Close).
  void SetSessions(const std::vector<TSessionItem*>& Sessions);
  // What report threads and log headers read of the sessions, taken anew
  // (after a session changed its rate, mode, names or index).
  void Refresh();
  // After SetSessions. Answers what was not read, and where files go whose
  // folder cannot be made (LogRoot instead).
  std::vector<std::string> ReadLogDefinitions(TAppSettings& Settings, const std::string& LogRoot);
  // With the sessions' current indices.
  void SaveLogDefinitions(TAppSettings& Settings);
  // After the sessions stopped: the sampler lets them go; its files close
  // when the recorder goes.
  void Close();

  TVEL_MultiSampler& Sampler() { return *FSampler; }
  TVEL_LogFileOutput& Files() { return *FFiles; }

 private:
  int FLogId;
  // The files outlive the sampler, which closes them when it goes.
  std::unique_ptr<TVEL_LogFileOutput> FFiles;
  TLogSourceTable FLogSources;
  std::unique_ptr<TVEL_MultiSampler> FSampler;
  std::vector<TSessionItem*> FSessions;
  std::vector<std::unique_ptr<TSessionSamplerSource>> FSources;
};
