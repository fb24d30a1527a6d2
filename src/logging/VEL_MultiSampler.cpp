/*
 * Counter-specific side of the multi-sampler: it registers the single instance, decides for each
 * log definition whether its counter sources need time synchronisation and whether their latest
 * reports line up, and builds each data line from the sources' report buffers. UpdateTimeSynchro
 * marks the counter items of a definition with two or more counters to wait for a fresh time
 * stamp. CheckTimeSynchro then holds back each line until every counter has its stamp, the time
 * counters of one device agree and, once the file is open, the stamp counts agree; StampsDisagree
 * restarts the file when the counts stay apart. GetSampleData walks a definition's sources and
 * hands each report to AppendPart, which uses the log-file layout once SetSourceInfo supplied a
 * lookup and a plain tab-separated layout otherwise.
 */
#include "logging/VEL_MultiSampler.h"

#include <fmt/format.h>

#include <cmath>

#include "foundation/LogUnit.h"
#include "foundation/VEL_Settings.h"
#include "sessions/App_SessionKinds.h"

// Set by each constructor and cleared by the destructor only while it still points at that
// instance.
std::atomic<TVEL_MultiSampler*> VEL_MultiSamplerInstance{nullptr};

namespace {
// Entries per report in a report buffer; GetSampleData divides the buffer's count by this to get
// the number of reports.
constexpr int kEntries = 4;
// Marks an item whose serial number has not been fetched yet; it is filled in from the session on
// first need.
constexpr uint32_t kNoSerial = 0xFFFFFFFFu;
}  // namespace

TVEL_MultiSampler::TVEL_MultiSampler(int LogId) : TMultiSampler(LogId) { VEL_MultiSamplerInstance = this; }

TVEL_MultiSampler::~TVEL_MultiSampler() {
  // compare_exchange clears the global only when it still holds this object, so destroying an
  // older sampler after a newer one was built leaves the newer one registered.
  TVEL_MultiSampler* self = this;
  VEL_MultiSamplerInstance.compare_exchange_strong(self, nullptr);
}

std::unique_ptr<TMultiSamplerDefinition> TVEL_MultiSampler::CreateDefinitionItem(
    int LogId, std::unique_ptr<TLogDefinition> LogDef) {
  return std::make_unique<TVEL_MultiSamplerDefinition>(LogId, std::move(LogDef));
}

// False for an unknown source index or a session record without a session.
bool TVEL_MultiSampler::IsCounter(int sIndex) const {
  const TMultiSamplerSession* m = Session(sIndex);
  return m && m->FSession && SessionKindIsCounter(m->FSession->SessionType());
}

// A single counter has nothing to be synchronised with, so only enabled definitions with at least
// two counter sources are touched; their counter items are reset to wait for a fresh stamp with no
// time index and a stamp count of 0.
void TVEL_MultiSampler::UpdateTimeSynchro() {
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  for (size_t d = 0; d < FDefinitionList.size(); ++d) {
    TMultiSamplerDefinition* def = FDefinitionList[d].get();
    if (!def || !def->FLogDef->Enabled()) continue;
    const TLogDefinition& ld = *def->FLogDef;
    int n = 0;
    for (int i = 0; i < ld.Count(); ++i)
      if (IsCounter(ld.GetDefinition(i)->FSource)) ++n;
    if (n <= 1) continue;
    LogIt(FLogId, fmt::format("TVEL_MultiSampler.UpdateTimeSynchro dIndex={}, zmtCount={} -> TimeSynchroNeeded", d, n));
    for (auto& m : FSessionList) {
      if (!m || !m->FSession || !SessionKindIsCounter(m->FSession->SessionType())) continue;
      TMultiProtocolItem* it = m->Item(static_cast<int>(d));
      if (!it) continue;
      if (it->FSerialNumber == kNoSerial) it->FSerialNumber = m->FSession->GetSerialNumber();
      it->FTimeSynchroNeeded = true;
      it->FSynchroWait = true;
      it->FTimeIndex = -1;
      it->FTimeStampCount = 0;
    }
    def->FTimeSynchroNeeded = true;
  }
}

// Returns true only when every counter source of the definition is ready. A missing item, a stamp
// still awaited or not yet in the buffer, differing time counters on one device, or differing
// stamp counts in an open file each end the check with false, and the line waits.
bool TVEL_MultiSampler::CheckTimeSynchro(TMultiSamplerDefinition& Def) {
  const TLogDefinition& ld = *Def.FLogDef;
  const int d = Def.FDefIndex;
  const bool log = LogIsEnabled(FLogId);
  if (log) LogIt(FLogId, fmt::format("TVEL_MultiSampler.CheckTimeSynchro dIndex={}", d));
  uint32_t rs = kNoSerial;
  int64_t rc = -1;
  int32_t sc = 0;
  for (int i = 0; i < ld.Count(); ++i) {
    const int s = ld.GetDefinition(i)->FSource;
    if (!IsCounter(s)) continue;
    TMultiSamplerSession& m = *Session(s);
    TMultiProtocolItem* it = m.Item(d);
    if (!it) return false;
    if (it->FSerialNumber == kNoSerial) {
      it->FSerialNumber = m.FSession->GetSerialNumber();
      LogIt(FLogId, fmt::format("TVEL_MultiSampler.CheckTimeSynchro dIndex={}, session={} SerialNumber={}", d, s,
                                it->FSerialNumber));
    }
    // Without different devices the first counter source sets the reference serial and time
    // counter that every later counter is compared with.
    if (!ld.FDifferentDevices && rc == -1) {
      rs = it->FSerialNumber;
      rc = m.FTimeCounter;
    }
    // While waiting for synchro, a time index of -1 means no stamp arrived yet, and an index at or
    // beyond the buffer's count points at a report that is not there yet.
    if (it->FSynchroWait) {
      if (it->FTimeIndex < 0) {
        if (log)
          LogIt(
              FLogId,
              fmt::format("TVEL_MultiSampler.CheckTimeSynchro dIndex={}, session={}: noch kein Zeitstempel da", d, s));
        return false;
      }
      const int count = m.FStrings[static_cast<size_t>(it->FLogType)].Count();
      if (it->FTimeIndex >= count) {
        if (log)
          LogIt(FLogId, fmt::format("TVEL_MultiSampler.CheckTimeSynchro dIndex={}, session={}: missing report: "
                                    "soll(TimeIndex)={}, ist(Count)={}",
                                    d, s, it->FTimeIndex, count));
        return false;
      }
    }
    // With different devices the reference is looked up again for each source among the earlier
    // counter sources that share its serial; scanning downwards leaves the earliest match.
    // Example: A and C share a serial and B differs, so C is compared with A, while B finds no
    // match, keeps kNoSerial and is not compared.
    if (ld.FDifferentDevices) {
      rs = kNoSerial;
      for (int k = i - 1; k >= 0; --k) {
        const int ks = ld.GetDefinition(k)->FSource;
        if (!IsCounter(ks)) continue;
        const TMultiSamplerSession& km = *Session(ks);
        if (km.FSession->GetSerialNumber() == it->FSerialNumber) {
          rs = it->FSerialNumber;
          rc = km.FTimeCounter;
        }
      }
    }
    if (rs == it->FSerialNumber && rc != m.FTimeCounter) {
      if (log)
        LogIt(FLogId, fmt::format("TVEL_MultiSampler.CheckTimeSynchro dIndex={}, session={}: ungleiche Zeitstempel: "
                                  "soll(aTimeCount)={}, ist(mSession.TimeCounter)={}",
                                  d, s, rc, m.FTimeCounter));
      return false;
    }
    // Stamp counts only matter while a file is open; the first counter seen sets the count the
    // others must match.
    if (Def.FFileOpen) {
      if (sc == 0) {
        sc = it->FTimeStampCount;
      } else if (sc != it->FTimeStampCount) {
        LogIt(FLogId, fmt::format("TVEL_MultiSampler.CheckTimeSynchro dIndex={}, session={}: ungleiche Zeitstempel: "
                                  "soll={}, ist={}",
                                  d, s, sc, it->FTimeStampCount));
        StampsDisagree(Def, sc, it->FTimeStampCount);
        return false;
      }
    }
  }
  if (log) LogIt(FLogId, fmt::format("TVEL_MultiSampler.CheckTimeSynchro dIndex={} ok", d));
  // Clearing the flag here makes a later disagreement start the two-step check in StampsDisagree
  // afresh.
  Def.FStampMismatch = false;
  return true;
}

// The first disagreement only records each synchronised item's stamp count as its base and keeps
// the file. Later calls restart only once every such item has counted past its base. Example:
// A=10, B=9 gives bases 10 and 9; at A=11, B=9 it waits because B has not moved; at A=11, B=10,
// still apart, the file restarts.
void TVEL_MultiSampler::StampsDisagree(TMultiSamplerDefinition& Def, int32_t Expected, int32_t Found) {
  const TLogDefinition& ld = *Def.FLogDef;
  auto forItems = [&](auto&& f) {
    for (int i = 0; i < ld.Count(); ++i) {
      TMultiSamplerSession* m = Session(ld.GetDefinition(i)->FSource);
      TMultiProtocolItem* it = m ? m->Item(Def.FDefIndex) : nullptr;
      if (it && it->FTimeSynchroNeeded) f(*it);
    }
  };
  if (!Def.FStampMismatch) {
    Def.FStampMismatch = true;
    forItems([](TMultiProtocolItem& it) { it.FMismatchBase = it.FTimeStampCount; });
    return;
  }
  // Still apart after every counter sent another stamp: one of them missed a
  // stamp and the counts would never agree again in this file. Close it and
  // let every counter wait for its next stamp; the new file starts at a
  // common second with the counts reset.
  bool allMoved = true;
  forItems([&](TMultiProtocolItem& it) { allMoved = allMoved && it.FTimeStampCount > it.FMismatchBase; });
  if (!allMoved) return;
  Warn(Def.FDefIndex, fmt::format("Log {}: the time stamps of its sources disagree ({} against {}); "
                                  "the log file starts again at the next time stamp",
                                  Def.FDefIndex + 1, Expected, Found));
  Restart(Def, "Time stamps of the sources disagreed, file restarted at a common time stamp");
  Def.FStampMismatch = false;
  // Every synchronised item waits again for a stamp, so the next file begins where all counters
  // send a new one.
  forItems([](TMultiProtocolItem& it) {
    it.FSynchroWait = true;
    it.FTimeIndex = -1;
    it.FMismatchBase = -1;
  });
}

void TVEL_MultiSampler::SetSourceInfo(TLogSourceLookup Lookup) {
  // The lock keeps the swap from racing a report thread that reads FSourceInfo while building a
  // line or header.
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  FSourceInfo = std::move(Lookup);
}

std::vector<std::string> TVEL_MultiSampler::GetHeaderLines(const TLogDefinition& LogDef,
                                                           const std::string& ResetText) {
  if (FSourceInfo)
    return VEL_LogHeaderLines(LogDef, ResetText, FSourceInfo, VELSettings().FormatSettingsLog().DecimalSeparator);
  // Without the sources' details only the message line can be told.
  return {"#Message:   " + ResetText};
}

// Two layouts. With a lookup, a present report goes through VEL_AppendLogPart, and a missing one
// becomes a placeholder sized from the lookup's channel names, else from the session's channel
// count, else 0 channels. Without a lookup, every part after the first is preceded by a tab, a
// missing report is '-', and the three entries are joined with no separator.
void TVEL_MultiSampler::AppendPart(std::string& Line, const TSimpleLogDefinition& Simple, const TReportBuffer* L,
                                   int X) {
  if (FSourceInfo) {
    if (L && X >= 0) {
      VEL_AppendLogPart(Line, Simple, (*L)[X], (*L)[X + 1], (*L)[X + 2]);
      return;
    }
    const TLogSourceInfo* src = FSourceInfo(Simple.FSource);
    const TMultiSamplerSession* m = Session(Simple.FSource);
    const int channels = src ? static_cast<int>(src->FChannelNames.size())
                             : (m && m->FSession ? m->FSession->ChannelCount() : 0);
    VEL_AppendLogPlaceholder(Line, Simple, src ? src->FCounter : IsCounter(Simple.FSource), channels,
                             src ? src->FFdiCount : 0);
    return;
  }
  if (!Line.empty()) Line += '\t';
  if (!L || X < 0) {
    Line += '-';
    return;
  }
  Line += (*L)[X];
  Line += (*L)[X + 1];
  Line += (*L)[X + 2];
}

// Sources with an unknown session or a type outside 0..3, and the main source with an empty
// buffer, are logged and add no part to the line.
void TVEL_MultiSampler::GetSampleData(TMultiSamplerDefinition& Def, std::string& Line) {
  const TLogDefinition& ld = *Def.FLogDef;
  const int d = Def.FDefIndex;
  const int mainIndex = ld.MainIndex();
  for (int i = 0; i < ld.Count(); ++i) {
    const TSimpleLogDefinition& simple = *ld.GetDefinition(i);
    const int s = simple.FSource;
    const int t = simple.FType;
    TMultiSamplerSession* m = Session(s);
    if (!m || t < 0 || t > 3) {
      LogError(FLogId, fmt::format("TVEL_MultiSampler.GetSampleData dIndex={} failed: report=nil, sIndex={}, aType={}",
                                   d, s, t));
      continue;
    }
    const TReportBuffer& L = m->FStrings[static_cast<size_t>(t)];
    if (L.Count() == 0 && s == mainIndex) {
      LogError(
          FLogId,
          fmt::format("TVEL_MultiSampler.GetSampleData dIndex={} failed: keine reports, sIndex={}, aType={}", d, s, t));
      continue;
    }
    const int reports = L.Count() / kEntries;
    const float f = simple.FReportFactor;
    // Reports to mark done: 0 while fewer reports than the factor are buffered, 1 for a factor
    // below 1, else the factor truncated. Example: 10 entries are 2 reports; factor 2.5 gives 2,
    // factor 3 gives 0, factor 0.5 gives 1.
    const int dc = static_cast<float>(reports) < f ? 0 : (f < 1.0f ? 1 : static_cast<int>(std::trunc(f)));
    const int x = GetLastDataIndex(*m, d);
    AppendPart(Line, simple, &L, x);
    // Only a report that was actually used is marked done.
    if (x >= 0) SetLogDone(*m, t, dc, d);
  }
}

std::string TVEL_MultiSampler::GetChangeText(int sIndex, int Code) {
  switch (Code) {
    case scCounterLoss:
      return fmt::format("Source {} One or more lines lost due to ZMT transmit buffer overflow", Letter(sIndex));
    case scLinCombMultipliers:
      return fmt::format("Source {}  Linear coefficients changed", Letter(sIndex));
    default:
      return TMultiSampler::GetChangeText(sIndex, Code);
  }
}

// Only the two linear-combination codes are handled here; every other code goes to the base class
// unchanged.
void TVEL_MultiSampler::UpdateSession(int sIndex, int code, const std::string& text) {
  if (code != scLinCombSwitched && code != scLinCombMultipliers) {
    TMultiSampler::UpdateSession(sIndex, code, text);
    return;
  }
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  const std::string t = GetChangeText(sIndex, code);
  for (auto& def : FDefinitionList) {
    // Only open files with header lines are restarted, so a closed definition takes the change up
    // with its next file's header.
    if (!def || !def->FFileOpen || !def->FLogDef->FAddHeder || !def->FLogDef->HasDefinition(sIndex, ltFrequency, 2))
      continue;
    // Only the definitions that log linear combinations of this source restart.
    if (code == scLinCombSwitched)
      UpdateDefinition(*def, sIndex, scStatusMessage, GetChangeText(sIndex, scStatusMessage));
    else
      UpdateDefinition(*def, sIndex, scChannelCount, t);
  }
}

// Only What == 3 is handled; each definition with at least one non-counter source restarts once,
// whether or not its file is open.
void TVEL_MultiSampler::UpdateOptions(int What) {
  if (What != 3) return;
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  for (auto& def : FDefinitionList) {
    if (!def) continue;
    const TLogDefinition& ld = *def->FLogDef;
    for (int i = 0; i < ld.Count(); ++i) {
      const TMultiSamplerSession* m = Session(ld.GetDefinition(i)->FSource);
      if (m && m->FSession && !SessionKindIsCounter(m->FSession->SessionType())) {
        Restart(*def, "Temperature unit changed");
        break;
      }
    }
  }
}
