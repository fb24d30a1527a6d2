#pragma once
// Pieces the dialogs share: the colour strip across a dialog's top in the
// colour of the session it concerns and the layouts built around it, their
// button rows, the grid edited in place, the session combo, a path shortened
// to fit an edit, and the refusal of a folder that cannot be made.

#include <QString>
#include <QTableWidget>
#include <QWidget>

#include <functional>
#include <string>

#include "foundation/QZ_CommonTypes.h"
#include "ui/channels/ChannelLayout.h"
#include "ui/dialogs/SessionChoice.h"

class QBoxLayout;
class QComboBox;
class QDialog;
class QHBoxLayout;
class QLabel;
class QLayout;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class TQZ_Channels;

// 8 pixels high; the button-face colour while no session is chosen.
class TColorStrip : public QWidget {
 public:
  static constexpr int kHeight = 8;
  explicit TColorStrip(QWidget* parent = nullptr);
  void SetColor(TColor color);
  void ClearColor();
  bool HasColor() const { return FHasColor; }
  TColor Color() const { return FColor; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool FHasColor = false;
  TColor FColor = 0;
};

// The text shortened with an ellipsis in the middle to the edit's width.
QString ElidedForEdit(const QString& text, const QLineEdit& edit);

// The dialog stays open: a beep, the error box "Invalid path <folder>" and
// the edit focused.
void RefuseInvalidPath(QLineEdit& edit, const std::string& folder);

// --- strips and layouts ----------------------------------------------------------------------

TColorStrip* NewColorStrip(const QString& name = QStringLiteral("ColorPanel"));

// The strip in the session's colour; cleared for none.
void ShowSessionColor(TColorStrip& strip, const TSessionItem* session);

// The dialog's layout for choosing sessions: the strip, or a row of strips,
// across the very top without margin and the returned body below it with the
// usual margins; the dialog fits what is shown.
QVBoxLayout* BodyBelowStrip(QWidget& dialog, TColorStrip* strip);
QVBoxLayout* BodyBelowStrips(QWidget& dialog, QLayout* strips);

// The dialog's layout for one session's channels, returned: the strip across
// the very top, the body below it 8 pixels in from the sides, then whatever the
// dialog adds, 8 pixels above the bottom; fixed to the size of what it holds.
QVBoxLayout* StripAndBodyLayout(QWidget& dialog, TColorStrip* strip, QBoxLayout* body);

// The caption of the window a channel dialog works on ("LabelChildCaption"), added to the body.
QLabel* AddChildCaption(QBoxLayout& body);

// --- buttons ---------------------------------------------------------------------------------

QPushButton* NamedButton(const QString& caption, const QString& name, QWidget* parent = nullptr);

struct TOkCancelOptions {
  bool Centred = false;  // a stretch on either side; else right-aligned
  int SideMargin = 0;    // of the row, left and right
  bool OkDefault = true;
  bool OkEnabled = true;
  bool CancelAutoDefault = true;
  QWidget* Parent = nullptr;  // the buttons' parent from the start, else the dialog's when laid out
};

// "Ok" ("OkBtn") and "Cancel" ("CancelBtn") in their row. Unconnected: each
// dialog decides what its buttons do.
struct TOkCancelRow {
  QHBoxLayout* Row = nullptr;
  QPushButton* Ok = nullptr;
  QPushButton* Cancel = nullptr;
};

TOkCancelRow OkCancelRow(const TOkCancelOptions& options = {});
// The two at the end of a row that holds more; Centred and SideMargin are the row's own business.
TOkCancelRow AddOkCancel(QHBoxLayout* row, const TOkCancelOptions& options = {});

// The channel dialogs' row, the last of their layout: "All" and "None" at the
// left, run by the dialog's own handlers, "Ok" (the default button, accepting,
// returned) at the right, 8 pixels in from the sides.
QPushButton* AddAllNoneOk(QDialog& dialog, QBoxLayout& top, const std::function<void()>& all,
                          const std::function<void()>& none);

// The row of a dialog that makes a choice, below its body after a gap: "Ok",
// returned, accepts and stays disabled until the dialog enables it; "Cancel"
// rejects.
QPushButton* AddChoiceButtons(QDialog& dialog, QBoxLayout& body, int gap);

// For a dialog that will not close without a channel on: true, or a beep.
bool ClosingAllowed(bool okEnabled);

// --- grids ----------------------------------------------------------------------------------

// The cells of the channel and persist dialogs' channel grids.
inline constexpr int kChannelDialogCellSize = 40;

// A channel grid of those dialogs: named, answering clicks with `action`,
// sitting at the size of its 40-pixel cells.
void SetUpChannelDialogGrid(TQZ_Channels& grid, const QString& name, TQZ_ChannelMouseClickAction action);

// A grid of names or numbers typed in place: rows of a fixed height under a
// fixed header, no row header, no scroll bars, one cell selected; editing
// starts on a double click, a click on the selected cell or a key.
class TEditGrid : public QTableWidget {
 public:
  TEditGrid(int rows, int columns, int rowHeight);
  // Ends an open editor, with its text taken into the cell or dropped, as the
  // dialog's "Ok" and its reloads need it.
  void FinishEditing(bool commit = true);
};

// --- session combos --------------------------------------------------------------------------

// As wide as its longest entry, at least 12 characters.
QComboBox* NewSessionCombo(const QString& name);

// The label "Source:" and a session combo ("comboSource") beside it, a row of the body.
QComboBox* AddSourceRow(QBoxLayout& body);

// The combo lists the sessions by their choice text, without a signal, and
// shows the first one (none when there are none, or when told so).
void ListSessions(QComboBox& combo, const TSessionSlots& listed, bool chooseFirst = true);

// The session at a combo index of the list; null for -1 and past the end.
TSessionItem* ListedSession(const TSessionSlots& listed, int index);
