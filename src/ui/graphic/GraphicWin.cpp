#include "ui/graphic/GraphicWin.h"
#include "ui/child/QtColors.h"

#include <QAction>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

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

}  // namespace

TGraphicChild::TGraphicChild(TChildHost* host, int tag, TSessionItem* session, const TGraphActions& actions,
                             QWidget* parent)
    : TMDIChild(host, tag, session, parent), FPlot(new TQZ_Plot), FResampler(session ? session->LogId() : -1) {
  setObjectName(QString::fromStdString(fmt::format("GraphicChild_{}", tag)));
  LogIt(LogId(), fmt::format("{}.FormCreate {}", GraphicTag(), session ? session->FriendlyName() : ""));
  QVBoxLayout* layout = CreateBody(true);
  FColorPanel2 = new QWidget;
  FColorPanel2->setFixedHeight(4);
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
    channels->SetOnPersistEnabled([this, b](TQZ_Channels*, int, bool) {
      CheckPersistBuffer(b + 1);
      FullRedraw();
    });
    linCombs->SetOnChannelEnabled([this, b](TQZ_Channels*, int, bool) {
      CheckPersistBuffer(b + 1);
      FullRedraw();
    });
    return panel;
  };
  QWidget* left = makeSide(0);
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
  auto* buttons = new QHBoxLayout;
  auto newButton = [&] {
    auto* b = new QToolButton;
    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    b->setFocusPolicy(Qt::NoFocus);
    buttons->addWidget(b);
    return b;
  };
  // The main window's commands, as the menu has them; a command without its
  // dialog yet is hidden there and here.
  auto addAction = [&](QAction* a) {
    if (!a) return;
    QToolButton* b = newButton();
    b->setDefaultAction(a);
    b->setVisible(a->isVisible());
    connect(a, &QAction::changed, b, [b, a] { b->setVisible(a->isVisible()); });
  };
  addAction(actions.Clear);
  addAction(actions.Persist);
  // "Center" takes the present values; the menu's "Center..." opens the dialog.
  QToolButton* center = newButton();
  center->setText(QStringLiteral("Center"));
  connect(center, &QToolButton::clicked, this, [this] { Center(); });
  for (QAction* a : {actions.RangeDownTen, actions.RangeDown, actions.RangeUp, actions.RangeUpTen}) addAction(a);
  buttons->addStretch(1);
  barLayout->addWidget(FLabel1);
  barLayout->addLayout(buttons);
  barLayout->addWidget(FLabel2);
  layout->addWidget(bar);
  FBottomPanel = bar;
  bar->hide();

  FPlot->SetFormatSettings(VELSettings().FormatSettingsWin());
  FPlot->SetAdjustWidth(true);
  // Both sessions start with the same channel colours: the second one's traces are dashed.
  FPlot->SetDashedTraces(2, true);
  FPlot->SetOnDrawMeasurement([this] { OnPlotRedraw(); });
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    FMaxPixelX = std::max(640, screen->geometry().width());
    FMaxPixelY = std::max(480, screen->geometry().height());
  }
  FMitte = FMaxPixelY / 2;
  LogIt(LogId(), fmt::format("{}.FormCreate: MaxPixelX={}, MaxPixelY={}, Mitte={}", GraphicTag(), FMaxPixelX,
                             FMaxPixelY, FMitte));
  for (auto& g : FGraphInfo) {
    g.SetDefaultScales(false);
    g.SelectedChannel = 1;
    g.LastTimeStamp = -1;
  }
  for (auto& p : FPersistInfo) p.PersistOldY.fill(-1);
  setMinimumSize(570, 284);
  setMaximumWidth(2144);
  resize(640, 340);
  FanzX = FPlot->MeasCount();
  if (session) FIntervalMs = std::max(1, static_cast<int>(session->GetIntervalMs()));
  FPlot->SetIntervalMs(FIntervalMs);
  SetGraphicMode(gmPhase);
  UpdateSession(1);
}

TGraphicChild::~TGraphicChild() = default;

std::string TGraphicChild::GraphicTag() const { return fmt::format("TGraphicChild[{}]", Tag()); }

TVEL_DataManagement* TGraphicChild::Dm(int b) const { return Base(b + 1).VelDataManagement.get(); }

int TGraphicChild::IntervalOf(int b) const {
  TSessionItem* s = b == 0 ? Session() : SecondSession();
  return s ? std::max(1, static_cast<int>(s->GetIntervalMs())) : 1;
}

// --- modes, scales, texts --------------------------------------------------------------------

void TGraphicChild::SetGraphicMode(TGraphicMode mode) {
  TGraphInfo& g = FGraphInfo[0];
  g.GraphicMode = mode;
  g.ScaleChannelCount = 1;
  g.SetUnitNames(mode);
  if (FLinCombs[0]) FLinCombs[0]->setVisible(mode != gmPhase && mode != gmSensor && Base(1).QZSession);
  FPlot->SetUnitsPerDiv(1, PlotUnitsPerDiv(mode, g.SelectedScale().UnitsPerDiv));
  g.UnitsPerDiv = g.SelectedScale().UnitsPerDiv;
  FPlot->SetENotation(1, mode == gmFreqRel);
  UpdateCaption();
  SetYStrings();
}

void TGraphicChild::SetGraphicModeRight(TGraphicMode mode) {
  TGraphInfo& g = FGraphInfo[1];
  g.GraphicMode = mode;
  g.SetUnitNames(mode);
  if (FLinCombs[1]) FLinCombs[1]->setVisible(mode != gmPhase && mode != gmSensor && Base(2).QZSession);
  FPlot->SetUnitsPerDiv(2, PlotUnitsPerDiv(mode, g.SelectedScale().UnitsPerDiv));
  g.UnitsPerDiv = g.SelectedScale().UnitsPerDiv;
  UpdateCaption();
  SetYStrings();
}

void TGraphicChild::SetIntervalMs(int ms) {
  LogIt(LogId(), fmt::format("{}.SetIntervalMs: {}", GraphicTag(), ms));
  FIntervalMs = std::max(1, ms);
  FPlot->SetIntervalMs(FIntervalMs);
}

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

void TGraphicChild::SetYStrings() {
  for (int b = 1; b <= (HasSecond() ? 2 : 1); ++b) {
    const TGraphInfo& g = FGraphInfo[static_cast<size_t>(b - 1)];
    const int k = std::clamp(g.SelectedChannel, 1, kGraphicScaleCount);
    const TScaleInfo& s = g.ScaleOf(k);
    const TQZ_Channels* grid = FChannels[b - 1];
    FPlot->SetUnitColor(b, grid && k <= QZ_MaxChannels ? grid->ChannelColor(k) : 0xC0C0C0);
    FPlot->SetUnitText(b, s.UnitName);
    FPlot->SetENotation(b, g.GraphicMode == gmFreqRel);
    FPlot->SetAbsNotation(b, g.GraphicMode == gmSensor, s.AvgValue);
    LogIt(LogId(), fmt::format("{}.SetYStrings({}): kanal={}, avg={}, Units={}", GraphicTag(), b, k, s.AvgValue,
                               s.UnitsPerDiv));
  }
}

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

void TGraphicChild::UpdateLabels() {
  const int b = FBaseIndex - 1;
  const TGraphInfo& g = FGraphInfo[static_cast<size_t>(b)];
  if (const TQZ_Channels* grid = FChannels[b]; grid && g.SelectedChannel <= QZ_MaxChannels)
    FLabel1->setStyleSheet(ColorStyle(grid->ChannelColor(g.SelectedChannel)));
  if (const TSessionItem* s = Base(b + 1).Session) FLabel2->setStyleSheet(ColorStyle(s->Color()));
}

std::string TGraphicChild::BaseCaption(int b) const {
  const TSessionBase& base = Base(b);
  if (!base.Session) return {};
  const bool averaging = base.QZSession && base.QZSession->IsModeAverage();
  return SessionTitle(base.Session) + " " +
         std::string(GraphicViewText(FGraphInfo[static_cast<size_t>(b - 1)].GraphicMode, averaging));
}

std::string TGraphicChild::ActiveSessionCaption() const { return BaseCaption(FBaseIndex); }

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

void TGraphicChild::UpdateOptions(int what) {
  if (what == 1) FPlot->SetFormatSettings(VELSettings().FormatSettingsWin());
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
  if (Base(b).QZSession) {
    FGraphInfo[static_cast<size_t>(b - 1)].SetCenterValue = true;
    FullRedraw();
  } else {
    DoCenter();
  }
}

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
  if (centre == sel.AvgDisplay && offset == sel.OffsetDiv) return;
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

void TGraphicChild::ClearPersistBuffer(int base, int channel) {
  ClearPersistIntern(base, channel);
  FullRedraw();
}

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
  FinternalCall = true;
  FPlot->ClearBitmap();
  FinternalCall = false;
  LogIt(LogId(), fmt::format("{}.ClearGraph END FDataX={}/{}, FPlotX={}/{}", GraphicTag(), FDataX[0], FDataX[1],
                             FPlotX[0], FPlotX[1]));
}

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

void TGraphicChild::PhaseDiffResetted() {
  LogIt(LogId(), GraphicTag() + ".PhaseDiffResetted");
  ClearPersistIntern(1, -1);
  ClearPersistIntern(2, -1);
  FPlot->ResetYOld();
}

void TGraphicChild::ChannelCount() {
  LogIt(LogId(), GraphicTag() + ".ChannelCount");
  CheckPersistBuffer(1);
}

void TGraphicChild::ChannelCount2nd() {
  LogIt(LogId(), GraphicTag() + ".ChannelCount2nd");
  CheckPersistBuffer(2);
}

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
    bases[static_cast<size_t>(b)].AnzData = timeX >= 0 ? std::max(0, dm->GetNewCount(timeX)) : 0;
  }
  if (!HasSecond()) return;
  TStartChecks checks;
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
    FCheckSerialNumbers = true;
    FSerialWaitTicks = 0;
    TMDIChild::UpdateSession(2);
    FColorPanel2->setStyleSheet(ColorStyle(value->Color()));
    FPlot->SetUnitsPerDiv(2, PlotUnitsPerDiv(FGraphInfo[1].GraphicMode, FGraphInfo[1].SelectedScale().UnitsPerDiv));
    FGraphInfo[1].UnitsPerDiv = FGraphInfo[1].SelectedScale().UnitsPerDiv;
  } else {
    FBaseIndex = 1;
  }
  FPlot->SetUseY2(value != nullptr);
  SetYStrings();
  UpdateCaption();
  UpdateLabels();
  FanzX = FPlot->MeasCount();
  LogIt(LogId(), fmt::format("{}.SetSecondSession FAnzX={}", GraphicTag(), FanzX));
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

void TGraphicChild::DrawBase(int b, int dataX, int read, int plotX, int drawn, bool mapped, bool setCenter) {
  if (drawn <= 0 || FanzX <= 0) return;
  TGraphInfo& g = FGraphInfo[static_cast<size_t>(b)];
  TPersistInfo& p = FPersistInfo[static_cast<size_t>(b)];
  const TQZ_Channels* grid = FChannels[b];
  const int len = std::min(drawn, FanzX);
  for (int k = 1; k <= kGraphicScaleCount; ++k) {
    const bool shown = ChannelShown(b, k);
    auto& image = p.PersistBuffer[static_cast<size_t>(k - 1)];
    if (!shown && !image) continue;
    ReadValues(b, k, dataX, read, FResultArray);
    const std::vector<double>* values = &FResultArray;
    if (mapped) {
      FResampler.MapValues(FResultArray, FMapped);
      values = &FMapped;
    }
    if (values->empty()) continue;
    const std::span<const double> v(values->data(), std::min<size_t>(values->size(), static_cast<size_t>(len)));
    TScaleInfo& s = g.ScaleOf(k);
    if (setCenter && std::isfinite(v.front())) s.CenterVal = v.front();
    if (image) {
      FPixels.resize(v.size());
      PersistPixels(g.GraphicMode, s, v, FPixels);
      p.PersistOldY[static_cast<size_t>(k - 1)] =
          WritePersistValues(*image, FPixels, k, FMitte, plotX, FanzX, p.PersistOldY[static_cast<size_t>(k - 1)]);
      const TQZ_ChannelData& data = k <= QZ_MaxChannels ? grid->Data() : FLinCombs[0]->Data();
      const int c = k <= QZ_MaxChannels ? k : k - QZ_MaxChannels;
      FPlot->DrawPersist(b + 1, *image, plotX, static_cast<int>(v.size()),
                         k == 1 ? data.GetChannelLightColor(c) : data.GetChannelDarkColor(c));
    }
    if (!shown) continue;
    FPixels.resize(v.size());
    TracePixels(g.GraphicMode, k, s, v, FPixels);
    const TColor color = k <= QZ_MaxChannels ? grid->ChannelColor(k) : FLinCombs[0]->ChannelColor(k - QZ_MaxChannels);
    FPlot->DrawMeasurement(b + 1, FPixels, plotX, k, color);
  }
}

void TGraphicChild::UpdateDisplay(const TMessageList*) {
  TVEL_DataManagement* dm1 = Dm(0);
  if (!dm1 || FinternalCall) return;
  // 1. Do both counters come from the same device?
  if (FCheckSerialNumbers && HasSecond() && Base(1).QZSession && Base(2).QZSession) {
    const uint32_t s1 = Base(1).QZSession->GetSerialNumber(), s2 = Base(2).QZSession->GetSerialNumber();
    const bool known = s1 != kNoSerial && s1 != 0xFFFFFFFF && s2 != kNoSerial && s2 != 0xFFFFFFFF;
    // Simulators, serial lines and files never tell their number: after a
    // while they count as different devices, which only need equal counts.
    if (known || ++FSerialWaitTicks > kSerialWaitTicks) {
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
      if (FDataX[0] == -1 && FDataX[1] == -1) return;
    }
  }
  // 4. Start of the first session at its last time stamp.
  if (FDataX[0] == -1) {
    FGraphInfo[0].LastTimeStamp = dm1->TimeStamp();
    FDataX[0] = dm1->TimeIndex() >= 0 ? dm1->TimeIndex() : dm1->LaufX();
    LogIt(LogId(), fmt::format("{}.UpdateDisplay Hauptsession FDataX={}", GraphicTag(), FDataX[0]));
  }
  // 5. What is new. A position the history no longer holds starts again.
  std::array<int, 2> n{dm1->GetNewCount(FDataX[0]), 0};
  if (n[0] < 0 || n[0] >= DM_RingSize) {
    FDataX[0] = -1;
    return;
  }
  TVEL_DataManagement* dm2 = Dm(1);
  if (dm2 && FDataX[1] >= 0) {
    n[1] = dm2->GetNewCount(FDataX[1]);
    if (n[1] < 0 || n[1] >= DM_RingSize) {
      FDataX = {-1, -1};
      return;
    }
  }
  if (n[0] == 0) {
    if (dm2) FGraphInfo[1].LastTimeStamp = dm2->TimeStamp();
    return;
  }
  // 6. The second session's share of the first session's columns.
  TResampleResult r;
  if (dm2 && FDataX[1] >= 0) r = FResampler.Resample(IntervalOf(0), IntervalOf(1), n[0], n[1], FDataX[1]);
  // 7.-9. Clear the new columns, then persist images and traces.
  const int len1 = std::min(n[0], FanzX);
  FPlot->ClearRange(FPlotX[0], len1);
  FPlot->AxesRange(FPlotX[0], len1);
  const bool center1 = FGraphInfo[0].SetCenterValue;
  DrawBase(0, FDataX[0], n[0], FPlotX[0], n[0], false, center1);
  if (dm2 && FDataX[1] >= 0 && r.D > 0) {
    const bool center2 = FGraphInfo[1].SetCenterValue;
    DrawBase(1, FDataX[1], r.Mapped ? n[1] : r.D, FPlotX[1], r.D, r.Mapped, center2);
    FGraphInfo[1].SetCenterValue = false;
  }
  FGraphInfo[0].SetCenterValue = false;
  FDataX[0] = TDataManagement::GetNextX(FDataX[0], n[0]);
  FPlotX[0] += n[0];
  if (FPlotX[0] >= FanzX) {
    FPlotX[0] %= FanzX;
    FGraphCleared = false;
  }
  FGraphInfo[0].LastTimeStamp = dm1->TimeStamp();
  if (dm2 && FDataX[1] >= 0) {
    FDataX[1] = TDataManagement::GetNextX(FDataX[1], r.C);
    FPlotX[1] = (FPlotX[1] + r.D) % FanzX;
    FGraphInfo[1].LastTimeStamp = dm2->TimeStamp();
  }
  // 10. Cursor, and one copy to the screen.
  FPlot->DrawCursor(FPlotX[0]);
  FPlot->DrawBitmap();
}

void TGraphicChild::FullRedraw() {
  if (FinternalCall) return;
  FinternalCall = true;
  FPlot->ClearBitmap();  // axes, then OnPlotRedraw draws the history
  FinternalCall = false;
}

void TGraphicChild::OnPlotRedraw() {
  // Only from the plot's own redraw, with a known position.
  TVEL_DataManagement* dm1 = Dm(0);
  FanzX = FPlot->MeasCount();
  if (!dm1 || FDataX[0] < 0 || FanzX <= 0) return;
  int count = FGraphCleared ? FPlotX[0] : FanzX;
  count = std::min(count, dm1->Count());
  if (count <= 0) return;
  const int dataX = TDataManagement::GetNextX(FDataX[0], -count);
  const int plotX = ((FPlotX[0] - count) % FanzX + FanzX) % FanzX;
  FPlot->ResetYOld();
  DrawBase(0, dataX, count, plotX, count, false, false);
  // The second session's history is drawn again where it is column for column.
  if (TVEL_DataManagement* dm2 = Dm(1); dm2 && FDataX[1] >= 0 && IntervalOf(0) == IntervalOf(1)) {
    const int count2 = std::min({FGraphCleared ? FPlotX[1] : FanzX, dm2->Count()});
    if (count2 > 0) {
      DrawBase(1, TDataManagement::GetNextX(FDataX[1], -count2), count2,
               ((FPlotX[1] - count2) % FanzX + FanzX) % FanzX, count2, false, false);
    }
  }
  FPlot->ResetYOld();
  FPlot->DrawCursor(FPlotX[0]);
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

void TGraphicChild::resizeEvent(QResizeEvent* event) {
  TMDIChild::resizeEvent(event);
  const int old = FanzX;
  FanzX = FPlot->MeasCount();
  if (old != FanzX) {
    LogIt(LogId(), fmt::format("{}.FormResize: alt FanzX={}, neu={}", GraphicTag(), old, FanzX));
    if (FanzX > 0 && NarrowPlotPositions(FPlotX[0], FPlotX[1], FanzX))
      LogIt(LogId(), fmt::format("{}.FormResize: Fenster wird schmaler -> neu PlotX={}", GraphicTag(), FPlotX[0]));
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
      if (diff != 1 && diff != 2 && diff != 5) diff = 2;
      s.SetRange(diff, faktor);
      const double avg = settings.GetValue(prefix + "AvgValue" + jj, s.AvgDisplay);
      const int offset = std::clamp(settings.GetValue(prefix + "OffsetDiv" + jj, int32_t{0}), -4, 4);
      s.SetCentre(std::isfinite(avg) ? avg : 0.0, offset, s.UnitsPerDiv);
    }
    g.SelectedChannel = std::clamp(settings.GetValue(prefix + "Selected" + i, int32_t{g.SelectedChannel}), 1,
                                   kGraphicScaleCount);
    if (Base(b).Session) {
      CheckPersistBuffer(b);
      LogIt(LogId(), fmt::format("{}.ReadSettings({}): Selected={}, UnitsPerDiv={}", GraphicTag(), b,
                                 g.SelectedChannel, g.SelectedScale().UnitsPerDiv));
      SetUnitsPerDiv(b, g.SelectedScale().UnitsPerDiv);
    }
  }
  SetYStrings();
  UpdateLabels();
}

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
}
