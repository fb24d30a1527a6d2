/*
 * Shows one column of raw counter words, one row per shown channel, fed from the data management
 * the constructor takes from the session. The grid's corner and row-head clicks and the channel
 * grid's toggles all lead to RebuildRows. UpdateDisplay rebuilds rows when allowed, reads the raw
 * strings and pads them through a TColumnStats that keeps growing across ticks. It refits the font
 * only when the widest text grew or the window was resized. After close the data management is
 * dropped and every update returns at once.
 */
#include "ui/text/RawWin.h"

#include <QCloseEvent>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "foundation/LogUnit.h"
#include "sessions/App_Sessions.h"
#include "sessions/VEL_DataManagement.h"
#include "sessions/VEL_TextCache.h"
#include "ui/channels/QZ_Channels.h"
#include "ui/text/TextWin.h"

TRawChild::TRawChild(TChildHost* host, int tag, TSessionItem* session, QWidget* parent)
    : TMDIChild(host, tag, session, parent), FGrid(new TValueGrid) {
  setObjectName(QString::fromStdString(fmt::format("RawChild_{}", tag)));
  // Without a data management the rows stay empty and both RebuildRows and UpdateDisplay return at
  // once.
  FMy_DM = Base(1).VelDataManagement;
  QVBoxLayout* layout = CreateBody(true);
  layout->addWidget(FGrid, 1);
  auto* channels = new TQZ_Channels;
  channels->SetOrientation(coHorizontal);
  channels->SetCellSize(14);
  FChannels[0] = channels;
  layout->addWidget(channels);
  channels->hide();
  channels->SetOnChannelEnabled([this](TQZ_Channels*, int, bool) { RebuildRows(true); });

  FGrid->SetColumns({FMy_DM ? FMy_DM->GetTextModeCaption(tmRawData) : std::string("Raw Data")}, {false});
  FGrid->OnCornerClicked = [this] {
    TQZ_Channels* grid = FChannels[0];
    // The corner shows "+" while the channel grid is hidden and "-" while it shows.
    grid->setVisible(grid->isHidden());
    FGrid->SetCorner(grid->isHidden() ? "+" : "-");
  };
  FGrid->OnRowHeadClicked = [this](int row) {
    if (row < 0 || row >= static_cast<int>(FRowList.size())) return;
    // Clicking a row head disables that row's channel, so the forced rebuild drops the row; clicks
    // outside the row list are ignored.
    FChannels[0]->SetChannelEnabled(FRowList[static_cast<size_t>(row)].Number, false);
    RebuildRows(true);
  };
  setMinimumSize(220, 81);
  resize(360, 260);
  LogIt(LogId(), fmt::format("TRawChild[{}].CreateChild {}", tag, session ? session->FriendlyName() : ""));
  UpdateSession(1);
}

void TRawChild::UpdateSession(int base) {
  TMDIChild::UpdateSession(base);
  SetChildTitle(SessionTitle(Session()) + " Raw Data");
  RebuildRows(true);
}

void TRawChild::ChannelCount() { RebuildRows(false); }

void TRawChild::RebuildRows(bool force) {
  if (!FMy_DM) return;
  const int count = FMy_DM->ChannelCount();
  if (count < 1 || count > QZ_MaxChannels) return;
  // Rows are rebuilt when forced or not yet built once; only a successful rebuild marks the font
  // for refitting.
  if (!ShowChannelRows(count, *FChannels[0], *FGrid, FRowList, force || !FRowsInitialized)) return;
  FRowsInitialized = true;
  FSizeChanged = true;
}

void TRawChild::UpdateDisplay(const TMessageList*) {
  if (!FMy_DM) return;
  try {
    RebuildRows(false);
    const int n = FMy_DM->GetTextModeStrings(tmRawData, FValues);
    std::vector<std::string> texts(FRowList.size());
    for (size_t r = 0; r < FRowList.size(); ++r) {
      const int k = FRowList[r].Number;
      // Channel k reads the k-th raw string; a channel beyond the n strings returned stays an
      // empty cell and adds nothing to the statistics.
      if (k <= n) texts[r] = TrimText(FValues[static_cast<size_t>(k - 1)]);
      if (!texts[r].empty()) FStats.Add(texts[r], true);
    }
    // Padding waits for this second pass so every row uses the largest count seen, including later
    // rows of this tick: "123" then "45" (no separator, so the whole length counts) gives Digits 3
    // and one trailing space for "45".
    for (size_t r = 0; r < FRowList.size(); ++r) {
      std::string& text = texts[r];
      if (!text.empty()) text.append(static_cast<size_t>(FStats.Digits() - DecimalsOf(text, true)), ' ');
      FGrid->SetCell(static_cast<int>(r), 0, text);
    }
    if (FStats.TakeGrown()) FSizeChanged = true;
    if (FSizeChanged) {
      FGrid->FitFont({FStats.MaxTextLength()});
      FSizeChanged = false;
    }
  } catch (const std::exception& e) {
    // Errors are logged and not rethrown, so later ticks still update the display.
    LogException(LogId(), fmt::format("TTextChild[{}].UpdateDisplay failed", Tag()), &e);
  }
}

void TRawChild::resizeEvent(QResizeEvent* event) {
  TMDIChild::resizeEvent(event);
  FSizeChanged = true;
}

void TRawChild::closeEvent(QCloseEvent* event) {
  // Dropping the data management before the base close makes every later update return early.
  FMy_DM.reset();
  TMDIChild::closeEvent(event);
}
