// The digital-input window on the offscreen platform: a counter session whose
// data management is handed digital-input reports as the report thread hands
// them (and once the simulator itself), the lamps, the bottom bar's commands,
// the orientation, the session's names and the saved masks.

#include "ui/fdi/FDIWin.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QToolTip>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/App_Settings.h"
#include "sessions/App_UiDispatcher.h"
#include "sessions/SessionTestSupport.h"
#include "sessions/VEL_DataManagement.h"
#include "sessions/VEL_Sessions.h"
#include "ui/fdi/QZ_Signals.h"

using sessions_test::ServeUntil;
using sessions_test::TLogCapture;

namespace {

// Inputs are numbered from 1, so Bit(1) is 0x1 and Bit(32) is 0x80000000.
constexpr uint32_t Bit(int i) { return uint32_t{1} << (i - 1); }

// The colours a lamp shows for a high and a low level, as the painting test at the end checks
// pixel by pixel.
const QColor kHigh(0xFF, 0x80, 0x00);
const QColor kLow(0x5F, 0x9E, 0xA0);

// Three rounds, so that events posted while earlier ones are handled, such as layout after a show
// or resize, are also done before a test looks at geometry.
void ProcessEvents() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// A left click in the middle of input i's lamp.
void ClickLamp(TSignalPanel& p, int i) {
  // A lamp that is switched off and hidden has an empty rect, so the assertion catches a click
  // aimed at nothing. It only ends this helper, not the calling test.
  const QPointF at(p.SignalRect(i).center());
  ASSERT_FALSE(p.SignalRect(i).isEmpty()) << "input " << i << " has no lamp";
  // Only a press is sent; the tests below expect the panel to act on it without a release.
  QMouseEvent press(QEvent::MouseButtonPress, at, p.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(&p, &press);
}

// Colours inside the front square and inside the part of the shadow the front leaves free.
QColor FrontColour(const QImage& img, const QRect& lamp) {
  // The front square is the lamp's width less the shadow offset, sampled at its centre. For a lamp
  // 20 wide with offset 4 that is 8 px in from the left and top.
  const int side = lamp.width() - SignalShadowOffset(lamp.width());
  return img.pixelColor(lamp.left() + side / 2, lamp.top() + side / 2);
}
QColor ShadowColour(const QImage& img, const QRect& lamp) {
  const int offset = SignalShadowOffset(lamp.width());
  // The middle column of the strip, offset pixels wide, on the right of the lamp that the front
  // leaves free. It is sampled halfway down the lamp.
  return img.pixelColor(lamp.right() + 1 - offset + (offset - 1) / 2, lamp.top() + lamp.height() / 2);
}

class TFDIChildTest : public ::testing::Test {
 protected:
  // The name "Bench" and colour 0x00FF00 set here are what the caption "[A: Bench]" and the
  // UpdateSession log line show later.
  TFDIChildTest() { Session.SetOpenParams("DemoData", -1, "Bench", 0x00FF00); }
  // Closes the device in case a test opened the simulator, before Session and the members it uses
  // are destroyed.
  ~TFDIChildTest() override { Session.CloseDevice(); }

  // Shown and processed before returning, so panel and lamp geometry exist when a test reads it.
  // The tag appears in the log as TFDIChild[tag].
  std::unique_ptr<TFDIChild> Window(int tag = 1) {
    auto w = std::make_unique<TFDIChild>(nullptr, tag, &Session);
    w->show();
    ProcessEvents();
    return w;
  }

  // A digital-input report with one word per board, then what the main
  // window (a new board count) and the display timer do with it.
  void Tick(TFDIChild& w, std::initializer_list<uint32_t> words) {
    // Each word is written as a space and eight upper-case hex digits after the fixed prefix, so
    // {0x1, 0x20} gives "7100; 00000001 00000020".
    std::string line = "7100;";
    for (uint32_t word : words) line += fmt::format(" {:08X}", word);
    const int before = Session.TransmittedFDIs();
    Session.VelDataManagement()->AddFDI(line);
    // FDICount is only called when the session's count of transmitted reports changed, as the main
    // window does when the board count changes. UpdateDisplay(nullptr) then plays the display
    // timer.
    if (Session.TransmittedFDIs() != before) w.FDICount();
    w.UpdateDisplay(nullptr);
    ProcessEvents();
  }

  static TSignalPanel& Lamps(TFDIChild& w, int k) { return *w.Panel(k)->SignalPanel(); }

  static QAbstractButton& Button(TFDIChild& w, const char* name) {
    auto* b = w.findChild<QAbstractButton*>(name);
    if (!b) throw std::runtime_error(std::string("no button ") + name);
    return *b;
  }

  // Input numbers start at 1 while Names starts at 0. The board's data is read and written back
  // whole, so its other names and its mask stay as they were.
  void SetName(int board, int input, const std::string& name) {
    TFDIData d = Session.FDINames(board);
    d.Names[static_cast<size_t>(input - 1)] = name;
    Session.SetFDINames(board, d);
  }

  // Declared in this order because Session takes Log's id and Ui when it is built. Members are
  // destroyed in reverse, so the session goes before both.
  TLogCapture Log;
  TQueuedUiDispatcher Ui;
  TQZSessionItem Session{Log.Id(), 0, Ui};
};

// Board 2's names reach the window's panel data but the session's mask 0xFF does not. Before any
// report there are no boards, the layout is horizontal and only the first panel is shown.
TEST_F(TFDIChildTest, NamesTheSessionInItsCaptionAndTakesTheBoardNamesWithoutTheirMasks) {
  TFDIData d = Session.FDINames(2);
  d.Names[0] = "Door";
  d.InactiveSignals = 0xFF;
  Session.SetFDINames(2, d);
  auto w = Window(5);
  EXPECT_EQ(w->windowTitle().toStdString(), "[A: Bench] Digital Inputs");
  EXPECT_TRUE(Log.Contains("TFDIChild[5].CreateChild finished: [A: Bench] Digital Inputs"));
  EXPECT_EQ(w->PanelData(2).Names[0], "Door");
  EXPECT_EQ(w->PanelData(2).InactiveSignals, 0u);
  EXPECT_TRUE(w->Horizontal());
  EXPECT_EQ(w->BoardCount(), 0);
  EXPECT_TRUE(w->PanelShown(1)) << "the first board's panel is always there";
  EXPECT_FALSE(w->PanelShown(2));
}

// The bar with its high/low legend is hidden until the window is made the shown active child, and
// hidden again when it becomes inactive.
TEST_F(TFDIChildTest, ShowsItsBottomBarWithTheLegendOnlyWhileActive) {
  auto w = Window(2);
  QWidget* bar = w->BottomBar();
  EXPECT_TRUE(bar->isHidden());
  w->SetActiveChildShown();
  EXPECT_FALSE(bar->isHidden());
  QStringList texts;
  for (const QLabel* l : bar->findChildren<QLabel*>()) texts << l->text();
  EXPECT_TRUE(texts.contains("input high"));
  EXPECT_TRUE(texts.contains("input low"));
  w->SetInactiveChild();
  EXPECT_TRUE(bar->isHidden());
  EXPECT_TRUE(Log.Contains("TFDIChild[2].SetInactiveChild"));
}

// Each further board adds 44 px to the minimum height: 124 for one, 212 for three. When the count
// falls back to one, the panels and the minimum height stay.
TEST_F(TFDIChildTest, ShowsAPanelForEveryReportedBoardAndNeverHidesOneAgain) {
  SetName(3, 1, "Valve");
  auto w = Window();
  Tick(*w, {0});
  EXPECT_EQ(w->BoardCount(), 1);
  EXPECT_EQ(w->minimumHeight(), 124);

  Tick(*w, {0, 0, 0});
  EXPECT_EQ(w->BoardCount(), 3);
  EXPECT_TRUE(Log.Contains("TFDIChild[1].FDICount=3"));
  EXPECT_TRUE(w->PanelShown(3));
  EXPECT_FALSE(w->PanelShown(4));
  // Board 3's name was set before the window existed and its panel was hidden until now.
  EXPECT_EQ(w->Panel(3)->Data().Names[0], "Valve") << "a panel shown late gets its board's names";
  EXPECT_EQ(w->minimumHeight(), 212);
  EXPECT_GE(w->height(), 212);
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(w->Panel(k)->width(), w->ClientArea()->width());
    EXPECT_LE(w->Panel(k)->geometry().bottom(), w->ClientArea()->height());
    if (k > 1) {
      // The bottom edge is inclusive, hence +1 to reach the next row, and +2 for the gap.
      EXPECT_EQ(w->Panel(k)->y(), w->Panel(k - 1)->geometry().bottom() + 1 + 2) << "stacked 2 px apart";
    }
  }

  Tick(*w, {0});
  EXPECT_EQ(w->BoardCount(), 1);
  EXPECT_TRUE(w->PanelShown(2));
  EXPECT_TRUE(w->PanelShown(3));
  EXPECT_EQ(w->minimumHeight(), 212);
}

// The plain states ssLow/ssHigh mean no change is held. The two-part states name the current level
// first and the reference level second, as the clear-all test below shows. Each board's lamps
// follow only their own word.
TEST_F(TFDIChildTest, LampsFollowTheirOwnBoardsWordAndLatchChangesUntilClicked) {
  auto w = Window();
  TSignalPanel& first = Lamps(*w, 1);
  TSignalPanel& second = Lamps(*w, 2);
  Tick(*w, {0x0, 0x1});
  EXPECT_EQ(first.SignalState(1), ssLow);
  EXPECT_EQ(second.SignalState(1), ssHigh);

  Tick(*w, {0x1, 0x1});
  EXPECT_EQ(first.SignalState(1), ssHighLow);
  EXPECT_EQ(second.SignalState(1), ssHigh);
  Tick(*w, {0x0, 0x1});
  EXPECT_EQ(first.SignalState(1), ssLowLow) << "the trip up and back stays latched";

  // Clicking a lamp that holds a change drops the change and shows the current level; it does not
  // switch the input off.
  ClickLamp(first, 1);
  EXPECT_EQ(first.SignalState(1), ssLow);
  EXPECT_EQ(first.InactiveSignals(), 0u);
}

// Input 2 is high from the tick, so after switching it back on it returns as plain ssHigh.
TEST_F(TFDIChildTest, ClickingAPlainLampSwitchesTheInputOffAndHidesItUnlessShowMoreIsActive) {
  auto w = Window();
  Tick(*w, {Bit(2)});
  TSignalPanel& lamps = Lamps(*w, 1);
  ClickLamp(lamps, 2);
  EXPECT_EQ(lamps.SignalState(2), ssInactive);
  EXPECT_EQ(lamps.InactiveSignals(), Bit(2));
  EXPECT_TRUE(lamps.SignalRect(2).isEmpty()) << "a switched-off input disappears";

  QAbstractButton& more = Button(*w, "ShowMoreButton");
  EXPECT_EQ(more.text(), "Show More");
  // The same button toggles ShowAllSignals and its text between "Show More" and "Show Less".
  more.click();
  EXPECT_TRUE(w->ShowAllSignals());
  EXPECT_EQ(more.text(), "Show Less");
  EXPECT_FALSE(lamps.SignalRect(2).isEmpty());
  ClickLamp(lamps, 3);
  EXPECT_EQ(lamps.SignalState(3), ssInactive);
  EXPECT_FALSE(lamps.SignalRect(3).isEmpty()) << "still shown while all are shown";

  more.click();
  EXPECT_EQ(more.text(), "Show More");
  EXPECT_TRUE(lamps.SignalRect(2).isEmpty());
  EXPECT_TRUE(lamps.SignalRect(3).isEmpty());

  more.click();
  ClickLamp(lamps, 2);
  EXPECT_EQ(lamps.SignalState(2), ssHigh) << "switched on again at its level, with no change";
}

// After the first tick both references are low. The second raises input 1 on board 1 and input 2
// on board 2. Clear all makes the high levels the reference and keeps the held change, giving
// ssHighHigh; falling back low then reads ssLowHigh.
TEST_F(TFDIChildTest, ClearAllTakesEveryBoardsCurrentLevelsButKeepsTheLatchedChanges) {
  auto w = Window();
  Tick(*w, {0, 0});
  Tick(*w, {Bit(1), Bit(2)});
  Button(*w, "ClearAllButton").click();
  EXPECT_EQ(Lamps(*w, 1).SignalState(1), ssHighHigh);
  EXPECT_EQ(Lamps(*w, 2).SignalState(2), ssHighHigh);
  Tick(*w, {0, Bit(2)});
  EXPECT_EQ(Lamps(*w, 1).SignalState(1), ssLowHigh) << "measured against the new reference";
}

// Turning makes the client area's new height equal to its old width. Width is held to the vertical
// minimum of 374, and with two boards the minimum sizes are 374×518 vertical and 454×168
// horizontal.
TEST_F(TFDIChildTest, ChangeOrientationTurnsTheClientAreaAndHoldsTheWindowToItsLimits) {
  auto w = Window();
  Tick(*w, {0, 0});
  w->resize(760, 240);
  ProcessEvents();
  const QSize client = w->ClientArea()->size();

  Button(*w, "OrientationButton").click();
  ProcessEvents();
  EXPECT_FALSE(w->Horizontal());
  EXPECT_FALSE(w->Panel(1)->Horizontal());
  EXPECT_FALSE(w->Panel(4)->Horizontal()) << "hidden panels turn too";
  EXPECT_EQ(w->minimumSize(), QSize(374, 518));
  EXPECT_EQ(w->width(), 374) << "the old client height is below the limit";
  EXPECT_EQ(w->ClientArea()->height(), client.width());
  EXPECT_EQ(w->Panel(1)->height(), w->ClientArea()->height());
  EXPECT_EQ(w->Panel(2)->x(), w->Panel(1)->geometry().right() + 1) << "side by side";
  // In the vertical layout the names sit beside the lamps, so a panel is more than 20 px wider
  // than its lamps.
  EXPECT_GT(w->Panel(1)->width(), Lamps(*w, 1).width() + 20) << "with the names beside the lamps";

  const int verticalClientHeight = w->ClientArea()->height();
  Button(*w, "OrientationButton").click();
  ProcessEvents();
  EXPECT_TRUE(w->Horizontal());
  EXPECT_EQ(w->minimumSize(), QSize(454, 168));
  EXPECT_EQ(w->ClientArea()->width(), verticalClientHeight);
}

TEST_F(TFDIChildTest, UpdateSessionHandsTheSwitchedOffInputsToTheSessionAndTakesItsNamesBack) {
  auto w = Window();
  Tick(*w, {0, 0});
  // Turned vertical first so that the name column beside the lamps sets the panel width, which the
  // longer name must grow.
  w->ChangeOrientation();
  ProcessEvents();
  ClickLamp(Lamps(*w, 1), 5);
  const int narrow = w->Panel(1)->width();

  SetName(1, 5, "Pump");
  SetName(1, 7, "Main cooling water pump, left side");
  // UpdateSession hands the window's masks to the session and takes the session's names back.
  // Board 2 had nothing switched off, so it gets 0.
  w->UpdateSession(1);
  ProcessEvents();
  EXPECT_TRUE(Log.Contains("TFDIChild[1].UpdateSession(1):  Color=00FF00, Friendly=Bench"));
  EXPECT_EQ(Session.FDINames(1).InactiveSignals, Bit(5));
  EXPECT_EQ(Session.FDINames(2).InactiveSignals, 0u);
  EXPECT_EQ(Session.FDINames(1).Names[4], "Pump");
  EXPECT_EQ(w->PanelData(1).Names[6], "Main cooling water pump, left side");
  EXPECT_EQ(Lamps(*w, 1).SignalState(5), ssInactive);
  EXPECT_GT(w->Panel(1)->width(), narrow) << "the name column grows with the longest name";
  EXPECT_EQ(w->Panel(2)->x(), w->Panel(1)->geometry().right() + 1) << "and the next board moves along";

  TSignalPanel& lamps = Lamps(*w, 1);
  const QPoint at = lamps.SignalRect(7).center();
  // The tooltip over lamp 7 shows the full name.
  QHelpEvent help(QEvent::ToolTip, at, lamps.mapToGlobal(at));
  QCoreApplication::sendEvent(&lamps, &help);
  EXPECT_EQ(QToolTip::text().toStdString(), "Main cooling water pump, left side");
  QToolTip::hideText();
}

TEST_F(TFDIChildTest, ItsSettingsKeepTheSwitchedOffInputsOfEveryBoardAndTheOrientation) {
  TAppSettings s;
  s.LoadFromBytes("");
  // Set before ReadSettings, so panel 4's data takes the mask although the reports only name two
  // boards, and SaveSettings writes it back unchanged.
  s.SetUValue("View_3_FDI4_Inactive", 0x10);  // a board the counter does not report now
  {
    auto w = Window(1);
    Tick(*w, {Bit(1), 0});
    // Read after the first tick, so the two reported boards already have panels when the masks are
    // applied.
    w->ReadSettings(s, "View_3_");
    ClickLamp(Lamps(*w, 1), 1);
    ClickLamp(Lamps(*w, 2), 32);
    w->ChangeOrientation();
    w->SaveSettings(s, "View_3_");
  }
  EXPECT_EQ(s.GetUValue("View_3_FDI1_Inactive", 0u), Bit(1));
  EXPECT_EQ(s.GetUValue("View_3_FDI2_Inactive", 0u), Bit(32));
  // The default 7 tells a missing key from a saved 0: board 3 was never reported but its empty
  // mask is still written.
  EXPECT_EQ(s.GetUValue("View_3_FDI3_Inactive", 7u), 0u);
  EXPECT_EQ(s.GetUValue("View_3_FDI4_Inactive", 0u), 0x10u);
  EXPECT_FALSE(s.GetValue("View_3_Horizontal", true));

  // A width far below the vertical minimum; reading it must still leave the window at 374.
  s.SetValue("View_3_Width", int32_t{100});
  auto w = Window(4);
  w->ReadSettings(s, "View_3_");
  EXPECT_TRUE(Log.Contains("TFDIChild[4].ReadSettings(View_3_)"));
  EXPECT_FALSE(w->Horizontal());
  EXPECT_EQ(w->width(), 374) << "the bounds are held to the limits of the orientation read";
  EXPECT_EQ(Lamps(*w, 1).SignalState(1), ssInactive);
  EXPECT_TRUE(Lamps(*w, 1).SignalRect(1).isEmpty());
  EXPECT_EQ(Lamps(*w, 2).SignalState(32), ssInactive);
  EXPECT_EQ(w->PanelData(4).InactiveSignals, 0x10u);
}

TEST_F(TFDIChildTest, FollowsTheDigitalInputsOfTheSimulator) {
  Session.SetDemoSetup(4, 0, 3);  // 10 ms
  // An empty text from OpenDevice means the simulator opened.
  ASSERT_EQ(Session.OpenDevice(), "");
  auto w = Window();
  // The first simulator line makes the session count one board; FDICount is then called by hand,
  // as the main window would.
  ASSERT_TRUE(ServeUntil(Ui, [&] { return Session.TransmittedFDIs() == 1; }));
  w->FDICount();
  EXPECT_EQ(w->BoardCount(), 1);
  TSignalPanel& lamps = Lamps(*w, 1);
  // The simulator turns its lowest input over with every line.
  ASSERT_TRUE(ServeUntil(Ui, [&] {
    w->UpdateDisplay(nullptr);
    return (lamps.States().ChangedSignals() & Bit(1)) != 0;
  }));
  // Once input 1's change is held the lamp shows a two-part state, neither plain level, while
  // input 2 stays plain high.
  EXPECT_NE(lamps.SignalState(1), ssHigh);
  EXPECT_NE(lamps.SignalState(1), ssLow);
  EXPECT_EQ(lamps.SignalState(2), ssHigh);
  Session.CloseDevice();
}

// --- the lamps on their own ----------------------------------------------------------------

TEST(TSignalPanel, PaintsEachLampInItsLevelsColoursAndASwitchedOffLampAsOutlines) {
  // Lamp 1 is high with no change and lamp 2 is low. Lamp 3 rose from low on the second call, so
  // it shows a high front over a low shadow. Lamp 4 is switched off but still drawn because all
  // inputs are shown.
  TSignalPanel p;
  p.resize(900, 40);
  p.show();
  ProcessEvents();
  p.SetSignalLevels(Bit(1));
  p.SetSignalLevels(Bit(1) | Bit(3));  // 3 rose
  p.SetShowAllSignals(true);
  p.ClickSignal(4);  // plain low: switched off
  // grab renders the panel into a pixmap, so the colours can be read back without a screen.
  const QImage img = p.grab().toImage();
  const QColor background = p.palette().window().color();

  EXPECT_EQ(FrontColour(img, p.SignalRect(1)), kHigh);
  EXPECT_EQ(ShadowColour(img, p.SignalRect(1)), background) << "a plain lamp has no shadow";
  EXPECT_EQ(FrontColour(img, p.SignalRect(2)), kLow);
  EXPECT_EQ(FrontColour(img, p.SignalRect(3)), kHigh);
  EXPECT_EQ(ShadowColour(img, p.SignalRect(3)), kLow);
  // A switched-off lamp is drawn as outlines only, so both sample points inside it show the
  // background.
  EXPECT_EQ(FrontColour(img, p.SignalRect(4)), background);
  EXPECT_EQ(ShadowColour(img, p.SignalRect(4)), background);
}

}  // namespace
