#pragma once
// The channel grid as data: which channels have a cell, how the cells are
// arranged and numbered, how big they are, which channel a cell shows, and
// what switching and clicking change in the channel record. The widget
// (ui/QZ_Channels) paints what is here and turns the reported changes into
// repaints and its own events.
//
// Pure logic, no widgets. UI thread only.

#include <array>
#include <cstdint>
#include <string>

#include "foundation/QZ_CommonTypes.h"

class TAppSettings;

enum TQZ_ChannelOrientation { coAuto, coHorizontal, coVertical };
enum TQZ_ChannelMouseClickAction {
  mcaToggleEnabled,
  mcaTogglePersist,
  mcaNone,
  mcaSelectedToggleEnabled
};

// Cells never get smaller than this, however little room the grid has.
inline constexpr int kChannelMinCellSize = 14;
// The line after every column and row, when there is more than one of them.
inline constexpr int kChannelGridLineWidth = 1;

// Rows and columns of the cells, and whether they are numbered row by row
// (true) or column by column (false).
struct TChannelArrangement {
  int Cols = 6;
  int Rows = 4;
  bool Horizontal = false;
  bool operator==(const TChannelArrangement&) const = default;
};

// A cell's place relative to the top left corner of the first cell.
struct TChannelCellRect {
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
  bool operator==(const TChannelCellRect&) const = default;
};

// The line width between columns (or rows) for that many of them: none for one.
int ChannelLineWidth(int count);
// Channels 1..maxChannels whose bit (i-1) is set in the mask.
int VisibleChannelCount(uint32_t mask, int maxChannels);
// The largest square cell that fits c columns by r rows into the client size,
// never less than kChannelMinCellSize.
int ChannelFittingSize(TQZ_ChannelOrientation o, int cols, int rows, int clientW, int clientH);
// Rows, columns and numbering for n visible channels (0 counts as 1). A
// horizontal (vertical) grid whose cells do not fit folds into two rows
// (columns).
TChannelArrangement ArrangeChannelCells(TQZ_ChannelOrientation o, int visibleCount, int clientW,
                                        int clientH);
// The channel of a cell: the k-th visible channel, k counted in the grid's
// numbering order. Beyond the visible channels: k plus every invisible one.
int ChannelOfCell(const TChannelArrangement& a, int col, int row, uint32_t mask, int maxChannels);
// Point size of the numbers: small cells get 7, larger ones grow with the cell.
int ChannelFontSize(int cellSize);
// Point size of the linear-combination labels: 7 in small cells, otherwise
// the current size but at least 8.
int LinCombFontSize(int cellSize, int currentSize);

// What a change did; the widget repaints and reports it.
class TChannelLayoutEvents {
 public:
  virtual void ChannelEnabledChanged(int channel, bool enabled) = 0;
  virtual void PersistEnabledChanged(int channel, bool enabled) = 0;
  virtual void ChannelSelected(int channel) = 0;
  // ForceOneEnabled kept the last enabled visible channel on.
  virtual void SwitchOffRefused() = 0;

 protected:
  ~TChannelLayoutEvents() = default;
};

class TChannelLayout {
 public:
  // kind: ckCounter (24 channels, 6 x 4 cells) or ckLinComb (two entries,
  // one row of two; a cell that shows no visible entry takes no room).
  explicit TChannelLayout(int kind = ckCounter);

  // May be null; not owned.
  void SetEvents(TChannelLayoutEvents* events) { FEvents = events; }
  int Kind() const { return FKind; }

  // --- the channel record ---
  const TQZ_ChannelData& Data() const { return FData; }
  // Copies the whole record. True when its channel count differs from before
  // (the arrangement is then out of date).
  bool SetData(const TQZ_ChannelData& data);
  // Colours, names and count from the session, enabled and persist flags of
  // channels 1..24 from the view.
  bool SetData(const TQZ_ChannelData& sessionData, const TQZ_ChannelData& viewData);
  void ReadSettingsSession(TAppSettings& settings, const std::string& prefix);
  void SaveSettingsSession(TAppSettings& settings, const std::string& prefix) const;
  void ReadSettingsView(TAppSettings& settings, const std::string& key);
  void SaveSettingsView(TAppSettings& settings, const std::string& key) const;

  int MaxChannels() const { return FData.FMaxChannels; }
  // Above 24 is 24. False, and nothing changed, for 0 (or less) and for the
  // current count; otherwise the visible channels are counted again.
  bool SetMaxChannels(int v);

  void SetChannelColor(int i, TColor c) { FData.SetChannelColor(i, c); }

  bool ChannelEnabled(int i) const { return FData.GetChannelEnabled(i); }
  // Nothing for an unchanged flag or a channel outside 1..MaxChannels. With
  // ForceOneEnabled, switching off while fewer than two visible channels are
  // enabled is refused. False when nothing changed.
  bool SetChannelEnabled(int i, bool v);
  // Active persist flag: set and the channel enabled.
  bool PersistEnabled(int i) const { return FData.GetPersistActive(i); }
  // Nothing when unchanged, and only an enabled channel can be marked.
  bool SetPersistEnabled(int i, bool v);
  int SelectedChannel() const { return FData.FSelected; }
  // Always reported, also when unchanged. -1 selects nothing and draws the
  // red frame around the grid.
  void SetSelectedChannel(int v);
  bool DrawBorder() const { return FDrawBorder; }

  bool ForceOneEnabled() const { return FForceOneEnabled; }
  void SetForceOneEnabled(bool v) { FForceOneEnabled = v; }
  TQZ_ChannelMouseClickAction MouseClickAction() const { return FMouseClickAction; }
  void SetMouseClickAction(TQZ_ChannelMouseClickAction a) { FMouseClickAction = a; }

  uint32_t VisibleMask() const { return FVisibleMask; }
  // False when unchanged; the caller fits the cells again.
  bool SetVisibleMask(uint32_t m);
  bool VisibleChannel(int i) const;
  int VisibleCount() const { return FVisibleCount; }

  // The click of a user on a cell, by MouseClickAction. A cell that shows no
  // channel (beyond the visible ones, or outside the grid) does nothing.
  void Click(int col, int row);

  // --- geometry ---
  TQZ_ChannelOrientation Orientation() const { return FOrientation; }
  // False when unchanged; the caller arranges the cells again.
  bool SetOrientation(TQZ_ChannelOrientation o);
  const TChannelArrangement& Arrangement() const { return FArrangement; }
  int ColCount() const { return FArrangement.Cols; }
  int RowCount() const { return FArrangement.Rows; }
  bool Horizontal() const { return FArrangement.Horizontal; }
  // New counts for the visible channels in this client size. True when the
  // row or column count changed.
  bool Arrange(int clientW, int clientH);
  int FittingSize(int clientW, int clientH) const;

  int CellSize() const { return FCellSize; }
  // Below 14 is 14. Every column and row takes the size (a linear-combination
  // line without a visible entry takes none).
  void SetCellSize(int v);
  int ColWidth(int col) const;
  int RowHeight(int row) const;
  int ColLineWidth() const { return ChannelLineWidth(FArrangement.Cols); }
  int RowLineWidth() const { return ChannelLineWidth(FArrangement.Rows); }
  // Room the cells take with their lines; at the smallest cell size for the
  // narrowest (flattest) arrangement the orientation allows.
  int GridWidth() const;
  int GridHeight() const;
  int MinimumGridWidth() const;
  int MinimumGridHeight() const;

  int GetIndex(int col, int row) const;
  // A channel that has a cell: visible and within MaxChannels.
  bool ShownChannel(int i) const;
  TChannelCellRect CellRect(int col, int row) const;
  // The cell at a point (its line after it included); false off the cells.
  bool CellAt(int x, int y, int& col, int& row) const;

 private:
  // True when a line of cells shows no channel (and may be hidden).
  bool ColumnEmpty(int col) const;
  bool RowEmpty(int row) const;
  void Recount();
  // Every line of cells takes the cell size, or none when it must hide.
  void ApplyCellSize();

  TChannelLayoutEvents* FEvents = nullptr;
  int FKind;
  TQZ_ChannelData FData;
  bool FDrawBorder = false;
  TQZ_ChannelOrientation FOrientation = coAuto;
  int FCellSize = kChannelMinCellSize;
  TChannelArrangement FArrangement;
  std::array<int, QZ_MaxChannels> FColWidths{};
  std::array<int, QZ_MaxChannels> FRowHeights{};
  TQZ_ChannelMouseClickAction FMouseClickAction = mcaToggleEnabled;
  bool FForceOneEnabled = false;
  uint32_t FVisibleMask = 0xFFFFFFFFu;
  int FVisibleCount = 0;
};
