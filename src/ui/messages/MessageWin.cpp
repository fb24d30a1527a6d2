/*
 * Adapts the message list to a Qt table and shows it in the message window. TMessageModel passes
 * itself to TMessageRows::Sync as the sink, so each begin and end of an insert, removal or reset
 * becomes the matching Qt model call, and data() reads the row deque directly. TMessageChild owns
 * one model and a QTableView. On every UpdateDisplay it syncs the model, widens the text column
 * using only the rows that were added or changed, and then either scrolls to the bottom or
 * restores the earlier scroll position. A bottom bar carries the main window's clear and save
 * actions and starts hidden; the save file name and auto-save flag go through the settings.
 */
#include "ui/messages/MessageWin.h"
#include "ui/child/QtColors.h"

#include <QAction>
#include <QBrush>
#include <QColor>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>

#include "foundation/App_Settings.h"
#include "foundation/LogUnit.h"

namespace {


// mcCount is the number of columns, used by columnCount and as the last column of a change signal.
enum TMessageColumn { mcLetter = 0, mcTime = 1, mcText = 2, mcCount = 3 };

}  // namespace

TMessageModel::TMessageModel(QObject* parent, unsigned filter) : QAbstractTableModel(parent), FRows(filter) {}

void TMessageModel::RowsChanged(int first, int last) {
  // One signal spans every column of rows first..last, so the letter, time and text cells of a
  // changed row all repaint.
  emit dataChanged(index(first, 0), index(last, mcCount - 1));
}

int TMessageModel::rowCount(const QModelIndex& parent) const {
  // The table is flat: only the invisible root has rows.
  return parent.isValid() ? 0 : static_cast<int>(Rows().size());
}

int TMessageModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : mcCount; }

QVariant TMessageModel::data(const QModelIndex& index, int role) const {
  // An index beyond the current rows yields an empty QVariant instead of reading past the end of
  // the deque.
  if (!index.isValid() || index.row() >= static_cast<int>(Rows().size())) return {};
  const TMessageRow& r = Rows()[static_cast<size_t>(index.row())];
  const int col = index.column();
  switch (role) {
    case Qt::DisplayRole:
      // A date row leaves the letter cell blank; its date is in the Text column.
      if (col == mcLetter) return r.IsDate ? QString() : QString(QChar(r.Letter));
      if (col == mcTime) return QString::fromStdString(r.Time);
      if (col == mcText) return QString::fromStdString(r.Text);
      return {};
    case Qt::BackgroundRole:
      // The letter cell is painted in the session's colour, and the foreground below takes
      // ContrastTextColor of it so the letter stays readable.
      if (col == mcLetter && !r.IsDate) return QBrush(ToQColor(r.LetterColor));
      return {};
    case Qt::ForegroundRole:
      // Date rows keep the view's default text colour in every column.
      if (r.IsDate) return {};
      if (col == mcLetter) return QBrush(ToQColor(ContrastTextColor(r.LetterColor)));
      // For the time and text columns the colour follows the kind: red for errors, blue for
      // warnings and NSZ, black for the rest.
      switch (r.MsgType) {
        case mtError: return QBrush(Qt::red);
        case mtWarning:
        case mtNSZ: return QBrush(Qt::blue);
        default: return QBrush(Qt::black);
      }
    case Qt::TextAlignmentRole:
      if (col == mcLetter) return QVariant(Qt::AlignCenter);
      return QVariant(Qt::AlignLeft | Qt::AlignVCenter);
    default:
      return {};
  }
}

QVariant TMessageModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  if (section == mcTime) return QStringLiteral("Time");
  if (section == mcText) return QStringLiteral("Text");
  // The letter column has an empty caption.
  return QString();
}

TMessageChild::TMessageChild(TChildHost* host, int aTag, QAction* clearAction, QAction* saveAction,
                             QWidget* parent)
    : TMDIChild(host, aTag, nullptr, parent), FModel(new TMessageModel(this)), FView(new QTableView) {
  LogIt(LogId(), "TMessageChild.FormCreate");
  setObjectName(QString::fromStdString(fmt::format("MessageChild_{}", aTag)));
  QVBoxLayout* layout = CreateBody(false);

  FView->setModel(FModel);
  FView->setSelectionBehavior(QAbstractItemView::SelectRows);
  FView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  FView->setShowGrid(false);
  FView->setWordWrap(false);
  FView->verticalHeader()->hide();
  FView->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // All rows get the same fixed height: the font height plus 4 pixels.
  FView->verticalHeader()->setDefaultSectionSize(FView->fontMetrics().height() + 4);
  FView->horizontalHeader()->setHighlightSections(false);
  FView->horizontalHeader()->setStretchLastSection(true);
  FView->setColumnWidth(mcLetter, 18);
  FView->setColumnWidth(mcTime, 64);
  FView->setColumnWidth(mcText, 300);
  layout->addWidget(FView, 1);

  // The bar with the main window's message commands, shown while active.
  auto* bar = new QWidget;
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(4, 3, 4, 3);
  // A null action gets no button. setDefaultAction makes each button take its text and enabled
  // state from the action.
  for (QAction* a : {clearAction, saveAction}) {
    if (!a) continue;
    auto* b = new QToolButton;
    b->setDefaultAction(a);
    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    barLayout->addWidget(b);
  }
  barLayout->addStretch(1);
  layout->addWidget(bar);
  // The bar is hidden here; it is meant to show only while the window is active.
  FBottomPanel = bar;
  bar->hide();

  setMinimumWidth(350);
  resize(520, 260);
  SetChildTitle("Q+Z  VEL : Messages");
  SetLimit(100);
}

void TMessageChild::SetLimit(int n) {
  FLimit = n;
  LogIt(LogId(), fmt::format("TMessageChild.SetLimit={}", n));
}

void TMessageChild::UpdateDisplay(const TMessageList* messages) {
  if (!messages) return;
  QScrollBar* vs = FView->verticalScrollBar();
  // The position is read before Sync, because inserting and removing rows can move the scroll bar.
  const int oldPosition = vs->value();
  FModel->Sync(*messages);
  // The text column grows to the widest text; only new and changed rows can
  // be wider, and only a text that could be wider is measured.
  const QFontMetrics fm(FView->font());
  // maxWidth is the widest glyph, and UTF-8 text has at least as many bytes as characters. So
  // bytes * maxChar + 12 is an upper bound on the pixel width. Example with widest 300 and maxChar
  // 10: a 28-byte text gives 292, which is not above 300, and is skipped unmeasured; a 40-byte
  // text gives 412 and is measured with horizontalAdvance.
  const int maxChar = std::max(1, fm.maxWidth());
  // After a rebuild the start is 300 and every row is touched, so the column can shrink once the
  // widest texts are gone; otherwise the width only grows.
  int widest = FModel->Rebuilt() ? 300 : std::max(FTextWidth, 300);
  for (int row : FModel->Touched()) {
    const std::string& text = FModel->Rows()[static_cast<size_t>(row)].Text;
    if (static_cast<int>(text.size()) * maxChar + 12 <= widest) continue;
    widest = std::max(widest, fm.horizontalAdvance(QString::fromStdString(text)) + 12);
  }
  if (widest != FTextWidth) {
    FTextWidth = widest;
    // Stretching is turned off around setColumnWidth so the new width is applied to the last
    // section, then turned back on so that section still fills the spare space.
    FView->horizontalHeader()->setStretchLastSection(false);
    FView->setColumnWidth(mcText, widest);
    FView->horizontalHeader()->setStretchLastSection(true);
  }
  // WantsLastRow is true while the list holds any error, warning or NSZ message.
  if (messages->WantsLastRow())
    JumpToLastMessage();
  else
    vs->setValue(oldPosition);
}

void TMessageChild::JumpToLastMessage() { FView->scrollToBottom(); }

void TMessageChild::ReadSettings(TAppSettings& settings, const std::string& prefix) {
  TMDIChild::ReadSettings(settings, prefix);
  // An absent key gives an empty file name and auto-save off.
  FSaveFileName = settings.GetValue(prefix + "SaveFileName", std::string());
  FAutoSave = settings.GetValue(prefix + "AutoSave", false);
}

void TMessageChild::SaveSettings(TAppSettings& settings, const std::string& prefix) {
  TMDIChild::SaveSettings(settings, prefix);
  settings.SetValue(prefix + "SaveFileName", FSaveFileName);
  settings.SetValue(prefix + "AutoSave", FAutoSave);
}

void TMessageChild::SetInactiveChild() {
  LogIt(LogId(), fmt::format("TMessageChild[{}].SetInactiveChild", Tag()));
  TMDIChild::SetInactiveChild();
}
