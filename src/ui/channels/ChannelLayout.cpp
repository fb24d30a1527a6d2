/*
 * Computes the channel grid without any widget. The free functions decide how many columns and
 * rows n visible channels take, how large a square cell can be, and which channel a cell shows.
 * TChannelLayout holds the channel record, visibility mask, orientation, arrangement and per-line
 * sizes, and keeps them consistent. Mask and count changes go through Recount, which counts the
 * visible channels and reapplies the cell size. New column and row counts come only from Arrange
 * with a client size. Enable, persist and selection changes go into the record and are reported
 * through the optional events object.
 */
#include "ui/channels/ChannelLayout.h"

#include <algorithm>

#include "foundation/App_Settings.h"

namespace {

// Rounds up for positive a and b: CeilDiv(5, 2) is 3.
int CeilDiv(int a, int b) { return (a + b - 1) / b; }

// ChannelFittingSize never returns less than 14, so a client that is too small fails here even
// though a size came back. Example: horizontal, six cells in one row, clientW 60. The size is
// max(60/6/1 - 1, 14) = 14, and 60 < 6 * (1 + 14) = 90, so the grid folds.
bool Fits(TQZ_ChannelOrientation o, const TChannelArrangement& a, int clientW, int clientH) {
  const int size = ChannelFittingSize(o, a.Cols, a.Rows, clientW, clientH);
  return clientW >= a.Cols * (ChannelLineWidth(a.Cols) + size) &&
         clientH >= a.Rows * (ChannelLineWidth(a.Rows) + size);
}

// Room of one line of cells with the grid line after it; a hidden one takes none.
int Extent(int size, int line) { return size > 0 ? size + line : 0; }

// Index of the line of cells holding position p, or -1.
int LineAt(int p, const std::array<int, QZ_MaxChannels>& sizes, int count, int line) {
  // A negative position lies before the first cell.
  if (p < 0) return -1;
  int start = 0;
  for (int k = 0; k < count; ++k) {
    // A hidden line has extent 0 and never claims a point. A point past the last line falls
    // through to -1.
    const int end = start + Extent(sizes[k], line);
    if (p < end) return k;
    start = end;
  }
  return -1;
}

}  // namespace

int ChannelLineWidth(int count) { return count == 1 ? 0 : kChannelGridLineWidth; }

// Bits for channels above maxChannels, or above QZ_MaxChannels, are not counted: mask 0xFFFFFFFF
// with 24 channels counts 24.
int VisibleChannelCount(uint32_t mask, int maxChannels) {
  int n = 0;
  for (int i = 1; i <= std::min(maxChannels, QZ_MaxChannels); ++i)
    if (mask & (1u << (i - 1))) ++n;
  return n;
}

int ChannelFittingSize(TQZ_ChannelOrientation o, int cols, int rows, int clientW, int clientH) {
  // Counts below 1 become 1, so the divisions below never divide by zero.
  const int c = std::max(cols, 1), r = std::max(rows, 1);
  const int colLine = ChannelLineWidth(c), rowLine = ChannelLineWidth(r);
  int size = 0;
  switch (o) {
    case coHorizontal:
      // The width is divided by both counts. Example: 24 columns by 1 row, clientW 400, clientH
      // 50: min(400/24/1 - 1, 50/1 - 0) = 15.
      size = std::min(clientW / c / r - colLine, clientH / r - rowLine);
      break;
    case coVertical:
      size = std::min(clientH / r / c - rowLine, clientW / c - colLine);
      break;
    case coAuto:
      size = std::min(clientW / c - colLine, clientH / r - rowLine);
      break;
  }
  // The floor applies after the minimum, so a tiny client still gets 14.
  return std::max(size, kChannelMinCellSize);
}

TChannelArrangement ArrangeChannelCells(TQZ_ChannelOrientation o, int visibleCount, int clientW,
                                        int clientH) {
  // Zero visible channels are treated as one, so the grid always has at least one cell.
  const int n = std::max(visibleCount, 1);
  switch (o) {
    case coHorizontal: {
      const TChannelArrangement one{n, 1, true};
      // The single line is tried first. The two-line fallback is returned without being checked.
      if (Fits(o, one, clientW, clientH)) return one;
      return {CeilDiv(n, 2), 2, true};
    }
    case coVertical: {
      const TChannelArrangement one{1, n, false};
      if (Fits(o, one, clientW, clientH)) return one;
      return {2, CeilDiv(n, 2), false};
    }
    case coAuto:
      break;
  }
  // Auto: up to 4 channels in one row, up to 8 in 4 by 2, beyond that four rows numbered column by
  // column; 24 channels give 6 by 4.
  if (n <= 4) return {n, 1, true};
  if (n <= 8) return {4, 2, true};
  return {CeilDiv(n, 4), 4, false};
}

int ChannelOfCell(const TChannelArrangement& a, int col, int row, uint32_t mask, int maxChannels) {
  // k is the 1-based cell number in numbering order. In a 6-column horizontal grid, col 2 row 1
  // gives 1*6+2+1 = 9. In a 4-row vertical grid, col 2 row 1 gives 2*4+1+1 = 10.
  const int k = a.Horizontal ? row * a.Cols + col + 1 : col * a.Rows + row + 1;
  // Counts the hidden channels passed before the k-th visible one. Example: channel 2 hidden and k
  // = 2: channel 1 is seen, channel 2 skipped, channel 3 seen as the second, so the result is 2+1
  // = 3.
  int seen = 0, skipped = 0;
  for (int i = 1; i <= std::min(maxChannels, QZ_MaxChannels); ++i) {
    if (mask & (1u << (i - 1))) {
      if (++seen == k) break;
    } else {
      ++skipped;
    }
  }
  return k + skipped;
}

// Cell 14 gives 7, 20 gives 8, 40 gives 16.
int ChannelFontSize(int cellSize) { return cellSize < 16 ? 7 : std::max(8, cellSize * 2 / 5); }

int LinCombFontSize(int cellSize, int currentSize) {
  return cellSize < 16 ? 7 : std::max(8, currentSize);
}

// --- TChannelLayout ------------------------------------------------------------

TChannelLayout::TChannelLayout(int kind) : FKind(kind) {
  // The defaults are set before anything reads FData. For ckLinComb, mask 3 shows channels 1 and 2
  // in one horizontal row of FMaxChannels cells. Recount then sizes the lines.
  FData.InitDefaults(kind);
  if (kind == ckLinComb) {
    FVisibleMask = 3;
    FOrientation = coHorizontal;
    FArrangement = {FData.FMaxChannels, 1, true};
  }
  Recount();
  SetCellSize(kChannelMinCellSize);
}

bool TChannelLayout::SetData(const TQZ_ChannelData& data) {
  const int before = FData.FMaxChannels;
  FData = data;
  // Selection -1 in the new record turns on the border, as SetSelectedChannel does, but no event
  // is sent.
  FDrawBorder = FData.FSelected == -1;
  Recount();
  // Only the channel count is compared; on true the caller rearranges.
  return FData.FMaxChannels != before;
}

bool TChannelLayout::SetData(const TQZ_ChannelData& sessionData, const TQZ_ChannelData& viewData) {
  TQZ_ChannelData d = sessionData;
  // Only the two flag sets come from the view; everything else is the session's.
  d.FChannelEnabled = viewData.FChannelEnabled;
  d.FPersistEnabled = viewData.FPersistEnabled;
  return SetData(d);
}

void TChannelLayout::ReadSettingsSession(TAppSettings& settings, const std::string& prefix) {
  FData.ReadSettingsSession(settings, prefix, FKind);
}

void TChannelLayout::SaveSettingsSession(TAppSettings& settings, const std::string& prefix) const {
  FData.SaveSettingsSession(settings, prefix);
}

void TChannelLayout::ReadSettingsView(TAppSettings& settings, const std::string& key) {
  FData.ReadSettingsView(settings, key);
}

void TChannelLayout::SaveSettingsView(TAppSettings& settings, const std::string& key) const {
  FData.SaveSettingsView(settings, key);
}

bool TChannelLayout::SetMaxChannels(int v) {
  // Clamps before comparing, so asking for 30 while already at 24 returns false.
  v = std::min(v, QZ_MaxChannels);
  if (v <= 0 || v == FData.FMaxChannels) return false;
  FData.FMaxChannels = v;
  Recount();
  return true;
}

bool TChannelLayout::SetChannelEnabled(int i, bool v) {
  if (i < 1 || i > MaxChannels() || ChannelEnabled(i) == v) return false;
  // Counts enabled channels that are also visible. With fewer than two, switching one off is
  // refused and reported, so the last visible enabled channel stays on.
  if (FForceOneEnabled && !v) {
    int on = 0;
    for (int k = 1; k <= MaxChannels(); ++k)
      if (ChannelEnabled(k) && VisibleChannel(k)) ++on;
    if (on < 2) {
      if (FEvents) FEvents->SwitchOffRefused();
      return false;
    }
  }
  FData.SetChannelEnabled(i, v);
  if (FEvents) FEvents->ChannelEnabledChanged(i, v);
  return true;
}

bool TChannelLayout::SetPersistEnabled(int i, bool v) {
  if (i < 1 || i > MaxChannels() || PersistEnabled(i) == v) return false;
  // Switching persist on needs an enabled channel; switching it off is always allowed.
  if (v && !ChannelEnabled(i)) return false;
  FData.SetPersistEnabled(i, v);
  if (FEvents) FEvents->PersistEnabledChanged(i, v);
  return true;
}

void TChannelLayout::SetSelectedChannel(int v) {
  FData.FSelected = v;
  // Selecting a channel or 0 removes the border. No range check is made here.
  FDrawBorder = v == -1;
  if (FEvents) FEvents->ChannelSelected(v);
}

bool TChannelLayout::SetVisibleMask(uint32_t m) {
  if (m == FVisibleMask) return false;
  FVisibleMask = m;
  Recount();
  return true;
}

bool TChannelLayout::VisibleChannel(int i) const {
  // The 32 follows the width of the mask. Channels above MaxChannels can still count as visible
  // here; ShownChannel adds that limit.
  return i >= 1 && i <= 32 && (FVisibleMask & (1u << (i - 1))) != 0;
}

void TChannelLayout::Recount() {
  FVisibleCount = VisibleChannelCount(FVisibleMask, MaxChannels());
  ApplyCellSize();
}

void TChannelLayout::Click(int col, int row) {
  // The range is checked first because ChannelOfCell numbers any position, even one outside the
  // grid.
  if (col < 0 || col >= ColCount() || row < 0 || row >= RowCount()) return;
  const int i = GetIndex(col, row);
  if (!ShownChannel(i)) return;
  switch (FMouseClickAction) {
    case mcaToggleEnabled:
      SetChannelEnabled(i, !ChannelEnabled(i));
      break;
    case mcaTogglePersist:
      SetPersistEnabled(i, !PersistEnabled(i));
      break;
    case mcaNone:
      break;
    case mcaSelectedToggleEnabled:
      // Clicking a switched-off channel switches it on. Clicking the selected channel switches it
      // off, and clears the selection only if that was not refused. Clicking another enabled
      // channel selects it.
      if (!ChannelEnabled(i)) {
        SetChannelEnabled(i, true);
      } else if (i == SelectedChannel()) {
        SetChannelEnabled(i, false);
        if (!ChannelEnabled(i)) SetSelectedChannel(0);
      } else {
        SetSelectedChannel(i);
      }
      break;
  }
}

bool TChannelLayout::SetOrientation(TQZ_ChannelOrientation o) {
  // Nothing is rearranged here; the caller calls Arrange.
  if (o == FOrientation) return false;
  FOrientation = o;
  return true;
}

bool TChannelLayout::Arrange(int clientW, int clientH) {
  const TChannelArrangement a = ArrangeChannelCells(FOrientation, FVisibleCount, clientW, clientH);
  // Only the counts are compared; a change of the Horizontal flag alone returns false.
  const bool changed = a.Cols != FArrangement.Cols || a.Rows != FArrangement.Rows;
  FArrangement = a;
  ApplyCellSize();
  return changed;
}

int TChannelLayout::FittingSize(int clientW, int clientH) const {
  return ChannelFittingSize(FOrientation, ColCount(), RowCount(), clientW, clientH);
}

void TChannelLayout::SetCellSize(int v) {
  FCellSize = std::max(v, kChannelMinCellSize);
  ApplyCellSize();
}

void TChannelLayout::ApplyCellSize() {
  // Lines beyond the current counts stay 0, so the arrays never carry stale sizes.
  FColWidths.fill(0);
  FRowHeights.fill(0);
  // Only ckLinComb hides empty lines: columns when the orientation is not vertical, rows when it
  // is.
  const bool hideEmpty = FKind == ckLinComb;
  const bool vertical = FOrientation == coVertical;
  for (int c = 0; c < ColCount(); ++c)
    FColWidths[c] = hideEmpty && !vertical && ColumnEmpty(c) ? 0 : FCellSize;
  for (int r = 0; r < RowCount(); ++r)
    FRowHeights[r] = hideEmpty && vertical && RowEmpty(r) ? 0 : FCellSize;
}

int TChannelLayout::ColWidth(int col) const {
  return col >= 0 && col < ColCount() ? FColWidths[col] : 0;
}

int TChannelLayout::RowHeight(int row) const {
  return row >= 0 && row < RowCount() ? FRowHeights[row] : 0;
}

int TChannelLayout::GridWidth() const {
  int w = 0;
  for (int c = 0; c < ColCount(); ++c) w += Extent(FColWidths[c], ColLineWidth());
  return w;
}

int TChannelLayout::GridHeight() const {
  int h = 0;
  for (int r = 0; r < RowCount(); ++r) h += Extent(FRowHeights[r], RowLineWidth());
  return h;
}

int TChannelLayout::MinimumGridWidth() const {
  // A horizontal grid may still fold into two rows.
  int cols = ColCount();
  // Example: horizontal with 5 visible channels gives 3 columns, so 3 * (1 + 14) = 45.
  if (FOrientation == coHorizontal && FVisibleCount > 1) cols = CeilDiv(FVisibleCount, 2);
  if (FOrientation == coVertical) cols = 1;
  // One column has no line, so the minimum width is 14.
  return cols * (ChannelLineWidth(cols) + kChannelMinCellSize);
}

int TChannelLayout::MinimumGridHeight() const {
  int rows = RowCount();
  if (FOrientation == coVertical && FVisibleCount > 1) rows = CeilDiv(FVisibleCount, 2);
  if (FOrientation == coHorizontal) rows = 1;
  return rows * (ChannelLineWidth(rows) + kChannelMinCellSize);
}

int TChannelLayout::GetIndex(int col, int row) const {
  return ChannelOfCell(FArrangement, col, row, FVisibleMask, MaxChannels());
}

// ChannelOfCell can return a number above MaxChannels when there are more cells than visible
// channels; such a cell shows nothing.
bool TChannelLayout::ShownChannel(int i) const { return i <= MaxChannels() && VisibleChannel(i); }

bool TChannelLayout::ColumnEmpty(int col) const {
  for (int r = 0; r < RowCount(); ++r)
    if (ShownChannel(GetIndex(col, r))) return false;
  return true;
}

bool TChannelLayout::RowEmpty(int row) const {
  for (int c = 0; c < ColCount(); ++c)
    if (ShownChannel(GetIndex(c, row))) return false;
  return true;
}

TChannelCellRect TChannelLayout::CellRect(int col, int row) const {
  TChannelCellRect r;
  // Sums the extents of the lines before the cell. Hidden lines add 0, so later cells move up. For
  // an index past the grid, W and H come back as 0.
  for (int c = 0; c < std::min(col, ColCount()); ++c) r.X += Extent(FColWidths[c], ColLineWidth());
  for (int k = 0; k < std::min(row, RowCount()); ++k) r.Y += Extent(FRowHeights[k], RowLineWidth());
  r.W = ColWidth(col);
  r.H = RowHeight(row);
  return r;
}

bool TChannelLayout::CellAt(int x, int y, int& col, int& row) const {
  // Each axis is looked up on its own, and both must hit a line.
  col = LineAt(x, FColWidths, ColCount(), ColLineWidth());
  row = LineAt(y, FRowHeights, RowCount(), RowLineWidth());
  if (col < 0 || row < 0) {
    // Both are reset, so a caller can test either one.
    col = row = -1;
    return false;
  }
  return true;
}
