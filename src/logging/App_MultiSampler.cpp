/*
 * Collects report texts from several sources into per-source, per-type buffers and, for each
 * enabled log definition, writes a line through TSamplerOutput once every source the definition
 * names has enough reports buffered. Definitions live in slots indexed by dIndex and sessions in
 * slots indexed by sIndex; each session keeps one protocol item per definition slot that records
 * how far that definition has consumed its buffer. LogDefinitionsChanged rebuilds these items, the
 * report factors, the buffer bounds and the FWanted bits that WantsStrings reads without the lock.
 * A report flows AddStrings or AddString → AppendReport → BoundBuffer → CheckLogging →
 * GenerateLogStrings, and consumed reports leave through SetLogDone, with ShiftItems keeping every
 * stored index in step. Public methods take a recursive mutex, and FSlotCount lets the report
 * entry points return before locking while no definition slot exists.
 */
#include "logging/App_MultiSampler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "foundation/App_Settings.h"
#include "foundation/LogUnit.h"

namespace {

// Each report is stored as four consecutive strings, so buffer counts and the indexes kept in the
// items are in strings, and a count divided by kEntries gives reports.
constexpr int kEntries = 4;             // entries per buffered report
// Turned into a report count per source: an interval of 200 ms gives 60000 / 200 = 300 reports.
constexpr int kBoundMs = 60000;         // a buffer keeps about a minute of its source
constexpr int kMinBufferedReports = 2;  // the report used last plus the next one

// How many reports of a source fall on one report of the main source: main 1000 ms and own 250 ms
// give 4.0, own 2000 ms gives 0.5.
float Factor(uint32_t mainMs, uint32_t ownMs) {
  // A source without an interval yet counts as fast as the main one.
  if (ownMs == 0 || mainMs == 0) return 1.0f;
  return static_cast<float>(mainMs) / static_cast<float>(ownMs);
}

}  // namespace

// Taking four slots per call keeps every report at four consecutive strings inside the live range.
void TReportBuffer::Append(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
  NextSlot().assign(a);
  NextSlot().assign(b);
  NextSlot().assign(c);
  NextSlot().assign(d);
}

// The live entries are FSlots[FHead, FHead + FCount). At the end of the vector, freed slots at the
// front are reused by rotating the live ones down, otherwise the vector grows by one. Example:
// size 8, FHead 4, FCount 4 rotates to FHead 0 and returns slot 4.
std::string& TReportBuffer::NextSlot() {
  if (FHead + FCount == FSlots.size()) {
    if (FHead > 0) {
      // Move the live entries to the front; the freed strings keep their capacity.
      std::rotate(FSlots.begin(), FSlots.begin() + static_cast<std::ptrdiff_t>(FHead), FSlots.end());
      FHead = 0;
    } else {
      FSlots.emplace_back();
    }
  }
  return FSlots[FHead + FCount++];
}

// n is clamped to 0..FCount; deleting only moves FHead, so the strings stay allocated for reuse.
// An empty buffer restarts at the front, which spares the next append a rotation.
void TReportBuffer::DeleteFirst(int n) {
  const size_t k = std::min(FCount, static_cast<size_t>(std::max(n, 0)));
  FHead += k;
  FCount -= k;
  if (FCount == 0) FHead = 0;
}

TMultiSampler::TMultiSampler(int LogId) : FLogId(LogId) { LogIt(FLogId, "TMultiSampler.Create"); }

// Every open file is closed through the output before the lists go. FSlotCount drops to 0 so
// AddStrings, AddString and AddTimeStamp return before taking the lock.
TMultiSampler::~TMultiSampler() {
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  LogIt(FLogId, "TMultiSampler.Destroy");
  for (auto& d : FDefinitionList)
    if (d) CloseFile(*d, std::string());
  FSlotCount = 0;
  FDefinitionList.clear();
  FSessionList.clear();
}

void TMultiSampler::SetOutput(TSamplerOutput* Output) {
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  FOutput = Output;
}

// Takes no lock, so callers hold FLockObj. Returns null for an index out of range or an emptied
// slot; Definition below does the same.
TMultiSamplerSession* TMultiSampler::Session(int sIndex) const {
  if (sIndex < 0 || sIndex >= static_cast<int>(FSessionList.size())) return nullptr;
  return FSessionList[static_cast<size_t>(sIndex)].get();
}

TMultiSamplerDefinition* TMultiSampler::Definition(int dIndex) const {
  if (dIndex < 0 || dIndex >= static_cast<int>(FDefinitionList.size())) return nullptr;
  return FDefinitionList[static_cast<size_t>(dIndex)].get();
}

// Item factories used by AddDefinition and UpdateSessionList.
std::unique_ptr<TMultiSamplerDefinition> TMultiSampler::CreateDefinitionItem(int LogId,
                                                                             std::unique_ptr<TLogDefinition> LogDef) {
  return std::make_unique<TMultiSamplerDefinition>(LogId, std::move(LogDef));
}

std::unique_ptr<TMultiSamplerSession> TMultiSampler::CreateSessionItem(int LogId, TSamplerSource* Session) {
  return std::make_unique<TMultiSamplerSession>(LogId, Session);
}

// The first emptied slot is reused, so the indexes of other definitions never move: slots {A,
// null, C} give 1, a full list gives its size.
int TMultiSampler::FreeDefIndex() {
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  for (size_t i = 0; i < FDefinitionList.size(); ++i)
    if (!FDefinitionList[i]) return static_cast<int>(i);
  return static_cast<int>(FDefinitionList.size());
}

int TMultiSampler::DefinitionSlots() {
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  return static_cast<int>(FDefinitionList.size());
}

// A failure to create the folder stays in ec; MoveUnusableLogFolders later moves definitions whose
// folder is missing. FSlotCount is set after the slot is filled, so the unlocked entry points see
// it nonzero only once a slot exists.
int TMultiSampler::AddDefinition(std::unique_ptr<TLogDefinition> LogDef) {
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  const int d = FreeDefIndex();
  auto item = CreateDefinitionItem(FLogId, std::move(LogDef));
  item->FDefIndex = d;
  const std::filesystem::path folder = std::filesystem::path(item->FLogDef->FFileName).parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
  }
  if (d == static_cast<int>(FDefinitionList.size()))
    FDefinitionList.push_back(std::move(item));
  else
    FDefinitionList[static_cast<size_t>(d)] = std::move(item);
  FSlotCount = static_cast<int>(FDefinitionList.size());
  LogDefinitionsChanged();
  LogIt(FLogId, fmt::format("TMultiSampler.AddDefinition {}", d));
  return d;
}

// LogDef must not be null, it is dereferenced. The reset text becomes the header's reason on the
// next file: "Definition changed" for the same file name, "First create" for another. Time
// synchronisation is cleared and LogDefinitionsChanged rebuilds the items for the new layout.
void TMultiSampler::ChangeDefinition(int dIndex, std::unique_ptr<TLogDefinition> LogDef) {
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  LogIt(FLogId, fmt::format("TMultiSampler.ChangeDefinition {}", dIndex));
  TMultiSamplerDefinition* d = Definition(dIndex);
  if (!d) return;  // LogDef is freed on the way out
  // Another layout needs another file.
  CloseFile(*d, std::string());
  const bool sameFile = d->FLogDef->FileName() == LogDef->FileName();
  d->FLogDef = std::move(LogDef);
  d->FResetText = sameFile ? "Definition changed" : "First create";
  d->FHeaderNeeded = d->FLogDef->FAddHeder;
  d->FTimeSynchroNeeded = false;
  LogDefinitionsChanged();
}

// The slot is emptied, not erased, so the list keeps its length, other indexes stay valid and
// FSlotCount is unchanged.
void TMultiSampler::RemoveDefinition(int dIndex) {
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  LogIt(FLogId, fmt::format("TMultiSampler.RemoveDefinition {}", dIndex));
  TMultiSamplerDefinition* d = Definition(dIndex);
  if (!d) return;
  CloseFile(*d, std::string());
  FDefinitionList[static_cast<size_t>(dIndex)].reset();
  LogDefinitionsChanged();
}

// Nothing happens when the value is unchanged; otherwise the file is closed and the next line
// opens a new one with "First create".
void TMultiSampler::SetEnabled(int dIndex, bool Value) {
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  TMultiSamplerDefinition* d = Definition(dIndex);
  if (!d) return;
  if (d->FLogDef->Enabled() == Value) return;
  LogIt(FLogId, fmt::format("TMultiSampler.SetEnabled {} {}", dIndex, Value ? "True" : "False"));
  CloseFile(*d, std::string());
  d->FLogDef->SetEnabled(Value);
  d->FResetText = "First create";
  d->FHeaderNeeded = d->FLogDef->FAddHeder;
  LogDefinitionsChanged();
}

// Sources do not change, so the items are not rebuilt; closing the file makes the next line start
// a file with or without the header.
void TMultiSampler::SetAddHeader(int dIndex, bool Value) {
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  TMultiSamplerDefinition* d = Definition(dIndex);
  if (!d || d->FLogDef->FAddHeder == Value) return;
  CloseFile(*d, std::string());
  d->FResetText = "Header changed";
  d->FLogDef->FAddHeder = Value;
  d->FHeaderNeeded = Value;
}

TLogDefinition* TMultiSampler::GetDefinition(int dIndex) {
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  TMultiSamplerDefinition* d = Definition(dIndex);
  return d ? d->FLogDef.get() : nullptr;
}

bool TMultiSampler::AnyLogEnabled() {
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  for (size_t i = 0; i < FDefinitionList.size(); ++i)
    if (TLogDefinition* d = GetDefinition(static_cast<int>(i)); d && d->Enabled()) return true;
  return false;
}

bool TMultiSampler::GetTimeSynchroNeeded(int dIndex) {
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  TMultiSamplerDefinition* d = Definition(dIndex);
  return d && d->FTimeSynchroNeeded;
}

void TMultiSampler::SetTimeSynchroNeeded(int dIndex, bool Value) {
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  if (TMultiSamplerDefinition* d = Definition(dIndex)) d->FTimeSynchroNeeded = Value;
}

bool TMultiSampler::FileOpen(int dIndex) {
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  TMultiSamplerDefinition* d = Definition(dIndex);
  return d && d->FFileOpen;
}

// Reports, not strings; a type outside 0..3 or an unknown session gives 0.
int TMultiSampler::BufferedReports(int sIndex, int aType) {
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  TMultiSamplerSession* m = Session(sIndex);
  if (!m || aType < 0 || aType > 3) return 0;
  return m->FStrings[static_cast<size_t>(aType)].Count() / kEntries;
}

int64_t TMultiSampler::DroppedReports(int sIndex) {
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  TMultiSamplerSession* m = Session(sIndex);
  return m ? m->FDroppedTotal : 0;
}

// Runs in three passes: invalidate every item and clear the per-session type flags, revalidate the
// items of enabled definitions whose main source exists, then drop the items still invalid and
// compute each session's buffer bound. The wanted bits are published last.
void TMultiSampler::LogDefinitionsChanged() {
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  const size_t slots = FDefinitionList.size();
  LogIt(FLogId, fmt::format("TMultiSampler.LogDefinitionsChanged ProtocolCount={}", slots));
  for (auto& m : FSessionList) {
    if (!m) continue;
    // Resizing keeps the existing items, so a definition that stays valid keeps its FLastDataIndex
    // and FDone.
    m->FProtocolList.resize(slots);
    for (auto& it : m->FProtocolList)
      if (it) it->FValid = false;
    m->FHasLog = {};
    m->FMaxReports = 0;
  }
  for (size_t d = 0; d < slots; ++d) {
    TMultiSamplerDefinition* def = FDefinitionList[d].get();
    if (!def || !def->FLogDef->Enabled()) continue;
    TMultiSamplerSession* main = Session(def->FLogDef->MainIndex());
    // A part read from the settings may name a source that is not there yet.
    if (!main || !main->FSession) continue;
    // The main interval from which every factor of this definition is derived.
    const uint32_t a = main->FSession->IntervalMs();
    // Waiting and warning state starts over for the new layout.
    def->FMissingSource = -1;
    def->FDropWarned = false;
    def->FStampMismatch = false;
    for (int i = 0; i < def->FLogDef->Count(); ++i) {
      TSimpleLogDefinition* s = def->FLogDef->GetDefinition(i);
      TMultiSamplerSession* m = Session(s->FSource);
      if (!m || !m->FSession) continue;
      s->FReportFactor = Factor(a, m->FSession->IntervalMs());
      auto& slot = m->FProtocolList[d];
      if (!slot) slot = std::make_unique<TMultiProtocolItem>();
      slot->FValid = true;
      slot->FLogType = s->FType;
      slot->FNeeded = s->FReportFactor;
      slot->FTimeSynchroNeeded = false;
      slot->FSynchroWait = false;
      slot->FTimeIndex = -1;
      slot->FTimeStampCount = 0;
      slot->FSerialNumber = m->FSession->GetSerialNumber();
      LogIt(FLogId, fmt::format("TMultiSampler.LogDefinitionsChanged dIndex={}, simple {}, session={}, ReportFactor={}",
                                d, i, s->FSource, s->FReportFactor));
    }
  }
  for (auto& m : FSessionList) {
    if (!m) continue;
    const uint32_t ms = m->FSession ? m->FSession->IntervalMs() : 0;
    // The time bound in reports: 500 ms gives 120; a source without an interval gets 60000.
    int32_t bound = ms > 0 ? static_cast<int32_t>(kBoundMs / ms) : kBoundMs;
    for (auto& it : m->FProtocolList) {
      if (!it) continue;
      if (!it->FValid) {
        it.reset();
        continue;
      }
      if (it->FLogType >= 0 && it->FLogType <= 3) m->FHasLog[static_cast<size_t>(it->FLogType)] = true;
      // The bound also covers the largest factor plus one, so a buffer holds what a line needs: a
      // factor of 3.5 raises it to at least 5.
      bound = std::max(bound, static_cast<int32_t>(std::ceil(it->FNeeded)) + 1);
    }
    // Never below 2, so the report used last and the next one both fit.
    m->FMaxReports = std::max(bound, kMinBufferedReports);
  }
  // Bit t is set when some item of the session uses type t. The stores are relaxed: WantsStrings
  // only uses the bits to skip formatting, and AddStrings checks FHasLog again under the lock.
  for (size_t i = 0; i < FWanted.size(); ++i) {
    const TMultiSamplerSession* m = i < FSessionList.size() ? FSessionList[i].get() : nullptr;
    uint8_t bits = 0;
    for (size_t t = 0; m && t < m->FHasLog.size(); ++t)
      if (m->FHasLog[t]) bits |= static_cast<uint8_t>(1u << t);
    FWanted[i].store(bits, std::memory_order_relaxed);
  }
  UpdateTimeSynchro();
  LogIt(FLogId, fmt::format("TMultiSampler.LogDefinitionsChanged ProtocolCount={} END", slots));
}

// First drops every part whose source index is out of range or has no source, walking backwards so
// removals skip nothing, and removes definitions left empty. Then the session list is resized to
// the sources; shrinking destroys the items beyond them.
void TMultiSampler::UpdateSessionList(const std::vector<TSamplerSource*>& Sources) {
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  LogIt(FLogId, "TMultiSampler.UpdateSessionList");
  const int n = static_cast<int>(Sources.size());
  for (int d = static_cast<int>(FDefinitionList.size()) - 1; d >= 0; --d) {
    TMultiSamplerDefinition* def = Definition(d);
    if (!def) continue;
    TLogDefinition& ld = *def->FLogDef;
    for (int i = ld.Count() - 1; i >= 0; --i) {
      const int s = ld.GetDefinition(i)->FSource;
      if (s < 0 || s >= n || !Sources[static_cast<size_t>(s)]) ld.RemoveDefinition(ld.GetDefinition(i));
    }
    if (ld.Count() == 0) RemoveDefinition(d);
  }
  FSessionList.resize(Sources.size());
  for (size_t p = 0; p < Sources.size(); ++p) {
    // A replaced source starts with empty buffers: its old reports belong to another device.
    if (FSessionList[p] && FSessionList[p]->FSession != Sources[p]) FSessionList[p].reset();
    if (Sources[p] && !FSessionList[p]) FSessionList[p] = CreateSessionItem(FLogId, Sources[p]);
  }
  // New and replaced entries need their items and factors.
  LogDefinitionsChanged();
}

// The file of each affected definition is closed with a text naming the source, and the next line
// starts a new file that gives this text as its reason.
void TMultiSampler::CloseFilesSession(int sIndex) {
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  for (auto& d : FDefinitionList)
    if (d && d->FLogDef->HasDefinition(sIndex, -1, -1)) Restart(*d, fmt::format("Source {} closed", Letter(sIndex)));
}

// The existence check sees only sessions already registered through UpdateSessionList. Read
// definitions are added in the file's order into the first free slots; the warnings are logged and
// also returned.
std::vector<std::string> TMultiSampler::ReadSettings(TAppSettings& Settings) {
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  LogIt(FLogId, "TMultiSampler.ReadSettings");
  std::vector<std::string> warnings;
  const auto exists = [this](int s) {
    const TMultiSamplerSession* m = Session(s);
    return m && m->FSession;
  };
  for (auto& d : FSettingsGroup.Read(Settings, exists, warnings)) AddDefinition(std::move(d));
  for (const std::string& w : warnings) LogIt(FLogId, "TMultiSampler.ReadSettings: " + w);
  LogIt(FLogId, "TMultiSampler.ReadSettings END");
  return warnings;
}

// A definition whose folder is not an existing directory, including when the check itself fails,
// gets LogRoot joined as a string with its bare file name: root "C:/logs/" and "D:/x/a.csv" give
// "C:/logs/a.csv". ChangeDefinition closes its file; the returned messages number logs from 1.
std::vector<std::string> TMultiSampler::MoveUnusableLogFolders(const std::string& LogRoot) {
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  std::vector<std::string> moved;
  for (int d = 0; d < static_cast<int>(FDefinitionList.size()); ++d) {
    TLogDefinition* def = GetDefinition(d);
    if (!def || def->FileName().empty()) continue;
    const std::filesystem::path file(def->FileName());
    const std::filesystem::path folder = file.parent_path();
    // AddDefinition has tried to make it already.
    std::error_code ec;
    if (folder.empty() || std::filesystem::is_directory(folder, ec)) continue;
    LogError(FLogId, "Invalid log file path=" + folder.string());
    auto changed = def->Clone();
    changed->SetFileName(LogRoot + file.filename().string());
    moved.push_back(fmt::format("Log {}: the folder {} cannot be used: the files go to {}", d + 1, folder.string(),
                                changed->FileName()));
    ChangeDefinition(d, std::move(changed));
  }
  return moved;
}

// Takes no lock and runs under SaveSettings' lock. Where a source reports a SessionIndex other
// than its position p, the definitions' references to p are rewritten to that index, so the saved
// settings use the sources' own numbers.
void TMultiSampler::RenumberSessions() {
  for (size_t p = 0; p < FSessionList.size(); ++p) {
    const TMultiSamplerSession* m = FSessionList[p].get();
    if (!m || !m->FSession) continue;
    const int q = m->FSession->SessionIndex();
    if (q == static_cast<int>(p)) continue;
    for (auto& d : FDefinitionList)
      if (d) d->FLogDef->UpdateSessionIndex(static_cast<int32_t>(p), q);
  }
}

// Empty slots are skipped, so Save numbers the remaining definitions densely.
void TMultiSampler::SaveSettings(TAppSettings& Settings) {
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  RenumberSessions();
  std::vector<const TLogDefinition*> defs;
  for (size_t d = 0; d < FDefinitionList.size(); ++d)
    if (const TLogDefinition* ld = GetDefinition(static_cast<int>(d))) defs.push_back(ld);
  FSettingsGroup.Save(Settings, defs);
}

// Lock-free, so a source can skip building texts that no definition logs.
bool TMultiSampler::WantsStrings(int sIndex, int aType) const {
  if (FSlotCount.load(std::memory_order_relaxed) == 0 || aType < 0 || aType > 3) return false;
  // A session beyond the table is not known here: its texts are made as before.
  if (sIndex < 0 || sIndex >= static_cast<int>(FWanted.size())) return true;
  return (FWanted[static_cast<size_t>(sIndex)].load(std::memory_order_relaxed) >> aType) & 1;
}

// The FSlotCount test avoids the lock while nothing is defined; FHasLog under the lock is what
// decides.
void TMultiSampler::AddStrings(int sIndex, int aType, const std::array<std::string, 4>& texts) {
  if (FSlotCount.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  TMultiSamplerSession* m = Session(sIndex);
  if (!m || aType < 0 || aType > 3 || !m->FHasLog[static_cast<size_t>(aType)]) return;
  AppendReport(*m, sIndex, aType, texts[0], texts[1], texts[2], texts[3]);
}

// A single text is stored as a type 0 report with three empty entries, keeping four strings per
// report.
void TMultiSampler::AddString(int sIndex, const std::string& text) {
  if (FSlotCount.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  TMultiSamplerSession* m = Session(sIndex);
  if (!m || !m->FHasLog[0]) return;
  AppendReport(*m, sIndex, 0, text, {}, {}, {});
}

// The order matters: appending first lets BoundBuffer keep at most one report over the bound, and
// CheckLogging then sees the new report.
void TMultiSampler::AppendReport(TMultiSamplerSession& M, int sIndex, int aType, std::string_view a, std::string_view b,
                                 std::string_view c, std::string_view d) {
  TReportBuffer& L = M.FStrings[static_cast<size_t>(aType)];
  L.Append(a, b, c, d);
  // The report texts are long; formatting them only pays when someone reads the log.
  if (LogIsEnabled(FLogId))
    LogIt(FLogId, fmt::format("TMultiSampler.AddStrings[{}] aType={} report count={}: {}|{}|{}", sIndex, aType,
                              L.Count() / kEntries, a, b, c));
  BoundBuffer(M, sIndex, aType);
  CheckLogging(sIndex, aType);
}

// Past FMaxReports the oldest report goes: a bound of 120 with 121 reports deletes 4 strings and
// shifts every item of this type by 4. Only definitions that are waiting and not yet warned in
// this episode get a warning.
void TMultiSampler::BoundBuffer(TMultiSamplerSession& M, int sIndex, int aType) {
  TReportBuffer& L = M.FStrings[static_cast<size_t>(aType)];
  if (M.FMaxReports <= 0 || L.Count() / kEntries <= M.FMaxReports) return;
  L.DeleteFirst(kEntries);
  ShiftItems(M, aType, kEntries);
  ++M.FDroppedEpisode;
  ++M.FDroppedTotal;
  // Tell the user once per episode, naming the source the definition waits for.
  for (size_t d = 0; d < M.FProtocolList.size(); ++d) {
    TMultiSamplerDefinition* def = Definition(static_cast<int>(d));
    if (!M.FProtocolList[d] || !def || def->FDropWarned || def->FMissingSource == -1) continue;
    def->FDropWarned = true;
    // Names the other source the definition waits for; a wait on this source itself or on time
    // stamps gives the stamp text.
    const std::string why = def->FMissingSource >= 0 && def->FMissingSource != sIndex
                                ? fmt::format("source {} delivers nothing", Letter(def->FMissingSource))
                                : std::string("the time stamps of its sources do not match");
    Warn(def->FDefIndex, fmt::format("Log {}: {}, reports of source {} older than a minute are dropped",
                                     def->FDefIndex + 1, why, Letter(sIndex)));
  }
}

// n is in strings. FLastDataIndex and FTimeIndex are string indexes, floored at -1; FDone counts
// reports, floored at 0. Example with n = 4: FLastDataIndex 8 becomes 4, FDone 3 becomes 2.
void TMultiSampler::ShiftItems(TMultiSamplerSession& M, int aType, int n) {
  for (auto& it : M.FProtocolList) {
    if (!it || it->FLogType != aType) continue;
    it->FLastDataIndex = std::max(it->FLastDataIndex - n, -1);
    it->FDone = std::max(it->FDone - n / kEntries, 0);
    if (it->FTimeIndex >= 0) {
      it->FTimeIndex -= n;
      if (it->FTimeIndex < 0) it->FTimeIndex = -1;
    }
  }
}

// The start value is kept from the first stamp only (-1 means none yet). Each item waiting for
// synchronisation records the position where the next report will land, and FSynchroWait makes
// GetLastDataIndex use that position instead of the newest report.
void TMultiSampler::AddTimeStamp(int sIndex, int32_t timeCounter) {
  if (FSlotCount.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  TMultiSamplerSession* m = Session(sIndex);
  if (!m) return;
  m->FTimeCounter = timeCounter;
  if (m->FTimeCounterStartValue == -1) m->FTimeCounterStartValue = timeCounter;
  for (auto& it : m->FProtocolList) {
    if (!it || !it->FTimeSynchroNeeded || it->FLogType < 0 || it->FLogType > 3) continue;
    it->FTimeIndex = m->FStrings[static_cast<size_t>(it->FLogType)].Count();
    ++it->FTimeStampCount;
    it->FSynchroWait = true;
  }
}

// One report can produce lines for several definitions. The first part lacking reports is recorded
// in FMissingSource for BoundBuffer's warning; a definition waiting for time stamps records
// kWaitingForStamps instead.
void TMultiSampler::CheckLogging(int sIndex, int aType) {
  const bool log = LogIsEnabled(FLogId);
  for (size_t d = 0; d < FDefinitionList.size(); ++d) {
    TMultiSamplerDefinition* def = FDefinitionList[d].get();
    if (!def) continue;
    const TLogDefinition& ld = *def->FLogDef;
    if (!ld.Enabled() || !ld.HasDefinition(sIndex, aType, -1)) {
      if (log) LogIt(FLogId, fmt::format("TMultiSampler.CheckLogging[{}] aType={}, dIndex={} skip", sIndex, aType, d));
      continue;
    }
    const int mainIndex = ld.MainIndex();
    bool ok = true;
    for (int i = 0; i < ld.Count() && ok; ++i) {
      const TSimpleLogDefinition& s = *ld.GetDefinition(i);
      if (CheckLogStrings(s, mainIndex, static_cast<int>(d))) continue;
      ok = false;
      def->FMissingSource = s.FSource;
      if (log)
        LogIt(FLogId,
              fmt::format("TMultiSampler.CheckLogging[{}] aType={}, dIndex={}, simple {}, session={} missing strings",
                          sIndex, aType, d, i, s.FSource));
    }
    if (!ok) continue;
    if (def->FTimeSynchroNeeded && !CheckTimeSynchro(*def)) {
      def->FMissingSource = TMultiSamplerDefinition::kWaitingForStamps;
      if (log)
        LogIt(FLogId, fmt::format("TMultiSampler.CheckLogging[{}] aType={}, dIndex={} CheckTimeSynchro missing strings",
                                  sIndex, aType, d));
      continue;
    }
    GenerateLogStrings(*def);
  }
}

// Needs r * kEntries strings of the part's type. The main source needs its factor; another source
// with a factor below 1 needs nothing, so a slower source never holds back a line, while a factor
// of 4 needs 16 strings.
bool TMultiSampler::CheckLogStrings(const TSimpleLogDefinition& Simple, int MainIndex, int dIndex) {
  TMultiSamplerSession* m = Session(Simple.FSource);
  if (!m || Simple.FType < 0 || Simple.FType > 3) return false;
  const float f = Simple.FReportFactor;
  const bool isMain = Simple.FSource == MainIndex;
  const float r = isMain ? f : (f < 1.0f ? 0.0f : f);
  const int count = m->FStrings[static_cast<size_t>(Simple.FType)].Count();
  // The report used last stays buffered; without a newer one of the main
  // source every report of another source would repeat the last line.
  const TMultiProtocolItem* it = m->Item(dIndex);
  // For the main source a report newer than the last used one must exist: count 8 and
  // FLastDataIndex 4 give 4 < 4, false, so the definition waits.
  const bool fresh = !isMain || !it || it->FLastDataIndex < count - kEntries;
  if (fresh && static_cast<float>(count) >= r * kEntries) return true;
  if (LogIsEnabled(FLogId))
    LogIt(FLogId, fmt::format("TMultiSampler.CheckLogStrings: mainIndex={}, session={}, needed={}, count={}", MainIndex,
                              Simple.FSource, r * kEntries, count));
  return false;
}

// Opens a new file when needed, writes one line, then closes the waiting episode of every source
// of the definition.
void TMultiSampler::GenerateLogStrings(TMultiSamplerDefinition& Def) {
  const TLogDefinition& ld = *Def.FLogDef;
  if (Def.FTimeSynchroNeeded && !Def.FFileOpen) {
    // Every new file starts with equal stamp counts.
    for (int i = 0; i < ld.Count(); ++i) {
      const int s = ld.GetDefinition(i)->FSource;
      TMultiSamplerSession* m = Session(s);
      TMultiProtocolItem* it = m ? m->Item(Def.FDefIndex) : nullptr;
      if (!it || !it->FTimeSynchroNeeded) continue;
      if (it->FTimeStampCount != 1)
        LogIt(FLogId, fmt::format("TMultiSampler.GenerateLogStrings dIndex={}, session={} TimeStampCount={} -> 1",
                                  Def.FDefIndex, s, it->FTimeStampCount));
      it->FTimeStampCount = 1;
    }
  }
  // A new file when none is open or the output reports a new day. The reset text appears in the
  // header only once; afterwards the header depends on FAddHeder alone.
  if (!Def.FFileOpen || (FOutput && FOutput->NewDay(Def.FDefIndex))) {
    const std::vector<std::string> header =
        Def.FHeaderNeeded ? GetHeaderLines(ld, Def.FResetText) : std::vector<std::string>();
    if (FOutput) FOutput->NewFile(Def.FDefIndex, ld, header);
    Def.FFileOpen = true;
    Def.FResetText.clear();
    Def.FHeaderNeeded = ld.FAddHeder;
    Def.FStampMismatch = false;
  }
  // FLine is a member buffer reused for every line.
  FLine.clear();
  GetSampleData(Def, FLine);
  if (FOutput) FOutput->WriteLine(Def.FDefIndex, FLine);
  // A line ends every waiting episode of this definition's sources.
  Def.FMissingSource = -1;
  Def.FDropWarned = false;
  // Each source's drop counter is logged once and reset, so its next drop starts a new episode in
  // BoundBuffer.
  for (int i = 0; i < ld.Count(); ++i) {
    const int s = ld.GetDefinition(i)->FSource;
    TMultiSamplerSession* m = Session(s);
    if (!m || m->FDroppedEpisode == 0) continue;
    LogIt(FLogId, fmt::format("Log {}: lines again, {} reports of source {} were dropped while waiting",
                              Def.FDefIndex + 1, m->FDroppedEpisode, Letter(s)));
    m->FDroppedEpisode = 0;
  }
}

// While waiting for synchronisation the position recorded by AddTimeStamp is used, otherwise the
// start of the newest report: count 12 gives 8. A recorded position past the end gives -1. The
// result is stored in FLastDataIndex for CheckLogStrings and SetLogDone.
int TMultiSampler::GetLastDataIndex(TMultiSamplerSession& M, int dIndex) {
  TMultiProtocolItem* it = M.Item(dIndex);
  if (!it || it->FLogType < 0 || it->FLogType > 3) return -1;
  const int count = M.FStrings[static_cast<size_t>(it->FLogType)].Count();
  if (count == 0) return -1;
  int x;
  if (it->FSynchroWait) {
    x = it->FTimeIndex;
    if (x >= count) {
      LogIt(FLogId,
            fmt::format("TMultiSampler.GetLastDataIndex dIndex={}: TimeIndex={} >= count={}", dIndex, x, count));
      x = -1;
    }
  } else {
    x = count - kEntries;
  }
  it->FLastDataIndex = x;
  return x;
}

// The count is added to this definition's item only when its type matches, and that ends its
// synchronisation wait. Strings are deleted only once every item of this type has done at least
// its FNeeded reports, up to the largest FLastDataIndex: items at 8 and 4 delete 8, then shift to
// 0 and -1.
void TMultiSampler::SetLogDone(TMultiSamplerSession& M, int aType, int DC, int dIndex) {
  TMultiProtocolItem* item = M.Item(dIndex);
  if (!item || aType < 0 || aType > 3) return;
  if (item->FLogType == aType) {
    item->FDone += DC;
    item->FSynchroWait = false;
  }
  int n = 0;
  for (auto& it : M.FProtocolList) {
    if (!it || it->FLogType != aType) continue;
    if (static_cast<float>(it->FDone) < it->FNeeded) return;
    n = std::max(n, it->FLastDataIndex);
  }
  // At 0 the report in use is already at the front, so nothing is deleted.
  if (n <= 0) return;
  TReportBuffer& L = M.FStrings[static_cast<size_t>(aType)];
  L.DeleteFirst(n);
  if (LogIsEnabled(FLogId))
    LogIt(FLogId, fmt::format("TMultiSamplerSession[{}].SetLogDone: aType={} gelöscht {} Reports, count={}",
                              M.FSession ? M.FSession->SessionIndex() : -1, aType, n, L.Count()));
  ShiftItems(M, aType, n);
}

// The text used when UpdateSession gets none; other codes give an empty text.
std::string TMultiSampler::GetChangeText(int sIndex, int Code) {
  switch (Code) {
    case scChannelCount:
    case scStatusMessage:
      return fmt::format("Source {} Header changed", Letter(sIndex));
    case scHeader:
      return fmt::format("Source {} Measurement settings changed", Letter(sIndex));
    default:
      return {};
  }
}

void TMultiSampler::UpdateSession(int sIndex, int code, const std::string& text) {
  std::lock_guard<std::recursive_mutex> g(FLockObj);
  const std::string t = text.empty() ? GetChangeText(sIndex, code) : text;
  for (auto& def : FDefinitionList)
    if (def) UpdateDefinition(*def, sIndex, code, t);
}

// Only definitions with an open file that use the source are touched, except that scHeader also
// refreshes the factors of closed files. A main interval of 0 leaves the factors unchanged.
// Without a header a status message changes nothing and a receive loss becomes a comment line in
// the current file; every other case starts a new file.
void TMultiSampler::UpdateDefinition(TMultiSamplerDefinition& Def, int sIndex, int code, const std::string& t) {
  if (!(Def.FFileOpen || code == scHeader)) return;
  TLogDefinition& ld = *Def.FLogDef;
  if (!ld.HasDefinition(sIndex, -1, -1)) return;
  if (code == scHeader) {
    const int mi = ld.MainIndex();
    TMultiSamplerSession* main = Session(mi);
    const uint32_t m = main && main->FSession ? main->FSession->IntervalMs() : 0;
    LogIt(FLogId,
          fmt::format("TMultiSampler.UpdateSession {} MeasurementChanged dIndex={}, MainIndex={}, mainInterval={}",
                      sIndex, Def.FDefIndex, mi, m));
    for (int i = 0; i < ld.Count(); ++i) {
      TSimpleLogDefinition* s = ld.GetDefinition(i);
      TMultiSamplerSession* ms = Session(s->FSource);
      if (!ms || !ms->FSession || m == 0) continue;
      s->FReportFactor = Factor(m, ms->FSession->IntervalMs());
      LogIt(FLogId, fmt::format("TMultiSampler.UpdateSession simple {}, session={}, ReportFactor={}", i, s->FSource,
                                s->FReportFactor));
    }
    if (!Def.FFileOpen) return;
  }
  if (code == scStatusMessage && !ld.FAddHeder) return;
  if (code == scReceiveLoss && !ld.FAddHeder) {
    if (FOutput) FOutput->WriteLine(Def.FDefIndex, "# # " + t + " #");
    return;
  }
  Restart(Def, t);
}

// FFileOpen is cleared even without an output, so the next line still goes through NewFile.
void TMultiSampler::CloseFile(TMultiSamplerDefinition& Def, const std::string& Text) {
  if (Def.FFileOpen && FOutput) FOutput->CloseFile(Def.FDefIndex, Text);
  Def.FFileOpen = false;
}

// The next line opens a new file whose header, when enabled, gives Text as the reason.
void TMultiSampler::Restart(TMultiSamplerDefinition& Def, const std::string& Text) {
  CloseFile(Def, Text);
  Def.FResetText = Text;
  Def.FHeaderNeeded = Def.FLogDef->FAddHeder;
}

// Goes both to the log and to the output, which receives the definition index.
void TMultiSampler::Warn(int dIndex, const std::string& Text) {
  LogIt(FLogId, Text);
  if (FOutput) FOutput->Warning(dIndex, Text);
}
