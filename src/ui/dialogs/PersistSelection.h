#pragma once
// "Channel Selection": the modal dialog in which the user switches the
// channels of the active graphic window on and off, marks them for
// persistence and empties their persist images. Three pages, each with a
// channel grid and, when the window shows them, the two linear combinations
// below it. Every change is handed to the main window at once through the
// callbacks, so the window follows while the dialog is open.
//
// Entries are numbered 1..24 for the channels and 25, 26 for the linear
// combinations 1 and 2. The pages keep each other current: the persist page
// can only mark entries switched on on the channel page, and a cell on the
// clear page is on exactly when its entry has an active persist mark.
//
// While no entry is switched on "Ok" is disabled and the dialog refuses to
// close (Escape, the window's close button) with a beep.
//
// Made once and filled before each use. Threads: UI thread only.

#include <QDialog>

#include <cstdint>
#include <functional>

#include "foundation/QZ_CommonTypes.h"

class QLabel;
class QPushButton;
class QTabWidget;
class TColorStrip;
class TQZ_Channels;
class TQZ_LinCombs;

class TFormPersistSelection : public QDialog {
  Q_OBJECT

 public:
  enum TPage { pgChannelOnOff = 0, pgPersistOnOff = 1, pgClearPersist = 2 };
  // channel 1..24; 25, 26: linear combinations 1, 2
  using TOnSwitch = std::function<void(int channel, bool value)>;
  using TOnClear = std::function<void(int channel)>;

  // Entry numbers of the linear combinations follow the 24 channels.
  static constexpr int kFirstLinComb = QZ_MaxChannels + 1;

  explicit TFormPersistSelection(QWidget* parent = nullptr);

  void SetTransmittedChannels(int n);
  // Hides the linear combinations; InitLinCombs brings them back.
  void InitChannels(const TQZ_ChannelData& data);
  // Only when the window shows linear combinations; mask: bit i-1 shows entry i.
  void InitLinCombs(const TQZ_ChannelData& data, uint32_t mask);
  void SetPage(TPage page);
  TPage Page() const;
  void SetSessionColor(TColor c);
  void SetChildCaption(const QString& caption);
  void SetOnChannelEnable(TOnSwitch h) { FOnChannelEnable = std::move(h); }
  void SetOnPersistEnable(TOnSwitch h) { FOnPersistEnable = std::move(h); }
  void SetOnPersistClear(TOnClear h) { FOnPersistClear = std::move(h); }
  bool OkEnabled() const;

  // "All" and "None" on the shown page.
  void AllClick();
  void NoneClick();

  // The grids of a page, for the main window's tests and ours.
  TQZ_Channels* ChannelGrid(TPage page) const { return FPages[page].Channels; }
  TQZ_LinCombs* LinCombGrid(TPage page) const { return FPages[page].LinCombs; }

  // Refused with a beep while no entry is switched on.
  void done(int r) override;

 private:
  struct TPageGrids {
    TQZ_Channels* Channels = nullptr;
    TQZ_LinCombs* LinCombs = nullptr;
  };

  void BuildWidgets();
  // The grid of the page that holds entry e (channel or linear combination).
  TQZ_Channels* GridOf(TPage page, int entry) const;
  static int Local(int entry) { return entry >= kFirstLinComb ? entry - QZ_MaxChannels : entry; }
  // Entries the window shows: transmitted channels, and visible linear combinations.
  bool EntryShown(int entry) const;
  void ChannelToggled(int entry, bool value);
  void PersistToggled(int entry, bool value);
  void ClearToggled(int entry, bool value);
  // The clear page's cell of the entry, switched without calling anyone.
  void SetClearCell(int entry, bool on);
  // "Ok" enabled while an entry is switched on.
  void UpdateOkState();

  TColorStrip* ColorPanel = nullptr;
  QLabel* LabelChildCaption = nullptr;
  QTabWidget* FTabs = nullptr;
  TPageGrids FPages[3];
  QPushButton* OkBtn = nullptr;

  bool FLinCombsShown = false;
  bool FInternalCall = false;
  TOnSwitch FOnChannelEnable;
  TOnSwitch FOnPersistEnable;
  TOnClear FOnPersistClear;
};
