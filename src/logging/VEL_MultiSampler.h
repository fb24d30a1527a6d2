#pragma once
// The counter side of the multi-sampler: time synchronisation of counters,
// selection of the reports for a line, the change texts of counter events.
// Threads as in App_MultiSampler.h.

#include <atomic>
#include <string>
#include <vector>

#include "logging/App_MultiSampler.h"
#include "logging/VEL_LogFile.h"

class TVEL_MultiSamplerDefinition : public TMultiSamplerDefinition {
 public:
  using TMultiSamplerDefinition::TMultiSamplerDefinition;
};

class TVEL_MultiSampler : public TMultiSampler {
 public:
  // Stores itself in VEL_MultiSamplerInstance; the destructor clears it.
  explicit TVEL_MultiSampler(int LogId);
  ~TVEL_MultiSampler() override;

  void UpdateSession(int sIndex, int code, const std::string& text) override;
  void UpdateOptions(int What) override;
  // Main thread, before the first report. With it the lines and headers take
  // the log file layout; it is called inside the lock on report threads, so it
  // must answer from data at hand.
  void SetSourceInfo(TLogSourceLookup Lookup);

 protected:
  std::unique_ptr<TMultiSamplerDefinition> CreateDefinitionItem(int LogId,
                                                                std::unique_ptr<TLogDefinition> LogDef) override;
  bool CheckTimeSynchro(TMultiSamplerDefinition& Def) override;
  void UpdateTimeSynchro() override;
  std::vector<std::string> GetHeaderLines(const TLogDefinition& LogDef, const std::string& ResetText) override;
  void GetSampleData(TMultiSamplerDefinition& Def, std::string& Line) override;
  std::string GetChangeText(int sIndex, int Code) override;
  // One source's part of a line; L is null (or X < 0) for a placeholder.
  virtual void AppendPart(std::string& Line, const TSimpleLogDefinition& Simple, const TReportBuffer* L, int X);

 private:
  bool IsCounter(int sIndex) const;
  void StampsDisagree(TMultiSamplerDefinition& Def, int32_t Expected, int32_t Found);
  TLogSourceLookup FSourceInfo;
};

// The single instance, for the data managements and report threads.
extern std::atomic<TVEL_MultiSampler*> VEL_MultiSamplerInstance;
