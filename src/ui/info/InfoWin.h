#pragma once
// The small info window of one session, docked at the right of the main
// window beside the MDI area (kept out of Tile and Cascade, never covered by
// a data window): the counter's mode, rate and scrambler as drop-downs and
// radio buttons, the log files with a check box each, and the buttons
// "Sync Enable", "Re-Center" and "Show all". A choice of the user is sent to
// the counter at once and its panel title turns red until the counter
// reports the new setting; the main window then calls SetMode, SetRateIndex
// or SetScramblerIndex, which select without sending. A sensor session shows the rate and log files only.
//
// It is a tool window, not a data window: it has no close button, refuses to
// be closed, and the main window deletes it with its session. The user may
// drag it to the left edge; its panels scroll when the edge is too low for
// all sessions' windows.
//
// Threads: UI thread only. The session is borrowed from the main window.

#include <QDockWidget>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "sessions/App_Sessions.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QScrollArea;
class TAppSettings;
class TQZSessionItem;
class TTwoColorButton;

// --- the window's pure logic --------------------------------------------------

// A rectangle in the window's client coordinates.
struct TInfoBox {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
  int Bottom() const { return Top + Height; }
  bool operator==(const TInfoBox&) const = default;
};

// What ReArrangePanels stacks; panels 1..4 at index 0..3.
struct TInfoArrangeInput {
  int ClientWidth = 0;
  int Padding = 0;
  bool DiagnosticVisible = false;
  int DiagnosticHeight = 0;
  std::array<bool, 4> PanelVisible{};
  std::array<int, 4> PanelHeight{};
  bool Buttons = false;  // counter sessions only
  int ButtonHeight = 0;
};

struct TInfoArrangement {
  TInfoBox Diagnostic;
  std::array<TInfoBox, 4> Panels{};
  TInfoBox SyncButton;
  TInfoBox ReCenterButton;
  TInfoBox ShowButton;
  int ClientHeight = 0;
};

// From the top padding down: the diagnostic panel, the visible panels in
// order, then "Sync Enable" beside "Re-Center" and "Show all" below them.
// Hidden items keep an empty box.
TInfoArrangement ArrangeInfoPanels(const TInfoArrangeInput& in);

// The rate indices a session allows, clamped to 0..13; empty when Last < First.
struct TRateSpan {
  int First = 0;
  int Last = -1;
  int Count() const { return Last >= First ? Last - First + 1 : 0; }
};
TRateSpan AllowedRateSpan(const TRange& rangeInterval);
// The rate drop-down's entry: the caption right-aligned in five characters
// ("  1ms", "   1s"), so the fixed-width list lines up on the unit.
std::string RateBoxCaption(int rateIndex);

// The log-files sub-panel: two check boxes a row, rows 4 px apart.
struct TLogBoxPlaces {
  std::vector<TInfoBox> Boxes;
  int Height = 0;  // of the sub-panel; 0 without boxes
};
TLogBoxPlaces PlaceLogBoxes(int count, int subPanelWidth, int boxHeight);

// --- the window -----------------------------------------------------------------

class TInfoChild : public QDockWidget {
  Q_OBJECT

 public:
  // Panel ids, also their tags and the numbers in the settings.
  static constexpr int kPanelMode = 1;
  static constexpr int kPanelRate = 2;
  static constexpr int kPanelScrambler = 3;
  static constexpr int kPanelLogFiles = 4;
  static constexpr int kPanelCount = 4;
  // Scrambler values as the counter reports them.
  static constexpr int kScramblerInUse = 3;
  // "Sync Enable" while waiting for the re-sync: light yellow.
  static constexpr TColor kSyncCheckedColor = 0x99FFFF;
  static constexpr int kClientWidth = 154;
  static constexpr int kClientHeight = 395;
  static constexpr int kPadding = 3;

  TInfoChild(TSessionItem* session, int logId, QWidget* parent = nullptr);
  ~TInfoChild() override;

  // The session's colour, names or kind changed: caption, background and panels.
  void UpdateSession();
  // What the counter reported: selected without sending, the title back to white.
  void SetMode(int value);
  void SetRateIndex(int value);
  // 0 off, 1 auto, 2 trim, 3 in use (then the other three are disabled).
  void SetScramblerIndex(int value);
  // Each display tick: the buffer amounts while the diagnostic panel shows.
  void UpdatePanel();
  // One check box per log definition d, checked by enabled(d); a click calls onToggle(d).
  void UpdateLogDefinitions(int count, std::function<bool(int)> enabled, std::function<void(int)> onToggle);
  // Panels 1 and 3 never show for a sensor session.
  void ShowPanel(int id, bool visible);
  bool PanelVisible(int id) const;
  void ShowDiagnostics(bool visible);
  bool DiagnosticsVisible() const;
  // The main window unchecks "Sync Enable" when the counter reports the re-sync.
  void SetSyncChecked(bool value);
  bool SyncChecked() const;
  // The panels shown, and the edge: a window saved in the left half of the
  // main window goes to the left edge, any other (or one never placed) to
  // the right.
  void ReadSettings(TAppSettings& settings, const std::string& prefix);
  void SaveSettings(TAppSettings& settings, const std::string& prefix);

  TSessionItem* Session() const { return FSession; }
  int LogId() const { return FLogId; }
  int AllPanelCount() const { return FAllPanelCount; }
  int ComboRateOffset() const { return FComboRateOffset; }

  // The controls, for tests and the main window.
  QComboBox* ModeBox() const { return FComboMode; }
  QComboBox* RateBox() const { return FComboRate; }
  // By the value SetScramblerIndex takes (0..3); null outside.
  QRadioButton* ScramblerButton(int value) const;
  TTwoColorButton* SyncButton() const { return FBtnSync; }
  QPushButton* ReCenterButton() const { return FBtnReCenter; }
  QPushButton* ShowButton() const { return FBtnShow; }
  QWidget* Panel(int id) const;
  QLabel* PanelTitle(int id) const;
  // Scrambler and log files only; null for the others.
  QLabel* CloseLabel(int id) const;
  QWidget* DiagnosticPanel() const { return FPanelDiagnostic; }
  QLabel* ReceiveAmountLabel() const { return FLabelReceive; }
  QLabel* TransmitAmountLabel() const { return FLabelTransmit; }
  // The check box of log definition d; null when there is none.
  QCheckBox* LogBox(int d) const;
  QWidget* Client() const { return FClient; }
  QScrollArea* ScrollArea() const { return FScroll; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void CreateChild();
  void CreatePanels();
  void FillRateBox();
  void ReArrangePanels();
  void SetTitlePending(int id, bool pending);
  bool PanelApplies(int id) const;
  void PanelClose(int id);
  void BtnShowClick();
  void ComboModeChange(int index);
  void ComboRateChange(int index);
  void ScramblerClick(int tag);
  void BtnSyncClick();
  void BtnReCenterClick();
  std::string Tag_() const;  // "TInfoChild[<index>]"

  TSessionItem* FSession;
  TQZSessionItem* FQZSession;
  int FLogId;
  int FAllPanelCount = kPanelCount;
  bool FInternalCall = false;
  int FComboRateOffset = 0;
  std::string FSettingsPrefix;
  int FShowTag = 0;  // 0 "Show all", 1 "Show less"

  QScrollArea* FScroll = nullptr;
  QWidget* FClient = nullptr;
  std::array<QWidget*, kPanelCount + 1> FPanels{};  // 1..4
  std::array<QLabel*, kPanelCount + 1> FTitles{};
  std::array<QLabel*, kPanelCount + 1> FCloseLabels{};
  QWidget* FPanelDiagnostic = nullptr;
  QLabel* FLabelReceive = nullptr;
  QLabel* FLabelTransmit = nullptr;
  QComboBox* FComboMode = nullptr;
  QComboBox* FComboRate = nullptr;
  std::array<QRadioButton*, 4> FScrambler{};  // by the counter's value 0..3
  QWidget* FLogSubPanel = nullptr;
  std::vector<QCheckBox*> FLogBoxes;
  std::function<void(int)> FOnLogToggle;
  TTwoColorButton* FBtnSync = nullptr;
  QPushButton* FBtnReCenter = nullptr;
  QPushButton* FBtnShow = nullptr;
};
