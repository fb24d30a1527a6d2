#pragma once
// The digital-input window (view kind 9): the 32 inputs of each digital-input
// board (up to four) of a counter session as lamps that latch changes until
// they are clicked. One panel per board, stacked (horizontal lamp rows) or
// side by side (vertical rows with the input names). Its bottom bar, shown
// while the window is active, has "Change Orientation", "Show More" /
// "Show Less", "Clear All" and the colour legend.
//
// The window keeps its own copy of the session's board names and remembers
// the switched-off inputs of each board under "View_<n>_FDI<k>_Inactive".
//
// Threads: UI thread only; the board words are read on the display timer.

#include <array>
#include <cstdint>
#include <string>

#include "foundation/QZ_CommonTypes.h"
#include "ui/child/ChildWin.h"

class QAbstractButton;
class QBoxLayout;
class QEvent;
class TFDIPanel;

class TFDIChild : public TMDIChild {
  Q_OBJECT

 public:
  static constexpr int kViewKind = 9;
  static constexpr int kBoards = 4;

  // `session` should be a counter session; any other shows no board.
  TFDIChild(TChildHost* host, int tag, TSessionItem* session, QWidget* parent = nullptr);

  // The session's board count changed: new boards get their panels.
  void FDICount() override;
  // Every tick: each board's word goes to its panel.
  void UpdateDisplay(const TMessageList* messages) override;
  // Hands the switched-off inputs to the session and takes its names back.
  void UpdateSession(int base) override;
  void SetInactiveChild() override;
  void ReadSettings(TAppSettings& settings, const std::string& prefix) override;
  void SaveSettings(TAppSettings& settings, const std::string& prefix) override;

  // The bottom bar's commands.
  void ChangeOrientation();
  void ToggleShowAllSignals();
  void ClearAll();

  int BoardCount() const { return FBoardCount; }
  bool Horizontal() const { return FHorizontal; }
  bool ShowAllSignals() const { return FShowAllSignals; }
  // Board k = 1 ... 4.
  TFDIPanel* Panel(int k) const;
  bool PanelShown(int k) const;
  const TFDIData& PanelData(int k) const;
  QWidget* ClientArea() const { return FClientArea; }
  QWidget* BottomBar() const { return FBottomPanel; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::string FDITag() const;  // "TFDIChild[<tag>]"
  void SetHorizontal(bool on);
  void ApplyConstraints();
  void ArrangePanels();
  // One row for the bar where it fits, else the legend below the buttons.
  void FitBottomBar();
  int ShownPanels() const;
  // The switched-off inputs of board k: the panel's while it is shown.
  uint32_t BoardMask(int k) const;

  std::array<TFDIPanel*, kBoards> FPanelArray{};
  std::array<TFDIData, kBoards> FPanelData;
  int FBoardCount = 0;
  bool FShowAllSignals = false;
  bool FHorizontal = true;
  QWidget* FClientArea;
  bool FInternalCall = false;
  QAbstractButton* FShowMoreButton = nullptr;
  QBoxLayout* FBarLayout = nullptr;
  QWidget* FBarButtons = nullptr;
  QWidget* FBarLegend = nullptr;
};
