/*
 * Implements the common MDI child window. Each window holds two session bases built by MakeBase:
 * slot 0 for the first session and slot 1 for the second, and every per-base method maps base 2 to
 * slot 1 and any other value to slot 0. UpdateSession copies a session's colour, channel data and
 * linear-combination data into the strip and grids that the derived form placed, then reapplies
 * the caption. ReadSettings and SaveSettings use the same keys under one prefix and always store
 * the height with the bottom bar included. SetActiveChildShown and SetInactiveChild add and remove
 * that bar through FBarGrowth.
 */
#include "ui/child/ChildWin.h"
#include "ui/child/QtColors.h"

#include <QCloseEvent>
#include <QMdiArea>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "foundation/App_Settings.h"
#include "foundation/LogUnit.h"
#include "sessions/App_DataManagement.h"
#include "sessions/App_Sessions.h"
#include "sessions/VEL_Sessions.h"
#include "sessions/VEL_DataManagement.h"
#include "ui/channels/QZ_Channels.h"
#include "ui/main/WindowBounds.h"

TMDIChild::TMDIChild(TChildHost* host, int aTag, TSessionItem* aSession, QWidget* parent)
    : QMdiSubWindow(parent),
      FHost(host),
      FTag(aTag),
      FLogId(aSession ? aSession->LogId() : (host ? host->MainLogId() : -1)) {
  // An accepted close destroys the window, which runs the destructor and so ChildDestroyed.
  setAttribute(Qt::WA_DeleteOnClose);
  // Only the first base is filled here; the second stays empty until SetSecondSession.
  FBaseInfo[0] = MakeBase(aSession);
  LogIt(FLogId, Tag_() + ".CreateChild");
}

TMDIChild::~TMDIChild() {
  LogIt(FLogId, Tag_() + ".FormDestroy");
  // After DetachHost, or in tests, the host is null and nothing is reported.
  if (FHost) FHost->ChildDestroyed(FTag);
  FBaseInfo[0] = TSessionBase();
}

std::string TMDIChild::Tag_() const { return fmt::format("TMDIChild[{}]", FTag); }

// A null session gives an empty base; the QZ fields stay null unless the session is a
// TQZSessionItem.
TSessionBase TMDIChild::MakeBase(TSessionItem* session) {
  TSessionBase b;
  if (!session) return b;
  b.Session = session;
  b.DataManagement = session->DataManagement();
  if (auto* qz = dynamic_cast<TQZSessionItem*>(session)) {
    b.QZSession = qz;
    b.VelDataManagement = qz->VelDataManagement();
  }
  return b;
}

std::string TMDIChild::SessionTitle(const TSessionItem* session) {
  if (!session) return std::string();
  // For letter A, no friendly name gives "[A]" and the name "Probe" gives "[A: Probe]".
  if (session->FriendlyName().empty()) return fmt::format("[{}]", session->Letter());
  return fmt::format("[{}: {}]", session->Letter(), session->FriendlyName());
}

void TMDIChild::SetSecondSession(TSessionItem* value) {
  // The same pointer returns without logging or rebuilding the base; null empties the second base.
  if (value == FBaseInfo[1].Session) return;
  if (value)
    LogIt(FLogId, fmt::format("{}.SetSecondSession {}", Tag_(), value->Index()));
  else
    LogIt(FLogId, Tag_() + ".SetSecondSession nil");
  FBaseInfo[1] = MakeBase(value);
}

void TMDIChild::SetSameCaptionNumber(int value) {
  if (value == FSameCaptionNumber) return;
  LogIt(FLogId, fmt::format("{}.SameCaptionNumber={}", Tag_(), value));
  FSameCaptionNumber = value;
  // Refreshes the first base, and through SetChildTitle shows the new number in the caption.
  UpdateSession(1);
}

void TMDIChild::SetChildTitle(const std::string& title) {
  FChildTitle = title;
  // For title "Graph" and number 2 the caption is "Graph   (2)"; 0 or less gives the plain title.
  const std::string caption =
      FSameCaptionNumber > 0 ? fmt::format("{}   ({})", title, FSameCaptionNumber) : title;
  setWindowTitle(QString::fromStdString(caption));
}

QVBoxLayout* TMDIChild::CreateBody(bool colorStrip) {
  auto* body = new QWidget;
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (colorStrip) {
    // Only the first base's strip is made here; its colour is set later by UpdateSession.
    auto* strip = new QWidget;
    strip->setFixedHeight(4);
    strip->setAutoFillBackground(true);
    FColorPanel[0] = strip;
    layout->addWidget(strip);
  }
  // The body is placed as the window's content, replacing any earlier one.
  setWidget(body);
  return layout;
}

void TMDIChild::UpdateSession(int base) {
  const int b = base == 2 ? 1 : 0;
  const TSessionBase& info = FBaseInfo[b];
  if (info.Session) {
    if (QWidget* strip = FColorPanel[b]) {
      strip->setStyleSheet(ColorStyle(info.Session->Color()));
    }
    // The grid's own data is passed as the view data, so colours and names come from the session
    // while the enabled and persist flags the user set stay.
    if (TQZ_Channels* grid = FChannels[b]) grid->InitChannels(info.Session->ChannelData(), grid->Data());
    if (TQZ_LinCombs* lc = FLinCombs[b]; lc && info.QZSession) {
      lc->InitChannels(info.QZSession->LinCombData(), lc->Data());
      // The mask comes from the session; a mask of 0 hides the linear-combination grid.
      lc->SetVisibleMask(info.QZSession->GetLinCombVisibleMask());
    }
  }
  // The caption number is applied here for all.
  SetChildTitle(FChildTitle);
}

bool TMDIChild::IsLinCombEnabled(int base, int index) const {
  const int b = base == 2 ? 1 : 0;
  const TQZ_LinCombs* lc = FLinCombs[b];
  const TQZSessionItem* s = FBaseInfo[b].QZSession;
  // False for any index other than 1 or 2, for a base without a grid or without a QZ session.
  return lc && s && (index == 1 || index == 2) && s->GetLinCombEnabled(index) && lc->ChannelEnabled(index);
}

void TMDIChild::ReadSettings(TAppSettings& settings, const std::string& prefix) {
  // Missing key gives true; SaveSettings writes false, so true marks a window whose settings were
  // never saved.
  FDefaultSettings = settings.GetValue(prefix + "DefaultSettings", true);
  // The saved height includes the bottom bar: a window that does not hold
  // the bar now takes it off, or it would grow by it at every start.
  const int bar = FBarGrowth > 0 ? 0 : BottomBarHeight();
  const bool stored = BoundsStored(settings, prefix);
  const QRect g = geometry();
  const int left = settings.GetValue(prefix + "Left", int32_t{g.left()});
  const int top = settings.GetValue(prefix + "Top", int32_t{g.top()});
  const int width = settings.GetValue(prefix + "Width", int32_t{g.width()});
  // The default adds the bar so that removing it below gives back the current height when no
  // height is stored.
  const int savedHeight = settings.GetValue(prefix + "Height", int32_t{g.height() + bar});
  LogIt(FLogId, fmt::format("{}.ReadSettings Bounds: {}, {}, {}, {}", Tag_(), left, top, width, savedHeight));
  // Computed in 64 bits so that subtracting the bar cannot overflow; saved 500, bar 30 and minimum
  // 100 give 470.
  const int height = static_cast<int>(std::max<int64_t>(int64_t{savedHeight} - bar, minimumHeight()));
  // A hand-edited size of nothing would leave a window no one can grab.
  const TBounds wanted{left, top, std::max(width, minimumWidth()), height};
  TBounds bounds = wanted;
  // Inside the visible part of the area; before the area is on the screen it has no size to go by.
  if (const QMdiArea* area = mdiArea(); area && area->isVisible()) {
    const QSize room = area->viewport()->size();
    bounds = FitInside(wanted, {0, 0, room.width(), room.height()}, minimumWidth(), minimumHeight());
    // Warns only about stored bounds, not defaults; a window without a session reports index 0.
    if (bounds != wanted && stored && FHost)
      FHost->AddWarning(Session() ? Session()->Index() : 0,
                        fmt::format("{}: the bounds {} lie outside the main window's area: the window takes {}",
                                    prefix, BoundsText(wanted), BoundsText(bounds)));
  }
  setGeometry(bounds.Left, bounds.Top, bounds.Width, bounds.Height);
  FIniSecondSessionIndex = SecondSession() ? SecondSession()->Index() : -1;
  for (int b = 0; b < 2; ++b) {
    const std::string n = std::to_string(b + 1);
    if (TQZ_Channels* grid = FChannels[b]) {
      // The data's channel count is applied before the view flags are read; a count of 0 or no
      // data management leaves the grid's maximum as it is.
      if (const auto& dm = FBaseInfo[b].DataManagement; dm && dm->ChannelCount() > 0)
        grid->SetMaxChannels(dm->ChannelCount());
      // With prefix "View_1_" the keys start "View_1_Channel1_" for the first base and
      // "View_1_Channel2_" for the second.
      grid->ReadSettingsView(settings, prefix + "Channel" + n + "_");
    }
    if (TQZ_LinCombs* lc = FLinCombs[b]) lc->ReadSettingsView(settings, prefix + "LC" + n + "_");
  }
}

void TMDIChild::SaveSettings(TAppSettings& settings, const std::string& prefix) {
  LogIt(FLogId, Tag_() + ".SaveSettings");
  settings.SetValue(prefix + "DefaultSettings", false);
  const QRect g = geometry();
  settings.SetValue(prefix + "Left", int32_t{g.left()});
  settings.SetValue(prefix + "Top", int32_t{g.top()});
  settings.SetValue(prefix + "Width", int32_t{g.width()});
  // The bar is hidden while inactive: the saved height always includes it.
  const int height = g.height() + (FBarGrowth > 0 ? 0 : BottomBarHeight());
  settings.SetValue(prefix + "Height", int32_t{height});
  for (int b = 0; b < 2; ++b) {
    const std::string n = std::to_string(b + 1);
    if (const TQZ_Channels* grid = FChannels[b]) grid->SaveSettingsView(settings, prefix + "Channel" + n + "_");
    if (const TQZ_LinCombs* lc = FLinCombs[b]) lc->SaveSettingsView(settings, prefix + "LC" + n + "_");
  }
}

// Taken from the size hint, so it is known while the bar is hidden.
int TMDIChild::BottomBarHeight() const { return FBottomPanel ? FBottomPanel->sizeHint().height() : 0; }

void TMDIChild::SetInactiveChild() {
  if (!FBottomPanel) return;
  FBottomPanel->hide();
  if (FBarGrowth > 0) {
    // Back to the height it had before the bar came: its content keeps its size.
    if (!isMaximized() && !isMinimized()) resize(width(), std::max(height() - FBarGrowth, minimumHeight()));
    // Cleared even when the window was maximised or minimised, so the growth is dropped without a
    // resize.
    FBarGrowth = 0;
  }
}

void TMDIChild::SetActiveChildShown() {
  LogIt(FLogId, Tag_() + ".FormActivate");
  // An already shown bar returns here, so repeated activation never grows the window twice.
  if (!FBottomPanel || !FBottomPanel->isHidden()) return;
  FBottomPanel->show();
  // A maximised window has no height of its own to grow: the bar takes from its content.
  if (isMaximized() || isMinimized()) return;
  FBarGrowth = BottomBarHeight();
  resize(width(), height() + FBarGrowth);
}

void TMDIChild::closeEvent(QCloseEvent* event) {
  LogIt(FLogId, Tag_() + ".FormClose");
  QMdiSubWindow::closeEvent(event);
  // The base class may ignore the close; the bases are dropped only when it is accepted.
  if (event->isAccepted()) {
    // Nothing is read from the sessions any more.
    FBaseInfo[0] = TSessionBase();
    FBaseInfo[1] = TSessionBase();
  }
}
