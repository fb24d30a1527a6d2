#pragma once
// The lamps of the digital-input window. TSignalPanel shows the inputs of one
// board as a row of rounded squares (TSignalShape paints one) that latch
// changes until clicked; TFDIPanel puts the row beside a strip with the input
// numbers (horizontal) or numbers and names (vertical). The states and the
// arithmetic are TSignalStates and LayoutSignals (ui/SignalStates).
//
// Threads: UI thread only.

#include <QImage>
#include <QRect>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/QZ_CommonTypes.h"
#include "ui/fdi/SignalStates.h"

class QLabel;
class QPainter;

enum TShapeType { stRoundSquare };

// One lamp, painted by its panel: the front square and the shadow behind it.
class TSignalShape {
 public:
  // `bounds` is the lamp's square; its side is the lamp size.
  void SetBounds(const QRect& bounds);
  void SetSignalState(TSignalState state) { FSignalState = state; }
  TSignalState SignalState() const { return FSignalState; }
  const QRect& Bounds() const { return FBounds; }
  void Paint(QPainter& p) const;

 private:
  QRect FBounds;
  int FOffset = 0;
  QRect FShape;        // front
  QRect FShadowShape;  // behind, moved by FOffset
  int FSignalSize = kSignalMinSize;
  TShapeType FShapeType = stRoundSquare;
  TSignalState FSignalState = ssLow;
};

class TSignalPanel : public QWidget {
  Q_OBJECT

 public:
  explicit TSignalPanel(QWidget* parent = nullptr);

  int Count() const { return FCount; }
  void SetCount(int n);
  bool Horizontal() const { return FHorizontal; }
  void SetHorizontal(bool on);

  // The board's word; repaints only when a lamp changed.
  void SetSignalLevels(uint32_t levels);
  uint32_t InactiveSignals() const { return FStates.InactiveSignals(); }
  void SetInactiveSignals(uint32_t mask);
  bool ShowAllSignals() const { return FStates.ShowAllSignals(); }
  void SetShowAllSignals(bool on);
  void ClearAll();
  // What a click on input i's lamp does.
  void ClickSignal(int i);
  TSignalState SignalState(int i) const { return FStates.State(i); }
  const TSignalStates& States() const { return FStates; }
  // The names are the lamps' tooltips.
  void SetNames(const std::array<std::string, kMaxSignals>& names) { FNames = names; }

  int SignalSize() const { return FSignalSize; }
  // The lamp row for a panel this long (width when horizontal, height when vertical).
  TSignalLayout LayoutFor(int length) const;
  const TSignalLayout& Layout() const { return FLayout; }
  // Where the lamp of input i is, in the panel; empty without a lamp.
  QRect SignalRect(int i) const;

  // Re-lays the lamps for the current length; tells the owner when they moved.
  void Relayout();
  // Called when the lamps moved or changed size: the owner re-aligns.
  void SetOnResizeNeeded(std::function<void()> handler) { FOnResizeNeeded = std::move(handler); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool event(QEvent* event) override;

 private:
  int Length() const { return FHorizontal ? width() : height(); }
  void TakeStates();

  int FCount = kMaxSignals;
  bool FHorizontal = true;
  bool FresizeNeeded = false;
  TShapeType FShapeType = stRoundSquare;
  std::array<TSignalShape, kMaxSignals> FSignals;
  std::array<QRect, 3> FTrenner;  // separators after inputs 8, 16, 24
  int FTrennerCount = 0;
  TSignalStates FStates;
  TSignalLayout FLayout;
  int FSignalSize = kSignalMinSize;
  bool FInternalCall = false;
  std::array<std::string, kMaxSignals> FNames;
  std::function<void()> FOnResizeNeeded;
};

// One board: the lamp row and a strip with the input numbers (and, when
// vertical, ": " and the names).
class TFDIPanel : public QWidget {
  Q_OBJECT

 public:
  explicit TFDIPanel(QWidget* parent = nullptr);

  TSignalPanel* SignalPanel() const { return FSignalPanel; }
  bool Horizontal() const { return FHorizontal; }
  void SetHorizontal(bool on);
  // Names and inactive mask of the board.
  void SetData(const TFDIData& data);
  // The board's data with the panel's current inactive mask.
  TFDIData Data() const;
  // The panel's size across for a length along (height when horizontal).
  int CrossSizeFor(int length) const;
  // Lays out the lamps and the strip for the panel's size now.
  void Realign() { PlaceChildren(); }
  // The strip as it was last drawn.
  const QImage& Bitmap() const { return FBitmap; }

  // Called when the panel needs another size across: the window re-aligns.
  void SetOnResizeNeeded(std::function<void()> handler) { FOnResizeNeeded = std::move(handler); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void PlaceChildren();
  void SignalLayoutChanged();
  void DrawStrip();
  void MeasureNames();

  QLabel* FPaintBox;
  QImage FBitmap;
  TSignalPanel* FSignalPanel;
  bool FHorizontal = true;
  bool FInternalCall = false;
  TFDIData FData;
  int FMaxNamePixel = 0;
  std::function<void()> FOnResizeNeeded;
};
