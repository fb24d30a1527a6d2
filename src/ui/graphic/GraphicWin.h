#pragma once
// The graphic window: the values of one counter session, or of two at once,
// as sweep traces in a plot: phase difference, absolute or relative frequency
// offset. Every display tick it reads what arrived since the last one,
// converts it by each channel's scale and draws only the new columns; with two
// sessions it starts both at a common time and resamples the second onto the
// first session's columns. Persistence images keep every row a channel ever
// touched, per channel, as bit columns.
//
// Besides the sweep the window helps reading the traces: "Fit" scales and
// centres the shown channels on what the columns show (once by itself in a
// new window, or all the time with "Auto"), the wheel steps the range, a
// vertical drag pans, a horizontal drag (Shift+wheel, arrow keys) scrolls
// back through the history, "Freeze" stops the display, the mouse shows the
// values of the column under it, a legend gives last value, mean and spread,
// and with many samples per pixel column each column shows their min/max band
// with the mean line. Every drawn column is kept per channel in raw values
// (the column store), so that a new scale, a frozen view or a scroll-back
// draws again what was shown even when the history ring has moved on.
//
// Threads: UI thread only; the data managements guard their histories.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/QZ_CommonTypes.h"
#include "ui/child/ChildWin.h"
#include "ui/graphic/GraphView.h"
#include "ui/graphic/GraphicLogic.h"

class QAction;
class QKeyEvent;
class QLabel;
class QToolButton;
class QWidget;
struct TPlotMouse;
struct TReadOutLine;
struct TLegendRow;
class TQZ_Plot;
class TVEL_DataManagement;

// The main window's graph commands, shown as the bottom bar's buttons (the
// menu and the buttons are one command each); null ones are left out.
struct TGraphActions {
  QAction* Clear = nullptr;
  QAction* Persist = nullptr;
  QAction* RangeDownTen = nullptr;  // "Range - -"
  QAction* RangeDown = nullptr;
  QAction* RangeUp = nullptr;
  QAction* RangeUpTen = nullptr;  // "Range ++"
};

class TGraphicChild : public TMDIChild {
  Q_OBJECT

 public:
  TGraphicChild(TChildHost* host, int tag, TSessionItem* session, const TGraphActions& actions = {},
                QWidget* parent = nullptr);
  ~TGraphicChild() override;

  void SetGraphicMode(TGraphicMode mode);
  void SetGraphicModeRight(TGraphicMode mode);
  TGraphicMode GraphicMode() const { return FGraphInfo[0].GraphicMode; }
  TGraphicMode GraphicModeRight() const { return FGraphInfo[1].GraphicMode; }
  void SetIntervalMs(int ms);

  void SetSecondSession(TSessionItem* value) override;
  void ChannelCount() override;
  void ChannelCount2nd() override;
  void DataReset() override;
  void PhaseDiffResetted();
  void ReadSettings(TAppSettings& settings, const std::string& prefix) override;
  void SaveSettings(TAppSettings& settings, const std::string& prefix) override;
  void SetInactiveChild() override;
  void SetActiveChildShown() override;
  void UpdateCaption() override;
  void UpdateDisplay(const TMessageList* messages) override;
  void UpdateOptions(int what) override;
  void UpdateSession(int base) override;

  void ChannelEnable(int channel, bool value);
  void PersistEnable(int channel, bool value);
  // base 1 or 2; channel -1 for all of the base.
  void ClearPersistBuffer(int base, int channel);
  void ClearGraph();
  // "Center": a counter session's channels centre on the mean of what the
  // graph shows (on the next values while it shows none); others open the dialog.
  void Center();
  // The centre dialog.
  void DoCenter();
  // The caption of the current base alone: "[A] Phase Difference".
  std::string ActiveSessionCaption() const;
  void DoRange(int diff, int faktor);
  // Redraws everything from the history (scales, selection, size changed).
  void FullRedraw();

  // Scale and centre of every shown channel of the current base from the
  // values the columns show; the range steps go on from the fitted step.
  void Fit();
  // Fits again whenever a shown trace leaves the plot or uses only a small
  // part of it.
  void SetAutoFit(bool value);
  bool AutoFit() const { return FAutoFit; }

  // Scroll-back through the kept columns and the history: columns > 0 older,
  // < 0 newer. Scrolling back holds the view; back at the newest (and not
  // frozen) the window is live again.
  void ScrollBack(int columns);
  void GoLive();
  bool IsLive() const { return !FHeld.Active; }
  int ScrolledBack() const { return FScroll; }
  // The display stops (sessions, recording and logging go on); unfreezing
  // returns to the live view.
  void SetFrozen(bool value);
  bool Frozen() const { return FFrozen; }

  void SetLegendShown(bool value);
  bool LegendShown() const { return FLegendShown; }
  // The legend's rows as last given to the plot (empty while hidden).
  const std::vector<TLegendRow>& LegendRows() const { return FLegendRows; }
  void RefreshLegend();

  // Samples per pixel column, 1 ... 1000; above 1 each column shows the
  // min/max band of its samples and their mean. Two sessions draw 1.
  void SetSamplesPerColumn(int n);
  int SamplesPerColumn() const { return FSamplesPerColumn; }
  // The steps of "[" and "]".
  static int NextSamplesPerColumn(int n, int direction);
  // A new window's choice: one column covers at least 10 ms.
  static int DefaultSamplesPerColumn(int intervalMs);

  // The read-out of data column `column` (as the mouse shows it); -1 clears.
  void ShowReadOut(int column);
  const std::vector<TReadOutLine>& ReadOutLines() const { return FReadOutLines; }

  // ".png", ".svg" or ".csv" by the file's extension; an error text or empty.
  std::string ExportTo(const std::string& file);
  // Asks for a file (PNG, SVG or CSV) starting in `folder` and exports there;
  // a failure is shown. The file written, or empty.
  std::string ExportDialog(const QString& folder = QString());
  // The visible span as CSV text (time, one column per shown channel).
  std::string VisibleCsv() const;
  void CopyToClipboard();

  // What the plot reports of the mouse.
  void OnPlotMouse(const TPlotMouse& m);

  const TQZ_Plot& Plot() const { return *FPlot; }
  const TGraphInfo& GraphInfo(int base) const { return FGraphInfo[base == 2 ? 1 : 0]; }
  int DataX(int base) const { return FDataX[base == 2 ? 1 : 0]; }
  int PlotX(int base) const { return FPlotX[base == 2 ? 1 : 0]; }
  int AnzX() const { return FanzX; }
  int BaseIndex() const { return FBaseIndex; }
  // The display tick's refusal or start text of the last common start.
  const std::string& LastStartText() const { return FLastStartText; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  // Space freeze; Left, Right, PageUp, PageDown scroll; End live; L legend;
  // F fit; "[" and "]" samples per column; Ctrl+C the image to the clipboard.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  struct TPersistInfo {
    std::array<std::unique_ptr<TPersistImage>, kGraphicScaleCount> PersistBuffer;
    std::array<int, kGraphicScaleCount> PersistOldY{};
  };
  // A band with Count < 0: nothing kept there.
  using TBands = std::vector<TColumnBand>;
  // What every plot column of a base shows, per channel, in raw values.
  struct TColumnStore {
    std::vector<uint8_t> Stored;  // per plot column
    std::array<TBands, kGraphicScaleCount> Bands;
  };
  // The held view (frozen or scrolled back): the columns in time order.
  struct THeldView {
    bool Active = false;
    int Columns = 0;
    // Plot column after the newest in the sweep's own place; once scrolled
    // (Chronological) the newest shown column is at the right edge.
    int Anchor = 0;
    bool Chronological = false;
    // Columns the sweep showed when the view was held.
    int SweepColumns = 0;
    int SamplesPerColumn = 1;
    double NewestEpoch = 0;
    std::array<std::array<TBands, kGraphicScaleCount>, 2> Bands;
  };
  // One visible column: plot column, age in columns (0 newest), and where
  // its bands lie (plot column of the store, or index of the held view).
  struct TViewColumn {
    int Column = 0;
    int Age = 0;
    int Source = 0;
  };

  std::string GraphicTag() const;
  // Base b's part of the caption; empty without its session.
  std::string BaseCaption(int b) const;
  TVEL_DataManagement* Dm(int b) const;
  bool HasSecond() const { return SecondSession() != nullptr; }
  int IntervalOf(int b) const;
  void SetUnitsPerDiv(int b, double value);
  void SetYStrings();
  void SelectFirstEnabled(int b);
  void UpdateLabels();
  void CheckPersistBuffer(int b);
  void ClearPersistIntern(int b, int channel);
  void SetCommonStartPosition();
  // Reads `n` values of channel k (1..26) of base b from data position x.
  void ReadValues(int b, int k, int x, int n, std::vector<double>& out) const;
  bool ChannelShown(int b, int k) const;
  // Draws base b's persist images and traces over `drawn` columns from plot
  // column `plotX`, reading `read` values from data position `dataX`.
  void DrawBase(int b, int dataX, int read, int plotX, int drawn, bool mapped, bool setCenter);
  void OnPlotRedraw();

  // Column store: samples per column of the store, kept channels, refill.
  int StoreSamplesPerColumn() const { return HasSecond() ? 1 : FSamplesPerColumn; }
  bool ChannelKept(int b, int k) const;
  void InvalidateStore() { FStoreValid = false; }
  void ClearStore();
  void EnsureStore();
  // Puts the bands into base b's store from plot column plotX on.
  void StoreBands(int b, int k, int plotX, std::span<const TColumnBand> bands);
  // Draws base b's kept columns [startCol, startCol + count) (wrapping), the
  // persist images included.
  void DrawStoreRange(int b, int startCol, int count);
  // Draws one run of bands of channel k from plot column startCol: what 0
  // the mean line; 1 persist image (written and drawn) and band; 2 persist
  // image as it is and band; 3 the band alone.
  void DrawRun(int b, int k, int startCol, std::span<const TColumnBand> bands, int spc, int what);
  void DrawHeld();
  void Hold(bool chronological);
  // Visible columns of base b, oldest first.
  void ViewColumns(int b, std::vector<TViewColumn>& out) const;
  const TColumnBand* BandOf(int b, int k, const TViewColumn& c) const;
  int ViewSamplesPerColumn() const { return FHeld.Active ? FHeld.SamplesPerColumn : StoreSamplesPerColumn(); }
  double ViewNewestEpoch() const { return FHeld.Active ? FHeld.NewestEpoch : FNewestEpoch; }
  // The values of channel k of base b in `view` (ViewColumns of b): means of
  // the columns; with several samples per column also their mins and maxes
  // when `withBands`.
  void VisibleValues(int b, int k, std::span<const TViewColumn> view, bool withBands,
                     std::vector<double>& out) const;
  // Channel k's colour on base b.
  TColor ChannelColorOf(int b, int k) const;
  std::string ChannelNameOf(int b, int k) const;
  // A value of base b in the plot's unit with prefix, e.g. "123.4 ps".
  std::string ValueText(int b, double v) const;
  void ApplyFit(int b, bool onlyIfNeeded);
  void AfterLiveTick();
  // The plot's time axis: milliseconds per column, and where a scrolled-back span ends.
  void SyncPlotInterval();
  void UpdateButtons();

  TQZ_Plot* FPlot;
  QWidget* FRightPanel;
  QWidget* FColorPanel2;
  QLabel* FLabel1;
  QLabel* FLabel2;
  std::array<TGraphInfo, 2> FGraphInfo;
  std::array<TPersistInfo, 2> FPersistInfo;
  std::array<int, 2> FDataX{-1, -1};
  std::array<int, 2> FPlotX{0, 0};
  int FBaseIndex = 1;
  int FanzX = 0;
  bool FGraphCleared = true;
  bool FinternalCall = false;
  bool FCheckSerialNumbers = true;
  int FSerialWaitTicks = 0;
  bool FSameTimestampsNeeded = false;
  bool FSameTimeCountNeeded = false;
  int FMaxPixelX = 1920;
  int FMaxPixelY = 1080;
  int FMitte = 540;
  int FIntervalMs = 1000;
  TResampler FResampler;
  std::string FLastStartText;
  // Reused every tick.
  std::vector<double> FResultArray;
  std::vector<double> FMapped;
  std::vector<double> FPixels;
  std::vector<double> FPixels2;
  std::vector<double> FPixels3;
  TBands FBands;
  TBands FRun;
  // Reused by the fit, the legend and "Center" (Auto fits on every tick).
  std::vector<TViewColumn> FView;
  std::vector<int> FFitChannels;
  std::vector<std::vector<double>> FFitValues;
  std::vector<std::span<const double>> FFitSpans;
  std::vector<double> FLegendValues;

  std::array<TColumnStore, 2> FStore;
  bool FStoreValid = false;
  int FStoreSpc = 1;
  THeldView FHeld;
  int FScroll = 0;
  bool FFrozen = false;
  bool FDrawToPlot = true;
  bool FAutoFit = false;
  // A new window fits as soon as it has some values, and keeps the traces in
  // the plot until its first sweep is full.
  bool FFitPending = true;
  bool FFirstFitDone = false;
  bool FLegendShown = false;
  int FSamplesPerColumn = 1;
  bool FSamplesChosen = false;
  int FLegendTick = 0;
  double FNewestEpoch = 0;
  std::vector<TLegendRow> FLegendRows;
  std::vector<TReadOutLine> FReadOutLines;
  int FReadOutColumn = -1;
  // Drag on the plot: 0 undecided, 1 pan, 2 scroll.
  int FDragMode = 0;
  int FDragScroll = 0;
  int FDragLastDY = 0;
  QToolButton* FAutoButton = nullptr;
  QToolButton* FFreezeButton = nullptr;
  QToolButton* FLiveButton = nullptr;
  QToolButton* FLegendButton = nullptr;
};
