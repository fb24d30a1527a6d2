#pragma once
// The frequency stability of one counter session: a TVEL_Stability per
// channel and per linear combination, fed with each line's frequencies while
// someone wants them (a Stability window, velmon --stats,
// a stability file), and read as a table at the display rate.
//
// Slots: 0 .. 23 the channels, 24 and 25 the linear combinations. A slot is
// created with its first valid value; lines before it are not gaps. Its
// fractional frequency is taken against the nominal of that first value: a
// later re-centre moves the nominal, not the slot's reference, so it puts no
// step into the statistics. After
// that, a line without a valid value for the slot (no frequency yet, no
// nominal, a lost or re-synchronised line, the channel not transmitted) is one
// missing sample: no term spans it, and it counts in the slot's gaps. A change
// of the measurement interval, and a data reset, start every slot again.
//
// A slot's values wait in a short queue and go into its estimator a batch
// at a time, so that its state is fetched into the cache once per batch, not
// once per line (with 26 slots of about 39 KB the state of all of them does
// not stay in the cache from one line to the next). The table first takes
// what waits.
//
// Threads: the report thread adds a line under the object's lock, once per
// line; a reader takes the table under the same lock, slot by slot.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QZ_CommonTypes.h"
#include "sessions/VEL_Stability.h"

struct TVEL_StabRow {
  int Slot = 0;  // 0 .. 23 channels, 24 and 25 the linear combinations
  int64_t Samples = 0;
  int64_t Gaps = 0;
  std::vector<TVEL_StabPoint> Points;
};

class TVEL_SessionStability {
 public:
  static constexpr size_t kChannels = QZ_MaxChannels;
  static constexpr size_t kSlots = kChannels + 2;

  // Users: while at least one wants the statistics, lines are taken.
  void AddUser();
  void RemoveUser();
  bool Wanted() const { return FUsers.load(std::memory_order_relaxed) > 0; }

  // One line: tau0 in seconds; f[k] the frequency of slot k and nominal[k]
  // its nominal frequency [Hz], f[k] NaN where the line has none; n the slots
  // the line covers (the rest count as missing).
  void AddLine(double tau0, const double* f, const double* nominal, size_t n);
  void Reset();

  // Every slot that has taken a value, by slot.
  std::vector<TVEL_StabRow> Table(TVEL_StabKind kind) const;
  double Tau0() const;
  // Some slot has taken a value: a table worth saving. Costs no computing.
  bool HasData() const;
  // Changes with every line taken and every reset: a reader that saw this
  // version has nothing new to compute.
  uint64_t Version() const { return FVersion.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex FLock;
  static constexpr size_t kBatch = 64;
  struct TSlot {
    TVEL_Stability Stability;
    double Reference;  // the nominal of the slot's first value
    std::array<double, kBatch> Waiting{};  // fractional frequencies, NaN for a missing line
    size_t Count = 0;
    TSlot(double tau0, double reference) : Stability(tau0, TVEL_StabInput::Frequency), Reference(reference) {}
    void Flush();
  };
  std::array<std::unique_ptr<TSlot>, kSlots> FSlots;
  double FTau0 = 0;
  std::atomic<int> FUsers{0};
  std::atomic<uint64_t> FVersion{0};
};

// "ADEV", "OADEV", "MDEV", "TDEV", "HDEV", "OHDEV".
const char* VEL_StabKindName(TVEL_StabKind kind);
// The name in any case; nothing for an unknown one.
std::optional<TVEL_StabKind> VEL_StabKindFromName(std::string_view name);
// All six, in the order above.
const std::array<TVEL_StabKind, 6>& VEL_StabKinds();
// A slot's name in tables and files: "1" .. "24", "LK1", "LK2".
std::string VEL_StabSlotName(int slot);

// The stability table as CSV (comma-separated, decimal point, one header
// line from VEL_StabCsvHeader): per row the elapsed seconds of the run, the
// session letter, the slot's name, the statistic, tau [s], the number of
// terms, the deviation with its lower and upper 68.3 % bound, the noise
// exponent alpha (empty where it could not be told), the slot's samples and
// gaps.
std::string VEL_StabCsvHeader();
void VEL_AppendStabCsv(std::string& out, double elapsed, char session, TVEL_StabKind kind,
                       const std::vector<TVEL_StabRow>& rows);

// Every statistic of the session's table, as VEL_AppendStabCsv writes it,
// with its header line.
std::string VEL_StabCsvAll(double elapsed, char session, const TVEL_SessionStability& stability);
// Writes VEL_StabCsvAll into `path` (a new file, or replacing one, through a
// temporary file beside it, so a reader never sees half a table). False with
// `error` set when it could not.
bool VEL_WriteStabFile(const std::string& path, double elapsed, char session,
                       const TVEL_SessionStability& stability, std::string& error);
