/*
 * Builds and refreshes the memory form: four groups (small, medium, large and all blocks), each
 * holding an allocated and a reserved box with current, minimum and maximum labels. Refresh calls
 * the stored reader once and walks all eight boxes. For each box it records whether the figure was
 * reported, passes reported bytes to the box's TMemoryValue, and lets Show repaint the labels. A
 * box's slot in FBoxes is group * 2, plus 1 for the reserved figure.
 */
#include "ui/dialogs/MemoryWin.h"

#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace {

// Indexed by TMemoryGroup order, so the titles, kGroupNames and the stats arrays must all list the
// groups in the same order.
constexpr const char* kGroupTitles[mgCount] = {" Small blocks: ", " Medium blocks: ", " Large blocks: ",
                                               " All blocks: "};
// Object names are built from these, for example "Small" + "Allocated" + "Current" gives
// "SmallAllocatedCurrent".
constexpr const char* kGroupNames[mgCount] = {"Small", "Medium", "Large", "All"};

// Current value after a decrease, after an increase; an extreme reached now.
const QColor kDecrease(0x00, 0xFF, 0x00);  // lime
const QColor kIncrease(0xFF, 0x00, 0x00);
const QColor kReached(0xFF, 0x00, 0x00);

// With a null colour the label takes its parent's text colour, not its own palette's, so a label
// coloured on one refresh goes back to normal on the next; every label passed here has a group box
// as parent.
void SetTextColor(QLabel* label, const QColor* color) {
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, color ? *color : label->parentWidget()->palette().color(QPalette::WindowText));
  label->setPalette(p);
}

}  // namespace

// The plain form reads the real allocator through ReadMemoryStats.
TMemoryForm::TMemoryForm(QWidget* parent) : TMemoryForm(ReadMemoryStats, parent) {}

// The figures are read once during construction, so the first minimum and maximum start from that
// reading.
TMemoryForm::TMemoryForm(TStatsReader reader, QWidget* parent) : QDialog(parent), FReader(std::move(reader)) {
  setObjectName(QStringLiteral("MemoryForm"));
  setWindowTitle(QStringLiteral("MemoryForm"));
  BuildWidgets();
  Refresh();
}

void TMemoryForm::BuildWidgets() {
  // A fixed-width font keeps the right-aligned digits in columns from one refresh to the next.
  const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  auto* layout = new QVBoxLayout(this);
  for (int g = 0; g < mgCount; ++g) {
    auto* group = new QGroupBox(QString::fromLatin1(kGroupTitles[g]), this);
    group->setObjectName(QStringLiteral("%1Group").arg(QLatin1String(kGroupNames[g])));
    auto* row = new QHBoxLayout(group);
    // Allocated is built first, so it sits left of Reserved; for example Large (g = 2) reserved
    // lands in FBoxes[5].
    for (bool reserved : {false, true}) {
      const QString figure = reserved ? QStringLiteral("Reserved") : QStringLiteral("Allocated");
      auto* box = new QGroupBox(reserved ? QStringLiteral(" Reserved: ") : QStringLiteral(" Allocated: "), group);
      auto* grid = new QGridLayout(box);
      TBox& b = FBoxes[Index(g, reserved)];
      const QString name = QLatin1String(kGroupNames[g]) + figure;
      b.Current = new QLabel(box);
      b.Min = new QLabel(box);
      b.Max = new QLabel(box);
      b.Current->setObjectName(name + QStringLiteral("Current"));
      b.Min->setObjectName(name + QStringLiteral("Min"));
      b.Max->setObjectName(name + QStringLiteral("Max"));
      for (QLabel* l : {b.Current, b.Min, b.Max}) {
        l->setFont(fixed);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // Room for "4294967296 = 4,096.00 MB" without the form jumping.
        l->setMinimumWidth(l->fontMetrics().horizontalAdvance(QString(26, QLatin1Char('0'))));
      }
      b.Current->setFrameShape(QFrame::StyledPanel);
      b.Current->setFrameShadow(QFrame::Sunken);
      // Current spans both columns of row 0, and Min and Max sit in column 1 of rows 1 and 2,
      // beside their captions; only column 1 stretches.
      grid->addWidget(b.Current, 0, 0, 1, 2);
      grid->addWidget(new QLabel(QStringLiteral("Min:"), box), 1, 0);
      grid->addWidget(b.Min, 1, 1);
      grid->addWidget(new QLabel(QStringLiteral("Max:"), box), 2, 0);
      grid->addWidget(b.Max, 2, 1);
      grid->setColumnStretch(1, 1);
      row->addWidget(box);
    }
    layout->addWidget(group);
  }
  auto* buttons = new QHBoxLayout;
  RefreshBtn = new QPushButton(QStringLiteral("Refresh"), this);
  RefreshBtn->setObjectName(QStringLiteral("RefreshBtn"));
  // As the default button, Refresh also answers Enter.
  RefreshBtn->setDefault(true);
  buttons->addStretch(1);
  buttons->addWidget(RefreshBtn);
  buttons->addStretch(1);
  layout->addLayout(buttons);
  // The dialog takes the layout's size and cannot be resized; together with the minimum label
  // widths, longer numbers do not change it.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  connect(RefreshBtn, &QPushButton::clicked, this, &TMemoryForm::Refresh);
}

void TMemoryForm::Refresh() {
  const TMemoryStats stats = FReader();
  for (int g = 0; g < mgCount; ++g) {
    for (bool reserved : {false, true}) {
      TBox& b = FBoxes[Index(g, reserved)];
      const TMemoryFigure& f = reserved ? stats.Reserved[g] : stats.Allocated[g];
      b.Reported = f.Reported;
      // An unreported figure leaves the stored value untouched, so its minimum and maximum survive
      // until the figure is reported again.
      if (f.Reported) b.Value.Update(f.Bytes);
      Show(b);
    }
  }
}

void TMemoryForm::Show(TBox& box) {
  // An unreported figure shows dashes in the default colour, whatever was shown before.
  if (!box.Reported) {
    box.Current->setText(QStringLiteral("not reported"));
    box.Min->setText(QStringLiteral("-"));
    box.Max->setText(QStringLiteral("-"));
    for (QLabel* l : {box.Current, box.Min, box.Max}) SetTextColor(l, nullptr);
    return;
  }
  const TMemoryValue& v = box.Value;
  box.Current->setText(QString::fromStdString(MemorySizeText(v.Current)));
  // A minimum or maximum of 0 is shown as "-", the same as no value at all.
  box.Min->setText(v.Min ? QString::fromStdString(MemorySizeText(v.Min)) : QStringLiteral("-"));
  box.Max->setText(v.Max ? QString::fromStdString(MemorySizeText(v.Max)) : QStringLiteral("-"));
  // A negative direction shows lime, a positive one red, and zero the default colour.
  SetTextColor(box.Current, v.Direction < 0 ? &kDecrease : v.Direction > 0 ? &kIncrease : nullptr);
  SetTextColor(box.Min, v.MinReached ? &kReached : nullptr);
  SetTextColor(box.Max, v.MaxReached ? &kReached : nullptr);
}
