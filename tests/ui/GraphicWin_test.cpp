// The graphic window fed through a real counter data management with known
// lines: traces land in their channel colours at the rows their scale gives,
// the range steps change the rows, and settings come back.

#include "ui/graphic/GraphicWin.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QTimer>
#include <QColor>
#include <QImage>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/App_Settings.h"
#include "sessions/App_UiDispatcher.h"
#include "sessions/SessionTestSupport.h"
#include "sessions/VEL_DataManagement.h"
#include "sessions/VEL_Sessions.h"
#include "support/TempDir.h"
#include "ui/graphic/PlotLayout.h"
#include "ui/graphic/QZ_Plot.h"

using sessions_test::MeasurementLine;

namespace {

constexpr const char* kPhase1s = "0900";

QColor ToQColor(TColor c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

// Channel 1 at 10 MHz; channel 2 leads it by `leadPeriods` periods.
std::vector<std::string> Line(int second, double leadPeriods) {
  char a[40], b[40];
  std::snprintf(a, sizeof a, "%.11f", 1e7 * second);
  std::snprintf(b, sizeof b, "%.11f", 1e7 * second + leadPeriods);
  return {a, b};
}

class GraphicWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSession = std::make_unique<TQZSessionItem>(-1, 0, FUi);
    FSession->SetOpenParams("DemoData", -1, "", 0xFFFF00);
  }
  TVEL_DataManagement& Dm() { return *FSession->VelDataManagement(); }
  // A window read from stored settings rather than a new one.
  static void AsStoredWindow(TGraphicChild& w) {
    TAppSettings s;
    s.LoadFromBytes("View_1_DefaultSettings=0\r\n");
    w.ReadSettings(s, "View_1_");
  }
  void Feed(int second, double lead) { ASSERT_EQ(Dm().ExtractData(MeasurementLine(kPhase1s, Line(second, lead))), 1); }

  // One line of channels 1 ... leads.size() + 1 at sample i: channel 1 at
  // 10 MHz, channel k + 2 leading it by leads[k] periods (1e-5 periods: 1 ps).
  void FeedLeads(long i, const std::vector<double>& leads) {
    std::vector<std::string> fields;
    char f[48];
    std::snprintf(f, sizeof f, "%.11f", 1e7 * static_cast<double>(i));
    fields.emplace_back(f);
    for (double lead : leads) {
      std::snprintf(f, sizeof f, "%.11f", 1e7 * static_cast<double>(i) + lead);
      fields.emplace_back(f);
    }
    ASSERT_EQ(Dm().ExtractData(MeasurementLine(kPhase1s, fields)), 1);
  }
  // Channel 2 at `ps` picoseconds, sample after sample from `from`.
  void FeedPs(long from, const std::vector<double>& ps) {
    for (size_t j = 0; j < ps.size(); ++j) FeedLeads(from + static_cast<long>(j), {ps[j] * 1e-5});
  }
  // Starts the sweep: one line, then the first tick.
  void Start(TGraphicChild& w, double ps = 0) {
    FeedPs(0, {ps});
    w.UpdateDisplay(nullptr);
  }
  // Sizes and shows the window, then starts the sweep.
  void ShowAndStart(TGraphicChild& w, int width, int height) {
    w.resize(width, height);
    w.show();
    Start(w);
  }
  // A window from stored settings, shown and started.
  void StartStored(TGraphicChild& w, int width, int height) {
    AsStoredWindow(w);
    ShowAndStart(w, width, height);
  }
  static std::vector<double> Ramp(int from, int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(from + i);
    return v;
  }
  static const QToolButton* Button(const TGraphicChild& w, const char* text) {
    for (const QToolButton* b : w.findChildren<QToolButton*>())
      if (b->text() == QLatin1String(text)) return b;
    return nullptr;
  }
  // The text of channel `name`'s read-out line, empty without one.
  std::string ReadOutOf(const TGraphicChild& w, int k) {
    const std::string name = Dm().GetChannelName(k);
    for (const TReadOutLine& l : w.ReadOutLines())
      if (l.Text.rfind(name + "  ", 0) == 0) return l.Text.substr(name.size() + 2);
    return {};
  }
  int Row(const TGraphicChild& w, double ps) const {
    const TScaleInfo& s = w.GraphInfo(1).ScaleOf(2);
    return w.Plot().Geometry().FMitte - static_cast<int>(std::lround((ps - s.CenterVal) * 100 / s.UnitsPerDiv));
  }

  // The column of each plot x in a row band, as colours.
  static bool RowHasColor(const QImage& image, int y, int x0, int x1, const QColor& c) {
    for (int x = x0; x <= x1; ++x)
      if (image.pixelColor(x, y) == c) return true;
    return false;
  }

  TQueuedUiDispatcher FUi;
  std::unique_ptr<TQZSessionItem> FSession;
};

TEST_F(GraphicWindowTest, APhaseDifferenceTraceLiesWhereItsScalePutsIt) {
  TGraphicChild w(nullptr, 1, FSession.get());
  AsStoredWindow(w);
  w.SetGraphicMode(gmPhase);
  w.resize(900, 500);
  w.show();
  Feed(1, 0.001);
  w.UpdateDisplay(nullptr);  // starts at the newest position
  for (int s = 2; s <= 6; ++s) Feed(s, 0.001);  // 0.001 periods at 10 MHz: 100 ps
  w.UpdateDisplay(nullptr);
  ASSERT_EQ(w.PlotX(1), 5);

  const QImage& image = w.Plot().Image();
  const TPlotGeometry& g = w.Plot().Geometry();
  const int left = w.Plot().DataLeft();
  // 200 ps per division of 100 pixels: 100 ps is 50 pixels above the centre.
  const QColor green = ToQColor(FSession->ChannelData().GetChannelColor(2));
  EXPECT_TRUE(RowHasColor(image, g.FMitte - 50, left + 1, left + 4, green));
  EXPECT_FALSE(RowHasColor(image, g.FMitte - 25, left + 1, left + 4, green));

  // Range -: 100 ps per division, the trace moves to a whole division up.
  w.DoRange(-1, 0);
  EXPECT_EQ(w.GraphInfo(1).UnitsPerDiv, 100);
  for (int s = 7; s <= 11; ++s) Feed(s, 0.001);
  w.UpdateDisplay(nullptr);
  EXPECT_TRUE(RowHasColor(w.Plot().Image(), g.FMitte - 100, w.Plot().DataLeft() + 1, w.Plot().DataLeft() + 9, green));
}

TEST_F(GraphicWindowTest, ValuesFarOutOfRangeAreClippedInsideThePlot) {
  TGraphicChild w(nullptr, 1, FSession.get());
  w.SetGraphicMode(gmPhase);
  w.resize(700, 400);
  w.show();
  Feed(1, 0.4);
  w.UpdateDisplay(nullptr);
  for (int s = 2; s <= 4; ++s) Feed(s, 0.4);  // 40000 ps: far above 200 ps per division
  w.UpdateDisplay(nullptr);
  const QColor green = ToQColor(FSession->ChannelData().GetChannelColor(2));
  // Clipped channel k is drawn k rows below the top frame line.
  const int left = w.Plot().DataLeft();
  EXPECT_TRUE(RowHasColor(w.Plot().Image(), w.Plot().DataTop() + 2, left + 1, left + 3, green));
}

TEST_F(GraphicWindowTest, AResetOrAnEmptyHistoryDrawsNothingAndDoesNotCrash) {
  TGraphicChild w(nullptr, 1, FSession.get());
  w.resize(600, 300);
  w.UpdateDisplay(nullptr);  // no channels yet
  EXPECT_EQ(w.DataX(1), -1);
  Feed(1, 0);
  w.UpdateDisplay(nullptr);
  Dm().Reset();
  w.DataReset();
  w.UpdateDisplay(nullptr);
  w.resize(20, 20);  // a window squeezed to nothing
  w.UpdateDisplay(nullptr);
  w.FullRedraw();
}

TEST_F(GraphicWindowTest, ScalesModesAndTheSelectedChannelComeBackFromTheSettings) {
  TAppSettings s;
  s.LoadFromBytes("");
  {
    TGraphicChild w(nullptr, 4, FSession.get());
    w.SetGraphicMode(gmFreqRel);
    w.DoRange(-1, -1);
    w.SaveSettings(s, "View_4_");
  }
  EXPECT_EQ(s.GetValue("View_4_GraphicMode1", int32_t{-1}), gmFreqRel);
  TGraphicChild w(nullptr, 4, FSession.get());
  w.ReadSettings(s, "View_4_");
  EXPECT_EQ(w.GraphicMode(), gmFreqRel);
  const TScaleInfo& scale = w.GraphInfo(1).ScaleOf(1);
  EXPECT_EQ(scale.RangeDiff, 1);
  EXPECT_EQ(w.GraphInfo(1).UnitsPerDiv, scale.UnitsPerDiv);
}

TEST_F(GraphicWindowTest, ADoubleGraphDrawsTheSecondSessionDashedInItsChannelColours) {
  TQZSessionItem second(-1, 1, FUi);
  second.SetOpenParams("DemoData", -1, "", 0x00FF00);
  TVEL_DataManagement& dm2 = *second.VelDataManagement();
  TGraphicChild w(nullptr, 1, FSession.get());
  AsStoredWindow(w);  // keeps its scales: no first fit
  w.SetGraphicMode(gmPhase);
  w.resize(900, 500);
  w.show();
  w.SetSecondSession(&second);
  // Channel 2 of the first session 100 ps up, of the second 100 ps down.
  auto feedBoth = [&](int s) {
    Feed(s, 0.001);
    ASSERT_EQ(dm2.ExtractData(MeasurementLine(kPhase1s, Line(s, -0.001))), 1);
  };
  Dm().AddTimeStamp(1);
  dm2.AddTimeStamp(1);
  feedBoth(1);
  // Simulators never tell a serial number: the window waits its ticks, then starts both.
  for (int tick = 0; tick < 100 && w.DataX(1) < 0; ++tick) w.UpdateDisplay(nullptr);
  ASSERT_GE(w.DataX(2), 0) << w.LastStartText();
  for (int s = 2; s <= 40; ++s) feedBoth(s);
  w.UpdateDisplay(nullptr);
  ASSERT_GE(w.PlotX(2), 30);

  // The same channel colour in both: the first session's row is solid, the second's has gaps.
  ASSERT_EQ(second.ChannelData().GetChannelColor(2), FSession->ChannelData().GetChannelColor(2));
  const QColor green = ToQColor(FSession->ChannelData().GetChannelColor(2));
  const QImage& image = w.Plot().Image();
  const int mitte = w.Plot().Geometry().FMitte;
  int firstGaps = 0, secondGaps = 0;
  for (int x = w.Plot().DataLeft() + 2; x < w.Plot().DataLeft() + 30; ++x) {
    if (image.pixelColor(x, mitte - 50) != green) ++firstGaps;
    if (image.pixelColor(x, mitte + 50) != green) ++secondGaps;
  }
  EXPECT_EQ(firstGaps, 0);
  EXPECT_GE(secondGaps, 8);
}

TEST_F(GraphicWindowTest, TheCentreDialogNamesTheGraphOfTheCurrentSession) {
  FSession->SetOpenParams("DemoData", -1, "Maser", 0xFFFF00);
  TQZSessionItem second(-1, 1, FUi);
  second.SetOpenParams("DemoData", -1, "", 0x00FF00);
  TGraphicChild w(nullptr, 1, FSession.get());
  w.SetGraphicMode(gmFreqAbs);
  struct {
    std::string Title;
    std::vector<std::string> Labels;
  } seen;
  auto look = [&] {
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      seen.Title = dialog->windowTitle().toStdString();
      for (const QLabel* l : dialog->findChildren<QLabel*>()) seen.Labels.push_back(l->text().toStdString());
      dialog->reject();
    });
    w.DoCenter();
  };
  auto shows = [&](const std::string& text) {
    return std::find(seen.Labels.begin(), seen.Labels.end(), text) != seen.Labels.end();
  };

  look();
  EXPECT_EQ(seen.Title, "Set center value");
  EXPECT_EQ(w.ActiveSessionCaption(), "[A: Maser] Absolute Frequency Offset");
  EXPECT_TRUE(shows(w.ActiveSessionCaption()));

  // With a second session, the current one is the second: only its part of the caption.
  w.SetSecondSession(&second);
  EXPECT_EQ(w.ChildTitle(), "[A: Maser] Absolute Frequency Offset + [B] Phase Difference");
  seen = {};
  look();
  EXPECT_TRUE(shows("[B] Phase Difference"));
  EXPECT_FALSE(shows(w.ChildTitle()));
}

// --- looking at the traces ------------------------------------------------------------------

TEST_F(GraphicWindowTest, FitCentresEachChannelOnItsMeanAtTheSmallestStepThatKeepsItInside) {
  TGraphicChild w(nullptr, 1, FSession.get());
  StartStored(w, 900, 600);
  // Channel 2 between 700 and 1300 ps around 1000 ps: at 200 ps per division far above the plot.
  std::vector<double> ps;
  for (int i = 0; i < 40; ++i) ps.push_back(i % 2 ? 1300 : 700);
  FeedPs(1, ps);
  w.UpdateDisplay(nullptr);
  w.Fit();

  const TScaleInfo& s = w.GraphInfo(1).ScaleOf(2);
  EXPECT_NEAR(s.CenterVal, 1000, 1e-2);
  EXPECT_NEAR(w.GraphInfo(1).ScaleOf(1).CenterVal, 0, 1e-2);
  EXPECT_EQ(w.GraphInfo(1).UnitsPerDiv, s.UnitsPerDiv);
  for (int k = 1; k <= kGraphicScaleCount; ++k) EXPECT_EQ(w.GraphInfo(1).ScaleOf(k).UnitsPerDiv, s.UnitsPerDiv);
  // Both extremes inside the plot and drawn there; one range step finer they would not be.
  const int room = w.Plot().Geometry().DivisionRoom();
  const double margin = kFitMargin * (room / 100) * 100;
  EXPECT_LE(300 * 100 / s.UnitsPerDiv, margin);
  EXPECT_GT(300 * 100 / DoRangeStep(gmPhase, s.RangeDiff, s.RangeFaktor, -1, 0).UnitsPerDiv(), margin);
  const QColor green = ToQColor(FSession->ChannelData().GetChannelColor(2));
  const int left = w.Plot().DataLeft();
  EXPECT_TRUE(RowHasColor(w.Plot().Image(), Row(w, 1300), left + 2, left + 40, green));
  EXPECT_TRUE(RowHasColor(w.Plot().Image(), Row(w, 700), left + 2, left + 40, green));
  // The range steps go on from the fitted step.
  const double fitted = s.UnitsPerDiv;
  w.DoRange(1, 0);
  EXPECT_GT(w.GraphInfo(1).UnitsPerDiv, fitted);
}

TEST_F(GraphicWindowTest, ANewWindowFitsByItselfDuringItsFirstSweepAndAutoKeepsFitting) {
  TGraphicChild w(nullptr, 1, FSession.get());
  w.resize(700, 500);
  w.show();
  Start(w, 40000);
  FeedPs(1, std::vector<double>(5, 40000));
  w.UpdateDisplay(nullptr);
  EXPECT_EQ(w.GraphInfo(1).UnitsPerDiv, 200) << "not before some values";
  FeedPs(6, {39000, 41000, 40000, 39500, 40500, 40000});
  w.UpdateDisplay(nullptr);
  EXPECT_NEAR(w.GraphInfo(1).ScaleOf(2).CenterVal, 40000, 200);
  EXPECT_GE(w.GraphInfo(1).UnitsPerDiv, 1000);
  const int mitte = w.Plot().Geometry().FMitte;
  const int room = w.Plot().Geometry().DivisionRoom();
  auto inside = [&](double ps) { return std::abs(mitte - Row(w, ps)) <= room; };

  // Until the first sweep is full a trace that leaves the plot is fitted again.
  FeedPs(12, std::vector<double>(5, 90000));
  w.UpdateDisplay(nullptr);
  EXPECT_TRUE(inside(90000));
  EXPECT_TRUE(inside(40000));
  long next = 17;
  for (int before = -1; w.PlotX(1) > before;) {
    before = w.PlotX(1);
    FeedPs(next, std::vector<double>(50, 90000));
    next += 50;
    w.UpdateDisplay(nullptr);
  }
  // After that the scale stays as it is ...
  const double fitted = w.GraphInfo(1).UnitsPerDiv;
  FeedPs(next, std::vector<double>(5, 900000));
  next += 5;
  w.UpdateDisplay(nullptr);
  EXPECT_EQ(w.GraphInfo(1).UnitsPerDiv, fitted);
  EXPECT_FALSE(inside(900000));
  // ... unless "Auto" is on.
  EXPECT_FALSE(w.AutoFit());
  w.SetAutoFit(true);
  EXPECT_TRUE(Button(w, "Auto")->isChecked());
  EXPECT_TRUE(inside(900000));
  FeedPs(next, std::vector<double>(5, 2000000));
  next += 5;
  w.UpdateDisplay(nullptr);
  EXPECT_TRUE(inside(2000000));

  // A stored window keeps its scales.
  TGraphicChild stored(nullptr, 2, FSession.get());
  AsStoredWindow(stored);
  stored.resize(900, 600);
  stored.show();
  stored.UpdateDisplay(nullptr);
  FeedPs(next, std::vector<double>(20, 40000));
  stored.UpdateDisplay(nullptr);
  EXPECT_EQ(stored.GraphInfo(1).UnitsPerDiv, 200);
}

TEST_F(GraphicWindowTest, CenterTakesTheMeanOfTheVisibleSpan) {
  TGraphicChild w(nullptr, 1, FSession.get());
  StartStored(w, 900, 600);
  FeedPs(1, {100, 300, 100, 300, 100, 300, 100, 700});
  w.UpdateDisplay(nullptr);
  w.Center();
  EXPECT_NEAR(w.GraphInfo(1).ScaleOf(2).CenterVal, 250, 1e-2);
}

TEST_F(GraphicWindowTest, TheWheelStepsTheRangeAndADragPansTheTraces) {
  TGraphicChild w(nullptr, 1, FSession.get());
  StartStored(w, 900, 600);
  FeedPs(1, std::vector<double>(20, 100));
  w.UpdateDisplay(nullptr);

  // A notch up zooms in like "Range -", down out like "Range +"; each notch one step.
  struct {
    int Notches;
    double UnitsPerDiv;
  } cases[] = {{1, 100}, {-1, 200}, {-2, 1000}, {3, 100}};
  auto& plot = const_cast<TQZ_Plot&>(w.Plot());
  for (const auto& c : cases) {
    const QPointF at(plot.DataLeft() + 10, 100);
    QWheelEvent wheel(at, plot.mapToGlobal(at), QPoint(), QPoint(0, 120 * c.Notches), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&plot, &wheel);
    EXPECT_EQ(w.GraphInfo(1).UnitsPerDiv, c.UnitsPerDiv) << c.Notches;
  }

  // Dragging 50 pixels up takes the traces along: 100 ps at 100 ps per division is 50 pixels higher.
  const int before = Row(w, 100);
  TPlotMouse m;
  m.What = TPlotMouse::DragStart;
  w.OnPlotMouse(m);
  m.What = TPlotMouse::Drag;
  for (int dy : {-10, -30, -50}) {
    m.DY = dy;
    w.OnPlotMouse(m);
  }
  m.What = TPlotMouse::DragEnd;
  w.OnPlotMouse(m);
  EXPECT_EQ(Row(w, 100), before - 50);
  const QColor green = ToQColor(FSession->ChannelData().GetChannelColor(2));
  EXPECT_TRUE(RowHasColor(w.Plot().Image(), before - 50, plot.DataLeft() + 2, plot.DataLeft() + 15, green));
  EXPECT_FALSE(RowHasColor(w.Plot().Image(), before, plot.DataLeft() + 2, plot.DataLeft() + 15, green));
  EXPECT_TRUE(w.IsLive());
}

TEST_F(GraphicWindowTest, ScrollBackShowsOlderValuesAndLiveReturns) {
  TGraphicChild w(nullptr, 1, FSession.get());
  StartStored(w, 700, 500);
  // Channel 2 counts the samples in picoseconds: 1 ... 1500.
  for (int from = 1; from <= 1500; from += 100) {
    FeedPs(from, Ramp(from, 100));
    w.UpdateDisplay(nullptr);
  }
  const int right = w.AnzX() - 1;
  ASSERT_LT(w.AnzX(), 1000);
  const QToolButton* live = Button(w, "Live");
  ASSERT_NE(live, nullptr);
  EXPECT_TRUE(live->isHidden());

  w.ScrollBack(300);
  EXPECT_FALSE(w.IsLive());
  EXPECT_EQ(w.ScrolledBack(), 300);
  EXPECT_FALSE(live->isHidden());
  // The right edge shows the value 300 samples before the newest; older than
  // the sweep ever showed, from the history.
  w.ShowReadOut(right);
  EXPECT_EQ(ReadOutOf(w, 2), "1.2 ns");
  w.ScrollBack(w.AnzX());
  ASSERT_EQ(w.ScrolledBack(), 300 + w.AnzX());
  w.ShowReadOut(right);
  EXPECT_EQ(ReadOutOf(w, 2), std::to_string(1500 - w.ScrolledBack()) + " ps");

  // New values do not move the view.
  const QImage held = w.Plot().Image().copy();
  FeedPs(1501, Ramp(1501, 50));
  w.UpdateDisplay(nullptr);
  EXPECT_EQ(w.Plot().Image(), held);

  w.GoLive();
  EXPECT_TRUE(w.IsLive());
  EXPECT_TRUE(live->isHidden());
  EXPECT_NE(w.Plot().Image(), held);
  w.ShowReadOut(w.PlotX(1) - 1);
  EXPECT_EQ(ReadOutOf(w, 2), "1.55 ns");

  // The keys: Left and PageUp go back, Right forward, End is live again.
  w.setFocus();
  QTest::keyClick(&w, Qt::Key_Left);
  EXPECT_EQ(w.ScrolledBack(), w.AnzX() / 10);
  QTest::keyClick(&w, Qt::Key_PageUp);
  EXPECT_EQ(w.ScrolledBack(), w.AnzX() / 10 + w.AnzX());
  QTest::keyClick(&w, Qt::Key_Right);
  EXPECT_EQ(w.ScrolledBack(), w.AnzX());
  QTest::keyClick(&w, Qt::Key_End);
  EXPECT_TRUE(w.IsLive());
  // A horizontal drag to the right brings older columns in, as Shift+wheel does.
  TPlotMouse m;
  m.What = TPlotMouse::DragStart;
  w.OnPlotMouse(m);
  m.What = TPlotMouse::Drag;
  m.DX = 120;
  m.DY = 3;
  w.OnPlotMouse(m);
  EXPECT_EQ(w.ScrolledBack(), 120);
  m.What = TPlotMouse::Wheel;
  m.WheelSteps = -1;
  m.Modifiers = Qt::ShiftModifier;
  w.OnPlotMouse(m);
  EXPECT_EQ(w.ScrolledBack(), 120 - w.AnzX() / 10);
  EXPECT_EQ(w.GraphInfo(1).UnitsPerDiv, 200);
}

TEST_F(GraphicWindowTest, AScrolledBackSpanCountsItsTimeAxisBackFromTheNewestValue) {
  TGraphicChild w(nullptr, 1, FSession.get());
  AsStoredWindow(w);
  w.SetIntervalMs(50);
  w.SetSamplesPerColumn(2);  // 100 ms per column
  ShowAndStart(w, 700, 500);
  for (int from = 1; from <= 1500; from += 100) {
    FeedPs(from, Ramp(from, 100));
    w.UpdateDisplay(nullptr);
  }
  const TQZ_Plot& plot = w.Plot();
  const auto firstLabel = [&plot] { return plot.TimeTexts().at(0).toStdString(); };
  ASSERT_EQ(plot.IntervalMs(), 100);
  EXPECT_EQ(plot.TimeAxisEnd(), std::nullopt);
  EXPECT_EQ(firstLabel(), "0s");

  // Frozen in place the sweep keeps its labels.
  w.SetFrozen(true);
  EXPECT_EQ(plot.TimeAxisEnd(), std::nullopt);
  // Scrolled back, the right edge lies 300 columns of 100 ms before the newest value.
  w.ScrollBack(300);
  ASSERT_EQ(w.ScrolledBack(), 300);
  ASSERT_TRUE(plot.TimeAxisEnd().has_value());
  EXPECT_DOUBLE_EQ(*plot.TimeAxisEnd(), 30.0);
  EXPECT_EQ(firstLabel(), "-" + std::to_string(std::lround(30 + (w.AnzX() - 1) * 0.1)) + "s");
  // Back at the newest column but still frozen: the span ends at the newest value.
  w.ScrollBack(-300);
  EXPECT_FALSE(w.IsLive());
  EXPECT_EQ(plot.TimeAxisEnd(), 0.0);
  w.ScrollBack(120);
  EXPECT_DOUBLE_EQ(plot.TimeAxisEnd().value_or(-1), 12.0);

  w.GoLive();
  EXPECT_EQ(plot.TimeAxisEnd(), std::nullopt);
  EXPECT_EQ(firstLabel(), "0s");
  // Scrolling forward to the newest column unfrozen is live again, with the sweep labels.
  w.ScrollBack(50);
  EXPECT_DOUBLE_EQ(plot.TimeAxisEnd().value_or(-1), 5.0);
  w.ScrollBack(-50);
  EXPECT_TRUE(w.IsLive());
  EXPECT_EQ(plot.TimeAxisEnd(), std::nullopt);
}

TEST_F(GraphicWindowTest, FreezeKeepsTheImageWhileDataComeAndUnfreezingRedrawsLive) {
  TGraphicChild w(nullptr, 1, FSession.get());
  StartStored(w, 700, 500);
  FeedPs(1, Ramp(1, 100));
  w.UpdateDisplay(nullptr);
  w.setFocus();
  QTest::keyClick(&w, Qt::Key_Space);
  ASSERT_TRUE(w.Frozen());
  EXPECT_TRUE(Button(w, "Freeze")->isChecked());
  const QImage frozen = w.Plot().Image().copy();
  const int plotX = w.PlotX(1);
  FeedPs(101, Ramp(101, 50));
  w.UpdateDisplay(nullptr);
  EXPECT_EQ(w.Plot().Image(), frozen);
  w.ShowReadOut(plotX - 1);
  EXPECT_EQ(ReadOutOf(w, 2), "100 ps");
  // A new scale redraws the frozen columns, not the new ones.
  w.DoRange(1, 0);
  w.ShowReadOut(plotX + 10);
  EXPECT_TRUE(w.ReadOutLines().empty());

  w.SetFrozen(false);
  EXPECT_FALSE(Button(w, "Freeze")->isChecked());
  EXPECT_TRUE(w.IsLive());
  w.ShowReadOut(plotX + 49);
  EXPECT_EQ(ReadOutOf(w, 2), "150 ps");
}

TEST_F(GraphicWindowTest, TheReadOutNamesTheValuesOfTheColumnUnderTheMouseInTheChannelColours) {
  TGraphicChild w(nullptr, 1, FSession.get());
  StartStored(w, 700, 500);
  FeedPs(1, Ramp(10, 30));  // columns 0 ... 29: 10 ... 39 ps
  w.UpdateDisplay(nullptr);
  TPlotMouse m;
  m.What = TPlotMouse::Move;
  m.Column = 7;
  w.OnPlotMouse(m);
  ASSERT_EQ(w.ReadOutLines().size(), 3u);
  EXPECT_EQ(w.ReadOutLines()[0].Text.substr(0, 2), "20");  // the time of the sample
  EXPECT_EQ(ReadOutOf(w, 1), "0 s");
  EXPECT_EQ(ReadOutOf(w, 2), "17 ps");
  EXPECT_EQ(w.ReadOutLines()[2].Color, FSession->ChannelData().GetChannelColor(2));
  // Nothing where no column is drawn yet, nor when the mouse leaves.
  m.Column = 200;
  w.OnPlotMouse(m);
  EXPECT_TRUE(w.ReadOutLines().empty());
  m.Column = 3;
  w.OnPlotMouse(m);
  EXPECT_FALSE(w.ReadOutLines().empty());
  m.What = TPlotMouse::Leave;
  w.OnPlotMouse(m);
  EXPECT_TRUE(w.ReadOutLines().empty());

  // The legend: last value, mean and spread of what the graph shows.
  w.setFocus();
  QTest::keyClick(&w, Qt::Key_L);
  ASSERT_TRUE(w.LegendShown());
  ASSERT_EQ(w.LegendRows().size(), 2u);
  const TLegendRow& row = w.LegendRows()[1];
  EXPECT_EQ(row.Name, Dm().GetChannelName(2));
  EXPECT_EQ(row.Last, "39 ps");
  EXPECT_EQ(row.Mean, "24.5 ps");
  EXPECT_EQ(row.StdDev, "8.803 ps");
  EXPECT_EQ(row.Color, FSession->ChannelData().GetChannelColor(2));
}

TEST_F(GraphicWindowTest, ManySamplesPerColumnDrawOneBandPerColumn) {
  for (const auto& [ms, n] : std::vector<std::pair<int, int>>{{1, 10}, {2, 5}, {5, 2}, {10, 1}, {1000, 1}})
    EXPECT_EQ(TGraphicChild::DefaultSamplesPerColumn(ms), n) << ms;
  {
    TGraphicChild fresh(nullptr, 3, FSession.get());
    fresh.SetIntervalMs(1);
    EXPECT_EQ(fresh.SamplesPerColumn(), 10);
  }

  TGraphicChild w(nullptr, 1, FSession.get());
  AsStoredWindow(w);
  EXPECT_EQ(w.SamplesPerColumn(), 1);
  w.SetIntervalMs(1);
  w.SetSamplesPerColumn(10);
  ShowAndStart(w, 700, 500);
  // 0 and 200 ps by turns: each column's band from the centre line to a division up.
  std::vector<double> ps;
  for (int i = 0; i < 205; ++i) ps.push_back(i % 2 ? 200 : 0);
  FeedPs(1, ps);
  w.UpdateDisplay(nullptr);
  ASSERT_EQ(w.PlotX(1), 20) << "whole columns only";
  const QImage& image = w.Plot().Image();
  const int left = w.Plot().DataLeft();
  const int mitte = w.Plot().Geometry().FMitte;
  const QColor white(Qt::white);
  for (int c = 0; c < 20; ++c)
    for (int y : {mitte - 80, mitte - 20}) EXPECT_NE(image.pixelColor(left + c, y), white) << c << " " << y;
  for (int c = 21; c < 30; ++c) EXPECT_EQ(image.pixelColor(left + c, mitte - 80), white) << c;
  // The mean line in the channel colour through the middle of the band.
  const QColor green = ToQColor(FSession->ChannelData().GetChannelColor(2));
  EXPECT_TRUE(RowHasColor(image, mitte - 50, left + 1, left + 18, green));
  w.ShowReadOut(4);
  EXPECT_EQ(ReadOutOf(w, 2), "100 ps  (0 s .. 200 ps)");

  // "[" and "]" step through 1, 2, 5, 10, 20, ...
  w.setFocus();
  QTest::keyClick(&w, Qt::Key_BracketRight);
  EXPECT_EQ(w.SamplesPerColumn(), 20);
  QTest::keyClick(&w, Qt::Key_BracketLeft);
  QTest::keyClick(&w, Qt::Key_BracketLeft);
  EXPECT_EQ(w.SamplesPerColumn(), 5);
  // Redrawn from the history at the new width of a column.
  w.ShowReadOut(w.PlotX(1) - 1);
  EXPECT_EQ(ReadOutOf(w, 2), "120 ps  (0 s .. 200 ps)");
}

TEST_F(GraphicWindowTest, ExportWritesPngSvgAndCsvWithGapsMarked) {
  TGraphicChild w(nullptr, 1, FSession.get());
  StartStored(w, 700, 500);
  FeedPs(1, {10, 20, 30});
  w.UpdateDisplay(nullptr);
  // Channel 3 comes later: the first columns have no value of it.
  FeedLeads(4, {40e-5, 5e-5});
  FeedLeads(5, {50e-5, 6e-5});
  w.UpdateDisplay(nullptr);

  vel_test::TTempDir dir("graph_export");
  const std::string base = (dir.Path() / "graph").string();
  EXPECT_EQ(w.ExportTo(base + ".png"), "");
  QImage png(QString::fromStdString(base + ".png"));
  EXPECT_EQ(png.size(), w.Plot().Image().size());
  EXPECT_EQ(w.ExportTo(base + ".SVG"), "");
  QFile svg(QString::fromStdString(base + ".SVG"));
  ASSERT_TRUE(svg.open(QIODevice::ReadOnly));
  EXPECT_TRUE(svg.readAll().contains("<svg"));
  EXPECT_EQ(w.ExportTo(base + ".csv"), "");
  QFile csv(QString::fromStdString(base + ".csv"));
  ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(csv.readAll()).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 6);
  EXPECT_EQ(lines[0].toStdString(),
            "time," + Dm().GetChannelName(1) + "," + Dm().GetChannelName(2) + "," + Dm().GetChannelName(3));
  // One line per sample, oldest first; channel 3's field is empty before it came.
  for (int i = 0; i < 5; ++i) {
    const QStringList fields = lines[i + 1].split(',');
    ASSERT_EQ(fields.size(), 4) << lines[i + 1].toStdString();
    EXPECT_TRUE(fields[0].startsWith("20"));
    EXPECT_NEAR(fields[2].toDouble(), 10 * (i + 1), 1e-3);
    EXPECT_EQ(fields[3].isEmpty(), i < 3) << lines[i + 1].toStdString();
  }

  w.CopyToClipboard();
  EXPECT_EQ(QGuiApplication::clipboard()->image().size(), w.Plot().Image().size());

  EXPECT_NE(w.ExportTo(base + ".txt"), "");
  EXPECT_NE(w.ExportTo((dir.Path() / "missing" / "graph.png").string()), "");
}

TEST_F(GraphicWindowTest, TheViewOptionsComeBackFromTheSettings) {
  TAppSettings s;
  s.LoadFromBytes("");
  {
    TGraphicChild w(nullptr, 4, FSession.get());
    w.SetAutoFit(true);
    w.SetLegendShown(true);
    w.SetSamplesPerColumn(20);
    w.SaveSettings(s, "View_4_");
  }
  EXPECT_TRUE(s.GetValue("View_4_AutoFit", false));
  EXPECT_TRUE(s.GetValue("View_4_Legend", false));
  EXPECT_EQ(s.GetValue("View_4_SamplesPerColumn", int32_t{0}), 20);
  TGraphicChild w(nullptr, 4, FSession.get());
  w.ReadSettings(s, "View_4_");
  EXPECT_TRUE(w.AutoFit());
  EXPECT_TRUE(w.LegendShown());
  EXPECT_EQ(w.SamplesPerColumn(), 20);
  EXPECT_TRUE(Button(w, "Auto")->isChecked());
  EXPECT_TRUE(Button(w, "Legend")->isChecked());
  // A user's choice stays when the rate changes.
  w.SetIntervalMs(1);
  EXPECT_EQ(w.SamplesPerColumn(), 20);
}

}  // namespace

