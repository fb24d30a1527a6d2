/*
 * Shows a session's stability statistics as a log-log plot or as a table. TStabPlot draws one
 * trace per channel into a cached QImage and renders it again only when the data, the noise-name
 * option or the size changes. TStabilityChild registers as a user of the session's stability
 * computation and polls it from UpdateDisplay once every kComputeTicks calls. When the
 * computation's version and then the table stamp differ, it passes the rows to the plot and fills
 * the QTableWidget. The combo box, the table button, the context menu and the settings all go
 * through SetKind, SetTableShown and SetShowNoise. Closing writes the table to a CSV file when
 * there is data, then releases the user registration.
 */
#include "ui/stability/StabilityWin.h"
#include "ui/child/QtColors.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QStackedWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>

#include "foundation/App_Settings.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"
#include "foundation/VEL_Settings.h"
#include "sessions/App_Sessions.h"
#include "sessions/VEL_DataManagement.h"
#include "sessions/VEL_Sessions.h"

namespace {

// Pens for the minor grid, the major grid, and the frame and label text.
constexpr QRgb kGridMajor = qRgb(0xC8, 0xC8, 0xC8);
constexpr QRgb kGridMinor = qRgb(0xE6, 0xE6, 0xE6);
constexpr QRgb kAxisText = qRgb(0x20, 0x20, 0x20);
// Traces side by side spread their bars over this many pixels each, so that
// equal channels do not hide one another.
constexpr int kTraceSpread = 3;

// Shorthand used throughout for converting std::string to QString.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// A light channel colour drawn on white gets a dark outline to stay visible.
bool IsLight(const QColor& c) { return 0.299 * c.red() + 0.587 * c.green() + 0.114 * c.blue() > 200; }

}  // namespace

// --- plot ----------------------------------------------------------------------------------

TStabPlot::TStabPlot(QWidget* parent) : QWidget(parent) {
  setMinimumSize(240, 160);
  // paintEvent covers the whole widget with the image, so Qt need not erase the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TStabPlot::SetData(std::vector<TStabTrace> traces, const std::string& statistic) {
  FTraces = std::move(traces);
  FStatistic = statistic;
  // The image is not rendered here; the next paintEvent renders it because it is dirty.
  FDirty = true;
  update();
}

void TStabPlot::SetShowNoise(bool value) {
  if (value == FShowNoise) return;
  FShowNoise = value;
  FDirty = true;
  update();
}

void TStabPlot::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // paintEvent also compares the image size, so a size change that arrives without this event
  // still renders again.
  FDirty = true;
}

void TStabPlot::paintEvent(QPaintEvent*) {
  // The cached image is reused while neither the data, the options nor the size has changed.
  if (FDirty || FImage.size() != size()) Render();
  QPainter p(this);
  p.drawImage(0, 0, FImage);
}

void TStabPlot::Render() {
  FDirty = false;
  // expandedTo keeps the image valid when the widget has zero size.
  FImage = QImage(size().expandedTo(QSize(1, 1)), QImage::Format_RGB32);
  FImage.fill(Qt::white);
  QPainter p(&FImage);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setFont(font());
  const QFontMetrics fm(font());
  const int lineH = fm.height();

  std::vector<TVEL_StabRow> rows;
  // These rows exist only to feed StabRangesFor, which reads nothing but the points, so slot and
  // samples stay 0.
  for (const TStabTrace& t : FTraces) rows.push_back({0, 0, t.Gaps, t.Points});
  const TStabRanges ranges = StabRangesFor(rows);
  const std::vector<TLogTick> xTicks = LogTicks(ranges.Tau, TLogLabels::Seconds);
  const std::vector<TLogTick> yTicks = LogTicks(ranges.Dev, TLogLabels::Plain);

  int yLabelW = 0;
  for (const TLogTick& t : yTicks)
    if (t.Major) yLabelW = std::max(yLabelW, fm.horizontalAdvance(Q(t.Label)));
  // StabRangesFor always returns at least one decade, so xTicks has at least two entries, and
  // back() is the last decade's labelled tick.
  const int lastXLabelW = fm.horizontalAdvance(Q(xTicks.back().Label));
  // The left margin fits the widest y label, and the right margin half the last x label, which is
  // centred on the frame's right edge. The top leaves one line for the statistic's name; the
  // bottom leaves two lines for the tick labels and the axis title.
  const int left = yLabelW + 10;
  const int right = width() - std::max(12, lastXLabelW / 2 + 4);
  const int top = lineH + 8;
  const int bottom = height() - 2 * lineH - 8;
  // When the plot area would be under 40 pixels either way, only the white image remains.
  if (right - left < 40 || bottom - top < 40) return;

  auto px = [&](double tau) { return ranges.Tau.Pixel(tau, left, right); };
  // bottom is passed as p0, so larger deviations are drawn higher.
  auto py = [&](double dev) { return ranges.Dev.Pixel(dev, bottom, top); };

  // Grid and tick labels.
  p.setPen(QPen(QColor(kGridMinor), 1, Qt::DotLine));
  for (const TLogTick& t : xTicks)
    if (!t.Major) p.drawLine(QPointF(px(t.Value), top), QPointF(px(t.Value), bottom));
  for (const TLogTick& t : yTicks)
    if (!t.Major) p.drawLine(QPointF(left, py(t.Value)), QPointF(right, py(t.Value)));
  p.setPen(QPen(QColor(kGridMajor), 1));
  for (const TLogTick& t : xTicks)
    if (t.Major) p.drawLine(QPointF(px(t.Value), top), QPointF(px(t.Value), bottom));
  for (const TLogTick& t : yTicks)
    if (t.Major) p.drawLine(QPointF(left, py(t.Value)), QPointF(right, py(t.Value)));
  p.setPen(QColor(kAxisText));
  p.drawRect(left, top, right - left, bottom - top);
  for (const TLogTick& t : xTicks) {
    if (!t.Major) continue;
    const QString s = Q(t.Label);
    const int w = fm.horizontalAdvance(s);
    // Each x label is centred under its tick.
    p.drawText(static_cast<int>(px(t.Value)) - w / 2, bottom + 4 + fm.ascent(), s);
  }
  for (const TLogTick& t : yTicks) {
    if (!t.Major) continue;
    const QString s = Q(t.Label);
    // Each y label is right-aligned 6 pixels left of the frame and roughly centred on its grid
    // line.
    p.drawText(left - 6 - fm.horizontalAdvance(s), static_cast<int>(py(t.Value)) + fm.ascent() / 2 - 1, s);
  }
  const QString xTitle = QStringLiteral("averaging time \u03C4");
  p.drawText((left + right - fm.horizontalAdvance(xTitle)) / 2, bottom + 4 + lineH + fm.ascent(), xTitle);
  p.drawText(left, 4 + fm.ascent(), Q(FStatistic + "(\u03C4)"));

  // With no traces, the default axes and frame are still drawn around the message.
  if (FTraces.empty()) {
    const QString s = QStringLiteral("no data yet");
    p.drawText((left + right - fm.horizontalAdvance(s)) / 2, (top + bottom) / 2, s);
    return;
  }

  // Traces: line, error bars, markers, optionally the noise names.
  p.setClipRect(left + 1, top + 1, right - left - 1, bottom - top - 1);
  const int n = static_cast<int>(FTraces.size());
  std::vector<QRect> placed;
  for (int i = 0; i < n; ++i) {
    const TStabTrace& t = FTraces[static_cast<size_t>(i)];
    const QColor color = ToQColor(t.Color);
    const QColor outline = IsLight(color) ? QColor(0x60, 0x60, 0x60) : color;
    // Example: with n = 3 the shifts are -3, 0 and +3 pixels; with n = 2 they are -1.5 and +1.5.
    const double shift = (i - (n - 1) / 2.0) * kTraceSpread;
    QPolygonF line;
    for (const TVEL_StabPoint& pt : t.Points)
      if (pt.Dev > 0) line << QPointF(px(pt.Tau) + shift, py(pt.Dev));
    p.setPen(QPen(color, 1));
    p.drawPolyline(line);
    for (const TVEL_StabPoint& pt : t.Points) {
      if (!(pt.Dev > 0)) continue;
      const double x = px(pt.Tau) + shift;
      // This uses the same fallback as StabRangesFor, so a bar never reaches past the axis it was
      // sized for.
      const double lo = pt.Lower > 0 ? pt.Lower : pt.Dev;
      const double hi = std::isfinite(pt.Upper) && pt.Upper > 0 ? pt.Upper : pt.Dev;
      const double y0 = py(lo), y1 = py(hi);
      p.setPen(QPen(outline, 1));
      p.drawLine(QPointF(x, y0), QPointF(x, y1));
      p.drawLine(QPointF(x - 3, y0), QPointF(x + 3, y0));
      p.drawLine(QPointF(x - 3, y1), QPointF(x + 3, y1));
      // The marker is a 5 by 5 square centred on the deviation.
      const QRectF mark(x - 2.5, py(pt.Dev) - 2.5, 5, 5);
      p.fillRect(mark, color);
      p.drawRect(mark);
      if (FShowNoise) {
        // Channels that lie on one another would write their names over each
        // other: a name goes where no other one stands yet.
        const QString s = Q(StabNoiseName(pt.Alpha));
        QRect r(static_cast<int>(x) + 4, static_cast<int>(y1) - 2 - fm.ascent(), fm.horizontalAdvance(s), fm.height());
        // A name normally sits above the bar's upper end; if it would reach the frame top, it
        // moves below the lower end.
        if (r.top() <= top) r.moveTop(static_cast<int>(y0) + 2);  // no room above the bar: below it
        // Unknown noise types give empty names and are never placed. placed collects names across
        // all traces, so on a clash the earlier trace keeps its name.
        if (!s.isEmpty() && std::none_of(placed.begin(), placed.end(), [&](const QRect& o) { return o.intersects(r); })) {
          placed.push_back(r);
          p.setPen(QColor(kAxisText));
          p.drawText(r.left(), r.top() + fm.ascent(), s);
        }
      }
    }
  }
  // Clipping is turned off so the legend can be drawn.
  p.setClipping(false);

  // Legend in the upper right corner: colour, name, gaps.
  int legendW = 0;
  std::vector<QString> texts;
  for (const TStabTrace& t : FTraces) {
    texts.push_back(Q(fmt::format("{}  gaps {}", t.Name, t.Gaps)));
    legendW = std::max(legendW, fm.horizontalAdvance(texts.back()));
  }
  legendW += 24;
  const int legendH = n * lineH + 6;
  const QRect box(right - legendW - 4, top + 4, legendW, legendH);
  // The legend is drawn only when it fits inside the frame both ways.
  if (box.left() > left && box.bottom() < bottom) {
    p.fillRect(box, Qt::white);
    p.setPen(QColor(kGridMajor));
    p.drawRect(box);
    for (int i = 0; i < n; ++i) {
      const int y = box.top() + 3 + i * lineH;
      const QColor color = ToQColor(FTraces[static_cast<size_t>(i)].Color);
      // The 12 by 10 swatch is centred vertically in its line.
      const QRect swatch(box.left() + 4, y + (lineH - 10) / 2, 12, 10);
      p.fillRect(swatch, color);
      p.setPen(IsLight(color) ? QColor(0x60, 0x60, 0x60) : color);
      p.drawRect(swatch);
      p.setPen(QColor(kAxisText));
      p.drawText(box.left() + 20, y + fm.ascent(), texts[static_cast<size_t>(i)]);
    }
  }
}

// --- window --------------------------------------------------------------------------------

TStabilityChild::TStabilityChild(TChildHost* host, int tag, TSessionItem* session, QWidget* parent)
    : TMDIChild(host, tag, session, parent),
      FStart(std::chrono::steady_clock::now()),
      FKindBox(new QComboBox),
      FTableButton(new QToolButton),
      FSaveButton(new QToolButton),
      FInfo(new QLabel),
      FStack(new QStackedWidget),
      FPlot(new TStabPlot),
      FTable(new QTableWidget) {
  setObjectName(QString::fromStdString(fmt::format("StabilityChild_{}", tag)));
  // Only base 1's data management is used; it is kept until the window closes.
  FMy_DM = Base(1).VelDataManagement;
  if (FMy_DM) {
    // AddUser is paired with RemoveUser in ReleaseUser. FUser ensures the release happens only
    // once, whether from closeEvent or the destructor.
    FMy_DM->Stability().AddUser();
    FUser = true;
  }

  QVBoxLayout* layout = CreateBody(true);
  auto* bar = new QWidget;
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(4, 2, 4, 2);
  for (TVEL_StabKind k : VEL_StabKinds()) FKindBox->addItem(QString::fromLatin1(VEL_StabKindName(k)));
  // The combo's index is taken as the kind's integer value; the handler maps an index back through
  // VEL_StabKinds.
  FKindBox->setCurrentIndex(static_cast<int>(FKind));
  FKindBox->setToolTip(QStringLiteral("Statistic"));
  connect(FKindBox, &QComboBox::currentIndexChanged, this, [this](int i) {
    // The range check skips the -1 that currentIndexChanged reports when there is no current item.
    if (i >= 0 && i < static_cast<int>(VEL_StabKinds().size())) SetKind(VEL_StabKinds()[static_cast<size_t>(i)]);
  });
  FTableButton->setText(QStringLiteral("Table"));
  FTableButton->setCheckable(true);
  // SetTableShown sets the button's state only when it differs, so this toggle does not loop.
  connect(FTableButton, &QToolButton::toggled, this, [this](bool on) { SetTableShown(on); });
  FSaveButton->setText(QStringLiteral("Save"));
  FSaveButton->setToolTip(QStringLiteral("Save stability table"));
  connect(FSaveButton, &QToolButton::clicked, this, [this] { SaveTable(); });
  row->addWidget(FKindBox);
  row->addWidget(FTableButton);
  row->addWidget(FSaveButton);
  row->addWidget(FInfo, 1);
  layout->addWidget(bar);

  FTable->setColumnCount(kStabTableColumns);
  QStringList captions;
  for (const std::string& c : StabTableCaptions()) captions << Q(c);
  FTable->setHorizontalHeaderLabels(captions);
  FTable->verticalHeader()->hide();
  FTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
  FTable->setSelectionMode(QAbstractItemView::ContiguousSelection);
  FTable->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  FTable->verticalHeader()->setDefaultSectionSize(QFontMetrics(FTable->font()).height() + 4);
  FStack->addWidget(FPlot);
  FStack->addWidget(FTable);
  layout->addWidget(FStack, 1);

  for (QWidget* w : {static_cast<QWidget*>(FPlot), static_cast<QWidget*>(FTable)}) {
    w->setContextMenuPolicy(Qt::CustomContextMenu);
    // The menu is built on every request, so its check marks show the current kind, view and noise
    // option.
    connect(w, &QWidget::customContextMenuRequested, this, [this](const QPoint&) {
      QMenu menu(this);
      QMenu* kinds = menu.addMenu(QStringLiteral("Statistic"));
      for (TVEL_StabKind k : VEL_StabKinds()) {
        QAction* a = kinds->addAction(QString::fromLatin1(VEL_StabKindName(k)), this, [this, k] { SetKind(k); });
        a->setCheckable(true);
        a->setChecked(k == FKind);
      }
      // A checkable action passes its new checked state to the slot.
      QAction* table = menu.addAction(QStringLiteral("Show table"), this, [this](bool on) { SetTableShown(on); });
      table->setCheckable(true);
      table->setChecked(TableShown());
      QAction* noise = menu.addAction(QStringLiteral("Show noise type in the plot"), this,
                                      [this](bool on) { FPlot->SetShowNoise(on); });
      noise->setCheckable(true);
      noise->setChecked(FPlot->ShowNoise());
      menu.addSeparator();
      menu.addAction(QStringLiteral("Save stability table"), this, [this] { SaveTable(); });
      menu.exec(QCursor::pos());
    });
  }

  setMinimumSize(320, 240);
  resize(560, 420);
  LogIt(LogId(), fmt::format("TStabilityChild[{}].CreateChild {}", tag, session ? session->FriendlyName() : ""));
  // Nothing has been shown yet here, so UpdateSession only sets the title; the first UpdateDisplay
  // does the first computation.
  UpdateSession(1);
}

TStabilityChild::~TStabilityChild() { ReleaseUser(); }

void TStabilityChild::ReleaseUser() {
  // FMy_DM is reset after release in closeEvent, so the destructor's call then only clears FUser.
  if (FUser && FMy_DM) FMy_DM->Stability().RemoveUser();
  FUser = false;
}

void TStabilityChild::UpdateSession(int base) {
  TMDIChild::UpdateSession(base);
  SetChildTitle(SessionTitle(Session()) + " Stability");
  // The channel colours may have changed.
  if (FMy_DM && FShownOnce) Refresh(true);
}

void TStabilityChild::UpdateOptions(int what) {
  // Only option 1 matters here: it is the window's decimal separator used in the table texts.
  if (what == 1 && FMy_DM && FShownOnce) Refresh(true);  // the window's decimal separator
}

void TStabilityChild::SetKind(TVEL_StabKind kind) {
  // The early return applies only after the first showing, so a SetKind before that, for example
  // from ReadSettings, still refreshes.
  if (kind == FKind && FShownOnce) return;
  FKind = kind;
  const int i = static_cast<int>(kind);
  if (FKindBox->currentIndex() != i) FKindBox->setCurrentIndex(i);  // comes back here, then returns
  if (FMy_DM) Refresh(true);
}

bool TStabilityChild::TableShown() const { return FStack->currentWidget() == FTable; }

void TStabilityChild::SetTableShown(bool value) {
  FStack->setCurrentWidget(value ? static_cast<QWidget*>(FTable) : FPlot);
  // This keeps the button in step when the change comes from the menu or the settings.
  if (FTableButton->isChecked() != value) FTableButton->setChecked(value);
}

void TStabilityChild::UpdateDisplay(const TMessageList*) {
  if (!FMy_DM) return;
  // The numbers move slowly: a reading every few ticks is enough.
  if (FShownOnce && ++FTicks < kComputeTicks) return;
  FTicks = 0;
  // Errors from the computation are logged and do not escape the display update.
  try {
    Refresh(false);
  } catch (const std::exception& e) {
    LogException(LogId(), fmt::format("TStabilityChild[{}].UpdateDisplay failed", Tag()), &e);
  }
}

void TStabilityChild::Refresh(bool force) {
  // Computing the bounds is the dear part: not while no line came.
  const uint64_t version = FMy_DM->Stability().Version();
  // Comparing versions is cheap, and an unchanged version skips fetching the table. force skips
  // this test and the stamp test below.
  if (!force && FShownOnce && version == FVersion) return;
  FVersion = version;
  const std::vector<TVEL_StabRow> rows = FMy_DM->Stability().Table(FKind);
  TStabTableStamp stamp = StabTableStampOf(rows);
  // A new version with the same slots, samples and gaps leaves the plot and table as they are.
  if (!force && FShownOnce && stamp == FStamp) return;
  FStamp = std::move(stamp);
  FShownOnce = true;
  ShowRows(rows);
}

TColor TStabilityChild::SlotColor(int slot) const {
  const TSessionBase& b = Base(1);
  if (!b.Session) return 0;
  // Slots below kChannels are the session's channels, whose colour index starts at 1. Higher slots
  // are the linear-combination channels of the QZ session, or 0 without one.
  if (slot < static_cast<int>(TVEL_SessionStability::kChannels)) return b.Session->ChannelData().GetChannelColor(slot + 1);
  return b.QZSession ? b.QZSession->LinCombData().GetChannelColor(slot - static_cast<int>(TVEL_SessionStability::kChannels) + 1)
                     : 0;
}

void TStabilityChild::ShowRows(const std::vector<TVEL_StabRow>& rows) {
  std::vector<TStabTrace> traces;
  for (const TVEL_StabRow& r : rows) traces.push_back({VEL_StabSlotName(r.Slot), SlotColor(r.Slot), r.Gaps, r.Points});
  FPlot->SetData(std::move(traces), VEL_StabKindName(FKind));

  const double tau0 = FMy_DM->Stability().Tau0();
  // The info text stays empty until tau0 is positive; "channel" takes an s for any count other
  // than 1.
  FInfo->setText(tau0 > 0 ? Q(fmt::format("  \u03C4\u2080 = {}, {} channel{}", TauText(tau0), rows.size(),
                                          rows.size() == 1 ? "" : "s"))
                          : QString());

  FLines = StabTableLines(rows, VELSettings().FormatSettingsWin().DecimalSeparator);
  // Columns are resized when the row count changed or, below, when a text grew.
  bool resize = FTable->rowCount() != static_cast<int>(FLines.size());
  FTable->setRowCount(static_cast<int>(FLines.size()));
  for (int r = 0; r < static_cast<int>(FLines.size()); ++r) {
    const TStabTableLine& line = FLines[static_cast<size_t>(r)];
    for (int c = 0; c < kStabTableColumns; ++c) {
      QTableWidgetItem* item = FTable->item(r, c);
      // Cells are created once and reused. Alignment is set only at creation: the channel and
      // noise columns (0 and 6) are centred and the rest right-aligned.
      if (!item) {
        item = new QTableWidgetItem;
        item->setTextAlignment(c == 0 || c == 6 ? Qt::AlignCenter : Qt::AlignRight | Qt::AlignVCenter);
        FTable->setItem(r, c, item);
      }
      const QString text = Q(StabTableCell(line, c));
      // FColumnChars holds the longest text seen per column in characters and only grows, so texts
      // that shrink do not trigger a resize.
      if (text.size() > FColumnChars[static_cast<size_t>(c)]) {
        FColumnChars[static_cast<size_t>(c)] = static_cast<int>(text.size());
        resize = true;
      }
      // Only texts that changed are written, sparing the table unneeded item updates.
      if (item->text() != text) item->setText(text);
      if (c == 0) {
        const TColor back = SlotColor(line.Slot);
        item->setBackground(ToQColor(back));
        item->setForeground(ToQColor(ContrastTextColor(back)));
      }
    }
  }
  // Measuring every cell is the dearest part: only when rows came or went or a text grew.
  if (resize) FTable->resizeColumnsToContents();
}

std::string TStabilityChild::TableFolder() const {
  // Where the log definitions put their files unless they name a folder of their own.
  if (TChildHost* host = Host()) return host->LogRootFolder();
  return VELSettings().LogRootFolder();
}

std::string TStabilityChild::SaveTable() {
  const TSessionItem* s = Session();
  if (!FMy_DM || !s) return std::string();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's struct instead of a shared static one.
  localtime_r(&now, &local);
  const std::filesystem::path path = std::filesystem::path(TableFolder()) / StabFileName(s->Letter(), local);
  // The elapsed time is counted from the window's creation on the steady clock.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - FStart).count();
  std::string error;
  // On failure the error is logged and shown, and the empty string returned tells the caller
  // nothing was written; success returns the path.
  if (!VEL_WriteStabFile(path.string(), elapsed, s->Letter(), FMy_DM->Stability(), error)) {
    LogError(LogId(), fmt::format("TStabilityChild[{}].SaveTable: {}", Tag(), error));
    ::ShowError("The stability table was not saved: " + error, "Stability");
    return std::string();
  }
  LogIt(LogId(), fmt::format("TStabilityChild[{}].SaveTable: {}", Tag(), path.string()));
  return path.string();
}

void TStabilityChild::ReadSettings(TAppSettings& settings, const std::string& prefix) {
  TMDIChild::ReadSettings(settings, prefix);
  // The current kind's name is the default; a name that VEL_StabKindFromName does not know leaves
  // the kind unchanged.
  if (const auto kind = VEL_StabKindFromName(settings.GetValue(prefix + "Statistic", VEL_StabKindName(FKind))))
    SetKind(*kind);
  SetTableShown(settings.GetValue(prefix + "ShowTable", TableShown()));
  FPlot->SetShowNoise(settings.GetValue(prefix + "ShowNoise", FPlot->ShowNoise()));
}

void TStabilityChild::SaveSettings(TAppSettings& settings, const std::string& prefix) {
  TMDIChild::SaveSettings(settings, prefix);
  settings.SetValue(prefix + "Statistic", std::string(VEL_StabKindName(FKind)));
  settings.SetValue(prefix + "ShowTable", TableShown());
  settings.SetValue(prefix + "ShowNoise", FPlot->ShowNoise());
}

void TStabilityChild::closeEvent(QCloseEvent* event) {
  // What was measured is kept: the table goes to a file before the window lets go.
  try {
    // The table is written only when the computation holds data. An exception is logged so the
    // close still goes on.
    if (FMy_DM && Session() && FMy_DM->Stability().HasData()) SaveTable();
  } catch (const std::exception& e) {
    LogException(LogId(), fmt::format("TStabilityChild[{}].FormClose failed", Tag()), &e);
  }
  TMDIChild::closeEvent(event);
  // The registration is released only if the close was accepted. After the reset, UpdateDisplay
  // returns at once, and a later ReleaseUser does nothing.
  if (event->isAccepted()) {
    ReleaseUser();
    FMy_DM.reset();
  }
}
