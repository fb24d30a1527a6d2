// The main window on the offscreen platform: start-up with and without
// settings, saving at close, the child registry, captions, messages, the
// status bar, and closing while a report thread waits for the UI thread.

#include "ui/ConnectionDialogAnswers.h"
#include "ui/MainTestSupport.h"
#include "ui/main/Main.h"
#include "ui/PaintRegions.h"
#include "ui/main/StatusBarWidget.h"

#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QAction>
#include <QMdiArea>
#include <QMenu>
#include <QGuiApplication>
#include <QScreen>
#include <QToolButton>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/App_QtUiDispatcher.h"
#include "devices/QZ_CounterInterface.h"
#include "foundation/App_Settings.h"
#include "foundation/QZ_Utils.h"
#include "foundation/VEL_Settings.h"
#include "sessions/App_Sessions.h"
#include "sessions/SessionTestSupport.h"
#include "logging/App_LogDefinition.h"
#include "logging/VEL_MultiSampler.h"
#include "sessions/App_DataManagement.h"
#include "sessions/VEL_DataManagement.h"
#include "sessions/VEL_Sessions.h"
#include "ui/graphic/GraphicWin.h"
#include "ui/info/InfoWin.h"
#include "ui/messages/MessageWin.h"

namespace fs = std::filesystem;

namespace {

// A view kind that only TTestMainForm::NewChild handles. The bad-settings test also writes 99 as a
// View_N_Id, so that a saved entry of this kind is read back through the same form.
constexpr int kTestKind = 99;

// A plain window with a fixed title, so that the registry and captions can be
// driven before the data windows exist.
class TTitledChild : public TMDIChild {
 public:
  // The title is set in the constructor, so each window carries the NextTitle that was current
  // when CreateView made it.
  TTitledChild(TChildHost* host, int tag, TSessionItem* session, const std::string& title)
      : TMDIChild(host, tag, session) {
    SetChildTitle(title);
  }
};

// TMainForm with two test hooks: windows of kTestKind that differ only by their title, and an
// AddInfo that can be made slow once.
class TTestMainForm : public TMainForm {
 public:
  using TMainForm::TMainForm;
  // Read by every NewChild of kTestKind. Tests change it between CreateView calls to give windows
  // equal or different captions; the default is the caption the numbering test expects.
  std::string NextTitle = "[A] Test";
  // A window slow with its messages: the first info that holds SlowText
  // takes SlowFor.
  std::string SlowText;
  // With the zero default and an empty SlowText, AddInfo adds no delay.
  std::chrono::milliseconds SlowFor{0};
  // Makes the delay happen once only; tests also poll it to learn that the sleep has finished.
  bool SlowDone = false;

  // Runs on whatever thread calls AddInfo. It sleeps first and then passes the text on unchanged,
  // so the message list is the same as without the delay.
  void AddInfo(int sIndex, const std::string& text) override {
    // The empty check is needed because find("") returns 0, which would match every text.
    if (!SlowDone && !SlowText.empty() && text.find(SlowText) != std::string::npos) {
      std::this_thread::sleep_for(SlowFor);  // the slowness under test, not a wait for anything
      SlowDone = true;
    }
    TMainForm::AddInfo(sIndex, text);
  }

 protected:
  // Only kTestKind is handled here. Every other kind goes to the base, so the default and restored
  // data windows stay the program's own.
  TMDIChild* NewChild(int kind, TSessionItem* session, int tag) override {
    if (kind == kTestKind) return new TTitledChild(this, tag, session, NextTitle);
    return TMainForm::NewChild(kind, session, tag);
  }
};

// Each test gets its own settings folder, an ini file inside it, and collected error texts. Unlike
// TMainFormFixture::Start, Start here does not destroy an earlier form first, so tests that start
// twice reset FForm and run ProcessEvents themselves.
class MainFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is also the default debug and log root, which is why tests compare log file names
    // against FDir / "Logs".
    FDir = MakeTestFolder("vel_main_test_");
    FIni = (FDir / "VEL_App.ini").string();
    FErrors.clear();
    // The error box is replaced by a collector; the second (title) argument is dropped, and tests
    // compare only the texts.
    UiHooks().ShowError = [this](const std::string& text, const std::string&) { FErrors.push_back(text); };
  }
  // The form is destroyed and its deferred deletions run while the hook still points at this
  // fixture. Only then are the hooks reset, so the lambda that captures this cannot outlive the
  // test.
  void TearDown() override {
    FForm.reset();
    ProcessEvents();
    UiHooks() = TQZ_UiHooks();
    // A test that took the rights away gives them back for the removal.
    std::error_code ec;
    // The error_code overload keeps a failure here from throwing, so the removal below is still
    // attempted.
    fs::permissions(FDir, fs::perms::owner_all, fs::perm_options::add, ec);
    RemoveTestFolder(FDir);
  }

  // The binary mode writes the given "\r\n" line ends to the file exactly as written.
  void WriteIni(const std::string& text) { std::ofstream(FIni, std::ios::binary) << text; }

  // Returns the whole file as bytes, so that a test can compare it with what WriteIni wrote.
  std::string ReadIni() const {
    std::ifstream in(FIni, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A store read back from the file the form wrote.
  TAppSettings Saved() const {
    // Parsed from the bytes on disk, so only what the form really wrote is checked.
    TAppSettings s;
    s.LoadFromBytes(ReadIni());
    return s;
  }

  // The ini is read from disk on every call, so a second start sees what the first close saved.
  TTestMainForm& Start(std::vector<std::string> connections = {}) {
    FSettings = LoadStartSettings(FIni);
    TMainOptions o = DemoStart(std::move(connections));
    // Every dialog other than the connection dialog is cancelled, so no test waits for input on
    // the offscreen platform.
    o.RunDialog = CancelDialog;
    FForm = std::make_unique<TTestMainForm>(*FSettings, FUi, o);
    // After this returns, the tests expect the sessions open and the start-up windows created.
    FForm->FormActivate();
    return *FForm;
  }

  // The form object is kept after close, so tests can still ask it about sessions and state.
  // Processing events lets the deferred deletions and queued calls of the close complete before
  // anything is checked.
  void CloseForm() {
    FForm->close();
    ProcessEvents();
  }

  fs::path FDir;
  std::string FIni;
  std::vector<std::string> FErrors;
  TQtUiDispatcher FUi;
  std::unique_ptr<TVELSettings> FSettings;
  std::unique_ptr<TTestMainForm> FForm;
};

// With an empty settings file, DemoStart's answer to the connection dialog gives one DemoData
// session.
TEST_F(MainFormTest, AFirstStartOpensTheSimulatorWithTheMessageWindowAndSavesBothOnClose) {
  TTestMainForm& f = Start();
  ASSERT_TRUE(f.DllVersionOk());
  ASSERT_EQ(f.SessionCount(), 1);
  EXPECT_EQ(f.GetSession(0)->OpenString(), "DemoData");
  EXPECT_TRUE(f.GetSession(0)->IsRunning());
  EXPECT_TRUE(f.DisplayTimer().isActive());
  ASSERT_NE(f.MessageChild(), nullptr);
  EXPECT_NE(f.InfoChild(0), nullptr);
  EXPECT_EQ(f.GetSessionText(0), "Source A");

  CloseForm();
  EXPECT_FALSE(f.GetSession(0)->IsRunning());
  TAppSettings s = Saved();
  // -9 is a default no saved value would have, so a missing key fails the check instead of passing
  // as 0.
  EXPECT_EQ(s.GetValue("SessionCount", int32_t{-9}), 1);
  EXPECT_EQ(s.GetValue("Session_0_OpenString", ""), "DemoData");
  // The message window, the phase-difference and frequency tables and the frequency graph.
  EXPECT_EQ(s.GetValue("ChildCount", int32_t{-9}), 4);
  EXPECT_EQ(s.GetValue("View_4_Id", int32_t{-9}), vkGraphicFreqAbs);
  EXPECT_EQ(s.GetValue("View_1_Id", int32_t{-9}), vkMessages);
  EXPECT_EQ(s.GetValue("View_1_Session", int32_t{-9}), -1);
  // The default is true, so reading false proves the key was written as false.
  EXPECT_FALSE(s.GetValue("View_1_DefaultSettings", true));
  EXPECT_EQ(s.GetValue("View_2_Id", int32_t{-9}), vkTextPhaseDiff);
  EXPECT_EQ(s.GetValue("View_3_Id", int32_t{-9}), vkTextFreqAbs);
  EXPECT_EQ(s.GetValue("View_3_Session", int32_t{-9}), 0);
  // IndexOfName >= 0 only checks that the key exists, not its value.
  EXPECT_GE(s.IndexOfName("Info_0_Left"), 0);
  EXPECT_GT(s.GetValue("Main_Width", int32_t{0}), 0);
}

// Each given connection opens its own session; the second one gets the letter B.
TEST_F(MainFormTest, ConnectionsGivenForAFirstStartOpenOneSessionEach) {
  TTestMainForm& f = Start({"DemoData", "DemoData"});
  EXPECT_EQ(f.SessionCount(), 2);
  EXPECT_TRUE(f.GetSession(1)->IsRunning());
  EXPECT_EQ(f.GetSession(1)->Letter(), 'B');
}

// The three test windows belong to A, B and C. C's window also gets B as its second session, so
// that the removal of B can be followed in both places.
TEST_F(MainFormTest, AfterTheMiddleOfThreeSessionsIsRemovedTheRestAreSavedWithoutGapAndWindowsFollow) {
  TTestMainForm& f = Start({"DemoData", "DemoData", "DemoData"});
  f.NextTitle = "[A] Test";
  ASSERT_NE(f.CreateView(kTestKind, f.GetSession(0)), nullptr);
  f.NextTitle = "[B] Test";
  ASSERT_NE(f.CreateView(kTestKind, f.GetSession(1)), nullptr);
  f.NextTitle = "[C] Test";
  TMDIChild* third = f.CreateView(kTestKind, f.GetSession(2));
  ASSERT_NE(third, nullptr);
  third->SetSecondSession(f.GetSession(1));

  // While the program runs, index 1 stays empty: GetSession(1) is null and its letter panel shows
  // "-". Only the saved file closes the gap, so C is saved as index 1.
  f.RemoveSession(1);
  // B's window goes through a deferred close, which must run before the checks.
  ProcessEvents();
  EXPECT_EQ(f.GetSession(1), nullptr);
  EXPECT_EQ(third->SecondSession(), nullptr) << "a removed second session is dropped";
  EXPECT_EQ(f.StatusPanels().Panel(TStatusPanels::LetterPanel(1)).Text, "-");

  CloseForm();
  TAppSettings s = Saved();
  EXPECT_EQ(s.GetValue("SessionCount", int32_t{-9}), 2);
  EXPECT_GE(s.IndexOfName("Session_1_OpenString"), 0);
  EXPECT_LT(s.IndexOfName("Session_2_OpenString"), 0);
  // The message window and session A's three default windows, then session
  // A's window and session C's, now index 1; B's went with it.
  EXPECT_EQ(s.GetValue("ChildCount", int32_t{-9}), 6);
  EXPECT_EQ(s.GetValue("View_5_Session", int32_t{-9}), 0);
  EXPECT_EQ(s.GetValue("View_6_Session", int32_t{-9}), 1);
  // -1 is how a window without a second session is saved.
  EXPECT_EQ(s.GetValue("View_6_SecondSession", int32_t{-9}), -1);
  EXPECT_GE(s.IndexOfName("Info_1_Left"), 0);
  EXPECT_LT(s.IndexOfName("Info_2_Left"), 0);

  // The next start finds both sessions and their windows again.
  FForm.reset();
  ProcessEvents();
  TTestMainForm& g = Start();
  EXPECT_EQ(g.SessionCount(), 2);
  EXPECT_TRUE(g.GetSession(1)->IsRunning());
  // At is zero-based against tags: At(5) holds tag 6, the saved View_6, which is C's window and
  // now belongs to session index 1.
  EXPECT_EQ(g.ChildArray().UsedCount(), 6);
  EXPECT_EQ(g.ChildArray().At(5).View->Session(), g.GetSession(1));
  EXPECT_NE(g.InfoChild(1), nullptr);
}

// Equal captions get a suffix of three spaces and "(n)". After a closes, b is the only "[A] Test",
// so its number drops to 0 and the suffix goes; "[A] Other" is never numbered.
TEST_F(MainFormTest, EqualCaptionsAreNumberedAndRenumberedWhenOneCloses) {
  TTestMainForm& f = Start();
  TMDIChild* a = f.CreateView(kTestKind, f.GetSession(0));
  TMDIChild* b = f.CreateView(kTestKind, f.GetSession(0));
  f.NextTitle = "[A] Other";
  TMDIChild* other = f.CreateView(kTestKind, f.GetSession(0));
  EXPECT_EQ(a->windowTitle().toStdString(), "[A] Test   (1)");
  EXPECT_EQ(b->windowTitle().toStdString(), "[A] Test   (2)");
  EXPECT_EQ(other->windowTitle().toStdString(), "[A] Other");

  a->close();
  ProcessEvents();
  EXPECT_EQ(b->SameCaptionNumber(), 0);
  EXPECT_EQ(b->windowTitle().toStdString(), "[A] Test");
}

// 4 default windows plus 17 new ones make 21, one more than 20 slots hold. After that the registry
// is 40 long, and the tags run 1 to 21, one per slot.
TEST_F(MainFormTest, AClosedSlotIsReusedAndTheRegistryGrowsPastTwentyWindows) {
  TTestMainForm& f = Start();  // the default windows take slots 1 to 4
  ASSERT_EQ(f.ChildArray().UsedCount(), 4);
  std::vector<TMDIChild*> children;
  for (int i = 0; i < 17; ++i) children.push_back(f.CreateView(kTestKind, f.GetSession(0)));
  EXPECT_EQ(f.ChildArray().Size(), 40);
  EXPECT_EQ(children.back()->Tag(), 21);

  // children[0] was the fifth window, tag 5, held in the zero-based At(4).
  children[0]->close();  // tag 5
  ProcessEvents();
  EXPECT_EQ(f.ChildArray().At(4).View, nullptr);
  // The slot freed by the close is the only gap, and the next window takes it: tag 5 again, not
  // 22.
  TMDIChild* next = f.CreateView(kTestKind, f.GetSession(0));
  EXPECT_EQ(next->Tag(), 5);
}

// Trace: "A first", then "B first", then "A second". "A second" removes "A first" and is added at
// the end, so the order is "B first", "A second", and B's message is kept.
TEST_F(MainFormTest, AnNSZMessageReplacesTheSameSessionsEarlierOneOnly) {
  TTestMainForm& f = Start({"DemoData", "DemoData"});
  // Cleared so that the messages from start-up are not counted.
  f.Messages().Clear();
  f.AddNSZ(0, "A first");
  f.AddNSZ(1, "B first");
  f.AddNSZ(0, "A second");
  std::vector<std::string> texts;
  for (const TMessageItem& m : f.Messages().Items()) texts.push_back(m.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"B first", "A second"}));
}

// A closed message window comes back for a new error or warning, not for a
// repeat of the one it showed.
TEST_F(MainFormTest, ARepeatedMessageDoesNotBringBackAClosedMessageWindow) {
  // Trace: the first error opens the window, which is then closed. The repeated error alone would
  // not reopen it, but the new warning "odd" does. After the second close, the repeated "odd" only
  // raises the Repeats count of the existing item to 1. A new error text then opens the window
  // again.
  TTestMainForm& f = Start();
  auto closeMessages = [&] {
    ASSERT_NE(f.MessageChild(), nullptr);
    f.MessageChild()->close();
    ProcessEvents();
    ASSERT_EQ(f.MessageChild(), nullptr);
  };
  f.AddError(7, "broken line");
  closeMessages();
  f.AddError(7, "broken line");
  f.AddWarning(8, "odd");
  closeMessages();
  f.AddWarning(8, "odd");
  EXPECT_EQ(f.MessageChild(), nullptr);
  EXPECT_EQ(f.Messages().Items().back().Repeats, 1u);
  f.AddError(7, "another line");
  EXPECT_NE(f.MessageChild(), nullptr);
}

// Index 7 has no session, so the message gets kNeutralMessageColor but keeps 7 as its index.
TEST_F(MainFormTest, MessagesOfAnIndexWithoutSessionGetTheNeutralColour) {
  TTestMainForm& f = Start();
  f.AddError(7, "nobody's");
  EXPECT_EQ(f.Messages().Items().back().sColor, kNeutralMessageColor);
  EXPECT_EQ(f.Messages().Items().back().sIndex, 7);
}

TEST_F(MainFormTest, ALogFileThatCannotBeWrittenIsAnErrorNamingItsLogOnce) {
  // A plain file named Logs stands where the log folder has to be created, so the log file named
  // in the ini cannot be made.
  std::ofstream(FDir / "Logs") << "a file where the folder should be";
  WriteIni("SessionCount=1\r\nSession_0_OpenString=DemoData\r\nSession_0_DemoRate=6\r\nChildCount=0\r\n"
           "Log_DefsCount=1\r\nLog_1_Count=1\r\nLog_1_Simple1_SessionIndex=0\r\nLog_1_Simple1_LogType=1\r\n"
           "Log_1_Simple1_Enabled1=110000000000000000000000\r\nLog_1_FileName=" +
           (FDir / "Logs" / "run.dat").string() + "\r\n");
  TTestMainForm& f = Start();
  auto failure = [&]() -> const TMessageItem* {
    for (const TMessageItem& m : f.Messages().Items())
      if (m.Text.find("cannot create") != std::string::npos) return &m;
    return nullptr;
  };
  // The failure is listed only after the dispatcher's calls are served, so the test serves them
  // until the message appears.
  ASSERT_TRUE(sessions_test::ServeUntil(FUi, [&] { return failure() != nullptr; }));
  EXPECT_EQ(failure()->MsgType, mtError);
  // rfind with position 0 checks that the text starts with the prefix, so the log's number comes
  // first in the text.
  EXPECT_EQ(failure()->Text.rfind("Log 1: cannot create", 0), 0u) << failure()->Text;
}

// Five sessions with four panels each, plus one more panel, make 21. LetterPanel(4) is the fifth
// session, so it shows "[E]".
TEST_F(MainFormTest, TheStatusBarHasFourPanelsPerSessionAndTheWindowCannotGetNarrower) {
  TTestMainForm& f = Start({"DemoData", "DemoData", "DemoData", "DemoData", "DemoData"});
  EXPECT_EQ(f.StatusPanels().Count(), 4 * 5 + 1);
  EXPECT_EQ(f.StatusPanels().Panel(TStatusPanels::LetterPanel(4)).Text, "[E]");
  EXPECT_GE(f.minimumWidth(), f.StatusBarMinWidth());
  EXPECT_GE(f.width(), f.minimumWidth());
}

// No events are served, so the report thread's call to the UI thread stays pending. Closing must
// stop the session anyway; the 30 s limit catches a close that hangs on that call.
TEST_F(MainFormTest, ClosingWhileAReportThreadWaitsForTheUiThreadDoesNotDeadlock) {
  TTestMainForm& f = Start();
  ASSERT_TRUE(f.GetSession(0)->IsRunning());
  // The event loop does not run: the report thread's next call to the UI waits.
  ASSERT_TRUE(FUi.WaitUntilPending(std::chrono::seconds(10)));
  const auto t0 = std::chrono::steady_clock::now();
  CloseForm();
  EXPECT_FALSE(f.GetSession(0)->IsRunning());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

// Five entries are bad: SessionCount=abc, the unknown kind 77, session 5 of View_2, second session
// 3 of View_3, and the kind "x". That gives at least five warnings. Session 0 is still read, so
// one session starts with its friendly name.
TEST_F(MainFormTest, BadSettingsAreReportedAndTheProgramRunsOn) {
  WriteIni(
      "SessionCount=abc\r\n"
      "Session_0_OpenString=DemoData\r\n"
      "Session_0_FriendlyName=Maser\r\n"
      "ChildCount=4\r\n"
      "View_1_Id=77\r\n"
      "View_2_Id=99\r\nView_2_Session=5\r\n"
      "View_3_Id=99\r\nView_3_Session=0\r\nView_3_SecondSession=3\r\n"
      "View_4_Id=x\r\n");
  TTestMainForm& f = Start();
  ASSERT_EQ(f.SessionCount(), 1);
  EXPECT_EQ(f.GetSession(0)->FriendlyName(), "Maser") << "what could be read is kept";
  // The unknown kind, the missing session and the bad number create nothing;
  // the window whose second session is gone keeps its first.
  EXPECT_EQ(f.ChildArray().UsedCount(), 2);
  int warnings = 0;
  for (const TMessageItem& m : f.Messages().Items())
    if (m.MsgType == mtWarning) ++warnings;
  EXPECT_GE(warnings, 5);
  ASSERT_NE(f.MessageChild(), nullptr);

  CloseForm();
  TAppSettings s = Saved();
  EXPECT_EQ(s.GetValue("SessionCount", int32_t{-9}), 1);
  EXPECT_EQ(s.GetValue("Session_0_FriendlyName", ""), "Maser");
}

// Session type 7 does not exist, so the start is cancelled with the connection error. ReadIni must
// return the very bytes that were written, which shows that nothing was saved over them.
TEST_F(MainFormTest, ASessionTypeThatDoesNotExistCancelsTheStartAndLeavesTheFileAlone) {
  const std::string text = "SessionCount=1\r\nSession_0_SessionType=7\r\nSession_0_OpenString=x\r\n";
  WriteIni(text);
  TTestMainForm& f = Start();
  EXPECT_TRUE(f.AppCanceled());
  ASSERT_FALSE(FErrors.empty());
  EXPECT_EQ(FErrors.front(), "Please choose a connection or app will be canceled");
  EXPECT_EQ(ReadIni(), text);
}

TEST_F(MainFormTest, ASettingsFileThatCannotBeWrittenIsReportedAtClose) {
  TTestMainForm& f = Start();
  ::chmod(FIni.c_str(), 0444);
  CloseForm();
  ASSERT_FALSE(FErrors.empty());
  EXPECT_NE(FErrors.back().find("The settings were not saved"), std::string::npos);
  EXPECT_TRUE(f.Closed());
}

// An empty list gives false with "No message to save" and creates no file. With one info, the
// first line holds the type, two spaces, session 0's letter A and the text. getline keeps the "\r"
// of the CRLF line end.
TEST_F(MainFormTest, SavingMessagesWritesTheirTextAndRefusesAnEmptyList) {
  TTestMainForm& f = Start();
  const std::string file = (FDir / "messages.txt").string();
  std::string error;
  f.ClearMessages();
  EXPECT_FALSE(f.SaveMessages(file, error));
  EXPECT_EQ(error, "No message to save");
  EXPECT_FALSE(fs::exists(file));

  f.AddInfo(0, "hello");
  ASSERT_TRUE(f.SaveMessages(file, error)) << error;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("INFO  A hello\r"), std::string::npos) << line;
}

}  // namespace

namespace {

// The log belongs to session B, and its folder /proc/no/such cannot be used, so the file is moved
// to the log root with a message saying so. The definition is saved disabled, so B's info panel
// lists it unchecked until LogEnableDef turns it on.
TEST_F(MainFormTest, LogDefinitionsAreListedInTheInfoPanelsAndFollowTheirSessionAtClose) {
  WriteIni(
      "SessionCount=2\r\nSession_0_OpenString=DemoData\r\nSession_1_OpenString=DemoData\r\n"
      "ChildCount=0\r\n"
      "Log_DefsCount=1\r\nLog_1_Count=1\r\nLog_1_Simple1_SessionIndex=1\r\nLog_1_Simple1_LogType=1\r\n"
      "Log_1_Simple1_Enabled1=110000000000000000000000\r\nLog_1_Enabled=False\r\n"
      "Log_1_FileName=/proc/no/such/run.dat\r\n");
  TTestMainForm& f = Start();
  ASSERT_EQ(f.SessionCount(), 2);
  // The move to the log root is told, with where the files go now.
  bool told = false;
  for (const TMessageItem& m : f.Messages().Items())
    told = told || m.Text == "Log 1: the folder /proc/no/such cannot be used: the files go to " +
                                 (FDir / "Logs" / "run.dat").string();
  EXPECT_TRUE(told);
  ASSERT_NE(f.InfoChild(1), nullptr);
  ASSERT_NE(f.InfoChild(1)->LogBox(0), nullptr);
  EXPECT_FALSE(f.InfoChild(1)->LogBox(0)->isChecked());
  f.LogEnableDef(0);
  EXPECT_TRUE(f.InfoChild(1)->LogBox(0)->isChecked());

  // Removing A makes B the first session, so the saved definition must point at index 0.
  f.RemoveSession(0);
  f.UpdateSessionList();
  CloseForm();
  TAppSettings s = Saved();
  EXPECT_EQ(s.GetValue("SessionCount", int32_t{-9}), 1);
  EXPECT_EQ(s.GetValue("Log_DefsCount", int32_t{-9}), 1);
  EXPECT_EQ(s.GetValue("Log_1_Simple1_SessionIndex", int32_t{-9}), 0) << "B is saved as the first session";
  EXPECT_TRUE(s.GetValue("Log_1_Enabled", false));
  // A folder that cannot be made: the file goes to the log root.
  EXPECT_EQ(s.GetValue("Log_1_FileName", ""), (FDir / "Logs" / "run.dat").string());
}

}  // namespace

// --- the menus and their commands ---------------------------------------------------------

namespace {

// Separators become "-", so a whole menu layout can be compared as one string list.
QStringList Texts(const QMenu* m) {
  QStringList t;
  for (const QAction* a : m->actions()) t << (a->isSeparator() ? QStringLiteral("-") : a->text());
  return t;
}

// The sessions' calls to the UI thread, served until `done`: the simulator answers within 20 s.
template <class Pred>
bool ServeUntil(TQtUiDispatcher& ui, Pred done) {
  // A 20 s limit for the sessions_test helper, so that a simulator answer that never comes fails
  // the test.
  return sessions_test::ServeUntil(ui, done, std::chrono::seconds(20));
}

// With one session, Source and Action are flat lists. A second session turns each into one submenu
// per source: the Source submenus have 14 entries ending with "Remove Source", and the Action
// submenus start with "Sync Enable". B's actions carry a "_1" suffix on their names.
TEST_F(MainFormTest, TheSourceAndActionMenusTurnIntoSubmenusWithASecondSessionAndBack) {
  TTestMainForm& f = Start();
  ASSERT_EQ(f.SessionCount(), 1);
  const QStringList one = {"&Mode", "&Rate", "&Scrambler", "-", "Run Local Server ...", "-",
                           "Channel Colors/Names...", "Digital-Input Names...", "Linear Combinations...", "-",
                           "Stability Window", "-", "&Change Source...", "&New Source..."};
  EXPECT_EQ(Texts(f.SourceMenu()), one);
  EXPECT_EQ(Texts(f.ActionMenu()), (QStringList{"Sync Enable", "Re-Center", "Clear Buffer", "Version"}));
  EXPECT_TRUE(f.FindAction("LocalServer")->isVisible());
  EXPECT_TRUE(f.FindAction("SourceNew")->isVisible());

  // SourceNewExecute returns the new session's index, here 1.
  ASSERT_EQ(f.SourceNewExecute(), 1);
  const QList<QAction*> two = f.SourceMenu()->actions();
  ASSERT_EQ(Texts(f.SourceMenu()), (QStringList{"Source A", "Source B", "-", "&New Source..."}));
  for (int i : {0, 1}) {
    ASSERT_NE(two[i]->menu(), nullptr);
    EXPECT_EQ(Texts(two[i]->menu()).size(), 14);
    EXPECT_EQ(Texts(two[i]->menu()).back(), "Remove Source");
    EXPECT_EQ(Texts(two[i]->menu()).front(), "&Mode");
  }
  EXPECT_EQ(Texts(f.ActionMenu()), (QStringList{"Source A", "Source B"}));
  EXPECT_EQ(Texts(f.ActionMenu()->actions()[1]->menu()).front(), "Sync Enable");
  EXPECT_EQ(f.FindAction("ActionSyncEnable_1")->data().toInt(), 256 + 3);

  // "Remove Source" of B, as a user chooses it.
  two[1]->menu()->actions().back()->trigger();
  ProcessEvents();
  EXPECT_EQ(f.SessionCount(), 1);
  EXPECT_EQ(Texts(f.SourceMenu()), one);
  EXPECT_EQ(Texts(f.ActionMenu()).size(), 4);
  EXPECT_EQ(f.FindAction("ModePhaseAvg_1"), nullptr) << "B's actions left the list";
  // A's unsuffixed actions stay as the templates after B's copies are gone.
  EXPECT_NE(f.FindAction("ModePhaseAvg"), nullptr) << "A's are the templates";
}

// Each session's mode, rate and channel commands reach only its own simulator, and each session's
// radio group is separate.
TEST_F(MainFormTest, ASessionsModeCommandReachesOnlyItsCounterAndItsRadioGroupIsItsOwn) {
  TTestMainForm& f = Start({"DemoData", "DemoData"});
  ASSERT_EQ(f.SessionCount(), 2);
  TQZSessionItem* a = f.GetQZSession(0);
  TQZSessionItem* b = f.GetQZSession(1);
  // The check marks come only from the counters' reports, so the test serves calls until both
  // sessions' modes are checked.
  ASSERT_TRUE(ServeUntil(FUi, [&] { return f.FindAction("ModePhase")->isChecked() &&
                                           f.FindAction("ModePhase_1")->isChecked(); }))
      << "the first reports check each session's mode";
  QAction* avg = f.FindAction("ModePhaseAvg_1");
  ASSERT_NE(avg, nullptr);
  EXPECT_EQ(avg->data().toInt(), 257);
  avg->trigger();
  // The simulator of B takes 0x41 and reports its settings back; A stays as it was.
  EXPECT_TRUE(ServeUntil(FUi, [&] { return b->Mode() == 1; }));
  EXPECT_TRUE(avg->isChecked());
  EXPECT_TRUE(f.FindAction("ModePhase")->isChecked()) << "A's radio group is its own";
  EXPECT_EQ(a->Mode(), 0);

  // The channel count goes to the counter as '5', and as 0x3F 0x0F for 15.
  f.DoChannelTransmit(0, 5);
  // The channel count is read back from the data management only after the counter reports it, so
  // the test waits for it.
  EXPECT_TRUE(ServeUntil(FUi, [&] { return a->DataManagement()->ChannelCount() == 5; }));
  f.DoChannelTransmit(0, 15);
  EXPECT_TRUE(ServeUntil(FUi, [&] { return a->DataManagement()->ChannelCount() == 15; }));
  // The commands went to A, so B's channel count is not 15.
  EXPECT_NE(b->DataManagement()->ChannelCount(), 15);

  // A rate from the menu, and "Sync Enable" checked until the re-sync report.
  f.FindAction("Rate10ms_1")->trigger();
  EXPECT_TRUE(ServeUntil(FUi, [&] { return b->IntervalIndex() == 3; }));
  QAction* sync = f.FindAction("ActionSyncEnable");
  sync->trigger();
  EXPECT_TRUE(sync->isChecked());
  // "Sync Enable" stays checked until the re-sync report arrives and unchecks it.
  EXPECT_TRUE(ServeUntil(FUi, [&] { return !sync->isChecked(); }));

  // A stopped session cannot pass a choice on: its menu keeps what it reported.
  ASSERT_TRUE(f.FindAction("Rate10ms_1")->isChecked());
  // B's device is closed, so the next rate choice cannot be sent. The menu keeps the check of the
  // rate B last reported, and a warning is listed.
  b->CloseDevice();
  f.FindAction("Rate1s_1")->trigger();
  EXPECT_TRUE(f.FindAction("Rate10ms_1")->isChecked());
  EXPECT_FALSE(f.FindAction("Rate1s_1")->isChecked());
  // ... and says so.
  EXPECT_TRUE(ServeUntil(FUi, [&] {
    for (const TMessageItem& m : f.Messages().Items())
      if (m.MsgType == mtWarning && m.Text.find("not sent: the source is not connected") != std::string::npos)
        return true;
    return false;
  }));

  // Session A's entries are the templates: after A is removed, the next
  // session A starts with nothing checked until its counter reports.
  f.RemoveSession(0);
  // After A's removal, the new session gets the free index 0 and starts from the template actions.
  // Nothing is checked until its counter reports, and the scrambler entries are enabled.
  ASSERT_EQ(f.SourceNewExecute(), 0);
  EXPECT_FALSE(f.FindAction("ModePhase")->isChecked());
  EXPECT_FALSE(f.FindAction("Rate1s")->isChecked());
  EXPECT_TRUE(f.FindAction("ScramblerOff")->isEnabled());
  EXPECT_TRUE(ServeUntil(FUi, [&] { return f.FindAction("ModePhase")->isChecked(); }));
}

// Save Message with an empty list shows only the error, with no dialog. The option actions change
// the settings object: the comma applies to the windows' number format only, while the log format
// keeps '.'.
TEST_F(MainFormTest, MessageCommandsOptionsAndTheManualAnswerAsTheUserExpects) {
  TTestMainForm& f = Start();
  // Save Message with nothing listed: the box, and no dialog at all.
  f.ClearMessages();
  f.SaveMessagesExecute();
  ASSERT_EQ(FErrors.size(), 1u);
  EXPECT_EQ(FErrors[0], "No message to save");

  // Options reach the settings and the windows.
  f.FindAction("OptionDecSepWinComma")->trigger();
  EXPECT_EQ(FSettings->FormatSettingsWin().DecimalSeparator, ',');
  EXPECT_EQ(FSettings->FormatSettingsLog().DecimalSeparator, '.');
  EXPECT_FALSE(f.FindAction("OptionDecSepWinPoint")->isChecked());
  f.FindAction("OptionTempUnitFahrenheit")->trigger();
  EXPECT_EQ(FSettings->TempUnit(), 1);
  QAction* clear = f.FindAction("ClearDeviceBufferOnStart");
  const bool before = FSettings->ClearTransmitBuffer();
  clear->trigger();
  EXPECT_EQ(FSettings->ClearTransmitBuffer(), !before);

  // No manual beside the test program.
  FErrors.clear();
  // No manual lies beside the test program, so opening it fails with exactly one error naming the
  // path.
  EXPECT_FALSE(f.OpenUserManual(false));
  ASSERT_EQ(FErrors.size(), 1u);
  EXPECT_EQ(FErrors[0], "Can not open the document " + TMainForm::UserManualPath(false) +
                            "\r\n\r\nThe specified file was not found.");
  EXPECT_EQ(f.AboutLines().back(), "Multi Source GUI for Q+Z Phase + Frequency Counters");
}

// ViewExecute returns the window it opened and makes it active. The graph actions are enabled only
// while a graph window is active.
TEST_F(MainFormTest, ViewCommandsOpenAndRestoreWindowsAndGraphCommandsFollowTheActiveWindow) {
  TTestMainForm& f = Start();
  TMDIChild* text = f.ViewExecute(0, vkTextPhase);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(f.ActiveChild(), text->Tag());
  EXPECT_FALSE(f.FindAction("GraphClear")->isEnabled()) << "a text window is active";
  TMDIChild* graph = f.ViewExecute(0, vkGraphicFreqRel);
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(f.ActiveChild(), graph->Tag());
  EXPECT_TRUE(f.FindAction("GraphRange_pp")->isEnabled());

  // The message window is reused and comes back from its minimised state.
  TMDIChild* messages = f.MessageChild();
  ASSERT_NE(messages, nullptr);
  // The message window is minimised first, so the test can check that ViewMessages reuses the same
  // window and restores it.
  messages->showMinimized();
  f.FindAction("ViewMessages")->trigger();
  EXPECT_EQ(f.MessageChild(), messages);
  EXPECT_FALSE(messages->isMinimized());
  EXPECT_TRUE(f.FindAction("MessageSave")->isEnabled());
}

// The logging menu lists each definition as a submenu whose title is its number and file name.
// Enabling it checks the entry and renames the first command "Disable Log". Removing it leaves a
// separator as the menu's last entry.
TEST_F(MainFormTest, TheLoggingMenuListsEachDefinitionAndSwitchesAndRemovesIt) {
  WriteIni(
      "SessionCount=1\r\nSession_0_OpenString=DemoData\r\nChildCount=0\r\n"
      "Log_DefsCount=1\r\nLog_1_Count=1\r\nLog_1_Simple1_SessionIndex=0\r\nLog_1_Simple1_LogType=1\r\n"
      "Log_1_Simple1_Enabled1=110000000000000000000000\r\nLog_1_Enabled=False\r\n"
      "Log_1_FileName=" + (FDir / "Logs" / "run.dat").string() + "\r\n");
  TTestMainForm& f = Start();
  QAction* entry = f.LoggingMenu()->actions().back();
  ASSERT_NE(entry->menu(), nullptr);
  EXPECT_EQ(entry->text(), "&1 Log run.dat");
  EXPECT_FALSE(entry->isChecked());
  EXPECT_EQ(Texts(entry->menu()), (QStringList{"Enable Log", "Change Log", "Remove Log"}));
  entry->menu()->actions().front()->trigger();
  ProcessEvents();
  EXPECT_TRUE(f.MultiSampler().GetDefinition(0)->Enabled());
  // The current last entry is read again after the events have run, rather than reusing the old
  // pointer.
  entry = f.LoggingMenu()->actions().back();
  EXPECT_TRUE(entry->isChecked());
  EXPECT_EQ(Texts(entry->menu()).front(), "Disable Log");

  entry->menu()->actions().back()->trigger();  // Remove Log
  ProcessEvents();
  EXPECT_EQ(f.MultiSampler().GetDefinition(0), nullptr);
  EXPECT_TRUE(f.LoggingMenu()->actions().back()->isSeparator());
}

// The menu's check mark is synced from the panel when the Source menu is about to show, so the
// test emits aboutToShow before it reads the mark. The quit action is found by its standard Quit
// shortcut, and triggering it must close and save as a normal close does.
TEST_F(MainFormTest, TheInfoPanelAndTheMenusShowTheSameStateAndCtrlQClosesAsTheWindowDoes) {
  TTestMainForm& f = Start();
  TInfoChild* info = f.InfoChild(0);
  ASSERT_NE(info, nullptr);
  QAction* scrambler = f.FindAction("InfoShowScrambler");
  info->ShowPanel(TInfoChild::kPanelScrambler, true);
  emit f.SourceMenu()->aboutToShow();
  EXPECT_TRUE(scrambler->isChecked());
  scrambler->trigger();  // unchecks: the panel goes
  EXPECT_FALSE(info->PanelVisible(TInfoChild::kPanelScrambler));
  info->ShowPanel(TInfoChild::kPanelScrambler, true);  // the panel's own control
  emit f.SourceMenu()->aboutToShow();
  EXPECT_TRUE(scrambler->isChecked());

  QAction* quit = nullptr;
  for (QAction* a : f.actions())
    if (a->shortcut() == QKeySequence(QKeySequence::Quit)) quit = a;
  ASSERT_NE(quit, nullptr);
  quit->trigger();
  ProcessEvents();
  EXPECT_TRUE(f.Closed());
  EXPECT_EQ(Saved().GetValue("SessionCount", int32_t{-1}), 1) << "closed through the normal close: saved";
}

}  // namespace

// --- where the windows go -----------------------------------------------------------------

namespace {

// The window is shown before FormActivate, so that saved places are restored against a real screen
// and area size.
class MainWindowPlacesTest : public MainFormTest {
 protected:
  // Restored as the program does it: after the window is on the screen.
  TTestMainForm& StartShown() {
    FSettings = LoadStartSettings(FIni);
    TMainOptions o = DemoStart();
    o.RunDialog = CancelDialog;
    FForm = std::make_unique<TTestMainForm>(*FSettings, FUi, o);
    FForm->show();
    FForm->FormActivate();
    ProcessEvents();
    return *FForm;
  }

  // True if any warning in the list contains the given text.
  bool Warned(const std::string& part) const {
    for (const TMessageItem& m : FForm->Messages().Items())
      if (m.MsgType == mtWarning && m.Text.find(part) != std::string::npos) return true;
    return false;
  }
};

// Bounds far off the screen are fitted into the primary screen's free area. The warning quotes the
// saved numbers, and the close saves the fitted ones, so the next start finds nothing to warn
// about.
TEST_F(MainWindowPlacesTest, MainWindowBoundsOffTheScreenAreFittedToItToldAndSavedFitted) {
  WriteIni("SessionCount=1\r\nSession_0_OpenString=DemoData\r\nChildCount=0\r\n"
           "Main_Left=-5000\r\nMain_Top=40\r\nMain_Width=100000\r\nMain_Height=80000\r\n");
  TTestMainForm& f = Start();
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_TRUE(screen.contains(f.geometry())) << f.width() << " x " << f.height();
  EXPECT_TRUE(Warned("Main window bounds -5000, 40, 100000 x 80000"));

  CloseForm();
  TAppSettings s = Saved();
  EXPECT_GE(s.GetValue("Main_Left", int32_t{-1}), screen.left());
  EXPECT_LE(s.GetValue("Main_Width", int32_t{-1}), screen.width());
  EXPECT_LE(s.GetValue("Main_Height", int32_t{-1}), screen.height());

  // Fitted bounds are news once: the next start says nothing.
  FForm.reset();
  ProcessEvents();
  Start();
  EXPECT_FALSE(Warned("Main window bounds"));
}

// The window at left 50000 is moved inside the area but keeps its 300 x 200 size, because it fits
// there. The window at 20, 30 keeps its exact bounds. The tables are collected by kind because the
// warning's message window takes a slot between them.
TEST_F(MainWindowPlacesTest, AChildOutsideTheAreaComesBackInsideItAndOneThatFitsStaysPut) {
  WriteIni("SessionCount=1\r\nSession_0_OpenString=DemoData\r\nChildCount=2\r\n"
           "Main_Left=0\r\nMain_Top=0\r\nMain_Width=760\r\nMain_Height=560\r\n"
           "View_1_Id=6\r\nView_1_Session=0\r\nView_1_Left=50000\r\nView_1_Top=10\r\n"
           "View_1_Width=300\r\nView_1_Height=200\r\n"
           "View_2_Id=6\r\nView_2_Session=0\r\nView_2_Left=20\r\nView_2_Top=30\r\n"
           "View_2_Width=250\r\nView_2_Height=180\r\n");
  TTestMainForm& f = StartShown();
  // The two tables in their order; the warning brings the message window between them.
  std::vector<const TMDIChild*> tables;
  for (int slot : f.ChildArray().UsedSlots())
    if (f.ChildArray().At(slot).Id == vkTextFreqAbs) tables.push_back(f.ChildArray().At(slot).View);
  ASSERT_EQ(tables.size(), 2u);
  const QRect area = f.MdiArea()->viewport()->rect();
  const TMDIChild* far = tables[0];
  const TMDIChild* near = tables[1];
  EXPECT_TRUE(area.contains(far->geometry())) << far->x() << ", " << far->y();
  EXPECT_EQ(far->size(), QSize(300, 200)) << "moved, not shrunk: it fits";
  EXPECT_EQ(near->geometry(), QRect(20, 30, 250, 180));
  EXPECT_TRUE(Warned("View_1_: the bounds 50000, 10, 300 x 200"));
  EXPECT_FALSE(Warned("View_2_"));
}

// Making the message window active adds a bar below its list, so its height changes. Each round
// switches the other window active first, then the message window, so the change is seen.
// Whichever window is active at close, the saved heights must stay 300 and 380.
TEST_F(MainFormTest, AWindowWithABottomBarKeepsItsSavedHeightFromStartToStart) {
  WriteIni("SessionCount=1\r\nSession_0_OpenString=DemoData\r\nChildCount=2\r\n"
           "View_1_Id=8\r\nView_1_Session=-1\r\nView_1_Left=0\r\nView_1_Top=0\r\n"
           "View_1_Width=500\r\nView_1_Height=300\r\n"
           "View_2_Id=2\r\nView_2_Session=0\r\nView_2_Left=0\r\nView_2_Top=300\r\n"
           "View_2_Width=640\r\nView_2_Height=380\r\n");
  // Closed once with the message window active, once with the graph active.
  for (int round = 0; round < 2; ++round) {
    TTestMainForm& f = Start();
    TMDIChild* messages = f.MessageChild();
    // At(1) is tag 2, the View_2 entry restored from the ini.
    TMDIChild* graph = f.ChildArray().At(1).View;
    ASSERT_NE(messages, nullptr);
    ASSERT_NE(graph, nullptr);
    f.SetActiveChild(round == 0 ? graph->Tag() : messages->Tag());
    const int before = messages->height();
    f.SetActiveChild(round == 0 ? messages->Tag() : graph->Tag());
    // The bar comes below the list: the window grows by it, or gives it back.
    EXPECT_NE(messages->height(), before) << round;
    CloseForm();
    TAppSettings s = Saved();
    EXPECT_EQ(s.GetValue("View_1_Height", int32_t{0}), 300) << round;
    EXPECT_EQ(s.GetValue("View_2_Height", int32_t{0}), 380) << round;
    // Cleared before the next round, because Start does not reset the old form.
    FForm.reset();
    ProcessEvents();
  }
}

// Each range button's default action is the menu's own action. One click scales the units per
// division of GraphInfo(1) once: ++ by 10, - - by 0.1, + by 2.5, and - by 0.4.
TEST_F(MainFormTest, TheGraphsButtonsAreTheMenusCommandsAndStepOnceAClick) {
  TTestMainForm& f = Start();
  auto* graph = dynamic_cast<TGraphicChild*>(f.ViewExecute(0, vkGraphicFreqAbs));
  ASSERT_NE(graph, nullptr);
  auto button = [&](const char* text) -> QToolButton* {
    for (QToolButton* b : graph->findChildren<QToolButton*>())
      if (b->text() == QString::fromLatin1(text)) return b;
    return nullptr;
  };
  const struct {
    const char* Text;
    const char* Action;
    double Factor;
  } cases[] = {{"Range ++", "GraphRange_pp", 10}, {"Range - -", "GraphRange_mm", 0.1},
               {"Range +", "GraphRange_p", 2.5}, {"Range -", "GraphRange_m", 0.4}};
  for (const auto& c : cases) {
    QToolButton* b = button(c.Text);
    ASSERT_NE(b, nullptr) << c.Text;
    EXPECT_EQ(b->defaultAction(), f.FindAction(c.Action)) << c.Text;
    ASSERT_TRUE(b->isEnabled()) << c.Text;
    const double before = graph->GraphInfo(1).UnitsPerDiv;
    b->click();
    EXPECT_DOUBLE_EQ(graph->GraphInfo(1).UnitsPerDiv, before * c.Factor) << c.Text;
  }
  EXPECT_NE(button("Clear graph"), nullptr);
  EXPECT_NE(button("Center"), nullptr);
}

// The two sessions without a stored colour get different ones, while session 2 keeps the stored
// 255. B's given colour is then the one saved for it.
TEST_F(MainFormTest, RestoredSessionsWithoutAColourOfTheirOwnTellApartAndAStoredOneStays) {
  WriteIni("SessionCount=3\r\nSession_0_OpenString=DemoData\r\nSession_1_OpenString=DemoData\r\n"
           "Session_2_OpenString=DemoData\r\nSession_2_Color=255\r\nChildCount=0\r\n");
  TTestMainForm& f = Start();
  ASSERT_EQ(f.SessionCount(), 3);
  EXPECT_NE(f.GetSession(0)->Color(), f.GetSession(1)->Color());
  EXPECT_NE(f.GetSession(1)->Color(), 255u);
  EXPECT_EQ(f.GetSession(2)->Color(), 255u);
  CloseForm();
  EXPECT_EQ(Saved().GetValue("Session_1_Color", int32_t{-1}), static_cast<int32_t>(f.GetSession(1)->Color()));
}

// The info panels are dock widgets on the right, not MDI subwindows, so the area's list counts
// only the registry's windows and tiling leaves the panels where they are.
TEST_F(MainFormTest, InfoPanelsAreDockedBesideTheAreaAndTileLeavesThemAlone) {
  TTestMainForm& f = Start({"DemoData", "DemoData"});
  for (int i : {0, 1}) {
    TInfoChild* info = f.InfoChild(i);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(f.dockWidgetArea(info), Qt::RightDockWidgetArea) << i;
  }
  // The area holds the data windows only.
  EXPECT_EQ(f.MdiArea()->subWindowList().size(), f.ChildArray().UsedCount());
  const QRect before = f.InfoChild(0)->geometry();
  f.MdiArea()->tileSubWindows();
  EXPECT_EQ(f.InfoChild(0)->geometry(), before);
}

// The window never costs a measurement: while it spends longer on one message
// of the report thread than the receive buffer lasts at 1 ms with 24
// channels, the session reads on and loses nothing.
TEST_F(MainFormTest, AWindowSlowWithAMessageCostsNoMeasurement) {
  WriteIni("SessionCount=1\r\nSession_0_OpenString=DemoData\r\nSession_0_DemoChannels=24\r\n"
           "Session_0_DemoMode=0\r\nSession_0_DemoRate=0\r\nChildCount=0\r\n");
  TTestMainForm& f = Start();
  TQZSessionItem* s = f.GetQZSession(0);
  ASSERT_TRUE(s && s->IsRunning());
  // GetBufNo7015 is the stamp text of the session. An empty text counts as 0 because std::stoi
  // throws on an empty string.
  auto stamp = [&] {
    const std::string t = s->GetBufNo7015();
    return t.empty() ? 0 : std::stoi(t);
  };
  // The test first waits until stamps come in, so that the delay falls on a session that is
  // already running.
  ASSERT_TRUE(sessions_test::ServeUntil(FUi, [&] { return stamp() >= 2; }, std::chrono::seconds(20)));
  // The counter's version answer reaches the window as a message of the report thread.
  f.SlowText = "VERSION";
  f.SlowFor = std::chrono::seconds(7);
  const int from = stamp();
  s->SetCommand(CmdVersion(), "Version");
  // SlowDone is set only after the 7 s sleep returns, so this waits out the whole delay.
  ASSERT_TRUE(sessions_test::ServeUntil(FUi, [&] { return f.SlowDone; }, std::chrono::seconds(30)));
  // Ten more stamps afterwards show that the session read on through the delay.
  ASSERT_TRUE(sessions_test::ServeUntil(FUi, [&] { return stamp() >= from + 10; }, std::chrono::seconds(30)));
  for (const TMessageItem& m : f.Messages().Items()) {
    EXPECT_EQ(m.Text.find("missing"), std::string::npos) << m.Text;  // time stamps or measurements
    EXPECT_EQ(m.Text.find("Receive buffer"), std::string::npos) << m.Text;
  }
  // None lost: the delay in the window dropped no measurement.
  EXPECT_EQ(s->VelDataManagement()->Lost(), 0);
}

}  // namespace

namespace {

// The paint regions collected after each update show what the bar repaints: a changed panel alone;
// nothing when nothing changed; the letter panel when the session's colour changes; and the whole
// bar when a text runs past its panel or shrinks back from there.
TEST(StatusBarRepaint, AChangedPanelIsPaintedAloneAndALetterPanelWhenItsColourChanges) {
  TStatusPanels panels;
  panels.AddSession(1);
  std::optional<TColor> running;
  // The colour of session 1 is whatever running holds, so setting it later changes the colour
  // without any panel text changing.
  TStatusBarWidget bar(panels, [&running](int session) { return session == 1 ? running : std::nullopt; }, 0);
  // The 40 extra pixels give the bar more width than its hint.
  bar.resize(bar.sizeHint().width() + 40, bar.sizeHint().height());
  TPaintRegions paints(&bar);

  panels.SetText(TStatusPanels::TimePanel(1), "Time: 12");
  bar.UpdatePanels({TStatusPanels::TimePanel(1)});
  EXPECT_EQ(paints.Take().boundingRect(), bar.PanelRect(TStatusPanels::TimePanel(1)));
  // An empty update with no colour change must paint nothing.
  bar.UpdatePanels({});
  EXPECT_TRUE(paints.Take().isEmpty()) << "nothing changed";

  running = 0x00FF00;
  // No panel is named here; the letter panel is repainted only because the colour lookup now
  // returns a value.
  bar.UpdatePanels({});
  EXPECT_EQ(paints.Take().boundingRect(), bar.PanelRect(TStatusPanels::LetterPanel(1))) << "the session started";

  panels.SetText(TStatusPanels::UserPanel(0), std::string(80, 'W'));
  bar.UpdatePanels({TStatusPanels::UserPanel(0)});
  EXPECT_EQ(paints.Take().boundingRect(), bar.rect()) << "a text past its panel";
  panels.SetText(TStatusPanels::UserPanel(0), "User: 3");
  bar.UpdatePanels({TStatusPanels::UserPanel(0)});
  // Going back to a short text still repaints the whole bar, because the long text covered the
  // panels beside its own.
  EXPECT_EQ(paints.Take().boundingRect(), bar.rect()) << "the panels it ran over";
}

}  // namespace
