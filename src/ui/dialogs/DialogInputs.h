#pragma once
// What the settings dialogs read and show, kept apart from their widgets: the
// local server's port as typed, the machine's own addresses, and the memory
// form's statistics with their texts.
//
// Threads: UI thread (nothing here keeps shared state).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// --- local server -----------------------------------------------------------

// The local server's port from the edit: text that is not a number, a negative
// value or one of 65536 or more gives 0 (the system then picks a free port).
uint16_t LocalServerPortFromText(const std::string& text);
// "auto" for 0, else the number.
std::string LocalServerPortText(uint16_t port);

// The machine's IPv4 addresses other than loopback, of the interfaces that are
// up, in interface order and without repeats. Error is set (and Addresses
// empty) when there are none or the interfaces could not be read.
struct TLocalAddresses {
  std::vector<std::string> Addresses;
  std::string Error;
};
TLocalAddresses LocalIPv4Addresses();
// The addresses joined by ", ", or the error text.
std::string LocalAddressesText(const TLocalAddresses& addresses);

// --- memory form ------------------------------------------------------------

// "1024 = 1024 Bytes", "1025 = 1.00 KB", "1048577 = 1.00 MB": Bytes up to
// 1024, KB up to 1 048 576, MB above; KB and MB with ',' between thousands
// and '.' before two decimals, whatever the user's locale.
std::string MemorySizeText(uint64_t bytes);

// One statistic of the memory form since program start.
struct TMemoryValue {
  uint64_t Current = 0;
  uint64_t Min = 0;  // 0 = unset
  uint64_t Max = 0;  // 0 = unset
  // Of the last Update: -1 the value went down, +1 up, 0 unchanged (or first value).
  int Direction = 0;
  // The last Update moved the value to the minimum resp. maximum (a new one or
  // back to it); a value that stays where it was reaches nothing.
  bool MinReached = false;
  bool MaxReached = false;
  bool HasValue = false;

  void Update(uint64_t v);
};

enum TMemoryGroup : int { mgSmall, mgMedium, mgLarge, mgAll, mgCount };

// One figure as the allocator reports it; Reported is false for what it does not tell.
struct TMemoryFigure {
  uint64_t Bytes = 0;
  bool Reported = false;
};

// Allocated and reserved bytes per group (index TMemoryGroup).
struct TMemoryStats {
  std::array<TMemoryFigure, mgCount> Allocated;
  std::array<TMemoryFigure, mgCount> Reserved;
};

// The allocator's state now (glibc mallinfo2, all arenas together):
//   small  = chunks of fast-bin size: glibc tells only the freed bytes it keeps
//            in the fast bins (fsmblks) -> Reserved; Allocated is not reported
//            (in-use small chunks count with the medium ones).
//   medium = the heap arenas: Allocated = bytes in use (uordblks), Reserved =
//            the arenas' size (arena) less the fast-bin bytes counted as small.
//   large  = chunks above the mmap threshold, each its own mapping: Allocated =
//            Reserved = their bytes (hblkhd).
//   all    = the sums: in use (uordblks + hblkhd), taken (arena + hblkhd).
TMemoryStats ReadMemoryStats();
