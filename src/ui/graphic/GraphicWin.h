#pragma once
// The graphic window: the values of one counter session, or of two at once,
// as sweep traces in a plot: phase difference, absolute or relative frequency
// offset. Every display tick it reads what arrived since the last one,
// converts it by each channel's scale and draws only the new columns; with two
// sessions it starts both at a common time and resamples the second onto the
// first session's columns. Persistence images keep every row a channel ever
// touched, per channel, as bit columns.
//
// Threads: UI thread only; the data managements guard their histories.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "ui/child/ChildWin.h"
#include "ui/graphic/GraphicLogic.h"

class QAction;
class QLabel;
class QWidget;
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
  // "Center": counter sessions take their present values as the centre line.
  void Center();
  // The centre dialog.
  void DoCenter();
  // The caption of the current base alone: "[A] Phase Difference".
  std::string ActiveSessionCaption() const;
  void DoRange(int diff, int faktor);
  // Redraws everything from the history (scales, selection, size changed).
  void FullRedraw();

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

 private:
  struct TPersistInfo {
    std::array<std::unique_ptr<TPersistImage>, kGraphicScaleCount> PersistBuffer;
    std::array<int, kGraphicScaleCount> PersistOldY{};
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
};
