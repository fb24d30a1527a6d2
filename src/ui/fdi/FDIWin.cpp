/*
 * Builds and runs the digital-input window: a client area holding four board panels and a bottom
 * bar with three commands and a two-lamp legend, which starts hidden. Resize events on the client
 * area and the bar, caught in eventFilter, re-place the panels (ArrangePanels) and re-flow the bar
 * (FitBottomBar). SetHorizontal changes orientation in a fixed order: each panel first, then the
 * minimum size, then the layout. A board's switched-off inputs live in its panel while the panel
 * is shown; FPanelData keeps them for hidden panels and for settings. UpdateSession writes them to
 * the session and takes its names back.
 */
#include "ui/fdi/FDIWin.h"

#include <QEvent>
#include <QBoxLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QToolButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>

#include "foundation/App_Settings.h"
#include "foundation/LogUnit.h"
#include "sessions/App_Sessions.h"
#include "sessions/VEL_DataManagement.h"
#include "sessions/VEL_Sessions.h"
#include "ui/fdi/QZ_Signals.h"

namespace {

// Side-by-side panels get no gap: ArrangePanels adds it only in the horizontal case.
constexpr int kPanelGap = 2;  // between stacked horizontal panels
constexpr int kInitialWidth = 600;

QToolButton* BarButton(const char* text, const char* name) {
  auto* b = new QToolButton;
  b->setText(QString::fromUtf8(text));
  b->setObjectName(QString::fromUtf8(name));
  b->setToolButtonStyle(Qt::ToolButtonTextOnly);
  return b;
}

// A lamp of the legend, painted as the panels paint theirs.
QLabel* LegendLamp(TSignalState state) {
  constexpr int kSize = 14;
  QPixmap pm(kSize, kSize);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  TSignalShape shape;
  shape.SetBounds(QRect(0, 0, kSize, kSize));
  shape.SetSignalState(state);
  shape.Paint(p);
  // Painting on the pixmap ends before the label takes it.
  p.end();
  auto* l = new QLabel;
  l->setPixmap(pm);
  return l;
}

}  // namespace

TFDIChild::TFDIChild(TChildHost* host, int tag, TSessionItem* session, QWidget* parent)
    : TMDIChild(host, tag, session, parent), FClientArea(new QWidget) {
  setObjectName(QString::fromStdString(fmt::format("FDIChild_{}", tag)));
  QVBoxLayout* layout = CreateBody(false);
  // The filter lets eventFilter re-place the panels whenever the client area is resized.
  FClientArea->installEventFilter(this);
  layout->addWidget(FClientArea, 1);

  // All four panels exist from the start, but only the first is visible until FDICount shows more.
  // Each panel calls ArrangePanels when its lamp layout needs a different size.
  for (int k = 1; k <= kBoards; ++k) {
    auto* p = new TFDIPanel(FClientArea);
    p->SetOnResizeNeeded([this] { ArrangePanels(); });
    if (k > 1) p->hide();
    FPanelArray[static_cast<size_t>(k - 1)] = p;
  }

  auto* bar = new QWidget;
  FBarLayout = new QBoxLayout(QBoxLayout::LeftToRight, bar);
  FBarLayout->setContentsMargins(4, 3, 4, 3);
  FBarButtons = new QWidget;
  auto* buttons = new QHBoxLayout(FBarButtons);
  buttons->setContentsMargins(0, 0, 0, 0);
  QToolButton* orientation = BarButton("Change Orientation", "OrientationButton");
  QToolButton* showMore = BarButton("Show More", "ShowMoreButton");
  QToolButton* clearAll = BarButton("Clear All", "ClearAllButton");
  connect(orientation, &QToolButton::clicked, this, [this] { ChangeOrientation(); });
  connect(showMore, &QToolButton::clicked, this, [this] { ToggleShowAllSignals(); });
  connect(clearAll, &QToolButton::clicked, this, [this] { ClearAll(); });
  FShowMoreButton = showMore;
  buttons->addWidget(orientation);
  buttons->addWidget(showMore);
  buttons->addWidget(clearAll);
  FBarLegend = new QWidget;
  auto* legend = new QHBoxLayout(FBarLegend);
  legend->setContentsMargins(0, 0, 0, 0);
  legend->addWidget(LegendLamp(ssHigh));
  legend->addWidget(new QLabel(QStringLiteral("input high")));
  legend->addSpacing(6);
  legend->addWidget(LegendLamp(ssLow));
  legend->addWidget(new QLabel(QStringLiteral("input low")));
  FBarLayout->addWidget(FBarButtons, 0, Qt::AlignLeft);
  FBarLayout->addStretch(1);
  FBarLayout->addWidget(FBarLegend, 0, Qt::AlignLeft);
  // Filtered so that each resize of the bar lets FitBottomBar choose between one row and two.
  bar->installEventFilter(this);
  layout->addWidget(bar);
  FBottomPanel = bar;
  bar->hide();

  // Our own copy: the masks come from this window's settings, not the session's.
  if (const TQZSessionItem* qz = Base(1).QZSession) {
    for (int k = 1; k <= kBoards; ++k) {
      FPanelData[static_cast<size_t>(k - 1)] = qz->FDINames(k);
      // Every input starts switched on until ReadSettings supplies this window's stored masks.
      FPanelData[static_cast<size_t>(k - 1)].InactiveSignals = 0;
    }
  }
  // Only panel 1 gets its data here; the others get theirs when FDICount first shows them.
  FPanelArray[0]->SetData(FPanelData[0]);
  FHorizontal = true;
  // The starting height is the minimum for one horizontal panel.
  resize(kInitialWidth, FDIWindowMinimum(true, 1).Height);
  FDICount();

  SetChildTitle(session ? SessionTitle(session) + " Digital Inputs" : "Digital Inputs");
  LogIt(LogId(), fmt::format("{}.CreateChild finished: {}", FDITag(), windowTitle().toStdString()));
}

std::string TFDIChild::FDITag() const { return fmt::format("TFDIChild[{}]", Tag()); }

TFDIPanel* TFDIChild::Panel(int k) const {
  // Any k outside 1..4 gives nullptr.
  return k >= 1 && k <= kBoards ? FPanelArray[static_cast<size_t>(k - 1)] : nullptr;
}

bool TFDIChild::PanelShown(int k) const {
  const TFDIPanel* p = Panel(k);
  return p && !p->isHidden();
}

const TFDIData& TFDIChild::PanelData(int k) const {
  // Out-of-range boards are clamped: k = 0 reads board 1 and k = 7 reads board 4.
  return FPanelData[static_cast<size_t>(std::clamp(k, 1, kBoards) - 1)];
}

int TFDIChild::ShownPanels() const {
  // Gives the highest shown index, never less than 1. Panel 1 counts even while hidden, because
  // ArrangePanels always places it.
  int n = 1;
  for (int k = 2; k <= kBoards; ++k)
    if (PanelShown(k)) n = k;
  return n;
}

uint32_t TFDIChild::BoardMask(int k) const {
  // A shown panel holds the live mask, changed by clicks. A hidden panel has only the stored copy.
  if (PanelShown(k)) return Panel(k)->SignalPanel()->InactiveSignals();
  return PanelData(k).InactiveSignals;
}

void TFDIChild::FDICount() {
  const TQZSessionItem* qz = Base(1).QZSession;
  // Without a counter session there are no boards, so UpdateDisplay touches no panel. A reported 6
  // becomes 4.
  FBoardCount = qz ? std::clamp(qz->TransmittedFDIs(), 0, kBoards) : 0;
  LogIt(LogId(), fmt::format("{}.FDICount={}", FDITag(), FBoardCount));
  // A board that stops reporting keeps its panel: its lamps still tell what it did.
  for (int k = 1; k <= FBoardCount; ++k) {
    TFDIPanel* p = Panel(k);
    // A panel that is already shown keeps its current data and mask.
    if (!p->isHidden()) continue;
    p->SetData(FPanelData[static_cast<size_t>(k - 1)]);
    p->show();
  }
  // The minimum size for the new panel count is set before the panels are placed.
  ApplyConstraints();
  ArrangePanels();
}

void TFDIChild::UpdateDisplay(const TMessageList* /*messages*/) {
  const auto& dm = Base(1).VelDataManagement;
  if (!dm) return;
  // Only the first FBoardCount panels are fed; a panel left shown above that count keeps its last
  // lamps.
  for (int k = 1; k <= FBoardCount; ++k) Panel(k)->SignalPanel()->SetSignalLevels(dm->GetFDI(k));
}

void TFDIChild::UpdateSession(int base) {
  if (const TSessionItem* s = base == 2 ? SecondSession() : Session())
    LogIt(LogId(), fmt::format("{}.UpdateSession({}):  Color={:06X}, Friendly={}", FDITag(), base, s->Color(),
                               s->FriendlyName()));
  // Only base 1 carries boards. For base 2 this method only logs and hands on to the base class.
  if (TQZSessionItem* qz = base == 1 ? Base(1).QZSession : nullptr) {
    for (int k = 1; k <= kBoards; ++k) {
      if (!PanelShown(k)) continue;
      TFDIData rec = qz->FDINames(k);
      // The panel's live mask goes into the session's record. The record is then read back, so the
      // panel shows exactly what the session now holds.
      rec.InactiveSignals = BoardMask(k);
      qz->SetFDINames(k, rec);
      FPanelData[static_cast<size_t>(k - 1)] = qz->FDINames(k);
      Panel(k)->SetData(FPanelData[static_cast<size_t>(k - 1)]);
    }
  }
  TMDIChild::UpdateSession(base);
}

void TFDIChild::SetInactiveChild() {
  LogIt(LogId(), FDITag() + ".SetInactiveChild");
  TMDIChild::SetInactiveChild();
}

void TFDIChild::ReadSettings(TAppSettings& settings, const std::string& prefix) {
  LogIt(LogId(), fmt::format("{}.ReadSettings({})", FDITag(), prefix));
  const bool horizontal = settings.GetValue(prefix + "Horizontal", true);
  for (int k = 1; k <= kBoards; ++k) {
    const uint32_t mask = settings.GetUValue(fmt::format("{}FDI{}_Inactive", prefix, k), uint32_t{0});
    FPanelData[static_cast<size_t>(k - 1)].InactiveSignals = mask;
    // Hidden panels get their mask later, through SetData(FPanelData) when FDICount shows them.
    if (PanelShown(k)) Panel(k)->SignalPanel()->SetInactiveSignals(mask);
  }
  // Before the base: its bounds are held to this orientation's limits.
  SetHorizontal(horizontal);
  TMDIChild::ReadSettings(settings, prefix);
}

void TFDIChild::SaveSettings(TAppSettings& settings, const std::string& prefix) {
  // The base class writes its keys first, then the orientation and the four masks.
  TMDIChild::SaveSettings(settings, prefix);
  settings.SetValue(prefix + "Horizontal", FHorizontal);
  for (int k = 1; k <= kBoards; ++k)
    settings.SetUValue(fmt::format("{}FDI{}_Inactive", prefix, k), BoardMask(k));
}

void TFDIChild::ChangeOrientation() {
  // The frame is kept and the client area is turned. Example: a 600×200 window with a 590×160
  // client area has a 10×40 frame; it becomes 170×630, raised to the new minimum where needed.
  const QSize client = FClientArea->size();
  const int frameWidth = width() - client.width();
  const int frameHeight = height() - client.height();
  SetHorizontal(!FHorizontal);
  // The lamps that ran across now run down: the client area turns with them.
  resize(std::max(client.height() + frameWidth, minimumWidth()),
         std::max(client.width() + frameHeight, minimumHeight()));
  ArrangePanels();
}

void TFDIChild::SetHorizontal(bool on) {
  FHorizontal = on;
  // Setting the panels first lets ApplyConstraints and ArrangePanels use their new cross sizes.
  for (TFDIPanel* p : FPanelArray) p->SetHorizontal(on);
  ApplyConstraints();
  ArrangePanels();
}

void TFDIChild::ToggleShowAllSignals() {
  FShowAllSignals = !FShowAllSignals;
  FShowMoreButton->setText(FShowAllSignals ? QStringLiteral("Show Less") : QStringLiteral("Show More"));
  for (TFDIPanel* p : FPanelArray) p->SignalPanel()->SetShowAllSignals(FShowAllSignals);
  ArrangePanels();
}

void TFDIChild::ClearAll() {
  for (int k = 1; k <= kBoards; ++k)
    if (PanelShown(k)) Panel(k)->SignalPanel()->ClearAll();
}

void TFDIChild::ApplyConstraints() {
  const TWindowMinimum m = FDIWindowMinimum(FHorizontal, ShownPanels());
  // The window is only ever grown here, never shrunk.
  setMinimumSize(m.Width, m.Height);
  if (width() < m.Width || height() < m.Height)
    resize(std::max(width(), m.Width), std::max(height(), m.Height));
}

void TFDIChild::ArrangePanels() {
  // A panel's resize-needed callback can arrive while panels are being placed; this flag turns
  // such a nested call into nothing.
  if (FInternalCall) return;
  FInternalCall = true;
  const QSize c = FClientArea->size();
  int at = 0;
  for (int k = 1; k <= kBoards; ++k) {
    TFDIPanel* p = Panel(k);
    if (k > 1 && p->isHidden()) continue;
    if (FHorizontal) {
      // Stacked: each panel gets the full width and the height its lamps need at that width. Side
      // by side: each panel gets the full height and the width it needs.
      const int h = p->CrossSizeFor(c.width());
      p->setGeometry(0, at, c.width(), h);
      at += h + kPanelGap;
    } else {
      const int w = p->CrossSizeFor(c.height());
      p->setGeometry(at, 0, w, c.height());
      at += w;
    }
    // A window not shown yet gets no resize events: lay the panel out now.
    if (!p->isVisible()) p->Realign();
  }
  FInternalCall = false;
}

void TFDIChild::FitBottomBar() {
  const QMargins m = FBarLayout->contentsMargins();
  const int oneRow = m.left() + FBarButtons->sizeHint().width() + FBarLayout->spacing() +
                     FBarLegend->sizeHint().width() + m.right();
  const auto direction = FBottomPanel->width() >= oneRow ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
  // The direction is changed only when it differs, which avoids a needless relayout.
  if (FBarLayout->direction() != direction) FBarLayout->setDirection(direction);
}

bool TFDIChild::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) {
    if (watched == FClientArea) ArrangePanels();
    if (watched == FBottomPanel) FitBottomBar();
  }
  // The filter never consumes an event; each one also goes on to the base class.
  return TMDIChild::eventFilter(watched, event);
}
