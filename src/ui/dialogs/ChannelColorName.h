#pragma once
// "[<letter>] Channel Color and Name": the modal dialog in which the user
// gives a session's channels their colours and names. A list with one row
// per transmitted channel (number on the channel's colour, name), and a box
// of the 24 default channel colours: a click on a colour gives it to the
// channel of the selected row at once; edited names reach the record only
// with "Ok". The main window reads Data() after "Ok".
//
// Made once and filled before each use. Threads: UI thread only.

#include <QDialog>

#include "foundation/QZ_CommonTypes.h"

class QLabel;
class QPushButton;
class QTableWidget;
class TColorStrip;
class TQZ_Channels;

class TFormChannelColorName : public QDialog {
  Q_OBJECT

 public:
  explicit TFormChannelColorName(QWidget* parent = nullptr);

  // One row per channel; taken by the next InitChannels.
  void SetTransmittedChannels(int n);
  void SetSessionChar(char c);
  void SetSessionColor(TColor c);
  // Copies the record and selects the first row.
  void InitChannels(const TQZ_ChannelData& data);
  // The edited record (names taken over only by Ok).
  const TQZ_ChannelData& Data() const { return FData; }
  bool ChannelNameChanged() const { return FChannelNameChanged; }

  // Row of the selected cell, 1-based.
  int SelectedRow() const { return FGridSelectedRow; }
  // "Ok": takes the names over and closes.
  void OkBtnClick();

  // Background of the selected row, as the system's inactive caption gradient.
  static constexpr TColor kSelectedRowColor = 0xF2E4D7;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void SelectRow(int row);
  void ColorClicked(int cell);

  TColorStrip* ColorPanel = nullptr;
  QTableWidget* Grid = nullptr;
  QLabel* LabelColor = nullptr;
  TQZ_Channels* ColorBox = nullptr;
  QPushButton* OkBtn = nullptr;

  TQZ_ChannelData FData;
  int FTransmittedChannels = QZ_MaxChannels;
  int FGridSelectedRow = 1;
  bool FChannelNameChanged = false;
};
