/*
 * Builds and runs the dialog that gives a session's channels their colours and names: a two-column
 * grid with one row per transmitted channel, painted by a private delegate, and a box of default
 * colours whose clicks are caught by an event filter. The dialog keeps its own copy of the channel
 * record in FData. InitChannels replaces that copy and rebuilds the rows, a click on a colour
 * writes straight into FData, and OkBtnClick alone copies the names from the grid back into it.
 * Rows are 1-based throughout, and row - 1 is passed wherever the grid itself is addressed. The
 * delegate reads SelectedRow and Data from the dialog on every paint, so SelectRow and
 * ColorClicked repaint the viewport after each change.
 */
#include "ui/dialogs/ChannelColorName.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "ui/channels/QZ_Channels.h"
#include "ui/child/QtColors.h"
#include "ui/dialogs/DialogParts.h"

namespace {

// The grid's fixed width and height are summed from these values, so they set the dialog's size:
// 12 rows of 22 pixels give 264 pixels, plus header and frame.
constexpr int kNumberWidth = 30;
constexpr int kNameWidth = 200;
constexpr int kRowHeight = 22;
constexpr int kVisibleRows = 12;
constexpr int kColorCellSize = 24;
constexpr TColor kWhite = 0xFFFFFF;
// Grid column indices: the read-only channel number is column 0 and the editable name is column 1.
enum { colNumber, colName };

// The rows as the dialog wants them: the selected one tinted, the number on
// a square of the channel's colour.
class TColorNameDelegate : public QStyledItemDelegate {
 public:
  // Holds a reference to the dialog rather than copies of its values, so each paint sees the
  // current selection and the current colours.
  TColorNameDelegate(const TFormChannelColorName& form, QObject* parent)
      : QStyledItemDelegate(parent), FForm(form) {}

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // The model row is 0-based and the form's rows are 1-based, so grid row 0 is channel 1.
    const int row = index.row() + 1;
    const QRect r = option.rect;
    const bool selected = row == FForm.SelectedRow();
    p->save();
    // The whole cell is filled in both columns, so the selected row is tinted across its full
    // width. The base class is never asked to paint, so the style's own selection highlight does
    // not appear.
    p->fillRect(r, ToQColor(selected ? TFormChannelColorName::kSelectedRowColor : kWhite));
    if (index.column() == colNumber) {
      // The coloured square is inset by a fifth of the cell height. For a 22-pixel row, d =
      // lround(4.4) = 4 and shift = lround(2.0) + 1 = 3, so the square starts 3 pixels in and is 4
      // pixels narrower and shorter than the cell.
      const int d = static_cast<int>(std::lround(r.height() * 0.2));
      const int shift = static_cast<int>(std::lround(d / 2.0)) + 1;
      const QRect square(r.left() + shift, r.top() + shift, r.width() - d, r.height() - d);
      const TColor c = FForm.Data().GetChannelColor(row);
      p->fillRect(square, ToQColor(c));
      QFont f = option.font;
      // The number is drawn at three quarters of the list font, rounded to a whole point size: 9
      // pt becomes round(6.75) = 7 pt.
      f.setPointSizeF(std::round(f.pointSizeF() * 0.75));
      p->setFont(f);
      // The pen colour is derived from the square's colour by ContrastTextColor, not taken from
      // the palette as it is for the name column.
      p->setPen(ToQColor(ContrastTextColor(c)));
      p->drawText(square, Qt::AlignCenter, index.data().toString());
    } else {
      p->setFont(option.font);
      p->setPen(option.palette.color(QPalette::Text));
      // Leaves 3 pixels on the left and 2 on the right. The name is elided with a trailing
      // ellipsis to that width, so it stays inside its cell.
      const QRect text = r.adjusted(3, 0, -2, 0);
      p->drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                  option.fontMetrics.elidedText(index.data().toString(), Qt::ElideRight, text.width()));
    }
    // Undoes the save above, so the fonts and pens set here do not carry over to the next cell
    // painted.
    p->restore();
  }

 private:
  const TFormChannelColorName& FForm;
};

}  // namespace

// Starts from the counter defaults and the title for session 'A', so the dialog works before any
// caller fills it. The InitChannels call at the end builds the rows from those defaults.
TFormChannelColorName::TFormChannelColorName(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormChannelColorName"));
  setModal(true);
  SetSessionChar('A');
  FData.InitDefaults(ckCounter);

  ColorPanel = NewColorStrip();
  auto* body = new QHBoxLayout;
  StripAndBodyLayout(*this, ColorPanel, body);

  // Starts with no rows; InitChannels sets the row count from FTransmittedChannels.
  Grid = new TEditGrid(0, 2, kRowHeight);
  Grid->setObjectName(QStringLiteral("Grid"));
  Grid->setHorizontalHeaderLabels({QStringLiteral("Ch"), QStringLiteral("Name")});
  Grid->setColumnWidth(colNumber, kNumberWidth);
  Grid->setColumnWidth(colName, kNameWidth);
  // The scroll bar is always shown, so its width can be reserved in the fixed width below whatever
  // the row count.
  Grid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Grid->setItemDelegate(new TColorNameDelegate(*this, Grid));
  {
    // frameWidth is one side only, hence twice it for the width and the height.
    const int frame = 2 * Grid->frameWidth();
    Grid->setFixedWidth(kNumberWidth + kNameWidth + frame + Grid->verticalScrollBar()->sizeHint().width());
    // The height fits exactly the header and kVisibleRows rows; more channels than that scroll.
    Grid->setFixedHeight(Grid->horizontalHeader()->sizeHint().height() + kVisibleRows * kRowHeight + frame);
  }
  body->addWidget(Grid);

  auto* right = new QVBoxLayout;
  LabelColor = new QLabel;
  LabelColor->setObjectName(QStringLiteral("LabelColor"));
  right->addWidget(LabelColor);
  ColorBox = new TQZ_Channels;
  ColorBox->setObjectName(QStringLiteral("ColorBox"));
  {
    // The default colours without names, so that no hint pretends a channel.
    TQZ_ChannelData palette;
    palette.InitDefaults(ckCounter);
    // This palette copy enables every channel, independent of the flags of the record being
    // edited.
    palette.FChannelEnabled.fill(true);
    for (std::string& name : palette.FChannelNames) name.clear();
    ColorBox->InitChannels(palette);
  }
  // The box's own click handling is switched off. Clicks on it are taken by eventFilter instead,
  // which is why the filter is installed on the box.
  ColorBox->SetMouseClickAction(mcaNone);
  ColorBox->SetCellSize(kColorCellSize);
  ColorBox->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  ColorBox->installEventFilter(this);
  right->addWidget(ColorBox, 0, Qt::AlignLeft);
  right->addStretch(1);
  OkBtn = NamedButton(QStringLiteral("Ok"), QStringLiteral("OkBtn"));
  right->addWidget(OkBtn, 0, Qt::AlignRight);
  body->addLayout(right);

  connect(OkBtn, &QPushButton::clicked, this, [this] { OkBtnClick(); });
  // row is -1 while no cell is current, for example during a row-count change, and is ignored
  // then.
  connect(Grid, &QTableWidget::currentCellChanged, this, [this](int row, int, int, int) {
    if (row >= 0) SelectRow(row + 1);
  });
  InitChannels(FData);
}

void TFormChannelColorName::SetTransmittedChannels(int n) {
  // Clamped to 1..QZ_MaxChannels, so a zero or negative count still leaves one row. It takes
  // effect only at the next InitChannels.
  FTransmittedChannels = std::clamp(n, 1, QZ_MaxChannels);
}

void TFormChannelColorName::SetSessionChar(char c) {
  setWindowTitle(QStringLiteral("[%1] Channel Color and Name").arg(QChar::fromLatin1(c)));
}

void TFormChannelColorName::SetSessionColor(TColor c) { ColorPanel->SetColor(c); }

void TFormChannelColorName::InitChannels(const TQZ_ChannelData& data) {
  // Ends any open edit before the items it belongs to are replaced.
  static_cast<TEditGrid*>(Grid)->FinishEditing(false);
  FData = data;
  // Only the first FTransmittedChannels channels get rows; the rest of the record stays in FData
  // unchanged.
  Grid->setRowCount(FTransmittedChannels);
  for (int r = 1; r <= FTransmittedChannels; ++r) {
    auto* number = new QTableWidgetItem(QString::number(r));
    number->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    Grid->setItem(r - 1, colNumber, number);
    auto* name = new QTableWidgetItem(QString::fromStdString(FData.GetChannelName(r)));
    name->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable);
    Grid->setItem(r - 1, colName, name);
  }
  // SelectRow(1) is still called explicitly below, because currentCellChanged does not fire when
  // (0, colName) was already the current cell.
  Grid->setCurrentCell(0, colName);
  Grid->scrollToTop();
  SelectRow(1);
  // Reset on every fill; only OkBtnClick sets it again.
  FChannelNameChanged = false;
}

void TFormChannelColorName::SelectRow(int row) {
  FGridSelectedRow = row;
  LabelColor->setText(QStringLiteral("Select color for channel %1").arg(row));
  ColorBox->SetSelectedChannel(row);
  // Repaints so the delegate draws the tint on the new row.
  Grid->viewport()->update();
}

void TFormChannelColorName::ColorClicked(int cell) {
  // The colour reaches FData at once, not on Ok; the repaint shows it on the row's number square.
  FData.SetChannelColor(FGridSelectedRow, ColorBox->ChannelColor(cell));
  Grid->viewport()->update();
}

void TFormChannelColorName::OkBtnClick() {
  // Commits an open editor into its item first, so a name still being typed when Ok is clicked is
  // kept.
  static_cast<TEditGrid*>(Grid)->FinishEditing(true);
  // Each name is compared with the record before it is overwritten, so the flag is true if at
  // least one name differs. Channels without a row keep their names.
  for (int r = 1; r <= Grid->rowCount(); ++r) {
    const std::string name = Grid->item(r - 1, colName)->text().toStdString();
    if (name != FData.GetChannelName(r)) FChannelNameChanged = true;
    FData.SetChannelName(r, name);
  }
  accept();
}

bool TFormChannelColorName::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ColorBox && event->type() == QEvent::MouseButtonRelease) {
    const auto* e = static_cast<QMouseEvent*>(event);
    if (e->button() == Qt::LeftButton) {
      const QPoint cell = ColorBox->CellAt(e->position().toPoint());
      const int i = cell.x() >= 0 ? ColorBox->GetIndex(cell.x(), cell.y()) : 0;
      // Outside any cell the index falls back to 0. The colour is taken only when the layout shows
      // channel i.
      if (ColorBox->Layout().ShownChannel(i)) ColorClicked(i);
    }
  }
  // The event is always passed on and never swallowed here.
  return QDialog::eventFilter(watched, event);
}
