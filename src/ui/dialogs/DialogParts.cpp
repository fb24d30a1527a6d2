/*
 * Builds the pieces the dialogs share: a strip painted in a session's colour, and outer layouts
 * that put the strip flush at the top with a margined body below. It also provides Ok/Cancel and
 * All/None/Ok rows, an in-place editing grid and session combos. A dialog usually makes a strip
 * with NewColorStrip, hands it to one of the layout builders, fills the returned body and ends
 * with a button row. Widgets and layouts are made with new and belong to whatever widget or layout
 * they are added to. ListSessions and ListedSession work as a pair: the combo's indexes are
 * positions in the list given to ListSessions, so ListedSession must be given that same list.
 */
#include "ui/dialogs/DialogParts.h"

#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QVBoxLayout>

#include "foundation/QZ_Utils.h"
#include "sessions/App_Sessions.h"
#include "ui/channels/QZ_Channels.h"
#include "ui/child/QtColors.h"

TColorStrip::TColorStrip(QWidget* parent) : QWidget(parent) {
  // The height is fixed and the width expands, so the strip spans whatever width the layout gives
  // it.
  setFixedHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void TColorStrip::SetColor(TColor color) {
  FHasColor = true;
  FColor = color;
  update();
}

void TColorStrip::ClearColor() {
  FHasColor = false;
  update();
}

void TColorStrip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Without a colour it paints the palette's button colour, so an unset strip blends with the
  // dialog.
  p.fillRect(rect(), FHasColor ? ToQColor(FColor) : palette().color(QPalette::Button));
}

QString ElidedForEdit(const QString& text, const QLineEdit& edit) {
  // The room inside the frame, less a few pixels of text margin.
  QStyleOptionFrame option;
  option.initFrom(&edit);
  const QRect inner = edit.style()->subElementRect(QStyle::SE_LineEditContents, &option, &edit);
  // Six pixels are kept back for the text margin; a style that returns no valid contents rect
  // falls back to the whole edit width. With an inner width of 200 the text is elided to 194
  // pixels.
  const int width = (inner.isValid() ? inner.width() : edit.width()) - 6;
  // If the margin leaves no positive width, as in a very narrow edit, the full edit width is used
  // instead.
  return edit.fontMetrics().elidedText(text, Qt::ElideMiddle, width > 0 ? width : edit.width());
}

void RefuseInvalidPath(QLineEdit& edit, const std::string& folder) {
  ::Beep();
  ::ShowError("Invalid path " + folder, "");
  // Focus goes back to the edit so the user can correct the path at once.
  edit.setFocus();
}

TColorStrip* NewColorStrip(const QString& name) {
  auto* strip = new TColorStrip;
  strip->setObjectName(name);
  return strip;
}

void ShowSessionColor(TColorStrip& strip, const TSessionItem* session) {
  if (session != nullptr)
    strip.SetColor(session->Color());
  else
    strip.ClearColor();
}

namespace {

// Zero margins let the strip touch the dialog's edges. SetFixedSize sizes the dialog to the
// layout's size hint and stops the user from resizing it.
QVBoxLayout* FlushLayout(QWidget& dialog) {
  auto* outer = new QVBoxLayout(&dialog);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->setSizeConstraint(QLayout::SetFixedSize);
  return outer;
}

QVBoxLayout* AddBody(QVBoxLayout& outer) {
  auto* body = new QVBoxLayout;
  body->setContentsMargins(11, 9, 11, 11);
  outer.addLayout(body);
  return body;
}

}  // namespace

QVBoxLayout* BodyBelowStrip(QWidget& dialog, TColorStrip* strip) {
  QVBoxLayout* outer = FlushLayout(dialog);
  outer->addWidget(strip);
  return AddBody(*outer);
}

QVBoxLayout* BodyBelowStrips(QWidget& dialog, QLayout* strips) {
  QVBoxLayout* outer = FlushLayout(dialog);
  outer->addLayout(strips);
  return AddBody(*outer);
}

// Unlike FlushLayout, the outer layout keeps 8 pixels at the bottom. The caller's body gets
// 8-pixel side margins, replacing any it had.
QVBoxLayout* StripAndBodyLayout(QWidget& dialog, TColorStrip* strip, QBoxLayout* body) {
  auto* top = new QVBoxLayout(&dialog);
  top->setContentsMargins(0, 0, 0, 8);
  top->addWidget(strip);
  body->setContentsMargins(8, 0, 8, 0);
  top->addLayout(body);
  top->setSizeConstraint(QLayout::SetFixedSize);
  return top;
}

QLabel* AddChildCaption(QBoxLayout& body) {
  auto* label = new QLabel;
  label->setObjectName(QStringLiteral("LabelChildCaption"));
  body.addWidget(label);
  return label;
}

QPushButton* NamedButton(const QString& caption, const QString& name, QWidget* parent) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(name);
  return button;
}

TOkCancelRow AddOkCancel(QHBoxLayout* row, const TOkCancelOptions& options) {
  TOkCancelRow r;
  r.Row = row;
  r.Ok = NamedButton(QStringLiteral("Ok"), QStringLiteral("OkBtn"), options.Parent);
  if (options.OkDefault) r.Ok->setDefault(true);
  if (!options.OkEnabled) r.Ok->setEnabled(false);
  r.Cancel = NamedButton(QStringLiteral("Cancel"), QStringLiteral("CancelBtn"), options.Parent);
  // A Cancel that is not auto-default does not take over the default role when it gets focus, so
  // Enter keeps going to Ok.
  if (!options.CancelAutoDefault) r.Cancel->setAutoDefault(false);
  row->addWidget(r.Ok);
  row->addWidget(r.Cancel);
  return r;
}

TOkCancelRow OkCancelRow(const TOkCancelOptions& options) {
  auto* row = new QHBoxLayout;
  // A SideMargin of 0 leaves the layout's default contents margins untouched.
  if (options.SideMargin != 0) row->setContentsMargins(options.SideMargin, 0, options.SideMargin, 0);
  // The leading stretch pushes the buttons right; the trailing one, added only when Centred,
  // balances it so they sit in the middle.
  row->addStretch(1);
  TOkCancelRow r = AddOkCancel(row, options);
  if (options.Centred) row->addStretch(1);
  return r;
}

QPushButton* AddAllNoneOk(QDialog& dialog, QBoxLayout& top, const std::function<void()>& all,
                          const std::function<void()>& none) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(8, 0, 8, 0);
  QPushButton* allBtn = NamedButton(QStringLiteral("All"), QStringLiteral("AllBtn"));
  QPushButton* noneBtn = NamedButton(QStringLiteral("None"), QStringLiteral("NoneBtn"));
  QPushButton* ok = NamedButton(QStringLiteral("Ok"), QStringLiteral("OkBtn"));
  ok->setDefault(true);
  row->addWidget(allBtn);
  row->addWidget(noneBtn);
  row->addStretch(1);
  row->addWidget(ok);
  top.addLayout(row);
  // The dialog is the connection context, so these handlers are dropped when the dialog is
  // destroyed.
  QObject::connect(allBtn, &QPushButton::clicked, &dialog, all);
  QObject::connect(noneBtn, &QPushButton::clicked, &dialog, none);
  QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
  return ok;
}

QPushButton* AddChoiceButtons(QDialog& dialog, QBoxLayout& body, int gap) {
  // Ok starts disabled; the calling dialog enables it once a choice exists.
  const TOkCancelRow buttons = OkCancelRow({.OkEnabled = false});
  body.addSpacing(gap);
  body.addLayout(buttons.Row);
  QObject::connect(buttons.Ok, &QPushButton::clicked, &dialog, &QDialog::accept);
  QObject::connect(buttons.Cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  return buttons.Ok;
}

bool ClosingAllowed(bool okEnabled) {
  // The beep is the only effect of a refusal; whether to close stays with the caller.
  if (!okEnabled) ::Beep();
  return okEnabled;
}

void SetUpChannelDialogGrid(TQZ_Channels& grid, const QString& name, TQZ_ChannelMouseClickAction action) {
  grid.setObjectName(name);
  grid.SetMouseClickAction(action);
  grid.SetCellSize(kChannelDialogCellSize);
  // A fixed size policy keeps the grid at the size its cells give it, instead of stretching with
  // the dialog.
  grid.setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

TEditGrid::TEditGrid(int rows, int columns, int rowHeight) : QTableWidget(rows, columns) {
  horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  horizontalHeader()->setHighlightSections(false);
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(rowHeight);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                  QAbstractItemView::EditKeyPressed | QAbstractItemView::AnyKeyPressed);
}

void TEditGrid::FinishEditing(bool commit) {
  // The editor open on the current cell, if any; when none is open nothing happens.
  QWidget* editor = indexWidget(currentIndex());
  if (!editor) return;
  // commitData writes the editor's text into the item before closeEditor removes it; with commit
  // false the typed text is lost.
  if (commit) commitData(editor);
  closeEditor(editor, QAbstractItemDelegate::NoHint);
}

QComboBox* NewSessionCombo(const QString& name) {
  auto* combo = new QComboBox;
  combo->setObjectName(name);
  combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  combo->setMinimumContentsLength(12);
  return combo;
}

QComboBox* AddSourceRow(QBoxLayout& body) {
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(QStringLiteral("Source:")));
  QComboBox* combo = NewSessionCombo(QStringLiteral("comboSource"));
  row->addWidget(combo, 1);
  body.addLayout(row);
  return combo;
}

void ListSessions(QComboBox& combo, const TSessionSlots& listed, bool chooseFirst) {
  // The blocker suppresses the combo's signals during clear and refill, so change handlers do not
  // see intermediate indexes; signals resume when it leaves scope.
  const QSignalBlocker block(&combo);
  combo.clear();
  for (const TSessionItem* s : listed) combo.addItem(QString::fromStdString(SessionChoiceText(*s)));
  // An index of -1 shows no entry, which is also what an empty list gets.
  combo.setCurrentIndex(chooseFirst && !listed.empty() ? 0 : -1);
}

TSessionItem* ListedSession(const TSessionSlots& listed, int index) {
  // The bounds check turns -1 and any index past the end into null, never an out-of-range read.
  return index >= 0 && index < static_cast<int>(listed.size()) ? listed[static_cast<size_t>(index)] : nullptr;
}
