// The three dialogs that choose what a new text, graphic or digital-input
// window shows, filled with real counter and sensor sessions: what each offers
// for the chosen session, what it gives back, and when "Ok" may be pressed.

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sensors/VEL_SensorSession.h"
#include "sessions/App_UiDispatcher.h"
#include "sessions/SessionTestSupport.h"
#include "sessions/VEL_DataManagement.h"
#include "sessions/VEL_Sessions.h"
#include "ui/dialogs/DialogParts.h"
#include "ui/dialogs/FDIViewSelection.h"
#include "ui/dialogs/GraphicViewSelection.h"
#include "ui/dialogs/TextViewSelection.h"
#include "ui/graphic/GraphicLogic.h"

using sessions_test::MeasurementLine;
using sessions_test::RawLine;

namespace {

// Value headers by measurement mode (bits 12..14), gate time 1 s.
constexpr const char* kPhaseMode = "0900";     // phase, difference and both frequencies
constexpr const char* kFreqMode = "2900";      // the two frequencies only
constexpr const char* kPhaseDiffMode = "4900"; // phase difference only
constexpr const char* kRawMode = "6900";       // everything, raw data included

using TFlags = std::array<bool, 4>;

// Builds sessions into numbered slots: FOwned owns them, while Slots holds raw pointers as the
// dialogs receive them. Derived fixtures declare their dialog as a member, and members of a
// derived class are destroyed before those of its base, so every dialog goes before the sessions
// it points at.
class ViewSelectionTest : public ::testing::Test {
 protected:
  // A counter in slot `index` that has seen one line of the mode (none: no data yet).
  TQZSessionItem* Counter(int index, const char* header, const std::string& name = "", TColor color = 0x0000FF) {
    // The slot index becomes the session's letter in the dialog lists; slot 0 shows as "A" and
    // slot 2 as "C", as the tests below expect.
    auto s = std::make_unique<TQZSessionItem>(-1, index, FUi);
    s->SetOpenParams("DemoData", -1, name, color);
    TVEL_DataManagement& dm = *s->VelDataManagement();
    // Raw mode goes through ExtractRawData and every other mode through ExtractData. Each is
    // expected to take the single line, so that the counter's mode is known before a dialog
    // inspects it.
    if (header != nullptr && std::string_view(header) == kRawMode) {
      EXPECT_EQ(dm.ExtractRawData(RawLine(header, {"00FF,0100,0A0B", "0001,0002,0003"})), 1);
    } else if (header != nullptr) {
      EXPECT_EQ(dm.ExtractData(MeasurementLine(header, {"1.5", "2.5"})), 1);
    }
    return Keep(std::move(s), index);
  }
  TSensorSessionItem* Sensor(int index, const std::string& name = "", TColor color = 0x00FF00) {
    auto s = std::make_unique<TSensorSessionItem>(-1, index, FUi);
    // A sensor gets no data line; opening it on the demo source is all the dialogs need from it.
    s->SetOpenParams(TSensorSessionItem::kDemoSensor, -1, name, color);
    return Keep(std::move(s), index);
  }

  template <class W>
  static W* Get(QWidget& dialog, const char* name) {
    // Looks the widget up by object name anywhere in the dialog's child tree. A missing name fails
    // the test with that name in the message.
    W* w = dialog.findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // Item texts in combo order, so whole lists can be compared, including their order.
  static QStringList Items(QComboBox* combo) {
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
    return items;
  }
  // Reads the Ok state from the button itself, the way the user sees it.
  static bool OkEnabled(QWidget& dialog) { return Get<QPushButton>(dialog, "OkBtn")->isEnabled(); }
  static TColorStrip* Strip(QWidget& dialog, const char* name = "ColorPanel") { return Get<TColorStrip>(dialog, name); }

  // Declared before FOwned, so it is destroyed after the sessions that were constructed with it.
  TQueuedUiDispatcher FUi;
  TSessionSlots Slots;  // as the main window hands them in: empty slots are null

 private:
  template <class T>
  T* Keep(std::unique_ptr<T> s, int index) {
    T* raw = s.get();
    // Pads with nulls up to the index, so filling slot 3 after slot 1 leaves slot 2 null, which is
    // the gap the dialogs must skip.
    if (Slots.size() <= static_cast<size_t>(index)) Slots.resize(static_cast<size_t>(index) + 1, nullptr);
    Slots[static_cast<size_t>(index)] = raw;
    // Moving the unique_ptr does not move the object, so `raw` stays valid after ownership passes
    // to FOwned.
    FOwned.push_back(std::move(s));
    return raw;
  }
  std::vector<std::unique_ptr<TSessionItem>> FOwned;
};

// --- "New Text Window" ---

class TextViewSelectionTest : public ViewSelectionTest {
 protected:
  // Columns are named "cbColumn0" to "cbColumn3", and the tests pass tm constants as these
  // indices. The qPrintable buffer lives to the end of this full expression, which covers the
  // lookup.
  QAbstractButton* Column(int mode) { return Get<QAbstractButton>(Dialog, qPrintable(QStringLiteral("cbColumn%1").arg(mode))); }
  QAbstractButton* Raw() { return Get<QAbstractButton>(Dialog, "cbRawData"); }
  // Enabled states in column order, comparable with the TFlags of the case table.
  TFlags Enabled() {
    TFlags on{};
    for (int m = 0; m < 4; ++m) on[static_cast<size_t>(m)] = Column(m)->isEnabled();
    return on;
  }
  // A combo row matches a slot only when no slot before it is empty.
  void Choose(int item) { Get<QComboBox>(Dialog, "comboSource")->setCurrentIndex(item); }

  TFormTextViewSelection Dialog;
};

TEST_F(TextViewSelectionTest, TheColumnsOfferedAreWhatTheCountersModeDelivers) {
  struct TCase {
    const char* Name;
    const char* Header;
    TFlags Columns;
    bool RawData;
  };
  const TCase cases[] = {
      {"no data yet", nullptr, {false, false, false, false}, false},
      {"phase mode", kPhaseMode, {true, true, true, true}, false},
      {"frequency mode", kFreqMode, {false, false, true, true}, false},
      {"phase difference mode", kPhaseDiffMode, {false, true, false, false}, false},
      {"raw mode", kRawMode, {true, true, true, true}, true},
  };
  // One counter per table row in slots 0 to 4, with no gaps, so combo row i is slot i.
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) Counter(i, cases[i].Header);
  Dialog.UpdateSessionList(Slots);
  // Everything the user may check is checked: what a mode cannot deliver must not come back.
  for (int m = 0; m < 4; ++m) Column(m)->setChecked(true);

  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    SCOPED_TRACE(cases[i].Name);
    Choose(i);
    EXPECT_EQ(Dialog.Session(), Slots[static_cast<size_t>(i)]);
    EXPECT_EQ(Enabled(), cases[i].Columns);
    EXPECT_EQ(Raw()->isEnabled(), cases[i].RawData);
    // All four boxes were checked, yet the answer equals the enabled set, so the dialog masks the
    // checks by what the mode can deliver.
    EXPECT_EQ(Dialog.GetColumnEnabled(), cases[i].Columns);
    // Raw data was never clicked, so even raw mode reports it off.
    EXPECT_FALSE(Dialog.GetRawDataEnabled());
    EXPECT_EQ(OkEnabled(Dialog), cases[i].Columns != TFlags{}) << "Ok iff a usable column is checked";
  }
}

TEST_F(TextViewSelectionTest, RawDataStandsAloneAndOkNeedsSomethingChecked) {
  Counter(0, kRawMode);
  // Ok starts disabled, before any session list is given.
  EXPECT_FALSE(OkEnabled(Dialog)) << "disabled at first";
  Dialog.UpdateSessionList(Slots);
  EXPECT_FALSE(OkEnabled(Dialog)) << "nothing checked yet";

  Column(tmPhase)->click();
  Column(tmFreqRel)->click();
  EXPECT_TRUE(OkEnabled(Dialog));
  // tmPhase and tmFreqRel are columns 0 and 3, which gives {true, false, false, true}.
  EXPECT_EQ(Dialog.GetColumnEnabled(), (TFlags{true, false, false, true}));

  Raw()->click();
  // Checking raw data both disables and unchecks every column, so a later uncheck of raw data
  // cannot bring back an old column choice.
  EXPECT_EQ(Enabled(), TFlags{}) << "raw data leaves no column to choose";
  for (int m = 0; m < 4; ++m) EXPECT_FALSE(Column(m)->isChecked()) << m;
  EXPECT_EQ(Dialog.GetColumnEnabled(), TFlags{});
  EXPECT_TRUE(Dialog.GetRawDataEnabled());
  EXPECT_TRUE(OkEnabled(Dialog));

  Raw()->click();
  EXPECT_EQ(Enabled(), (TFlags{true, true, true, true}));
  EXPECT_FALSE(Dialog.GetRawDataEnabled());
  EXPECT_FALSE(OkEnabled(Dialog)) << "the columns came back unchecked";
  // Ok follows a single column: one click enables it, the second disables it again.
  Column(tmPhaseDiff)->click();
  EXPECT_TRUE(OkEnabled(Dialog));
  Column(tmPhaseDiff)->click();
  EXPECT_FALSE(OkEnabled(Dialog));
}

TEST_F(TextViewSelectionTest, ASensorSessionShowsItsOneColumnAndGivesTheFirstFlagOnly) {
  Counter(0, kRawMode, "", 0x0000FF);
  Sensor(1, "Lab", 0x00FF00);
  Dialog.UpdateSessionList(Slots);
  // Shown so that isVisible can report the group boxes; isVisible is false for every child of a
  // hidden window.
  Dialog.show();
  Raw()->click();  // left checked on the counter: must not leak into the sensor's answer

  Choose(1);
  EXPECT_EQ(Strip(Dialog)->Color(), 0x00FF00u);
  EXPECT_FALSE(Get<QGroupBox>(Dialog, "CounterColumns")->isVisible());
  QGroupBox* sensor = Get<QGroupBox>(Dialog, "SensorColumns");
  EXPECT_TRUE(sensor->isVisible());
  // The sensor's group is shown but locked, with its one box already checked, so Ok is on without
  // any user choice.
  EXPECT_FALSE(sensor->isEnabled());
  EXPECT_TRUE(Get<QAbstractButton>(Dialog, "cbSensor")->isChecked());
  EXPECT_TRUE(OkEnabled(Dialog));
  EXPECT_EQ(Dialog.GetColumnEnabled(), (TFlags{true, false, false, false}));
  EXPECT_FALSE(Dialog.GetRawDataEnabled());

  Choose(0);
  EXPECT_TRUE(Get<QGroupBox>(Dialog, "CounterColumns")->isVisible());
  EXPECT_TRUE(Dialog.GetRawDataEnabled()) << "the counter's choice is kept";
}

TEST_F(TextViewSelectionTest, EmptySlotsAreSkippedAndNamesFollowTheLetter) {
  Counter(0, kPhaseMode, "Maser", 0x112233);
  Sensor(2);
  Dialog.UpdateSessionList(Slots);
  // Slot 1 is null and skipped, so the sensor in slot 2 is row 1. A session with a name shows
  // "letter: name", one without shows the letter alone.
  EXPECT_EQ(Items(Get<QComboBox>(Dialog, "comboSource")), (QStringList{"A: Maser", "C"}));
  EXPECT_EQ(Dialog.Session(), Slots[0]) << "the first source is chosen";
  EXPECT_EQ(Strip(Dialog)->Color(), 0x112233u);
  Choose(1);
  EXPECT_EQ(Dialog.Session(), Slots[2]);

  // A list that holds only null slots clears the selection, the colour strip, Ok and the column
  // answer.
  Dialog.UpdateSessionList({nullptr, nullptr});
  EXPECT_EQ(Dialog.Session(), nullptr);
  EXPECT_FALSE(Strip(Dialog)->HasColor());
  EXPECT_FALSE(OkEnabled(Dialog));
  EXPECT_EQ(Dialog.GetColumnEnabled(), TFlags{});
}

// --- "New Graphic Window" ---

class GraphicViewSelectionTest : public ViewSelectionTest {
 protected:
  QComboBox* Left() { return Get<QComboBox>(Dialog, "comboLeft"); }
  QComboBox* Right() { return Get<QComboBox>(Dialog, "comboRight"); }
  QAbstractButton* Standard() { return Get<QAbstractButton>(Dialog, "rbStandard"); }
  QAbstractButton* Double() { return Get<QAbstractButton>(Dialog, "rbDouble"); }
  QAbstractButton* Display(int mode) { return Get<QAbstractButton>(Dialog, qPrintable(QStringLiteral("rbDisplay%1").arg(mode))); }
  bool DisplayShown() { return Get<QGroupBox>(Dialog, "DisplayGroup")->isVisible(); }

  // Shown before each test, so that the visibility checks on the right-hand parts mean something.
  void SetUp() override { Dialog.show(); }

  TFormGraphicViewSelection Dialog;
};

TEST_F(GraphicViewSelectionTest, TheRightListHoldsEveryoneButTheLeftSession) {
  Sensor(0, "", 0x000001);
  Sensor(1, "Rb", 0x000002);
  Sensor(3, "", 0x000003);
  Dialog.UpdateSessionList(Slots);
  EXPECT_EQ(Dialog.SessionLeft(), Slots[0]);
  EXPECT_FALSE(Right()->isVisible()) << "standard at first";
  EXPECT_FALSE(Get<TColorStrip>(Dialog, "ColorPanelRight")->isVisible());

  Double()->click();
  EXPECT_TRUE(Right()->isVisible());
  // Slot 2 is empty and slot 0 is the left session, so the right list holds only B and D.
  EXPECT_EQ(Items(Right()), (QStringList{"B: Rb", "D"}));
  EXPECT_EQ(Dialog.SessionRight(), nullptr) << "no right session until one is chosen";
  EXPECT_FALSE(OkEnabled(Dialog)) << "a double graphic needs its second source";

  Right()->setCurrentIndex(1);
  EXPECT_EQ(Dialog.SessionRight(), Slots[3]);
  EXPECT_EQ(Strip(Dialog, "ColorPanelRight")->Color(), 0x000003u);
  EXPECT_TRUE(OkEnabled(Dialog));

  Left()->setCurrentIndex(1);
  EXPECT_EQ(Strip(Dialog, "ColorPanelLeft")->Color(), 0x000002u);
  // Changing the left session rebuilds the right list without it and resets the right choice and
  // its colour.
  EXPECT_EQ(Items(Right()), (QStringList{"A", "D"}));
  EXPECT_EQ(Dialog.SessionRight(), nullptr);
  EXPECT_FALSE(Strip(Dialog, "ColorPanelRight")->HasColor());
}

TEST_F(GraphicViewSelectionTest, StandardDropsTheRightSessionAndOneSessionAllowsNoDouble) {
  Sensor(0);
  Sensor(1);
  Dialog.UpdateSessionList(Slots);
  EXPECT_TRUE(Double()->isEnabled());
  Double()->click();
  Right()->setCurrentIndex(0);
  ASSERT_EQ(Dialog.SessionRight(), Slots[1]);
  EXPECT_EQ(Dialog.ModeRight(), gmSensor);

  // Standard clears the right session and sets ModeRight to -1; clicking Double again does not
  // restore them.
  Standard()->click();
  EXPECT_FALSE(Dialog.DoubleGraphic());
  EXPECT_EQ(Dialog.SessionRight(), nullptr);
  EXPECT_EQ(Dialog.ModeRight(), -1);
  EXPECT_FALSE(Right()->isVisible());
  Double()->click();
  EXPECT_EQ(Dialog.SessionRight(), nullptr) << "dropped, not merely hidden";

  Right()->setCurrentIndex(0);
  // With one session left there is no second source, so Double is disabled and the dialog falls
  // back to Standard.
  Dialog.UpdateSessionList({Slots[0], nullptr});
  EXPECT_FALSE(Double()->isEnabled());
  EXPECT_FALSE(Dialog.DoubleGraphic()) << "falls back to standard";
  EXPECT_TRUE(Standard()->isChecked());
  EXPECT_EQ(Dialog.SessionRight(), nullptr);
  EXPECT_FALSE(Right()->isVisible());
  EXPECT_TRUE(OkEnabled(Dialog));
}

TEST_F(GraphicViewSelectionTest, DisplayIsAskedForWhenACounterTakesPartAndModesFollowTheSessionKind) {
  Sensor(0);
  Counter(1, kPhaseMode);
  Dialog.UpdateSessionList(Slots);
  EXPECT_FALSE(DisplayShown()) << "a sensor alone draws its own values";
  EXPECT_TRUE(OkEnabled(Dialog));
  EXPECT_EQ(Dialog.ModeLeft(), gmSensor);
  EXPECT_EQ(Dialog.ModeRight(), -1);
  // The height is taken with the display group hidden, to compare against once it shows and after
  // it hides again.
  const int sensorHeight = Dialog.height();

  // A counter on the right side asks for the display as well.
  Double()->click();
  // The left sensor is excluded from the right list, so row 0 is the counter in slot 1.
  Right()->setCurrentIndex(0);
  EXPECT_TRUE(DisplayShown());
  EXPECT_GT(Dialog.height(), sensorHeight) << "the height follows the shown parts";
  EXPECT_FALSE(OkEnabled(Dialog)) << "no display item chosen";
  Display(gmFreqAbs)->click();
  EXPECT_TRUE(OkEnabled(Dialog));
  EXPECT_EQ(Dialog.ModeLeft(), gmSensor);
  EXPECT_EQ(Dialog.ModeRight(), gmFreqAbs);

  Standard()->click();
  EXPECT_FALSE(DisplayShown());
  EXPECT_EQ(Dialog.height(), sensorHeight);

  Left()->setCurrentIndex(1);
  EXPECT_TRUE(DisplayShown());
  // Each rbDisplay button is named by its gm value, and ModeLeft returns that same value.
  for (int mode : {gmPhase, gmFreqAbs, gmFreqRel}) {
    Display(mode)->click();
    EXPECT_EQ(Dialog.ModeLeft(), mode);
  }
}

TEST_F(GraphicViewSelectionTest, WithoutSessionsNothingCanBeChosen) {
  // One null slot gives no source at all, so neither the left session nor Double is available.
  Dialog.UpdateSessionList({nullptr});
  EXPECT_EQ(Dialog.SessionLeft(), nullptr);
  EXPECT_EQ(Dialog.ModeLeft(), -1);
  EXPECT_FALSE(Double()->isEnabled());
  EXPECT_FALSE(Strip(Dialog, "ColorPanelLeft")->HasColor());
  EXPECT_FALSE(OkEnabled(Dialog));
}

// --- "New Digital Inputs Window" ---

TEST_F(ViewSelectionTest, TheDigitalInputDialogOffersCountersOnly) {
  TFormFDIViewSelection dialog;
  // Ok is disabled before any list is given.
  EXPECT_FALSE(OkEnabled(dialog));
  Sensor(0);
  Counter(1, kPhaseMode, "GPS", 0x445566);
  Counter(3, nullptr);
  dialog.UpdateSessionList(Slots);
  // The sensor in slot 0 is left out, and the counter in slot 3 is offered as "D" although it has
  // no data yet.
  EXPECT_EQ(Items(Get<QComboBox>(dialog, "comboSource")), (QStringList{"B: GPS", "D"}));
  EXPECT_EQ(dialog.Session(), Slots[1]);
  EXPECT_EQ(Strip(dialog)->Color(), 0x445566u);
  EXPECT_TRUE(OkEnabled(dialog));
  Get<QComboBox>(dialog, "comboSource")->setCurrentIndex(1);
  EXPECT_EQ(dialog.Session(), Slots[3]);

  // A list holding only a sensor leaves no counter, so the choice, the colour and Ok are all
  // cleared.
  dialog.UpdateSessionList({Slots[0]});
  EXPECT_EQ(dialog.Session(), nullptr);
  EXPECT_FALSE(Strip(dialog)->HasColor());
  EXPECT_FALSE(OkEnabled(dialog));
}

}  // namespace
