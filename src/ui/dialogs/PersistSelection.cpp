/*
 * Builds the three-page channel dialog and keeps its pages in step. Each page has a channel grid
 * and a linear-combination grid. Each grid's click handler turns the grid's local index into an
 * entry number (offset 0 for channels, QZ_MaxChannels for linear combinations) and dispatches by
 * page. Switching is reported and copied to the persist page, marks are reported and mirrored on
 * the clear page, and a clear is reported and then undone on the cell. SetClearCell raises
 * FInternalCall around its write so that the clear page's handler ignores the echo. "Ok" follows
 * whether any shown entry is switched on.
 */
#include "ui/dialogs/PersistSelection.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <utility>

#include "ui/channels/QZ_Channels.h"
#include "ui/dialogs/DialogParts.h"

namespace {

// Entries run from 1 to kLastEntry: with 24 channels that is 26, the last two being the linear
// combinations.
constexpr int kLinCombCount = 2;
constexpr int kLastEntry = QZ_MaxChannels + kLinCombCount;

// The grid is made without a parent; adding it to a page layout gives it one.
template <class G>
G* MakeGrid(const char* name, TQZ_ChannelMouseClickAction action) {
  auto* g = new G;
  SetUpChannelDialogGrid(*g, QString::fromLatin1(name), action);
  return g;
}

}  // namespace

TFormPersistSelection::TFormPersistSelection(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormPersistSelection"));
  setWindowTitle(QStringLiteral("Channel Selection"));
  setModal(true);
  BuildWidgets();
  // Nothing is filled yet, so "Ok" starts disabled until InitChannels switches something on.
  UpdateOkState();
}

void TFormPersistSelection::BuildWidgets() {
  ColorPanel = NewColorStrip();
  auto* body = new QVBoxLayout;
  QVBoxLayout* top = StripAndBodyLayout(*this, ColorPanel, body);
  LabelChildCaption = AddChildCaption(*body);

  FTabs = new QTabWidget;
  // All three captions in view: the dialog is as wide as its tabs.
  FTabs->setUsesScrollButtons(false);
  struct TPageDef {
    const char* Caption;
    const char* ChannelName;
    const char* LinCombName;
    TQZ_ChannelMouseClickAction Action;
  };
  const TPageDef defs[] = {
      {"Channel On/Off", "ChannelOnOff", "LinCombsOnOff", mcaToggleEnabled},
      {"Persist On/Off", "PersistOnOff", "LinCombsPersistOnOff", mcaTogglePersist},
      {"Clear Persist", "ClearPersist", "ClearLinCombsPersist", mcaToggleEnabled},
  };
  for (int p = 0; p < 3; ++p) {
    auto* page = new QWidget;
    auto* l = new QVBoxLayout(page);
    TPageGrids& g = FPages[p];
    g.Channels = MakeGrid<TQZ_Channels>(defs[p].ChannelName, defs[p].Action);
    g.LinCombs = MakeGrid<TQZ_LinCombs>(defs[p].LinCombName, defs[p].Action);
    // The linear combinations stay hidden until InitLinCombs is called with a non-zero mask.
    g.LinCombs->hide();
    l->addWidget(g.Channels, 0, Qt::AlignLeft | Qt::AlignTop);
    l->addWidget(g.LinCombs, 0, Qt::AlignLeft | Qt::AlignTop);
    l->addStretch(1);
    FTabs->addTab(page, QString::fromLatin1(defs[p].Caption));

    // The channel and clear pages answer switching, the persist page marking.
    const auto which = static_cast<TPage>(p);
    // The offset turns a linear-combination grid's index into its entry, for example index 1 into
    // 24 + 1 = 25.
    const std::pair<TQZ_Channels*, int> grids[] = {{g.Channels, 0}, {g.LinCombs, QZ_MaxChannels}};
    for (const auto& pair : grids) {
      TQZ_Channels* grid = pair.first;
      const int offset = pair.second;
      // The handler captures its page and offset; the grid pointer it is handed is ignored.
      auto handler = [this, which, offset](TQZ_Channels*, int i, bool v) {
        const int e = offset + i;
        switch (which) {
          case pgChannelOnOff: ChannelToggled(e, v); break;
          case pgPersistOnOff: PersistToggled(e, v); break;
          case pgClearPersist: ClearToggled(e, v); break;
        }
      };
      if (which == pgPersistOnOff)
        grid->SetOnPersistEnabled(handler);
      else
        grid->SetOnChannelEnabled(handler);
    }
  }
  body->addWidget(FTabs);

  OkBtn = AddAllNoneOk(*this, *top, [this] { AllClick(); }, [this] { NoneClick(); });
}

void TFormPersistSelection::SetTransmittedChannels(int n) {
  for (TPageGrids& g : FPages) {
    // All three pages get the same transmitted count, and InitChannels later reads it back from
    // the channel page.
    g.Channels->SetMaxChannels(n);
    // A new arrangement was fitted to the old size: back to 40-pixel cells.
    g.Channels->SetCellSize(kChannelDialogCellSize);
  }
}

void TFormPersistSelection::InitChannels(const TQZ_ChannelData& data) {
  // The count comes from the channel page, not from data, so SetTransmittedChannels must have run
  // before this.
  const int transmitted = FPages[pgChannelOnOff].Channels->MaxChannels();
  TQZ_ChannelData plain = data;
  plain.FMaxChannels = transmitted;
  // The channel and clear pages show no persist marks; only the persist page gets data's marks.
  plain.FPersistEnabled.fill(false);
  // On the clear page a cell is on when there is an image to empty.
  TQZ_ChannelData clear = plain;
  // FChannelEnabled is zero-based while GetPersistActive takes channel numbers from 1, hence i -
  // 1.
  for (int i = 1; i <= QZ_MaxChannels; ++i) clear.FChannelEnabled[i - 1] = data.GetPersistActive(i);
  TQZ_ChannelData persist = data;
  persist.FMaxChannels = transmitted;

  FPages[pgChannelOnOff].Channels->InitChannels(plain);
  FPages[pgPersistOnOff].Channels->InitChannels(persist);
  FPages[pgClearPersist].Channels->InitChannels(clear);
  // Every page's linear combinations are hidden here, so InitLinCombs has to follow InitChannels
  // whenever they are wanted.
  for (TPageGrids& g : FPages) g.LinCombs->hide();
  FLinCombsShown = false;
  UpdateOkState();
}

void TFormPersistSelection::InitLinCombs(const TQZ_ChannelData& data, uint32_t mask) {
  TQZ_ChannelData plain = data;
  plain.FPersistEnabled.fill(false);
  TQZ_ChannelData clear = plain;
  // Only the first kLinCombCount cells are rebuilt from the persist state.
  for (int i = 1; i <= kLinCombCount; ++i) clear.FChannelEnabled[i - 1] = data.GetPersistActive(i);

  FPages[pgChannelOnOff].LinCombs->InitChannels(plain);
  FPages[pgPersistOnOff].LinCombs->InitChannels(data);
  FPages[pgClearPersist].LinCombs->InitChannels(clear);
  for (TPageGrids& g : FPages) {
    g.LinCombs->SetVisibleMask(mask);
    g.LinCombs->SetCellSize(kChannelDialogCellSize);
    // A zero mask hides the grid on all three pages and clears FLinCombsShown, which keeps entries
    // 25 and 26 out of EntryShown, All, None and the "Ok" check.
    g.LinCombs->setVisible(mask != 0);
  }
  FLinCombsShown = mask != 0;
  UpdateOkState();
}

void TFormPersistSelection::SetPage(TPage page) { FTabs->setCurrentIndex(page); }

TFormPersistSelection::TPage TFormPersistSelection::Page() const {
  return static_cast<TPage>(FTabs->currentIndex());
}

void TFormPersistSelection::SetSessionColor(TColor c) { ColorPanel->SetColor(c); }

void TFormPersistSelection::SetChildCaption(const QString& caption) { LabelChildCaption->setText(caption); }

bool TFormPersistSelection::OkEnabled() const { return OkBtn->isEnabled(); }

TQZ_Channels* TFormPersistSelection::GridOf(TPage page, int entry) const {
  // Entries from 25 up live in the linear-combination grid; all others live in the channel grid.
  if (entry >= kFirstLinComb) return FPages[page].LinCombs;
  return FPages[page].Channels;
}

bool TFormPersistSelection::EntryShown(int entry) const {
  if (entry >= kFirstLinComb && !FLinCombsShown) return false;
  // Visibility is always read from the channel page's grid, whatever page the caller works on.
  return GridOf(pgChannelOnOff, entry)->Layout().ShownChannel(Local(entry));
}

void TFormPersistSelection::ChannelToggled(int entry, bool value) {
  // The callback runs first; the clear cell then follows whatever mark the persist grid holds
  // after its enabled state is set.
  if (FOnChannelEnable) FOnChannelEnable(entry, value);
  const int i = Local(entry);
  // The persist page's copy follows quietly: its own handler answers marks only.
  TQZ_Channels* persist = GridOf(pgPersistOnOff, entry);
  persist->SetChannelEnabled(i, value);
  SetClearCell(entry, persist->PersistEnabled(i));
  UpdateOkState();
}

void TFormPersistSelection::PersistToggled(int entry, bool value) {
  if (FOnPersistEnable) FOnPersistEnable(entry, value);
  SetClearCell(entry, value);
}

void TFormPersistSelection::ClearToggled(int entry, bool value) {
  // Writes made by SetClearCell come back here and are dropped.
  if (FInternalCall) return;
  // Switching a cell off empties the image; the mark stays, so the cell is on again.
  if (value) return;
  if (FOnPersistClear) FOnPersistClear(entry);
  // The cell goes back on through SetClearCell, so this handler is not re-entered.
  SetClearCell(entry, true);
}

void TFormPersistSelection::SetClearCell(int entry, bool on) {
  FInternalCall = true;
  GridOf(pgClearPersist, entry)->SetChannelEnabled(Local(entry), on);
  FInternalCall = false;
}

void TFormPersistSelection::AllClick() {
  const TPage page = Page();
  // Only shown entries are touched, and only on the current page; on the clear page All switches
  // cells on without calling FOnPersistClear.
  for (int e = 1; e <= kLastEntry; ++e) {
    if (!EntryShown(e)) continue;
    TQZ_Channels* grid = GridOf(page, e);
    switch (page) {
      case pgChannelOnOff: grid->SetChannelEnabled(Local(e), true); break;
      case pgPersistOnOff: grid->SetPersistEnabled(Local(e), true); break;
      case pgClearPersist: SetClearCell(e, true); break;
    }
  }
}

void TFormPersistSelection::NoneClick() {
  const TPage page = Page();
  for (int e = 1; e <= kLastEntry; ++e) {
    if (!EntryShown(e)) continue;
    TQZ_Channels* grid = GridOf(page, e);
    switch (page) {
      case pgChannelOnOff: grid->SetChannelEnabled(Local(e), false); break;
      case pgPersistOnOff: grid->SetPersistEnabled(Local(e), false); break;
      case pgClearPersist:
        // On the clear page None switches no cells; it calls FOnPersistClear for each shown entry
        // that carries a persist mark, and those cells stay on.
        if (GridOf(pgPersistOnOff, e)->PersistEnabled(Local(e)) && FOnPersistClear) FOnPersistClear(e);
        break;
    }
  }
}

void TFormPersistSelection::UpdateOkState() {
  bool any = false;
  // The loop stops at the first shown entry that is switched on.
  for (int e = 1; e <= kLastEntry && !any; ++e)
    any = EntryShown(e) && GridOf(pgChannelOnOff, e)->ChannelEnabled(Local(e));
  OkBtn->setEnabled(any);
}

void TFormPersistSelection::done(int r) {
  // ClosingAllowed decides from the state of "Ok"; when it refuses, QDialog::done is skipped and
  // the dialog stays open.
  if (ClosingAllowed(OkEnabled())) QDialog::done(r);
}
