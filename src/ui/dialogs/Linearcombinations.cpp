/*
 * Modal dialog for a counter session's two linear combinations, with one tab page per combination.
 * Each page has an enabled box, a name and two single-row grids of kFactorsPerGrid factor cells.
 * InitData copies a setup into the widgets, formatting each factor with the current decimal
 * separator. OkBtnClick reads everything back into a copy and only replaces FData and accepts once
 * every factor parses. Cell editors come from TFactorDelegate. Its TFactorEdit filters keys
 * through FilterFactorKey and holds a reference to the dialog's FDecimalSeparator, so
 * SetDecimalSeparator only needs to rewrite the cell texts.
 */
#include "ui/dialogs/Linearcombinations.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "foundation/QZ_Utils.h"
#include "ui/dialogs/DialogParts.h"

namespace {

// Columns are 40 pixels, or wider where the font needs it for a factor like "-12.375".
constexpr int kMinColWidth = 40;
// Height of the one factor row. BuildPage also adds it to each grid's fixed height.
constexpr int kRowHeight = 22;

// The editor of a factor cell: keys outside a number are dropped with a
// beep, either decimal separator is typed as the window's own.
class TFactorEdit : public QLineEdit {
 public:
  // The separator is held by reference to the dialog's FDecimalSeparator, so a later
  // SetDecimalSeparator also changes what this editor inserts.
  TFactorEdit(QWidget* parent, const char& separator) : QLineEdit(parent), FSeparator(separator) {}

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    const QString t = e->text();
    // Control keys (backspace, Enter, Escape, Tab, shortcuts) keep their meaning.
    if (t.size() == 1 && t[0].unicode() >= 0x20 && t[0].unicode() != 0x7F) {
      const char16_t u = t[0].unicode();
      // Anything outside ASCII becomes 0 and is dropped with a beep below.
      const char typed = u < 0x80 ? static_cast<char>(u) : '\0';
      const char c = typed ? TFormLinearCombs::FilterFactorKey(typed, FSeparator) : '\0';
      if (c == '\0') {
        ::Beep();
        return;
      }
      // The filter changed the character, so the replacement is inserted instead. For example, ','
      // typed while the separator is '.' puts "." into the cell.
      if (c != typed) {
        insert(QString(QChar::fromLatin1(c)));
        return;
      }
    }
    // Allowed characters typed as they are, and all control keys, get the normal line-edit
    // handling.
    QLineEdit::keyPressEvent(e);
  }

 private:
  const char& FSeparator;
};

class TFactorDelegate : public QStyledItemDelegate {
 public:
  // Hands each new editor the same separator reference, taken from the dialog when the grid is
  // built.
  TFactorDelegate(const char& separator, QObject* parent) : QStyledItemDelegate(parent), FSeparator(separator) {}
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override {
    auto* e = new TFactorEdit(parent, FSeparator);
    e->setFrame(false);
    return e;
  }

 private:
  const char& FSeparator;
};

// Combination index 0 is named "LC_1", index 1 "LC_2".
QString DefaultName(int comb) { return QStringLiteral("LC_%1").arg(comb + 1); }

}  // namespace

TFormLinearCombs::TFormLinearCombs(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormLinearCombs"));
  setModal(true);
  // A placeholder title until the caller sets the real session letter.
  SetSessionChar('A');

  ColorPanel = NewColorStrip();
  FTabs = new QTabWidget;
  for (int comb = 0; comb < kCombs; ++comb) BuildPage(comb);
  auto* body = new QVBoxLayout;
  body->addWidget(FTabs);
  QVBoxLayout* top = StripAndBodyLayout(*this, ColorPanel, body);

  // Ok is not the default button, so Enter in a cell does not close the dialog.
  const TOkCancelRow buttons = OkCancelRow({.SideMargin = 8, .OkDefault = false});
  OkBtn = buttons.Ok;
  CancelBtn = buttons.Cancel;
  top->addLayout(buttons.Row);

  connect(OkBtn, &QPushButton::clicked, this, [this] { OkBtnClick(); });
  connect(CancelBtn, &QPushButton::clicked, this, [this] { reject(); });

  // Default names go into FData before InitData, so the widgets and Data() agree from the start.
  for (int comb = 0; comb < kCombs; ++comb) FData[static_cast<size_t>(comb)].Name = DefaultName(comb).toStdString();
  InitData(FData);
}

void TFormLinearCombs::BuildPage(int comb) {
  const auto c = static_cast<size_t>(comb);
  auto* page = new QWidget;
  auto* l = new QVBoxLayout(page);

  FEnabled[c] = new QCheckBox(QStringLiteral("Enabled"));
  FEnabled[c]->setObjectName(QStringLiteral("cbEnabled%1").arg(comb + 1));
  l->addWidget(FEnabled[c]);

  auto* nameRow = new QHBoxLayout;
  nameRow->addWidget(new QLabel(QStringLiteral("Name: ")));
  FNames[c] = new QLineEdit(DefaultName(comb));
  FNames[c]->setObjectName(QStringLiteral("EditName%1").arg(comb + 1));
  nameRow->addWidget(FNames[c], 1);
  l->addLayout(nameRow);

  l->addWidget(new QLabel(QStringLiteral("Factors:")));
  // For example, if "-12.375" measures 42 pixels, the column is 52 wide. If it measures 25, the
  // 40-pixel minimum applies.
  const int colWidth = std::max(kMinColWidth, fontMetrics().horizontalAdvance(QStringLiteral("-12.375")) + 10);
  for (int half = 0; half < 2; ++half) {
    auto* g = new TEditGrid(1, kFactorsPerGrid, kRowHeight);
    g->setObjectName(QStringLiteral("GridFactors%1_%2").arg(comb + 1).arg(half + 1));
    QStringList headers;
    // Half 0 is headed " Ch 1" to " Ch 12", half 1 " Ch 13" to " Ch 24".
    for (int k = 1; k <= kFactorsPerGrid; ++k) headers << QStringLiteral(" Ch %1").arg(half * kFactorsPerGrid + k);
    g->setHorizontalHeaderLabels(headers);
    g->horizontalHeader()->setDefaultSectionSize(colWidth);
    // The delegate is parented to the grid, which therefore deletes it.
    g->setItemDelegate(new TFactorDelegate(FDecimalSeparator, g));
    for (int k = 0; k < kFactorsPerGrid; ++k) {
      auto* item = new QTableWidgetItem;
      item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      g->setItem(0, k, item);
    }
    const int frame = 2 * g->frameWidth();
    // Fixed to exactly twelve columns, the header and one row, plus the frame on both sides, so no
    // scroll bars are needed.
    g->setFixedSize(kFactorsPerGrid * colWidth + frame, g->horizontalHeader()->sizeHint().height() + kRowHeight + frame);
    FGrids[c][static_cast<size_t>(half)] = g;
    l->addWidget(g);
  }
  l->addStretch(1);
  FTabs->addTab(page, QStringLiteral("LC %1").arg(comb + 1));
}

void TFormLinearCombs::SetSessionChar(char c) {
  setWindowTitle(QStringLiteral("[%1] Linear Combinations").arg(QChar::fromLatin1(c)));
}

void TFormLinearCombs::SetSessionColor(TColor c) { ColorPanel->SetColor(c); }

void TFormLinearCombs::SetDecimalSeparator(char c) {
  // Only '.' and ',' are taken. Any other character, or the current one, changes nothing.
  if ((c != '.' && c != ',') || c == FDecimalSeparator) return;
  const QChar from = QChar::fromLatin1(FDecimalSeparator);
  FDecimalSeparator = c;
  // What is shown (and typed so far) follows.
  for (auto& parts : FGrids)
    for (QTableWidget* g : parts)
      for (int k = 0; k < kFactorsPerGrid; ++k) {
        QTableWidgetItem* item = g->item(0, k);
        // Cell texts, including unconfirmed edits, follow the new separator. For example, "0.25"
        // becomes "0,25" on switching to ','.
        item->setText(item->text().replace(from, QChar::fromLatin1(c)));
      }
}

QTableWidget* TFormLinearCombs::GridFor(int comb, int channel) const {
  // Channels are 1-based. For example, channel 13 gives (13-1)/12 = 1, the second grid. Callers
  // take the column as (channel-1) % 12, which is column 0 here.
  return FGrids[static_cast<size_t>(comb)][static_cast<size_t>((channel - 1) / kFactorsPerGrid)];
}

void TFormLinearCombs::InitData(const std::array<TLinCombSetup, 2>& data) {
  // Stored first, so Data() returns this setup unchanged if the dialog is cancelled.
  FData = data;
  for (int comb = 0; comb < kCombs; ++comb) {
    const TLinCombSetup& d = data[static_cast<size_t>(comb)];
    FEnabled[static_cast<size_t>(comb)]->setChecked(d.Enabled);
    FNames[static_cast<size_t>(comb)]->setText(QString::fromStdString(d.Name));
    for (int ch = 1; ch <= QZ_MaxChannels; ++ch) {
      auto* g = static_cast<TEditGrid*>(GridFor(comb, ch));
      g->FinishEditing();
      const std::string text = FormatFactor(d.Mult[static_cast<size_t>(ch - 1)], FDecimalSeparator);
      g->item(0, (ch - 1) % kFactorsPerGrid)->setText(QString::fromStdString(text));
    }
  }
}

char TFormLinearCombs::FilterFactorKey(char typed, char decimalSeparator) {
  if (typed >= '0' && typed <= '9') return typed;
  switch (typed) {
    case '-':
    // Backspace and Enter pass, although TFactorEdit already hands control characters on before
    // calling this.
    case '\b':
    case '\r':
      return typed;
    case ',':
    case '.':
      return decimalSeparator;
    default:
      return '\0';
  }
}

std::string TFormLinearCombs::FormatFactor(double value, char decimalSeparator) {
  // The shortest text that reads back as the same value.
  std::string s = fmt::format("{}", value);
  std::replace(s.begin(), s.end(), '.', decimalSeparator);
  return s;
}

std::optional<double> TFormLinearCombs::ReadFactor(const std::string& text, char decimalSeparator) {
  std::string s = TrimText(text);
  // Turned back into '.', because std::from_chars reads only '.' as the decimal point, independent
  // of locale.
  std::replace(s.begin(), s.end(), decimalSeparator, '.');
  double v = 0;
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, v);
  // An empty text, a parse failure or trailing characters all give nothing. For example, "1.5x"
  // stops at 'x', ptr != end, so nothing is returned; " 1,5 " with ',' reads 1.5.
  if (s.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

void TFormLinearCombs::OkBtnClick() {
  // The edits go into a copy, so a refused factor leaves FData as it was.
  std::array<TLinCombSetup, 2> edited = FData;
  for (int comb = 0; comb < kCombs; ++comb) {
    TLinCombSetup& d = edited[static_cast<size_t>(comb)];
    d.Enabled = FEnabled[static_cast<size_t>(comb)]->isChecked();
    d.Name = FNames[static_cast<size_t>(comb)]->text().toStdString();
    for (int ch = 1; ch <= QZ_MaxChannels; ++ch) {
      auto* g = static_cast<TEditGrid*>(GridFor(comb, ch));
      g->FinishEditing();
      const int col = (ch - 1) % kFactorsPerGrid;
      const std::string text = g->item(0, col)->text().toStdString();
      const std::optional<double> v = ReadFactor(text, FDecimalSeparator);
      // The first unreadable factor, in combination then channel order, stops the whole read.
      if (!v) {
        // Nothing is taken over while a factor is unreadable: the user sees which one.
        ::Beep();
        // Its tab, cell and grid are brought forward so the user lands on the factor in question.
        FTabs->setCurrentIndex(comb);
        g->setCurrentCell(0, col);
        g->setFocus();
        ::ShowError(fmt::format("LC {}, Ch {}: \"{}\" is not a number", comb + 1, ch, text),
                    windowTitle().toStdString());
        return;
      }
      d.Mult[static_cast<size_t>(ch - 1)] = *v;
    }
  }
  // Only reached once every factor of both combinations has been read.
  FData = edited;
  accept();
}
