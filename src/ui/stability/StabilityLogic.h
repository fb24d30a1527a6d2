#pragma once
// The stability window's pure half: the log-log plot's axes (decades, ticks
// and their labels, value -> pixel), the noise names, the rows of the table
// as text, whether a new table differs from the shown one, and the name of
// the file the table is saved to. No Qt: tested without painting.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "sessions/VEL_SessionStability.h"

// Short name of a noise exponent alpha: "WPM", "FPM", "WFM", "FFM", "RWFM",
// "FWFM", "RRFM" for 2 .. -4; empty where it is unknown.
std::string StabNoiseName(int alpha);

// One logarithmic axis over whole decades: 10^FirstDecade .. 10^LastDecade,
// at least one decade wide.
struct TLogAxis {
  int FirstDecade = 0;
  int LastDecade = 1;
  double Min() const;
  double Max() const;
  // Pixel of a value between pixel p0 (at Min) and p1 (at Max); values at
  // or below zero go to p0.
  double Pixel(double value, double p0, double p1) const;
};

// The decades that hold every positive value from lo to hi; a single value
// gets the decade it lies in. No positive value: 10^-1 .. 10^0.
TLogAxis LogAxisFor(double lo, double hi);

struct TLogTick {
  double Value = 0;
  bool Major = false;  // a decade; the minor ticks are 2 .. 9 times it
  std::string Label;   // decades only
};

enum class TLogLabels { Seconds, Plain };
// Ticks of the axis from its first to its last decade, labelled as
// TauLabel (Seconds) or DecadeLabel (Plain).
std::vector<TLogTick> LogTicks(const TLogAxis& axis, TLogLabels labels);

// A decade of seconds as the tau axis says it: "1 ns" .. "100 ms", "1 s" ..
// "1000 s", beyond that "1e4 s"; far below, "1e-10 s".
std::string TauLabel(int decade);
// A time in the unit that suits it: "250 ns", "1 ms", "0.5 s", "100 s".
std::string TauText(double seconds);
// A decade of a deviation: "1e-12", "1e0", "1e3".
std::string DecadeLabel(int decade);

// The ranges the plot needs for the rows: tau of every point, and the bounds
// (Lower .. Upper, the deviation where a bound is not positive).
struct TStabRanges {
  TLogAxis Tau;
  TLogAxis Dev;
};
TStabRanges StabRangesFor(const std::vector<TVEL_StabRow>& rows);

// One line of the table: channel, tau [s], terms, deviation, lower, upper,
// noise, then the channel's samples and gaps on its first line only.
struct TStabTableLine {
  int Slot = 0;
  std::string Channel, Tau, Terms, Dev, Lower, Upper, Noise, Samples, Gaps;
};
inline constexpr int kStabTableColumns = 9;
// The column captions, in the order of TStabTableLine's texts.
const std::vector<std::string>& StabTableCaptions();
// The texts of a line by column (0 .. kStabTableColumns - 1).
const std::string& StabTableCell(const TStabTableLine& line, int column);
// Every point of every row, in slot and tau order; numbers with the window's
// decimal separator.
std::vector<TStabTableLine> StabTableLines(const std::vector<TVEL_StabRow>& rows, char decSep);

// What the window last showed of a table: it redraws only when this changes
// (samples and gaps per slot; the points follow from them).
struct TStabTableStamp {
  std::vector<int64_t> Values;  // slot, samples, gaps per row
  bool operator==(const TStabTableStamp&) const = default;
};
TStabTableStamp StabTableStampOf(const std::vector<TVEL_StabRow>& rows);

// "Stability_<letter>_<YYYYMMDD_HHMMSS>.csv" for the local time given.
std::string StabFileName(char sessionLetter, const std::tm& local);
