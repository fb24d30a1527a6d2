// The main window's commands that go through a dialog, answered as a user
// fills the dialog in: a log definition made in the dialog writes its file and
// is changed from the Logging menu; new windows come from their dialogs; a
// session's names, colours and linear combinations reach it; a window of many
// channels asks for its channels at once; and every shown menu entry runs a
// command.

#include "ui/ConnectionDialogAnswers.h"
#include "ui/MainTestSupport.h"
#include "ui/main/Main.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/App_QtUiDispatcher.h"
#include "foundation/QZ_Utils.h"
#include "foundation/VEL_Settings.h"
#include "logging/App_LogDefinition.h"
#include "logging/VEL_MultiSampler.h"
#include "sessions/App_DataManagement.h"
#include "sessions/VEL_Sessions.h"
#include "ui/dialogs/ChannelColorName.h"
#include "ui/dialogs/FDIViewSelection.h"
#include "ui/dialogs/GraphicViewSelection.h"
#include "ui/dialogs/Linearcombinations.h"
#include "ui/dialogs/LocalServerSelection.h"
#include "ui/dialogs/LogFileDefinition.h"
#include "ui/dialogs/PersistSelection.h"
#include "ui/dialogs/TextViewSelection.h"
#include "ui/fdi/FDIWin.h"
#include "ui/graphic/GraphicWin.h"
#include "ui/menus/VEL_Menu.h"
#include "ui/text/TextWin.h"

namespace fs = std::filesystem;

namespace {

// Serves the event loop until `done` holds or the deadline passes.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds deadline = std::chrono::seconds(20)) {
  // The deadline is taken once from the steady clock. `done` is tested before each check of the
  // time, so the wait fails only once the deadline has passed with `done` still false.
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Serving events for up to 50 ms lets queued signals, timers and the dispatcher's calls run on
    // this thread. The short sleep keeps the poll from spinning between them.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

template <class T>
T* Child(QWidget& w, const char* name) {
  // Returns null when no child has that object name. Callers use the result at once, so each name
  // must match the dialog's widget.
  return w.findChild<T*>(QString::fromLatin1(name));
}

class MainDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a folder of its own, with the settings file inside it, so no test reads what
    // another wrote.
    FDir = MakeTestFolder("vel_maindlg_test_");
    FIni = (FDir / "VEL_App.ini").string();
    // Errors are collected for the tests to check instead of being shown, and the beep is
    // silenced, so nothing waits for a user.
    UiHooks().ShowError = [this](const std::string& text, const std::string&) { Errors.push_back(text); };
    UiHooks().Beep = [] {};
  }
  void TearDown() override {
    // The form goes first, and the event pass lets its deferred deletions run. Only then are the
    // hooks reset and the folder removed, so nothing of the form still uses them.
    FForm.reset();
    ProcessEvents();
    UiHooks() = TQZ_UiHooks();
    RemoveTestFolder(FDir);
  }

  TMainForm& Start(std::vector<std::string> connections) {
    FSettings = LoadStartSettings(FIni);
    TMainOptions o = DemoStart(std::move(connections));
    // Each dialog is answered by the test's Answer; none cancels it.
    o.RunDialog = [this](QDialog& d) {
      Asked.push_back(&d);
      return Answer ? Answer(d) : false;
    };
    // The form is built on *FSettings and FUi. FormActivate performs the start-up, which opens the
    // listed connections and their windows.
    FForm = std::make_unique<TMainForm>(*FSettings, FUi, o);
    FForm->FormActivate();
    return *FForm;
  }

  // Clicks "Ok" as the user does: the dialog decides whether it closes.
  static bool ClickOk(QDialog& d) {
    Child<QPushButton>(d, "OkBtn")->click();
    // A dialog that refused to close is still not Accepted, so the caller sees false.
    return d.result() == QDialog::Accepted;
  }

  fs::path FDir;
  std::string FIni;
  std::vector<std::string> Errors;
  std::function<bool(QDialog&)> Answer;
  // Tests clear this before a call to count exactly the dialogs that one call opened.
  std::vector<QDialog*> Asked;
  TQtUiDispatcher FUi;
  std::unique_ptr<TVELSettings> FSettings;
  // Declared after FSettings and FUi, so it is destroyed before the objects it was built on.
  std::unique_ptr<TMainForm> FForm;
};

// Returns the first action whose text starts with the prefix, mnemonic ampersand included, or null
// when none does. For example, "&1 Log" finds the first log's entry whatever text follows.
QAction* EntryOf(QMenu* menu, const QString& prefix) {
  for (QAction* a : menu->actions())
    if (a->text().startsWith(prefix)) return a;
  return nullptr;
}

TEST_F(MainDialogsTest, ALogMadeInTheDialogWritesItsFileAndChangeLogTakesANewFile) {
  TMainForm& f = Start({"DemoData"});
  Answer = [](QDialog& d) {
    // A reference cast throws std::bad_cast when some other dialog comes, which fails the test
    // instead of filling in the wrong form.
    auto& log = dynamic_cast<TFormLogFileDefinition&>(d);
    EXPECT_TRUE(log.ChooseSession(0));
    log.AddBtnClick();
    return ClickOk(log);
  };
  // The trigger runs the command synchronously, and the dialog is answered inside it, so the
  // definition exists as soon as it returns.
  f.FindAction("LogNewDef")->trigger();

  const TLogDefinition* def = f.MultiSampler().GetDefinition(0);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(fs::path(def->FileName()), FDir / "Logs" / "Phase_A_1.txt");
  ASSERT_EQ(def->Count(), 1);
  EXPECT_EQ(def->GetDefinition(0)->FSource, 0);
  EXPECT_TRUE(def->Enabled());

  // A dated file of that name fills with measurement lines.
  auto linesIn = [](const fs::path& folder, const std::string& stem) {
    // The error_code overload yields no entries for a folder that does not exist yet, so WaitFor
    // keeps polling until the logger creates it.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      // rfind at position 0 is a prefix test. The stem ends in '_', so only the dated files match,
      // and the plain definition name does not.
      if (e.path().filename().string().rfind(stem, 0) != 0) continue;
      std::ifstream in(e.path());
      int lines = 0;
      for (std::string l; std::getline(in, l);)
        if (!l.empty() && l[0] != '#') ++lines;
      if (lines > 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitFor([&] { return linesIn(FDir / "Logs", "Phase_A_1_"); }));

  // The Logging menu lists it; "Change Log" takes a file typed in the dialog.
  QAction* entry = EntryOf(f.LoggingMenu(), QStringLiteral("&1 Log"));
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(entry->menu(), nullptr);
  QAction* change = EntryOf(entry->menu(), QStringLiteral("Change Log"));
  ASSERT_NE(change, nullptr);
  EXPECT_TRUE(change->isVisible());
  // The folder does not exist before this, which is what the check on Ok making it tests.
  const std::string renamed = (FDir / "Elsewhere" / "run.txt").string();
  Answer = [&](QDialog& d) {
    Child<QLineEdit>(d, "editFileName")->setText(QString::fromStdString(renamed));
    return ClickOk(d);
  };
  change->trigger();
  def = f.MultiSampler().GetDefinition(0);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->FileName(), renamed);
  EXPECT_TRUE(fs::is_directory(FDir / "Elsewhere")) << "Ok makes the folder";
  EXPECT_TRUE(WaitFor([&] { return linesIn(FDir / "Elsewhere", "run_"); }));
}

TEST_F(MainDialogsTest, NewWindowsComeFromTheirDialogs) {
  TMainForm& f = Start({"DemoData", "DemoData"});
  // The columns a counter measures are known from its first settings report.
  ASSERT_TRUE(WaitFor([&] { return f.GetQZSession(0)->OldHeader() != TQZSessionItem::kNoHeader; }));

  // A text window of the columns ticked.
  std::vector<int> ticked;
  Answer = [&](QDialog& d) {
    dynamic_cast<TFormTextViewSelection&>(d);
    // Ticks at most two of the four column boxes, skipping disabled ones, and records which were
    // ticked.
    for (int mode = 0; mode < 4 && ticked.size() < 2; ++mode) {
      auto* box = Child<QCheckBox>(d, ("cbColumn" + std::to_string(mode)).c_str());
      if (!box->isEnabled()) continue;
      box->click();
      ticked.push_back(mode);
    }
    return ClickOk(d);
  };
  // The command runs only when its action is enabled. Otherwise the pointer stays null and the
  // next assertion fails.
  auto* text = dynamic_cast<TTextChild*>(f.FindAction("ViewText")->isEnabled() ? f.ViewTextExecute() : nullptr);
  ASSERT_NE(text, nullptr);
  ASSERT_FALSE(ticked.empty());
  // Each column must be enabled exactly when its box was ticked.
  for (int mode = 0; mode < 4; ++mode)
    EXPECT_EQ(text->Columns().Enabled(mode), std::find(ticked.begin(), ticked.end(), mode) != ticked.end()) << mode;

  // A double graph of A and B in absolute frequency.
  Answer = [&](QDialog& d) {
    dynamic_cast<TFormGraphicViewSelection&>(d);
    Child<QRadioButton>(d, "rbDouble")->click();
    Child<QComboBox>(d, "comboRight")->setCurrentIndex(0);
    Child<QRadioButton>(d, "rbDisplay1")->click();
    return ClickOk(d);
  };
  // The answer above expects the first session as the graph's session, the second as its partner,
  // and the absolute frequency mode.
  auto* graph = dynamic_cast<TGraphicChild*>(f.ViewGraphicExecute());
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(graph->Session(), f.GetSession(0));
  EXPECT_EQ(graph->SecondSession(), f.GetSession(1));
  EXPECT_EQ(graph->GraphicMode(), gmFreqAbs);

  // The digital inputs of B.
  Answer = [&](QDialog& d) {
    dynamic_cast<TFormFDIViewSelection&>(d);
    // Index 1 of the source list must name the second session, as the check below expects.
    Child<QComboBox>(d, "comboSource")->setCurrentIndex(1);
    return ClickOk(d);
  };
  auto* fdi = dynamic_cast<TFDIChild*>(f.ViewFDINewExecute());
  ASSERT_NE(fdi, nullptr);
  EXPECT_EQ(fdi->Session(), f.GetSession(1));

  // Cancelled: no window.
  Answer = nullptr;
  EXPECT_EQ(f.ViewTextExecute(), nullptr);
}

TEST_F(MainDialogsTest, NamesColoursAndLinearCombinationsReachTheSessionOnlyByOk) {
  TMainForm& f = Start({"DemoData"});
  TQZSessionItem* a = f.GetQZSession(0);
  ASSERT_NE(a, nullptr);
  // The colour is read first, so the test can show that Ok changed only the name.
  const TColor before = a->ChannelData().GetChannelColor(2);

  Answer = [](QDialog& d) {
    auto* grid = d.findChild<QTableWidget*>();
    grid->item(0, 1)->setText(QStringLiteral("Reference"));
    // The grid was edited, but the dialog ends without Ok; the edit must not reach the session.
    return false;  // cancelled
  };
  f.FindAction("SourceChannel")->trigger();
  EXPECT_NE(a->ChannelData().GetChannelName(1), "Reference");

  Answer = [](QDialog& d) {
    auto& names = dynamic_cast<TFormChannelColorName&>(d);
    d.findChild<QTableWidget*>()->item(0, 1)->setText(QStringLiteral("Reference"));
    names.OkBtnClick();
    return d.result() == QDialog::Accepted;
  };
  f.FindAction("SourceChannel")->trigger();
  EXPECT_EQ(a->ChannelData().GetChannelName(1), "Reference");
  EXPECT_EQ(a->ChannelData().GetChannelColor(2), before);

  Answer = [](QDialog& d) {
    auto& lc = dynamic_cast<TFormLinearCombs&>(d);
    // Sets the first factor of the first grid. The combination is read back as GetLinComb(1) with
    // Mult[0] of -0.5.
    lc.FactorGrid(0, 0)->item(0, 0)->setText(QStringLiteral("-0.5"));
    Child<QCheckBox>(d, "cbEnabled1")->setChecked(true);
    lc.OkBtnClick();
    return d.result() == QDialog::Accepted;
  };
  f.FindAction("SourceLinearComb")->trigger();
  const TLinCombSetup lc1 = a->GetLinComb(1);
  EXPECT_TRUE(lc1.Enabled);
  EXPECT_DOUBLE_EQ(lc1.Mult[0], -0.5);
}

// True when a TCP connection to the loopback address on that port succeeds; the socket is closed
// either way.
bool Accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST_F(MainDialogsTest, TheLocalServerDialogStartsMovesAndStopsTheSessionsServer) {
  TMainForm& f = Start({"DemoData"});
  TQZSessionItem* a = f.GetQZSession(0);
  ASSERT_FALSE(a->LocalTcpServerRunning());
  // Builds an Answer for one run/port pair. run and port are captured by value, so the answer
  // outlives this call.
  auto answer = [this](bool run, const QString& port) {
    Answer = [run, port](QDialog& d) {
      auto& server = dynamic_cast<TFormLocalServerSelection&>(d);
      Child<QCheckBox>(d, "RunTcpBox")->setChecked(run);
      Child<QLineEdit>(d, "PortEdit")->setText(port);
      server.SetListenAddress("127.0.0.1");
      return ClickOk(d);
    };
  };
  // "auto" leaves the choice of port to the server, which is read back from the session.
  answer(true, QStringLiteral("auto"));
  f.FindAction("LocalServer")->trigger();
  ASSERT_TRUE(a->LocalTcpServerRunning());
  EXPECT_TRUE(f.FindAction("LocalServer")->isChecked());
  EXPECT_EQ(a->LocalTcpServerAddress(), "127.0.0.1");
  const uint16_t first = a->LocalTcpServerPort();
  ASSERT_NE(first, 0);
  EXPECT_TRUE(Accepts(first));

  // Another port while it runs: it starts again there.
  uint16_t other = 0;
  {
    // Binding to port 0 makes the system pick a free port. The socket is closed again so the
    // server can take that port.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // a free port, as the system gives one
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
    socklen_t len = sizeof b;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&b), &len);
    other = ntohs(b.sin_port);
    ::close(fd);
  }
  answer(true, QString::number(other));
  f.FindAction("LocalServer")->trigger();
  EXPECT_TRUE(a->LocalTcpServerRunning());
  EXPECT_EQ(a->LocalTcpServerPort(), other);
  EXPECT_TRUE(Accepts(other));
  // After the move, the old port must refuse connections.
  EXPECT_FALSE(Accepts(first));

  answer(false, QString::number(other));
  f.FindAction("LocalServer")->trigger();
  EXPECT_FALSE(a->LocalTcpServerRunning());
  EXPECT_FALSE(f.FindAction("LocalServer")->isChecked());
  EXPECT_FALSE(Accepts(other));
}

TEST_F(MainDialogsTest, AWindowOfManyChannelsAsksForItsChannelsAtOnce) {
  TMainForm& f = Start({"DemoData"});
  // Twelve channels exceed what the view commands ask for one at a time, so both views below
  // should open one dialog for all channels.
  f.DoChannelTransmit(0, 12);
  ASSERT_TRUE(WaitFor([&] { return f.GetSession(0)->DataManagement()->ChannelCount() == 12; }));

  Asked.clear();
  TMDIChild* graph = f.ViewExecute(0, vkGraphicFreqAbs);
  ASSERT_NE(graph, nullptr);
  ASSERT_EQ(Asked.size(), 1u);
  auto* persist = dynamic_cast<TFormPersistSelection*>(Asked.front());
  ASSERT_NE(persist, nullptr);
  // The one dialog that opens must be the persist selection on its channel on/off page.
  EXPECT_EQ(persist->Page(), TFormPersistSelection::pgChannelOnOff);

  Asked.clear();
  ASSERT_NE(f.ViewExecute(0, vkTextPhase), nullptr);
  ASSERT_EQ(Asked.size(), 1u);
  EXPECT_NE(Asked.front()->windowTitle().indexOf(QStringLiteral("Channel")), -1);
}

TEST_F(MainDialogsTest, TheWindowMenusGraphEntriesActOnTheActiveGraphAndShowItsState) {
  TMainForm& f = Start({"DemoData"});
  auto* g = dynamic_cast<TGraphicChild*>(f.ViewExecute(0, vkGraphicFreqAbs));
  ASSERT_NE(g, nullptr);
  // Emitting aboutToShow does what opening the menu does, refreshing the check marks and enabled
  // states from the active window.
  auto sync = [&] { emit f.WindowMenu()->aboutToShow(); };

  f.FindAction("GraphFreeze")->trigger();
  EXPECT_TRUE(g->Frozen());
  f.FindAction("GraphAutoFit")->trigger();
  EXPECT_TRUE(g->AutoFit());

  // The window's own keys change the same state; the menu shows it when it opens.
  g->SetFrozen(false);
  g->SetAutoFit(false);
  sync();
  EXPECT_FALSE(f.FindAction("GraphFreeze")->isChecked());
  EXPECT_FALSE(f.FindAction("GraphAutoFit")->isChecked());
  EXPECT_FALSE(f.FindAction("GraphLive")->isEnabled()) << "live already";

  f.FindAction("Rate1ms")->trigger();  // a screen's width of values in a few seconds
  ASSERT_TRUE(WaitFor([&] {
    // Scrolls back on each poll until enough values exist for the graph to leave the live view.
    g->ScrollBack(20);
    return !g->IsLive();
  }));
  sync();
  ASSERT_TRUE(f.FindAction("GraphLive")->isEnabled());
  f.FindAction("GraphLive")->trigger();
  EXPECT_TRUE(g->IsLive());

  // Without a graph the entries stand disabled.
  f.ViewExecute(0, vkTextPhase);
  for (const char* name : {"GraphFit", "GraphFreeze", "GraphExport", "GraphCopy", "GraphLive"})
    EXPECT_FALSE(f.FindAction(name)->isEnabled()) << name;
}

// Every entry a user sees in the menus does something: an entry of the
// action list carries its command, and an enabled one without it is a fault.
TEST_F(MainDialogsTest, EveryShownMenuEntryRunsACommand) {
  TMainForm& f = Start({"DemoData", "DemoData"});
  ASSERT_NE(f.ViewExecute(0, vkGraphicFreqAbs), nullptr);
  std::vector<QString> without;
  std::function<void(QMenu*)> walk = [&](QMenu* menu) {
    emit menu->aboutToShow();  // the window list and the check marks are filled on opening
    for (QAction* a : menu->actions()) {
      if (a->isSeparator() || !a->isVisible()) continue;
      if (a->menu()) {
        walk(a->menu());
        continue;
      }
      // Actions not made through the action list lack the property, give an invalid QVariant and
      // are skipped. Only enabled entries marked as having no command are collected.
      const QVariant command = a->property(TActionList::kHasCommand);
      if (command.isValid() && !command.toBool() && a->isEnabled()) without.push_back(a->text());
    }
  };
  for (QAction* top : f.menuBar()->actions())
    if (top->menu()) walk(top->menu());
  // The streamed message is evaluated only when the expectation fails, so front() is never called
  // on an empty list.
  EXPECT_TRUE(without.empty()) << without.front().toStdString();

  // These commands open dialogs; each must have a visible entry.
  for (const char* name : {"LogNewDef", "ViewGraphic", "ViewText", "ViewFDINew", "TextChannel", "GraphChannelPersist",
                           "SourceChannel", "SourceDigitalInputs", "SourceLinearComb", "RootFolder", "DebugFiles",
                           "LocalServer"})
    EXPECT_TRUE(f.FindAction(name)->isVisible()) << name;
}

}  // namespace
