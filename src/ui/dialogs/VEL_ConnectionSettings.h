#pragma once
// "VEL Connection Settings": the modal dialog in which the user chooses what
// a session connects to (device type, way of connection, address, port, file
// or device, user id, transmitted channels, colour and name). Its result is
// a connection string; the dialog opens nothing itself. The main window
// makes it at its first use and keeps it with its entries between uses; it
// hands in a session's values with SetOpenParams and reads the results back.
//
// Typed addresses and ports are checked key by key and when the field is
// left: a refused key or entry beeps (::Beep), is logged and keeps the field
// red; leaving an invalid field puts the focus back (Cancel excepted).
//
// Threads: UI thread only.

#include <QDialog>

#include <cstdint>
#include <string>

#include "foundation/QZ_CommonTypes.h"
#include "sensors/LabJack_Device.h"
#include "ui/dialogs/ConnectionChoice.h"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class TAppSettings;

class TFormConnectionSettings : public QDialog {
  Q_OBJECT

 public:
  // Reads the stored entries (and fills the device lists) at once, logging under logId.
  TFormConnectionSettings(TAppSettings& settings, int logId, QWidget* parent = nullptr);
  ~TFormConnectionSettings() override;

  int LogId;

  // A session's values: its connection string (with " USERID=<n>"), type of
  // connection, colour, name and session type.
  void SetOpenParams(const std::string& aOpenString, int aConnectionType, TColor aColor,
                     const std::string& friendly, int aSessionType);

  // The connection string of the entries; empty while something is missing.
  std::string OpenString() const;
  // What is chosen, or what is missing.
  std::string PortDisplayString() const;
  std::string FriendlyName() const;
  void SetFriendlyName(const std::string& name);
  // Transmitted channels: 0 = all, n = channels 1..n.
  int Channels() const;
  void SetChannels(int n);
  int SessionType() const;
  // Ignored (logged) for the analogue-input box while its library is missing.
  void SetSessionType(int type);
  int ConnectionType() const { return FConnectionType; }
  void SetConnectionType(int type);
  TColor Color() const { return FColor; }
  void SetColor(TColor color);
  bool ClearDeviceBuffer() const;
  void SetClearDeviceBuffer(bool on);
  const std::string& ErrorMessage() const { return FErrorMessage; }

  // Lists the devices again (as dropping a list down does).
  void FillUsbCombo();
  void FillSerialCombo();
  // "Refresh": searches the analogue-input boxes again.
  void RefreshBtnClick();
  // "Ok": closes with Accepted, or tells what is missing and stays open.
  void OkBtnClick();
  // Whether the type has a button the user can see.
  bool ConnectionTypeOffered(int type) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FormCreate();
  void BuildWidgets();
  void ConnectionTypeClick(int type);
  void ComboSessionChange(int index);
  void rbDemoClick();
  void BrowseBtnClick();
  void EnumerateLabJack();
  void FillLabJackIPCombo();
  void FillLabJackUsbCombo();
  // The joined device names of `kind`; an error is shown and logged, an empty list logged as noneFound.
  std::string EnumerateDevices(uint32_t kind, const char* noneFound);
  void FillComboWith(QComboBox* combo, const std::string& list, const std::string& stored);
  void SelectStored(QComboBox* combo, const std::string& stored);
  TConnectionEntries Entries() const;
  // Key handling of the three checked fields; true when the key is taken.
  bool FieldKey(QLineEdit* edit, TEntryField field, QKeyEvent* key);
  // Leaving a checked field; false when it stays (invalid).
  bool FieldExit(QLineEdit* edit);
  bool AcceptRemoteIP(const char* where);
  bool AcceptLocalDataPort(const char* where, bool emptyOk);
  bool AcceptServerEntry(const char* where);
  void SetFieldRed(QLineEdit* edit, bool red);
  void Refuse(const std::string& line);
  void UpdateColorBox();
  void UpdateArchiveControls();
  void FocusChanged(QWidget* old, QWidget* now);

  TAppSettings& FSettings;
  std::string FRemoteServerIP;
  std::string FRemoteServerPort;
  int FConnectionType = ctUsb;
  TLabJackInfo FLabJackInfo;
  bool FLabJackListed = false;
  std::string FErrorMessage;
  TColor FColor = 0x00FFFF00;
  bool FCanOffered = false;
  int FSessionTypeShown = -1;  // the type the controls are set up for

  QComboBox* comboSession = nullptr;
  QGroupBox* FTypeGroup = nullptr;
  QButtonGroup* FTypeButtons = nullptr;
  QStackedWidget* FPages = nullptr;
  QComboBox* comboUsb = nullptr;
  QPushButton* RefreshBtn = nullptr;
  QComboBox* comboSerial = nullptr;
  QLabel* FRemoteIPLabel = nullptr;
  QLineEdit* RemoteIP = nullptr;
  QLabel* FLocalDataPortLabel = nullptr;
  QLineEdit* LocalDataPort = nullptr;
  QComboBox* comboIP = nullptr;
  QLabel* FServerCaption = nullptr;
  QLineEdit* RemoteServerIPPort = nullptr;
  QGroupBox* FArchivePeriod = nullptr;
  QDateTimeEdit* FArchiveStart = nullptr;
  QCheckBox* FArchiveEndOn = nullptr;
  QDateTimeEdit* FArchiveEnd = nullptr;
  QLineEdit* LocalFilename = nullptr;
  QCheckBox* FileLoop = nullptr;
  QPushButton* BrowseBtn = nullptr;
  QComboBox* comboCanNode = nullptr;
  QComboBox* comboCanChannel = nullptr;
  QRadioButton* rbNone = nullptr;
  QRadioButton* rbDemo = nullptr;
  QComboBox* comboUserId = nullptr;
  QComboBox* comboChannels = nullptr;
  QComboBox* ColorBox = nullptr;
  QLineEdit* FriendlyNameEdit = nullptr;
  QCheckBox* ClearBuffer = nullptr;
  QPushButton* OkBtn = nullptr;
  QPushButton* CancelBtn = nullptr;
  bool FInExit = false;
};
