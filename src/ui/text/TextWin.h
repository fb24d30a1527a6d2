#pragma once
// The text windows: the newest value of every shown channel of one counter
// session in up to four columns (phase, phase difference, absolute and
// relative frequency), with rows for the two linear combinations, numbers
// aligned on the decimal separator in a fixed-width font fitted to the
// window. The raw window shows the raw counter words the same way.
//
// `TValueGrid` is the painted table both use: a header row, a number column
// in the channel colours, and value cells; the windows fill it once per
// display tick and it repaints only what changed. Its font is fitted to the
// width; rows that do not fit the height scroll under the header.
//
// Threads: UI thread only; the data management guards its texts.

#include <QAbstractScrollArea>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/QZ_CommonTypes.h"
#include "ui/child/ChildWin.h"
#include "ui/text/TextLayout.h"

class QHBoxLayout;

class TValueGrid : public QAbstractScrollArea {
  Q_OBJECT

 public:
  struct TRowHead {
    std::string Label;  // "1" .. "24", "L1", "L2"
    TColor Color = 0xC0C0C0;
    bool Circle = false;  // linear combinations
    std::string Hint;     // the channel's name
  };
  // Until the first rows come the table shows row "1" with this in its first cell.
  static constexpr const char* kNoData = "no data";

  explicit TValueGrid(QWidget* parent = nullptr);

  // Structure: the row heads and the column headers; the cells are cleared.
  void SetRows(std::vector<TRowHead> rows);
  void SetColumns(std::vector<std::string> headers, std::vector<bool> grey);
  void SetCorner(const std::string& text);
  // A cell's text; repaints only when it changed.
  void SetCell(int row, int col, const std::string& text);
  const std::string& Cell(int row, int col) const;
  int RowCount() const { return static_cast<int>(FRows.size()); }
  int ColumnCount() const { return static_cast<int>(FHeaders.size()); }
  const std::string& Header(int col) const { return FHeaders.at(static_cast<size_t>(col)); }
  const TRowHead& Row(int row) const { return FRows.at(static_cast<size_t>(row)); }
  // Still the placeholder row: no rows were set yet.
  bool NoData() const { return FNoData; }

  // Fits the font so that the widest value (`maxTextLength` characters per
  // column) and every header fit the width; returns the size taken. The
  // table fits itself again when it is resized.
  int FitFont(const std::vector<int>& maxTextLength);
  int FontSize() const { return FFontSize; }
  int ColumnWidth(int col) const;  // col 0: number column
  bool VerticalBarShown() const { return FFit.VerticalBar; }
  // The fonts the values and the header row are painted in.
  QFont ValueFont() const { return FontAt(FFontSize); }
  QFont HeaderFont() const { return FontAt(HeaderFontSize(FFontSize)); }

  // Clicks on the fixed cells: the corner, a header (column index), a row head.
  std::function<void()> OnCornerClicked;
  std::function<void(int col)> OnHeaderClicked;
  std::function<void(int row)> OnRowHeadClicked;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  QFont FontAt(int size) const;
  int HeaderHeight() const;
  int RowHeight() const;
  // Width of value column c at a font size: its widest value or its header.
  int ColumnWidthAt(int size, int c) const;
  void Refit();
  void UpdateScrollRanges();
  void ShowNoData();
  // Cell under a viewport point: row -1 for the header, col -1 for the number column.
  bool HitTest(const QPoint& p, int& row, int& col) const;
  // Where value cell (row, col) is painted in the viewport.
  QRect CellRect(int row, int col) const;
  // The text would run out of its cell in value column col.
  bool Spills(const std::string& text, int col) const;

  std::vector<TRowHead> FRows;
  std::vector<std::string> FHeaders;
  std::vector<bool> FGrey;
  std::vector<std::vector<std::string>> FCells;
  std::vector<int> FWidths;  // value columns
  std::vector<int> FMaxTextLength;
  std::string FCorner = "+";
  int FFontSize = 13;
  int FNumberWidth = 21;
  int FContentWidth = 0;
  TTableFit FFit;
  bool FNoData = true;
  bool FFitted = false;     // FitFont ran: resizes fit again
  bool FRefitting = false;  // the bars it switches resize the viewport
  // A text ran out of its cell: partial repaints paint whole rows.
  bool FSpillSeen = false;
  // Widest printable ASCII character of the value font, per font size.
  mutable int FWidestCharSize = -1;
  mutable int FWidestChar = 0;
};

// The rows of a window with one row per shown channel 1..count (raw and sensor
// windows): the channel grid takes the count, and the table takes the rows
// when they changed or `force`. False when nothing changed.
bool ShowChannelRows(int count, TQZ_Channels& channels, TValueGrid& grid, std::vector<TTextRow>& rows, bool force);

class TTextChild : public TMDIChild {
  Q_OBJECT

 public:
  TTextChild(TChildHost* host, int tag, TSessionItem* session, QWidget* parent = nullptr);

  // Only the column of this text mode (0..3).
  void SetTextMode(int mode);
  // Column i from byte i-1 of the value (the "New Text Window" choice).
  void SetColumnEnabled(uint32_t set);
  // From the channel dialog.
  void ChannelEnable(int channel, bool value);

  void DataReset() override;
  void ChannelCount() override;
  void ReadSettings(TAppSettings& settings, const std::string& prefix) override;
  void SaveSettings(TAppSettings& settings, const std::string& prefix) override;
  void UpdateCaption() override;
  void UpdateDisplay(const TMessageList* messages) override;
  void UpdateOptions(int what) override;
  void UpdateSession(int base) override;

  const TValueGrid& Grid() const { return *FGrid; }
  TValueGrid& Grid() { return *FGrid; }
  const TTextColumns& Columns() const { return FColumns; }
  bool BottomShown() const;
  // The corner click: the all-columns view with the channel grids, or back.
  void ToggleBottomPanel();
  void HeaderClicked(int col);
  void RowHeadClicked(int row);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void SetColumnCount();
  void RebuildRows(bool force);
  void DoSizeChanged();
  std::string TextTag() const;

  std::shared_ptr<class TVEL_DataManagement> FMy_DM;
  std::array<TColumnStats, TTextColumns::kColumns> FStats;
  TTextColumns FColumns;
  std::vector<int> FColumnModes;  // text mode of each shown grid column
  std::vector<TTextRow> FRowList;
  bool FRowsInitialized = false;
  bool FUpdateColumns = true;
  bool FSizeChanged = true;
  int FSaveClientWidth = 0;
  std::vector<std::string> FValues;  // reused
  std::vector<std::string> FTexts;   // reused
  TValueGrid* FGrid;
  QWidget* FGridPanel;  // channel grids, toggled by the corner
};

// Window decimal separator of the program (the settings' window format).
char WindowDecimalSeparator();
