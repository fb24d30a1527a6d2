/*
 * Builds the names dialog: a radio group for the boards, four TEditGrid lists of eight rows
 * (signal number and editable name), and an Ok/Cancel row. FSignalNames holds a working copy of
 * all four boards' names. InitSession loads that copy from the session and shows the selected
 * board. Changing boards stores the grid texts into the old board's slot before showing the new
 * one. OkBtnClick stores the shown board and writes every board back to the session. Cancel only
 * rejects, leaving the session untouched until the next InitSession reloads the copy.
 */
#include "ui/dialogs/DigitalInputName.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "sessions/VEL_Sessions.h"
#include "ui/dialogs/DialogParts.h"

namespace {

// The column widths and row height also feed the grids' fixed size computed below.
constexpr int kSigWidth = 32;
constexpr int kNameWidth = 130;
constexpr int kRowHeight = 22;
enum { colSig, colName };

}  // namespace

TFormDigitalInputName::TFormDigitalInputName(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormDigitalInputName"));
  setWindowTitle(QStringLiteral("Digital Input Names"));
  setModal(true);

  ColorPanel = NewColorStrip();
  auto* body = new QVBoxLayout;
  QVBoxLayout* top = StripAndBodyLayout(*this, ColorPanel, body);

  auto* boards = new QGroupBox(QStringLiteral(" Select FDI: "));
  boards->setObjectName(QStringLiteral("RadioGroupFDI"));
  auto* boardRow = new QHBoxLayout(boards);
  FBoardButtons = new QButtonGroup(this);
  for (int b = 1; b <= kBoards; ++b) {
    auto* r = new QRadioButton(QString::number(b));
    r->setObjectName(QStringLiteral("rbFDI%1").arg(b));
    FBoardButtons->addButton(r, b);
    boardRow->addWidget(r);
  }
  // FSelectedBoard starts at 1 and is later kept between uses, so the constructor checks its
  // button.
  FBoardButtons->button(FSelectedBoard)->setChecked(true);
  body->addWidget(boards, 0, Qt::AlignLeft);

  auto* grids = new QHBoxLayout;
  for (int k = 0; k < 4; ++k) {
    auto* g = new TEditGrid(kInputsPerGrid, 2, kRowHeight);
    const int first = k * kInputsPerGrid;
    // The Sig column counts from 0, so grid k is named "Grid_8k_8k+7": Grid_0_7 up to Grid_24_31.
    g->setObjectName(QStringLiteral("Grid_%1_%2").arg(first).arg(first + kInputsPerGrid - 1));
    g->setHorizontalHeaderLabels({QStringLiteral("Sig"), QStringLiteral("Name")});
    g->setColumnWidth(colSig, kSigWidth);
    g->setColumnWidth(colName, kNameWidth);
    for (int r = 0; r < kInputsPerGrid; ++r) {
      auto* sig = new QTableWidgetItem(QString::number(first + r));
      // Signal cells are only enabled, neither selectable nor editable, so only the name column
      // takes input.
      sig->setFlags(Qt::ItemIsEnabled);
      sig->setTextAlignment(Qt::AlignCenter);
      g->setItem(r, colSig, sig);
      auto* name = new QTableWidgetItem;
      name->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable);
      g->setItem(r, colName, name);
    }
    // frameWidth is counted on both sides. The fixed height is the header plus 8 × 22 = 176 pixels
    // of rows plus the frame, so exactly eight rows show without scrolling.
    const int frame = 2 * g->frameWidth();
    g->setFixedSize(kSigWidth + kNameWidth + frame,
                    g->horizontalHeader()->sizeHint().height() + kInputsPerGrid * kRowHeight + frame);
    FGrids[static_cast<size_t>(k)] = g;
    grids->addWidget(g);
  }
  body->addLayout(grids);

  const TOkCancelRow buttons = OkCancelRow({.SideMargin = 8});
  OkBtn = buttons.Ok;
  CancelBtn = buttons.Cancel;
  top->addLayout(buttons.Row);

  // The button ids were given as the board numbers 1..4 in addButton, so idClicked passes the
  // board directly.
  connect(FBoardButtons, &QButtonGroup::idClicked, this, [this](int b) { SelectBoard(b); });
  connect(OkBtn, &QPushButton::clicked, this, [this] { OkBtnClick(); });
  connect(CancelBtn, &QPushButton::clicked, this, [this] { reject(); });
}

void TFormDigitalInputName::InitSession(TQZSessionItem& session) {
  FSession = &session;
  for (int b = 1; b <= kBoards; ++b) FSignalNames[static_cast<size_t>(b - 1)] = session.FDINames(b).Names;
  ShowBoard();
}

void TFormDigitalInputName::SetSessionColor(TColor c) { ColorPanel->SetColor(c); }

void TFormDigitalInputName::SelectBoard(int board) {
  // An out-of-range board is ignored before anything is stored, so the shown names and board stay
  // as they were.
  if (board < 1 || board > kBoards) return;
  // Storing must come before FSelectedBoard changes, or the grid texts would be saved under the
  // new board.
  StoreBoard();
  FSelectedBoard = board;
  ShowBoard();
}

void TFormDigitalInputName::StoreBoard() {
  auto& names = FSignalNames[static_cast<size_t>(FSelectedBoard - 1)];
  for (int input = 1; input <= kInputs; ++input) {
    // FGrids holds QTableWidget pointers, but every one was created as a TEditGrid, which the cast
    // relies on.
    auto* g = static_cast<TEditGrid*>(FGrids[static_cast<size_t>(GridOfInput(input))]);
    // An editor still open would keep its text out of item(); only the first call per grid finds
    // one.
    g->FinishEditing();
    names[static_cast<size_t>(input - 1)] = g->item(RowOfInput(input), colName)->text().toStdString();
  }
}

void TFormDigitalInputName::ShowBoard() {
  // The radio button is checked here too, so a SelectBoard called from code moves the selection
  // just as a click does.
  FBoardButtons->button(FSelectedBoard)->setChecked(true);
  const auto& names = FSignalNames[static_cast<size_t>(FSelectedBoard - 1)];
  for (int input = 1; input <= kInputs; ++input) {
    QTableWidget* g = FGrids[static_cast<size_t>(GridOfInput(input))];
    g->item(RowOfInput(input), colName)->setText(QString::fromStdString(names[static_cast<size_t>(input - 1)]));
  }
}

void TFormDigitalInputName::OkBtnClick() {
  StoreBoard();
  if (FSession) {
    for (int b = 1; b <= kBoards; ++b) {
      // The session's current data is read first, so fields other than Names keep their values
      // when it is written back.
      TFDIData d = FSession->FDINames(b);
      d.Names = FSignalNames[static_cast<size_t>(b - 1)];
      FSession->SetFDINames(b, d);
    }
  }
  accept();
}
