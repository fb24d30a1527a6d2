// The graphic window fed through a real counter data management with known
// lines: traces land in their channel colours at the rows their scale gives,
// the range steps change the rows, and settings come back.

#include "ui/graphic/GraphicWin.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QTimer>
#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "foundation/App_Settings.h"
#include "sessions/App_UiDispatcher.h"
#include "sessions/SessionTestSupport.h"
#include "sessions/VEL_DataManagement.h"
#include "sessions/VEL_Sessions.h"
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
  void Feed(int second, double lead) { ASSERT_EQ(Dm().ExtractData(MeasurementLine(kPhase1s, Line(second, lead))), 1); }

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
  // 200 ps per division of 100 pixels: 100 ps is 50 pixels above the centre.
  const QColor green = ToQColor(FSession->ChannelData().GetChannelColor(2));
  EXPECT_TRUE(RowHasColor(image, g.FMitte - 50, 5, 8, green));
  EXPECT_FALSE(RowHasColor(image, g.FMitte - 25, 5, 8, green));

  // Range -: 100 ps per division, the trace moves to a whole division up.
  w.DoRange(-1, 0);
  EXPECT_EQ(w.GraphInfo(1).UnitsPerDiv, 100);
  for (int s = 7; s <= 11; ++s) Feed(s, 0.001);
  w.UpdateDisplay(nullptr);
  EXPECT_TRUE(RowHasColor(w.Plot().Image(), g.FMitte - 100, 5, 13, green));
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
  // Clipped channel k is drawn at y = k + 8.
  EXPECT_TRUE(RowHasColor(w.Plot().Image(), 2 + 8, 5, 7, green));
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
  for (int x = QZ_PlotLeft + 2; x < QZ_PlotLeft + 30; ++x) {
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

}  // namespace
