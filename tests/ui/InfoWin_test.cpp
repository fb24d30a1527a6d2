// The info window of a session: what its controls send and what they show
// when the counter answers, its panels and their order, the log-file boxes,
// its saved place, the sensor layout, and the two-colour button it uses.

#include "ui/info/InfoWin.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMdiArea>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/App_Settings.h"
#include "foundation/QZ_Utils.h"
#include "sessions/App_SessionLinks.h"
#include "sessions/App_UiDispatcher.h"
#include "sessions/SessionTestSupport.h"
#include "sessions/VEL_Sessions.h"
#include "ui/MainTestSupport.h"
#include "ui/child/ColorButton.h"

using namespace std::chrono_literals;
using sessions_test::ServeUntil;
using sessions_test::TLogCapture;

namespace {

// Reads the colour a panel's title is drawn in; these tests read red as a choice the counter has
// not yet answered and white as settled.
QColor TitleColor(const TInfoChild& w, int id) { return w.PanelTitle(id)->palette().color(QPalette::WindowText); }

// Gives the widget's geometry in its parent's coordinates, so the boxes can be compared with those
// of sibling panels and with the client's height.
TInfoBox BoxOf(const QWidget* w) { return {w->x(), w->y(), w->width(), w->height()}; }

// Sends a left press and release to the widget's centre, for widgets such as the close label that
// have no click() of their own; processEvents then runs anything the click posted before the
// caller checks the result.
void Click(QWidget* w) {
  const QPointF at(w->width() / 2.0, w->height() / 2.0);
  // The press carries LeftButton as the held buttons; the release carries NoButton, because
  // nothing is held once it is released.
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  // sendEvent delivers each event at once, so the press is handled before the release.
  QApplication::sendEvent(w, &press);
  QApplication::sendEvent(w, &release);
  QApplication::processEvents();
}

// A counter whose allowed rates the test sets, as a counter with fewer rates reports them.
class TRangedSession : public TQZSessionItem {
 public:
  using TQZSessionItem::TQZSessionItem;
  // Both bounds are inclusive: {2, 13} lists 13 - 2 + 1 = 12 rates. The window reads the range
  // when it is built, so this must be called before the TInfoChild is made.
  void SetRateRange(int lowest, int highest) {
    FRangeInterval.minI = lowest;
    FRangeInterval.maxI = highest;
  }
};

// Any session that is not a counter takes the sensor layout.
class TSensorStandIn : public TSessionStandIn {
 public:
  // Index 2 shows as "C" in the caption, as the sensor test checks.
  TSensorStandIn(int index, TUiDispatcher& ui) : TSessionStandIn(index, 1, ui) {}
};

// A counter session that is not running: what the window sends shows in the
// session's log as "SetCommand <hex>".
class InfoChildTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so Log and Ui exist before Session, which is
  // given both.
  InfoChildTest() : Session(Log.Id(), 0, Ui) {}

  // What the session was asked to send since the last call, as hex per command.
  std::vector<std::string> Sent() {
    // The whole log so far is read; FSeen marks how much of it earlier calls have already used.
    const std::string text = Log.Text();
    std::vector<std::string> sent;
    const std::string key = "TSessionItem[0].SetCommand ";
    // Each match is found by searching on from one character past the last, so every "SetCommand"
    // logged since the last call counts, in order.
    for (size_t p = text.find(key, FSeen); p != std::string::npos; p = text.find(key, p + 1)) {
      const size_t from = p + key.size();
      // The bytes run to the end of the line; for "…SetCommand 29\r\n" this yields "29", and with
      // no line end at all it yields the rest of the text.
      const std::string bytes = text.substr(from, text.find_first_of("\r\n", from) - from);
      // The session also logs here that it has no thread to pass the command to.
      if (bytes.find_first_not_of("0123456789ABCDEF") == std::string::npos) sent.push_back(bytes);
    }
    // The next call starts after everything seen here, so commands are never counted twice.
    FSeen = text.size();
    return sent;
  }

  TLogCapture Log;
  TQueuedUiDispatcher Ui;
  TRangedSession Session;

 private:
  size_t FSeen = 0;
};

using Strings = std::vector<std::string>;

// --- what the controls send -----------------------------------------------------------

struct TUserCase {
  const char* Name;
  std::function<void(TInfoChild&)> Act;
  std::string Bytes;  // hex
  // A case that takes the value 0 expects all three titles to stay white.
  int PendingPanel;   // 0: none turns red
};

// Every case builds its own window, so a red title left by an earlier case cannot carry over into
// the next one.
TEST_F(InfoChildTest, EachUserChoiceSendsItsCommandAndMarksItsPanelAsPending) {
  const std::vector<TUserCase> cases = {
      {"mode Frequency", [](TInfoChild& w) { w.ModeBox()->setCurrentIndex(2); }, "42", TInfoChild::kPanelMode},
      {"rate 1s", [](TInfoChild& w) { w.RateBox()->setCurrentIndex(9); }, "29", TInfoChild::kPanelRate},
      {"scrambler Off", [](TInfoChild& w) { w.ScramblerButton(0)->click(); }, "50", TInfoChild::kPanelScrambler},
      {"scrambler Auto", [](TInfoChild& w) { w.ScramblerButton(1)->click(); }, "5E", TInfoChild::kPanelScrambler},
      {"scrambler Trim", [](TInfoChild& w) { w.ScramblerButton(2)->click(); }, "5F", TInfoChild::kPanelScrambler},
      {"Sync Enable", [](TInfoChild& w) { w.SyncButton()->click(); }, "0F", 0},
      {"Re-Center", [](TInfoChild& w) { w.ReCenterButton()->click(); }, "0A", 0},
  };
  for (const TUserCase& c : cases) {
    TInfoChild w(&Session, Log.Id());
    // Discards anything the window logged while it was being built, so only the action's own
    // command is compared.
    Sent();
    c.Act(w);
    EXPECT_EQ(Sent(), Strings{c.Bytes}) << c.Name;
    // Only the panel the case names may turn red; Sync Enable and Re-Center use 0, so all three
    // titles must stay white.
    for (int id : {TInfoChild::kPanelMode, TInfoChild::kPanelRate, TInfoChild::kPanelScrambler})
      EXPECT_EQ(TitleColor(w, id), id == c.PendingPanel ? QColor(Qt::red) : QColor(Qt::white)) << c.Name << " " << id;
  }
}

TEST_F(InfoChildTest, WhatTheCounterReportsIsSelectedWithoutSendingAndClearsThePendingMark) {
  // The user's choices come first, so all three panels are red before the reports arrive.
  TInfoChild w(&Session, Log.Id());
  w.ModeBox()->setCurrentIndex(4);
  w.RateBox()->setCurrentIndex(3);
  w.ScramblerButton(2)->click();
  Sent();

  // Reports select the entry and clear the red title but must not send anything back: mode 1 shows
  // "Phase Average", and with the full range rate 12 is box entry 12, "  10s".
  w.SetMode(1);
  w.SetRateIndex(12);
  w.SetScramblerIndex(1);
  EXPECT_EQ(Sent(), Strings{});
  EXPECT_EQ(w.ModeBox()->currentText().toStdString(), "Phase Average");
  EXPECT_EQ(w.RateBox()->currentText().toStdString(), "  10s");
  EXPECT_TRUE(w.ScramblerButton(1)->isChecked());
  for (int id : {TInfoChild::kPanelMode, TInfoChild::kPanelRate, TInfoChild::kPanelScrambler})
    EXPECT_EQ(TitleColor(w, id), QColor(Qt::white)) << id;

  // A scrambler in use cannot be switched from here until the counter frees it.
  w.SetScramblerIndex(TInfoChild::kScramblerInUse);
  EXPECT_TRUE(w.ScramblerButton(TInfoChild::kScramblerInUse)->isChecked());
  for (int v : {0, 1, 2}) EXPECT_FALSE(w.ScramblerButton(v)->isEnabled()) << v;
  w.SetScramblerIndex(0);
  EXPECT_TRUE(w.ScramblerButton(0)->isChecked());
  for (int v : {0, 1, 2}) EXPECT_TRUE(w.ScramblerButton(v)->isEnabled()) << v;
  EXPECT_FALSE(w.ScramblerButton(TInfoChild::kScramblerInUse)->isEnabled()) << "the user never chooses it";
  EXPECT_EQ(Sent(), Strings{});
}

// Two clicks send two commands and leave the button checked; only SetSyncChecked(false), the path
// a re-sync report takes, unchecks it.
TEST_F(InfoChildTest, SyncEnableStaysYellowWhenClickedAgainUntilTheCounterReportsTheReSync) {
  TInfoChild w(&Session, Log.Id());
  EXPECT_EQ(w.SyncButton()->CheckedColor(), TInfoChild::kSyncCheckedColor);
  Sent();
  w.SyncButton()->click();
  w.SyncButton()->click();
  EXPECT_TRUE(w.SyncChecked());
  EXPECT_EQ(Sent(), (Strings{"0F", "0F"}));
  w.SetSyncChecked(false);
  EXPECT_FALSE(w.SyncChecked());
  EXPECT_EQ(Sent(), Strings{});
}

// --- the allowed rates ----------------------------------------------------------------

TEST(InfoRateList, KeepsOnlyTheRatesTheSessionAllows) {
  // Range is the session's inclusive interval; First and Count describe the part of the 14-entry
  // table that the box lists.
  struct TCase {
    TRange Range;
    int First, Count;
  };
  // {-3, 40} is clipped to the table, so all 14 rates are listed; {7, 5} lists none, and First is
  // then not checked.
  const std::vector<TCase> cases = {
      {{0, 13}, 0, 14},
      {{2, 13}, 2, 12},
      {{0, 9}, 0, 10},
      {{-3, 40}, 0, 14},  // a hand-edited range beyond the table
      {{7, 5}, 7, 0},
  };
  for (const TCase& c : cases) {
    const TRateSpan s = AllowedRateSpan(c.Range);
    EXPECT_EQ(s.Count(), c.Count) << c.Range.minI << ".." << c.Range.maxI;
    if (c.Count > 0) {
      EXPECT_EQ(s.First, c.First) << c.Range.minI << ".." << c.Range.maxI;
    }
  }
  // Captions are right-aligned to five characters; 14 lies past the table and gives an empty
  // caption.
  EXPECT_EQ(RateBoxCaption(0), "  1ms");
  EXPECT_EQ(RateBoxCaption(8), "500ms");
  EXPECT_EQ(RateBoxCaption(9), "   1s");
  EXPECT_EQ(RateBoxCaption(13), "  20s");
  EXPECT_EQ(RateBoxCaption(14), "");
}

// With the range starting at 2, box entry n stands for rate index n + 2, which ComboRateOffset
// reports.
TEST_F(InfoChildTest, ACounterFromRateTwoListsFrom5msAndMapsBoxEntriesToRateIndices) {
  Session.SetRateRange(2, 13);
  TInfoChild w(&Session, Log.Id());
  ASSERT_EQ(w.RateBox()->count(), 12);
  EXPECT_EQ(w.RateBox()->itemText(0).toStdString(), "  5ms");
  EXPECT_EQ(w.RateBox()->itemText(11).toStdString(), "  20s");
  EXPECT_EQ(w.ComboRateOffset(), 2);

  // Rate 2 is box entry 0; rate 1 lies below the list and clears the selection.
  w.SetRateIndex(2);
  EXPECT_EQ(w.RateBox()->currentIndex(), 0);
  w.SetRateIndex(1);
  EXPECT_EQ(w.RateBox()->currentIndex(), -1) << "a rate outside the list selects nothing";
  Sent();
  // Box entry 7 is rate 7 + 2 = 9, so it sends the same "29" as picking "   1s" from the full
  // list.
  w.RateBox()->setCurrentIndex(7);  // "   1s"
  EXPECT_EQ(Sent(), Strings{"29"});
}

// --- on the simulator -----------------------------------------------------------------

// The main window as far as the info window hears from it.
class TForwardingHost : public TSessionHost {
 public:
  // Forwards the session's reports to the window as the main window would; while Info is null the
  // reports are dropped.
  void SetMode(int, int mode) override {
    if (Info) Info->SetMode(mode);
  }
  void SetRateIndex(int, int rateIndex, uint32_t) override {
    if (Info) Info->SetRateIndex(rateIndex);
  }
  void SetScrambler(int, int value) override {
    if (Info) Info->SetScramblerIndex(value);
  }
  void SetReSync(int) override {
    if (Info) Info->SetSyncChecked(false);
  }
  // Counts the counter's answers to Re-Center.
  void PhaseDiffResetted(int) override { ++Resets; }
  TInfoChild* Info = nullptr;
  int Resets = 0;
};

TEST(InfoChildOnTheSimulator, EveryControlReachesTheCounterAndItsAnswerComesBackToThePanel) {
  TQueuedUiDispatcher ui;
  TForwardingHost host;
  TQZSessionItem session(-1, 0, ui, &host);
  TInfoChild w(&session, -1);
  host.Info = &w;
  // Runs the queued dispatcher until the condition holds or 20 s pass, and returns whether it
  // held.
  auto serve = [&](auto done) { return ServeUntil(ui, done, 20s); };
  session.SetOpenParams("DemoData", 8, "", clAqua);
  session.SetDemoSetup(4, 0, 3);
  // An empty string from OpenDevice means the device opened.
  ASSERT_EQ(session.OpenDevice(), "");
  ASSERT_TRUE(serve([&] { return w.RateBox()->currentIndex() == 3; })) << "the first report fills the panel";

  w.ModeBox()->setCurrentIndex(2);
  // The title turns red as soon as the user picks, before the counter has answered.
  EXPECT_EQ(TitleColor(w, TInfoChild::kPanelMode), QColor(Qt::red));
  EXPECT_TRUE(serve([&] { return session.Mode() == 2 && TitleColor(w, TInfoChild::kPanelMode) == Qt::white; }));
  EXPECT_EQ(w.ModeBox()->currentIndex(), 2);

  w.ScramblerButton(1)->click();
  EXPECT_TRUE(serve([&] { return session.Scrambler() == 1; }));
  EXPECT_TRUE(w.ScramblerButton(1)->isChecked());
  EXPECT_EQ(TitleColor(w, TInfoChild::kPanelScrambler), QColor(Qt::white));

  w.SyncButton()->click();
  EXPECT_TRUE(serve([&] { return !w.SyncChecked(); })) << "the re-sync report clears the button";

  w.ReCenterButton()->click();
  EXPECT_TRUE(serve([&] { return host.Resets == 1; }));

  w.RateBox()->setCurrentIndex(9);
  // The session's value and the panel's white title are waited for separately, so the test does
  // not depend on which of the two happens first.
  EXPECT_TRUE(serve([&] { return session.IntervalIndex() == 9; }));
  EXPECT_TRUE(serve([&] { return TitleColor(w, TInfoChild::kPanelRate) == Qt::white; }));
  EXPECT_EQ(w.RateBox()->currentText().toStdString(), "   1s");
  // Rate index 9 is the 1 s interval, 1000 ms.
  EXPECT_EQ(session.GetIntervalMs(), 1000);

  session.CloseDevice();
  // Cleared after closing, so nothing forwards to the window once it is gone.
  host.Info = nullptr;
}

// --- caption, panels and their order ----------------------------------------------------

TEST_F(InfoChildTest, TheCaptionNamesTheSessionAndTheClientTakesItsColour) {
  struct TCase {
    std::string FriendlyName;
    std::string Caption;
  };
  // An empty friendly name gives only the session letter; a name is appended after ": ".
  for (const TCase& c : {TCase{"", "   Info[A]"}, TCase{"Bench", "   Info[A: Bench]"}}) {
    Session.SetOpenParams("DemoData", 8, c.FriendlyName, 0x0080FF);
    TInfoChild w(&Session, Log.Id());
    EXPECT_EQ(w.windowTitle().toStdString(), c.Caption);
    // The colour value is read with red in its low byte, so 0x0080FF appears as red FF, green 80,
    // blue 00.
    EXPECT_EQ(w.Client()->palette().color(QPalette::Window), QColor(0xFF, 0x80, 0x00));
  }
  TInfoChild w(&Session, Log.Id());
  Session.SetOpenParams("DemoData", 8, "Lab", 0x00FF00);
  // UpdateSession reads the caption and colour again after the open parameters change.
  w.UpdateSession();
  EXPECT_EQ(w.windowTitle().toStdString(), "   Info[A: Lab]");
  EXPECT_EQ(w.Client()->palette().color(QPalette::Window), QColor(0x00, 0xFF, 0x00));
}

// Worked through: an inner width of 154 - 2*3 = 148; the diagnostics take 3..43 and panel 0 starts
// at 46; the hidden panel takes no space; the empty log panel sits at 113; the buttons go at 113 +
// 0 + 3 = 116, with 148 - 3 split into 72 and 73 and the second at 78; Show sits at 143 and ends
// at 167, so the client is 170 high.
TEST(InfoArrangement, StacksTheVisiblePanelsUnderTheDiagnosticsAndTheButtonsBelow) {
  TInfoArrangeInput in;
  in.ClientWidth = 154;
  in.Padding = 3;
  in.DiagnosticVisible = true;
  in.DiagnosticHeight = 40;
  in.PanelVisible = {true, true, false, true};
  in.PanelHeight = {30, 31, 50, 0};
  in.Buttons = true;
  in.ButtonHeight = 24;
  const TInfoArrangement a = ArrangeInfoPanels(in);
  EXPECT_EQ(a.Diagnostic, (TInfoBox{3, 3, 148, 40}));
  EXPECT_EQ(a.Panels[0], (TInfoBox{3, 46, 148, 30}));
  EXPECT_EQ(a.Panels[1], (TInfoBox{3, 79, 148, 31}));
  EXPECT_EQ(a.Panels[2], TInfoBox{}) << "hidden";
  EXPECT_EQ(a.Panels[3], (TInfoBox{3, 113, 148, 0})) << "no log definitions";
  EXPECT_EQ(a.SyncButton, (TInfoBox{3, 116, 72, 24}));
  EXPECT_EQ(a.ReCenterButton, (TInfoBox{78, 116, 73, 24}));
  EXPECT_EQ(a.ShowButton, (TInfoBox{3, 143, 148, 24}));
  EXPECT_EQ(a.ClientHeight, 170);

  in.DiagnosticVisible = false;
  in.PanelVisible = {false, true, false, true};
  in.Buttons = false;  // a sensor
  // Without diagnostics, panel 1 starts at the padding; without buttons, the client ends at the
  // empty log panel plus padding: 37 + 3 = 40.
  const TInfoArrangement s = ArrangeInfoPanels(in);
  EXPECT_EQ(s.Panels[1], (TInfoBox{3, 3, 148, 31}));
  EXPECT_EQ(s.Panels[3], (TInfoBox{3, 37, 148, 0}));
  EXPECT_EQ(s.ShowButton, TInfoBox{});
  EXPECT_EQ(s.ClientHeight, 40);
}

TEST_F(InfoChildTest, ClosingPanelsAndShowAllOrLessRearrangeTheWindowToFit) {
  TInfoChild w(&Session, Log.Id());
  // Recomputes where each visible panel and the buttons must sit, from the panels now shown, and
  // compares that with the real widgets.
  auto expectStacked = [&](const char* when) {
    int top = TInfoChild::kPadding;
    if (w.DiagnosticsVisible()) top = BoxOf(w.DiagnosticPanel()).Bottom() + TInfoChild::kPadding;
    for (int id = 1; id <= TInfoChild::kPanelCount; ++id) {
      if (!w.PanelVisible(id)) continue;
      EXPECT_EQ(BoxOf(w.Panel(id)).Top, top) << when << " panel " << id;
      EXPECT_EQ(w.Panel(id)->width(), TInfoChild::kClientWidth - 2 * TInfoChild::kPadding) << when;
      top = BoxOf(w.Panel(id)).Bottom() + TInfoChild::kPadding;
    }
    EXPECT_EQ(w.SyncButton()->y(), top) << when;
    EXPECT_EQ(w.ReCenterButton()->y(), top) << when;
    EXPECT_EQ(w.Client()->height(), BoxOf(w.ShowButton()).Bottom() + TInfoChild::kPadding) << when;
  };
  EXPECT_FALSE(w.DiagnosticsVisible());
  // All panels are shown at creation, so the button offers "Show less".
  EXPECT_EQ(w.ShowButton()->text().toStdString(), "Show less");
  expectStacked("at creation");

  // Closing any one panel makes the button offer "Show all".
  Click(w.CloseLabel(TInfoChild::kPanelScrambler));
  EXPECT_FALSE(w.PanelVisible(TInfoChild::kPanelScrambler));
  EXPECT_EQ(w.ShowButton()->text().toStdString(), "Show all");
  expectStacked("scrambler closed");

  w.ShowButton()->click();
  for (int id = 1; id <= TInfoChild::kPanelCount; ++id) EXPECT_TRUE(w.PanelVisible(id)) << id;
  EXPECT_EQ(w.ShowButton()->text().toStdString(), "Show less");

  // "Show less" keeps only the Mode and Rate panels.
  w.ShowButton()->click();
  EXPECT_TRUE(w.PanelVisible(TInfoChild::kPanelMode));
  EXPECT_TRUE(w.PanelVisible(TInfoChild::kPanelRate));
  EXPECT_FALSE(w.PanelVisible(TInfoChild::kPanelScrambler));
  EXPECT_FALSE(w.PanelVisible(TInfoChild::kPanelLogFiles));
  EXPECT_EQ(w.ShowButton()->text().toStdString(), "Show all");
  expectStacked("less");

  // The diagnostics go on top and show the buffers on the display tick.
  w.UpdatePanel();
  // The buffers are not read while the diagnostics are hidden, so the labels stay empty.
  EXPECT_TRUE(w.ReceiveAmountLabel()->text().isEmpty()) << "nothing is read while they are hidden";
  w.ShowDiagnostics(true);
  w.UpdatePanel();
  EXPECT_EQ(w.ReceiveAmountLabel()->text().toStdString(), ByteSizeText(Session.GetBufferAmount()));
  EXPECT_EQ(w.TransmitAmountLabel()->text().toStdString(), ByteSizeText(Session.GetTransmitBufferAmount()));
  EXPECT_EQ(w.DiagnosticPanel()->y(), TInfoChild::kPadding);
  expectStacked("with diagnostics");
}

// Three definitions fill two rows: boxes 0 and 1 share a row, box 2 sits 4 pixels below them, and
// the panel ends 5 pixels under the box area.
TEST_F(InfoChildTest, LogFileBoxesFollowTheDefinitionsTwoARowAndReportTheirClicks) {
  TInfoChild w(&Session, Log.Id());
  QWidget* panel = w.Panel(TInfoChild::kPanelLogFiles);
  EXPECT_EQ(panel->height(), 0) << "no definitions yet";

  std::vector<int> toggled;
  bool enabled[3] = {false, true, false};
  std::function<void(int)> onToggle;
  auto update = [&] {
    w.UpdateLogDefinitions(3, [&](int d) { return enabled[d]; }, onToggle);
  };
  onToggle = [&](int d) {
    toggled.push_back(d);
    enabled[d] = !enabled[d];
    // The boxes are rebuilt inside the click handler, so the box being clicked is replaced while
    // its own signal is still running.
    update();  // as the main window does: the boxes are rebuilt under the click
  };
  update();

  ASSERT_NE(w.LogBox(2), nullptr);
  EXPECT_EQ(w.LogBox(3), nullptr);
  EXPECT_EQ(w.LogBox(0)->text().toStdString(), "Log 1");
  EXPECT_EQ(w.LogBox(2)->text().toStdString(), "Log 3");
  EXPECT_FALSE(w.LogBox(0)->isChecked());
  EXPECT_TRUE(w.LogBox(1)->isChecked());
  const QWidget* sub = w.LogBox(0)->parentWidget();
  EXPECT_EQ(w.LogBox(0)->x(), 4);
  EXPECT_EQ(w.LogBox(1)->x(), sub->width() / 2);
  EXPECT_EQ(w.LogBox(1)->y(), w.LogBox(0)->y());
  EXPECT_EQ(w.LogBox(2)->y(), w.LogBox(0)->y() + w.LogBox(0)->height() + 4);
  EXPECT_EQ(panel->height(), sub->y() + sub->height() + 5);
  EXPECT_GE(sub->height(), w.LogBox(2)->y() + w.LogBox(2)->height());

  w.LogBox(2)->click();
  // Objects queued for deferred deletion during the rebuild are destroyed here, before the checks.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(toggled, std::vector<int>{2});
  ASSERT_NE(w.LogBox(2), nullptr);
  EXPECT_TRUE(w.LogBox(2)->isChecked());

  // Zero definitions with no callbacks remove every box and shrink the panel to nothing.
  w.UpdateLogDefinitions(0, nullptr, nullptr);
  EXPECT_EQ(w.LogBox(0), nullptr);
  EXPECT_EQ(panel->height(), 0);
}

// --- settings -------------------------------------------------------------------------

TEST_F(InfoChildTest, InfoWindowsDockAtTheRightEdgeAndComeBackWithTheirPanelsAndEdge) {
  QMainWindow main;
  main.resize(900, 600);
  main.setCentralWidget(new QMdiArea);
  main.show();
  TRangedSession second(Log.Id(), 1, Ui);
  // Made with new, because once added as dock widgets the main window owns and deletes them.
  auto* first = new TInfoChild(&Session, Log.Id());
  auto* next = new TInfoChild(&second, Log.Id());
  main.addDockWidget(Qt::RightDockWidgetArea, first);
  main.addDockWidget(Qt::RightDockWidgetArea, next);
  // A tool window at the edge: a title, nothing to close or float it with.
  EXPECT_EQ(first->features(), QDockWidget::DockWidgetMovable);
  EXPECT_EQ(first->ScrollArea()->widget(), first->Client());

  TAppSettings s;
  s.LoadFromBytes("");
  // With nothing stored, both windows stay at the right edge they were added to.
  first->ReadSettings(s, "Info_0_");
  next->ReadSettings(s, "Info_1_");
  QApplication::processEvents();
  EXPECT_EQ(main.dockWidgetArea(first), Qt::RightDockWidgetArea);
  EXPECT_EQ(main.dockWidgetArea(next), Qt::RightDockWidgetArea);
  EXPECT_GT(first->x(), main.width() / 2);
  // Both at the edge, one under the other, neither covering the other.
  EXPECT_FALSE(first->geometry().intersects(next->geometry()));

  // Dragged to the left edge, with the scrambler closed: both come back.
  main.addDockWidget(Qt::LeftDockWidgetArea, first);
  first->ShowPanel(TInfoChild::kPanelScrambler, false);
  QApplication::processEvents();
  first->SaveSettings(s, "Info_0_");
  // The saved left edge lies in the left half of the main window, and that is what puts the window
  // back on the left side when it is read again.
  EXPECT_LT(s.GetValue("Info_0_Left", int32_t{-1}), main.width() / 2);
  EXPECT_EQ(s.GetValue("Info_0_Height", int32_t{0}), first->height());

  auto* again = new TInfoChild(&Session, Log.Id());
  main.addDockWidget(Qt::RightDockWidgetArea, again);
  // Although added on the right, reading the saved values moves it to the left edge and closes the
  // scrambler panel.
  again->ReadSettings(s, "Info_0_");
  EXPECT_EQ(main.dockWidgetArea(again), Qt::LeftDockWidgetArea);
  EXPECT_FALSE(again->PanelVisible(TInfoChild::kPanelScrambler));
  for (int id : {1, 2, 4}) EXPECT_TRUE(again->PanelVisible(id)) << id;
}

TEST_F(InfoChildTest, ALowEdgeScrollsThePanelsInsteadOfCuttingThemOff) {
  QMainWindow main;
  main.setCentralWidget(new QMdiArea);
  auto* info = new TInfoChild(&Session, Log.Id());
  main.addDockWidget(Qt::RightDockWidgetArea, info);
  main.resize(700, 200);
  main.show();
  QApplication::processEvents();
  EXPECT_LE(main.height(), 200) << "the panels do not make the main window taller";
  // A maximum above 0 means the panels overflow the short edge and scroll instead of being
  // clipped.
  EXPECT_GT(info->ScrollArea()->verticalScrollBar()->maximum(), 0);
  // The bar has room of its own beside the panels.
  EXPECT_GE(info->ScrollArea()->viewport()->width(), info->Client()->width());
}

TEST(TInfoChild, CannotBeClosedByTheUser) {
  TQueuedUiDispatcher ui;
  TQZSessionItem session(-1, 0, ui);
  TInfoChild w(&session, -1);
  w.show();
  // close() returning false shows the close request is refused; the window stays visible.
  EXPECT_FALSE(w.close());
  EXPECT_FALSE(w.isHidden());
}

// --- a sensor session -----------------------------------------------------------------

TEST(TInfoChild, ASensorSessionShowsOnlyRateAndLogFileAndSendsNothing) {
  TQueuedUiDispatcher ui;
  TSensorStandIn sensor(2, ui);
  TInfoChild w(&sensor, -1);
  // A sensor has only the Rate and log-file panels.
  EXPECT_EQ(w.AllPanelCount(), 2);
  EXPECT_EQ(w.windowTitle().toStdString(), "   Info[C]");
  EXPECT_EQ(w.PanelTitle(TInfoChild::kPanelLogFiles)->text().toStdString(), "Log file");
  for (QWidget* b : {static_cast<QWidget*>(w.SyncButton()), static_cast<QWidget*>(w.ReCenterButton()),
                     static_cast<QWidget*>(w.ShowButton())})
    EXPECT_TRUE(b->isHidden());

  TAppSettings s;
  // These stored values would open the Mode and Scrambler panels; neither they nor ShowPanel can
  // show panels a sensor lacks.
  s.LoadFromBytes("Info_2_Panel_1=1\r\nInfo_2_Panel_3=1\r\n");
  w.ReadSettings(s, "Info_2_");
  w.ShowPanel(TInfoChild::kPanelScrambler, true);
  EXPECT_FALSE(w.PanelVisible(TInfoChild::kPanelMode));
  EXPECT_FALSE(w.PanelVisible(TInfoChild::kPanelScrambler));
  EXPECT_TRUE(w.PanelVisible(TInfoChild::kPanelRate));
  EXPECT_TRUE(w.PanelVisible(TInfoChild::kPanelLogFiles));
  // With its buttons hidden, the client ends at the log-file panel plus padding.
  EXPECT_EQ(w.Client()->height(), BoxOf(w.Panel(TInfoChild::kPanelLogFiles)).Bottom() + TInfoChild::kPadding);

  // The sensor has no command to send for a rate choice; the call must simply do nothing harmful.
  w.RateBox()->setCurrentIndex(4);  // nowhere to send it, and no harm
  w.ShowDiagnostics(true);
  w.UpdatePanel();
  EXPECT_TRUE(w.ReceiveAmountLabel()->text().isEmpty());
}

// --- the two-colour button ----------------------------------------------------------------

QColor FaceColor(TTwoColorButton& b) {
  // Renders the button off screen and samples a pixel at x 4 and mid-height, left of the caption,
  // where the face colour shows.
  const QImage img = b.grab().toImage();
  return img.pixelColor(4, img.height() / 2);  // left of the caption
}

TEST(TTwoColorButton, FillsItsFaceWithTheCheckedColourOnlyWhileChecked) {
  TTwoColorButton b(QStringLiteral("Sync Enable"));
  b.resize(100, 30);
  // The same byte order as the caption colour: 0x99FFFF fills the face with red FF, green FF, blue
  // 99, but only while the button is checked.
  b.SetCheckedColor(0x99FFFF);
  EXPECT_NE(FaceColor(b), QColor(0xFF, 0xFF, 0x99));
  b.setChecked(true);
  EXPECT_EQ(FaceColor(b), QColor(0xFF, 0xFF, 0x99));
  // Changing the colour while checked repaints at once: 0x0000FF shows as pure red.
  b.SetCheckedColor(0x0000FF);
  EXPECT_EQ(FaceColor(b), QColor(0xFF, 0x00, 0x00));
  b.setChecked(false);
  EXPECT_NE(FaceColor(b), QColor(0xFF, 0x00, 0x00));
}

TEST(TTwoColorButton, FollowsItsActionAndTriggersIt) {
  QAction action(QStringLiteral("Sync Enable"));
  action.setCheckable(true);
  TTwoColorButton b(QStringLiteral("x"));
  // The button takes the action's text, checked state and enabled state, and a click triggers the
  // action once and toggles its checked state.
  b.SetAction(&action);
  EXPECT_EQ(b.text().toStdString(), "Sync Enable");
  int triggered = 0;
  QObject::connect(&action, &QAction::triggered, [&] { ++triggered; });

  action.setChecked(true);
  EXPECT_TRUE(b.isChecked());
  b.click();
  EXPECT_EQ(triggered, 1);
  EXPECT_FALSE(action.isChecked());
  EXPECT_FALSE(b.isChecked());
  action.setEnabled(false);
  EXPECT_FALSE(b.isEnabled());
  action.setText(QStringLiteral("Re-Sync"));
  EXPECT_EQ(b.text().toStdString(), "Re-Sync");

  // Unbinding stops the button from following later changes to the action.
  b.SetAction(nullptr);
  action.setEnabled(true);
  EXPECT_FALSE(b.isEnabled()) << "an unbound button no longer follows";
}

}  // namespace
