/*
 * Feeds each line's per-slot frequencies into one stability estimator per slot and turns the
 * estimators into tables and CSV text. AddLine turns a valid frequency into a fractional offset
 * against the slot's reference and queues it, and a full queue goes into the estimator; Table
 * empties the queues before computing, and both run under FLock. A new measurement interval or
 * Reset drops every slot, and both bump the version that readers compare. The CSV functions run
 * every statistic kind over Table's rows, and VEL_WriteStabFile writes them through a temporary
 * file that is then renamed.
 */
#include "sessions/VEL_SessionStability.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

void TVEL_SessionStability::AddUser() { FUsers.fetch_add(1, std::memory_order_relaxed); }

void TVEL_SessionStability::RemoveUser() {
  // Never below zero, whatever a caller does twice.
  int n = FUsers.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads n with the current count, so the loop retries with
  // fresh values and stops once the count is zero; a plain fetch_sub could go below zero.
  while (n > 0 && !FUsers.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
}

void TVEL_SessionStability::TSlot::Flush() {
  for (size_t i = 0; i < Count; ++i) Stability.Add(Waiting[i]);  // NaN: a gap of one
  Count = 0;
}

void TVEL_SessionStability::AddLine(double tau0, const double* f, const double* nominal, size_t n) {
  // The negated comparison also rejects NaN, since !(NaN > 0) is true, so a NaN interval returns
  // before taking the lock.
  if (!(tau0 > 0) || !std::isfinite(tau0)) return;
  std::lock_guard g(FLock);
  if (tau0 != FTau0) {
    // Another interval: the averaging times of what was taken no longer hold.
    for (auto& s : FSlots) s.reset();
    FTau0 = tau0;
  }
  // Bumped for every accepted line, even one in which no slot takes a value.
  FVersion.fetch_add(1, std::memory_order_relaxed);
  n = std::min(n, kSlots);
  for (size_t k = 0; k < kSlots; ++k) {
    std::unique_ptr<TSlot>& s = FSlots[k];
    // Valid needs a finite frequency and a finite, positive nominal; slots at index n and above
    // are missing for this line.
    const bool valid = k < n && std::isfinite(f[k]) && std::isfinite(nominal[k]) && nominal[k] > 0;
    if (!valid && !s) continue;  // nothing before a slot's first value is a gap
    // A new slot only arises from a valid value, so its reference is always a finite, positive
    // nominal.
    if (!s) s = std::make_unique<TSlot>(tau0, nominal[k]);
    // Example: f 10000010 Hz against a reference of 10000000 Hz gives 1e-6.
    s->Waiting[s->Count++] = valid ? (f[k] - s->Reference) / s->Reference : std::nan("");
    // The queue is emptied as soon as it holds kBatch values, so Count stays below kBatch between
    // calls and the write above stays inside Waiting.
    if (s->Count == kBatch) s->Flush();
  }
}

void TVEL_SessionStability::Reset() {
  std::lock_guard g(FLock);
  for (auto& s : FSlots) s.reset();
  FVersion.fetch_add(1, std::memory_order_relaxed);
}

bool TVEL_SessionStability::HasData() const {
  std::lock_guard g(FLock);
  return std::any_of(FSlots.begin(), FSlots.end(), [](const auto& s) { return s != nullptr; });
}

double TVEL_SessionStability::Tau0() const {
  std::lock_guard g(FLock);
  return FTau0;
}

std::vector<TVEL_StabRow> TVEL_SessionStability::Table(TVEL_StabKind kind) const {
  std::vector<TVEL_StabRow> rows;
  for (size_t k = 0; k < kSlots; ++k) {
    // Slot by slot, so that a line waits for one slot's figures at most.
    std::lock_guard g(FLock);
    TSlot* slot = FSlots[k].get();
    if (!slot) continue;
    // Pending values are taken first, so the figures include every line added so far.
    slot->Flush();
    const TVEL_Stability& s = slot->Stability;
    TVEL_StabRow r;
    r.Slot = static_cast<int>(k);
    r.Samples = s.Samples();
    r.Gaps = s.Gaps();
    r.Points = s.Compute(kind);
    rows.push_back(std::move(r));
  }
  return rows;
}

const std::array<TVEL_StabKind, 6>& VEL_StabKinds() {
  static const std::array<TVEL_StabKind, 6> kinds{TVEL_StabKind::Adev, TVEL_StabKind::Oadev,
                                                   TVEL_StabKind::Mdev, TVEL_StabKind::Tdev,
                                                   TVEL_StabKind::Hdev, TVEL_StabKind::Ohdev};
  return kinds;
}

const char* VEL_StabKindName(TVEL_StabKind kind) {
  switch (kind) {
    case TVEL_StabKind::Adev: return "ADEV";
    case TVEL_StabKind::Oadev: return "OADEV";
    case TVEL_StabKind::Mdev: return "MDEV";
    case TVEL_StabKind::Tdev: return "TDEV";
    case TVEL_StabKind::Hdev: return "HDEV";
    case TVEL_StabKind::Ohdev: return "OHDEV";
  }
  return "?";
}

std::optional<TVEL_StabKind> VEL_StabKindFromName(std::string_view name) {
  std::string upper(name);
  // Upper-casing makes the match case-blind: "adev" finds ADEV.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (TVEL_StabKind k : VEL_StabKinds())
    if (upper == VEL_StabKindName(k)) return k;
  return std::nullopt;
}

std::string VEL_StabSlotName(int slot) {
  // Example with 24 channels: slot 24 gives "LK1", slot 25 "LK2", slot 0 "1".
  if (slot >= static_cast<int>(TVEL_SessionStability::kChannels))
    return "LK" + std::to_string(slot - static_cast<int>(TVEL_SessionStability::kChannels) + 1);
  return std::to_string(slot + 1);
}

std::string VEL_StabCsvHeader() {
  return "elapsed_s,session,channel,statistic,tau_s,terms,deviation,lower,upper,alpha,samples,gaps";
}

void VEL_AppendStabCsv(std::string& out, double elapsed, char session, TVEL_StabKind kind,
                       const std::vector<TVEL_StabRow>& rows) {
  const char* name = VEL_StabKindName(kind);
  for (const TVEL_StabRow& r : rows) {
    const std::string slot = VEL_StabSlotName(r.Slot);
    for (const TVEL_StabPoint& p : r.Points) {
      // {:.7g}: seven digits are more than any bound is sure of.
      fmt::format_to(std::back_inserter(out), "{:.3f},{},{},{},{:.7g},{},{:.7g},{:.7g},{:.7g},", elapsed, session,
                     slot, name, p.Tau, p.Terms, p.Dev, p.Lower, p.Upper);
      // The previous format already wrote the comma, so an unknown alpha leaves an empty field.
      if (p.Alpha != VEL_StabAlphaUnknown) fmt::format_to(std::back_inserter(out), "{}", p.Alpha);
      fmt::format_to(std::back_inserter(out), ",{},{}\n", r.Samples, r.Gaps);
    }
  }
}

std::string VEL_StabCsvAll(double elapsed, char session, const TVEL_SessionStability& stability) {
  std::string out = VEL_StabCsvHeader() + "\n";
  for (TVEL_StabKind kind : VEL_StabKinds()) VEL_AppendStabCsv(out, elapsed, session, kind, stability.Table(kind));
  return out;
}

bool VEL_WriteStabFile(const std::string& path, double elapsed, char session,
                       const TVEL_SessionStability& stability, std::string& error) {
  // The whole text is built first, so no slot lock is held during the file I/O.
  const std::string text = VEL_StabCsvAll(elapsed, session, stability);
  const std::string temp = path + ".tmp";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) {
    error = fmt::format("Cannot write {}: {}", temp, std::strerror(errno));
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // errno is saved right after fwrite because fclose can change it; the message uses this value
  // when the write fell short, else fclose's.
  const int writeErrno = errno;
  if (std::fclose(f) != 0 || !written) {
    error = fmt::format("Cannot write {}: {}", temp, std::strerror(written ? errno : writeErrno));
    std::remove(temp.c_str());
    return false;
  }
  // Every failure path removes the temporary file, so no .tmp file is left behind.
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    error = fmt::format("Cannot write {}: {}", path, std::strerror(errno));
    std::remove(temp.c_str());
    return false;
  }
  return true;
}
