#pragma once
// The channel grid: a small board of coloured, numbered squares on which the
// user switches channels on and off, marks them for persistence or picks the
// selected channel. TQZ_LinCombs is its variant for the two linear
// combinations of a counter session, drawn as circles "L1" and "L2".
//
// Arrangement, numbering, cell sizes and click rules live in TChannelLayout
// (ui/ChannelLayout); this widget paints them and reports the changes.
//
// Size: the cells sit inside a 2-pixel margin (room for the red selection
// frames). The grid fits its cells to whatever size it is given, then takes
// the size its cells need (cols x (line + cell) + 4 by rows x (line + cell) + 4),
// which is also its size hint. In a layout the layout has the last word; its
// minimum size hint is the smallest cells, folded where the orientation allows.
//
// Repaints only on changes. Threads: UI thread only.

#include <QFont>
#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/QZ_CommonTypes.h"
#include "ui/channels/ChannelLayout.h"

class TAppSettings;

class TQZ_Channels : public QWidget, private TChannelLayoutEvents {
  Q_OBJECT

 public:
  using TOnChannelEnabled = std::function<void(TQZ_Channels* sender, int channel, bool enabled)>;

  explicit TQZ_Channels(QWidget* parent = nullptr);

  // Copies the whole record.
  void InitChannels(const TQZ_ChannelData& data);
  // Colours and names from the session, enabled and persist flags of channels
  // 1..24 from the view.
  void InitChannels(const TQZ_ChannelData& sessionData, const TQZ_ChannelData& viewData);
  // Names and colours under prefix + "Name_<i>" / "Color_<i>".
  void ReadSettingsSession(TAppSettings& settings, const std::string& prefix);
  void SaveSettingsSession(TAppSettings& settings, const std::string& prefix) const;
  // Enabled and persist flags under key and key + "Persist".
  void ReadSettingsView(TAppSettings& settings, const std::string& key);
  void SaveSettingsView(TAppSettings& settings, const std::string& key) const;

  const TQZ_ChannelData& Data() const { return FLayout.Data(); }
  const TChannelLayout& Layout() const { return FLayout; }

  int MaxChannels() const { return FLayout.MaxChannels(); }
  virtual void SetMaxChannels(int v);
  bool ChannelEnabled(int i) const { return FLayout.ChannelEnabled(i); }
  void SetChannelEnabled(int i, bool v) { FLayout.SetChannelEnabled(i, v); }
  bool PersistEnabled(int i) const { return FLayout.PersistEnabled(i); }
  void SetPersistEnabled(int i, bool v) { FLayout.SetPersistEnabled(i, v); }
  TColor ChannelColor(int i) const { return Data().GetChannelColor(i); }
  void SetChannelColor(int i, TColor c);
  std::string ChannelName(int i) const { return Data().GetChannelName(i); }

  TQZ_ChannelOrientation Orientation() const { return FLayout.Orientation(); }
  virtual void SetOrientation(TQZ_ChannelOrientation o);
  int CellSize() const { return FLayout.CellSize(); }
  // Below 14 is 14; the grid takes the size of its cells.
  void SetCellSize(int v);
  TQZ_ChannelMouseClickAction MouseClickAction() const { return FLayout.MouseClickAction(); }
  void SetMouseClickAction(TQZ_ChannelMouseClickAction a);
  // The last enabled visible channel cannot be switched off (a beep instead).
  bool ForceOneEnabled() const { return FLayout.ForceOneEnabled(); }
  void SetForceOneEnabled(bool v) { FLayout.SetForceOneEnabled(v); }
  int SelectedChannel() const { return FLayout.SelectedChannel(); }
  // Reported even when unchanged; -1 draws a red frame around the whole grid.
  void SetSelectedChannel(int v) { FLayout.SetSelectedChannel(v); }
  // Bit i-1 set: channel i has a cell. A new mask fits the cells again and
  // sizes the grid to them.
  uint32_t VisibleMask() const { return FLayout.VisibleMask(); }
  void SetVisibleMask(uint32_t m);
  bool VisibleChannel(int i) const { return FLayout.VisibleChannel(i); }

  int ColCount() const { return FLayout.ColCount(); }
  int RowCount() const { return FLayout.RowCount(); }
  // Channel of a cell, and its colour.
  int GetIndex(int col, int row) const { return FLayout.GetIndex(col, row); }
  TColor GetColor(int col, int row) const { return ChannelColor(GetIndex(col, row)); }
  // Where a cell is drawn, in widget coordinates.
  QRect CellRect(int col, int row) const;
  // The cell at a point in widget coordinates; (-1, -1) off the cells.
  QPoint CellAt(const QPoint& pos) const;

  void SetOnChannelEnabled(TOnChannelEnabled h) { FOnChannelEnabled = std::move(h); }
  void SetOnPersistEnabled(TOnChannelEnabled h) { FOnPersistEnabled = std::move(h); }
  // Called as (sender, channel, true).
  void SetOnChannelSelected(TOnChannelEnabled h) { FOnChannelSelected = std::move(h); }
  // The row or column count changed.
  void SetOnDimChanged(std::function<void()> h) { FOnDimChanged = std::move(h); }

  // The click of a user on a cell, as mouse down + up in the same cell do it.
  void ClickCell(int col, int row);

  // New counts for the client size, cells fitted, OnDimChanged when a count changed.
  void ArrangeCells();
  // Arranges, then gives the cells the largest size that fits; skipped when re-entered.
  void FitCells();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  // Margin around the cells, in pixels on every side.
  static constexpr int kFrame = 2;

  explicit TQZ_Channels(int kind, QWidget* parent);

  int ClientWidth() const;
  int ClientHeight() const;
  // Fonts for the current cell size.
  virtual void AdjustFontSize();
  virtual void DrawCell(QPainter& p, const QRect& r, int channel, bool selected);
  // After every fit.
  virtual void CellsFitted() {}
  // Persistence mark: a yellow square with "P" in the lower right third.
  void DrawPersistMark(QPainter& p, const QRect& r);

  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  bool event(QEvent* e) override;

  TChannelLayout FLayout;
  QFont FCellFont;     // numbers of enabled channels
  QFont FBoldFont;     // numbers of disabled channels
  QFont FPersistFont;  // the "P", at half size
  // Texts of the cells, made once so that painting allocates nothing.
  std::array<QString, QZ_MaxChannels> FLabels;

 private:
  void ChannelEnabledChanged(int channel, bool enabled) override;
  void PersistEnabledChanged(int channel, bool enabled) override;
  void ChannelSelected(int channel) override;
  void SwitchOffRefused() override;
  // Resizes the grid to its cells and tells the layout about a new hint.
  void TakeCellsSize();
  void Rearrange();

  int FMouseCol = -1;
  int FMouseRow = -1;
  bool FFitting = false;
  QSize FLastHint;
  TOnChannelEnabled FOnChannelEnabled;
  TOnChannelEnabled FOnPersistEnabled;
  TOnChannelEnabled FOnChannelSelected;
  std::function<void()> FOnDimChanged;
};

// The two linear combinations: a horizontal row of two circles at first. At
// most two entries; coAuto means horizontal. A mask of 0 hides the grid.
class TQZ_LinCombs : public TQZ_Channels {
  Q_OBJECT

 public:
  explicit TQZ_LinCombs(QWidget* parent = nullptr);

  void SetMaxChannels(int v) override;
  void SetOrientation(TQZ_ChannelOrientation o) override;

 protected:
  void AdjustFontSize() override;
  void DrawCell(QPainter& p, const QRect& r, int channel, bool selected) override;
  void CellsFitted() override;

 private:
  // Set while the grid is hidden for its empty mask, so that only that hide is undone.
  bool FHiddenByMask = false;
};
