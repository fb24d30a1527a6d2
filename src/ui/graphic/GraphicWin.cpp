/*
 * Draws one or two measurement sessions as a sweeping graph: each pixel column holds a
 * min/mean/max band of one or more samples, with the channel grids beside the plot and a two-row
 * command bar below it. On each display tick UpdateDisplay reads the new samples from each
 * session's data-management ring and folds them into bands. It stores the bands in a circular
 * column store indexed by plot column and draws only the new columns; FullRedraw and the plot's
 * redraw callback repaint from that store. Freezing or scrolling back copies the store, plus older
 * ring history, into a held snapshot. Drawing, the legend, the read-out and CSV export then use
 * that snapshot until GoLive drops it. Scale changes such as range steps, centring, fitting and
 * panning write into per-channel scale info and then call SetYStrings and FullRedraw, in that
 * order.
 */
#include "ui/graphic/GraphicWin.h"
#include "ui/child/QtColors.h"

#include <QAction>
#include <QCloseEvent>
#include <QDialog>
#include <QClipboard>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>

#include "foundation/App_Settings.h"
#include "foundation/LogUnit.h"
#include "foundation/VEL_Settings.h"
#include "sessions/App_Sessions.h"
#include "sessions/VEL_DataManagement.h"
#include "sessions/VEL_Sessions.h"
#include "ui/channels/QZ_Channels.h"
#include "ui/graphic/QZ_Plot.h"

namespace {

// Serial number of a counter whose number is not known yet.
constexpr uint32_t kNoSerial = 0xFFFFFF;
// A base more than this many time stamps behind restarts both.
constexpr int kMaxStampsBehind = 5;
// Display ticks to wait for both serial numbers (3 s).
constexpr int kSerialWaitTicks = 30;
// A new window fits once it shows this many values.
constexpr int kFirstFitValues = 10;
// The legend is refreshed every this many display ticks.
constexpr int kLegendTicks = 3;
// A drag decides between panning and scrolling after this many pixels.
constexpr int kDragThreshold = 5;
// The choices of samples per pixel column.
constexpr int kSamplesSteps[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
// A quiet NaN marks a missing value in empty bands, CSV cells and read-out text; ValueText prints
// any non-finite value as "-".
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// An empty column: NaN statistics and a count of -1. BandOf and DrawStoreRange treat a negative
// count as "no band", while a count of 0 is a band without values.
constexpr TColumnBand kNoBand{kNaN, kNaN, kNaN, -1};

// Non-negative remainder used to wrap column indices around the sweep width: Mod(-3, 10) gives 7
// where the built-in % would give -3. A modulus of zero or less yields 0 instead of dividing by
// zero.
int Mod(int a, int m) { return m > 0 ? (a % m + m) % m : 0; }

// Wall-clock seconds since the Unix epoch at millisecond resolution; it is stored as the time of
// the newest drawn column, so read-out and CSV times can count back from it.
double NowEpochSeconds() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

}  // namespace

// Builds the window in a fixed order: the body and second-session strip, the channel grids around
// the plot, the button bar, the plot's settings and callbacks, and the screen-sized persist
// limits. Then come per-base scale defaults and finally the interval-derived column width, the
// display mode and the first session's texts. FResampler gets the first session's log id, or -1
// without a session.
TGraphicChild::TGraphicChild(TChildHost* host, int tag, TSessionItem* session, const TGraphActions& actions,
                             QWidget* parent)
    : TMDIChild(host, tag, session, parent), FPlot(new TQZ_Plot), FResampler(session ? session->LogId() : -1) {
  // The tag in the object name keeps several graph windows apart.
  setObjectName(QString::fromStdString(fmt::format("GraphicChild_{}", tag)));
  LogIt(LogId(), fmt::format("{}.FormCreate {}", GraphicTag(), session ? session->FriendlyName() : ""));
  QVBoxLayout* layout = CreateBody(true);
  FColorPanel2 = new QWidget;
  FColorPanel2->setFixedHeight(4);
  // Hidden until SetSecondSession gets a session; it then takes the second session's colour.
  FColorPanel2->hide();
  FColorPanel[1] = FColorPanel2;
  layout->addWidget(FColorPanel2);

  auto* middle = new QHBoxLayout;
  middle->setContentsMargins(0, 0, 0, 0);
  middle->setSpacing(2);
  // Channel grids beside the plot: left for the first session, right for the second.
  auto makeSide = [this](int b) {
    auto* panel = new QWidget;
    auto* v = new QVBoxLayout(panel);
    v->setContentsMargins(2, 2, 2, 2);
    v->setSpacing(2);
    auto* channels = new TQZ_Channels;
    channels->SetOrientation(coVertical);
    channels->SetCellSize(14);
    auto* linCombs = new TQZ_LinCombs;
    v->addWidget(channels, 1);
    v->addWidget(linCombs, 0);
    FChannels[b] = channels;
    FLinCombs[b] = linCombs;
    // Enabling or disabling a channel makes this side the active base (FBaseIndex is 1-based, b is
    // 0-based) and moves the axis to the first enabled channel. It allocates a persist image only
    // when a channel was switched on, before the axis texts and the full redraw.
    channels->SetOnChannelEnabled([this, b](TQZ_Channels*, int channel, bool enabled) {
      LogIt(LogId(), fmt::format("{}.ChannelEnabled[{}] Channel={}, enabled={}", GraphicTag(),
                                 b == 0 ? "LeftChannels" : "RightChannels", channel, enabled));
      FBaseIndex = b + 1;
      SelectFirstEnabled(b);
      if (enabled) CheckPersistBuffer(b + 1);
      SetYStrings();
      UpdateLabels();
      FullRedraw();
    });
    // Toggling persistence allocates any missing persist image for this side, then repaints.
    channels->SetOnPersistEnabled([this, b](TQZ_Channels*, int, bool) {
      CheckPersistBuffer(b + 1);
      FullRedraw();
    });
    // A linear-combination toggle also calls InvalidateStore before the repaint, so the stored
    // columns are rebuilt for the changed set of channels.
    linCombs->SetOnChannelEnabled([this, b](TQZ_Channels*, int, bool) {
      CheckPersistBuffer(b + 1);
      InvalidateStore();
      FullRedraw();
    });
    return panel;
  };
  QWidget* left = makeSide(0);
  // Only the right panel is kept as a member, so that SetSecondSession can show or hide it; it
  // starts hidden because there is no second session yet.
  FRightPanel = makeSide(1);
  FRightPanel->hide();
  middle->addWidget(left, 0);
  middle->addWidget(FPlot, 1);
  middle->addWidget(FRightPanel, 0);
  layout->addLayout(middle, 1);

  // The bottom bar, shown while the window is active.
  auto* bar = new QWidget;
  auto* barLayout = new QVBoxLayout(bar);
  barLayout->setContentsMargins(4, 1, 4, 1);
  barLayout->setSpacing(1);
  FLabel1 = new QLabel;
  FLabel1->setFixedHeight(3);
  FLabel2 = new QLabel;
  FLabel2->setFixedHeight(3);
  // Two rows, so that a window of the minimum width shows every button whole:
  // the range commands, then the reading aids.
  auto* buttons = new QHBoxLayout;
  auto* aids = new QHBoxLayout;
  QHBoxLayout* row = buttons;
  // Adds a text-only button to whichever layout `row` points to at the time of the call;
  // reassigning `row` below sends later buttons to the second row. NoFocus keeps a click on a
  // button from taking keyboard focus away.
  auto newButton = [&] {
    auto* b = new QToolButton;
    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    b->setFocusPolicy(Qt::NoFocus);
    row->addWidget(b);
    return b;
  };
  // The main window's commands, as the menu has them; a command without its
  // dialog yet is hidden there and here.
  auto addAction = [&](QAction* a) {
    if (!a) return;
    QToolButton* b = newButton();
    b->setDefaultAction(a);
    b->setVisible(a->isVisible());
    // Keeps the button's visibility in step with the action whenever the action changes; a null
    // action adds no button at all.
    connect(a, &QAction::changed, b, [b, a] { b->setVisible(a->isVisible()); });
  };
  addAction(actions.Clear);
  addAction(actions.Persist);
  // "Center" takes the present values; the menu's "Center..." opens the dialog.
  QToolButton* center = newButton();
  center->setText(QStringLiteral("Center"));
  connect(center, &QToolButton::clicked, this, [this] { Center(); });
  // Range steps in order: ten steps down, one down, one up, ten up, each shown only if its action
  // exists.
  for (QAction* a : {actions.RangeDownTen, actions.RangeDown, actions.RangeUp, actions.RangeUpTen}) addAction(a);
  buttons->addStretch(1);
  // From here on, newButton fills the second row, the reading aids.
  row = aids;
  auto toolButton = [&](const char* text, const char* tip, bool checkable) {
    QToolButton* b = newButton();
    b->setText(QString::fromUtf8(text));
    b->setToolTip(QString::fromUtf8(tip));
    b->setCheckable(checkable);
    return b;
  };
  QToolButton* fit = toolButton("Fit", "Scale and centre the shown channels on what the graph shows (F)", false);
  connect(fit, &QToolButton::clicked, this, [this] { Fit(); });
  FAutoButton = toolButton("Auto", "Fit again whenever a trace leaves the graph or gets small", true);
  connect(FAutoButton, &QToolButton::clicked, this, [this](bool on) { SetAutoFit(on); });
  FFreezeButton = toolButton("Freeze", "Stop the display; the measurement goes on (Space)", true);
  connect(FFreezeButton, &QToolButton::clicked, this, [this](bool on) { SetFrozen(on); });
  FLiveButton = toolButton("Live", "Back to the newest values (End)", false);
  // Shown only while the view is scrolled back (UpdateButtons checks FScroll > 0), so it starts
  // hidden.
  FLiveButton->setStyleSheet(QStringLiteral("QToolButton { font-weight: bold; color: #b00000; }"));
  FLiveButton->hide();
  connect(FLiveButton, &QToolButton::clicked, this, [this] { GoLive(); });
  FLegendButton = toolButton("Legend", "Name, last value, mean and standard deviation per channel (L)", true);
  connect(FLegendButton, &QToolButton::clicked, this, [this](bool on) { SetLegendShown(on); });
  QToolButton* exportButton = toolButton("Export...", "Save the graph as PNG or SVG, or its values as CSV", false);
  connect(exportButton, &QToolButton::clicked, this, [this] { ExportDialog(); });
  aids->addStretch(1);
  barLayout->addWidget(FLabel1);
  barLayout->addLayout(buttons);
  barLayout->addLayout(aids);
  barLayout->addWidget(FLabel2);
  layout->addWidget(bar);
  // Kept so that SetInactiveChild can tell whether the bar is currently shown.
  FBottomPanel = bar;
  bar->hide();

  FPlot->SetFormatSettings(VELSettings().FormatSettingsWin());
  FPlot->SetAdjustWidth(true);
  // Both sessions start with the same channel colours: the second one's traces are dashed.
  FPlot->SetDashedTraces(2, true);
  // The plot calls back here when it repaints after drawing its axes, so the history comes from
  // the column store or the held snapshot.
  FPlot->SetOnDrawMeasurement([this] { OnPlotRedraw(); });
  FPlot->SetLabelsOutside(true);
  // Mouse moves, wheel and drags on the plot all go through OnPlotMouse.
  FPlot->SetOnMouse([this](TPlotMouse m) { OnPlotMouse(m); });
  FPlot->setFocusPolicy(Qt::ClickFocus);
  // Persist images and the vertical centre FMitte are sized from the primary screen, at least
  // 640x480, so images need no reallocation when the window grows; without a primary screen the
  // members keep their initial values.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    FMaxPixelX = std::max(640, screen->geometry().width());
    FMaxPixelY = std::max(480, screen->geometry().height());
  }
  FMitte = FMaxPixelY / 2;
  LogIt(LogId(), fmt::format("{}.FormCreate: MaxPixelX={}, MaxPixelY={}, Mitte={}", GraphicTag(), FMaxPixelX,
                             FMaxPixelY, FMitte));
  // Each base starts with default scales and channel 1 selected. A LastTimeStamp of -1 means "no
  // stamp yet", so UpdateDisplay's falling-behind check skips the base.
  for (auto& g : FGraphInfo) {
    g.SetDefaultScales(false);
    g.SelectedChannel = 1;
    g.LastTimeStamp = -1;
  }
  // -1 marks "no previous row" for every channel's persist line, the same value ClearPersistIntern
  // writes.
  for (auto& p : FPersistInfo) p.PersistOldY.fill(-1);
  setMinimumSize(570, 284);
  setMaximumWidth(2144);
  resize(640, 340);
  // FanzX is the number of plot columns; it is read again from the plot whenever the size may have
  // changed.
  FanzX = FPlot->MeasCount();
  // The interval is at least 1 ms. DefaultSamplesPerColumn then gives 10 samples per column at 1
  // ms and 1 at 10 ms or slower.
  if (session) FIntervalMs = std::max(1, static_cast<int>(session->GetIntervalMs()));
  FSamplesPerColumn = DefaultSamplesPerColumn(FIntervalMs);
  SyncPlotInterval();
  SetGraphicMode(gmPhase);
  // Caption, axis texts, labels and a full redraw for the first session.
  UpdateSession(1);
}

TGraphicChild::~TGraphicChild() = default;

std::string TGraphicChild::GraphicTag() const { return fmt::format("TGraphicChild[{}]", Tag()); }

// Takes a 0-based base index and maps it to the 1-based Base numbering; it returns null when that
// base has no data management.
TVEL_DataManagement* TGraphicChild::Dm(int b) const { return Base(b + 1).VelDataManagement.get(); }

// b is 0-based here. The result is at least 1 ms, and exactly 1 when the session is missing, so
// that resampling and time texts never see zero.
int TGraphicChild::IntervalOf(int b) const {
  TSessionItem* s = b == 0 ? Session() : SecondSession();
  return s ? std::max(1, static_cast<int>(s->GetIntervalMs())) : 1;
}

// --- modes, scales, texts --------------------------------------------------------------------

void TGraphicChild::SetGraphicMode(TGraphicMode mode) {
  TGraphInfo& g = FGraphInfo[0];
  // The kept columns are in the old mode's unit.
  const bool changed = g.GraphicMode != mode;
  if (changed) InvalidateStore();
  g.GraphicMode = mode;
  g.ScaleChannelCount = 1;
  g.SetUnitNames(mode);
  // The linear-combination panel appears only in the frequency modes and only when the first base
  // is a counter session.
  if (FLinCombs[0]) FLinCombs[0]->setVisible(mode != gmPhase && mode != gmSensor && Base(1).QZSession);
  FPlot->SetUnitsPerDiv(1, PlotUnitsPerDiv(mode, g.SelectedScale().UnitsPerDiv));
  g.UnitsPerDiv = g.SelectedScale().UnitsPerDiv;
  FPlot->SetENotation(1, mode == gmFreqRel);
  UpdateCaption();
  SetYStrings();
  if (changed) FullRedraw();
}

// Same as SetGraphicMode for the second base, except that ScaleChannelCount is left alone.
// Notation comes through SetYStrings, and a redraw happens only when a second session is present.
void TGraphicChild::SetGraphicModeRight(TGraphicMode mode) {
  TGraphInfo& g = FGraphInfo[1];
  const bool changed = g.GraphicMode != mode;
  if (changed) InvalidateStore();
  g.GraphicMode = mode;
  g.SetUnitNames(mode);
  if (FLinCombs[1]) FLinCombs[1]->setVisible(mode != gmPhase && mode != gmSensor && Base(2).QZSession);
  FPlot->SetUnitsPerDiv(2, PlotUnitsPerDiv(mode, g.SelectedScale().UnitsPerDiv));
  g.UnitsPerDiv = g.SelectedScale().UnitsPerDiv;
  UpdateCaption();
  SetYStrings();
  if (changed && HasSecond()) FullRedraw();
}

// Stores the sampling interval, at least 1 ms. Columns follow the rate only while the user has not
// picked a sample count.
void TGraphicChild::SetIntervalMs(int ms) {
  LogIt(LogId(), fmt::format("{}.SetIntervalMs: {}", GraphicTag(), ms));
  FIntervalMs = std::max(1, ms);
  // Until the user picks a number, the columns follow the rate.
  if (!FSamplesChosen && FSamplesPerColumn != DefaultSamplesPerColumn(FIntervalMs)) {
    // The held snapshot was cut with the old column width, so it is dropped before the width
    // changes.
    if (FHeld.Active) GoLive();
    FSamplesPerColumn = DefaultSamplesPerColumn(FIntervalMs);
    InvalidateStore();
    FullRedraw();
  }
  SyncPlotInterval();
}

void TGraphicChild::SyncPlotInterval() {
  // The time axis counts columns.
  FPlot->SetIntervalMs(FIntervalMs * ViewSamplesPerColumn());
  // A scrolled-back span lies oldest-left with its newest column at the right
  // edge, FScroll columns before the newest value: the axis counts back from
  // there. The sweep (live or frozen in place) keeps its labels from 0 s.
  std::optional<double> end;
  // Example: FScroll of 200 columns at 50 ms per column puts the right edge 10 s before the newest
  // value; an empty optional keeps the sweep labels.
  if (FHeld.Active && FHeld.Chronological) end = FScroll * (FPlot->IntervalMs() / 1000.0);
  FPlot->SetTimeAxisEnd(end);
}

// b is 1-based. The plot always gets the converted value, even when the stored one is unchanged,
// so the axis stays in step after a mode change. Only a real change logs, clears the base's
// persist images and redraws, and only when the base has a session, because persist rows belong to
// the old scale.
void TGraphicChild::SetUnitsPerDiv(int b, double value) {
  TGraphInfo& g = FGraphInfo[static_cast<size_t>(b - 1)];
  FPlot->SetUnitsPerDiv(b, PlotUnitsPerDiv(g.GraphicMode, value));
  if (value == g.UnitsPerDiv) return;
  LogIt(LogId(), fmt::format("{}.SetUnitsPerDiv({}): {}", GraphicTag(), b, value));
  g.UnitsPerDiv = value;
  if (Base(b).Session) {
    ClearPersistIntern(b, -1);
    SetYStrings();
    FullRedraw();
  }
}

// For each base shown, sends the plot the axis colour, unit, notation and per-division text of the
// selected channel. The selected channel is clamped into 1..kGraphicScaleCount first, so a stale
// selection from settings cannot index out of range.
void TGraphicChild::SetYStrings() {
  for (int b = 1; b <= (HasSecond() ? 2 : 1); ++b) {
    const TGraphInfo& g = FGraphInfo[static_cast<size_t>(b - 1)];
    const int k = std::clamp(g.SelectedChannel, 1, kGraphicScaleCount);
    const TScaleInfo& s = g.ScaleOf(k);
    const TQZ_Channels* grid = FChannels[b - 1];
    // A linear combination, or a missing grid, gets a neutral grey axis colour instead of a
    // channel colour.
    FPlot->SetUnitColor(b, grid && k <= QZ_MaxChannels ? grid->ChannelColor(k) : 0xC0C0C0);
    FPlot->SetUnitText(b, s.UnitName);
    FPlot->SetENotation(b, g.GraphicMode == gmFreqRel);
    FPlot->SetAbsNotation(b, g.GraphicMode == gmSensor, s.AvgValue);
    FPlot->SetPerDivText(b, PerDivText(FPlot->GetUnitsPerDiv(b), s.UnitName, g.GraphicMode == gmFreqRel,
                                       FPlot->FormatSettings().DecimalSeparator));
    LogIt(LogId(), fmt::format("{}.SetYStrings({}): kanal={}, avg={}, Units={}", GraphicTag(), b, k, s.AvgValue,
                               s.UnitsPerDiv));
  }
}

// b is 0-based. When no channel is enabled the selection stays as it was.
void TGraphicChild::SelectFirstEnabled(int b) {
  // A counter's axis shows the first enabled channel.
  const TQZ_Channels* grid = FChannels[b];
  TGraphInfo& g = FGraphInfo[static_cast<size_t>(b)];
  if (!grid) return;
  for (int k = 1; k <= grid->MaxChannels(); ++k)
    if (grid->ChannelEnabled(k)) {
      g.SelectedChannel = k;
      return;
    }
}

// Colours the two thin stripes of the bottom bar for the active base: the upper one with the
// selected channel's colour, the lower one with the session colour.
void TGraphicChild::UpdateLabels() {
  const int b = FBaseIndex - 1;
  const TGraphInfo& g = FGraphInfo[static_cast<size_t>(b)];
  if (const TQZ_Channels* grid = FChannels[b]; grid && g.SelectedChannel <= QZ_MaxChannels)
    FLabel1->setStyleSheet(ColorStyle(grid->ChannelColor(g.SelectedChannel)));
  if (const TSessionItem* s = Base(b + 1).Session) FLabel2->setStyleSheet(ColorStyle(s->Color()));
}

// b is 1-based. The result is empty without a session, so UpdateCaption skips that base.
std::string TGraphicChild::BaseCaption(int b) const {
  const TSessionBase& base = Base(b);
  if (!base.Session) return {};
  const bool averaging = base.QZSession && base.QZSession->IsModeAverage();
  return SessionTitle(base.Session) + " " +
         std::string(GraphicViewText(FGraphInfo[static_cast<size_t>(b - 1)].GraphicMode, averaging));
}

std::string TGraphicChild::ActiveSessionCaption() const { return BaseCaption(FBaseIndex); }

// Joins the non-empty captions of both bases with " + "; with only the first session the title is
// its caption alone.
void TGraphicChild::UpdateCaption() {
  std::string title;
  for (int b = 1; b <= 2; ++b) {
    const std::string part = BaseCaption(b);
    if (part.empty()) continue;
    if (!title.empty()) title += " + ";
    title += part;
  }
  LogIt(LogId(), fmt::format("{}.UpdateCaption {}", GraphicTag(), title));
  SetChildTitle(title);
}

// base is 1-based. Only the second base repaints the thin colour strip above the plot; every call
// ends with a full redraw.
void TGraphicChild::UpdateSession(int base) {
  if (const TSessionItem* s = Base(base).Session)
    LogIt(LogId(), fmt::format("{}.UpdateSession({}):  Color={:08X}, Friendly={}", GraphicTag(), base, s->Color(),
                               s->FriendlyName()));
  TMDIChild::UpdateSession(base);
  if (base == 2 && FColorPanel2 && Base(2).Session) FColorPanel2->setStyleSheet(ColorStyle(Base(2).Session->Color()));
  UpdateCaption();
  SetYStrings();
  UpdateLabels();
  FullRedraw();
}

// Reacts only to what == 1, which here reloads the window's format settings, then refreshes every
// text that prints numbers.
void TGraphicChild::UpdateOptions(int what) {
  if (what != 1) return;
  FPlot->SetFormatSettings(VELSettings().FormatSettingsWin());
  // The per-division texts, legend and read-out follow the separator.
  SetYStrings();
  RefreshLegend();
  // An open read-out is rebuilt so its numbers use the new decimal separator.
  if (FReadOutColumn >= 0) ShowReadOut(FReadOutColumn);
}

// --- range, centre -----------------------------------------------------------------------------

void TGraphicChild::DoRange(int diff, int faktor) {
  LogIt(LogId(), fmt::format("{}.DoRange({}): Diff={}, Faktor={}", GraphicTag(), Tag(), diff, faktor));
  const int b = FBaseIndex;
  TGraphInfo& g = FGraphInfo[static_cast<size_t>(b - 1)];
  const TScaleInfo& sel = g.SelectedScale();
  const TRangeStep step = DoRangeStep(g.GraphicMode, sel.RangeDiff, sel.RangeFaktor, diff, faktor);
  for (int k = 1; k <= kGraphicScaleCount; ++k) g.ScaleOf(k).SetRange(step.RangeDiff, step.RangeFaktor);
  LogIt(LogId(), fmt::format("{}.DoRange({}): RangeDiff={}, RangeFaktor={}", GraphicTag(), b, step.RangeDiff,
                             step.RangeFaktor));
  SetUnitsPerDiv(b, step.UnitsPerDiv());
}

void TGraphicChild::Center() {
  const int b = FBaseIndex;
  // A base without a counter session opens the centre dialog instead.
  if (!Base(b).QZSession) {
    DoCenter();
    return;
  }
  // A counter's channels centre on the mean of what the graph shows; with
  // nothing shown yet, on the next values that come.
  TGraphInfo& g = FGraphInfo[static_cast<size_t>(b - 1)];
  std::vector<double> values;
  ViewColumns(b - 1, FView);
  bool any = false;
  // Only kept channels with at least one value in view move; each centres on the mean of its own
  // visible column means.
  for (int k = 1; k <= kGraphicScaleCount; ++k) {
    if (!ChannelKept(b - 1, k)) continue;
    VisibleValues(b - 1, k, FView, false, values);
    const TSpanStats stats = SpanStats(values);
    if (stats.Count == 0) continue;
    g.ScaleOf(k).CenterVal = stats.Mean;
    any = true;
  }
  LogIt(LogId(), fmt::format("{}.Center({}): {}", GraphicTag(), b, any ? "mean of the visible span" : "next values"));
  // With nothing in view, UpdateDisplay passes SetCenterValue to DrawBase, which takes the first
  // new column's mean as the centre. UpdateDisplay then clears the flag.
  if (!any) g.SetCenterValue = true;
  FullRedraw();
}

// Modal dialog for the active base's centre value and a division offset of -4..4. The layout and
// widgets are children of the stack-allocated dialog and go with it when the method returns.
void TGraphicChild::DoCenter() {
  const int b = FBaseIndex;
  TGraphInfo& g = FGraphInfo[static_cast<size_t>(b - 1)];
  const TScaleInfo& sel = g.SelectedScale();
  QDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("Set center value"));
  auto* form = new QFormLayout(&dialog);
  if (const TSessionItem* s = Base(b).Session) {
    auto* strip = new QLabel;
    strip->setFixedHeight(6);
    strip->setStyleSheet(ColorStyle(s->Color()));
    form->addRow(strip);
    form->addRow(new QLabel(QString::fromStdString(ActiveSessionCaption())));
  }
  auto* edit = new QLineEdit(QString::number(sel.AvgDisplay, 'g', 15));
  form->addRow(QStringLiteral("Center value"), edit);
  auto* slider = new QSlider(Qt::Horizontal);
  slider->setRange(-4, 4);
  slider->setValue(sel.OffsetDiv);
  slider->setTickPosition(QSlider::TicksBelow);
  form->addRow(QStringLiteral("-4   down   0   up   4"), slider);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  form->addRow(box);
  connect(box, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  connect(box, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  if (dialog.exec() != QDialog::Accepted) return;
  bool ok = false;
  // A text that is no number keeps the previous value.
  const double value = edit->text().toDouble(&ok);
  const double centre = ok && std::isfinite(value) ? value : sel.AvgDisplay;
  const int offset = slider->value();
  // Nothing is written or redrawn when both the value and the offset equal the current ones.
  if (centre == sel.AvgDisplay && offset == sel.OffsetDiv) return;
  // Every channel of the base gets the same centre and offset, at the base's current units per
  // division.
  for (int k = 1; k <= kGraphicScaleCount; ++k) g.ScaleOf(k).SetCentre(centre, offset, g.UnitsPerDiv);
  SetYStrings();
  FullRedraw();
}

// --- persistence ------------------------------------------------------------------------------

void TGraphicChild::CheckPersistBuffer(int b) {
  const TQZ_Channels* grid = FChannels[b - 1];
  const TVEL_DataManagement* dm = Dm(b - 1);
  if (!grid || !dm || dm->ChannelCount() <= 0) return;
  TPersistInfo& p = FPersistInfo[static_cast<size_t>(b - 1)];
  for (int k = 1; k <= kGraphicScaleCount; ++k) {
    const bool on = k <= QZ_MaxChannels ? grid->PersistEnabled(k)
                                        : (FLinCombs[b - 1] && FLinCombs[b - 1]->PersistEnabled(k - QZ_MaxChannels));
    auto& image = p.PersistBuffer[static_cast<size_t>(k - 1)];
    if (on && !image) {
      image = std::make_unique<TPersistImage>(FMaxPixelX, FMaxPixelY);
      LogIt(LogId(), fmt::format("{}.CheckPersistBuffer erzeuge Array zu Kanal {}, anz={}", GraphicTag(), k,
                                 image->WordsPerColumn()));
    }
  }
}

// channel -1 clears every image of the base; any other number outside 1..kGraphicScaleCount is
// ignored. Images stay allocated: only their content and the last-row marker are reset.
void TGraphicChild::ClearPersistIntern(int b, int channel) {
  TPersistInfo& p = FPersistInfo[static_cast<size_t>(b - 1)];
  if (channel == -1) {
    LogIt(LogId(), GraphicTag() + ".ClearPersistIntern: alle Kanäle");
    for (auto& image : p.PersistBuffer)
      if (image) image->Clear();
    p.PersistOldY.fill(-1);
    return;
  }
  if (channel < 1 || channel > kGraphicScaleCount) return;
  if (auto& image = p.PersistBuffer[static_cast<size_t>(channel - 1)]) image->Clear();
  p.PersistOldY[static_cast<size_t>(channel - 1)] = -1;
}

// Public form of ClearPersistIntern that also repaints.
void TGraphicChild::ClearPersistBuffer(int base, int channel) {
  ClearPersistIntern(base, channel);
  FullRedraw();
}

// Channel numbers 1..QZ_MaxChannels address the first base's grid; higher numbers address its
// linear combinations, shifted down by QZ_MaxChannels.
void TGraphicChild::ChannelEnable(int channel, bool value) {
  if (channel >= 1 && channel <= QZ_MaxChannels && FChannels[0]) FChannels[0]->SetChannelEnabled(channel, value);
  if (channel > QZ_MaxChannels && FLinCombs[0]) FLinCombs[0]->SetChannelEnabled(channel - QZ_MaxChannels, value);
}

void TGraphicChild::PersistEnable(int channel, bool value) {
  if (channel >= 1 && channel <= QZ_MaxChannels && FChannels[0]) FChannels[0]->SetPersistEnabled(channel, value);
  if (channel > QZ_MaxChannels && FLinCombs[0]) FLinCombs[0]->SetPersistEnabled(channel - QZ_MaxChannels, value);
}

// --- clearing, starting -----------------------------------------------------------------------

void TGraphicChild::ClearGraph() {
  ClearPersistIntern(1, -1);
  ClearPersistIntern(2, -1);
  FGraphCleared = true;
  FPlotX = {0, 0};
  // A held snapshot no longer matches a cleared graph, so the view goes live first.
  if (FHeld.Active) GoLive();
  ClearStore();
  // While the plot clears, FinternalCall makes any FullRedraw or UpdateDisplay reached from the
  // plot's callback return at once.
  FinternalCall = true;
  FPlot->ClearBitmap();
  FinternalCall = false;
  LogIt(LogId(), fmt::format("{}.ClearGraph END FDataX={}/{}, FPlotX={}/{}", GraphicTag(), FDataX[0], FDataX[1],
                             FPlotX[0], FPlotX[1]));
}

// Order matters: SetCommonStartPosition sets the read positions FDataX, and ClearGraph afterwards
// empties the store and sweep without touching them.
void TGraphicChild::DataReset() {
  LogIt(LogId(), GraphicTag() + ".DataReset");
  FPlotX = {0, 0};
  FResampler.Reset();
  SetCommonStartPosition();
  ClearGraph();
  LogIt(LogId(), fmt::format("{}.DataReset END FDataX={}/{}, FPlotX={}/{}, FMissingMs={}, FMissingAnz={}",
                             GraphicTag(), FDataX[0], FDataX[1], FPlotX[0], FPlotX[1], FResampler.MissingMs(),
                             FResampler.MissingAnz()));
}

// After a phase-difference reset the persist images and the plot's remembered last y positions are
// cleared, so nothing from before the reset is drawn on.
void TGraphicChild::PhaseDiffResetted() {
  LogIt(LogId(), GraphicTag() + ".PhaseDiffResetted");
  ClearPersistIntern(1, -1);
  ClearPersistIntern(2, -1);
  FPlot->ResetYOld();
}

// A new channel count may need new persist images, and the store must be rebuilt for the new
// channel set.
void TGraphicChild::ChannelCount() {
  LogIt(LogId(), GraphicTag() + ".ChannelCount");
  CheckPersistBuffer(1);
  InvalidateStore();
}

void TGraphicChild::ChannelCount2nd() {
  LogIt(LogId(), GraphicTag() + ".ChannelCount2nd");
  CheckPersistBuffer(2);
  InvalidateStore();
}

// Sets both read positions to -1, then records each base's last time stamp, count, interval and
// time index. With one session it stops there, and UpdateDisplay starts the first base by itself.
// With two, DecideCommonStart picks aligned start positions; on refusal both stay -1, so the next
// tick tries again.
void TGraphicChild::SetCommonStartPosition() {
  FDataX = {-1, -1};
  FResampler.ResetAccount();
  std::array<TStartBase, 2> bases;
  for (int b = 0; b < 2; ++b) {
    const TVEL_DataManagement* dm = Dm(b);
    if (!dm) continue;
    TGraphInfo& g = FGraphInfo[static_cast<size_t>(b)];
    g.LastTimeStamp = dm->TimeStamp();
    LogIt(LogId(), fmt::format("{}.SetCommonStartPosition base={}, LastTimeStamp={}", GraphicTag(), b + 1,
                               g.LastTimeStamp));
    bases[static_cast<size_t>(b)].IsCounter = true;
    bases[static_cast<size_t>(b)].LastTimeStamp = dm->TimeStamp();
    bases[static_cast<size_t>(b)].TimeStampCount = dm->TimeCount();
    bases[static_cast<size_t>(b)].IntervalMs = IntervalOf(b);
    const int timeX = dm->TimeIndex();
    bases[static_cast<size_t>(b)].StartX = timeX;
    // Samples newer than the base's time index; 0 when the base has no time index yet.
    bases[static_cast<size_t>(b)].AnzData = timeX >= 0 ? std::max(0, dm->GetNewCount(timeX)) : 0;
  }
  if (!HasSecond()) return;
  TStartChecks checks;
  // While the serial numbers are still being compared, the start decision is told they are not
  // known.
  checks.SerialNumbersKnown = !FCheckSerialNumbers;
  checks.SameTimestampsNeeded = FSameTimestampsNeeded;
  checks.SameTimeCountNeeded = FSameTimeCountNeeded;
  const TCommonStart start = DecideCommonStart(bases[0], bases[1], checks);
  if (!start.Started) {
    FLastStartText = start.Refusal;
    LogIt(LogId(), fmt::format("{}.SetCommonStartPosition {}", GraphicTag(), start.Refusal));
    return;
  }
  FLastStartText = start.StartText();
  LogIt(LogId(), fmt::format("{}.SetCommonStartPosition: {}", GraphicTag(), start.StartText()));
  FDataX = {start.DataX[0], start.DataX[1]};
  LogIt(LogId(), fmt::format("{}.SetCommonStartPosition: FDataX={}/{}, FPlotX={}/{}", GraphicTag(), FDataX[0],
                             FDataX[1], FPlotX[0], FPlotX[1]));
}

// restoring is true when the new session is the one stored in the settings; its grid and selected
// channel are then kept instead of being reset.
void TGraphicChild::SetSecondSession(TSessionItem* value) {
  const bool restoring = value && value->Index() == IniSecondSessionIndex();
  TMDIChild::SetSecondSession(value);
  FColorPanel2->setVisible(value != nullptr);
  FRightPanel->setVisible(value != nullptr);
  if (value) {
    if (!restoring) FChannels[1]->InitChannels(value->ChannelData());
    FBaseIndex = 2;
    FGraphInfo[1].SetDefaultScales(false);
    if (!restoring) FGraphInfo[1].SelectedChannel = 1;
    FGraphInfo[1].GraphicMode = FGraphInfo[1].GraphicMode;
    FGraphInfo[1].SetUnitNames(FGraphInfo[1].GraphicMode);
    FPersistInfo[1].PersistOldY.fill(-1);
    // A new pair compares serial numbers again, waiting at most kSerialWaitTicks display ticks.
    FCheckSerialNumbers = true;
    FSerialWaitTicks = 0;
    TMDIChild::UpdateSession(2);
    FColorPanel2->setStyleSheet(ColorStyle(value->Color()));
    FPlot->SetUnitsPerDiv(2, PlotUnitsPerDiv(FGraphInfo[1].GraphicMode, FGraphInfo[1].SelectedScale().UnitsPerDiv));
    FGraphInfo[1].UnitsPerDiv = FGraphInfo[1].SelectedScale().UnitsPerDiv;
  } else {
    FBaseIndex = 1;
  }
  // The plot's second y axis exists only while a second session does.
  FPlot->SetUseY2(value != nullptr);
  SetYStrings();
  UpdateCaption();
  UpdateLabels();
  FanzX = FPlot->MeasCount();
  LogIt(LogId(), fmt::format("{}.SetSecondSession FAnzX={}", GraphicTag(), FanzX));
  // Both read positions and the sweep restart for the new pair.
  DataReset();
}

// --- drawing -----------------------------------------------------------------------------------

bool TGraphicChild::ChannelShown(int b, int k) const {
  if (k <= QZ_MaxChannels) {
    const TQZ_Channels* grid = FChannels[b];
    const TVEL_DataManagement* dm = Dm(b);
    return grid && dm && k <= dm->ChannelCount() && grid->ChannelEnabled(k) && grid->VisibleChannel(k);
  }
  // No linear combinations in phase mode.
  return FGraphInfo[static_cast<size_t>(b)].GraphicMode != gmPhase && IsLinCombEnabled(b + 1, k - QZ_MaxChannels);
}

// Fills out with n values from ring position x in the unit of the base's mode. Linear combinations
// exist only as frequency differences, relative in gmFreqRel and absolute otherwise. Sensor mode
// yields no counter-channel values here.
void TGraphicChild::ReadValues(int b, int k, int x, int n, std::vector<double>& out) const {
  out.clear();
  const TVEL_DataManagement* dm = Dm(b);
  if (!dm || n <= 0) return;
  const TGraphicMode mode = FGraphInfo[static_cast<size_t>(b)].GraphicMode;
  if (k > QZ_MaxChannels) {
    if (mode == gmFreqRel)
      dm->GetLinCombFrequDiffRelative(k - QZ_MaxChannels, x, n, out);
    else
      dm->GetLinCombFrequDiff(k - QZ_MaxChannels, x, n, out);
    return;
  }
  switch (mode) {
    case gmPhase: dm->GetPhaDiffPs(k, x, n, out); break;
    case gmFreqAbs: dm->GetFrequDiff(k, x, n, out); break;
    case gmFreqRel: dm->GetFrequDiffRelative(k, x, n, out); break;
    default: break;
  }
}

// Turns `read` raw samples at dataX into `drawn` columns at plot column plotX for one base. It
// reads each kept or shown channel, optionally maps the values through the resampler, folds spc
// samples per column into bands, stores them and marks the columns stored. Unless the view is
// held, it also draws them. The second base always uses one sample per column.
void TGraphicChild::DrawBase(int b, int dataX, int read, int plotX, int drawn, bool mapped, bool setCenter) {
  if (drawn <= 0 || FanzX <= 0) return;
  TGraphInfo& g = FGraphInfo[static_cast<size_t>(b)];
  const int spc = b == 0 ? FStoreSpc : 1;
  const int len = std::min(drawn, FanzX);
  for (int k = 1; k <= kGraphicScaleCount; ++k) {
    if (!ChannelKept(b, k) && !ChannelShown(b, k)) continue;
    ReadValues(b, k, dataX, read, FResultArray);
    const std::vector<double>* values = &FResultArray;
    if (mapped) {
      FResampler.MapValues(FResultArray, FMapped);
      values = &FMapped;
    }
    if (values->empty()) continue;
    // Example: 4 columns at 5 samples per column take at most 20 values, which ColumnBands folds
    // into 4 bands.
    const size_t take = std::min(values->size(), static_cast<size_t>(len) * static_cast<size_t>(spc));
    ColumnBands(std::span<const double>(values->data(), take), spc, FBands);
    if (FBands.size() > static_cast<size_t>(len)) FBands.resize(static_cast<size_t>(len));
    // The centre comes from the first new column's mean, and only when that mean is finite.
    if (setCenter && !FBands.empty() && std::isfinite(FBands.front().Mean))
      g.ScaleOf(k).CenterVal = FBands.front().Mean;
    StoreBands(b, k, plotX, FBands);
  }
  TColumnStore& store = FStore[static_cast<size_t>(b)];
  // Columns are marked only when the store is sized for the current width; StoreBands checks the
  // same before writing.
  if (store.Stored.size() == static_cast<size_t>(FanzX))
    for (int i = 0; i < len; ++i) store.Stored[static_cast<size_t>(Mod(plotX + i, FanzX))] = 1;
  if (FDrawToPlot) DrawStoreRange(b, plotX, len);
}

// Runs on each display tick and returns at once without first-session data or during an internal
// clear. The numbered steps must stay in this order: the start positions must be valid before new
// counts are read, and columns are stored before the read positions advance.
void TGraphicChild::UpdateDisplay(const TMessageList*) {
  TVEL_DataManagement* dm1 = Dm(0);
  if (!dm1 || FinternalCall) return;
  // 1. Do both counters come from the same device?
  if (FCheckSerialNumbers && HasSecond() && Base(1).QZSession && Base(2).QZSession) {
    const uint32_t s1 = Base(1).QZSession->GetSerialNumber(), s2 = Base(2).QZSession->GetSerialNumber();
    // A serial number equal to kNoSerial or with all bits set counts as not known.
    const bool known = s1 != kNoSerial && s1 != 0xFFFFFFFF && s2 != kNoSerial && s2 != 0xFFFFFFFF;
    // Simulators, serial lines and files never tell their number: after a
    // while they count as different devices, which only need equal counts.
    if (known || ++FSerialWaitTicks > kSerialWaitTicks) {
      // The same device needs equal time stamps at the common start; different devices, or unknown
      // numbers after the wait, need only equal time counts.
      FSameTimestampsNeeded = known && s1 == s2;
      FSameTimeCountNeeded = !FSameTimestampsNeeded;
      FCheckSerialNumbers = false;
      LogIt(LogId(), fmt::format("{}.UpdateDisplay SameTimestampsNeeded={}", GraphicTag(), FSameTimestampsNeeded));
    }
  }
  // 2. Channels.
  const int c1 = dm1->ChannelCount();
  if (c1 <= 0) {
    LogIt(LogId(), GraphicTag() + ".UpdateDisplay: no channels");
    return;
  }
  // The real channel counts reach the scales and the grids on every tick, so new channels appear
  // without other calls.
  FGraphInfo[0].ScaleChannelCount = c1;
  FChannels[0]->SetMaxChannels(c1);
  if (TVEL_DataManagement* dm2 = Dm(1); dm2 && dm2->ChannelCount() > 0) {
    FGraphInfo[1].ScaleChannelCount = dm2->ChannelCount();
    FChannels[1]->SetMaxChannels(dm2->ChannelCount());
  }
  FanzX = FPlot->MeasCount();
  if (FanzX <= 0) return;
  // 3. Common start of two sessions.
  if (HasSecond()) {
    // Example: a LastTimeStamp of 100 with a current stamp of 106 is 6 behind, more than
    // kMaxStampsBehind, so the graph is cleared and both bases start again.
    bool restart = FDataX[0] == -1 && FDataX[1] == -1;
    for (int b = 0; b < 2 && !restart; ++b) {
      const TVEL_DataManagement* dm = Dm(b);
      const int last = FGraphInfo[static_cast<size_t>(b)].LastTimeStamp;
      if (dm && last >= 0 && dm->TimeStamp() - last > kMaxStampsBehind) {
        LogIt(LogId(), fmt::format("{}.UpdateDisplay zu viele Daten: base={}, LastTimeStamp={}, aktuell={}",
                                   GraphicTag(), b + 1, last, dm->TimeStamp()));
        restart = true;
        ClearGraph();
      }
    }
    if (restart) {
      LogIt(LogId(), GraphicTag() + ".UpdateDisplay: SetCommonStartPosition");
      FPlotX = {0, 0};
      SetCommonStartPosition();
      // The common start is still refused, so nothing is drawn this tick.
      if (FDataX[0] == -1 && FDataX[1] == -1) return;
    }
  }
  // 4. Start of the first session at its last time stamp.
  if (FDataX[0] == -1) {
    FGraphInfo[0].LastTimeStamp = dm1->TimeStamp();
    // Without a time index, the start falls back to the data management's LaufX position.
    FDataX[0] = dm1->TimeIndex() >= 0 ? dm1->TimeIndex() : dm1->LaufX();
    LogIt(LogId(), fmt::format("{}.UpdateDisplay Hauptsession FDataX={}", GraphicTag(), FDataX[0]));
  }
  // 5. What is new. A position the history no longer holds starts again.
  std::array<int, 2> n{dm1->GetNewCount(FDataX[0]), 0};
  // A negative count, or one of a whole ring, means the read position was overwritten; the first
  // base is placed again on the next tick.
  if (n[0] < 0 || n[0] >= DM_RingSize) {
    FDataX[0] = -1;
    return;
  }
  TVEL_DataManagement* dm2 = Dm(1);
  if (dm2 && FDataX[1] >= 0) {
    n[1] = dm2->GetNewCount(FDataX[1]);
    if (n[1] < 0 || n[1] >= DM_RingSize) {
      // If the second base lost its position, both restart together, so the common start is sought
      // again.
      FDataX = {-1, -1};
      return;
    }
  }
  if (n[0] == 0) {
    // Nothing new for the first base: only the second base's stamp is refreshed, so it does not
    // count as falling behind.
    if (dm2) FGraphInfo[1].LastTimeStamp = dm2->TimeStamp();
    return;
  }
  // 6. Whole columns only: with several samples per column the rest waits.
  EnsureStore();
  const int spc = FStoreSpc;
  // Example: 23 new samples at 5 per column give 4 columns; the last 3 samples wait, because
  // FDataX advances by whole columns only.
  int cols = n[0] / spc;
  if (cols == 0) return;
  int skipped = 0;
  // Skipping applies only to a single session, since the second base's share would no longer line
  // up.
  if (!dm2 && cols > FanzX) {
    // More than a sweep at once: the oldest columns would be overwritten anyway.
    skipped = cols - FanzX;
    // Example: 600 columns, FPlotX 500 and 700 new columns: 100 are skipped, the sweep has
    // wrapped, FPlotX becomes 0 and 600 columns are drawn.
    if (FPlotX[0] + skipped >= FanzX) FGraphCleared = false;
    FPlotX[0] = (FPlotX[0] + skipped) % FanzX;
    cols = FanzX;
  }
  // The skipped samples are passed over, but still counted in `consumed`, so FDataX moves past
  // them.
  const int dataX0 = TDataManagement::GetNextX(FDataX[0], skipped * spc);
  const int consumed = (skipped + cols) * spc;
  //    The second session's share of the first session's columns.
  TResampleResult r;
  // The second base's share of these columns comes from the resampler, given both intervals, both
  // new counts and the second read position.
  if (dm2 && FDataX[1] >= 0) r = FResampler.Resample(IntervalOf(0), IntervalOf(1), n[0], n[1], FDataX[1]);
  // 7.-9. Clear the new columns, then persist images and traces; a held view
  // (frozen, scrolled back) only keeps them.
  FDrawToPlot = !FHeld.Active;
  const int len1 = std::min(cols, FanzX);
  if (FDrawToPlot) {
    // The new columns and their axes are cleared first, so the previous sweep does not show
    // beneath the new traces.
    FPlot->ClearRange(FPlotX[0], len1);
    FPlot->AxesRange(FPlotX[0], len1);
  }
  const bool center1 = FGraphInfo[0].SetCenterValue;
  DrawBase(0, dataX0, cols * spc, FPlotX[0], cols, false, center1);
  if (dm2 && FDataX[1] >= 0 && r.D > 0) {
    const bool center2 = FGraphInfo[1].SetCenterValue;
    DrawBase(1, FDataX[1], r.Mapped ? n[1] : r.D, FPlotX[1], r.D, r.Mapped, center2);
    FGraphInfo[1].SetCenterValue = false;
  }
  // The centre request is cleared once a tick has drawn, whether or not a finite mean was found.
  FGraphInfo[0].SetCenterValue = false;
  FDataX[0] = TDataManagement::GetNextX(FDataX[0], consumed);
  FPlotX[0] += cols;
  if (FPlotX[0] >= FanzX) {
    FPlotX[0] %= FanzX;
    FGraphCleared = false;
  }
  FGraphInfo[0].LastTimeStamp = dm1->TimeStamp();
  if (dm2 && FDataX[1] >= 0) {
    FDataX[1] = TDataManagement::GetNextX(FDataX[1], r.C);
    // The second base's plot position wraps on its own, with its own column count.
    FPlotX[1] = (FPlotX[1] + r.D) % FanzX;
    FGraphInfo[1].LastTimeStamp = dm2->TimeStamp();
  }
  // Read-out and CSV times count back from this moment.
  FNewestEpoch = NowEpochSeconds();
  // 10. Cursor, and one copy to the screen.
  if (FDrawToPlot) {
    // Cursor at the new write position, then one copy of the bitmap to the screen per tick.
    FPlot->DrawCursor(FPlotX[0]);
    FPlot->DrawBitmap();
  }
  FDrawToPlot = true;
  AfterLiveTick();
}

// Guarded against re-entry: ClearBitmap triggers OnPlotRedraw, which must not start another full
// redraw. The open read-out is set again afterwards, so it follows the new picture.
void TGraphicChild::FullRedraw() {
  if (FinternalCall) return;
  FinternalCall = true;
  FPlot->ClearBitmap();  // axes, then OnPlotRedraw draws the history
  FinternalCall = false;
  if (FReadOutColumn >= 0) ShowReadOut(FReadOutColumn);
}

// Held views draw from the snapshot. Otherwise each started base repaints from its stored columns:
// before the first wrap only 0..FPlotX, afterwards the whole width from the write position on, so
// the oldest column comes first.
void TGraphicChild::OnPlotRedraw() {
  // Only from the plot's own redraw.
  FanzX = FPlot->MeasCount();
  if (FanzX <= 0) return;
  if (FHeld.Active) {
    DrawHeld();
    return;
  }
  if (!Dm(0) || FDataX[0] < 0) return;
  EnsureStore();
  FPlot->ResetYOld();
  for (int b = 0; b < 2; ++b) {
    if (b == 1 && (!Dm(1) || FDataX[1] < 0)) continue;
    const int plotX = FPlotX[static_cast<size_t>(b)];
    DrawStoreRange(b, FGraphCleared ? 0 : plotX, FGraphCleared ? plotX : FanzX);
  }
  FPlot->ResetYOld();
  FPlot->DrawCursor(FPlotX[0]);
}

// --- the column store ----------------------------------------------------------------------

bool TGraphicChild::ChannelKept(int b, int k) const {
  const TVEL_DataManagement* dm = Dm(b);
  if (!dm) return false;
  if (k <= QZ_MaxChannels) return k <= dm->ChannelCount();
  return FGraphInfo[static_cast<size_t>(b)].GraphicMode != gmPhase && dm->GetLCenabled(k - QZ_MaxChannels);
}

// Sizes both bases' stored flags and per-channel bands to FanzX, all empty, and fixes the samples
// per column the store is built with; the plot's time axis follows that width.
void TGraphicChild::ClearStore() {
  const size_t n = static_cast<size_t>(std::max(0, FanzX));
  for (TColumnStore& store : FStore) {
    store.Stored.assign(n, 0);
    for (TBands& bands : store.Bands) bands.assign(n, kNoBand);
  }
  FStoreSpc = StoreSamplesPerColumn();
  FStoreValid = true;
  SyncPlotInterval();
}

// Rebuilds only when the store is marked invalid, sized for another width, or built for another
// number of samples per column; otherwise it returns at once.
void TGraphicChild::EnsureStore() {
  FanzX = FPlot->MeasCount();
  if (FStoreValid && FStore[0].Stored.size() == static_cast<size_t>(std::max(0, FanzX)) &&
      FStoreSpc == StoreSamplesPerColumn())
    return;
  ClearStore();
  if (FanzX <= 0) return;
  // Refilled from the history, as far back as it reaches.
  for (int b = 0; b < 2; ++b) {
    const TVEL_DataManagement* dm = Dm(b);
    const int dataX = FDataX[static_cast<size_t>(b)];
    if (!dm || dataX < 0) continue;
    // The second base has no resampling here, so its history is refilled only when both intervals
    // are equal; otherwise its columns stay empty until drawn live.
    if (b == 1 && IntervalOf(0) != IntervalOf(1)) continue;
    const int spc = b == 0 ? FStoreSpc : 1;
    const int newer = dm->GetNewCount(dataX);
    if (newer < 0 || newer >= DM_RingSize) continue;
    const int plotX = FPlotX[static_cast<size_t>(b)];
    // Example: 1000 samples behind the read position, none newer, 5 per column and a wrapped
    // 600-column sweep refill min(600, 200) = 200 columns, ending just left of FPlotX.
    const int cols = std::min(FGraphCleared ? plotX : FanzX, (dm->Count() - newer) / spc);
    if (cols <= 0) continue;
    const int from = TDataManagement::GetNextX(dataX, -cols * spc);
    const int col0 = Mod(plotX - cols, FanzX);
    for (int k = 1; k <= kGraphicScaleCount; ++k) {
      if (!ChannelKept(b, k)) continue;
      ReadValues(b, k, from, cols * spc, FResultArray);
      ColumnBands(FResultArray, spc, FBands);
      StoreBands(b, k, col0, FBands);
    }
    for (int i = 0; i < cols; ++i) FStore[static_cast<size_t>(b)].Stored[static_cast<size_t>(Mod(col0 + i, FanzX))] = 1;
  }
}

// Writes bands into consecutive columns from plotX, wrapping at the width; bands beyond one width
// are dropped, and nothing is written while the store is unsized.
void TGraphicChild::StoreBands(int b, int k, int plotX, std::span<const TColumnBand> bands) {
  TBands& store = FStore[static_cast<size_t>(b)].Bands[static_cast<size_t>(k - 1)];
  if (FanzX <= 0 || store.size() != static_cast<size_t>(FanzX)) return;
  const size_t n = std::min(bands.size(), store.size());
  for (size_t i = 0; i < n; ++i) store[static_cast<size_t>(Mod(plotX + static_cast<int>(i), FanzX))] = bands[i];
}

// Walks count columns from startCol, wrapping, and hands each unbroken run of stored columns to
// DrawRun, so a gap breaks the trace. The loop runs one step past count to flush the last run.
void TGraphicChild::DrawStoreRange(int b, int startCol, int count) {
  const TColumnStore& store = FStore[static_cast<size_t>(b)];
  count = std::min(count, FanzX);
  if (count <= 0 || store.Stored.size() != static_cast<size_t>(FanzX)) return;
  const int spc = b == 0 ? FStoreSpc : 1;
  const TPersistInfo& p = FPersistInfo[static_cast<size_t>(b)];
  // Persist images and bands first, so that no band hides another channel's mean line.
  for (int pass = 0; pass < 2; ++pass) {
    for (int k = 1; k <= kGraphicScaleCount; ++k) {
      const bool shown = ChannelShown(b, k);
      const bool image = p.PersistBuffer[static_cast<size_t>(k - 1)] != nullptr;
      // Pass 0 writes and draws persist images and, with several samples per column, the min-max
      // bands; pass 1 draws the mean traces on top.
      if (pass == 0 ? !image && !(shown && spc > 1) : !shown) continue;
      const TBands& bands = store.Bands[static_cast<size_t>(k - 1)];
      int runStart = -1;
      FRun.clear();
      for (int i = 0; i <= count; ++i) {
        const int col = Mod(startCol + i, FanzX);
        const auto c = static_cast<size_t>(col);
        const bool have = i < count && store.Stored[c] && bands[c].Count >= 0;
        if (have) {
          if (runStart < 0) runStart = col;
          FRun.push_back(bands[c]);
        } else if (runStart >= 0) {
          DrawRun(b, k, runStart, FRun, spc, pass == 0 ? 1 : 0);
          runStart = -1;
          FRun.clear();
        }
      }
    }
  }
}

// what selects the layer: 0 draws the mean trace; 1 writes the run into the persist image, draws
// the image and then the band; 2 draws the image without writing; 3 draws only the band. Bands are
// drawn only with several samples per column and only for shown channels.
void TGraphicChild::DrawRun(int b, int k, int startCol, std::span<const TColumnBand> bands, int spc, int what) {
  if (bands.empty()) return;
  TGraphInfo& g = FGraphInfo[static_cast<size_t>(b)];
  const TScaleInfo& s = g.ScaleOf(k);
  const TColor color = ChannelColorOf(b, k);
  const size_t n = bands.size();
  if (what == 0) {
    FPixels.resize(n);
    for (size_t i = 0; i < n; ++i) FPixels[i] = bands[i].Mean;
    TracePixels(g.GraphicMode, k, s, FPixels, FPixels);
    FPlot->DrawMeasurement(b + 1, FPixels, startCol, k, color);
    return;
  }
  TPersistInfo& p = FPersistInfo[static_cast<size_t>(b)];
  if (TPersistImage* image = what == 3 ? nullptr : p.PersistBuffer[static_cast<size_t>(k - 1)].get()) {
    int& oldY = p.PersistOldY[static_cast<size_t>(k - 1)];
    if (what == 1) {
      // Every row between a column's min and max, joined to the previous column.
      for (size_t i = 0; i < n; ++i) {
        const int col = Mod(startCol + static_cast<int>(i), FanzX);
        const double lo = PersistPixel(g.GraphicMode, s, spc > 1 ? bands[i].Min : bands[i].Mean);
        // With several samples per column both the minimum and the maximum row are written, each
        // joined to the previous row through oldY, so the column is covered between them; with one
        // sample only the mean is written.
        oldY = WritePersistValues(*image, std::span<const double>(&lo, 1), k, FMitte, col, FanzX, oldY);
        if (spc > 1) {
          const double hi = PersistPixel(g.GraphicMode, s, bands[i].Max);
          oldY = WritePersistValues(*image, std::span<const double>(&hi, 1), k, FMitte, col, FanzX, oldY);
        }
      }
    }
    // Counter channels take their persist colour from the grid and linear combinations from their
    // panel; channel 1 gets the light colour and every other channel the dark one.
    const TQZ_ChannelData& data = k <= QZ_MaxChannels || !FLinCombs[b] ? FChannels[b]->Data() : FLinCombs[b]->Data();
    const int c = k <= QZ_MaxChannels ? k : k - QZ_MaxChannels;
    FPlot->DrawPersist(b + 1, *image, startCol, static_cast<int>(n),
                       k == 1 ? data.GetChannelLightColor(c) : data.GetChannelDarkColor(c));
  }
  if (spc > 1 && ChannelShown(b, k)) {
    FPixels2.resize(n);
    FPixels3.resize(n);
    for (size_t i = 0; i < n; ++i) {
      FPixels2[i] = bands[i].Min;
      FPixels3[i] = bands[i].Max;
    }
    TracePixels(g.GraphicMode, k, s, FPixels2, FPixels2);
    TracePixels(g.GraphicMode, k, s, FPixels3, FPixels3);
    FPlot->DrawBand(b + 1, FPixels2, FPixels3, startCol, k, color);
  }
}

// --- the held view ---------------------------------------------------------------------------

void TGraphicChild::Hold(bool chronological) {
  if (!FHeld.Active) {
    // A copy of what the columns show, in time order, with the older history
    // of the first session before it as far as the ring still holds it.
    EnsureStore();
    std::vector<TViewColumn> live;
    ViewColumns(0, live);
    const int spc = FStoreSpc;
    int ext = 0;
    const TVEL_DataManagement* dm = Dm(0);
    if (dm && FDataX[0] >= 0) {
      const int newer = dm->GetNewCount(FDataX[0]);
      if (newer >= 0 && newer < DM_RingSize)
        ext = std::max(0, (dm->Count() - newer) / spc - static_cast<int>(live.size()));
    }
    const int n = ext + static_cast<int>(live.size());
    for (auto& base : FHeld.Bands)
      for (TBands& bands : base) bands.assign(static_cast<size_t>(n), kNoBand);
    // Only the first base gets older history; the second base's extra columns stay empty bands.
    if (ext > 0) {
      const int from = TDataManagement::GetNextX(FDataX[0], -(ext + static_cast<int>(live.size())) * spc);
      for (int k = 1; k <= kGraphicScaleCount; ++k) {
        if (!ChannelKept(0, k)) continue;
        ReadValues(0, k, from, ext * spc, FResultArray);
        ColumnBands(FResultArray, spc, FBands);
        std::copy_n(FBands.begin(), std::min<size_t>(FBands.size(), static_cast<size_t>(ext)),
                    FHeld.Bands[0][static_cast<size_t>(k - 1)].begin());
      }
    }
    for (size_t i = 0; i < live.size(); ++i)
      for (size_t b = 0; b < 2; ++b) {
        const TColumnStore& store = FStore[b];
        const auto col = static_cast<size_t>(live[i].Column);
        if (col >= store.Stored.size() || !store.Stored[col]) continue;
        for (size_t k = 0; k < store.Bands.size(); ++k)
          FHeld.Bands[b][k][static_cast<size_t>(ext) + i] = store.Bands[k][col];
      }
    FHeld.Columns = n;
    // The write position at the moment of holding, so the frozen sweep lays out its columns
    // exactly as the live one did.
    FHeld.Anchor = FPlotX[0];
    FHeld.SweepColumns = static_cast<int>(live.size());
    FHeld.SamplesPerColumn = spc;
    FHeld.NewestEpoch = FNewestEpoch;
    FHeld.Chronological = false;
    FHeld.Active = true;
    LogIt(LogId(), fmt::format("{}.Hold: {} columns ({} from the history)", GraphicTag(), n, ext));
  }
  if (chronological) FHeld.Chronological = true;
}

// Draws the held snapshot in the same two passes as DrawStoreRange, but over ViewColumns' list. A
// run breaks at a missing band or where the next plot column is not adjacent. Persist images are
// drawn without being written (what 2); otherwise only bands (what 3).
void TGraphicChild::DrawHeld() {
  FPlot->ResetYOld();
  std::vector<TViewColumn> view;
  const int spc = FHeld.SamplesPerColumn;
  for (int b = 0; b < (HasSecond() ? 2 : 1); ++b) {
    ViewColumns(b, view);
    if (view.empty()) continue;
    for (int pass = 0; pass < 2; ++pass) {
      for (int k = 1; k <= kGraphicScaleCount; ++k) {
        const bool shown = ChannelShown(b, k);
        // The persist images are laid out like the sweep: only the frozen sweep shows them.
        const bool image =
            !FHeld.Chronological && FPersistInfo[static_cast<size_t>(b)].PersistBuffer[static_cast<size_t>(k - 1)];
        if (pass == 0 ? !image && !(shown && spc > 1) : !shown) continue;
        FRun.clear();
        int runStart = -1, prevCol = -2;
        auto flush = [&] {
          if (runStart >= 0) DrawRun(b, k, runStart, FRun, spc, pass == 1 ? 0 : image ? 2 : 3);
          runStart = -1;
          FRun.clear();
        };
        for (const TViewColumn& c : view) {
          const TColumnBand* band = BandOf(b, k, c);
          if (!band || (runStart >= 0 && c.Column != Mod(prevCol + 1, FanzX))) flush();
          if (!band) continue;
          if (runStart < 0) runStart = c.Column;
          FRun.push_back(*band);
          prevCol = c.Column;
        }
        flush();
      }
    }
  }
  FPlot->ResetYOld();
  // The cursor belongs to the sweep layout only; the chronological layout has none.
  if (!FHeld.Chronological) FPlot->DrawCursor(Mod(FHeld.Anchor, FanzX));
}

// Lists the columns on screen oldest first as plot column, age in columns and the source index
// that BandOf reads. Live columns come from the store in sweep order. Held columns come from the
// snapshot, laid out either right-aligned in time order or around the frozen write position.
void TGraphicChild::ViewColumns(int b, std::vector<TViewColumn>& out) const {
  out.clear();
  if (FanzX <= 0) return;
  if (FHeld.Active) {
    const int newest = FHeld.Columns - 1 - FScroll;
    int count = std::min(FanzX, newest + 1);
    if (!FHeld.Chronological) count = std::min(count, FHeld.SweepColumns);
    for (int j = count - 1; j >= 0; --j) {
      // Example, chronological: 1000 held columns, FScroll 100 and 600 plot columns put held
      // columns 300..899 on plot columns 0..599, with ages 699 down to 100.
      const int col = FHeld.Chronological ? FanzX - 1 - j : Mod(FHeld.Anchor - 1 - j, FanzX);
      out.push_back({col, j + FScroll, newest - j});
    }
    return;
  }
  if (!Dm(b) || FDataX[static_cast<size_t>(b)] < 0) return;
  const int plotX = FPlotX[static_cast<size_t>(b)];
  // Before the first wrap, only the columns left of the write position hold data.
  const int filled = FGraphCleared ? std::min(plotX, FanzX) : FanzX;
  for (int a = filled - 1; a >= 0; --a) {
    const int col = Mod(plotX - 1 - a, FanzX);
    out.push_back({col, a, col});
  }
}

// Source is a snapshot index while held and a plot column while live. The result is null when the
// index is out of range, the column is not stored, or its band is empty.
const TColumnBand* TGraphicChild::BandOf(int b, int k, const TViewColumn& c) const {
  if (k < 1 || k > kGraphicScaleCount || c.Source < 0) return nullptr;
  const auto src = static_cast<size_t>(c.Source);
  const TColumnBand* band = nullptr;
  if (FHeld.Active) {
    const TBands& bands = FHeld.Bands[static_cast<size_t>(b)][static_cast<size_t>(k - 1)];
    if (src < bands.size()) band = &bands[src];
  } else {
    const TColumnStore& store = FStore[static_cast<size_t>(b)];
    if (src < store.Stored.size() && store.Stored[src]) band = &store.Bands[static_cast<size_t>(k - 1)][src];
  }
  return band && band->Count >= 0 ? band : nullptr;
}

// With withBands and several samples per column, each column gives its minimum and maximum, so a
// fit covers the whole spread; otherwise it gives only the mean. Columns without values are
// skipped.
void TGraphicChild::VisibleValues(int b, int k, std::span<const TViewColumn> view, bool withBands,
                                  std::vector<double>& out) const {
  out.clear();
  const bool bands = withBands && ViewSamplesPerColumn() > 1;
  for (const TViewColumn& c : view) {
    const TColumnBand* band = BandOf(b, k, c);
    if (!band || band->Count <= 0) continue;
    if (bands) {
      out.push_back(band->Min);
      out.push_back(band->Max);
    } else {
      out.push_back(band->Mean);
    }
  }
}

TColor TGraphicChild::ChannelColorOf(int b, int k) const {
  if (k <= QZ_MaxChannels) return FChannels[b] ? FChannels[b]->ChannelColor(k) : 0;
  // A second-base linear combination takes the first base's panel colour when the second has no
  // panel.
  const TQZ_LinCombs* lc = FLinCombs[b] ? FLinCombs[b] : FLinCombs[0];
  return lc ? lc->ChannelColor(k - QZ_MaxChannels) : 0;
}

std::string TGraphicChild::ChannelNameOf(int b, int k) const {
  std::string name;
  if (const TVEL_DataManagement* dm = Dm(b)) name = dm->GetChannelName(k);
  // Example: channel 3 of the second base, with no stored name, becomes "2:Ch 3"; with one session
  // it stays "Ch 3".
  if (name.empty()) name = k <= QZ_MaxChannels ? fmt::format("Ch {}", k) : fmt::format("LC {}", k - QZ_MaxChannels);
  return HasSecond() ? fmt::format("{}:{}", b + 1, name) : name;
}

// Formats a value in the base's unit: relative frequency in E-notation, every other mode with four
// significant digits and an SI prefix chosen by magnitude.
std::string TGraphicChild::ValueText(int b, double v) const {
  if (!std::isfinite(v)) return "-";
  const TGraphicMode mode = FGraphInfo[static_cast<size_t>(b)].GraphicMode;
  const std::string unit(GraphicUnitName(mode));
  std::string text;
  if (mode == gmFreqRel) {
    text = fmt::format("{:.4e} {}", v, unit);
  } else {
    // Phase differences come in picoseconds, the axis shows seconds.
    const double x = mode == gmPhase ? v * 1e-12 : v;
    static constexpr struct {
      double Factor;
      const char* Prefix;
    } kPrefixes[] = {{1e9, "G"}, {1e6, "M"}, {1e3, "k"}, {1, ""},       {1e-3, "m"},
                     {1e-6, "µ"}, {1e-9, "n"}, {1e-12, "p"}, {1e-15, "f"}};
    const double ax = std::fabs(x);
    // Zero, or a mode without a unit name, keeps the plain factor 1 and no prefix.
    const auto* p = &kPrefixes[3];
    if (ax > 0 && !unit.empty()) {
      // Values below every factor fall back to the smallest prefix.
      p = &kPrefixes[std::size(kPrefixes) - 1];
      for (const auto& candidate : kPrefixes)
        if (ax >= candidate.Factor * 0.99995) {
          p = &candidate;
          break;
        }
    }
    text = fmt::format("{:.4g} {}{}", x / p->Factor, p->Prefix, unit);
  }
  text = WithSeparator(std::move(text), FPlot->FormatSettings().DecimalSeparator);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// --- fit, freeze, scroll-back ---------------------------------------------------------------

void TGraphicChild::Fit() {
  LogIt(LogId(), fmt::format("{}.Fit({})", GraphicTag(), FBaseIndex));
  ApplyFit(FBaseIndex - 1, false);
}

// Collects the visible min/max of every shown channel of base b (0-based) and asks FitScale for
// one range step and a centre per channel. It then sets the centres and the common range and
// redraws. In onlyIfNeeded mode nothing is changed unless the fit is needed.
void TGraphicChild::ApplyFit(int b, bool onlyIfNeeded) {
  TGraphInfo& g = FGraphInfo[static_cast<size_t>(b)];
  // Runs on every tick with "Auto": the buffers are reused.
  ViewColumns(b, FView);
  std::vector<int>& channels = FFitChannels;
  std::vector<std::vector<double>>& values = FFitValues;
  std::vector<std::span<const double>>& spans = FFitSpans;
  channels.clear();
  spans.clear();
  for (int k = 1; k <= kGraphicScaleCount; ++k) {
    if (!ChannelShown(b, k)) continue;
    // The outer value vectors only grow and are reused by index, so the per-tick fit with "Auto"
    // does not reallocate them.
    if (values.size() <= channels.size()) values.emplace_back();
    VisibleValues(b, k, FView, true, values[channels.size()]);
    spans.emplace_back(values[channels.size()]);
    channels.push_back(k);
  }
  if (channels.empty()) return;
  const TPlotGeometry& geo = FPlot->Geometry();
  const int halfDivisions = std::max(1, geo.DivisionRoom() / kGraphicPixelsPerDiv);
  const TScaleInfo& sel = g.SelectedScale();
  const TRangeStep current{sel.RangeDiff, sel.RangeFaktor};
  const TFitResult fit =
      FitScale(spans, halfDivisions, RangeFaktorMin(g.GraphicMode), RangeFaktorMax(g.GraphicMode), current);
  if (onlyIfNeeded) {
    // Again when a trace leaves the plot, or when it would fit two steps finer.
    const double room = geo.DivisionRoom();
    // Needed when the fit is at least four times finer than the current step; the 1e-9 margin lets
    // exactly four times count despite rounding.
    bool needed = fit.Valid && fit.Step.UnitsPerDiv() * 4 <= current.UnitsPerDiv() * (1 + 1e-9);
    for (size_t i = 0; i < channels.size() && !needed; ++i)
      for (double v : values[i])
        if (std::isfinite(v) && std::fabs(TracePixel(g.GraphicMode, channels[i], g.ScaleOf(channels[i]), v)) > room) {
          needed = true;
          break;
        }
    if (!needed) return;
  }
  const double units = fit.Valid ? fit.Step.UnitsPerDiv() : g.UnitsPerDiv;
  bool centred = false;
  for (size_t i = 0; i < channels.size() && i < fit.Centres.size(); ++i) {
    const double centre = fit.Centres[i];
    if (!std::isfinite(centre)) continue;
    TScaleInfo& s = g.ScaleOf(channels[i]);
    // In sensor mode the centre goes through SetCentre with a zero offset at the new units per
    // division; other modes set CenterVal directly.
    if (g.GraphicMode == gmSensor)
      s.SetCentre(centre, 0, units);
    else
      s.CenterVal = centre;
    centred = true;
  }
  // An invalid fit with no finite centre changes nothing and returns before any redraw.
  if (!fit.Valid && !centred) return;
  if (fit.Valid)
    for (int k = 1; k <= kGraphicScaleCount; ++k) g.ScaleOf(k).SetRange(fit.Step.RangeDiff, fit.Step.RangeFaktor);
  LogIt(LogId(), fmt::format("{}.ApplyFit({}): valid={}, RangeDiff={}, RangeFaktor={}", GraphicTag(), b + 1, fit.Valid,
                             fit.Step.RangeDiff, fit.Step.RangeFaktor));
  // SetUnitsPerDiv redraws only for a changed scale, so an equal scale needs its own texts and
  // redraw.
  if (units != g.UnitsPerDiv) {
    SetUnitsPerDiv(b + 1, units);  // redraws
  } else {
    SetYStrings();
    FullRedraw();
  }
  RefreshLegend();
}

// Switching "Auto" on fits at once, but only if needed.
void TGraphicChild::SetAutoFit(bool value) {
  FAutoFit = value;
  UpdateButtons();
  if (value) ApplyFit(FBaseIndex - 1, true);
}

// Follow-up work after each live tick: the pending first fit or the "Auto" fit, the periodic
// legend refresh and the live read-out. None of it runs while the view is held, except the legend.
void TGraphicChild::AfterLiveTick() {
  // A window restored from stored settings never gets the automatic first fit.
  if (FFitPending && !DefaultSettings()) FFitPending = false;
  if (FFitPending && !FHeld.Active) {
    // A new window fits as soon as it has some values, and again whenever a
    // trace leaves the plot until the first sweep is full.
    if (!FFirstFitDone) {
      ViewColumns(0, FView);
      if (static_cast<int>(FView.size()) * FStoreSpc >= kFirstFitValues) {
        FFirstFitDone = true;
        for (int b = 0; b < (HasSecond() ? 2 : 1); ++b) ApplyFit(b, false);
      }
    } else {
      ApplyFit(FBaseIndex - 1, true);
    }
    // The pending fit ends once the first fit is done and the sweep has wrapped once.
    if (FFirstFitDone && !FGraphCleared) FFitPending = false;
  } else if (FAutoFit && !FHeld.Active) {
    ApplyFit(FBaseIndex - 1, true);
  }
  // The legend is rebuilt every kLegendTicks ticks rather than on every one.
  if (FLegendShown && ++FLegendTick >= kLegendTicks) {
    FLegendTick = 0;
    RefreshLegend();
  }
  if (FReadOutColumn >= 0 && !FHeld.Active) ShowReadOut(FReadOutColumn);
}

// setChecked emits no clicked signal, so syncing the buttons does not call the setters again.
void TGraphicChild::UpdateButtons() {
  if (FAutoButton) FAutoButton->setChecked(FAutoFit);
  if (FFreezeButton) FFreezeButton->setChecked(FFrozen);
  if (FLegendButton) FLegendButton->setChecked(FLegendShown);
  if (FLiveButton) FLiveButton->setVisible(FScroll > 0);
}

// Positive columns go back to older data. Scrolling forward while live does nothing, and the first
// scroll takes a chronological snapshot.
void TGraphicChild::ScrollBack(int columns) {
  if (columns == 0 || FanzX <= 0) return;
  if (!FHeld.Active && columns < 0) return;
  Hold(true);
  // The oldest column may come as far as a quarter of the width from the left.
  const int maxScroll = std::max(0, FHeld.Columns - FanzX / 4);
  FScroll = std::clamp(FScroll + columns, 0, maxScroll);
  // Back at zero while not frozen, the view goes live again; a frozen view stays held.
  if (FScroll == 0 && !FFrozen) {
    GoLive();
    return;
  }
  UpdateButtons();
  SyncPlotInterval();
  FullRedraw();
  RefreshLegend();
  if (FReadOutColumn >= 0) ShowReadOut(FReadOutColumn);
}

// Drops the snapshot and frees its memory by swapping with empty vectors, then repaints only if
// something was held.
void TGraphicChild::GoLive() {
  const bool held = FHeld.Active;
  FHeld.Active = false;
  FHeld.Columns = 0;
  for (auto& base : FHeld.Bands)
    for (TBands& bands : base) TBands().swap(bands);
  FScroll = 0;
  FFrozen = false;
  UpdateButtons();
  SyncPlotInterval();
  if (held) {
    LogIt(LogId(), GraphicTag() + ".GoLive");
    FullRedraw();
    RefreshLegend();
  }
}

// Unfreezing goes live, which also ends any scroll-back; freezing holds the sweep in its live
// layout.
void TGraphicChild::SetFrozen(bool value) {
  if (value == FFrozen) {
    UpdateButtons();
    return;
  }
  LogIt(LogId(), fmt::format("{}.SetFrozen {}", GraphicTag(), value));
  if (!value) {
    GoLive();
    return;
  }
  FFrozen = true;
  Hold(false);
  UpdateButtons();
}

void TGraphicChild::SetLegendShown(bool value) {
  FLegendShown = value;
  UpdateButtons();
  RefreshLegend();
}

// Builds one row per shown channel of each base from the visible column means: last value, mean
// and, with two or more values, standard deviation. An empty list goes to the plot when the legend
// is off.
void TGraphicChild::RefreshLegend() {
  FLegendRows.clear();
  if (FLegendShown) {
    std::vector<double>& values = FLegendValues;
    for (int b = 0; b < (HasSecond() ? 2 : 1); ++b) {
      ViewColumns(b, FView);
      for (int k = 1; k <= kGraphicScaleCount; ++k) {
        if (!ChannelShown(b, k)) continue;
        VisibleValues(b, k, FView, false, values);
        const TSpanStats st = SpanStats(values);
        TLegendRow row;
        row.Name = ChannelNameOf(b, k);
        row.Last = st.Count > 0 ? ValueText(b, st.Last) : "-";
        row.Mean = st.Count > 0 ? ValueText(b, st.Mean) : "-";
        row.StdDev = st.Count > 1 ? ValueText(b, st.StdDev) : "-";
        row.Color = ChannelColorOf(b, k);
        FLegendRows.push_back(std::move(row));
      }
    }
  }
  FPlot->SetLegend(FLegendRows);
}

// Example: from 7, a step up gives 10 and a step down gives 5; at the ends the first or last step
// is returned.
int TGraphicChild::NextSamplesPerColumn(int n, int direction) {
  if (direction > 0) {
    for (int s : kSamplesSteps)
      if (s > n) return s;
    return kSamplesSteps[std::size(kSamplesSteps) - 1];
  }
  int result = kSamplesSteps[0];
  for (int s : kSamplesSteps)
    if (s < n) result = s;
  return result;
}

// The smallest step that covers at least 10 ms: 1 ms gives 10, 3 ms gives 5, 10 ms or more gives
// 1.
int TGraphicChild::DefaultSamplesPerColumn(int intervalMs) {
  const int ms = std::max(1, intervalMs);
  for (int s : kSamplesSteps)
    if (static_cast<long long>(s) * ms >= 10) return s;
  return 1;
}

// Marks the count as chosen even when it is unchanged, so later interval changes no longer reset
// it. Values between the steps are allowed; only the range 1..1000 is enforced.
void TGraphicChild::SetSamplesPerColumn(int n) {
  FSamplesChosen = true;
  n = std::clamp(n, 1, kSamplesSteps[std::size(kSamplesSteps) - 1]);
  if (n == FSamplesPerColumn) return;
  LogIt(LogId(), fmt::format("{}.SetSamplesPerColumn {}", GraphicTag(), n));
  if (FHeld.Active) GoLive();
  FSamplesPerColumn = n;
  InvalidateStore();
  SyncPlotInterval();
  FullRedraw();
  RefreshLegend();
}

// --- read-out, export -------------------------------------------------------------------------

void TGraphicChild::ShowReadOut(int column) {
  FReadOutColumn = column;
  FReadOutLines.clear();
  // The column in each base's view; the first base that shows it gives the time.
  std::array<std::vector<TViewColumn>, 2> views;
  std::array<const TViewColumn*, 2> atBase{};
  if (column >= 0)
    for (int b = 0; b < (HasSecond() ? 2 : 1); ++b) {
      ViewColumns(b, views[static_cast<size_t>(b)]);
      for (const TViewColumn& c : views[static_cast<size_t>(b)])
        if (c.Column == column) {
          atBase[static_cast<size_t>(b)] = &c;
          break;
        }
    }
  if (const TViewColumn* at = atBase[0] ? atBase[0] : atBase[1]) {
    const int spc = ViewSamplesPerColumn();
    const double epoch = ViewNewestEpoch();
    // Age in samples, so that the sample time counts back from the newest value at the view's
    // column width.
    const int age = at->Age * spc;
    std::string time = epoch > 0 ? SampleTimeText(epoch, age, FIntervalMs) : std::string();
    // Without a known newest time, the line shows seconds before the newest value instead.
    if (time.empty()) time = fmt::format("-{:.3f} s", age * FIntervalMs / 1000.0);
    FReadOutLines.push_back({time, 0});
    for (int b = 0; b < (HasSecond() ? 2 : 1); ++b) {
      const TViewColumn* c = atBase[static_cast<size_t>(b)];
      if (!c) continue;
      for (int k = 1; k <= kGraphicScaleCount; ++k) {
        if (!ChannelShown(b, k)) continue;
        const TColumnBand* band = BandOf(b, k, *c);
        if (!band) continue;
        std::string text = ChannelNameOf(b, k) + "  " + ValueText(b, band->Count > 0 ? band->Mean : kNaN);
        if (spc > 1 && band->Count > 1)
          text += fmt::format("  ({} .. {})", ValueText(b, band->Min), ValueText(b, band->Max));
        FReadOutLines.push_back({std::move(text), ChannelColorOf(b, k)});
      }
    }
    // A time line with no channel line below it is not shown.
    if (FReadOutLines.size() == 1) FReadOutLines.clear();
  }
  if (FReadOutLines.empty())
    FPlot->ClearReadOut();
  else
    FPlot->SetReadOut(column, FReadOutLines);
}

// One CSV row per column of the first base's view, oldest first. The second base's values are
// matched by plot column, and a missing or empty band gives NaN.
std::string TGraphicChild::VisibleCsv() const {
  std::vector<std::pair<int, int>> channels;
  std::vector<std::string> names;
  for (int b = 0; b < (HasSecond() ? 2 : 1); ++b)
    for (int k = 1; k <= kGraphicScaleCount; ++k)
      if (ChannelShown(b, k)) {
        channels.emplace_back(b, k);
        names.push_back(ChannelNameOf(b, k));
      }
  std::array<std::vector<TViewColumn>, 2> views;
  for (int b = 0; b < (HasSecond() ? 2 : 1); ++b) ViewColumns(b, views[static_cast<size_t>(b)]);
  // The second session's columns by plot column.
  std::vector<int> second(static_cast<size_t>(std::max(0, FanzX)), -1);
  for (size_t i = 0; i < views[1].size(); ++i)
    if (const int col = views[1][i].Column; col >= 0 && col < FanzX)
      second[static_cast<size_t>(col)] = static_cast<int>(i);
  const int spc = ViewSamplesPerColumn();
  const double epoch = ViewNewestEpoch();
  std::vector<TCsvRow> rows;
  rows.reserve(views[0].size());
  for (const TViewColumn& c : views[0]) {
    TCsvRow row;
    const int age = c.Age * spc;
    row.Time = epoch > 0 ? SampleTimeText(epoch, age, FIntervalMs) : fmt::format("-{:.3f}", age * FIntervalMs / 1000.0);
    for (const auto& [b, k] : channels) {
      const TViewColumn* at = &c;
      if (b == 1) {
        const int i = second[static_cast<size_t>(c.Column)];
        at = i >= 0 ? &views[1][static_cast<size_t>(i)] : nullptr;
      }
      const TColumnBand* band = at ? BandOf(b, k, *at) : nullptr;
      row.Values.push_back(band && band->Count > 0 ? band->Mean : kNaN);
    }
    rows.push_back(std::move(row));
  }
  return SpanCsv(names, rows, FPlot->FormatSettings().DecimalSeparator);
}

// Returns the written path, or an empty string when cancelled or failed. A failure is shown in a
// message box.
std::string TGraphicChild::ExportDialog(const QString& folder) {
  QString filter;
  QString file = QFileDialog::getSaveFileName(this, QStringLiteral("Export graph"), folder,
                                              QStringLiteral("PNG image (*.png);;SVG image (*.svg);;CSV values (*.csv)"),
                                              &filter);
  if (file.isEmpty()) return {};
  // A name typed without a suffix gets the one of the chosen filter, PNG by default.
  if (QFileInfo(file).suffix().isEmpty())
    file += filter.startsWith(QLatin1String("SVG"))   ? QStringLiteral(".svg")
            : filter.startsWith(QLatin1String("CSV")) ? QStringLiteral(".csv")
                                                      : QStringLiteral(".png");
  const std::string error = ExportTo(file.toStdString());
  if (!error.empty()) {
    QMessageBox::warning(this, QStringLiteral("Export graph"), QString::fromStdString(error));
    return {};
  }
  return file.toStdString();
}

// Picks the format from the lower-cased extension; it returns an empty string on success and an
// error text otherwise.
std::string TGraphicChild::ExportTo(const std::string& file) {
  std::string ext = std::filesystem::path(file).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const QString name = QString::fromStdString(file);
  LogIt(LogId(), fmt::format("{}.ExportTo {}", GraphicTag(), file));
  if (ext == ".png") {
    const QImage image = FPlot->Snapshot();
    if (image.isNull()) return "The graph has no image yet.";
    if (!image.save(name, "PNG")) return "Cannot write " + file;
    return {};
  }
  if (ext == ".svg") {
    QString error;
    if (!FPlot->SaveSvg(name, &error)) return error.isEmpty() ? "Cannot write " + file : error.toStdString();
    return {};
  }
  if (ext == ".csv") {
    const std::string text = VisibleCsv();
    QFile out(name);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return "Cannot write " + file;
    // A short write counts as a failure.
    if (out.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()))
      return "Cannot write " + file;
    return {};
  }
  return "Unknown file type \"" + ext + "\": use .png, .svg or .csv";
}

void TGraphicChild::CopyToClipboard() {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setImage(FPlot->Snapshot());
}

// --- mouse and keys -----------------------------------------------------------------------------

void TGraphicChild::OnPlotMouse(const TPlotMouse& m) {
  switch (m.What) {
    case TPlotMouse::Move: ShowReadOut(m.Column); break;
    case TPlotMouse::Leave: ShowReadOut(-1); break;
    case TPlotMouse::Wheel:
      if (m.WheelSteps == 0) break;
      if (m.Modifiers & Qt::ShiftModifier) {
        ScrollBack(m.WheelSteps * std::max(1, FanzX / 10));
      } else {
        // Up zooms in: one range step per notch.
        for (int i = 0; i < std::abs(m.WheelSteps); ++i) DoRange(m.WheelSteps > 0 ? -1 : 1, 0);
      }
      break;
    case TPlotMouse::DragStart:
      FDragMode = 0;
      FDragScroll = FScroll;
      FDragLastDY = 0;
      break;
    case TPlotMouse::Drag: {
      // A drag stays undecided until it moves kDragThreshold pixels: mostly horizontal gives mode
      // 2, scrolling, and vertical gives mode 1, panning.
      if (FDragMode == 0) {
        if (std::abs(m.DX) >= kDragThreshold && std::abs(m.DX) > std::abs(m.DY))
          FDragMode = 2;
        else if (std::abs(m.DY) >= kDragThreshold)
          FDragMode = 1;
        else
          break;
      }
      if (FDragMode == 2) {
        // The traces follow the mouse: dragging right brings older columns in.
        ScrollBack(FDragScroll + m.DX - FScroll);
        break;
      }
      // Only the change since the last drag event pans, so each pixel is applied once.
      const int dy = m.DY - FDragLastDY;
      FDragLastDY = m.DY;
      if (dy == 0) break;
      TGraphInfo& g = FGraphInfo[static_cast<size_t>(FBaseIndex - 1)];
      for (int k = 1; k <= kGraphicScaleCount; ++k) {
        if (!ChannelShown(FBaseIndex - 1, k)) continue;
        TScaleInfo& s = g.ScaleOf(k);
        // Sensor mode pans the displayed average and keeps the division offset; other modes move
        // CenterVal.
        if (g.GraphicMode == gmSensor)
          s.SetCentre(PannedCentre(s.AvgDisplay, -dy, s.UnitsPerDiv), s.OffsetDiv, g.UnitsPerDiv);
        else
          s.CenterVal = PannedCentre(s.CenterVal, -dy, s.UnitsPerDiv);
      }
      SetYStrings();
      FullRedraw();
      break;
    }
    case TPlotMouse::DragEnd: FDragMode = 0; break;
  }
}

// Arrow keys scroll a tenth of the width and Page keys a whole width. Plain C and unhandled keys
// go to the base class without being accepted here.
void TGraphicChild::keyPressEvent(QKeyEvent* event) {
  const int step = std::max(1, FanzX / 10);
  const bool ctrl = event->modifiers() & Qt::ControlModifier;
  switch (event->key()) {
    case Qt::Key_Space: SetFrozen(!FFrozen); break;
    case Qt::Key_Left: ScrollBack(step); break;
    case Qt::Key_Right: ScrollBack(-step); break;
    case Qt::Key_PageUp: ScrollBack(std::max(1, FanzX)); break;
    case Qt::Key_PageDown: ScrollBack(-std::max(1, FanzX)); break;
    case Qt::Key_End: GoLive(); break;
    case Qt::Key_L: SetLegendShown(!FLegendShown); break;
    case Qt::Key_F: Fit(); break;
    case Qt::Key_BracketLeft: SetSamplesPerColumn(NextSamplesPerColumn(FSamplesPerColumn, -1)); break;
    case Qt::Key_BracketRight: SetSamplesPerColumn(NextSamplesPerColumn(FSamplesPerColumn, 1)); break;
    case Qt::Key_C:
      if (!ctrl) {
        TMDIChild::keyPressEvent(event);
        return;
      }
      CopyToClipboard();
      break;
    default: TMDIChild::keyPressEvent(event); return;
  }
  event->accept();
}

// --- window -----------------------------------------------------------------------------------

void TGraphicChild::SetInactiveChild() {
  if (FBottomPanel && !FBottomPanel->isHidden())
    LogIt(LogId(), fmt::format("{}.SetInactiveChild BottomPanel invisible Width={}, Height={}", GraphicTag(), width(),
                               height()));
  TMDIChild::SetInactiveChild();
}

void TGraphicChild::SetActiveChildShown() {
  TMDIChild::SetActiveChildShown();
  LogIt(LogId(), fmt::format("{}.FormActivate Height={}, MinHeight={}", GraphicTag(), height(), minimumHeight()));
}

// On a change of column count, the write positions are narrowed if needed and the store is
// rebuilt. The scroll is clamped to the new width's limit, or reset when live.
void TGraphicChild::resizeEvent(QResizeEvent* event) {
  TMDIChild::resizeEvent(event);
  const int old = FanzX;
  FanzX = FPlot->MeasCount();
  if (old != FanzX) {
    LogIt(LogId(), fmt::format("{}.FormResize: alt FanzX={}, neu={}", GraphicTag(), old, FanzX));
    if (FanzX > 0 && NarrowPlotPositions(FPlotX[0], FPlotX[1], FanzX))
      LogIt(LogId(), fmt::format("{}.FormResize: Fenster wird schmaler -> neu PlotX={}", GraphicTag(), FPlotX[0]));
    InvalidateStore();
    FScroll = FHeld.Active ? std::clamp(FScroll, 0, std::max(0, FHeld.Columns - FanzX / 4)) : 0;
    SyncPlotInterval();
  }
}

void TGraphicChild::closeEvent(QCloseEvent* event) {
  TMDIChild::closeEvent(event);
}

// --- settings ---------------------------------------------------------------------------------

void TGraphicChild::ReadSettings(TAppSettings& settings, const std::string& prefix) {
  TMDIChild::ReadSettings(settings, prefix);
  for (int b = 1; b <= 2; ++b) {
    TGraphInfo& g = FGraphInfo[static_cast<size_t>(b - 1)];
    const std::string i = std::to_string(b);
    const int mode = settings.GetValue(prefix + "GraphicMode" + i, int32_t{g.GraphicMode});
    // Only modes from gmPhase to gmFreqRel are applied; any other stored number leaves the mode as
    // it was.
    if (mode >= gmPhase && mode <= gmFreqRel) {
      if (b == 1)
        SetGraphicMode(static_cast<TGraphicMode>(mode));
      else
        SetGraphicModeRight(static_cast<TGraphicMode>(mode));
    }
    const int n = std::clamp(settings.GetValue(prefix + "RangeChannels" + i, int32_t{0}), 0, kGraphicScaleCount);
    if (b == 1 && !DefaultSettings()) g.ScaleFrom = 2;
    for (int j = 1; j <= n; ++j) {
      TScaleInfo& s = g.ScaleOf(j);
      const std::string jj = i + "_" + std::to_string(j);
      const int faktor = std::clamp(settings.GetValue(prefix + "RangeFaktor" + jj, int32_t{s.RangeFaktor}),
                                    RangeFaktorMin(g.GraphicMode), RangeFaktorMax(g.GraphicMode));
      int diff = settings.GetValue(prefix + "RangeDiff" + jj, int32_t{s.RangeDiff});
      // Only the steps 1, 2 and 5 are valid range differences; anything else becomes 2.
      if (diff != 1 && diff != 2 && diff != 5) diff = 2;
      s.SetRange(diff, faktor);
      const double avg = settings.GetValue(prefix + "AvgValue" + jj, s.AvgDisplay);
      const int offset = std::clamp(settings.GetValue(prefix + "OffsetDiv" + jj, int32_t{0}), -4, 4);
      s.SetCentre(std::isfinite(avg) ? avg : 0.0, offset, s.UnitsPerDiv);
    }
    g.SelectedChannel = std::clamp(settings.GetValue(prefix + "Selected" + i, int32_t{g.SelectedChannel}), 1,
                                   kGraphicScaleCount);
    // Scales reach the plot only for a base that has a session.
    if (Base(b).Session) {
      CheckPersistBuffer(b);
      LogIt(LogId(), fmt::format("{}.ReadSettings({}): Selected={}, UnitsPerDiv={}", GraphicTag(), b,
                                 g.SelectedChannel, g.SelectedScale().UnitsPerDiv));
      SetUnitsPerDiv(b, g.SelectedScale().UnitsPerDiv);
    }
  }
  // A stored window keeps its scales; one stored before the column choice shows every sample.
  if (!DefaultSettings()) FFitPending = false;
  const std::string spcKey = prefix + "SamplesPerColumn";
  // A missing key on a new window keeps the interval-derived column width.
  if (settings.IndexOfName(spcKey) >= 0 || !DefaultSettings()) {
    const int n = std::clamp(settings.GetValue(spcKey, int32_t{1}), 1, kSamplesSteps[std::size(kSamplesSteps) - 1]);
    FSamplesChosen = true;
    if (n != FSamplesPerColumn) {
      if (FHeld.Active) GoLive();
      FSamplesPerColumn = n;
      InvalidateStore();
      SyncPlotInterval();
    }
  }
  FAutoFit = settings.GetValue(prefix + "AutoFit", FAutoFit);
  FLegendShown = settings.GetValue(prefix + "Legend", FLegendShown);
  UpdateButtons();
  RefreshLegend();
  SetYStrings();
  UpdateLabels();
  FullRedraw();
}

// Writes the keys ReadSettings reads. Without a second session, base 2 stores a count of 0 range
// channels, so its scales are not restored.
void TGraphicChild::SaveSettings(TAppSettings& settings, const std::string& prefix) {
  TMDIChild::SaveSettings(settings, prefix);
  for (int b = 1; b <= 2; ++b) {
    const TGraphInfo& g = FGraphInfo[static_cast<size_t>(b - 1)];
    const std::string i = std::to_string(b);
    settings.SetValue(prefix + "GraphicMode" + i, int32_t{g.GraphicMode});
    const int n = b == 1 || HasSecond() ? kGraphicScaleCount : 0;
    settings.SetValue(prefix + "RangeChannels" + i, int32_t{n});
    for (int j = 1; j <= n; ++j) {
      const TScaleInfo& s = g.ScaleOf(j);
      const std::string jj = i + "_" + std::to_string(j);
      settings.SetValue(prefix + "RangeFaktor" + jj, int32_t{s.RangeFaktor});
      settings.SetValue(prefix + "RangeDiff" + jj, int32_t{s.RangeDiff});
      settings.SetValue(prefix + "AvgValue" + jj, s.AvgDisplay);
      settings.SetValue(prefix + "OffsetDiv" + jj, int32_t{s.OffsetDiv});
    }
    settings.SetValue(prefix + "Selected" + i, int32_t{g.SelectedChannel});
  }
  settings.SetValue(prefix + "AutoFit", FAutoFit);
  settings.SetValue(prefix + "Legend", FLegendShown);
  settings.SetValue(prefix + "SamplesPerColumn", int32_t{FSamplesPerColumn});
}
