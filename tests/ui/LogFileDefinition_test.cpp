// "Define Log" as a user meets it: the panels that Add and Remove put up and
// take away, what a counter and a sensor panel offer, the file name that
// follows the sources and the main type, the warning for counters of
// different devices, a loaded definition given back unchanged, and "Ok"
// with a folder that can or cannot be made.

#include "ui/dialogs/LogFileDefinition.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/QZ_Utils.h"
#include "sensors/VEL_SensorSession.h"
#include "sessions/App_DataManagement.h"
#include "sessions/App_SessionLinks.h"
#include "sessions/App_UiDispatcher.h"
#include "sessions/VEL_Sessions.h"
#include "support/TempDir.h"
#include "ui/channels/QZ_Channels.h"

namespace {

// The engine tells a session's serial number only for an open source; here the test does.
class TCounterSession : public TQZSessionItem {
 public:
  // GetSerialNumber reports the serial given here, so the device check has values without an open
  // source.
  TCounterSession(int index, TUiDispatcher& ui, uint32_t serial) : TQZSessionItem(-1, index, ui), FSerial(serial) {}
  uint32_t GetSerialNumber() override { return FSerial; }

 private:
  uint32_t FSerial;
};

// A definition as one comparable text: its fields and every part's groups.
std::string Text(const TLogDefinition& d) {
  // Joins the file name and flag words, then adds one line per part with its source, type and
  // every group's enabled string. Two definitions give equal text when all of these match.
  std::string t = d.FFileName + (d.FAddHeder ? " header" : "") + (d.FEnabled ? " enabled" : "") +
                  (d.FDifferentDevices ? " different" : "");
  for (const auto& s : d.FDefinitionList) {
    t += "\n" + std::to_string(s->FSource) + " type " + std::to_string(s->FType);
    for (int g = 1; g <= kLogGroups; ++g) t += " " + s->GetLogEnabledString(g);
  }
  return t;
}

class LogFileDefinitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks count beeps and collect error texts for the Ok cases. TearDown restores the
    // default hooks so no later test calls lambdas that capture this fixture.
    UiHooks().Beep = [this] { ++Beeps; };
    UiHooks().ShowError = [this](const std::string& text, const std::string&) { Boxes.push_back(text); };
    A = std::make_unique<TCounterSession>(0, Ui, 0x00012345);
    B = std::make_unique<TCounterSession>(1, Ui, 0x00012345);
    // C is a sensor session at index 2, giving the only sensor panel in these tests.
    C = std::make_unique<TSensorSessionItem>(-1, 2, Ui);
    // Slot 3 stays empty: the slot's position is still the session index.
    D = std::make_unique<TCounterSession>(4, Ui, 0x00ABCDEF);
    // The null at position 3 is skipped, so the combo lists four entries, and D keeps the letter E
    // from its index 4.
    Dialog.UpdateSessionList({A.get(), B.get(), C.get(), nullptr, D.get()});
    Dialog.SetPath(Temp.path);
    Dialog.SetNextDefIndex(2);
    // The path and index 2 are set before InitNew, so every automatic name is built in Temp and
    // ends in _3.
    Dialog.InitNew();
  }
  void TearDown() override { UiHooks() = TQZ_UiHooks(); }

  template <class W>
  W* Get(const QString& name) {
    // A missing widget fails the expectation and returns null, which the caller then dereferences.
    W* w = Dialog.findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name.toStdString();
    return w;
  }
  bool Has(const QString& name) { return Dialog.findChild<QWidget*>(name) != nullptr; }
  void Add(int session) {
    // ASSERT returns only from this helper, so a failed ChooseSession skips the click but not the
    // rest of the test.
    ASSERT_TRUE(Dialog.ChooseSession(session));
    Get<QPushButton>(QStringLiteral("AddBtn"))->click();
  }
  void Remove(int session) {
    ASSERT_TRUE(Dialog.ChooseSession(session));
    Get<QPushButton>(QStringLiteral("RemoveBtn"))->click();
  }
  void ClickType(const char* panel, int type) {
    // Type radios are named "<letter>_LogType_<type>", for example "A_LogType_2".
    Get<QRadioButton>(QStringLiteral("%1_LogType_%2").arg(QLatin1String(panel)).arg(type))->click();
  }
  // Returns only the file-name part of the dialog's full name, without the folder.
  std::string Name() { return std::filesystem::path(Dialog.FileName()).filename().string(); }

  vel_test::TTempDir Temp{"vel_logdef_test"};
  TQueuedUiDispatcher Ui;
  std::unique_ptr<TCounterSession> A, B, D;
  std::unique_ptr<TSensorSessionItem> C;
  // Members are destroyed in reverse order, so Dialog goes before the sessions it lists and before
  // the temp folder.
  TFormLogFileDefinition Dialog;
  int Beeps = 0;
  std::vector<std::string> Boxes;
};

TEST_F(LogFileDefinitionTest, ListsTheExistingSessionsAndStartsEmpty) {
  auto* combo = Get<QComboBox>(QStringLiteral("comboSource"));
  // Four entries appear because the null slot is skipped, and the last entry carries session index
  // 4 as its data.
  ASSERT_EQ(combo->count(), 4);
  EXPECT_EQ(combo->itemText(3), "E");
  EXPECT_EQ(combo->itemData(3).toInt(), 4);
  EXPECT_EQ(Dialog.windowTitle(), "Define Log");
  EXPECT_EQ(Dialog.GetDefinition(), nullptr);
  EXPECT_EQ(Get<QLineEdit>(QStringLiteral("editFileName"))->text(), "");
  EXPECT_TRUE(Get<QPushButton>(QStringLiteral("AddBtn"))->isEnabled());
  EXPECT_FALSE(Get<QPushButton>(QStringLiteral("RemoveBtn"))->isEnabled());
  // A freshly initialised dialog starts out unchanged.
  EXPECT_FALSE(Dialog.DefinitionChanged());
}

TEST_F(LogFileDefinitionTest, PanelsComeAndGoAndTheFileNameFollowsTheMainSource) {
  Add(1);
  // B is added first, so it is the main source, and clicking Freq on it renames the file.
  ClickType("B", ltFrequency);
  Add(0);
  EXPECT_EQ(Name(), "Freq_BA_3.txt");
  EXPECT_EQ(Dialog.FileName(), Temp.path + "/Freq_BA_3.txt");
  EXPECT_EQ(Get<QLineEdit>(QStringLiteral("editFileName"))->toolTip().toStdString(), Dialog.FileName());
  // The combo still points at A, which already has a panel, so Add is disabled and Remove is
  // enabled.
  EXPECT_FALSE(Get<QPushButton>(QStringLiteral("AddBtn"))->isEnabled()) << "A has a panel";
  EXPECT_TRUE(Get<QPushButton>(QStringLiteral("RemoveBtn"))->isEnabled());
  ClickType("A", ltRawData);
  EXPECT_EQ(Name(), "Freq_BA_3.txt") << "A is not the main source";

  Remove(1);
  EXPECT_FALSE(Has(QStringLiteral("B_Panel")));
  // With B gone, A becomes main, and the Raw type clicked earlier now names the file.
  EXPECT_EQ(Name(), "Raw_A_3.txt");
  EXPECT_TRUE(Get<QPushButton>(QStringLiteral("AddBtn"))->isEnabled());
  // The combo is on B, which no longer has a panel, so only Add is enabled.
  EXPECT_FALSE(Get<QPushButton>(QStringLiteral("RemoveBtn"))->isEnabled());

  Remove(0);
  EXPECT_FALSE(Has(QStringLiteral("A_Panel")));
  EXPECT_EQ(Get<QLineEdit>(QStringLiteral("editFileName"))->text(), "");
  EXPECT_EQ(Dialog.GetDefinition(), nullptr);
  // Removing panels marks the definition changed even though nothing is left to define.
  EXPECT_TRUE(Dialog.DefinitionChanged());
}

TEST_F(LogFileDefinitionTest, CountersOfDifferentDevicesAreWarnedAbout) {
  Add(0);
  // A and B share one serial, so two counters do not trigger the warning.
  Add(1);
  EXPECT_FALSE(Dialog.WarningShown());
  Add(4);
  EXPECT_TRUE(Dialog.WarningShown());
  EXPECT_EQ(Get<QLabel>(QStringLiteral("LabelWarning"))->text(), "Warning: Different ZMT Devices");
  // The caption shows the letter and the serial as eight hex digits.
  EXPECT_EQ(Get<QLabel>(QStringLiteral("E_SourceCaption"))->text(), "E (00ABCDEF)");
  EXPECT_EQ(Get<QLabel>(QStringLiteral("A_SourceCaption"))->text(), "A (00012345)");
  auto def = Dialog.GetDefinition();
  ASSERT_NE(def, nullptr);
  EXPECT_TRUE(def->FDifferentDevices);

  // Removing E leaves only the shared serial, so the warning and the definition's flag both clear.
  Remove(4);
  EXPECT_FALSE(Dialog.WarningShown());
  EXPECT_FALSE(Dialog.GetDefinition()->FDifferentDevices);
}

TEST_F(LogFileDefinitionTest, ACounterPanelOffersTypesTransmittedChannelsCombinationsAndFDIs) {
  // A channel count of 4 enables channels 1 to 4 and disables the rest.
  A->DataManagement()->SetChannelCount(4);
  TLinCombSetup lc;
  lc.Enabled = true;
  lc.Name = "Mean";
  // Switching on combination 2 gives VisibleMask 2, the bit for L2, so L1 stays hidden.
  A->SetLinComb(2, lc);
  Add(0);
  Add(1);

  auto* channels = Get<TQZ_Channels>(QStringLiteral("A_Channels"));
  for (int c = 1; c <= 24; ++c) EXPECT_EQ(channels->ChannelEnabled(c), c <= 4) << c;
  EXPECT_TRUE(Get<QRadioButton>(QStringLiteral("A_LogType_0"))->isChecked());
  EXPECT_EQ(Get<QRadioButton>(QStringLiteral("A_LogType_2"))->text(), "Phase Difference");
  EXPECT_EQ(Get<QCheckBox>(QStringLiteral("A_FDI_4"))->text(), "FDI card 4");
  EXPECT_FALSE(Has(QStringLiteral("B_LinCo"))) << "B has no combination switched on";

  auto* linCombs = Get<TQZ_LinCombs>(QStringLiteral("A_LinCo"));
  EXPECT_EQ(linCombs->VisibleMask(), 2u);
  // The combinations show only for the Frequency type: they start hidden under the default Phase
  // type and hide again for Phase Difference.
  EXPECT_TRUE(linCombs->isHidden());
  ClickType("A", ltFrequency);
  EXPECT_FALSE(linCombs->isHidden());
  ClickType("A", ltPhaseDiff);
  EXPECT_TRUE(linCombs->isHidden());

  // Select_2 clears every channel, and Select_1 restores the channels up to A's count. B has no
  // known count, so its Select_1 turns on all 24.
  Get<QPushButton>(QStringLiteral("A_Select_2"))->click();
  for (int c = 1; c <= 24; ++c) EXPECT_FALSE(channels->ChannelEnabled(c)) << c;
  Get<QPushButton>(QStringLiteral("A_Select_1"))->click();
  for (int c = 1; c <= 24; ++c) EXPECT_EQ(channels->ChannelEnabled(c), c <= 4) << c;
  Get<QPushButton>(QStringLiteral("B_Select_1"))->click();
  EXPECT_TRUE(Get<TQZ_Channels>(QStringLiteral("B_Channels"))->ChannelEnabled(24)) << "count unknown: all 24";

  // What the definition takes: the combination only while it is shown.
  Get<QCheckBox>(QStringLiteral("A_FDI_2"))->click();
  linCombs->SetChannelEnabled(1, true);
  linCombs->SetChannelEnabled(2, true);
  ClickType("A", ltFrequency);
  const auto def = Dialog.GetDefinition();
  const TSimpleLogDefinition& shown = *def->GetDefinition(0);
  EXPECT_EQ(shown.GetLogEnabledString(1), "111100000000000000000000");
  // L1 and L2 were both switched on, but only the shown L2 reaches group 2, giving "01".
  EXPECT_EQ(shown.GetLogEnabledString(2).substr(0, 2), "01") << "L1 is not shown";
  // Only FDI card 2 was ticked, so group 3 has just its second column set.
  EXPECT_EQ(shown.GetLogEnabledString(3), "010000000000000000000000");
  ClickType("A", ltPhase);
  // Under Phase the combinations are hidden, so group 2 comes back all zeros.
  EXPECT_EQ(Dialog.GetDefinition()->GetDefinition(0)->GetLogEnabledString(2), std::string(24, '0'));
}

TEST_F(LogFileDefinitionTest, ASensorPanelHasOnlyItsChannels) {
  Add(2);
  auto* sensor = Get<QRadioButton>(QStringLiteral("C_LogType_0"));
  EXPECT_EQ(sensor->text(), "Sensor");
  // A sensor gets a single, disabled "Sensor" radio, channels and no FDI or combination controls.
  // Its caption carries no serial, and its type word names the file.
  EXPECT_FALSE(sensor->isEnabled());
  EXPECT_EQ(Get<QGroupBox>(QStringLiteral("C_LogTypes"))->findChildren<QRadioButton*>().size(), 1);
  EXPECT_TRUE(Has(QStringLiteral("C_Channels")));
  EXPECT_FALSE(Has(QStringLiteral("C_FDI_1")));
  EXPECT_FALSE(Has(QStringLiteral("C_LinCo")));
  EXPECT_EQ(Get<QLabel>(QStringLiteral("C_SourceCaption"))->text(), "C") << "no serial number";
  EXPECT_EQ(Name(), "Sensor_C_3.txt");
}

TEST_F(LogFileDefinitionTest, ALoadedDefinitionConfirmedAsItIsComesBackEqualAndUnchanged) {
  TLinCombSetup lc;
  lc.Enabled = true;
  // B's combination 1 is switched on, so group 2 column 1 of B's part is shown and survives the
  // round trip.
  B->SetLinComb(1, lc);
  auto def = std::make_unique<TLogDefinition>();
  TLogEnabledArray b{};
  for (int c : {1, 3, 24}) SetLogEnabled(b, 1, c, true);
  SetLogEnabled(b, 2, 1, true);
  SetLogEnabled(b, 3, 4, true);
  def->AddDefinition(std::make_unique<TSimpleLogDefinition>(1, b, ltFrequency));
  TLogEnabledArray e{};
  SetLogEnabled(e, 1, 2, true);
  def->AddDefinition(std::make_unique<TSimpleLogDefinition>(4, e, ltRawData));
  def->FAddHeder = false;
  def->FEnabled = false;
  // B and E also have different serials, so the stored flag agrees with what the dialog computes.
  def->FDifferentDevices = true;

  struct TCase {
    const char* Name;
    std::string File;
  };
  // InitDef with index 5 makes the automatic name end in _6, so the first case's file is exactly
  // the automatic one and the second is a name of the user's in another folder.
  const TCase cases[] = {{"automatic name", Temp.path + "/Freq_BE_6.txt"},
                         {"a name of the user's", Temp.path + "/sub/mine.txt"}};
  for (const TCase& c : cases) {
    def->FFileName = c.File;
    Dialog.InitDef(5, *def);
    EXPECT_FALSE(Dialog.DefinitionChanged()) << c.Name;
    EXPECT_FALSE(Dialog.AddHeader()) << c.Name;
    EXPECT_FALSE(Dialog.LogEnabled()) << c.Name;
    EXPECT_TRUE(Dialog.WarningShown()) << c.Name;
    auto back = Dialog.GetDefinition();
    ASSERT_NE(back, nullptr) << c.Name;
    EXPECT_EQ(Text(*back), Text(*def)) << c.Name;
    // InitNew resets the dialog before the next case loads the same definition.
    Dialog.InitNew();
  }

  // The dialog still holds the definition it gave back last: loading it again keeps the user's state.
  Dialog.InitDef(5, *def);
  ASSERT_NE(Dialog.GetDefinition(), nullptr);
  ClickType("B", ltPhase);
  // Loading the same definition again keeps the Phase click on B and the changed state, and does
  // not restore the loaded Frequency type.
  Dialog.InitDef(5, *def);
  EXPECT_TRUE(Get<QRadioButton>(QStringLiteral("B_LogType_0"))->isChecked());
  EXPECT_TRUE(Dialog.DefinitionChanged());
}

TEST_F(LogFileDefinitionTest, OkMakesAMissingFolderAndRefusesOneThatCannotBeMade) {
  namespace fs = std::filesystem;
  // A plain file named "blocker" stands where a folder would be needed, so any path through it
  // cannot be made.
  std::ofstream(Temp.Path() / "blocker") << "a file where a folder should be";
  struct TCase {
    const char* Name;
    std::string Path;    // the log folder handed in
    std::string Typed;   // typed into the file name edit, or empty
    std::string Folder;  // the folder Ok checks
    bool Made;
  };
  const std::string t = Temp.path;
  const TCase cases[] = {
      {"missing folder is made", t + "/new/logs", "", t + "/new/logs/", true},
      {"a file in the way", t + "/blocker/logs", "", t + "/blocker/logs/", false},
      {"a typed full path", t + "/unused", t + "/typed/here/x.txt", t + "/typed/here/", true},
      {"a typed path through a file", t + "/unused", t + "/blocker/x.txt", t + "/blocker/", false},
  };
  for (const TCase& c : cases) {
    Beeps = 0;
    Boxes.clear();
    Dialog.SetPath(c.Path);
    Dialog.InitNew();
    Add(0);
    if (!c.Typed.empty()) Get<QLineEdit>(QStringLiteral("editFileName"))->setText(QString::fromStdString(c.Typed));
    // The result is set to Rejected first, so Accepted can only come from this Ok click.
    Dialog.setResult(QDialog::Rejected);
    Get<QPushButton>(QStringLiteral("OkBtn"))->click();
    EXPECT_EQ(Dialog.result() == QDialog::Accepted, c.Made) << c.Name;
    EXPECT_EQ(fs::is_directory(c.Folder), c.Made) << c.Name;
    EXPECT_EQ(Beeps, c.Made ? 0 : 1) << c.Name;
    // A failure gives exactly one beep and one box reading "Invalid path " followed by the folder
    // with its trailing separator.
    EXPECT_EQ(Boxes, c.Made ? std::vector<std::string>{} : std::vector<std::string>{"Invalid path " + c.Folder})
        << c.Name;
    if (c.Made) {
      // Without typed text, the file is the automatic Phase_A_3.txt inside the folder that was
      // made.
      const std::string file = c.Typed.empty() ? c.Folder + "Phase_A_3.txt" : c.Typed;
      EXPECT_EQ(Dialog.FileName(), file) << c.Name;
      EXPECT_EQ(Dialog.GetDefinition()->FFileName, file) << c.Name;
    }
  }
}

}  // namespace
