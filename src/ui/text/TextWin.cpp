/*
 * Holds the painted table and the counter text window that fills it. TValueGrid draws a fixed
 * header row, a coloured number column and right-aligned value columns itself. FitFont records the
 * text lengths per column, and Refit picks a font size and scroll bars with FitTableFont, then
 * spreads spare width over the columns. TTextChild maps the shown text modes to columns, and
 * enabled channels and LinComb entries to rows. Each UpdateDisplay tick rebuilds the rows, and the
 * columns when FUpdateColumns is set, writes padded values and refits when FSizeChanged is set.
 * ShowChannelRows builds plain channel rows for other windows over the same grid.
 */
#include "ui/text/TextWin.h"
#include "ui/child/QtColors.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QMdiArea>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QRegion>
#include <QPainter>
#include <QScrollBar>
#include <QToolTip>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/App_Settings.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"
#include "foundation/VEL_Settings.h"
#include "sessions/App_Sessions.h"
#include "sessions/VEL_DataManagement.h"
#include "sessions/VEL_Sessions.h"
#include "ui/channels/QZ_Channels.h"

namespace {


constexpr TColor kFixedColor = 0xC0C0C0;  // header row and corner
constexpr TColor kGreyCell = 0x808080;    // a column the counter does not deliver
constexpr int kMargin = 3;
// Indexed by text mode 0 to 4 for logging only; SetTextMode prints "?" outside that range.
constexpr const char* kTextModeNames[] = {"tmPhase", "tmPhaseDiff", "tmFreqAbs", "tmFreqRel", "tmRawData"};

}  // namespace

// Read on each call, so a changed separator applies to the next value written.
char WindowDecimalSeparator() { return VELSettings().FormatSettingsWin().DecimalSeparator; }

// --- the painted table -----------------------------------------------------------------------

TValueGrid::TValueGrid(QWidget* parent) : QAbstractScrollArea(parent) {
  // Bars start off; Refit turns each one on only when the fit needs it.
  setFrameShape(QFrame::NoFrame);
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setMinimumSize(120, 40);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The vertical bar counts rows, not pixels: CellRect, HitTest and paintEvent multiply its value
  // by RowHeight.
  verticalScrollBar()->setSingleStep(1);  // in rows
  horizontalScrollBar()->setSingleStep(20);
  // paintEvent reads both bar values, so any scroll repaints the whole viewport.
  connect(verticalScrollBar(), &QScrollBar::valueChanged, viewport(), qOverload<>(&QWidget::update));
  connect(horizontalScrollBar(), &QScrollBar::valueChanged, viewport(), qOverload<>(&QWidget::update));
  FFontSize = 13;
  FNumberWidth = NumberColumnWidth(FFontSize);
  // One placeholder column 120 pixels wide, so ShowNoData has a cell for kNoData before SetColumns
  // runs.
  FHeaders = {std::string()};
  FGrey = {false};
  FWidths = {120};
  ShowNoData();
}

QFont TValueGrid::FontAt(int size) const {
  // A fixed-width font, so texts with equal character counts take equal width; sizes below 6
  // pixels are raised to 6.
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setPixelSize(std::max(6, size));
  return f;
}

// The header row height follows HeaderFontSize, the body rows follow the value font size.
int TValueGrid::HeaderHeight() const { return RowHeightFor(HeaderFontSize(FFontSize)); }
int TValueGrid::RowHeight() const { return RowHeightFor(FFontSize); }

void TValueGrid::ShowNoData() {
  // While FNoData is set SetCell drops every write; only SetRows leaves this state.
  FNoData = true;
  FRows = {TRowHead{"1", kFixedColor, false, {}}};
  FCells.assign(1, std::vector<std::string>(FHeaders.size()));
  if (!FHeaders.empty()) FCells[0][0] = kNoData;
}

void TValueGrid::SetRows(std::vector<TRowHead> rows) {
  FNoData = false;
  FRows = std::move(rows);
  // Every cell is cleared, so callers must write all values again after new rows.
  FCells.assign(FRows.size(), std::vector<std::string>(FHeaders.size()));
  UpdateScrollRanges();
  viewport()->update();
}

void TValueGrid::SetColumns(std::vector<std::string> headers, std::vector<bool> grey) {
  FHeaders = std::move(headers);
  FGrey = std::move(grey);
  // Missing grey flags default to false; widths return to 120 until the next Refit.
  FGrey.resize(FHeaders.size(), false);
  FWidths.assign(FHeaders.size(), 120);
  // In the no-data state kNoData is put back into the new first column instead of clearing it.
  if (FNoData)
    ShowNoData();
  else
    FCells.assign(FRows.size(), std::vector<std::string>(FHeaders.size()));
  viewport()->update();
}

void TValueGrid::SetCorner(const std::string& text) {
  if (text == FCorner) return;
  FCorner = text;
  viewport()->update();
}

void TValueGrid::SetCell(int row, int col, const std::string& text) {
  // Writes outside the table or during no-data are dropped silently; an unchanged text causes no
  // repaint.
  if (FNoData || row < 0 || col < 0 || row >= RowCount() || col >= ColumnCount()) return;
  std::string& cell = FCells[static_cast<size_t>(row)][static_cast<size_t>(col)];
  if (cell == text) return;
  // Only the cell is painted again, unless its old or new text runs past it.
  const bool spills = Spills(cell, col) || Spills(text, col);
  cell = text;
  if (spills) {
    // While FSpillSeen is set, paintEvent paints every cell of each row the region touches.
    FSpillSeen = true;
    viewport()->update();
  } else {
    viewport()->update(CellRect(row, col));
  }
}

QRect TValueGrid::CellRect(int row, int col) const {
  // Each column adds its width plus a one-pixel line: with FNumberWidth 30, widths {80, 60} and no
  // scroll, column 1 starts at 30 + 1 + 80 + 1 = 112.
  int x = -horizontalScrollBar()->value() + FNumberWidth + 1;
  for (int c = 0; c < col; ++c) x += FWidths[static_cast<size_t>(c)] + 1;
  const int y = HeaderHeight() + 1 + (row - verticalScrollBar()->value()) * RowHeight();
  return {x, y, FWidths[static_cast<size_t>(col)], RowHeight() - 1};
}

bool TValueGrid::Spills(const std::string& text, int col) const {
  if (text.empty()) return false;
  // Room inside both margins: a 120-pixel column leaves 114.
  const int room = FWidths[static_cast<size_t>(col)] - 2 * kMargin;
  const bool ascii = std::all_of(text.begin(), text.end(), [](char ch) { return ch >= 32 && ch < 127; });
  if (ascii) {
    // Numbers: as many characters as the widest one surely fit, measured once per size.
    if (FWidestCharSize != FFontSize) {
      const QFontMetrics fm(ValueFont());
      FWidestChar = 0;
      for (char ch = 32; ch < 127; ++ch) FWidestChar = std::max(FWidestChar, fm.horizontalAdvance(QLatin1Char(ch)));
      FWidestCharSize = FFontSize;
    }
    // Quick bound: with the widest printable glyph at 8 pixels, up to 14 characters surely fit in
    // 114 without measuring; longer or non-ASCII texts are measured exactly.
    if (static_cast<int>(text.size()) * FWidestChar <= room) return false;
  }
  return QFontMetrics(ValueFont()).horizontalAdvance(QString::fromStdString(text)) > room;
}

const std::string& TValueGrid::Cell(int row, int col) const {
  return FCells.at(static_cast<size_t>(row)).at(static_cast<size_t>(col));
}

int TValueGrid::ColumnWidth(int col) const {
  // Here column 0 is the number column, so value column c is ColumnWidth(c + 1), while FWidths and
  // CellRect index value columns from 0.
  if (col == 0) return FNumberWidth;
  return FWidths.at(static_cast<size_t>(col - 1));
}

int TValueGrid::ColumnWidthAt(int size, int c) const {
  // Sized for the longest text plus one character, measured as zeros: a longest text of 7 measures
  // "00000000" plus both margins.
  int chars = FMaxTextLength[static_cast<size_t>(c)] + 1;
  if (FNoData && c == 0) chars = std::max(chars, static_cast<int>(std::strlen(kNoData)) + 1);
  const QFontMetrics value(FontAt(size));
  const QFontMetrics header(FontAt(HeaderFontSize(size)));
  const int sampleWidth = value.horizontalAdvance(QString(chars, QLatin1Char('0'))) + 2 * kMargin;
  // Measured in the font the header row is painted with, margins included.
  const int captionWidth =
      header.horizontalAdvance(QString::fromStdString(FHeaders[static_cast<size_t>(c)])) + 2 * kMargin;
  // A header wider than its values sets the width.
  return std::max(sampleWidth, captionWidth);
}

int TValueGrid::FitFont(const std::vector<int>& maxTextLength) {
  // Lengths are padded with 0 to the column count; FFitted makes every later resize refit.
  FMaxTextLength = maxTextLength;
  FMaxTextLength.resize(FHeaders.size(), 0);
  FFitted = true;
  Refit();
  return FFontSize;
}

void TValueGrid::Refit() {
  // Changing the bar policies below can resize the viewport and reach resizeEvent and Refit again;
  // the flag stops that nested fit.
  if (FRefitting) return;
  FRefitting = true;
  FMaxTextLength.resize(FHeaders.size(), 0);
  const int cols = ColumnCount();
  auto textWidth = [&](int size) {
    int w = 0;
    for (int c = 0; c < cols; ++c) w += ColumnWidthAt(size, c);
    return w;
  };
  // The number column plus one line per value column and one more.
  auto reserved = [&](int size) { return NumberColumnWidth(size) + cols + 1; };
  // The whole widget is the room: the bars are the fit's to choose.
  const TTableRoom room{width(), height(), verticalScrollBar()->sizeHint().width(), RowCount()};
  FFit = FitTableFont(FFontSize, room, textWidth, reserved);
  FFontSize = FFit.FontSize;
  setVerticalScrollBarPolicy(FFit.VerticalBar ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(FFit.HorizontalBar ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  FNumberWidth = NumberColumnWidth(FFontSize);
  int used = FNumberWidth + cols + 1;
  for (int c = 0; c < cols; ++c) {
    FWidths[static_cast<size_t>(c)] = ColumnWidthAt(FFontSize, c);
    used += FWidths[static_cast<size_t>(c)];
  }
  // What is left beside the bar is spread evenly over the value columns.
  const int available = room.Width - (FFit.VerticalBar ? room.ScrollBar : 0);
  if (cols > 0 && available > used) {
    // Integer division: 60 spare pixels over 2 columns add 30 to each, and any remainder stays
    // unused.
    const int extra = (available - used) / cols;
    for (int c = 0; c < cols; ++c) FWidths[static_cast<size_t>(c)] += extra;
    used += extra * cols;
  }
  // The horizontal range is this width minus the viewport width.
  FContentWidth = used;
  UpdateScrollRanges();
  viewport()->update();
  FRefitting = false;
}

void TValueGrid::UpdateScrollRanges() {
  const int rh = std::max(1, RowHeight());
  // Rows that fit under the header, at least 1: a 200-pixel viewport, a header of 20 and rows of
  // 18 give 179 / 18 = 9, so 12 rows scroll from 0 to 3.
  const int visibleRows = std::max(1, (viewport()->height() - HeaderHeight() - 1) / rh);
  verticalScrollBar()->setRange(0, std::max(0, RowCount() - visibleRows));
  verticalScrollBar()->setPageStep(visibleRows);
  horizontalScrollBar()->setRange(0, std::max(0, FContentWidth - viewport()->width()));
  horizontalScrollBar()->setPageStep(std::max(1, viewport()->width()));
}

void TValueGrid::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  // Before the first FitFont the widths are placeholders, so only the ranges follow the size.
  if (FFitted)
    Refit();
  else
    UpdateScrollRanges();
}

bool TValueGrid::HitTest(const QPoint& p, int& row, int& col) const {
  const int hh = HeaderHeight(), rh = std::max(1, RowHeight());
  // Row -1 is the header row and col -1 the number column; both at -1 is the corner.
  row = p.y() < hh ? -1 : verticalScrollBar()->value() + (p.y() - hh) / rh;
  // Below the last row, or right of the last column, nothing is hit.
  if (row >= RowCount()) return false;
  const int px = p.x() + horizontalScrollBar()->value();
  int x = FNumberWidth;
  if (px < x) {
    col = -1;
    return true;
  }
  for (int c = 0; c < ColumnCount(); ++c) {
    x += FWidths[static_cast<size_t>(c)];
    if (px < x) {
      col = c;
      return true;
    }
  }
  return false;
}

void TValueGrid::mouseReleaseEvent(QMouseEvent* event) {
  int row = 0, col = 0;
  // Acts only on release of the left button; clicks on value cells do nothing.
  if (event->button() != Qt::LeftButton || !HitTest(event->position().toPoint(), row, col)) return;
  if (row < 0 && col < 0) {
    if (OnCornerClicked) OnCornerClicked();
  } else if (row < 0) {
    if (OnHeaderClicked) OnHeaderClicked(col);
  } else if (col < 0) {
    if (OnRowHeadClicked) OnRowHeadClicked(row);
  }
}

bool TValueGrid::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    int row = 0, col = 0;
    // A tooltip shows only over a row's number cell with a nonempty Hint; elsewhere an open one is
    // hidden, and the event is taken in both cases.
    if (HitTest(help->pos(), row, col) && row >= 0 && col < 0 && !FRows[static_cast<size_t>(row)].Hint.empty())
      QToolTip::showText(help->globalPos(), QString::fromStdString(FRows[static_cast<size_t>(row)].Hint), this);
    else
      QToolTip::hideText();
    return true;
  }
  return QAbstractScrollArea::viewportEvent(event);
}

void TValueGrid::paintEvent(QPaintEvent* event) {
  // Only what was asked for: changed cells come as their own rectangles.
  const QRegion& region = event->region();
  QPainter p(viewport());
  p.fillRect(viewport()->rect(), palette().color(QPalette::Base));
  const int hh = HeaderHeight(), rh = RowHeight();
  const QFont valueFont = ValueFont();
  const QFont headerFont = HeaderFont();
  const QColor lines(0xD0, 0xD0, 0xD0);
  // Scrolled: the columns move sideways, the rows under the fixed header row.
  const int left = -horizontalScrollBar()->value();
  const int first = verticalScrollBar()->value();
  // A cell the repaint does not reach is left as it is, unless texts run out of their cells.
  auto reached = [&](const QRect& r) { return FSpillSeen || region.intersects(r); };

  // Header row.
  if (region.intersects(QRect(0, 0, viewport()->width(), hh))) {
    // Header cells scroll sideways with the columns but never vertically; the corner shows
    // FCorner.
    p.setFont(headerFont);
    QRect corner(left, 0, FNumberWidth, hh);
    p.fillRect(corner, ToQColor(kFixedColor));
    p.setPen(ToQColor(ContrastTextColor(kFixedColor)));
    p.drawText(corner, Qt::AlignCenter, QString::fromStdString(FCorner));
    int x = left + FNumberWidth + 1;
    for (int c = 0; c < ColumnCount(); ++c) {
      const int w = FWidths[static_cast<size_t>(c)];
      QRect r(x, 0, w, hh);
      p.fillRect(r, ToQColor(kFixedColor));
      p.drawText(r.adjusted(kMargin, 0, -kMargin, 0), Qt::AlignRight | Qt::AlignVCenter,
                 QString::fromStdString(FHeaders[static_cast<size_t>(c)]));
      x += w + 1;
    }
  }

  // Rows: the number cell in the channel colour, then the values.
  p.setClipRect(0, hh + 1, viewport()->width(), std::max(0, viewport()->height() - hh - 1));
  for (int r = first; r < RowCount(); ++r) {
    const int y = hh + 1 + (r - first) * rh;
    // Rows past the viewport bottom end the loop, and rows outside the repaint region are skipped
    // whole.
    if (y >= viewport()->height()) break;
    if (!region.intersects(QRect(0, y, viewport()->width(), rh))) continue;
    const TRowHead& head = FRows[static_cast<size_t>(r)];
    QRect num(left, y, FNumberWidth, rh - 1);
    if (reached(num)) {
      const QColor headColor = ToQColor(head.Color);
      QFont small = valueFont;
      // Circle heads draw a disc on the base colour, with a margin of a tenth of the row height;
      // square heads fill the whole cell.
      if (head.Circle) {
        p.fillRect(num, palette().color(QPalette::Base));
        const int m = std::max(1, static_cast<int>(std::lround(0.1 * rh)));
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setBrush(headColor);
        p.setPen(Qt::NoPen);
        const int d = std::min(num.width(), num.height()) - 2 * m;
        p.drawEllipse(QRect(num.center().x() - d / 2, num.center().y() - d / 2, d, d));
        p.setRenderHint(QPainter::Antialiasing, false);
        // At font size 16 a circle label gets 8 pixels and a square one 12, kept between 6 and the
        // size minus 1.
        small.setPixelSize(std::max(6, std::min(FFontSize - 1, static_cast<int>(std::lround(0.5 * FFontSize)))));
      } else {
        p.fillRect(num, headColor);
        small.setPixelSize(std::max(6, std::min(FFontSize - 1, static_cast<int>(std::lround(0.75 * FFontSize)))));
      }
      p.setFont(small);
      p.setPen(ToQColor(ContrastTextColor(head.Color)));
      p.drawText(num, Qt::AlignCenter, QString::fromStdString(head.Label));
    }

    p.setFont(valueFont);
    int x = left + FNumberWidth + 1;
    for (int c = 0; c < ColumnCount(); ++c) {
      const int w = FWidths[static_cast<size_t>(c)];
      QRect cell(x, y, w, rh - 1);
      x += w + 1;
      if (!reached(cell)) continue;
      // Grey marks modes the counter does not deliver or, in the all-columns view, columns outside
      // the choice.
      const bool grey = FGrey[static_cast<size_t>(c)];
      p.fillRect(cell, grey ? ToQColor(kGreyCell) : QColor(Qt::white));
      p.setPen(grey ? ToQColor(ContrastTextColor(kGreyCell)) : QColor(Qt::black));
      p.drawText(cell.adjusted(kMargin, 0, -kMargin, 0), Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine,
                 QString::fromStdString(FCells[static_cast<size_t>(r)][static_cast<size_t>(c)]));
    }
    p.setPen(lines);
    // A line under each row, from the left edge to the end of the last column.
    p.drawLine(left, y + rh - 1, x, y + rh - 1);
  }
}

// --- the text window -------------------------------------------------------------------------

TTextChild::TTextChild(TChildHost* host, int tag, TSessionItem* session, QWidget* parent)
    : TMDIChild(host, tag, session, parent), FGrid(new TValueGrid), FGridPanel(new QWidget) {
  setObjectName(QString::fromStdString(fmt::format("TextChild_{}", tag)));
  // Data management of base session 1; without it most methods return early.
  FMy_DM = Base(1).VelDataManagement;
  QVBoxLayout* layout = CreateBody(true);
  layout->addWidget(FGrid, 1);

  auto* gridLayout = new QHBoxLayout(FGridPanel);
  gridLayout->setContentsMargins(3, 3, 3, 3);
  auto* channels = new TQZ_Channels;
  channels->SetOrientation(coHorizontal);
  channels->SetCellSize(14);
  auto* linCombs = new TQZ_LinCombs;
  linCombs->SetOrientation(coVertical);
  gridLayout->addWidget(channels, 1);
  gridLayout->addWidget(linCombs, 0);
  FChannels[0] = channels;
  FLinCombs[0] = linCombs;
  layout->addWidget(FGridPanel);
  FGridPanel->hide();
  // Toggling a channel or LinComb in the panel forces a rebuild of the rows.
  channels->SetOnChannelEnabled([this](TQZ_Channels*, int, bool) { RebuildRows(true); });
  linCombs->SetOnChannelEnabled([this](TQZ_Channels*, int, bool) { RebuildRows(true); });

  FGrid->OnCornerClicked = [this] { ToggleBottomPanel(); };
  FGrid->OnHeaderClicked = [this](int col) { HeaderClicked(col); };
  FGrid->OnRowHeadClicked = [this](int row) { RowHeadClicked(row); };

  setMinimumSize(220, 81);
  resize(420, 260);
  LogIt(LogId(), fmt::format("TTextChild[{}].CreateChild {}", tag, session ? session->FriendlyName() : ""));
  UpdateSession(1);
}

std::string TTextChild::TextTag() const { return fmt::format("TTextChild[{}]", Tag()); }

bool TTextChild::BottomShown() const { return FGridPanel->isVisible() || !FGridPanel->isHidden(); }

void TTextChild::SetTextMode(int mode) {
  // The columns are rebuilt at the next UpdateDisplay, the caption now.
  LogIt(LogId(), fmt::format("{}.SetTextMode: {}", TextTag(), mode >= 0 && mode <= 4 ? kTextModeNames[mode] : "?"));
  FColumns.SetOnly(mode);
  FUpdateColumns = true;
  UpdateCaption();
}

void TTextChild::SetColumnEnabled(uint32_t set) {
  FColumns.SetFromBytes(set);
  FUpdateColumns = true;
  UpdateCaption();
}

void TTextChild::ChannelEnable(int channel, bool value) {
  if (FChannels[0]) FChannels[0]->SetChannelEnabled(channel, value);
}

void TTextChild::DataReset() {
  LogIt(LogId(), TextTag() + ".DataReset");
  // The next UpdateDisplay rebuilds the columns, which also resets their text statistics.
  FUpdateColumns = true;
}

void TTextChild::ChannelCount() { RebuildRows(false); }

void TTextChild::UpdateCaption() {
  std::string view = "Data: ";
  for (int i : FColumns.Shown()) view += (FMy_DM ? FMy_DM->GetTextModeCaption(i) : std::string("-")) + " ";
  const std::string title = SessionTitle(Session()) + " " + view;
  LogIt(LogId(), fmt::format("{}.UpdateCaption={}", TextTag(), title));
  SetChildTitle(title);
  // A new caption can mean new columns, so both the columns and the fit are redone at the next
  // tick.
  FUpdateColumns = true;
  FSizeChanged = true;
}

void TTextChild::UpdateSession(int base) {
  if (const TSessionItem* s = Session())
    LogIt(LogId(), fmt::format("{}.UpdateSession:  Color={:08X}, Friendly={}", TextTag(), s->Color(), s->FriendlyName()));
  TMDIChild::UpdateSession(base);
  UpdateCaption();
  RebuildRows(true);
}

void TTextChild::UpdateOptions(int what) {
  // The window's decimal separator: every value is written again.
  if (what == 1) FUpdateColumns = true;
}

void TTextChild::SetColumnCount() {
  LogIt(LogId(), TextTag() + ".SetColumnCount");
  FColumnModes = FColumns.Shown();
  // All statistics are reset, so widths follow only the values written from the next tick on.
  for (TColumnStats& s : FStats) s.Reset();
  std::vector<std::string> headers;
  std::vector<bool> grey;
  for (int mode : FColumnModes) {
    std::string h = FMy_DM ? FMy_DM->GetTextModeCaption(mode) : std::string();
    const bool available = FMy_DM && FMy_DM->IsTextModeEnabled(mode);
    // Modes the data management does not enable get " (-)" after their caption and a grey column.
    if (!available) h += " (-)";
    headers.push_back(h);
    // In the all-columns view the columns outside the kept choice are grey too.
    grey.push_back(!available || !FColumns.Chosen(mode));
  }
  FGrid->SetColumns(headers, grey);
  FGrid->SetCorner(BottomShown() ? "-" : "+");
  LogIt(LogId(), fmt::format("{}.SetColumnCount={}", TextTag(), FColumnModes.size()));
  for (size_t c = 0; c < FColumnModes.size(); ++c)
    LogIt(LogId(), fmt::format("{}.SetColumnCount[{}->{}]: {}", TextTag(), FColumnModes[c] + 1, c + 1, headers[c]));
  FUpdateColumns = false;
  FSizeChanged = true;
  // New columns start empty: the rows are written again.
  FRowsInitialized = false;
}

void TTextChild::RebuildRows(bool force) {
  if (!FMy_DM) return;
  const int count = FMy_DM->ChannelCount();
  if (count < 1 || count > QZ_MaxChannels) return;
  if (FChannels[0]) FChannels[0]->SetMaxChannels(count);
  const TQZ_Channels* grid = FChannels[0];
  std::vector<TTextRow> rows = BuildTextRows(
      count, [grid](int k) { return !grid || grid->ChannelEnabled(k); },
      [this](int k) { return IsLinCombEnabled(1, k); });
  // An unchanged row list costs nothing unless forced or not yet built.
  if (!force && FRowsInitialized && rows == FRowList) return;
  FRowList = std::move(rows);
  std::vector<TValueGrid::TRowHead> heads;
  const TQZSessionItem* qz = Base(1).QZSession;
  for (const TTextRow& r : FRowList) {
    TValueGrid::TRowHead h;
    if (r.LinComb) {
      // LinComb rows get "L" and their number, a circle in the LinComb grid's colour and the
      // session's LinComb name as tooltip; 0xC0C0C0 stands in when a grid is missing.
      h.Label = fmt::format("L{}", r.Number);
      h.Circle = true;
      h.Color = FLinCombs[0] ? FLinCombs[0]->ChannelColor(r.Number) : 0xC0C0C0;
      h.Hint = qz ? qz->LinCombData().GetChannelName(r.Number) : std::string();
    } else {
      h.Label = std::to_string(r.Number);
      h.Color = grid ? grid->ChannelColor(r.Number) : 0xC0C0C0;
      h.Hint = grid ? grid->ChannelName(r.Number) : std::string();
    }
    heads.push_back(std::move(h));
  }
  FGrid->SetRows(std::move(heads));
  FRowsInitialized = true;
  FSizeChanged = true;
}

void TTextChild::UpdateDisplay(const TMessageList*) {
  if (!FMy_DM) return;
  RebuildRows(false);
  // Rows come first, then the columns when flagged, which clears FRowsInitialized, so the rows are
  // built again before any value is written.
  if (FUpdateColumns) SetColumnCount();
  if (!FRowsInitialized) RebuildRows(true);
  const char sep = WindowDecimalSeparator();
  for (size_t c = 0; c < FColumnModes.size(); ++c) {
    const int mode = FColumnModes[c];
    // Statistics are kept per mode, not per column position.
    TColumnStats& stats = FStats[static_cast<size_t>(mode)];
    // Returns how many plain channels FValues holds: channel k reads FValues[k - 1] only when k <=
    // n, otherwise its cell is cleared.
    const int n = FMy_DM->GetTextModeStrings(mode, FValues);
    FTexts.resize(FRowList.size());
    for (size_t r = 0; r < FRowList.size(); ++r) {
      const TTextRow& row = FRowList[r];
      std::string& text = FTexts[r];
      if (row.LinComb)
        text = WindowValueText(FMy_DM->GetTextModeLinComb(mode, row.Number), sep);
      else if (row.Number <= n)
        text = WindowValueText(FValues[static_cast<size_t>(row.Number - 1)], sep);
      else
        text.clear();
      if (!text.empty()) stats.Add(text);
    }
    // Padded once every text of the tick is counted, so the column lines up at once.
    for (size_t r = 0; r < FRowList.size(); ++r) {
      std::string& text = FTexts[r];
      // With Digits() 2 and DecimalsOf giving 0, two spaces are appended to the text.
      if (!text.empty()) text.append(static_cast<size_t>(stats.Digits() - DecimalsOf(text)), ' ');
      FGrid->SetCell(static_cast<int>(r), static_cast<int>(c), text);
    }
    // Any column whose statistics grew asks for one refit after all columns are written.
    if (stats.TakeGrown()) FSizeChanged = true;
  }
  if (FSizeChanged) DoSizeChanged();
}

void TTextChild::DoSizeChanged() {
  std::vector<int> lengths;
  for (int mode : FColumnModes) lengths.push_back(FStats[static_cast<size_t>(mode)].MaxTextLength());
  const int size = FGrid->FitFont(lengths);
  LogIt(LogId(), fmt::format("{}.DoSizeChanged CaptionFontSize={}", TextTag(), HeaderFontSize(size)));
  FSizeChanged = false;
}

void TTextChild::resizeEvent(QResizeEvent* event) {
  TMDIChild::resizeEvent(event);
  FSizeChanged = true;
}

void TTextChild::ToggleBottomPanel() {
  if (FGridPanel->isHidden()) {
    FColumns.ShowAll();
    FSaveClientWidth = width();
    FGridPanel->show();
    // Few columns chosen: the window grows so the others have room.
    if (static_cast<int>(FColumnModes.size()) * 2 <= TTextColumns::kColumns) {
      int target = 2 * FSaveClientWidth;
      if (QWidget* area = parentWidget()) target = std::min(target, area->width() - x());
      resize(std::max(target, FSaveClientWidth), height());
    }
  } else {
    FColumns.ShowChosen();
    FGridPanel->hide();
    // Closing returns to the chosen columns and to the width saved on opening.
    if (FSaveClientWidth > 0) resize(FSaveClientWidth, height());
  }
  UpdateCaption();
  SetColumnCount();
}

void TTextChild::HeaderClicked(int col) {
  if (col < 0 || col >= static_cast<int>(FColumnModes.size())) return;
  // A header click that FColumns refuses only beeps and changes nothing.
  if (!FColumns.HeaderClicked(FColumnModes[static_cast<size_t>(col)])) {
    ::Beep();
    return;
  }
  UpdateCaption();
  SetColumnCount();
}

void TTextChild::RowHeadClicked(int row) {
  if (row < 0 || row >= static_cast<int>(FRowList.size())) return;
  const TTextRow& r = FRowList[static_cast<size_t>(row)];
  // A LinComb row is switched off in the LinComb grid, a channel row in the channel grid.
  TQZ_Channels* grid = r.LinComb ? static_cast<TQZ_Channels*>(FLinCombs[0]) : FChannels[0];
  if (grid) grid->SetChannelEnabled(r.Number, false);
  RebuildRows(true);
}

void TTextChild::ReadSettings(TAppSettings& settings, const std::string& prefix) {
  TMDIChild::ReadSettings(settings, prefix);
  for (int i = 0; i < TTextColumns::kColumns; ++i)
    FColumns.SetEnabled(i, settings.GetValue(prefix + "Column_" + std::to_string(i + 1), FColumns.Enabled(i)));
  // Keys run from Column_1 up, each defaulting to the current state; if none is shown, column 0 is
  // enabled so the table keeps a column.
  if (FColumns.ShownCount() == 0) FColumns.SetEnabled(0, true);
  UpdateCaption();
  RebuildRows(true);
}

void TTextChild::SaveSettings(TAppSettings& settings, const std::string& prefix) {
  TMDIChild::SaveSettings(settings, prefix);
  for (int i = 0; i < TTextColumns::kColumns; ++i)
    settings.SetValue(prefix + "Column_" + std::to_string(i + 1), FColumns.Chosen(i));
}

void TTextChild::closeEvent(QCloseEvent* event) {
  // Dropping the data management makes later UpdateDisplay and RebuildRows calls return at once.
  FMy_DM.reset();
  TMDIChild::closeEvent(event);
}

// Builds plain channel rows, never LinComb rows, and returns true when forced or when the enabled
// channels changed; SetRows then clears all cells, so the caller must write them again.
bool ShowChannelRows(int count, TQZ_Channels& channels, TValueGrid& grid, std::vector<TTextRow>& rows, bool force) {
  channels.SetMaxChannels(count);
  std::vector<TTextRow> now = BuildTextRows(count, [&channels](int k) { return channels.ChannelEnabled(k); }, nullptr);
  if (!force && now == rows) return false;
  rows = std::move(now);
  std::vector<TValueGrid::TRowHead> heads;
  for (const TTextRow& r : rows)
    heads.push_back({std::to_string(r.Number), channels.ChannelColor(r.Number), false, channels.ChannelName(r.Number)});
  grid.SetRows(std::move(heads));
  return true;
}
