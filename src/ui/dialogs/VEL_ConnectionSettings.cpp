/*
 * Edits one session's connection: the device type in a combo, the connection type as radio
 * buttons, and a stacked page for each type's details, plus user ID, channels, colour and a
 * friendly name below. The constructor builds the widgets and then loads the last values from the
 * app settings; SetOpenParams can then overlay an existing session's open string. Entries()
 * gathers the widget state into a TConnectionEntries, from which the open and display strings are
 * made. The IP, port and server edits are checked key by key through the event filter and again
 * when focus leaves them; accepted values go to the settings at once. Ok checks the result, saves
 * the rest and accepts.
 */
#include "ui/dialogs/VEL_ConnectionSettings.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "devices/QZ_CanDevice.h"
#include "devices/QZ_LocalDevice.h"
#include "engine/QZ_ZMTQ_Routinen.h"
#include "foundation/App_Settings.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"
#include "foundation/VEL_Settings.h"
#include "ui/child/QtColors.h"
#include "ui/dialogs/DialogParts.h"

namespace {

constexpr const char* kCaption = "VEL Connection Settings";

// Pages, by the type they serve (Archive shares the server's page).
enum TPage : int { pgUsb, pgSerial, pgNetwork, pgServer, pgTestData, pgCan, pgNone };

// Maps a connection type to its index in FPages. The TPage order must match the order in which
// BuildWidgets adds the pages (USB, Serial, Network, Server, Test data, CAN, None). Archive shares
// the server page, and any type not listed falls to the USB page.
int PageOf(int type) {
  switch (type) {
    case ctSerial: return pgSerial;
    case ctNetwork: return pgNetwork;
    case ctServer:
    case ctArchive: return pgServer;
    case ctTestData: return pgTestData;
    case ctCan: return pgCan;
    case ctNone: return pgNone;
    default: return pgUsb;
  }
}

// The colour box's choices: the system's colours, then the session palette.
struct TNamedColor {
  const char* Name;
  TColor Color;
};
// Colours hold red in the low byte, as the colour handler packs them, so "Red" is 0x0000FF and
// "Blue" 0xFF0000. UpdateColorBox marks the entry equal to FColor; a colour not in this table gets
// an extra "Custom" item.
constexpr TNamedColor kColors[] = {
    {"Black", 0x000000},  {"Maroon", 0x000080},  {"Green", 0x008000}, {"Olive", 0x008080},
    {"Navy", 0x800000},   {"Purple", 0x800080},  {"Teal", 0x808000},  {"Gray", 0x808080},
    {"Silver", 0xC0C0C0}, {"Red", 0x0000FF},     {"Lime", 0x00FF00},  {"Yellow", 0x00FFFF},
    {"Blue", 0xFF0000},   {"Fuchsia", 0xFF00FF}, {"Aqua", 0xFFFF00},  {"White", 0xFFFFFF},
    {"Orange", 0x0080FF}, {"Pink", 0xFF80FF},    {"Sky", 0xFFC080},   {"Mint", 0x80FF80},
    {"Rose", 0xC0C0FF},
};
// Session defaults set by SetSessionType and rbDemoClick; each one equals a named entry in kColors
// (Aqua, Blue, Red), so the box shows a name rather than "Custom".
constexpr TColor kCounterColor = 0x00FFFF00;      // aqua
constexpr TColor kThermometerColor = 0x00FF0000;  // blue
constexpr TColor kDemoColor = 0x000000FF;         // red

// The border is drawn from 0 to 13 so that the 1-pixel outline falls inside the 14x14 pixmap.
QIcon Swatch(TColor c) {
  QPixmap p(14, 14);
  p.fill(ToQColor(c));
  QPainter painter(&p);
  painter.setPen(Qt::black);
  painter.drawRect(0, 0, 13, 13);
  return QIcon(p);
}

// Reads a setting and returns the fallback if GetValue throws, so a missing or unreadable key
// cannot stop the dialog from opening. The type of the fallback (int32_t, std::string, bool) picks
// which value type is read.
template <class T>
T Stored(TAppSettings& s, const std::string& key, T fallback) {
  try {
    return s.GetValue(key, fallback);
  } catch (const std::exception&) {
    return fallback;
  }
}

std::string Text(const QLineEdit* e) { return e->text().toStdString(); }

// A device list that lists the devices anew each time it is dropped down.
class TDropDownCombo : public QComboBox {
 public:
  // The callback runs before the popup opens, so the list the user sees is always the one just
  // enumerated.
  explicit TDropDownCombo(std::function<void()> onDropDown) : FOnDropDown(std::move(onDropDown)) {}
  void showPopup() override {
    FOnDropDown();
    QComboBox::showPopup();
  }

 private:
  std::function<void()> FOnDropDown;
};

// Used both to write the archive times in Entries and to parse them back in SetOpenParams, so both
// sides need the same format for a round trip.
QString ArchiveTimeFormat() { return QStringLiteral("yyyyMMdd_HHmmss"); }

}  // namespace

// BuildWidgets must run before FormCreate, because FormCreate reads and sets the widgets it
// creates.
TFormConnectionSettings::TFormConnectionSettings(TAppSettings& settings, int logId, QWidget* parent)
    : QDialog(parent), LogId(logId), FSettings(settings) {
  setObjectName(QStringLiteral("FormConnectionSettings"));
  setWindowTitle(QString::fromLatin1(kCaption));
  setModal(true);
  BuildWidgets();
  FormCreate();
}

// qApp's focusChanged is the only connection from qApp to this dialog in the code shown, so
// removing every qApp-to-this connection drops exactly that one.
TFormConnectionSettings::~TFormConnectionSettings() {
  // The focus moves while Qt takes the widgets down, after this part is gone.
  disconnect(qApp, nullptr, this, nullptr);
}

// Creates every widget and connects the signals. The type radio buttons use the connection-type
// constants as their ids, so FTypeButtons->button(type) and idClicked both work directly with
// types.
void TFormConnectionSettings::BuildWidgets() {
  auto* top = new QVBoxLayout(this);

  auto* sessionRow = new QHBoxLayout;
  sessionRow->addWidget(new QLabel(QStringLiteral("Device Type:")));
  comboSession = new QComboBox;
  comboSession->setObjectName(QStringLiteral("comboSession"));
  // The combo index is used as the session type; index 2 is the LabJack type, as FormCreate's
  // removal and log line show.
  for (const char* item : kSessionTypeItems) comboSession->addItem(QString::fromLatin1(item));
  sessionRow->addWidget(comboSession, 1);
  top->addLayout(sessionRow);

  auto* middle = new QHBoxLayout;
  FTypeGroup = new QGroupBox(QStringLiteral(" Connection Type: "));
  auto* typeLayout = new QVBoxLayout(FTypeGroup);
  FTypeButtons = new QButtonGroup(this);
  const std::pair<int, const char*> typeButtons[] = {{ctUsb, "USB"},         {ctSerial, "Serial"},
                                                 {ctNetwork, "Network"}, {ctServer, "Server"},
                                                 {ctTestData, "Test data"}, {ctCan, "CAN"},
                                                 {ctArchive, "Archive"}, {ctNone, "None / Demo"}};
  for (const auto& [type, text] : typeButtons) {
    auto* b = new QRadioButton(QString::fromLatin1(text));
    // The object name carries the type number, e.g. "rbType3" for the button whose id is 3.
    b->setObjectName(QStringLiteral("rbType%1").arg(type));
    FTypeButtons->addButton(b, type);
    typeLayout->addWidget(b);
  }
  typeLayout->addStretch();
  middle->addWidget(FTypeGroup);

  FPages = new QStackedWidget;
  // USB
  {
    auto* page = new QWidget;
    auto* l = new QVBoxLayout(page);
    l->addWidget(new QLabel(QStringLiteral("Connect to device via USB")));
    // A drop-down refills the list through FillUsbCombo, which switches to the LabJack list for
    // session type 2.
    comboUsb = new TDropDownCombo([this] { FillUsbCombo(); });
    comboUsb->setObjectName(QStringLiteral("comboUsb"));
    comboUsb->setMinimumContentsLength(24);
    l->addWidget(comboUsb);
    RefreshBtn = new QPushButton(QStringLiteral("Refresh"));
    RefreshBtn->setObjectName(QStringLiteral("RefreshBtn"));
    l->addWidget(RefreshBtn, 0, Qt::AlignLeft);
    l->addStretch();
    FPages->addWidget(page);
  }
  // Serial: the listed ports, or any terminal device typed in (a pseudo-terminal is never listed).
  {
    auto* page = new QWidget;
    auto* l = new QVBoxLayout(page);
    l->addWidget(new QLabel(QStringLiteral("Connect to Q+Z device via serial port")));
    comboSerial = new TDropDownCombo([this] { FillSerialCombo(); });
    comboSerial->setObjectName(QStringLiteral("comboSerial"));
    // Editable with NoInsert: a typed path stays as edit text and is never added as an item, and
    // FillSerialCombo keeps it over the stored port.
    comboSerial->setEditable(true);
    comboSerial->setInsertPolicy(QComboBox::NoInsert);
    comboSerial->setToolTip(QStringLiteral("A listed port, or the path of any terminal device (/dev/pts/3)"));
    l->addWidget(comboSerial);
    l->addStretch();
    FPages->addWidget(page);
  }
  // Network
  {
    auto* page = new QWidget;
    auto* l = new QFormLayout(page);
    FRemoteIPLabel = new QLabel(QStringLiteral("Device IP:"));
    RemoteIP = new QLineEdit;
    RemoteIP->setObjectName(QStringLiteral("RemoteIP"));
    l->addRow(FRemoteIPLabel, RemoteIP);
    // Shown only for session type 2, filled from the LabJack enumeration; the plain RemoteIP edit
    // is hidden for that type.
    comboIP = new QComboBox;
    comboIP->setObjectName(QStringLiteral("comboIP"));
    l->addRow(comboIP);
    FLocalDataPortLabel = new QLabel(QStringLiteral("Receive Data TCP Port:"));
    LocalDataPort = new QLineEdit;
    LocalDataPort->setObjectName(QStringLiteral("LocalDataPort"));
    LocalDataPort->setToolTip(
        QStringLiteral("TCP port number used for receiving data from network device: 0 -> system selects port number"));
    l->addRow(FLocalDataPortLabel, LocalDataPort);
    FPages->addWidget(page);
  }
  // Server and archive
  {
    auto* page = new QWidget;
    auto* l = new QVBoxLayout(page);
    FServerCaption = new QLabel(QStringLiteral("Connect to TCP server"));
    l->addWidget(FServerCaption);
    auto* row = new QFormLayout;
    RemoteServerIPPort = new QLineEdit;
    RemoteServerIPPort->setObjectName(QStringLiteral("RemoteServerIPPort"));
    RemoteServerIPPort->setPlaceholderText(QStringLiteral("127.0.0.1:5000"));
    row->addRow(QStringLiteral("Server IP and Port:"), RemoteServerIPPort);
    l->addLayout(row);
    // Visible only while the connection type is Archive; ConnectionTypeClick switches it.
    FArchivePeriod = new QGroupBox(QStringLiteral(" Archive period: "));
    auto* period = new QFormLayout(FArchivePeriod);
    FArchiveStart = new QDateTimeEdit;
    FArchiveStart->setObjectName(QStringLiteral("ArchiveStart"));
    // With a UTC time spec, the edits show and return UTC whatever the local zone is, which
    // matches the 'UTC' in the display format.
    FArchiveStart->setTimeSpec(Qt::UTC);
    FArchiveStart->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'"));
    FArchiveStart->setCalendarPopup(true);
    period->addRow(QStringLiteral("From:"), FArchiveStart);
    FArchiveEndOn = new QCheckBox(QStringLiteral("To:"));
    FArchiveEndOn->setObjectName(QStringLiteral("ArchiveEndOn"));
    FArchiveEndOn->setToolTip(QStringLiteral("Unchecked: the hour of the start"));
    FArchiveEnd = new QDateTimeEdit;
    FArchiveEnd->setObjectName(QStringLiteral("ArchiveEnd"));
    FArchiveEnd->setTimeSpec(Qt::UTC);
    FArchiveEnd->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'"));
    FArchiveEnd->setCalendarPopup(true);
    period->addRow(FArchiveEndOn, FArchiveEnd);
    l->addWidget(FArchivePeriod);
    l->addStretch();
    FPages->addWidget(page);
  }
  // Test data
  {
    auto* page = new QWidget;
    auto* l = new QVBoxLayout(page);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Filename:")));
    LocalFilename = new QLineEdit;
    LocalFilename->setObjectName(QStringLiteral("LocalFilename"));
    row->addWidget(LocalFilename, 1);
    BrowseBtn = new QPushButton(QStringLiteral("Browse"));
    BrowseBtn->setObjectName(QStringLiteral("BrowseBtn"));
    row->addWidget(BrowseBtn);
    l->addLayout(row);
    FileLoop = new QCheckBox(QStringLiteral("Loop for Ever"));
    FileLoop->setObjectName(QStringLiteral("FileLoop"));
    l->addWidget(FileLoop);
    l->addStretch();
    FPages->addWidget(page);
  }
  // CAN
  {
    auto* page = new QWidget;
    auto* l = new QFormLayout(page);
    comboCanNode = new QComboBox;
    comboCanNode->setObjectName(QStringLiteral("comboCanNode"));
    // Items 0 to F in hex; the item index equals the node number, which is how Entries reads
    // CanNode.
    for (int n = 0; n < 16; ++n) comboCanNode->addItem(QString::number(n, 16).toUpper());
    l->addRow(QStringLiteral("Node:"), comboCanNode);
    comboCanChannel = new QComboBox;
    comboCanChannel->setObjectName(QStringLiteral("comboCanChannel"));
    // The item index is the channel number, 0 to 3, read back as CanChannel.
    for (int n = 0; n < 4; ++n) comboCanChannel->addItem(QString::number(n));
    l->addRow(QStringLiteral("Channel:"), comboCanChannel);
    FPages->addWidget(page);
  }
  // None / Demo
  {
    auto* page = new QWidget;
    auto* l = new QVBoxLayout(page);
    rbNone = new QRadioButton(QStringLiteral("No Connection"));
    rbNone->setObjectName(QStringLiteral("rbNone"));
    rbDemo = new QRadioButton(QStringLiteral("Demo Data"));
    rbDemo->setObjectName(QStringLiteral("rbDemo"));
    l->addWidget(rbNone);
    l->addWidget(rbDemo);
    l->addStretch();
    FPages->addWidget(page);
  }
  middle->addWidget(FPages, 1);
  top->addLayout(middle);

  auto* below = new QFormLayout;
  comboUserId = new QComboBox;
  comboUserId->setObjectName(QStringLiteral("comboUserId"));
  // Index 0 is "Default" and indices 1 to 4 are the IDs; the index is what is stored and sent, and
  // FormCreate clamps the stored value to 0..4.
  comboUserId->addItems({QStringLiteral("Default"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
                         QStringLiteral("4")});
  below->addRow(QStringLiteral("User ID"), comboUserId);
  comboChannels = new QComboBox;
  comboChannels->setObjectName(QStringLiteral("comboChannels"));
  comboChannels->addItem(QStringLiteral("all"));
  comboChannels->addItem(QStringLiteral("#1"));
  // Index 0 is "all", index 1 "#1", and each later index n reads "#1..#n"; Channels() returns the
  // index itself.
  for (int n = 2; n < QZ_TransmitChannelsCount; ++n) comboChannels->addItem(QStringLiteral("#1..#%1").arg(n));
  below->addRow(QStringLiteral("Transmit Channels"), comboChannels);
  ColorBox = new QComboBox;
  ColorBox->setObjectName(QStringLiteral("ColorBox"));
  below->addRow(QStringLiteral("Color"), ColorBox);
  FriendlyNameEdit = new QLineEdit;
  FriendlyNameEdit->setObjectName(QStringLiteral("FriendlyName"));
  below->addRow(QStringLiteral(" FriendlyName: "), FriendlyNameEdit);
  ClearBuffer = new QCheckBox(QStringLiteral("Clear Device Buffer"));
  ClearBuffer->setObjectName(QStringLiteral("ClearBuffer"));
  below->addRow(ClearBuffer);
  top->addLayout(below);

  const TOkCancelRow buttons = OkCancelRow();
  OkBtn = buttons.Ok;
  CancelBtn = buttons.Cancel;
  top->addLayout(buttons.Row);

  // These three edits are filtered by eventFilter and checked again in FocusChanged. textEdited
  // fires only on user edits and not on setText, so a value filled in by code does not turn red; a
  // user edit shows red until it is accepted.
  for (QLineEdit* e : {RemoteIP, LocalDataPort, RemoteServerIPPort}) {
    e->installEventFilter(this);
    connect(e, &QLineEdit::textEdited, this, [this, e] { SetFieldRed(e, true); });
  }
  connect(FTypeButtons, &QButtonGroup::idClicked, this, [this](int id) { ConnectionTypeClick(id); });
  connect(comboSession, &QComboBox::activated, this, [this](int i) { ComboSessionChange(i); });
  connect(RefreshBtn, &QPushButton::clicked, this, [this] { RefreshBtnClick(); });
  connect(rbDemo, &QRadioButton::clicked, this, [this] { rbDemoClick(); });
  connect(BrowseBtn, &QPushButton::clicked, this, [this] { BrowseBtnClick(); });
  connect(OkBtn, &QPushButton::clicked, this, [this] { OkBtnClick(); });
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
  connect(FArchiveEndOn, &QCheckBox::toggled, this, [this] { UpdateArchiveControls(); });
  // Named and "Custom" items carry their colour as item data; "Other..." has none and opens a
  // colour dialog. If that dialog is cancelled FColor stays as it was, and the rebuild at the end
  // moves the selection off "Other..." back to the current colour.
  connect(ColorBox, &QComboBox::activated, this, [this](int i) {
    if (ColorBox->itemData(i).isValid()) {
      FColor = static_cast<TColor>(ColorBox->itemData(i).toUInt());
      return;
    }
    const QColor c = QColorDialog::getColor(ToQColor(FColor), this, QStringLiteral("Color"));
    // Packs the chosen colour with red in the low byte, the same order as kColors, so a chosen
    // standard colour is shown by its name.
    if (c.isValid()) FColor = static_cast<TColor>(c.red() | (c.green() << 8) | (c.blue() << 16));
    UpdateColorBox();
  });
  // focusChanged is application-wide; FocusChanged itself ignores focus moves that do not end in
  // this dialog.
  connect(qApp, &QApplication::focusChanged, this, &TFormConnectionSettings::FocusChanged);
}

// Loads the start state. SetSessionType(0) runs first to set visibility and the counter colour;
// the stored colour then replaces it. Demo is checked before the connection type is set, so a
// stored type of None goes through rbDemoClick and takes the demo name and colour.
void TFormConnectionSettings::FormCreate() {
  // The CAN choice only where the adapter's library is there; Bluetooth has no transport here.
  FCanOffered = QZ_CanLibraryLoaded();
  // A hidden button counts as not offered in ConnectionTypeOffered; FCanOffered is also passed to
  // ShownConnectionType.
  FTypeButtons->button(ctCan)->setVisible(FCanOffered);
  if (!LabJack_LibraryLoaded()) {
    // Removes the LabJack entry, leaving indices 0 and 1 so the indices still equal the session
    // types.
    comboSession->removeItem(2);
    LogIt(LogId, "TFormConnectionSettings.FormCreate: LabJack Library missing -> NO LabJack sessions");
  }
  SetSessionType(0);
  // Clamping maps an out-of-range stored ID to the nearest of the five items, e.g. 7 becomes 4.
  comboUserId->setCurrentIndex(std::clamp(Stored(FSettings, "UserID", int32_t{0}), 0, 4));
  // The stored colour is only shown when UpdateColorBox runs at the end of FormCreate.
  FColor = static_cast<TColor>(Stored(FSettings, "PortColor", int32_t{0}));
  RemoteIP->setText(QString::fromStdString(Stored(FSettings, "RemoteIP", std::string())));
  LocalDataPort->setText(QString::fromStdString(Stored(FSettings, "LocalDataPort", std::string())));
  FRemoteServerIP = Stored(FSettings, "RemoteServerIP", std::string());
  FRemoteServerPort = Stored(FSettings, "RemoteServerPort", std::string());
  // The server address is kept as separate IP and port values and shown joined in one field;
  // FRemoteServerIP and FRemoteServerPort are also what Escape restores.
  RemoteServerIPPort->setText(QString::fromStdString(ServerEntryText(FRemoteServerIP, FRemoteServerPort)));
  LocalFilename->setText(QString::fromStdString(Stored(FSettings, "LocalFilename", std::string())));
  FileLoop->setChecked(Stored(FSettings, "FileLoop", false));
  FriendlyNameEdit->setText(QString::fromStdString(Stored(FSettings, "FriendlyName", std::string())));
  rbDemo->setChecked(true);
  // An archive hour to start from: the last whole one.
  const QDateTime hour = QDateTime::currentDateTimeUtc().addSecs(-3600);
  FArchiveStart->setDateTime(QDateTime(hour.date(), QTime(hour.time().hour(), 0), Qt::UTC));
  FArchiveEnd->setDateTime(FArchiveStart->dateTime().addSecs(3600));
  UpdateArchiveControls();
  // Stored under "ClearTransmitBuffer".
  SetClearDeviceBuffer(Stored(FSettings, "ClearTransmitBuffer", false));
  // The serial list is filled once here so the stored port shows before the first drop-down.
  FillSerialCombo();
  // SetConnectionType filters the stored value through ShownConnectionType and then writes the
  // result back to "ConnectionType".
  SetConnectionType(Stored(FSettings, "ConnectionType", int32_t{0}));
  UpdateColorBox();
}

// --- session and connection type -------------------------------------------------------------

int TFormConnectionSettings::SessionType() const {
  // Without the box's library the combo has two items; the indices stay those of the types.
  return comboSession->currentIndex() < 0 ? 0 : comboSession->currentIndex();
}

// Switches the device type and sets which connection types and fields it can use. Type 0 enables
// every type, type 1 leaves Network and None, and type 2 leaves USB and Network; the Network
// button is never disabled here. Types 1 and 2 force Network, and type 2 swaps the IP edit for the
// LabJack IP combo.
void TFormConnectionSettings::SetSessionType(int type) {
  // A LabJack request without its library is ignored and the combo stays as it was.
  if (type == 2 && !LabJack_LibraryLoaded()) {
    LogIt(LogId, "TFormConnectionSettings.SetSessionType: ignore LabJack - library not loaded");
    return;
  }
  // Any other value outside 0..2 is treated as type 0.
  if (type < 0 || type > 2) type = 0;
  comboSession->setCurrentIndex(type);
  // The USB list is made anew for another type only; dropping it down lists again anyway.
  const bool changed = type != FSessionTypeShown;
  FSessionTypeShown = type;
  // The LabJack USB list comes from a cached enumeration, so only the Refresh button lists the
  // devices again.
  RefreshBtn->setVisible(type == 2);
  ClearBuffer->setVisible(type == 0);
  comboUserId->setEnabled(type == 0);
  comboChannels->setEnabled(type == 0);
  // Every type id has a button created in BuildWidgets, so button(t) is not null here.
  auto enable = [this](int t, bool on) { FTypeButtons->button(t)->setEnabled(on); };
  if (type == 0) {
    SetColor(kCounterColor);
    for (int t : {ctUsb, ctSerial, ctServer, ctTestData, ctNone, ctCan, ctArchive}) enable(t, true);
    FRemoteIPLabel->setVisible(true);
    RemoteIP->setVisible(true);
    FLocalDataPortLabel->setVisible(true);
    LocalDataPort->setVisible(true);
    comboIP->setVisible(false);
    if (changed) FillUsbCombo();
  } else if (type == 1) {
    // Network is forced before the other buttons are disabled, so the checked button is never one
    // that is about to be disabled.
    SetConnectionType(ctNetwork);
    SetColor(kThermometerColor);
    for (int t : {ctUsb, ctSerial, ctServer, ctTestData, ctCan, ctArchive}) enable(t, false);
    enable(ctNone, true);
    FRemoteIPLabel->setVisible(true);
    RemoteIP->setVisible(true);
    FLocalDataPortLabel->setVisible(false);
    LocalDataPort->setVisible(false);
    comboIP->setVisible(false);
  } else {
    // The LabJack enumeration runs once, when type 2 is first shown; RefreshBtnClick repeats it.
    if (!FLabJackListed) EnumerateLabJack();
    SetConnectionType(ctNetwork);
    enable(ctUsb, true);
    for (int t : {ctSerial, ctServer, ctTestData, ctNone, ctCan, ctArchive}) enable(t, false);
    FRemoteIPLabel->setVisible(true);
    RemoteIP->setVisible(false);
    FLocalDataPortLabel->setVisible(false);
    LocalDataPort->setVisible(false);
    comboIP->setVisible(true);
    FillLabJackUsbCombo();
  }
}

void TFormConnectionSettings::ComboSessionChange(int index) { SetSessionType(index); }

// True only when the button exists, has not been hidden and is enabled; isHidden reflects an
// explicit hide, so a hidden CAN button counts as not offered even before the dialog is shown.
bool TFormConnectionSettings::ConnectionTypeOffered(int type) const {
  QAbstractButton* b = FTypeButtons->button(type);
  return b && !b->isHidden() && b->isEnabled();
}

// Calling setChecked does not emit idClicked, so ConnectionTypeClick is called directly to update
// the widgets and the setting.
void TFormConnectionSettings::SetConnectionType(int type) {
  type = ShownConnectionType(type, SessionType(), FCanOffered);
  if (QAbstractButton* b = FTypeButtons->button(type)) b->setChecked(true);
  ConnectionTypeClick(type);
}

// Records the type and writes it to the settings at once, so it is kept even if the dialog is
// cancelled. It enables only the controls of the chosen type, relabels the server page for Archive
// and shows its page.
void TFormConnectionSettings::ConnectionTypeClick(int type) {
  FConnectionType = type;
  FSettings.SetValue("ConnectionType", int32_t{type});
  comboUsb->setEnabled(type == ctUsb);
  comboSerial->setEnabled(type == ctSerial);
  RemoteIP->setEnabled(type == ctNetwork);
  LocalDataPort->setEnabled(type == ctNetwork);
  // The LabJack IP combo stays disabled while it holds only the placeholder item for no devices.
  comboIP->setEnabled(type == ctNetwork && comboIP->currentText().toStdString() != kNoLabJackItem);
  RemoteServerIPPort->setEnabled(type == ctServer || type == ctArchive);
  LocalFilename->setEnabled(type == ctTestData);
  FileLoop->setEnabled(type == ctTestData);
  BrowseBtn->setEnabled(type == ctTestData);
  FServerCaption->setText(type == ctArchive ? QStringLiteral("Connect to TCP server archive")
                                            : QStringLiteral("Connect to TCP server"));
  FArchivePeriod->setVisible(type == ctArchive);
  // Choosing None while Demo is checked applies the demo name and colour again.
  if (type == ctNone && rbDemo->isChecked()) rbDemoClick();
  FPages->setCurrentIndex(PageOf(type));
}

// --- device lists ----------------------------------------------------------------------------

void TFormConnectionSettings::SelectStored(QComboBox* combo, const std::string& stored) {
  // A stored text selects its exact match, or no item if it is absent. With nothing stored, a list
  // of exactly one item selects it, otherwise none. An editable combo with no match shows the
  // stored text, e.g. a typed "/dev/pts/3" that is not listed.
  if (!stored.empty())
    combo->setCurrentIndex(combo->findText(QString::fromStdString(stored), Qt::MatchExactly));
  else
    combo->setCurrentIndex(combo->count() == 1 ? 0 : -1);
  if (combo->isEditable() && combo->currentIndex() < 0) combo->setEditText(QString::fromStdString(stored));
}

// Splits a comma list, trims each item and drops blanks, so " A, ,B" gives the items A and B, then
// selects the stored one.
void TFormConnectionSettings::FillComboWith(QComboBox* combo, const std::string& list, const std::string& stored) {
  combo->clear();
  std::vector<std::string> items;
  SplitString(list, ",", items);
  for (const std::string& item : items)
    if (const std::string name = TrimText(item); !name.empty()) combo->addItem(QString::fromStdString(name));
  SelectStored(combo, stored);
}

// Asks for a device list of the given kind. An enumeration error is logged and shown to the user;
// a null list is logged with the given message and returns an empty string. Both can happen on the
// same call.
std::string TFormConnectionSettings::EnumerateDevices(uint32_t kind, const char* noneFound) {
  const char* list = nullptr;
  Multi_EnumerateDevices(kind, &list);
  if (const char* error = Multi_GetEnumerateError()) {
    LogError(LogId, std::string("TFormConnectionSettings.fillCombo.Enumerate Devices failed: ") + error);
    ::ShowError(std::string("Enumerate Devices failed: ") + error, kCaption);
  }
  if (!list) LogIt(LogId, std::string("TFormConnectionSettings.fillCombo: ") + noneFound);
  return list ? list : "";
}

void TFormConnectionSettings::FillUsbCombo() {
  if (SessionType() == 2) {
    FillLabJackUsbCombo();
    return;
  }
  // The previous USB choice is read from the settings; OkBtnClick writes it back.
  FillComboWith(comboUsb, EnumerateDevices(QZ_EnumUsb, "No Q+Z devices found on USB"),
                Stored(FSettings, "USB", std::string()));
}

void TFormConnectionSettings::FillSerialCombo() {
  // A port typed in stays chosen over the stored one.
  const std::string typed = comboSerial->currentText().toStdString();
  // The typed text is read before FillComboWith clears the combo, so it can be chosen again
  // afterwards.
  FillComboWith(comboSerial, EnumerateDevices(QZ_EnumSerial, "No serial ports found"),
                typed.empty() ? Stored(FSettings, "Serial", std::string()) : typed);
}

// Resets the cached device info and marks it listed even when the library is missing or listing
// fails, so SetSessionType does not try again; a listing error is kept in FErrorMessage.
void TFormConnectionSettings::EnumerateLabJack() {
  FLabJackInfo = TLabJackInfo();
  FLabJackListed = true;
  if (LabJack_LibraryLoaded() && !LabJack_ListDevices(FLabJackInfo))
    FErrorMessage = FLabJackInfo.ErrorMessage;
  FillLabJackIPCombo();
}

void TFormConnectionSettings::FillLabJackIPCombo() {
  comboIP->clear();
  // Both bounds are checked, so a NumFound larger than the arrays is not read past
  // kLabJackMaxDevices. Only entries with connection type 3 are listed, by IP address.
  for (int i = 0; i < FLabJackInfo.NumFound && i < kLabJackMaxDevices; ++i) {
    if (FLabJackInfo.ConnectionTypes[static_cast<size_t>(i)] != 3) continue;
    comboIP->addItem(QString::fromStdString(
        IPv4ToText(static_cast<uint32_t>(FLabJackInfo.IPAddresses[static_cast<size_t>(i)]))));
  }
  // With no devices a placeholder item is shown and the combo is disabled; ConnectionTypeClick
  // checks for the same item to keep it disabled.
  if (comboIP->count() == 0) {
    comboIP->addItem(QString::fromStdString(std::string(kNoLabJackItem)));
    comboIP->setCurrentIndex(0);
    comboIP->setEnabled(false);
    return;
  }
  // Uses the same "RemoteIP" setting as the plain IP edit.
  SelectStored(comboIP, Stored(FSettings, "RemoteIP", std::string()));
  comboIP->setEnabled(FConnectionType == ctNetwork);
}

// Lists the serial numbers of entries with connection type 1. No placeholder is added, so the
// combo can be empty and UsbItem then becomes empty in Entries.
void TFormConnectionSettings::FillLabJackUsbCombo() {
  comboUsb->clear();
  for (int i = 0; i < FLabJackInfo.NumFound && i < kLabJackMaxDevices; ++i)
    if (FLabJackInfo.ConnectionTypes[static_cast<size_t>(i)] == 1)
      comboUsb->addItem(QString::number(FLabJackInfo.SerialNumbers[static_cast<size_t>(i)]));
  SelectStored(comboUsb, Stored(FSettings, "USB", std::string()));
}

// EnumerateLabJack refills the IP combo itself; the USB combo needs the second call.
void TFormConnectionSettings::RefreshBtnClick() {
  EnumerateLabJack();
  FillLabJackUsbCombo();
}

// --- entries ---------------------------------------------------------------------------------

TConnectionEntries TFormConnectionSettings::Entries() const {
  // A snapshot of every widget; the fields for other types are filled as well.
  TConnectionEntries e;
  e.SessionType = SessionType();
  e.ConnectionType = FConnectionType;
  // With no selected item the USB entry is empty instead of the combo's text.
  e.UsbItem = comboUsb->currentIndex() >= 0 ? comboUsb->currentText().toStdString() : std::string();
  e.UsbItemCount = comboUsb->count();
  e.SerialItem = TrimText(comboSerial->currentText().toStdString());
  e.SerialItemCount = comboSerial->count();
  e.RemoteIP = Text(RemoteIP);
  e.LocalDataPort = Text(LocalDataPort);
  e.LabJackIP = comboIP->currentText().toStdString();
  e.ServerEntry = Text(RemoteServerIPPort);
  // Formatted in UTC with ArchiveTimeFormat. When "To:" is unchecked ArchiveEnd keeps its default,
  // which the tooltip describes as the hour of the start.
  e.ArchiveStart = FArchiveStart->dateTime().toUTC().toString(ArchiveTimeFormat()).toStdString();
  if (FArchiveEndOn->isChecked())
    e.ArchiveEnd = FArchiveEnd->dateTime().toUTC().toString(ArchiveTimeFormat()).toStdString();
  e.FileName = Text(LocalFilename);
  e.Loop = FileLoop->isChecked();
  e.CanNode = comboCanNode->currentIndex();
  e.CanChannel = comboCanChannel->currentIndex();
  e.Demo = rbDemo->isChecked();
  e.UserId = comboUserId->currentIndex();
  return e;
}

// Both strings come from the same snapshot; OkBtnClick treats an empty open string as not valid
// and shows the display string as the message.
std::string TFormConnectionSettings::OpenString() const { return ConnectionOpenString(Entries()); }

std::string TFormConnectionSettings::PortDisplayString() const { return ConnectionDisplayString(Entries()); }

std::string TFormConnectionSettings::FriendlyName() const { return Text(FriendlyNameEdit); }

void TFormConnectionSettings::SetFriendlyName(const std::string& name) {
  FriendlyNameEdit->setText(QString::fromStdString(name));
}

// With no selection the index is -1, which becomes 0, the "all" item.
int TFormConnectionSettings::Channels() const { return std::max(0, comboChannels->currentIndex()); }

void TFormConnectionSettings::SetChannels(int n) {
  // Out-of-range counts fall back to "all".
  comboChannels->setCurrentIndex(n >= 0 && n < comboChannels->count() ? n : 0);
}

void TFormConnectionSettings::SetColor(TColor color) {
  FColor = color;
  UpdateColorBox();
}

bool TFormConnectionSettings::ClearDeviceBuffer() const { return ClearBuffer->isChecked(); }

void TFormConnectionSettings::SetClearDeviceBuffer(bool on) { ClearBuffer->setChecked(on); }

// Rebuilds the box: the 21 named colours, then "Custom" if FColor is not one of them, then
// "Other..." with no data. For FColor 0x123456, "Custom" is item 21 and selected, and "Other..."
// is item 22.
void TFormConnectionSettings::UpdateColorBox() {
  ColorBox->clear();
  int current = -1;
  for (const TNamedColor& c : kColors) {
    if (c.Color == FColor) current = ColorBox->count();
    ColorBox->addItem(Swatch(c.Color), QString::fromLatin1(c.Name), QVariant::fromValue<uint>(c.Color));
  }
  if (current < 0) {
    current = ColorBox->count();
    ColorBox->addItem(Swatch(FColor), QStringLiteral("Custom"), QVariant::fromValue<uint>(FColor));
  }
  ColorBox->addItem(QStringLiteral("Other..."));
  ColorBox->setCurrentIndex(current);
}

// The end time can be edited only while its box is checked.
void TFormConnectionSettings::UpdateArchiveControls() { FArchiveEnd->setEnabled(FArchiveEndOn->isChecked()); }

// Fills the dialog from an existing session. Session type, then connection type, then colour, in
// that order, so the caller's colour replaces the session default. The current widget values act
// as defaults that ParseOpenString overwrites, and the switch follows FConnectionType as filtered,
// not the type passed in.
void TFormConnectionSettings::SetOpenParams(const std::string& aOpenString, int aConnectionType, TColor aColor,
                                            const std::string& friendly, int aSessionType) {
  LogIt(LogId, fmt::format("TFormConnectionSettings.SetOpenParams: aOpenString={}, aConnectionType={}, "
                           "aColor={:08X}, friendly={}, aSessionType={}",
                           aOpenString, aConnectionType, aColor, friendly, aSessionType));
  SetSessionType(aSessionType);
  SetConnectionType(aConnectionType);
  SetColor(aColor);
  TConnectionEntries e = Entries();
  ParseOpenString(aOpenString, e);
  // User ID and name are applied before the early return, so they are set even for an empty open
  // string.
  comboUserId->setCurrentIndex(e.UserId);
  SetFriendlyName(friendly);
  // With an empty open string the device fields keep the values loaded from the settings, except
  // for None, whose Demo choice is still applied.
  if (aOpenString.empty() && FConnectionType != ctNone) return;
  switch (FConnectionType) {
    case ctUsb:
      // An item that is no longer listed leaves the USB combo with no selection.
      comboUsb->setCurrentIndex(comboUsb->findText(QString::fromStdString(e.UsbItem), Qt::MatchExactly));
      break;
    case ctSerial: {
      const int i = comboSerial->findText(QString::fromStdString(e.SerialItem), Qt::MatchExactly);
      comboSerial->setCurrentIndex(i);
      // A path not in the list is shown as edit text, as in SelectStored.
      if (i < 0) comboSerial->setEditText(QString::fromStdString(e.SerialItem));
      break;
    }
    case ctNetwork:
      RemoteIP->setText(QString::fromStdString(e.RemoteIP));
      LocalDataPort->setText(QString::fromStdString(e.LocalDataPort));
      if (SessionType() == 2) comboIP->setCurrentIndex(comboIP->findText(QString::fromStdString(e.LabJackIP)));
      break;
    case ctServer:
    case ctArchive: {
      RemoteServerIPPort->setText(QString::fromStdString(e.ServerEntry));
      std::string ip, port;
      // Only an entry that splits updates the values Escape restores; the settings are not written
      // here.
      if (SplitServerEntry(e.ServerEntry, ip, port)) {
        FRemoteServerIP = ip;
        FRemoteServerPort = port;
      }
      if (FConnectionType == ctArchive) {
        // Parsed with the same format; the date and time parts are rebuilt as UTC so the digits
        // are taken as UTC, and an unparsable start leaves the current one.
        const QDateTime start =
            QDateTime::fromString(QString::fromStdString(e.ArchiveStart), ArchiveTimeFormat());
        if (start.isValid()) FArchiveStart->setDateTime(QDateTime(start.date(), start.time(), Qt::UTC));
        const QDateTime end = QDateTime::fromString(QString::fromStdString(e.ArchiveEnd), ArchiveTimeFormat());
        // The end box follows whether an end time was present and valid.
        FArchiveEndOn->setChecked(end.isValid());
        if (end.isValid()) FArchiveEnd->setDateTime(QDateTime(end.date(), end.time(), Qt::UTC));
      }
      break;
    }
    case ctTestData:
      LocalFilename->setText(QString::fromStdString(e.FileName));
      FileLoop->setChecked(e.Loop);
      break;
    case ctCan:
      comboCanNode->setCurrentIndex(e.CanNode);
      comboCanChannel->setCurrentIndex(e.CanChannel);
      break;
    case ctNone:
      (e.Demo ? rbDemo : rbNone)->setChecked(true);
      break;
    default:
      break;
  }
}

// --- buttons ---------------------------------------------------------------------------------

void TFormConnectionSettings::rbDemoClick() {
  // Replaces the friendly name and colour with the demo ones; session type 0 gets "Demo ZMT", any
  // other type "Demo Sensor".
  SetFriendlyName(SessionType() == 0 ? "Demo ZMT" : "Demo Sensor");
  SetColor(kDemoColor);
}

void TFormConnectionSettings::BrowseBtnClick() {
  // The combined filter is the one preselected in the file dialog.
  QString selected = QStringLiteral("QZ data (*.bin *.txt)");
  const QString name = QFileDialog::getOpenFileName(
      this, QStringLiteral("Filename"), LocalFilename->text(),
      QStringLiteral("binary data (*.bin);;report data (*.txt);;QZ data (*.bin *.txt);;all files (*)"), &selected);
  if (!name.isEmpty()) LocalFilename->setText(name);
}

void TFormConnectionSettings::OkBtnClick() {
  // A field still being typed in counts as left.
  if (QWidget* f = QApplication::focusWidget(); f == RemoteIP || f == LocalDataPort || f == RemoteServerIPPort)
    if (!FieldExit(static_cast<QLineEdit*>(f))) return;
  // The IP, port, server and connection-type settings were already written when they were accepted
  // or chosen; only the rest is saved below.
  const std::string open = OpenString();
  if (open.empty()) {
    LogIt(LogId, "TFormConnectionSettings.OkBtnClick: kein OpenString");
    ::ShowError(PortDisplayString(), kCaption);
    return;
  }
  // Not written for session type 2, whose USB items are LabJack serial numbers.
  if (comboUsb->currentIndex() >= 0 && SessionType() != 2) FSettings.SetValue("USB", comboUsb->currentText().toStdString());
  FSettings.SetValue("Serial", TrimText(comboSerial->currentText().toStdString()));
  FSettings.SetValue("UserID", int32_t{comboUserId->currentIndex()});
  FSettings.SetValue("PortColor", static_cast<int32_t>(FColor));
  FSettings.SetValue("LocalFilename", Text(LocalFilename));
  FSettings.SetValue("FileLoop", FileLoop->isChecked());
  FSettings.SetValue("FriendlyName", FriendlyName());
  accept();
}

// --- typing checks ---------------------------------------------------------------------------

void TFormConnectionSettings::SetFieldRed(QLineEdit* edit, bool red) {
  // Switches the text between red and the app palette's text colour for this widget, and records
  // the state in the "refused" property.
  QPalette p = edit->palette();
  p.setColor(QPalette::Text, red ? Qt::red : QApplication::palette(edit).color(QPalette::Text));
  edit->setPalette(p);
  edit->setProperty("refused", red);
}

// Beeps and logs the refusal as an error.
void TFormConnectionSettings::Refuse(const std::string& line) {
  ::Beep();
  LogError(LogId, line);
}

// Only a dotted-quad address is accepted. On success it is written to the settings at once and the
// red is cleared; on failure the setting is left unchanged.
bool TFormConnectionSettings::AcceptRemoteIP(const char* where) {
  const std::string t = Text(RemoteIP);
  if (!IsDottedQuad(t)) {
    Refuse(std::string("TFormConnectionSettings.") + where + ": ungültigeEingabe=" + t);
    SetFieldRed(RemoteIP, true);
    return false;
  }
  FSettings.SetValue("RemoteIP", t);
  SetFieldRed(RemoteIP, false);
  return true;
}

// emptyOk allows an empty port; both callers shown pass true, and the tooltip gives 0 as the way
// to let the system choose.
bool TFormConnectionSettings::AcceptLocalDataPort(const char* where, bool emptyOk) {
  const std::string t = Text(LocalDataPort);
  if (!IsPortOrEmpty(t) || (t.empty() && !emptyOk)) {
    const bool enter = std::string(where) == "PortKeyPress.Enter";
    Refuse(std::string("TFormConnectionSettings.") + where + (enter ? ": ungültigeEingabe=" : ": ungültige Eingabe=") + t);
    SetFieldRed(LocalDataPort, true);
    return false;
  }
  FSettings.SetValue("LocalDataPort", t);
  SetFieldRed(LocalDataPort, false);
  return true;
}

// On success the field is rewritten in the form ServerEntryText gives and the Escape values are
// updated, so a valid entry is shown normalized on both Enter and exit.
bool TFormConnectionSettings::AcceptServerEntry(const char* where) {
  const std::string t = Text(RemoteServerIPPort);
  std::string ip, port;
  if (!SplitServerEntry(t, ip, port)) {
    Refuse(std::string("TFormConnectionSettings.") + where + ": ungültige Eingabe=" + t);
    SetFieldRed(RemoteServerIPPort, true);
    return false;
  }
  FRemoteServerIP = ip;
  FRemoteServerPort = port;
  RemoteServerIPPort->setText(QString::fromStdString(ServerEntryText(ip, port)));
  LogIt(LogId, port.empty() ? "RemoteServer: IP=" + ip : "RemoteServer: IP=" + ip + ", Port=" + port);
  SetFieldRed(RemoteServerIPPort, false);
  // Kept when the field is left; Enter only shows the entry as it is taken.
  if (std::string_view(where).ends_with("Exit")) {
    FSettings.SetValue("RemoteServerIP", ip);
    // An empty port removes the key, so an earlier port is not read back later.
    if (port.empty())
      FSettings.RemoveKeys("RemoteServerPort");
    else
      FSettings.SetValue("RemoteServerPort", port);
  }
  return true;
}

// Returns true when the key is consumed. Enter checks the field, and Escape puts back the stored
// or last accepted value. Keys with no text and Ctrl or Alt combinations pass, so moving and
// shortcuts still work; any other character goes to KeyAllowed for the field.
bool TFormConnectionSettings::FieldKey(QLineEdit* edit, TEntryField field, QKeyEvent* key) {
  const int k = key->key();
  if (k == Qt::Key_Return || k == Qt::Key_Enter) {
    if (edit == RemoteIP) {
      AcceptRemoteIP("RemoteIPKeyPress.Enter");
    } else if (edit == LocalDataPort) {
      AcceptLocalDataPort("PortKeyPress.Enter", true);
    } else {
      AcceptServerEntry("RemoteServerIPPortKeyPress");
    }
    return true;  // Enter never closes the dialog from here
  }
  if (k == Qt::Key_Escape) {
    if (edit == RemoteIP) {
      RemoteIP->setText(QString::fromStdString(Stored(FSettings, "RemoteIP", std::string())));
    } else if (edit == LocalDataPort) {
      LocalDataPort->setText(QString::fromStdString(Stored(FSettings, "LocalDataPort", std::string())));
    } else {
      RemoteServerIPPort->setText(QString::fromStdString(ServerEntryText(FRemoteServerIP, FRemoteServerPort)));
    }
    SetFieldRed(edit, false);
    return true;
  }
  // Editing and moving keys pass; any character but the field's own is refused.
  const QString text = key->text();
  if (text.isEmpty() || key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) return false;
  if (k == Qt::Key_Backspace || k == Qt::Key_Delete || k == Qt::Key_Tab || k == Qt::Key_Backtab) return false;
  // Only the first code point of the key text is checked.
  const char32_t c = text.toUcs4().value(0);
  if (KeyAllowed(field, c)) return false;
  const char* name = field == TEntryField::RemoteIP ? "RemoteIPKeyPress"
                     : field == TEntryField::Port   ? "PortKeyPress"
                                                    : "RemoteServerIPPortKeyPress";
  Refuse(std::string("TFormConnectionSettings.") + name + ": ungültiges Zeichen=" + text.toStdString());
  return true;
}

// Any edit other than the IP and port edits is treated as the server entry; the callers shown pass
// only these three.
bool TFormConnectionSettings::FieldExit(QLineEdit* edit) {
  if (edit == RemoteIP) return AcceptRemoteIP("RemoteIPExit");
  if (edit == LocalDataPort) return AcceptLocalDataPort("LocalDataPortExit", true);
  return AcceptServerEntry("RemoteServerIPPortExit");
}

// Checks a watched field when focus leaves it for another widget in this dialog. Moves to Cancel
// are skipped so Cancel can close without a check, as are moves out of the window or to nothing.
// FInExit blocks re-entry, since setFocus here moves the focus again and would call this handler
// once more.
void TFormConnectionSettings::FocusChanged(QWidget* old, QWidget* now) {
  if (FInExit || !isVisible() || now == CancelBtn || !now || now->window() != this) return;
  if (old != RemoteIP && old != LocalDataPort && old != RemoteServerIPPort) return;
  auto* edit = static_cast<QLineEdit*>(old);
  if (!edit->isEnabled() || !edit->isVisible()) return;
  // An empty address is not a typing error: nothing was entered yet.
  if (edit != LocalDataPort && edit->text().isEmpty()) return;
  FInExit = true;
  if (!FieldExit(edit)) edit->setFocus(Qt::OtherFocusReason);
  FInExit = false;
}

// Only key presses on the three watched edits go to FieldKey; its result decides whether the edit
// gets the key.
bool TFormConnectionSettings::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (watched == RemoteIP) return FieldKey(RemoteIP, TEntryField::RemoteIP, key);
    if (watched == LocalDataPort) return FieldKey(LocalDataPort, TEntryField::Port, key);
    if (watched == RemoteServerIPPort) return FieldKey(RemoteServerIPPort, TEntryField::ServerIPPort, key);
  }
  return QDialog::eventFilter(watched, event);
}
