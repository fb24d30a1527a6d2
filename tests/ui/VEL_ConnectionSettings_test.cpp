// The connection dialog as a user meets it: typing through the field checks,
// the focus kept on a refused entry, the stored entries it starts from, the
// device lists, the session types, a session's values handed in, and "Ok"
// without a complete entry.

#include "ui/dialogs/VEL_ConnectionSettings.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/QZ_LocalDevice.h"
#include "devices/QZ_UsbEnum.h"
#include "foundation/App_Settings.h"
#include "foundation/QZ_Utils.h"
#include "sessions/SessionTestSupport.h"

namespace {

using sessions_test::TLogCapture;

class ConnectionSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine's own ports must not show: the list sees what the test puts in.
    TQZ_LocalDeviceList::Instance().SetSource([this] { return Findings; });
    UiHooks().Beep = [this] { ++Beeps; };
    UiHooks().ShowError = [this](const std::string& text, const std::string& caption) {
      Boxes.push_back(caption + ": " + text);
    };
  }
  void TearDown() override {
    Dialog.reset();
    TQZ_LocalDeviceList::Instance().SetSource([] { return TQZ_UdevFindings{}; });
    UiHooks() = TQZ_UiHooks();
  }

  TFormConnectionSettings& Open() {
    Dialog = std::make_unique<TFormConnectionSettings>(Settings, Log.Id());
    return *Dialog;
  }
  // Shown and active, so that focus moves as with a user.
  TFormConnectionSettings& OpenShown() {
    Open();
    Dialog->show();
    QApplication::setActiveWindow(Dialog.get());
    EXPECT_TRUE(QTest::qWaitForWindowActive(Dialog.get()));
    return *Dialog;
  }
  template <class W>
  W* Get(const char* name) {
    W* w = Dialog->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QAbstractButton* TypeButton(int type) { return Get<QAbstractButton>(qPrintable(QStringLiteral("rbType%1").arg(type))); }
  bool Red(const char* field) { return Get<QLineEdit>(field)->property("refused").toBool(); }
  int ShownPage() { return Dialog->findChild<QStackedWidget*>()->currentIndex(); }

  void AddCounter(const std::string& node, const std::string& serial) {
    Findings.Nodes.push_back({TQZ_UdevNode::TKind::Tty, node, TQZ_UsbParent{0x16D0, 0x0610, serial, "Counter", "Maker"}});
  }

  TQZ_UdevFindings Findings;
  TAppSettings Settings;
  TLogCapture Log;
  int Beeps = 0;
  std::vector<std::string> Boxes;
  std::unique_ptr<TFormConnectionSettings> Dialog;
};

TEST_F(ConnectionSettingsTest, TypedAddressesAndPortsGoThroughTheirChecks) {
  TFormConnectionSettings& d = OpenShown();
  TypeButton(ctNetwork)->click();
  QLineEdit* ip = Get<QLineEdit>("RemoteIP");
  ip->setFocus();

  // A letter is swallowed with a beep; digits and dots pass.
  QTest::keyClicks(ip, "10.a0");
  EXPECT_EQ(ip->text(), "10.0");
  EXPECT_EQ(Beeps, 1);
  EXPECT_TRUE(Log.Contains("TFormConnectionSettings.RemoteIPKeyPress: ungültiges Zeichen=a"));

  // Enter on an address out of range is refused and the field stays red.
  ip->setText("300.1.1.1");
  QTest::keyClick(ip, Qt::Key_Return);
  EXPECT_EQ(Beeps, 2);
  EXPECT_TRUE(Red("RemoteIP"));
  EXPECT_TRUE(d.isVisible()) << "Enter in a field does not close the dialog";
  EXPECT_TRUE(Log.Contains("TFormConnectionSettings.RemoteIPKeyPress.Enter: ungültigeEingabe=300.1.1.1"));

  // Leaving it keeps the focus there.
  Get<QLineEdit>("FriendlyName")->setFocus();
  QApplication::processEvents();
  EXPECT_EQ(QApplication::focusWidget(), ip);
  EXPECT_TRUE(Log.Contains("TFormConnectionSettings.RemoteIPExit: ungültigeEingabe=300.1.1.1"));

  // Escape brings back what was stored; a valid entry is stored and black again.
  Settings.SetValue("RemoteIP", "10.0.0.1");
  QTest::keyClick(ip, Qt::Key_Escape);
  EXPECT_EQ(ip->text(), "10.0.0.1");
  EXPECT_TRUE(d.isVisible()) << "Escape in a field does not close the dialog";
  ip->setText("10.0.0.7");
  QTest::keyClick(ip, Qt::Key_Return);
  EXPECT_FALSE(Red("RemoteIP"));
  EXPECT_EQ(Settings.GetValue("RemoteIP", std::string()), "10.0.0.7");

  QLineEdit* port = Get<QLineEdit>("LocalDataPort");
  port->setFocus();
  QTest::keyClicks(port, "50.02");
  EXPECT_EQ(port->text(), "5002");
  EXPECT_TRUE(Log.Contains("TFormConnectionSettings.PortKeyPress: ungültiges Zeichen=."));
  EXPECT_EQ(d.OpenString(), "10.0.0.7:5002");
  port->clear();
  EXPECT_EQ(d.OpenString(), "10.0.0.7");

  // The server entry: a port out of range is refused, an address alone is
  // taken (and the stored port goes), but makes no connection string.
  TypeButton(ctServer)->click();
  QLineEdit* server = Get<QLineEdit>("RemoteServerIPPort");
  Settings.SetValue("RemoteServerPort", "4000");
  server->setFocus();
  QTest::keyClicks(server, "10.0.0.9:70000");
  QTest::keyClick(server, Qt::Key_Return);
  EXPECT_TRUE(Red("RemoteServerIPPort"));
  EXPECT_TRUE(Log.Contains("TFormConnectionSettings.RemoteServerIPPortKeyPress: ungültige Eingabe=10.0.0.9:70000"));
  server->setText("10.0.0.9");
  Get<QLineEdit>("FriendlyName")->setFocus();
  QApplication::processEvents();
  EXPECT_EQ(QApplication::focusWidget(), Get<QLineEdit>("FriendlyName"));
  EXPECT_EQ(Settings.IndexOfName("RemoteServerPort"), -1);
  EXPECT_EQ(Settings.GetValue("RemoteServerIP", std::string()), "10.0.0.9");
  EXPECT_TRUE(Log.Contains("RemoteServer: IP=10.0.0.9"));
  EXPECT_EQ(d.OpenString(), "");

  // Ok without a connection string says what is missing and stays open.
  const int before = static_cast<int>(Boxes.size());
  d.OkBtnClick();
  ASSERT_EQ(static_cast<int>(Boxes.size()), before + 1);
  EXPECT_EQ(Boxes.back(), "VEL Connection Settings: TCP server port missing: enter <address>:<port>");
  EXPECT_TRUE(d.isVisible());
  EXPECT_NE(d.result(), QDialog::Accepted);
  EXPECT_TRUE(Log.Contains("TFormConnectionSettings.OkBtnClick: kein OpenString"));

  server->setText("010.0.0.9:05000");
  server->setFocus();
  QTest::keyClick(server, Qt::Key_Return);
  EXPECT_EQ(server->text(), "10.0.0.9:5000") << "shown as it is taken";
  d.OkBtnClick();
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(d.OpenString(), "TCP:10.0.0.9:5000");
}

TEST_F(ConnectionSettingsTest, StoredTypesOpenOnAPageTheDialogHas) {
  struct TCase {
    int Stored;
    int Shown;
  };
  for (const TCase c : {TCase{7, ctUsb}, TCase{6, ctArchive}, TCase{3, ctServer}, TCase{99, ctUsb}, TCase{8, ctNone}}) {
    Settings.SetValue("ConnectionType", int32_t{c.Stored});
    TFormConnectionSettings& d = Open();
    EXPECT_EQ(d.ConnectionType(), c.Shown) << c.Stored;
    EXPECT_TRUE(TypeButton(c.Shown)->isChecked()) << c.Stored;
    EXPECT_TRUE(d.ConnectionTypeOffered(c.Shown));
  }
  // Archive and server share the server's page.
  Settings.SetValue("ConnectionType", int32_t{6});
  Open();
  const int archivePage = ShownPage();
  TypeButton(ctServer)->click();
  EXPECT_EQ(ShownPage(), archivePage);
}

TEST_F(ConnectionSettingsTest, DeviceListsComeFromTheLocalListAndAnEmptyOneSaysSo) {
  // Nothing on USB and nothing stored: the list is empty and Ok says so.
  TFormConnectionSettings& d = Open();
  d.SetConnectionType(ctUsb);
  EXPECT_EQ(Get<QComboBox>("comboUsb")->count(), 0);
  d.OkBtnClick();
  ASSERT_FALSE(Boxes.empty());
  EXPECT_EQ(Boxes.back(), "VEL Connection Settings: No Q+Z devices found on USB");
  EXPECT_TRUE(Log.Contains("TFormConnectionSettings.fillCombo: No Q+Z devices found on USB"));

  // Two counters: listed when the list drops down, none chosen by itself.
  AddCounter("/dev/ttyACM7", "1A2B3C4D_Lab 2");
  AddCounter("/dev/ttyACM8", "55AA55AA");
  d.FillUsbCombo();
  QComboBox* usb = Get<QComboBox>("comboUsb");
  ASSERT_EQ(usb->count(), 2);
  EXPECT_EQ(usb->currentIndex(), -1);
  d.OkBtnClick();
  EXPECT_EQ(Boxes.back(), "VEL Connection Settings: No Q+Z device selected on USB");

  // Chosen with user id 2: the name and " USERID=2"; Ok keeps the choice for next time.
  usb->setCurrentIndex(1);
  Get<QComboBox>("comboUserId")->setCurrentIndex(2);
  const std::string name = usb->currentText().toStdString();
  EXPECT_EQ(d.OpenString(), name + " USERID=2");
  d.OkBtnClick();
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(Settings.GetValue("USB", std::string()), name);
  EXPECT_EQ(Settings.GetValue("UserID", int32_t{0}), 2);

  // The next dialog starts on that counter.
  TFormConnectionSettings& next = Open();
  EXPECT_EQ(Get<QComboBox>("comboUsb")->currentText().toStdString(), name);
  EXPECT_EQ(next.OpenString(), name + " USERID=2");

  // A serial port that is not listed (a pseudo-terminal) is typed in.
  next.SetConnectionType(ctSerial);
  EXPECT_EQ(next.PortDisplayString(), "No serial ports found");
  Get<QComboBox>("comboSerial")->setEditText(QStringLiteral("/dev/pts/9"));
  EXPECT_EQ(next.OpenString(), "/dev/pts/9 USERID=2");
}

TEST_F(ConnectionSettingsTest, SessionTypesSetTheirWayColourAndChoices) {
  TFormConnectionSettings& d = Open();
  d.SetConnectionType(ctTestData);
  QComboBox* session = Get<QComboBox>("comboSession");
  session->setCurrentIndex(1);
  session->activated(1);
  EXPECT_EQ(d.SessionType(), 1);
  EXPECT_EQ(d.ConnectionType(), ctNetwork);
  EXPECT_EQ(d.Color(), 0x00FF0000u) << "blue";
  for (int t : {ctUsb, ctSerial, ctServer, ctTestData}) EXPECT_FALSE(TypeButton(t)->isEnabled()) << t;
  EXPECT_TRUE(TypeButton(ctNone)->isEnabled());
  EXPECT_TRUE(Get<QLineEdit>("LocalDataPort")->isHidden());
  EXPECT_TRUE(Get<QCheckBox>("ClearBuffer")->isHidden());
  Get<QLineEdit>("RemoteIP")->setText(QStringLiteral("10.0.0.8"));
  Get<QComboBox>("comboUserId")->setCurrentIndex(2);
  EXPECT_EQ(d.OpenString(), "TCW122B-CM: 10.0.0.8") << "a sensor's address takes no user id";

  // "Demo Data" names and colours the session.
  TypeButton(ctNone)->click();
  Get<QRadioButton>("rbDemo")->click();
  EXPECT_EQ(d.OpenString(), "DemoSensor");
  EXPECT_EQ(d.FriendlyName(), "Demo Sensor");
  EXPECT_EQ(d.Color(), 0x000000FFu);

  // Back to a counter: aqua, its ways enabled again.
  session->setCurrentIndex(0);
  session->activated(0);
  EXPECT_EQ(d.Color(), 0x00FFFF00u);
  for (int t : {ctUsb, ctSerial, ctServer, ctTestData, ctNone}) EXPECT_TRUE(TypeButton(t)->isEnabled()) << t;

  // Without the analogue-input box's library there is no such session type.
  if (session->count() == 2) {
    d.SetSessionType(2);
    EXPECT_EQ(d.SessionType(), 0);
    EXPECT_TRUE(Log.Contains("TFormConnectionSettings.SetSessionType: ignore LabJack - library not loaded"));
  }
}

TEST_F(ConnectionSettingsTest, ASessionsValuesFillThePageOfItsType) {
  TFormConnectionSettings& d = Open();
  Get<QLineEdit>("LocalDataPort")->setText(QStringLiteral("5002"));
  d.SetOpenParams("TCW122B-CM: 10.0.0.8", ctNetwork, 0x00112233, "Lab climate", 1);
  EXPECT_EQ(Get<QLineEdit>("RemoteIP")->text(), "10.0.0.8");
  EXPECT_EQ(Get<QLineEdit>("LocalDataPort")->text(), "");
  EXPECT_EQ(d.FriendlyName(), "Lab climate");
  EXPECT_EQ(d.Color(), 0x00112233u);
  EXPECT_TRUE(Log.Contains("TFormConnectionSettings.SetOpenParams: aOpenString=TCW122B-CM: 10.0.0.8, "
                           "aConnectionType=2, aColor=00112233, friendly=Lab climate, aSessionType=1"));

  const std::vector<std::pair<std::string, int>> counters = {
      {"/data/run.bin LOOP_FOR_EVER", ctTestData},
      {"TCP:127.0.0.1:5000 USERID=3", ctServer},
      {"ARCHIVE:127.0.0.1:5000 20261214_130000;20261214_153000", ctArchive},
      {"/dev/pts/3", ctSerial},
      {"none", ctNone},
      {"DemoData", ctNone},
  };
  for (const auto& [open, type] : counters) {
    d.SetOpenParams(open, type, 0x00FFFF00, "", 0);
    EXPECT_EQ(d.OpenString(), open);
  }
}

}  // namespace
