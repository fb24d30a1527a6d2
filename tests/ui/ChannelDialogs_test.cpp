// The channel dialogs as a user meets them: switching, marking and emptying
// channels with the main window following at once, the refusal to close with
// nothing switched on, colours and names of a session's channels, the names
// of the digital inputs board by board, and the factors of the linear
// combinations with their key filter and the refusal of an unreadable one.

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/QZ_Utils.h"
#include "sessions/App_UiDispatcher.h"
#include "sessions/SessionTestSupport.h"
#include "sessions/VEL_Sessions.h"
#include "ui/channels/QZ_Channels.h"
#include "ui/dialogs/ChannelColorName.h"
#include "ui/dialogs/ChannelSelection.h"
#include "ui/dialogs/DigitalInputName.h"
#include "ui/dialogs/Linearcombinations.h"
#include "ui/dialogs/PersistSelection.h"

namespace {

using sessions_test::TLogCapture;

// Beeps and error boxes counted instead of heard and shown.
class DialogTest : public ::testing::Test {
 protected:
  // Both hooks are replaced for every test, so each test starts with zero beeps and no boxes. A
  // shown error is stored as "caption: text"; the linear-combination test compares against exactly
  // that form.
  void SetUp() override {
    UiHooks().Beep = [this] { ++Beeps; };
    UiHooks().ShowError = [this](const std::string& text, const std::string& caption) {
      Boxes.push_back(caption + ": " + text);
    };
  }
  // The installed lambdas capture this. Resetting to default-constructed hooks keeps later code
  // from calling into a destroyed fixture.
  void TearDown() override { UiHooks() = TQZ_UiHooks(); }

  // Shown and active, so that keys and focus behave as with a user.
  static void ShowActive(QWidget& w) {
    w.show();
    QApplication::setActiveWindow(&w);
    // An ASSERT in a helper only returns from the helper. The calling test goes on running after a
    // window that never became active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  }

  int Beeps = 0;
  std::vector<std::string> Boxes;
};

// The user's click on the cell that shows channel i.
void Click(TQZ_Channels* grid, int i) {
  // When the grid is null, the ASSERT returns before the loops dereference it.
  ASSERT_NE(grid, nullptr);
  // Every cell is scanned, and GetIndex maps a column and row to the channel number shown there.
  // The first matching cell is clicked, and the helper returns through the void call. Falling out
  // of the loops means no cell shows that channel, which fails the test.
  for (int r = 0; r < grid->RowCount(); ++r)
    for (int c = 0; c < grid->ColCount(); ++c)
      if (grid->GetIndex(c, r) == i) return grid->ClickCell(c, r);
  FAIL() << "no cell for channel " << i;
}

// The cell's editor, opened as a double click does (closed ones wait for deletion).
QLineEdit* OpenEditor(QTableWidget* g, int row, int col) {
  // The editor is searched for by visibility rather than taken as the only QLineEdit child. The
  // result is nullptr when none is visible, and callers assert on that.
  g->setCurrentCell(row, col);
  g->editItem(g->item(row, col));
  for (QLineEdit* e : g->findChildren<QLineEdit*>())
    if (e->isVisible()) return e;
  return nullptr;
}

// The defaults for the kind are loaded first, then every enabled flag is cleared, so only the
// listed channels end up on. Persist marks are set for the listed channels whether or not they are
// on. Fill relies on this: channel 5 there is marked but off.
TQZ_ChannelData Channels(std::initializer_list<int> enabled, std::initializer_list<int> persist, int kind = ckCounter) {
  TQZ_ChannelData d;
  d.InitDefaults(kind);
  d.FChannelEnabled.fill(false);
  for (int i : enabled) d.SetChannelEnabled(i, true);
  for (int i : persist) d.SetPersistEnabled(i, true);
  return d;
}

// --- persist selection -------------------------------------------------------------

class PersistSelectionTest : public DialogTest {
 protected:
  using TPage = TFormPersistSelection::TPage;

  // Channels 1..n transmitted; 1, 2, 3 on, 2 and 3 persisted, 5 marked but off;
  // L1 on and persisted, L2 off.
  void Fill(int n, bool withLinCombs = true) {
    // The callbacks are installed only after the records are loaded, so Calls records nothing but
    // what the test itself triggers.
    Dialog.SetTransmittedChannels(n);
    Dialog.InitChannels(Channels({1, 2, 3}, {2, 3, 5}));
    TQZ_ChannelData lc = Channels({1}, {1}, ckLinComb);
    if (withLinCombs) Dialog.InitLinCombs(lc, 3);
    // Linear combinations are reported with channel numbers following the 24 channels. L1 arrives
    // as 25 and L2 as 26.
    Dialog.SetOnChannelEnable([this](int c, bool v) { Calls.push_back("enable " + std::to_string(c) + " " + (v ? "1" : "0")); });
    Dialog.SetOnPersistEnable([this](int c, bool v) { Calls.push_back("persist " + std::to_string(c) + " " + (v ? "1" : "0")); });
    Dialog.SetOnPersistClear([this](int c) { Calls.push_back("clear " + std::to_string(c)); });
  }
  TQZ_Channels* Grid(TPage p) { return Dialog.ChannelGrid(p); }
  TQZ_Channels* LinCombs(TPage p) { return Dialog.LinCombGrid(p); }
  // Returns the calls so far and empties the list, so each expectation sees only what happened
  // since the previous one.
  std::vector<std::string> TakeCalls() { return std::exchange(Calls, {}); }

  TFormPersistSelection Dialog;
  std::vector<std::string> Calls;
};

TEST_F(PersistSelectionTest, FillsTheThreePagesFromTheWindowsRecords) {
  Fill(4);
  EXPECT_EQ(Dialog.windowTitle(), "Channel Selection");
  for (TPage p : {TPage::pgChannelOnOff, TPage::pgPersistOnOff, TPage::pgClearPersist}) {
    // Streaming p names the failing page in the message.
    EXPECT_EQ(Grid(p)->MaxChannels(), 4) << p;
    EXPECT_FALSE(LinCombs(p)->isHidden()) << p;
  }
  // The channel page shows no marks; the persist page has them; the clear
  // page has a cell on for every image there is to empty, unmarked.
  EXPECT_TRUE(Grid(TPage::pgChannelOnOff)->ChannelEnabled(2));
  EXPECT_FALSE(Grid(TPage::pgChannelOnOff)->PersistEnabled(2));
  EXPECT_TRUE(Grid(TPage::pgPersistOnOff)->PersistEnabled(2));
  // Only channels 2 and 3 are both on and persisted. Channel 1 is on but unmarked, and channel 5
  // is marked but off, so both stay dark here.
  for (int i = 1; i <= 4; ++i)
    EXPECT_EQ(Grid(TPage::pgClearPersist)->ChannelEnabled(i), i == 2 || i == 3) << i;
  EXPECT_FALSE(Grid(TPage::pgClearPersist)->PersistEnabled(2));
  // L1 is on and persisted, so it has an image to empty.
  EXPECT_TRUE(LinCombs(TPage::pgClearPersist)->ChannelEnabled(1));
  EXPECT_FALSE(LinCombs(TPage::pgChannelOnOff)->PersistEnabled(1));
  EXPECT_TRUE(Dialog.OkEnabled());

  // A window without linear combinations hides them again, and "None" leaves them alone.
  Dialog.InitChannels(Channels({1}, {}));
  EXPECT_TRUE(LinCombs(TPage::pgChannelOnOff)->isHidden());
  Dialog.SetPage(TPage::pgChannelOnOff);
  Dialog.NoneClick();
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"enable 1 0"}));
}

TEST_F(PersistSelectionTest, ChannelPageSwitchesAndKeepsThePersistAndClearPagesCurrent) {
  Fill(4);
  // Channel 2 was on, so the click switches it off. The other two pages follow without any further
  // call.
  Click(Grid(TPage::pgChannelOnOff), 2);
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"enable 2 0"}));
  EXPECT_FALSE(Grid(TPage::pgPersistOnOff)->ChannelEnabled(2));
  EXPECT_FALSE(Grid(TPage::pgClearPersist)->ChannelEnabled(2)) << "no image to empty while it is off";

  // Back on, its persist mark is active again and so is its clear cell.
  Click(Grid(TPage::pgChannelOnOff), 2);
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"enable 2 1"}));
  EXPECT_TRUE(Grid(TPage::pgPersistOnOff)->PersistEnabled(2));
  EXPECT_TRUE(Grid(TPage::pgClearPersist)->ChannelEnabled(2));

  // L2 was off; the click switches it on and reports it as 26, that is 24 + 2.
  Click(LinCombs(TPage::pgChannelOnOff), 2);
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"enable 26 1"}));
  EXPECT_TRUE(LinCombs(TPage::pgPersistOnOff)->ChannelEnabled(2));
}

TEST_F(PersistSelectionTest, PersistPageRefusesADisabledChannelAndMirrorsMarksOnTheClearPage) {
  // With six channels shown, channel 4 is off and unmarked, and channel 5 is off but marked.
  // Clicking either on the persist page must report nothing.
  Fill(6);
  Dialog.SetPage(TPage::pgPersistOnOff);
  Click(Grid(TPage::pgPersistOnOff), 4);
  Click(Grid(TPage::pgPersistOnOff), 5);
  // gtest streams the message only when the check fails, so front() is reached only when Calls is
  // non-empty.
  EXPECT_TRUE(Calls.empty()) << Calls.front();
  EXPECT_FALSE(Grid(TPage::pgPersistOnOff)->PersistEnabled(4));
  EXPECT_FALSE(Grid(TPage::pgClearPersist)->ChannelEnabled(4));

  // Switched on on the channel page, it can be marked.
  Click(Grid(TPage::pgChannelOnOff), 4);
  Click(Grid(TPage::pgPersistOnOff), 4);
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"enable 4 1", "persist 4 1"}));
  EXPECT_TRUE(Grid(TPage::pgClearPersist)->ChannelEnabled(4));
  // L1 was marked, so this click unmarks it as 25. Its clear cell goes dark because no image is
  // left to empty.
  Click(LinCombs(TPage::pgPersistOnOff), 1);
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"persist 25 0"}));
  EXPECT_FALSE(LinCombs(TPage::pgClearPersist)->ChannelEnabled(1));

  // "None" and "All" on this page mark only what is on.
  Dialog.NoneClick();
  // Channel 1 is on but was never marked, and L1 was just unmarked, so neither appears. The off
  // channel 5 is skipped as well.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"persist 2 0", "persist 3 0", "persist 4 0"}));
  Dialog.AllClick();
  // Every entry that is on is reported: channels 1 to 4 and L1 as 25. The off channels 5 and 6 and
  // the off L2 are left out.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"persist 1 1", "persist 2 1", "persist 3 1", "persist 4 1",
                                                   "persist 25 1"}));
  EXPECT_FALSE(Grid(TPage::pgChannelOnOff)->ChannelEnabled(5)) << "marking switches nothing on";
  EXPECT_FALSE(Grid(TPage::pgPersistOnOff)->PersistEnabled(6));
}

TEST_F(PersistSelectionTest, ClearPageEmptiesAnImageAndKeepsTheCellAndTheMarkOn) {
  Fill(4);
  Dialog.SetPage(TPage::pgClearPersist);
  // A click on the clear page empties the image once. It changes neither this cell nor the persist
  // mark.
  Click(Grid(TPage::pgClearPersist), 2);
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"clear 2"}));
  EXPECT_TRUE(Grid(TPage::pgClearPersist)->ChannelEnabled(2));
  EXPECT_TRUE(Grid(TPage::pgPersistOnOff)->PersistEnabled(2));

  // "None" empties every persisted entry's image; "All" only colours the cells.
  Dialog.NoneClick();
  // The persisted entries that are on are channels 2 and 3 and L1, reported as 25.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"clear 2", "clear 3", "clear 25"}));
  EXPECT_TRUE(Grid(TPage::pgClearPersist)->ChannelEnabled(3));
  Dialog.AllClick();
  EXPECT_TRUE(Calls.empty());
  // Channel 1 has no persist mark, yet "All" lights its cell. L2 is off, yet its cell is lit too;
  // "All" here changes only what is shown.
  EXPECT_TRUE(Grid(TPage::pgClearPersist)->ChannelEnabled(1));
  EXPECT_TRUE(LinCombs(TPage::pgClearPersist)->ChannelEnabled(2));
}

TEST_F(PersistSelectionTest, NoneOnTheChannelPageRefusesClosingUntilAnEntryIsOnAgain) {
  // The window must be shown and active so the Escape key below reaches the dialog.
  Fill(24);
  ShowActive(Dialog);
  Dialog.SetPage(TPage::pgChannelOnOff);
  Dialog.NoneClick();
  // Only the entries that were on are reported: channels 1 to 3 and L1.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"enable 1 0", "enable 2 0", "enable 3 0", "enable 25 0"}));
  for (int i = 1; i <= 24; ++i) EXPECT_FALSE(Grid(TPage::pgChannelOnOff)->ChannelEnabled(i)) << i;
  EXPECT_FALSE(LinCombs(TPage::pgChannelOnOff)->ChannelEnabled(1));
  EXPECT_FALSE(Dialog.OkEnabled());

  // Four ways of closing are tried: reject, close, Escape and accept. Each is refused with one
  // beep, so the count reaches 4 and the window stays visible.
  Dialog.reject();
  Dialog.close();
  QTest::keyClick(&Dialog, Qt::Key_Escape);
  Dialog.accept();
  EXPECT_EQ(Beeps, 4);
  EXPECT_TRUE(Dialog.isVisible());

  // Switching on a single entry, here L2, is enough to allow closing again.
  Click(LinCombs(TPage::pgChannelOnOff), 2);
  EXPECT_TRUE(Dialog.OkEnabled());
  Dialog.AllClick();
  EXPECT_EQ(TakeCalls().size(), 26u) << "24 channels and L1; L2 was on already, counted once";
  // With entries on, reject closes the dialog without another beep.
  Dialog.reject();
  EXPECT_FALSE(Dialog.isVisible());
  EXPECT_EQ(Beeps, 4);
}

// --- channel selection -------------------------------------------------------------

class ChannelSelectionTest : public DialogTest {
 protected:
  TFormChannelSelection Dialog;
  std::vector<std::pair<int, bool>> Calls;
};

TEST_F(ChannelSelectionTest, TakesOnlyTheEnabledFlagsOfTheTransmittedChannels) {
  // Channel 6 lies beyond the four transmitted channels, and channel 1 carries a mark, a colour
  // and a name. None of these may reach this dialog's grid.
  TQZ_ChannelData d = Channels({1, 2, 6}, {1});
  d.SetChannelColor(1, 0x123456);
  d.SetChannelName(1, "Reference");
  Dialog.SetTransmittedChannels(4);
  Dialog.InitChannels(d);
  TQZ_Channels* g = Dialog.Grid();
  EXPECT_EQ(Dialog.windowTitle(), "Display Channel Selection");
  EXPECT_EQ(g->MaxChannels(), 4);
  EXPECT_TRUE(g->ChannelEnabled(1));
  EXPECT_TRUE(g->ChannelEnabled(2));
  EXPECT_FALSE(g->ChannelEnabled(6));
  EXPECT_FALSE(g->PersistEnabled(1));
  // The colour 0x123456 and the name "Reference" are ignored; the grid keeps its defaults.
  EXPECT_EQ(g->ChannelColor(1), DefaultChannelColor(ckCounter, 1));
  EXPECT_EQ(g->ChannelName(1), "Channel_1");
}

TEST_F(ChannelSelectionTest, SwitchesLiveAndRefusesClosingWithNothingOn) {
  Dialog.SetTransmittedChannels(3);
  Dialog.InitChannels(Channels({1}, {}));
  Dialog.SetOnChannelEnable([this](int c, bool v) { Calls.emplace_back(c, v); });
  ShowActive(Dialog);
  // Channel 3 goes on first. "None" then reports the channels that are on in ascending order, 1
  // and then 3, while channel 2 was already off and gives no call.
  Click(Dialog.Grid(), 3);
  Dialog.NoneClick();
  EXPECT_EQ(Calls, (std::vector<std::pair<int, bool>>{{3, true}, {1, false}, {3, false}}));
  EXPECT_FALSE(Dialog.OkEnabled());

  // Escape and close are each refused with a beep, giving 2.
  QTest::keyClick(&Dialog, Qt::Key_Escape);
  Dialog.close();
  EXPECT_EQ(Beeps, 2);
  EXPECT_TRUE(Dialog.isVisible());

  Calls.clear();
  Dialog.AllClick();
  // All three channels were off, so each is reported as switched on.
  EXPECT_EQ(Calls, (std::vector<std::pair<int, bool>>{{1, true}, {2, true}, {3, true}}));
  EXPECT_TRUE(Dialog.OkEnabled());
  Dialog.accept();
  EXPECT_EQ(Dialog.result(), QDialog::Accepted);
}

// --- colour and name ---------------------------------------------------------------

class ChannelColorNameTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    // The record has exactly four enabled channels named In1 to In4. The session character 'C'
    // appears in the window title.
    Record = Channels({1, 2, 3, 4}, {});
    Record.FMaxChannels = 4;
    for (int i = 1; i <= 4; ++i) Record.SetChannelName(i, "In" + std::to_string(i));
    Dialog.SetSessionChar('C');
    Dialog.SetTransmittedChannels(4);
    Dialog.InitChannels(Record);
  }
  QTableWidget* Grid() { return Dialog.findChild<QTableWidget*>("Grid"); }
  // The child is dereferenced without a check, so a renamed label crashes the test rather than
  // failing it.
  QString Label() { return Dialog.findChild<QLabel*>("LabelColor")->text(); }
  TQZ_Channels* ColorBox() { return Dialog.findChild<TQZ_Channels*>("ColorBox"); }

  TQZ_ChannelData Record;
  TFormChannelColorName Dialog;
};

TEST_F(ChannelColorNameTest, ShowsOneRowPerChannelWithTheFirstSelected) {
  EXPECT_EQ(Dialog.windowTitle(), "[C] Channel Color and Name");
  ASSERT_EQ(Grid()->rowCount(), 4);
  // Row 3 (zero-based) holds channel 4: its number sits in column 0 and its name in column 1.
  EXPECT_EQ(Grid()->item(3, 0)->text(), "4");
  EXPECT_EQ(Grid()->item(3, 1)->text(), "In4");
  EXPECT_FALSE(Grid()->item(0, 0)->flags() & Qt::ItemIsEditable);
  EXPECT_TRUE(Grid()->item(0, 1)->flags() & Qt::ItemIsEditable);
  EXPECT_EQ(Label(), "Select color for channel 1");
  EXPECT_EQ(ColorBox()->SelectedChannel(), 1);
  // mcaNone means a click on the colour box does not switch or mark a channel there.
  EXPECT_EQ(ColorBox()->MouseClickAction(), mcaNone);
  // The box offers the default colours of all 24 channels as a palette, even though only four
  // channels are transmitted.
  for (int i = 1; i <= 24; ++i) EXPECT_EQ(ColorBox()->ChannelColor(i), DefaultChannelColor(ckCounter, i)) << i;
}

TEST_F(ChannelColorNameTest, AColourClickChangesOnlyTheSelectedRowsChannel) {
  ShowActive(Dialog);
  // The grid row is zero-based while the dialog counts channels from 1, so row 2 selects channel
  // 3.
  Grid()->setCurrentCell(2, 1);
  EXPECT_EQ(Dialog.SelectedRow(), 3);
  EXPECT_EQ(Label(), "Select color for channel 3");
  EXPECT_EQ(ColorBox()->SelectedChannel(), 3);

  // The seventh colour of the box, clicked with the mouse.
  TQZ_Channels* box = ColorBox();
  QRect cell;
  for (int r = 0; r < box->RowCount(); ++r)
    for (int c = 0; c < box->ColCount(); ++c)
      if (box->GetIndex(c, r) == 7) cell = box->CellRect(c, r);
  // The rectangle stays null when no cell shows index 7.
  ASSERT_FALSE(cell.isNull());
  QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, cell.center());

  // Setting a colour also derives the dark and light shades, so all three arrays are compared
  // against a record changed the same way.
  TQZ_ChannelData expected = Record;
  expected.SetChannelColor(3, DefaultChannelColor(ckCounter, 7));
  EXPECT_EQ(Dialog.Data().FChannelColors, expected.FChannelColors);
  EXPECT_EQ(Dialog.Data().FChannelDarkColors, expected.FChannelDarkColors);
  EXPECT_EQ(Dialog.Data().FChannelLightColors, expected.FChannelLightColors);
  // This check proves the shade comparison above is not passing only because nothing changed.
  EXPECT_NE(Dialog.Data().GetChannelDarkColor(3), Record.GetChannelDarkColor(3));
  EXPECT_EQ(Dialog.Data().FChannelNames, Record.FChannelNames);
}

TEST_F(ChannelColorNameTest, NamesReachTheRecordOnlyByOk) {
  ShowActive(Dialog);
  // Typed into the name cell; Enter ends the edit, not the dialog.
  QLineEdit* editor = OpenEditor(Grid(), 1, 1);
  ASSERT_NE(editor, nullptr);
  editor->selectAll();
  QTest::keyClicks(editor, "Bench");
  QTest::keyClick(editor, Qt::Key_Return);
  // Queued events are allowed to run before the dialog and the cell are checked.
  QApplication::processEvents();
  EXPECT_TRUE(Dialog.isVisible());
  EXPECT_EQ(Grid()->item(1, 1)->text(), "Bench");
  // The record still holds "In2", because only Ok copies the grid into the record.
  EXPECT_EQ(Dialog.Data().GetChannelName(2), "In2");

  // The editor still open when "Ok" comes.
  editor = OpenEditor(Grid(), 1, 1);
  ASSERT_NE(editor, nullptr);
  // The cursor moves to the end, so " 2" is appended to "Bench". Ok then has to take the text from
  // the editor that is still open.
  editor->end(false);
  QTest::keyClicks(editor, " 2");
  Dialog.OkBtnClick();
  EXPECT_EQ(Dialog.result(), QDialog::Accepted);
  EXPECT_EQ(Dialog.Data().GetChannelName(2), "Bench 2");
  EXPECT_TRUE(Dialog.ChannelNameChanged());

  // The next use starts afresh, and unchanged names are no change.
  Dialog.InitChannels(Record);
  EXPECT_FALSE(Dialog.ChannelNameChanged());
  Dialog.OkBtnClick();
  EXPECT_FALSE(Dialog.ChannelNameChanged());
  EXPECT_EQ(Dialog.Data().FChannelNames, Record.FChannelNames);
}

// --- digital-input names -----------------------------------------------------------

class DigitalInputNameTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    for (int b = 1; b <= 4; ++b) {
      TFDIData d;
      // Every board gets its own value, so a board's signals ending up on another board would be
      // detected.
      d.InactiveSignals = 0xF0u + static_cast<uint32_t>(b);
      for (int i = 1; i <= 32; ++i) d.Names[static_cast<size_t>(i - 1)] = "B" + std::to_string(b) + "_" + std::to_string(i);
      Session.SetFDINames(b, d);
    }
  }
  // The name cell of input i as the dialog shows it now.
  QTableWidgetItem* NameCell(TFormDigitalInputName& d, int i) {
    // Each list holds eight inputs. For example, input 17 gives (16/8)*8 = 16 and 23, that is
    // "Grid_16_23", and row 16 % 8 = 0.
    const QString grid = QStringLiteral("Grid_%1_%2").arg((i - 1) / 8 * 8).arg((i - 1) / 8 * 8 + 7);
    auto* g = d.findChild<QTableWidget*>(grid);
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. A null grid
    // yields nullptr instead.
    EXPECT_NE(g, nullptr) << grid.toStdString();
    return g ? g->item((i - 1) % 8, 1) : nullptr;
  }
  void ChooseBoard(TFormDigitalInputName& d, int b) {
    // The radio button is clicked as a user would. It is dereferenced without a check.
    d.findChild<QRadioButton*>(QStringLiteral("rbFDI%1").arg(b))->click();
  }

  TLogCapture Log;
  TQueuedUiDispatcher Ui;
  // Members are initialised in declaration order, so Log and Ui exist before Session is built with
  // them.
  TQZSessionItem Session{Log.Id(), 0, Ui};
};

TEST_F(DigitalInputNameTest, InputsSitEightToAListInOrder) {
  TFormDigitalInputName d;
  d.InitSession(Session);
  EXPECT_EQ(d.windowTitle(), "Digital Input Names");
  EXPECT_EQ(d.SelectedBoard(), 1);
  struct Case {
    int Input;
    const char* Grid;
    int Row;
  };
  for (const Case& c : {Case{1, "Grid_0_7", 0}, Case{8, "Grid_0_7", 7}, Case{9, "Grid_8_15", 0},
                        Case{17, "Grid_16_23", 0}, Case{32, "Grid_24_31", 7}}) {
    auto* g = d.findChild<QTableWidget*>(c.Grid);
    ASSERT_NE(g, nullptr) << c.Grid;
    // The first column shows the input number counted from zero, so input 17 shows "16".
    EXPECT_EQ(g->item(c.Row, 0)->text().toInt(), c.Input - 1) << c.Input;
    EXPECT_EQ(g->item(c.Row, 1)->text().toStdString(), "B1_" + std::to_string(c.Input));
  }
}

TEST_F(DigitalInputNameTest, NamesSurviveSwitchingBoardsAndReachTheSessionOnlyByOk) {
  TFormDigitalInputName d;
  d.InitSession(Session);
  NameCell(d, 17)->setText("Door");
  ChooseBoard(d, 2);
  EXPECT_EQ(d.SelectedBoard(), 2);
  // After switching to board 2, the same cell shows board 2's name.
  EXPECT_EQ(NameCell(d, 17)->text(), "B2_17");
  NameCell(d, 32)->setText("Pump");
  // The session still holds board 1's old name; edits stay in the dialog until Ok.
  EXPECT_EQ(Session.FDINames(1).Names[16], "B1_17");

  ChooseBoard(d, 1);
  // The edit made on board 1 is still there after the round trip through board 2.
  EXPECT_EQ(NameCell(d, 17)->text(), "Door");
  d.OkBtnClick();
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(Session.FDINames(1).Names[16], "Door");
  EXPECT_EQ(Session.FDINames(2).Names[31], "Pump");
  EXPECT_EQ(Session.FDINames(3).Names[0], "B3_1");
  // Ok writes the names back, but each board's inactive signals stay as they were.
  for (int b = 1; b <= 4; ++b) EXPECT_EQ(Session.FDINames(b).InactiveSignals, 0xF0u + static_cast<uint32_t>(b)) << b;
}

TEST_F(DigitalInputNameTest, CancelWritesNothingAndTheBoardIsKeptForTheNextUse) {
  TFormDigitalInputName d;
  d.InitSession(Session);
  ChooseBoard(d, 3);
  NameCell(d, 1)->setText("Valve");
  d.reject();
  EXPECT_EQ(Session.FDINames(3).Names[0], "B3_1");

  // Reopening reloads the names from the session, so "Valve" is gone, but board 3 stays selected.
  d.InitSession(Session);
  EXPECT_EQ(d.SelectedBoard(), 3);
  EXPECT_TRUE(d.findChild<QRadioButton*>("rbFDI3")->isChecked());
  EXPECT_EQ(NameCell(d, 1)->text(), "B3_1");
}

// --- linear combinations -----------------------------------------------------------

class LinearCombsTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    // LC1 is enabled and named "Sum", with 1.5 on channel 1 and -0.25 on channel 13. LC2 is
    // disabled and named "Diff", with 1/3 on channel 24. 1/3 has no short decimal form, so the
    // exact round trip below requires full precision.
    Data[0].Enabled = true;
    Data[0].Name = "Sum";
    Data[0].Mult[0] = 1.5;
    Data[0].Mult[12] = -0.25;
    Data[1].Name = "Diff";
    Data[1].Mult[23] = 1.0 / 3.0;
  }
  QTableWidgetItem* Factor(int comb, int ch) {
    // Each grid holds twelve channels. Channel 13 is in grid 1, column 0, and channel 20 is in
    // grid 1, column 7.
    return Dialog.FactorGrid(comb, (ch - 1) / 12)->item(0, (ch - 1) % 12);
  }
  QLineEdit* Edit(int comb, int ch) {
    // The tab is switched first because OpenEditor returns only a visible editor. Selecting all
    // makes typed text replace the cell.
    Dialog.findChild<QTabWidget*>()->setCurrentIndex(comb);
    QLineEdit* e = OpenEditor(Dialog.FactorGrid(comb, (ch - 1) / 12), 0, (ch - 1) % 12);
    if (e) e->selectAll();
    return e;
  }

  std::array<TLinCombSetup, 2> Data{};
  TFormLinearCombs Dialog;
};

TEST(LinearCombsKeys, FactorKeysPassAreDroppedOrBecomeTheSeparator) {
  struct Case {
    char Typed;
    char Separator;
    char Entered;
  };
  // Digits, minus, backspace and return pass unchanged. Both '.' and ',' become the current
  // separator. Every other key yields 0.
  const Case cases[] = {
      {'0', '.', '0'}, {'9', ',', '9'},  {'-', '.', '-'},  {'\b', ',', '\b'}, {'\r', '.', '\r'},
      {'.', ',', ','}, {',', '.', '.'},  {'.', '.', '.'},  {'a', '.', 0},     {'e', ',', 0},
      {'+', '.', 0},   {' ', ',', 0},    {'\t', '.', 0},
  };
  // int(c.Typed) prints control characters as numbers in the failure message.
  for (const Case& c : cases)
    EXPECT_EQ(TFormLinearCombs::FilterFactorKey(c.Typed, c.Separator), c.Entered)
        << "typed " << int(c.Typed) << " with '" << c.Separator << "'";
}

TEST_F(LinearCombsTest, ShowsTheRecordsWithTheSeparatorAndStoresThemBackExactly) {
  Dialog.SetSessionChar('B');
  Dialog.SetDecimalSeparator(',');
  Dialog.InitData(Data);
  EXPECT_EQ(Dialog.windowTitle(), "[B] Linear Combinations");
  // With ',' as the separator, 1.5 shows as "1,5" and a zero factor as plain "0".
  EXPECT_EQ(Factor(0, 1)->text(), "1,5");
  EXPECT_EQ(Factor(0, 13)->text(), "-0,25");
  EXPECT_EQ(Factor(0, 2)->text(), "0");
  EXPECT_EQ(Dialog.FactorGrid(0, 1)->horizontalHeaderItem(0)->text(), " Ch 13");
  EXPECT_EQ(Dialog.findChild<QLineEdit*>("EditName2")->text(), "Diff");

  // A new separator changes what is shown, not what it means.
  Dialog.SetDecimalSeparator('.');
  EXPECT_EQ(Factor(0, 13)->text(), "-0.25");
  Dialog.OkBtnClick();
  EXPECT_EQ(Dialog.result(), QDialog::Accepted);
  const auto back = Dialog.Data();
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(back[c].Enabled, Data[c].Enabled);
    EXPECT_EQ(back[c].Name, Data[c].Name);
    EXPECT_EQ(back[c].Mult, Data[c].Mult) << "LC " << c + 1;
  }
}

TEST_F(LinearCombsTest, WithACommaATypedPointEntersACommaAndOtherKeysBeep) {
  Dialog.SetDecimalSeparator(',');
  Dialog.InitData(Data);
  ShowActive(Dialog);
  // Channel 14 of LC2 sits in grid 1, column 1.
  QLineEdit* e = Edit(1, 14);
  ASSERT_NE(e, nullptr);
  QTest::keyClicks(e, "-2.5x");
  // The typed '.' entered as ',', and the 'x' was dropped with the single beep.
  EXPECT_EQ(e->text(), "-2,5");
  EXPECT_EQ(Beeps, 1);
  QTest::keyClick(e, Qt::Key_Return);
  QApplication::processEvents();
  EXPECT_TRUE(Dialog.isVisible()) << "Enter ends the edit, not the dialog";
  EXPECT_EQ(Factor(1, 14)->text(), "-2,5");

  Dialog.findChild<QLineEdit*>("EditName2")->setText("Offset");
  Dialog.findChild<QCheckBox*>("cbEnabled2")->setChecked(true);
  Dialog.OkBtnClick();
  EXPECT_EQ(Dialog.result(), QDialog::Accepted);
  // Ok reads "-2,5" with the comma separator and stores -2.5 at index 13.
  EXPECT_EQ(Dialog.Data()[1].Mult[13], -2.5);
  EXPECT_EQ(Dialog.Data()[1].Name, "Offset");
  EXPECT_TRUE(Dialog.Data()[1].Enabled);
}

TEST_F(LinearCombsTest, AnUnreadableFactorKeepsTheDialogOpenOnItsCell) {
  // No session character is set, and the expected caption carries "[A]".
  Dialog.InitData(Data);
  ShowActive(Dialog);
  for (const char* text : {"", "-", "1.2.3", "-."}) {
    SCOPED_TRACE(text);
    // Setting the item directly skips the key filter, so text the filter would never allow reaches
    // the parsing on Ok.
    Factor(1, 20)->setText(text);
    Boxes.clear();
    Dialog.OkBtnClick();
    EXPECT_TRUE(Dialog.isVisible());
    ASSERT_EQ(Boxes.size(), 1u);
    // Boxes is cleared before each try, so each unreadable text must produce exactly one box. The
    // box names the combination and the channel.
    EXPECT_EQ(Boxes[0], std::string("[A] Linear Combinations: LC 2, Ch 20: \"") + text + "\" is not a number");
    EXPECT_EQ(Dialog.findChild<QTabWidget*>()->currentIndex(), 1);
    // Channel 20 lies in grid 1, column 7; that cell is made current and focused so the user can
    // correct it.
    EXPECT_EQ(Dialog.FactorGrid(1, 1)->currentColumn(), 7);
    EXPECT_EQ(QApplication::focusWidget(), Dialog.FactorGrid(1, 1));
  }
  EXPECT_EQ(Beeps, 4);
  // Each refusal beeps once, 4 in all. The records keep their old factors because nothing is
  // copied until every cell can be read.
  EXPECT_EQ(Dialog.Data()[0].Mult, Data[0].Mult) << "nothing taken over";

  Factor(1, 20)->setText("2");
  Dialog.OkBtnClick();
  // Once the cell reads as a number, Ok closes the dialog and stores 2 at index 19.
  EXPECT_FALSE(Dialog.isVisible());
  EXPECT_EQ(Dialog.Data()[1].Mult[19], 2.0);
}

TEST_F(LinearCombsTest, CancelKeepsTheRecords) {
  Dialog.InitData(Data);
  Factor(0, 1)->setText("7");
  Dialog.findChild<QLineEdit*>("EditName1")->setText("Other");
  // reject discards both the factor edit and the name edit; Data still returns what InitData was
  // given.
  Dialog.reject();
  EXPECT_EQ(Dialog.Data()[0].Mult[0], 1.5);
  EXPECT_EQ(Dialog.Data()[0].Name, "Sum");
}

}  // namespace
