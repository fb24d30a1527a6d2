// The settings dialogs as a user meets them: a folder that cannot be made
// keeps the folder and debug dialogs open, a missing one is made; the debug
// dialog's session groups and what reaches the settings; the local server's
// port and addresses; the memory form's values and colours.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "foundation/QZ_Utils.h"
#include "foundation/VEL_Settings.h"
#include "sessions/App_Sessions.h"
#include "sessions/App_UiDispatcher.h"
#include "support/TempDir.h"
#include "ui/MainTestSupport.h"
#include "ui/dialogs/DebugSelection.h"
#include "ui/dialogs/DialogInputs.h"
#include "ui/dialogs/FolderSelection.h"
#include "ui/dialogs/LocalServerSelection.h"
#include "ui/dialogs/MemoryWin.h"

namespace fs = std::filesystem;

namespace {

// A session that only carries what the debug dialog reads: letter, name, colour, debug flags.
class TDebugStandIn : public TSessionStandIn {
 public:
  // Writes the three flags straight into the inherited debug fields and passes only the name
  // through the open parameters. The index sets the letter the dialog shows: index 0 with an empty
  // name becomes " [A] ", and index 2 named "Lab" becomes " [C: Lab] " in the group test below.
  TDebugStandIn(int index, TUiDispatcher& ui, const std::string& name, bool debug, bool report, bool lowLevel)
      : TSessionStandIn(index, 0, ui) {
    SetOpenParams("DemoData", -1, name, 0x0000FF00);
    FDebugLog = debug;
    FDebugReport = report;
    FDebugLowLevel = lowLevel;
  }
};

// Finds a child of type W by its object name. A missing child is recorded as a non-fatal failure
// that names it, and nullptr is still handed back to the caller.
template <class W>
W* Child(QWidget& parent, const char* name) {
  W* w = parent.findChild<W*>(QString::fromLatin1(name));
  EXPECT_NE(w, nullptr) << name;
  return w;
}

// Tests that check focus or send key clicks first need the dialog to be the active window, because
// focus and keyboard events go only to the active window; waiting here keeps those checks from
// racing the window manager.
void ShowActive(QWidget& w) {
  w.show();
  QApplication::setActiveWindow(&w);
  EXPECT_TRUE(QTest::qWaitForWindowActive(&w));
}

class SettingsDialogsTest : public ::testing::Test {
 protected:
  // The hooks count beeps and collect error-box texts instead of showing anything, so each test
  // can assert the exact number of refusals and their messages.
  void SetUp() override {
    UiHooks().Beep = [this] { ++Beeps; };
    UiHooks().ShowError = [this](const std::string& text, const std::string&) { Boxes.push_back(text); };
    // A regular file: nothing can be made below it.
    Blocker = Dir.Path() / "file";
    std::ofstream(Blocker) << "x";
  }
  // Puts default hooks back, because the lambdas set in SetUp capture this fixture and must not
  // outlive it.
  void TearDown() override { UiHooks() = TQZ_UiHooks(); }

  // Paths inside the temporary folder; Under("") yields the folder itself with a trailing
  // separator, since appending an empty path adds one.
  std::string Under(const std::string& name) const { return (Dir.Path() / name).string(); }

  vel_test::TTempDir Dir{"vel_settings_dialogs"};
  // A regular file, so any path below it names a folder that can never be made.
  fs::path Blocker;
  int Beeps = 0;
  // Texts of the error boxes, in the order they were raised.
  std::vector<std::string> Boxes;
};

// --- folder dialog ------------------------------------------------------------

using FolderSelectionTest = SettingsDialogsTest;

// The first Ok is refused: the dialog stays open, one beep and one box name the bad path, and
// focus returns to the edit. The second Ok makes both missing levels of "new/logs", and Beeps
// staying at 1 shows that this Ok passed without a complaint.
TEST_F(FolderSelectionTest, RefusesAFolderThatCannotBeMadeAndMakesAMissingOne) {
  TFormFolderSelection d;
  d.SetDescription("Select root folder for logging files");
  const std::string bad = (Blocker / "logs").string();
  d.SetFolder(bad);
  ShowActive(d);
  QLineEdit* edit = Child<QLineEdit>(d, "FolderName");
  Child<QPushButton>(d, "OkBtn")->click();
  EXPECT_TRUE(d.isVisible());
  EXPECT_EQ(d.result(), QDialog::Rejected);
  EXPECT_EQ(Beeps, 1);
  EXPECT_EQ(Boxes, std::vector<std::string>{"Invalid path " + bad});
  EXPECT_TRUE(edit->hasFocus());

  const std::string good = Under("new/logs");
  d.SetFolder(good);
  Child<QPushButton>(d, "OkBtn")->click();
  EXPECT_FALSE(d.isVisible());
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_TRUE(fs::is_directory(good));
  EXPECT_EQ(d.Folder(), good + "/");
  EXPECT_EQ(Beeps, 1);
}

// Shown without activation because focus is not checked; an empty edit still costs exactly one
// beep and one box.
TEST_F(FolderSelectionTest, RefusesAnEmptyFolder) {
  TFormFolderSelection d;
  d.show();
  Child<QPushButton>(d, "OkBtn")->click();
  EXPECT_TRUE(d.isVisible());
  EXPECT_EQ(Beeps, 1);
  EXPECT_EQ(Boxes.size(), 1u);
}

// Works on a dialog that was never shown: a separator is added only when missing, and an empty
// folder stays empty.
TEST_F(FolderSelectionTest, GivesTheFolderWithOneTrailingSeparator) {
  TFormFolderSelection d;
  for (const auto& [typed, folder] : std::vector<std::pair<std::string, std::string>>{
           {"/data/logs", "/data/logs/"}, {"/data/logs/", "/data/logs/"}, {"", ""}}) {
    d.SetFolder(typed);
    EXPECT_EQ(d.Folder(), folder) << typed;
  }
}

TEST_F(FolderSelectionTest, BrowsesFromTheEditsFolderOrTheStartFolderUnderTheDescription) {
  TFormFolderSelection d;
  d.SetDescription("Select root folder for logging files");
  d.SetStartFolder(Dir.path);
  std::vector<std::string> asked;
  std::string answer = Under("chosen");
  // Records each call as "title|start" so the two browses below can be checked in order; the
  // returned answer stands for the folder the user picked.
  d.BrowseForFolder = [&](QWidget*, const std::string& title, const std::string& start) {
    asked.push_back(title + "|" + start);
    return answer;
  };
  QPushButton* browse = Child<QPushButton>(d, "BrowseBtn");

  // The edit holds a folder that does not exist, so the browse starts from the start folder; the
  // answer comes back with "/" appended.
  d.SetFolder(Under("missing"));
  browse->click();
  EXPECT_EQ(d.Folder(), answer + "/");
  EXPECT_EQ(Child<QLineEdit>(d, "FolderName")->text().toStdString(), answer + "/");

  // This folder exists, so the next browse starts from it; the empty answer then acts as a cancel
  // and leaves the edit as it was.
  const std::string existing = Under("");
  d.SetFolder(existing);
  answer.clear();  // cancelled
  browse->click();
  EXPECT_EQ(Child<QLineEdit>(d, "FolderName")->text().toStdString(), existing) << "a cancelled browse changes nothing";

  EXPECT_EQ(asked, (std::vector<std::string>{"Select root folder for logging files|" + Dir.path,
                                             "Select root folder for logging files|" + existing}));
}

// --- debug dialog -------------------------------------------------------------

class DebugSelectionTest : public SettingsDialogsTest {
 protected:
  // The base SetUp runs first so the hooks and Blocker exist; the debug root and the app-debug
  // flag set here are what the dialog reads when it is built.
  void SetUp() override {
    SettingsDialogsTest::SetUp();
    Settings.SetDebugRootFolder(Under("Debug/"));
    Settings.SetAppDebugLog(true);
  }

  TVELSettings Settings;
  TQueuedUiDispatcher Ui;
};

// Enter is "Ok" wherever the focus stands: neither "Browse" nor "Cancel" takes it.
TEST_F(DebugSelectionTest, EnterIsOkWhereverTheFocusStandsInTheFolderDialogs) {
  TFormFolderSelection folder;
  folder.SetFolder(Under("typed"));
  TFormDebugSelection debug(Settings);
  // Both dialogs get the same checks: for each of Browse and Cancel, with that button focused,
  // Return must accept and hide the dialog.
  for (QDialog* d : std::initializer_list<QDialog*>{&folder, &debug}) {
    for (const char* focus : {"BrowseBtn", "CancelBtn"}) {
      const std::string where = d->objectName().toStdString() + " " + focus;
      // Resets the result so an acceptance from the previous round cannot pass for this one.
      d->setResult(QDialog::Rejected);
      ShowActive(*d);
      QPushButton* b = Child<QPushButton>(*d, focus);
      b->setFocus();
      QTest::keyClick(b, Qt::Key_Return);
      EXPECT_EQ(d->result(), QDialog::Accepted) << where;
      EXPECT_FALSE(d->isVisible()) << where;
    }
  }
  // The folder dialog's accept made the typed folder, so Return went through the same path as
  // clicking Ok.
  EXPECT_TRUE(fs::is_directory(Under("typed")));
}

// Building the dialog reads the settings and already makes the missing debug root. Cancel must
// leave the settings, the disk and the dialog's own getters untouched. Ok writes the root back
// with a trailing separator, makes the folder and stores the cleared app-debug flag, all without a
// beep.
TEST_F(DebugSelectionTest, StartsFromTheSettingsAndWritesThemBackOnlyOnOk) {
  TFormDebugSelection d(Settings);
  EXPECT_EQ(d.DebugRoot(), Under("Debug/"));
  EXPECT_TRUE(fs::is_directory(Under("Debug"))) << "a missing debug root is made when it is assigned";
  EXPECT_TRUE(d.AppDebug());

  d.show();
  QLineEdit* edit = Child<QLineEdit>(d, "DebugRootEdit");
  QCheckBox* appDebug = Child<QCheckBox>(d, "AppDebugBox");
  edit->setText(QString::fromStdString(Under("Other")));
  appDebug->setChecked(false);
  Child<QPushButton>(d, "CancelBtn")->click();
  EXPECT_EQ(Settings.DebugRootFolder(), Under("Debug/"));
  EXPECT_TRUE(Settings.AppDebugLog());
  EXPECT_FALSE(fs::exists(Under("Other")));
  EXPECT_TRUE(d.AppDebug()) << "a cancelled change is not offered again";
  EXPECT_EQ(d.DebugRoot(), Under("Debug/"));

  d.show();
  edit->setText(QString::fromStdString(Under("Other")));
  appDebug->setChecked(false);
  Child<QPushButton>(d, "OkBtn")->click();
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_TRUE(fs::is_directory(Under("Other")));
  EXPECT_EQ(Settings.DebugRootFolder(), Under("Other/"));
  EXPECT_FALSE(Settings.AppDebugLog());
  EXPECT_EQ(d.DebugRoot(), Under("Other/"));
  EXPECT_EQ(Beeps, 0);
}

// A root below the blocking file gives one beep and one "Invalid path" box, keeps the dialog open
// with focus back in the edit, and leaves the stored root at "Debug/".
TEST_F(DebugSelectionTest, RefusesAFolderThatCannotBeMadeAndKeepsTheSettings) {
  TFormDebugSelection d(Settings);
  ShowActive(d);
  QLineEdit* edit = Child<QLineEdit>(d, "DebugRootEdit");
  const std::string bad = (Blocker / "Debug").string();
  edit->setText(QString::fromStdString(bad));
  Child<QPushButton>(d, "OkBtn")->click();
  EXPECT_TRUE(d.isVisible());
  EXPECT_EQ(Beeps, 1);
  EXPECT_EQ(Boxes, std::vector<std::string>{"Invalid path " + bad});
  EXPECT_TRUE(edit->hasFocus());
  EXPECT_EQ(Settings.DebugRootFolder(), Under("Debug/"));
}

// Three 40-character levels make the root too long for the edit.
TEST_F(DebugSelectionTest, TakesTheStoredRootWhileTheEditShowsItShortened) {
  const std::string longRoot = Under(std::string(40, 'a') + "/" + std::string(40, 'b') + "/" +
                                     std::string(40, 'c') + "/Debug/");
  TFormDebugSelection d(Settings);
  d.SetDebugRoot(longRoot);
  d.show();
  QLineEdit* edit = Child<QLineEdit>(d, "DebugRootEdit");
  // If the edit showed the whole root, Ok could not tell the stored root from the text shown, and
  // the test would prove nothing; so it stops here.
  ASSERT_NE(edit->text().toStdString(), longRoot) << "the edit should be too narrow for this root";
  Child<QPushButton>(d, "OkBtn")->click();
  EXPECT_EQ(d.result(), QDialog::Accepted);
  // Ok stores the full root, not the shortened text in the edit.
  EXPECT_EQ(Settings.DebugRootFolder(), longRoot);
  EXPECT_EQ(Beeps, 0);
}

// The browsed folder gets a separator appended and becomes the dialog's root at once, while the
// settings keep the old root until Ok.
TEST_F(DebugSelectionTest, BrowsedFolderBecomesTheRootWithATrailingSeparator) {
  TFormDebugSelection d(Settings);
  d.BrowseForFolder = [&](QWidget*, const std::string&, const std::string&) { return Under("Browsed"); };
  Child<QPushButton>(d, "BrowseBtn")->click();
  EXPECT_EQ(d.DebugRoot(), Under("Browsed/"));
  EXPECT_EQ(Settings.DebugRootFolder(), Under("Debug/")) << "the settings wait for Ok";
}

TEST_F(DebugSelectionTest, ShowsOneGroupPerSessionWithItsFlagsAndFitsTheHeight) {
  TDebugStandIn a(0, Ui, "", true, false, true);
  TDebugStandIn c(2, Ui, "Lab", false, true, false);
  TFormDebugSelection d(Settings);
  d.UpdateSessionList({&a});
  const int oneGroup = d.height();

  // The nullptr in slot 1 gets no group, so two groups remain, titled in session order.
  d.UpdateSessionList({&a, nullptr, &c});
  const QList<QGroupBox*> groups = d.findChildren<QGroupBox*>(QRegularExpression(QStringLiteral("^SessionGroup")));
  QStringList titles;
  for (const QGroupBox* g : groups) titles << g->title();
  EXPECT_EQ(titles, (QStringList{QStringLiteral(" [A] "), QStringLiteral(" [C: Lab] ")}));

  struct TFlags {
    int sIndex;
    bool debug, report, lowLevel;
  };
  for (const TFlags& f : {TFlags{0, true, false, true}, TFlags{1, false, false, false}, TFlags{2, false, true, false},
                          TFlags{3, false, false, false}, TFlags{-1, false, false, false}}) {
    EXPECT_EQ(d.SourceDebug(f.sIndex), f.debug) << f.sIndex;
    EXPECT_EQ(d.SourceReport(f.sIndex), f.report) << f.sIndex;
    EXPECT_EQ(d.SourceLowLevel(f.sIndex), f.lowLevel) << f.sIndex;
  }

  // The user's choice is what the dialog gives back.
  Child<QCheckBox>(*groups[1], "SourceDebug")->setChecked(true);
  EXPECT_TRUE(d.SourceDebug(2));

  // The height grows with each group and is pinned, since the minimum and maximum heights are
  // equal.
  EXPECT_GT(d.height(), oneGroup);
  EXPECT_EQ(d.minimumHeight(), d.maximumHeight());
  EXPECT_EQ(d.height(), d.minimumHeight());

  // Rebuilding with one session drops c's group, so its flags read false again, and the height
  // goes back to the one-group value.
  d.UpdateSessionList({&a});
  EXPECT_EQ(d.findChildren<QGroupBox*>(QRegularExpression(QStringLiteral("^SessionGroup"))).size(), 1);
  EXPECT_FALSE(d.SourceReport(2)) << "a session that left has no group";
  EXPECT_EQ(d.height(), oneGroup);
}

// --- local server dialog --------------------------------------------------------

TEST(LocalServerSelection, ShowsThePortAsGivenAndReadsWhatIsTyped) {
  TFormLocalServerSelection d;
  QLineEdit* port = Child<QLineEdit>(d, "PortEdit");
  QCheckBox* run = Child<QCheckBox>(d, "RunTcpBox");

  // Port 0 is shown as "auto" and read back as 0; the checkbox and RunLocalTcpServer agree.
  d.UpdateLocalServerParams(true, 0);
  EXPECT_EQ(port->text(), QStringLiteral("auto"));
  EXPECT_TRUE(run->isChecked() && d.RunLocalTcpServer());
  EXPECT_EQ(d.LocalTcpServerPortNumber(), 0);

  d.UpdateLocalServerParams(false, 8080);
  EXPECT_EQ(port->text(), QStringLiteral("8080"));
  EXPECT_FALSE(d.RunLocalTcpServer());
  EXPECT_EQ(d.LocalTcpServerPortNumber(), 8080);

  // 70000 is above 65535, the largest TCP port, so it reads back as 0, the same as "auto".
  port->setText(QStringLiteral("70000"));
  EXPECT_EQ(d.LocalTcpServerPortNumber(), 0);
}

// The label must match the formatted list of this machine's IPv4 addresses and hold no loopback
// address.
TEST(LocalServerSelection, ShowsTheMachinesReachableAddresses) {
  TFormLocalServerSelection d;
  const QString shown = Child<QLabel>(d, "IPLabel")->text();
  EXPECT_EQ(shown.toStdString(), LocalAddressesText(LocalIPv4Addresses()));
  EXPECT_FALSE(shown.isEmpty());
  EXPECT_FALSE(shown.contains(QStringLiteral("127.")));
}

TEST(LocalServerSelection, KeepsTheListenAddressAndTheArchiveAsGivenAndChosen) {
  TFormLocalServerSelection d;
  auto* combo = Child<QComboBox>(d, "AddressCombo");
  EXPECT_EQ(d.ListenAddress(), "") << "every address at first";
  // An address the combo does not list is added as one extra entry, so the stored value survives;
  // an empty address stands for every address.
  d.SetListenAddress("127.0.0.1");
  EXPECT_EQ(d.ListenAddress(), "127.0.0.1");
  const int listed = combo->count();
  d.SetListenAddress("10.9.8.7");  // stored, but no address of this machine now
  EXPECT_EQ(d.ListenAddress(), "10.9.8.7");
  EXPECT_EQ(combo->count(), listed + 1);
  d.SetListenAddress("");
  EXPECT_EQ(d.ListenAddress(), "");

  auto* edit = Child<QLineEdit>(d, "ArchiveEdit");
  // With the archive off, its edit is disabled too; one click on the box enables both.
  d.SetArchive(false, "/data/archive");
  EXPECT_FALSE(d.ArchiveEnabled());
  EXPECT_FALSE(edit->isEnabled());
  Child<QCheckBox>(d, "ArchiveBox")->click();
  EXPECT_TRUE(d.ArchiveEnabled());
  EXPECT_TRUE(edit->isEnabled());
  // The browse starts from the archive path exactly as it was given, and the folder it returns
  // becomes the archive path unchanged.
  d.BrowseForFolder = [](QWidget*, const std::string&, const std::string& start) {
    EXPECT_EQ(start, "/data/archive");
    return std::string("/data/other/");
  };
  Child<QPushButton>(d, "ArchiveBrowseBtn")->click();
  EXPECT_EQ(d.ArchivePath(), "/data/other/");
}

TEST(LocalServerSelection, ExecuteIsTrueUnlessCancelled) {
  TFormLocalServerSelection d;
  // Execute runs a modal loop, so the click is queued with a zero timer and fires only once that
  // loop is running; Ok gives true and Cancel false, on the same dialog.
  for (const auto& [button, result] : {std::pair{"OkBtn", true}, std::pair{"CancelBtn", false}}) {
    QPushButton* b = Child<QPushButton>(d, button);
    QTimer::singleShot(0, b, &QPushButton::click);
    EXPECT_EQ(d.Execute(), result) << button;
  }
}

// --- memory form ------------------------------------------------------------------

class MemoryFormTest : public ::testing::Test {
 protected:
  // The figures the next reading gives: medium allocated as set, small not reported.
  TMemoryStats Next() const {
    // Medium, large and all get fixed figures, and medium's allocated figure is then replaced by
    // Medium. Small gets only a reserved figure, so its allocated figure is left unreported.
    TMemoryStats s;
    for (int g : {mgMedium, mgLarge, mgAll}) {
      s.Allocated[g] = {1000, true};
      s.Reserved[g] = {4096, true};
    }
    s.Allocated[mgMedium] = {Medium, true};
    s.Reserved[mgSmall] = {512, true};
    return s;
  }
  QLabel* Label(TMemoryForm& f, const char* name) { return Child<QLabel>(f, name); }
  // Reads the text colour from the label's palette, where the form marks the direction of the last
  // change.
  static QColor Color(const QLabel* l) { return l->palette().color(QPalette::WindowText); }

  // Each step sets this before Refresh, so the next reading carries it; 1025 bytes shows as "1.00
  // KB" since 1025 / 1024 rounds to 1.00.
  uint64_t Medium = 1025;
};

TEST_F(MemoryFormTest, ShowsEachFigureWithItsExtremesInTheColoursOfItsLastChange) {
  // The form reads once when it is built, so the first figures are there before any Refresh.
  TMemoryForm f([this] { return Next(); });
  QLabel* current = Label(f, "MediumAllocatedCurrent");
  QLabel* min = Label(f, "MediumAllocatedMin");
  QLabel* max = Label(f, "MediumAllocatedMax");
  const QColor normal = f.palette().color(QPalette::WindowText);
  const QColor lime(0, 255, 0), red(255, 0, 0);

  EXPECT_EQ(current->text(), QStringLiteral("1025 = 1.00 KB"));
  EXPECT_EQ(Color(current), normal) << "the first reading has no direction";
  EXPECT_EQ(Label(f, "SmallReservedCurrent")->text(), QStringLiteral("512 = 512 Bytes"));
  EXPECT_EQ(Label(f, "SmallAllocatedCurrent")->text(), QStringLiteral("not reported"));

  struct TStep {
    uint64_t Medium;
    QColor Current, Min, Max;
    const char *MinText, *MaxText;
  };
  // Traced: 3000000 rises past 1025, so the current and max figures turn red. 800 falls, so the
  // current figure turns lime and the new min turns red. 2000 rises with no new extreme, so only
  // the current figure is red; repeated, nothing changes and all stay normal. 3000000 equals the
  // max, and the max still turns red. 3000000 / 1048576 gives "2.86 MB".
  for (const TStep& s : {TStep{3000000, red, normal, red, "1025 = 1.00 KB", "3000000 = 2.86 MB"},
                         TStep{800, lime, red, normal, "800 = 800 Bytes", "3000000 = 2.86 MB"},
                         TStep{2000, red, normal, normal, "800 = 800 Bytes", "3000000 = 2.86 MB"},
                         TStep{2000, normal, normal, normal, "800 = 800 Bytes", "3000000 = 2.86 MB"},
                         TStep{3000000, red, normal, red, "800 = 800 Bytes", "3000000 = 2.86 MB"}}) {
    Medium = s.Medium;
    Child<QPushButton>(f, "RefreshBtn")->click();
    EXPECT_EQ(current->text().toStdString(), MemorySizeText(s.Medium));
    EXPECT_EQ(Color(current), s.Current) << s.Medium;
    EXPECT_EQ(Color(min), s.Min) << s.Medium;
    EXPECT_EQ(Color(max), s.Max) << s.Medium;
    EXPECT_EQ(min->text().toStdString(), s.MinText);
    EXPECT_EQ(max->text().toStdString(), s.MaxText);
  }
  // The large figure reads 1000 every time, so it never leaves the normal colour.
  EXPECT_EQ(Color(Label(f, "LargeAllocatedCurrent")), normal) << "an unchanged figure keeps the normal colour";
}

TEST_F(MemoryFormTest, ReadsTheAllocatorByDefault) {
  // Skips when the real allocator reports nothing; otherwise the default form must show the live
  // reserved total through the same formatting.
  if (!ReadMemoryStats().Reserved[mgAll].Reported) GTEST_SKIP() << "this build's allocator is not glibc's: it reports nothing";
  TMemoryForm f;
  EXPECT_TRUE(f.Allocated(mgAll).HasValue);
  EXPECT_GT(f.Reserved(mgAll).Current, 0u);
  EXPECT_EQ(Label(f, "AllReservedCurrent")->text().toStdString(), MemorySizeText(f.Reserved(mgAll).Current));
}

}  // namespace
