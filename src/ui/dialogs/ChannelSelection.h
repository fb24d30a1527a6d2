#pragma once
// "Display Channel Selection": the modal dialog in which the user switches
// the channels of the active text window on and off. Every change is handed
// to the main window at once, so the window follows while the dialog is open.
// The grid shows its own colours and names; only the enabled flags come from
// the window.
//
// While no channel is switched on "Ok" is disabled and the dialog refuses to
// close (Escape, the window's close button) with a beep.
//
// Made once and filled before each use. Threads: UI thread only.

#include <QDialog>

#include <functional>

#include "foundation/QZ_CommonTypes.h"

class QLabel;
class QPushButton;
class TColorStrip;
class TQZ_Channels;

class TFormChannelSelection : public QDialog {
  Q_OBJECT

 public:
  using TOnSwitch = std::function<void(int channel, bool value)>;

  explicit TFormChannelSelection(QWidget* parent = nullptr);

  void SetTransmittedChannels(int n);
  // Takes the enabled flags of the transmitted channels only.
  void InitChannels(const TQZ_ChannelData& data);
  void SetSessionColor(TColor c);
  void SetChildCaption(const QString& caption);
  void SetOnChannelEnable(TOnSwitch h) { FOnChannelEnable = std::move(h); }
  bool OkEnabled() const;

  void AllClick();
  void NoneClick();
  TQZ_Channels* Grid() const { return qzChannels; }

  // Refused with a beep while no channel is switched on.
  void done(int r) override;

 private:
  void ChannelToggled(int channel, bool value);
  // "Ok" enabled while an entry is switched on.
  void UpdateOkState();

  TColorStrip* ColorPanel = nullptr;
  QLabel* LabelChildCaption = nullptr;
  TQZ_Channels* qzChannels = nullptr;
  QPushButton* OkBtn = nullptr;
  TOnSwitch FOnChannelEnable;
};
