#include "ui/graphic/GraphicLogic.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace {

// Exact in a double up to 10^22; our exponents stay within -15..8.
constexpr std::array<double, 23> kPowersOfTen = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

double PowerOfTen(int n) {
  return n < static_cast<int>(kPowersOfTen.size()) ? kPowersOfTen[static_cast<size_t>(n)]
                                                   : std::pow(10.0, n);
}

int ZoomPosition(int s, int i) { return ((s + i) % kZoomBufferSize + kZoomBufferSize) % kZoomBufferSize; }

}  // namespace

double RangeUnitsPerDiv(int rangeDiff, int rangeFaktor) {
  // Dividing by an exact power gives the correctly rounded decimal; multiplying
  // by an inexact 10^-n would not.
  return rangeFaktor >= 0 ? rangeDiff * PowerOfTen(rangeFaktor)
                          : rangeDiff / PowerOfTen(-rangeFaktor);
}

// --- scales ---------------------------------------------------------------------------------

void TScaleInfo::SetRange(int rangeDiff, int rangeFaktor) {
  RangeDiff = rangeDiff;
  RangeFaktor = rangeFaktor;
  UnitsPerDiv = RangeUnitsPerDiv(rangeDiff, rangeFaktor);
}

void TScaleInfo::SetCentre(double avgDisplay, int offsetDiv, double baseUnitsPerDiv) {
  AvgDisplay = avgDisplay;
  OffsetDiv = offsetDiv;
  AvgValue = avgDisplay - offsetDiv * baseUnitsPerDiv;
}

TScaleInfo& TGraphInfo::ScaleOf(int channel) {
  if (channel < 1 || channel > kGraphicScaleCount)
    throw std::out_of_range(fmt::format("TGraphInfo.Scale: channel {}", channel));
  return Scale[static_cast<size_t>(channel - 1)];
}

const TScaleInfo& TGraphInfo::ScaleOf(int channel) const {
  return const_cast<TGraphInfo*>(this)->ScaleOf(channel);
}

void TGraphInfo::SetUnitNames(TGraphicMode mode) {
  for (int k = 1; k <= kGraphicChannelCount; ++k) ScaleOf(k).UnitName = GraphicUnitName(mode);
}

void TGraphInfo::SetDefaultScales(bool sensorWithoutDevice) {
  for (int k = 1; k <= kGraphicChannelCount; ++k) {
    TScaleInfo& s = ScaleOf(k);
    s.AvgDisplay = 0;
    s.OffsetDiv = 0;
    s.AvgValue = 0;
    s.CenterVal = 0;
    if (sensorWithoutDevice) {
      s.SetRange(2, -2);
    } else {
      s.SetRange(2, 2);
    }
  }
}

// --- values, units and texts ------------------------------------------------------------

double LimitPixelOffset(double pixel) {
  if (std::isnan(pixel)) return kGraphicMaxPixelOffset;
  return std::clamp(pixel, -kGraphicMaxPixelOffset, kGraphicMaxPixelOffset);
}

double TracePixel(TGraphicMode mode, int channel, const TScaleInfo& s, double v) {
  double p;
  if (channel > kGraphicChannelCount) {
    p = (v - s.CenterVal) * kGraphicPixelsPerDiv / s.UnitsPerDiv;
  } else {
    switch (mode) {
      case gmSensor:
        p = (v - s.AvgValue) / s.UnitsPerDiv * kGraphicPixelsPerDiv;
        break;
      default:
        // Phase differences and their scale are both in picoseconds (the
        // axis shows seconds); frequencies and their scale in their unit.
        p = (v - s.CenterVal) * kGraphicPixelsPerDiv / s.UnitsPerDiv;
        break;
    }
  }
  return LimitPixelOffset(p);
}

double PersistPixel(TGraphicMode mode, const TScaleInfo& s, double v) {
  double p;
  switch (mode) {
    case gmPhase:
      p = (v - s.CenterVal) * kGraphicPixelsPerDiv / s.UnitsPerDiv;
      break;
    case gmSensor:
      p = (v - s.AvgValue) / s.UnitsPerDiv * kGraphicPixelsPerDiv;
      break;
    default:
      p = v * kGraphicPixelsPerDiv / s.UnitsPerDiv;
      break;
  }
  return LimitPixelOffset(p);
}

void TracePixels(TGraphicMode mode, int channel, const TScaleInfo& s,
                 std::span<const double> values, std::span<double> out) {
  const size_t n = std::min(values.size(), out.size());
  for (size_t i = 0; i < n; ++i) out[i] = TracePixel(mode, channel, s, values[i]);
}

void PersistPixels(TGraphicMode mode, const TScaleInfo& s, std::span<const double> values,
                   std::span<double> out) {
  const size_t n = std::min(values.size(), out.size());
  for (size_t i = 0; i < n; ++i) out[i] = PersistPixel(mode, s, values[i]);
}

double PlotUnitsPerDiv(TGraphicMode mode, double unitsPerDiv) {
  return mode == gmPhase ? unitsPerDiv / 1e12 : unitsPerDiv;
}

std::string_view GraphicUnitName(TGraphicMode mode) {
  switch (mode) {
    case gmPhase: return "s";
    case gmFreqAbs: return "Hz";
    case gmFreqRel: return "%";
    default: return "";
  }
}

std::string_view GraphicViewText(TGraphicMode mode, bool averaging) {
  switch (mode) {
    case gmPhase: return averaging ? "Phase Average Difference" : "Phase Difference";
    case gmFreqAbs: return averaging ? "Absolute Frequency Avg. Offset" : "Absolute Frequency Offset";
    case gmFreqRel: return averaging ? "Relative Frequency Avg. Offset" : "Relative Frequency Offset";
    default: return "Sensor";
  }
}

// --- range steps -----------------------------------------------------------------------------

int RangeFaktorMax(TGraphicMode mode) { return mode == gmFreqRel ? -1 : 8; }
int RangeFaktorMin(TGraphicMode mode) { return mode == gmSensor ? -3 : -15; }

TRangeStep DoRangeStep(TGraphicMode mode, int r, int e, int diff, int faktor) {
  const int max = RangeFaktorMax(mode);
  const int min = RangeFaktorMin(mode);
  // A mantissa other than 1, 2 or 5 (a hand-edited setting) is left as it is.
  if (diff > 0) {
    if (r == 1) {
      r = 2;
    } else if (r == 2) {
      r = 5;
    } else if (r == 5) {
      if (e < max) {
        r = 1;
        e += 1;
      } else {
        e = max;
      }
    }
  } else if (diff < 0) {
    if (r == 1) {
      if (e > min) {
        r = 5;
        e -= 1;
      } else {
        e = min;
      }
    } else if (r == 2) {
      r = 1;
    } else if (r == 5) {
      r = 2;
    }
  }
  int n = e;
  if (faktor < 0) {
    if (e > min) {
      n = e - 1;
    } else {
      n = min;
      r = 1;
    }
  } else if (faktor > 0) {
    if (e < max) {
      n = e + 1;
    } else {
      n = max;
      r = 5;
    }
  }
  return {r, n};
}

// --- common start ---------------------------------------------------------------------------

std::string TCommonStart::StartText() const {
  return fmt::format("anzData={}/{}, ms={}/{}", AnzData[0], AnzData[1], Ms[0], Ms[1]);
}

TCommonStart DecideCommonStart(const TStartBase& base1, const TStartBase& base2,
                               const TStartChecks& checks) {
  TCommonStart r;
  const std::array<const TStartBase*, 2> b = {&base1, &base2};
  r.AnzData = {base1.AnzData, base2.AnzData};
  const bool bothCounters = base1.IsCounter && base2.IsCounter;
  if (bothCounters) {
    if (!checks.SerialNumbersKnown) {
      r.Refusal = "Abbruch Seriennummer unbekannt";
      return r;
    }
    if (checks.SameTimestampsNeeded && base1.LastTimeStamp != base2.LastTimeStamp) {
      r.Refusal = fmt::format("Abbruch verschiedene Timestamps: {}/{}", base1.LastTimeStamp,
                              base2.LastTimeStamp);
      return r;
    }
    if (checks.SameTimeCountNeeded && base1.TimeStampCount != base2.TimeStampCount) {
      r.Refusal = fmt::format("Abbruch Anzahl Timestamps verschieden: {}/{}", base1.TimeStampCount,
                              base2.TimeStampCount);
      return r;
    }
  }
  if (base1.AnzData <= 0 || base2.AnzData <= 0) {
    r.Refusal = fmt::format("Abbruch keine Daten: anzData={}/{}", base1.AnzData, base2.AnzData);
    return r;
  }

  r.Started = true;
  std::array<int64_t, 2> ms{};
  for (size_t x = 0; x < 2; ++x) {
    r.Ms[x] = static_cast<int64_t>(b[x]->AnzData) * b[x]->IntervalMs;
    ms[x] = r.Ms[x];
    r.Count[x] = b[x]->AnzData;
    r.DataX[x] = b[x]->IsCounter ? b[x]->StartX : ZoomPosition(b[x]->StartX, -b[x]->AnzData);
  }
  if (!bothCounters && ms[0] != ms[1]) {
    // Counters start at their time stamp; a sensor has no such mark, so the
    // longer history is cut to the span of the shorter one.
    const size_t l = ms[0] > ms[1] ? 0 : 1;
    const size_t o = 1 - l;
    const int interval = b[l]->IntervalMs;
    while (interval > 0 && ms[l] - ms[o] > interval) {
      r.Count[l] -= 1;
      ms[l] -= interval;
      r.DataX[l] = ZoomPosition(r.DataX[l], 1);
    }
  }
  return r;
}

// --- resampling -------------------------------------------------------------------------------

TResampler::TResampler(int logId) : FZoomInfos(kZoomBufferSize, logId) {
  FZoomInfos.DefaultValue = -1;
  FZoomValues.reserve(kZoomBufferSize);
}

void TResampler::Reset() {
  ResetAccount();
  FZoomInfos.Reset();
  FZoomValues.clear();
}

void TResampler::ResetAccount() {
  FMissingAnz = 0;
  FMissingMs = 0;
}

void TResampler::WritePosition(int s, int i) { FZoomInfos.Write(ZoomPosition(s, i)); }

void TResampler::TakeZoomValues(int d) {
  FZoomValues.resize(static_cast<size_t>(std::max(d, 0)));
  const int n = FZoomInfos.GetLastValues(d, FZoomValues);
  FZoomValues.resize(static_cast<size_t>(n));
}

TResampleResult TResampler::Resample(int I1, int I2, int new1, int new2, int S) {
  TResampleResult r;
  FZoomS = S;
  FZoomValues.clear();

  // 1. Same interval: column for column. Without both intervals there is no
  // time account to keep, so the same holds.
  // A second session that is late this tick owes its columns and draws them
  // when its values come: it never reads past its newest value.
  if (I1 == I2 || I1 <= 0 || I2 <= 0) {
    r.D = r.C = std::max(0, std::min(new2, new1 + FMissingAnz));
    FMissingAnz = std::max(0, FMissingAnz + new1 - r.D);
    return r;
  }
  r.Mapped = true;

  // 2. Nothing new from the second session: the columns are owed.
  if (new2 == 0) {
    FMissingAnz += new1;
    return r;
  }

  int O = FMissingAnz;
  int D = 0;
  int C = 0;
  if (I1 < I2) {
    // 3. Second session slower: a sample spans several columns.
    // a. Serve no more columns (owed ones included) than the new samples cover.
    int T = I1 * new1 + FMissingMs;
    if (T != I2 * new2) {
      int k = new1 + O;
      while (T - FMissingMs > I2 * new2) {
        k -= 1;
        T -= I1;
      }
      if (k != new1) {
        O = O + new1 - k;
        new1 = k;
      }
    }
    // b.
    D = new1;
    int i = 0;
    int j = 0;
    int acc = FMissingMs;
    // c. Owed columns first.
    while (FMissingAnz > 0 && i < new2 && j < new1) {
      WritePosition(S, i);
      FMissingAnz -= 1;
      j += 1;
      if (acc < 0 && acc + I1 >= 0) i += 1;
      acc += I1;
      if (acc >= I2) {
        i += 1;
        acc -= I2;
      }
    }
    // d.
    while (i < new2 && j < new1) {
      if (acc >= I2) {
        i += 1;
        acc -= I2;
      }
      if (i < new2) {
        WritePosition(S, i);
        j += 1;
      }
      if (acc < 0 && acc + I1 >= 0) i += 1;
      acc += I1;
    }
    // e.
    C = i + 1;
    if (j < D) {
      O += D - j;
      D = j;
    }
    // f. A negative remainder means the last sample is still being shown:
    // it is not consumed yet.
    FMissingMs = acc - I2;
    FMissingAnz = O;
    if (FMissingMs < 0) {
      C -= 1;
      if (FMissingMs < -I2) FMissingMs += I2;
    }
    // When the account ran out exactly with the last new sample (late
    // deliveries do that), i + 1 counts a sample that has not arrived yet;
    // consuming it would put FDataX[2] ahead of the data.
    C = std::min(C, new2);
  } else {
    // 4. Second session faster: columns pick every so many samples.
    // a.
    if (O > 0) {
      new1 += O;
      O = 0;
    }
    D = new1;
    if (new1 == 0) {
      // b.
      C = new2;
      FMissingAnz = O;
      FMissingMs += I2 * new2;
    } else {
      // c. Owed columns, or a remainder left over from a slower second session.
      int i = 0;
      int j = 0;
      int acc = FMissingMs;
      while (i < new2 && j < new1 && (FMissingAnz > 0 || acc < 0)) {
        if (acc < 0) {
          i += 1;
          acc += I2;
          if (acc == 0 && i < new2) {
            WritePosition(S, i);
            j += 1;
            i += 1;
          }
        } else {
          acc += I2;
          if (acc >= I1) {
            acc -= I1;
            WritePosition(S, i);
            FMissingAnz -= 1;
            j += 1;
          }
          i += 1;
        }
      }
      // d.
      while (i < new2 && j < new1) {
        acc += I2;
        if (acc >= I1) {
          acc -= I1;
          WritePosition(S, i);
          j += 1;
        }
        i += 1;
      }
      // e.
      C = i;
      if (j < D) {
        O += D - j;
        D = j;
      }
      FMissingMs = acc;
      FMissingAnz = O;
    }
  }

  // 5. This step's positions are the newest D entries.
  TakeZoomValues(D);
  r.D = D;
  r.C = C;
  r.Zoom = FZoomValues;
  return r;
}

void TResampler::MapValues(std::span<const double> read, std::vector<double>& out) const {
  MapZoomValues(read, FZoomS, FZoomValues, out);
}

void MapZoomValues(std::span<const double> read, int s, std::span<const int> zoom,
                   std::vector<double>& out) {
  out.clear();
  if (read.empty()) return;
  out.resize(zoom.size());
  const int last = static_cast<int>(read.size()) - 1;
  for (size_t k = 0; k < zoom.size(); ++k) {
    int x = ZoomPosition(zoom[k], -s);
    // Beyond the end or wrapped round from before s: whichever end is nearer.
    if (x > last) x = (x - last <= kZoomBufferSize - x) ? last : 0;
    out[k] = read[static_cast<size_t>(x)];
  }
}

// --- persist images ---------------------------------------------------------------------------

TPersistImage::TPersistImage(int columns, int rows)
    : FColumns(std::max(columns, 0)),
      FRows(std::max(rows, 0)),
      FWords(std::max(rows, 0) / 32 + 1),
      FBits(static_cast<size_t>(FColumns) * static_cast<size_t>(FWords), 0u) {}

void TPersistImage::Clear() { std::fill(FBits.begin(), FBits.end(), 0u); }

void TPersistImage::SetRow(int col, int row) {
  if (col < 0 || col >= FColumns || row < 0 || row >= FRows) return;
  FBits[static_cast<size_t>(col) * static_cast<size_t>(FWords) + static_cast<size_t>(row >> 5)] |=
      1u << (row & 31);
}

void TPersistImage::SetColumnRun(int col, int fromRow, int toRow) {
  if (col < 0 || col >= FColumns) return;
  const int a = std::max(std::min(fromRow, toRow), 0);
  const int b = std::min(std::max(fromRow, toRow), FRows - 1);
  if (a > b) return;
  uint32_t* w = FBits.data() + static_cast<size_t>(col) * static_cast<size_t>(FWords);
  const int wa = a >> 5;
  const int wb = b >> 5;
  const uint32_t ma = ~0u << (a & 31);
  const uint32_t mb = ~0u >> (31 - (b & 31));
  if (wa == wb) {
    w[wa] |= ma & mb;
    return;
  }
  w[wa] |= ma;
  for (int k = wa + 1; k < wb; ++k) w[k] = ~0u;
  w[wb] |= mb;
}

bool TPersistImage::Row(int col, int row) const {
  if (col < 0 || col >= FColumns || row < 0 || row >= FRows) return false;
  return (FBits[static_cast<size_t>(col) * static_cast<size_t>(FWords) +
                static_cast<size_t>(row >> 5)] >>
          (row & 31)) &
         1u;
}

std::span<const uint32_t> TPersistImage::Column(int col) const {
  if (col < 0 || col >= FColumns) return {};
  return std::span<const uint32_t>(FBits).subspan(static_cast<size_t>(col) * static_cast<size_t>(FWords),
                                                  static_cast<size_t>(FWords));
}

int WritePersistValues(TPersistImage& image, std::span<const double> pixels, int channel, int mitte,
                       int plotX, int anzX, int oldY) {
  if (anzX <= 0) return oldY;
  const double bound = std::max(mitte - channel, 0);
  int col = ((plotX % anzX) + anzX) % anzX;
  for (double p : pixels) {
    const double held = std::clamp(LimitPixelOffset(p), -bound, bound);
    const int y = static_cast<int>(std::lround(mitte - held));
    if (oldY >= 0) {
      image.SetColumnRun(col, oldY, y);
    } else {
      image.SetRow(col, y);
    }
    oldY = y;
    if (++col >= anzX) col = 0;
  }
  return oldY;
}

// --- window size ------------------------------------------------------------------------------

bool NarrowPlotPositions(int& plotX1, int& plotX2, int anzX) {
  if (plotX1 < anzX && plotX2 < anzX) return false;
  // round(0.8 × anzX) in integers: 4/5 of a width never ends in a half.
  const int x = (8 * std::max(anzX, 0) + 5) / 10;
  plotX1 = x;
  plotX2 = x;
  return true;
}
