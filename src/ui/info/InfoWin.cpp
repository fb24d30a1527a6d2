/*
 * Builds the Info dock window of a session: Mode, Rate, Scrambler and Log files panels, a hidden
 * diagnostics panel and three buttons, stacked inside a scroll area. Widget-free helpers
 * (ArrangeInfoPanels, AllowedRateSpan, RateBoxCaption, PlaceLogBoxes) compute boxes and captions
 * from plain numbers, and TInfoChild feeds them current widget sizes and applies the result. A
 * user choice sends a device command and turns the panel title red until the counter's report
 * comes back through SetMode, SetRateIndex or SetScramblerIndex. Those setters raise FInternalCall
 * so their own widget changes are not sent back. Every show or hide ends in ReArrangePanels, which
 * recomputes the whole stack.
 */
#include "ui/info/InfoWin.h"
#include "ui/child/QtColors.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontDatabase>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "foundation/App_Settings.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_Header.h"
#include "foundation/QZ_Utils.h"
#include "sessions/VEL_Sessions.h"
#include "ui/child/ColorButton.h"
#include "ui/menus/VEL_Commands.h"

namespace {


// Scrambler radio buttons by the counter's value 0..3, with the command tag each sends.
struct TScramblerItem {
  const char* Caption;
  int Tag;
};
// CreatePanels and SetScramblerIndex index this array by the counter's value, so kScramblerInUse
// must lie within 0..3. The "in use" entry's negative tag gives a button that is disabled and
// sends nothing.
constexpr std::array<TScramblerItem, 4> kScramblerItems = {{
    {"Off", kScramblerOff},
    {"Auto", kScramblerAuto},
    {"Trim", kScramblerTrim},
    {"in use", -1},  // reported only; the user cannot choose it
}};

constexpr int kInner = 4;          // panel content from the panel's left edge
constexpr int kPanelBottom = 5;    // below a panel's last control
constexpr int kRowGap = 4;         // between rows of check boxes
// Stored "Left" value that marks a window never placed; ReadSettings then docks it on the right
// edge.
constexpr int kDefaultPlace = -1000;
// Background of the close label, converted through ToQColor like the session colours.
constexpr TColor clMaroon = 0x000080;

// The MDI area's own background is too light under white titles: the panels
// take the palette's dark tone, darkened until white reads well on it.
QColor WorkspaceColor() {
  // Each pass lowers the colour's HSV value by a factor of 1.3. The loop ends once lightness is at
  // most 110, and a colour already that dark is returned unchanged.
  QColor c = QApplication::palette().color(QPalette::Dark);
  while (c.lightness() > 110) c = c.darker(130);
  return c;
}

// Half the narrow window is little room for "Sync Enable": captions that
// would touch the frame get a smaller font, the same for both buttons.
void FitCaptions(QPushButton* a, QPushButton* b, int width) {
  // Both buttons get the font measured from a's font. So if only one caption is too wide, both
  // still shrink to the same size.
  QFont f = a->font();
  auto fits = [&](const QPushButton* button) {
    // The 10 pixels leave room for the button's frame around the text.
    return QFontMetrics(f).horizontalAdvance(button->text()) + 10 <= width;
  };
  while (f.pointSizeF() > 6 && !(fits(a) && fits(b))) f.setPointSizeF(f.pointSizeF() - 0.5);
  // The loop stops at 6 pt even if a caption still does not fit, so very narrow widths leave it
  // clipped.
  a->setFont(f);
  b->setFont(f);
}

// Only the Active and Inactive groups are set, so the colour stays when the window loses focus.
// Disabled text keeps the grey the panel palette gives it.
void SetTextColor(QWidget* w, const QColor& c) {
  QPalette p = w->palette();
  p.setColor(QPalette::Active, QPalette::WindowText, c);
  p.setColor(QPalette::Inactive, QPalette::WindowText, c);
  w->setPalette(p);
}

// The small "  X  " that closes its panel.
class TCloseLabel : public QLabel {
 public:
  // adjustSize runs in the constructor because makePanel positions the label from its width right
  // after creating it.
  TCloseLabel(std::function<void()> onClick, QWidget* parent)
      : QLabel(QStringLiteral("  X  "), parent), FOnClick(std::move(onClick)) {
    // Without auto-fill a QLabel does not paint its Window colour, and the maroon box would not
    // show.
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, ToQColor(clMaroon));
    p.setColor(QPalette::WindowText, Qt::white);
    setPalette(p);
    QFont f = font();
    f.setPointSizeF(f.pointSizeF() * 0.8);
    f.setBold(true);
    setFont(f);
    setCursor(Qt::PointingHandCursor);
    adjustSize();
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // A click counts only when the left button is released inside the label, as with a push
    // button. The lambda holds its own copy of the callback, and the queued call is dropped if the
    // label is destroyed first.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && FOnClick) {
      // The panel hides under the mouse: the call runs after this event.
      auto onClick = FOnClick;
      QMetaObject::invokeMethod(this, [onClick] { onClick(); }, Qt::QueuedConnection);
    }
    QLabel::mouseReleaseEvent(event);
  }

 private:
  std::function<void()> FOnClick;
};

}  // namespace

// --- pure logic -------------------------------------------------------------------

TInfoArrangement ArrangeInfoPanels(const TInfoArrangeInput& in) {
  // Boxes are stacked from the top: diagnostics first, then visible panels in id order, then the
  // Sync / Re-Center row, then Show. Each box is followed by Padding. For example, with
  // ClientWidth 201 and Padding 4, half is 94, so Sync is 94 wide at x 4 and Re-Center is 95 wide
  // at x 102, taking the odd pixel. Hidden panels keep a default box, and ClientHeight includes
  // the trailing padding.
  TInfoArrangement a;
  const int width = in.ClientWidth - 2 * in.Padding;
  int top = in.Padding;
  if (in.DiagnosticVisible) {
    a.Diagnostic = {in.Padding, top, width, in.DiagnosticHeight};
    top += in.DiagnosticHeight + in.Padding;
  }
  for (size_t i = 0; i < a.Panels.size(); ++i) {
    if (!in.PanelVisible[i]) continue;
    a.Panels[i] = {in.Padding, top, width, in.PanelHeight[i]};
    top += in.PanelHeight[i] + in.Padding;
  }
  if (in.Buttons) {
    const int half = (in.ClientWidth - 3 * in.Padding) / 2;
    a.SyncButton = {in.Padding, top, half, in.ButtonHeight};
    a.ReCenterButton = {2 * in.Padding + half, top, in.ClientWidth - 3 * in.Padding - half, in.ButtonHeight};
    top += in.ButtonHeight + in.Padding;
    a.ShowButton = {in.Padding, top, width, in.ButtonHeight};
    top += in.ButtonHeight + in.Padding;
  }
  a.ClientHeight = top;
  return a;
}

// The device's interval range is clamped to 0..kRateCount - 1. A range wholly outside gives First
// > Last, and FillRateBox then adds no entries.
TRateSpan AllowedRateSpan(const TRange& rangeInterval) {
  return TRateSpan{std::max(0, rangeInterval.minI), std::min(kRateCount - 1, rangeInterval.maxI)};
}

// Left-pads to five characters so the captions right-align in the fixed-width font: a
// three-character caption gets two spaces, and five or more stay unchanged. size() counts bytes,
// so a multi-byte character takes up two of the five.
std::string RateBoxCaption(int rateIndex) {
  const std::string c = RateCaption(rateIndex);
  if (c.empty()) return c;
  return std::string(c.size() < 5 ? 5 - c.size() : 0, ' ') + c;
}

// Boxes go in two columns: even d at kInner, odd d at half, with rows kRowGap apart. For example,
// width 180 and boxHeight 20 give half 90, box 0 at (4, 4, 86, 20), box 1 at (90, 4, 86, 20) and
// box 2 at (4, 28). Height ends kRowGap below the last box, and count <= 0 returns no boxes.
TLogBoxPlaces PlaceLogBoxes(int count, int subPanelWidth, int boxHeight) {
  TLogBoxPlaces p;
  if (count <= 0) return p;
  const int half = subPanelWidth / 2;
  for (int d = 0; d < count; ++d) {
    const int left = d % 2 == 0 ? kInner : half;
    const int top = kRowGap + (d / 2) * (boxHeight + kRowGap);
    p.Boxes.push_back({left, top, half - kInner, boxHeight});
  }
  p.Height = p.Boxes.back().Bottom() + kRowGap;
  return p;
}

// --- the window ---------------------------------------------------------------------

TInfoChild::TInfoChild(TSessionItem* session, int logId, QWidget* parent)
    : QDockWidget(parent), FSession(session), FQZSession(dynamic_cast<TQZSessionItem*>(session)), FLogId(logId) {
  // FQZSession is null for a session that is not a TQZSessionItem, including a null session. Every
  // counter-only part of the window tests it.
  CreateChild();
}

TInfoChild::~TInfoChild() = default;

// Prefix for the log lines; -1 stands in when there is no session.
std::string TInfoChild::Tag_() const { return fmt::format("TInfoChild[{}]", FSession ? FSession->Index() : -1); }

void TInfoChild::CreateChild() {
  LogIt(FLogId, fmt::format("TInfoChild.CreateChild[{}]", FSession ? FSession->Index() : -1));
  // A tool window: a title, no buttons; it may only be dragged to the other edge.
  setFeatures(QDockWidget::DockWidgetMovable);
  setAllowedAreas(Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea);
  setWindowTitle(QStringLiteral("   Info"));

  FClient = new QWidget;
  FClient->setAutoFillBackground(true);
  // Replaced by ReArrangePanels with the real stack height.
  FClient->setFixedSize(kClientWidth, kClientHeight);
  // Several sessions' windows share one edge: each scrolls rather than make
  // the main window taller than the screen. Room for the bar is kept, so it
  // never covers the panels.
  FScroll = new QScrollArea;
  FScroll->setFrameShape(QFrame::NoFrame);
  FScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  FScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  FScroll->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  FScroll->setWidget(FClient);
  FScroll->setFixedWidth(kClientWidth + FScroll->verticalScrollBar()->sizeHint().width());
  FScroll->setAutoFillBackground(true);
  setWidget(FScroll);
  // The order matters: FillRateBox needs the combo boxes, and UpdateSession ends in
  // ReArrangePanels, which reads every panel and button.
  CreatePanels();
  FillRateBox();
  UpdateSession();
}

void TInfoChild::CreatePanels() {
  const QColor workspace = WorkspaceColor();
  const int panelWidth = kClientWidth - 2 * kPadding;
  QFont titleFont = font();
  titleFont.setBold(true);
  const int titleHeight = QFontMetrics(titleFont).height() + 2;
  // Controls start 2 pixels below the title line.
  const int contentTop = 2 + titleHeight + 2;

  // The panel and title are stored at [id] itself, while the arrangement arrays use id - 1.
  // FCloseLabels[id] stays null for panels that cannot close, and BtnShowClick relies on that.
  auto makePanel = [&](int id, const char* title, bool closable) {
    auto* panel = new QWidget(FClient);
    panel->setAutoFillBackground(true);
    QPalette p = panel->palette();
    p.setColor(QPalette::Window, workspace);
    p.setColor(QPalette::WindowText, Qt::white);
    // This grey shows on the disabled "in use" radio button.
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0xB0, 0xB0, 0xB0));
    panel->setPalette(p);
    panel->setProperty("tag", id);
    auto* label = new QLabel(QString::fromLatin1(title), panel);
    label->setFont(titleFont);
    label->setGeometry(kInner, 2, panelWidth - 2 * kInner, titleHeight);
    if (closable) {
      auto* close = new TCloseLabel([this, id] { PanelClose(id); }, panel);
      // The close label is right-aligned kPadding from the edge and centred on the title row. The
      // title is shortened so its text does not run under it.
      close->move(panelWidth - close->width() - kPadding, 2 + (titleHeight - close->height()) / 2);
      label->setFixedWidth(close->x() - kInner);
      FCloseLabels[static_cast<size_t>(id)] = close;
    }
    FPanels[static_cast<size_t>(id)] = panel;
    FTitles[static_cast<size_t>(id)] = label;
    return panel;
  };

  // Mode
  QWidget* mode = makePanel(kPanelMode, "Mode", false);
  FComboMode = new QComboBox(mode);
  // The session's own short mode texts: the menu's captions would not fit.
  for (int m = 0; m < kModeCount; ++m) FComboMode->addItem(QString::fromStdString(QZ_ModeText(m)));
  FComboMode->setGeometry(kInner, contentTop, panelWidth - 2 * kInner, FComboMode->sizeHint().height());
  // geometry().bottom() is inclusive, hence the + 1.
  mode->resize(panelWidth, FComboMode->geometry().bottom() + 1 + kPanelBottom);
  connect(FComboMode, &QComboBox::currentIndexChanged, this, &TInfoChild::ComboModeChange);

  // Rate, in the fixed-width font so the units line up.
  QWidget* rate = makePanel(kPanelRate, "Rate", false);
  FComboRate = new QComboBox(rate);
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  fixed.setBold(true);
  FComboRate->setFont(fixed);
  // A placeholder entry, so sizeHint measures a caption in the fixed font; FillRateBox replaces
  // it.
  FComboRate->addItem(QString::fromStdString(RateBoxCaption(0)));
  FComboRate->setGeometry(kInner, contentTop, panelWidth - 2 * kInner, FComboRate->sizeHint().height());
  rate->resize(panelWidth, FComboRate->geometry().bottom() + 1 + kPanelBottom);
  connect(FComboRate, &QComboBox::currentIndexChanged, this, &TInfoChild::ComboRateChange);

  // Scrambler: two radio buttons a row.
  QWidget* scrambler = makePanel(kPanelScrambler, "Scrambler", true);
  const std::array<int, 4> order = {kScramblerInUse, 0, 1, 2};  // "in use", "Off" / "Auto", "Trim"
  int bottom = contentTop;
  for (size_t k = 0; k < order.size(); ++k) {
    const int value = order[k];
    const TScramblerItem& item = kScramblerItems[static_cast<size_t>(value)];
    auto* radio = new QRadioButton(QString::fromLatin1(item.Caption), scrambler);
    const int h = radio->sizeHint().height();
    // k / 2 picks the row and k % 2 the column. So order's first two values share the top row and
    // the last two the second row, while FScrambler stays indexed by value.
    const int top = contentTop + static_cast<int>(k / 2) * (h + 2);
    radio->setGeometry(k % 2 == 0 ? kInner : panelWidth / 2, top, panelWidth / 2 - kInner, h);
    bottom = top + h;
    // The disabled button is never connected; only SetScramblerIndex can check it.
    if (item.Tag < 0) {
      radio->setEnabled(false);
    } else {
      radio->setProperty("tag", item.Tag);
      const int tag = item.Tag;
      // Switching buttons also fires toggled(false) on the old one; only the button turning on
      // sends a command.
      connect(radio, &QRadioButton::toggled, this, [this, tag](bool on) {
        if (on) ScramblerClick(tag);
      });
    }
    FScrambler[static_cast<size_t>(value)] = radio;
  }
  // The panel's height is set from the last row's bottom.
  scrambler->resize(panelWidth, bottom + kPanelBottom);

  // Log files: the check boxes come with the log definitions.
  QWidget* logs = makePanel(kPanelLogFiles, "Log files", true);
  FLogSubPanel = new QWidget(logs);
  FLogSubPanel->setGeometry(kInner, contentTop, panelWidth - 2 * kInner, 0);
  // Height 0 until UpdateLogDefinitions adds boxes; a visible empty panel still takes a padding
  // gap in the stack.
  logs->resize(panelWidth, 0);

  // Diagnostics: label and amount on lines of their own, the amount right-aligned.
  FPanelDiagnostic = new QWidget(FClient);
  FPanelDiagnostic->setAutoFillBackground(true);
  // Shares the mode panel's colours, without a title.
  FPanelDiagnostic->setPalette(mode->palette());
  const int lineHeight = fontMetrics().height();
  int y = kPadding;
  auto addLine = [&](const QString& text, Qt::Alignment align) {
    auto* l = new QLabel(text, FPanelDiagnostic);
    l->setAlignment(align | Qt::AlignVCenter);
    l->setGeometry(kInner, y, panelWidth - 2 * kInner, lineHeight);
    y += lineHeight;
    return l;
  };
  addLine(QStringLiteral("ReceiveBuffer amount:"), Qt::AlignLeft);
  FLabelReceive = addLine(QString(), Qt::AlignRight);
  y += 2;
  addLine(QStringLiteral("CF User buffer amount:"), Qt::AlignLeft);
  FLabelTransmit = addLine(QString(), Qt::AlignRight);
  FPanelDiagnostic->resize(panelWidth, y + kPadding);
  // Stays hidden until ShowDiagnostics; UpdatePanel skips it while hidden.
  FPanelDiagnostic->hide();

  FBtnSync = new TTwoColorButton(QStringLiteral("Sync Enable"), FClient);
  FBtnSync->SetCheckedColor(kSyncCheckedColor);
  connect(FBtnSync, &QPushButton::clicked, this, &TInfoChild::BtnSyncClick);
  FBtnReCenter = new QPushButton(QStringLiteral("Re-Center"), FClient);
  connect(FBtnReCenter, &QPushButton::clicked, this, &TInfoChild::BtnReCenterClick);
  // This is the same half width ArrangeInfoPanels gives the Sync button, so the fitted captions
  // match the placed buttons.
  const int half = (kClientWidth - 3 * kPadding) / 2;
  FitCaptions(FBtnSync, FBtnReCenter, half);
  FBtnShow = new QPushButton(QStringLiteral("Show all"), FClient);
  connect(FBtnShow, &QPushButton::clicked, this, &TInfoChild::BtnShowClick);
}

void TInfoChild::FillRateBox() {
  // Only the rates this session's counter can run.
  const TRateSpan span = FSession ? AllowedRateSpan(FSession->RangeInterval()) : AllowedRateSpan(TRange{0, 13});
  // clear and addItem change the current index and emit currentIndexChanged; the flag keeps that
  // from sending a rate command.
  FInternalCall = true;
  FComboRate->clear();
  for (int r = span.First; r <= span.Last; ++r) FComboRate->addItem(QString::fromStdString(RateBoxCaption(r)));
  // Maps combo index back to rate: with First 2, entry 0 is rate 2.
  FComboRateOffset = span.First;
  // Nothing is known until the counter reports its settings.
  FComboRate->setCurrentIndex(-1);
  FComboMode->setCurrentIndex(-1);
  FInternalCall = false;
}

void TInfoChild::UpdateSession() {
  if (!FSession) return;
  LogIt(FLogId, fmt::format("{}.UpdateSession: {}, Color={:06X}, FriendlyName={}", Tag_(), FSession->OpenString(),
                            FSession->Color(), FSession->FriendlyName()));
  const std::string name = FSession->FriendlyName().empty()
                               ? fmt::format("   Info[{}]", FSession->Letter())
                               : fmt::format("   Info[{}: {}]", FSession->Letter(), FSession->FriendlyName());
  setWindowTitle(QString::fromStdString(name));
  QPalette p = FClient->palette();
  // The session colour fills the client and scroll area around the panels; the panels keep the
  // workspace tone.
  p.setColor(QPalette::Window, ToQColor(FSession->Color()));
  FClient->setPalette(p);
  FScroll->setPalette(p);

  const bool counter = FQZSession != nullptr;
  // The mode panel cannot be closed, so a counter always shows it; the
  // scrambler panel keeps what the user chose.
  FPanels[kPanelMode]->setVisible(counter);
  // A counter session does not re-show the scrambler panel here, so a panel the user closed stays
  // closed.
  if (!counter) FPanels[kPanelScrambler]->hide();
  FTitles[kPanelLogFiles]->setText(counter ? QStringLiteral("Log files") : QStringLiteral("Log file"));
  FBtnSync->setVisible(counter);
  FBtnReCenter->setVisible(counter);
  FBtnShow->setVisible(counter);
  // Show all / Show less compares the number of visible panels with this count.
  FAllPanelCount = counter ? kPanelCount : 2;
  ReArrangePanels();
}

bool TInfoChild::PanelApplies(int id) const {
  // Mode and Scrambler apply only to a counter; every other panel applies to any session.
  return FQZSession != nullptr || (id != kPanelMode && id != kPanelScrambler);
}

void TInfoChild::ReArrangePanels() {
  // A failure is only logged, and the widgets keep whatever was already placed.
  try {
    TInfoArrangeInput in;
    in.ClientWidth = kClientWidth;
    in.Padding = kPadding;
    // isHidden, not isVisible: before the dock is shown, isVisible is false for every child, and
    // every panel would be stacked as hidden.
    in.DiagnosticVisible = !FPanelDiagnostic->isHidden();
    in.DiagnosticHeight = FPanelDiagnostic->height();
    int visible = 0;
    for (int id = 1; id <= kPanelCount; ++id) {
      const QWidget* panel = FPanels[static_cast<size_t>(id)];
      in.PanelVisible[static_cast<size_t>(id - 1)] = !panel->isHidden();
      in.PanelHeight[static_cast<size_t>(id - 1)] = panel->height();
      if (!panel->isHidden()) ++visible;
    }
    in.Buttons = FQZSession != nullptr;
    // All three buttons take the Show button's height.
    in.ButtonHeight = FBtnShow->sizeHint().height();
    const TInfoArrangement a = ArrangeInfoPanels(in);

    auto place = [](QWidget* w, const TInfoBox& b) { w->setGeometry(b.Left, b.Top, b.Width, b.Height); };
    if (in.DiagnosticVisible) place(FPanelDiagnostic, a.Diagnostic);
    for (int id = 1; id <= kPanelCount; ++id)
      if (in.PanelVisible[static_cast<size_t>(id - 1)])
        place(FPanels[static_cast<size_t>(id)], a.Panels[static_cast<size_t>(id - 1)]);
    if (in.Buttons) {
      place(FBtnSync, a.SyncButton);
      place(FBtnReCenter, a.ReCenterButton);
      place(FBtnShow, a.ShowButton);
    }
    // For example, with FAllPanelCount 4, three visible panels give tag 0 and "Show all"; four
    // give tag 1 and "Show less".
    FShowTag = visible < FAllPanelCount ? 0 : 1;
    FBtnShow->setText(FShowTag == 0 ? QStringLiteral("Show all") : QStringLiteral("Show less"));

    // The scroll area's maximum height follows the stack, so the area grows no taller than its
    // content.
    FClient->setFixedSize(kClientWidth, a.ClientHeight);
    // Never taller than its panels: the edge's room goes to the sessions that need it.
    FScroll->setMaximumHeight(a.ClientHeight);
  } catch (const std::exception& e) {
    LogException(FLogId, Tag_() + ".ReArrangePanels failed", &e);
  }
}

void TInfoChild::SetTitlePending(int id, bool pending) {
  // Red while a sent command waits for the counter's report, white once it arrives.
  SetTextColor(FTitles[static_cast<size_t>(id)], pending ? QColor(Qt::red) : QColor(Qt::white));
}

void TInfoChild::SetMode(int value) {
  // Logs the value's low byte as two hex digits.
  LogIt(FLogId, fmt::format("{}.SetMode: {:02X}", Tag_(), value & 0xFF));
  FInternalCall = true;
  // An out-of-range value clears the selection rather than leaving a stale mode.
  FComboMode->setCurrentIndex(value >= 0 && value < FComboMode->count() ? value : -1);
  FInternalCall = false;
  SetTitlePending(kPanelMode, false);
}

void TInfoChild::SetRateIndex(int value) {
  LogIt(FLogId, fmt::format("{}.SetRateIndex: {}", Tag_(), value));
  // For example, with offset 2, value 5 selects entry 3; value 1 gives -1 and clears the box.
  const int index = value - FComboRateOffset;
  FInternalCall = true;
  FComboRate->setCurrentIndex(index >= 0 && index < FComboRate->count() ? index : -1);
  FInternalCall = false;
  SetTitlePending(kPanelRate, false);
}

void TInfoChild::SetScramblerIndex(int value) {
  LogIt(FLogId, fmt::format("{}.SetScramblerIndex: {}", Tag_(), value));
  FInternalCall = true;
  const bool inUse = value == kScramblerInUse;
  // While the scrambler is in use, the buttons below kScramblerInUse are disabled so the user
  // cannot change it.
  for (int v = 0; v < kScramblerInUse; ++v) FScrambler[static_cast<size_t>(v)]->setEnabled(!inUse);
  if (value >= 0 && value <= kScramblerInUse) {
    // Checking an auto-exclusive button unchecks the others; the toggled signals this fires are
    // stopped by FInternalCall.
    FScrambler[static_cast<size_t>(value)]->setChecked(true);
  } else {
    // An unknown value leaves none chosen rather than a stale one.
    for (QRadioButton* r : FScrambler) {
      // Qt does not let an auto-exclusive button be unchecked while it is the checked one, so
      // exclusivity is lifted around the change.
      r->setAutoExclusive(false);
      r->setChecked(false);
      r->setAutoExclusive(true);
    }
  }
  FInternalCall = false;
  SetTitlePending(kPanelScrambler, false);
}

void TInfoChild::ComboModeChange(int index) {
  // Index -1 comes from clear or setCurrentIndex(-1), and there is nothing to send.
  if (FInternalCall || index < 0) return;
  LogIt(FLogId, fmt::format("{}.ComboModeChange {}", Tag_(), index));
  SetTitlePending(kPanelMode, true);
  SendDeviceCommand(FQZSession, ModeCommand(index));
}

void TInfoChild::ComboRateChange(int index) {
  if (FInternalCall || index < 0) return;
  // Adds the offset back to get the device rate index that FillRateBox mapped away.
  const int rateIndex = index + FComboRateOffset;
  LogIt(FLogId, fmt::format("{}.ComboRateChange{}", Tag_(), rateIndex));
  SetTitlePending(kPanelRate, true);
  SendDeviceCommand(FQZSession, RateCommand(rateIndex));
}

void TInfoChild::ScramblerClick(int tag) {
  if (FInternalCall) return;
  LogIt(FLogId, fmt::format("{}.ScramblerClick{}", Tag_(), tag));
  SetTitlePending(kPanelScrambler, true);
  SendDeviceCommand(FQZSession, ScramblerCommand(tag));
}

void TInfoChild::BtnSyncClick() {
  // Stays checked until the counter reports the re-sync, however often it is clicked.
  FBtnSync->setChecked(true);
  SendDeviceCommand(FQZSession, SyncEnableCommand());
}

void TInfoChild::BtnReCenterClick() { SendReCenter(FQZSession); }

// The owner calls this when the counter reports, which ends the checked state BtnSyncClick forced.
void TInfoChild::SetSyncChecked(bool value) { FBtnSync->setChecked(value); }

bool TInfoChild::SyncChecked() const { return FBtnSync->isChecked(); }

void TInfoChild::UpdatePanel() {
  // Nothing to show without a counter or while the panel is hidden; ShowDiagnostics calls this
  // right after showing it.
  if (!FQZSession || FPanelDiagnostic->isHidden()) return;
  FLabelReceive->setText(QString::fromStdString(ByteSizeText(FQZSession->GetBufferAmount())));
  FLabelTransmit->setText(QString::fromStdString(ByteSizeText(FQZSession->GetTransmitBufferAmount())));
}

void TInfoChild::UpdateLogDefinitions(int count, std::function<bool(int)> enabled,
                                      std::function<void(int)> onToggle) {
  // The old boxes may be the sender of the click that brought us here.
  for (QCheckBox* box : FLogBoxes) {
    // Hidden at once, because deleteLater frees the box only when control returns to the event
    // loop.
    box->hide();
    box->deleteLater();
  }
  FLogBoxes.clear();
  FOnLogToggle = std::move(onToggle);

  // A temporary box measures the height every new box will get.
  const int boxHeight = QCheckBox(QStringLiteral("Log 1")).sizeHint().height();
  const TLogBoxPlaces places = PlaceLogBoxes(count, FLogSubPanel->width(), boxHeight);
  for (int d = 0; d < count; ++d) {
    auto* box = new QCheckBox(QStringLiteral("Log %1").arg(d + 1), FLogSubPanel);
    box->setProperty("tag", d);
    // An empty enabled function leaves every box unchecked.
    box->setChecked(enabled && enabled(d));
    const TInfoBox& b = places.Boxes[static_cast<size_t>(d)];
    box->setGeometry(b.Left, b.Top, b.Width, b.Height);
    box->show();
    // d is captured by value, so each box reports its own index even after FOnLogToggle is
    // replaced.
    connect(box, &QCheckBox::clicked, this, [this, d] {
      const auto onToggle = FOnLogToggle;  // it may replace the boxes and itself
      if (onToggle) onToggle(d);
    });
    FLogBoxes.push_back(box);
  }
  FLogSubPanel->resize(FLogSubPanel->width(), places.Height);
  QWidget* panel = FPanels[kPanelLogFiles];
  // With no log definitions the panel collapses to height 0.
  panel->resize(panel->width(), count > 0 ? FLogSubPanel->y() + places.Height + kPanelBottom : 0);
  ReArrangePanels();
}

void TInfoChild::ShowPanel(int id, bool visible) {
  QWidget* panel = Panel(id);
  if (!panel) return;
  // A panel that does not apply to this session stays hidden even when asked to show.
  panel->setVisible(visible && PanelApplies(id));
  ReArrangePanels();
}

bool TInfoChild::PanelVisible(int id) const {
  const QWidget* panel = Panel(id);
  return panel && !panel->isHidden();
}

void TInfoChild::ShowDiagnostics(bool visible) {
  FPanelDiagnostic->setVisible(visible);
  ReArrangePanels();
  // Fills the amounts at once instead of waiting for the next update.
  UpdatePanel();
}

bool TInfoChild::DiagnosticsVisible() const { return !FPanelDiagnostic->isHidden(); }

void TInfoChild::PanelClose(int id) {
  LogIt(FLogId, fmt::format("{}.PanelClose: id={}", Tag_(), id));
  // Reached through the close label's queued call.
  ShowPanel(id, false);
}

void TInfoChild::BtnShowClick() {
  // "Show all" shows every applicable panel. "Show less" hides only panels with a close label, so
  // Mode and Rate stay; diagnostics are left alone in both cases.
  if (FShowTag == 0) {
    LogIt(FLogId, Tag_() + ".BtnShowClick All");
    for (int id = 1; id <= kPanelCount; ++id)
      if (PanelApplies(id)) FPanels[static_cast<size_t>(id)]->show();
  } else {
    LogIt(FLogId, Tag_() + ".BtnShowClick Less");
    for (int id = 1; id <= kPanelCount; ++id)
      if (FCloseLabels[static_cast<size_t>(id)] && PanelApplies(id)) FPanels[static_cast<size_t>(id)]->hide();
  }
  ReArrangePanels();
}

QRadioButton* TInfoChild::ScramblerButton(int value) const {
  // Null outside 0..kScramblerInUse.
  return value >= 0 && value <= kScramblerInUse ? FScrambler[static_cast<size_t>(value)] : nullptr;
}

QWidget* TInfoChild::Panel(int id) const {
  return id >= 1 && id <= kPanelCount ? FPanels[static_cast<size_t>(id)] : nullptr;
}

QLabel* TInfoChild::PanelTitle(int id) const {
  return id >= 1 && id <= kPanelCount ? FTitles[static_cast<size_t>(id)] : nullptr;
}

QLabel* TInfoChild::CloseLabel(int id) const {
  return id >= 1 && id <= kPanelCount ? FCloseLabels[static_cast<size_t>(id)] : nullptr;
}

QCheckBox* TInfoChild::LogBox(int d) const {
  return d >= 0 && d < static_cast<int>(FLogBoxes.size()) ? FLogBoxes[static_cast<size_t>(d)] : nullptr;
}

void TInfoChild::ReadSettings(TAppSettings& settings, const std::string& prefix) {
  LogIt(FLogId, Tag_() + ".ReadSettings");
  FSettingsPrefix = prefix;
  for (int id = 1; id <= kPanelCount; ++id) {
    // The default is true, so a panel never saved starts shown.
    const bool visible = settings.GetValue(prefix + "Panel_" + std::to_string(id), true);
    FPanels[static_cast<size_t>(id)]->setVisible(visible && PanelApplies(id));
  }
  ReArrangePanels();
  const int left = settings.GetValue(prefix + "Left", int32_t{kDefaultPlace});
  // The edge it was saved at; where it was never placed, the right one.
  if (auto* main = qobject_cast<QMainWindow*>(parentWidget())) {
    // For example, in a main window 1200 wide, Left 100 docks left and Left 800 docks right, as
    // does a never-saved window.
    const Qt::DockWidgetArea edge =
        left != kDefaultPlace && left < main->width() / 2 ? Qt::LeftDockWidgetArea : Qt::RightDockWidgetArea;
    // Re-added only when the edge differs, so a window already on the right edge stays where it
    // is.
    if (main->dockWidgetArea(this) != edge) main->addDockWidget(edge, this);
  }
}

void TInfoChild::SaveSettings(TAppSettings& settings, const std::string& prefix) {
  LogIt(FLogId, Tag_() + ".SaveSettings");
  // Only Left and the panel flags are read back by ReadSettings; Top, Width and Height are only
  // written.
  const QRect g = geometry();
  settings.SetValue(prefix + "Left", int32_t{g.left()});
  settings.SetValue(prefix + "Top", int32_t{g.top()});
  settings.SetValue(prefix + "Width", int32_t{g.width()});
  settings.SetValue(prefix + "Height", int32_t{g.height()});
  for (int id = 1; id <= kPanelCount; ++id)
    settings.SetValue(prefix + "Panel_" + std::to_string(id), PanelVisible(id));
}

void TInfoChild::closeEvent(QCloseEvent* event) {
  // The user cannot close it; it goes with its session.
  event->ignore();
}
