// New and changed sources of the main window through the connection dialog,
// answered as a user fills it in: each kind of source this machine can open
// (the simulator, a looped recording, a counter on a pseudo-terminal, another
// instance's data server, the demo sensor) reaches data; a changed connection
// keeps the session's index and windows, a changed device type replaces the
// session; a first start cancelled twice leaves the settings file alone; and
// "Ok" with an incomplete entry says what is missing and keeps the dialog.

#include "ui/ConnectionDialogAnswers.h"
#include "ui/MainTestSupport.h"
#include "ui/main/Main.h"

#include <signal.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/App_QtUiDispatcher.h"
#include "foundation/QZ_Utils.h"
#include "foundation/VEL_Settings.h"
#include "sensors/VEL_SensorSession.h"
#include "sessions/App_DataManagement.h"
#include "sessions/SessionTestSupport.h"
#include "sessions/VEL_Sessions.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "ui/dialogs/ConnectionChoice.h"
#include "ui/dialogs/VEL_ConnectionSettings.h"
#include "ui/messages/MessageWin.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The data server of the second instance listens here only.
constexpr const char* kServerAddress = "127.0.0.80";

// --- the dialog, as a user fills it in -------------------------------------------------------

template <class T>
T* Widget(TFormConnectionSettings& d, const std::string& name) {
  T* w = d.findChild<T*>(QString::fromStdString(name));
  EXPECT_NE(w, nullptr) << name;
  return w;
}

void ClickType(TFormConnectionSettings& d, int type) {
  Widget<QRadioButton>(d, "rbType" + std::to_string(type))->click();
}

bool Confirm(TFormConnectionSettings& d) {
  d.OkBtnClick();
  return d.result() == QDialog::Accepted;
}

// "None / Demo" with "Demo Data", for the device type of comboSession's index.
bool ChooseDemo(TFormConnectionSettings& d, int sessionType) {
  auto* device = Widget<QComboBox>(d, "comboSession");
  device->setCurrentIndex(sessionType);
  emit device->activated(sessionType);
  ClickType(d, ctNone);
  Widget<QRadioButton>(d, "rbDemo")->click();
  return Confirm(d);
}

bool ChooseRecording(TFormConnectionSettings& d, const std::string& file) {
  ClickType(d, ctTestData);
  Widget<QLineEdit>(d, "LocalFilename")->setText(QString::fromStdString(file));
  auto* loop = Widget<QCheckBox>(d, "FileLoop");
  if (!loop->isChecked()) loop->click();
  return Confirm(d);
}

bool ChooseSerial(TFormConnectionSettings& d, const std::string& port) {
  ClickType(d, ctSerial);
  Widget<QComboBox>(d, "comboSerial")->setEditText(QString::fromStdString(port));
  return Confirm(d);
}

bool ChooseServer(TFormConnectionSettings& d, const std::string& entry) {
  ClickType(d, ctServer);
  Widget<QLineEdit>(d, "RemoteServerIPPort")->setText(QString::fromStdString(entry));
  return Confirm(d);
}

// --- peers -----------------------------------------------------------------------------------

// Polls a condition until it holds or the time is up.
template <class Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);  // the poll's pace, not a wait for anything
  }
  return true;
}

// A program beside the window, its output read as it comes; stopped with
// SIGTERM (killed when it does not end) at the latest when it goes.
class TPeer {
 public:
  TPeer(const std::string& program, const std::vector<std::string>& args) : FProcess(program, args) {}
  ~TPeer() { Stop(); }
  TPeer(const TPeer&) = delete;
  TPeer& operator=(const TPeer&) = delete;

  std::string FirstLine() { return FProcess.FirstLine(); }
  std::string Output() { return FProcess.Output().Text(); }
  // The exit status; -1 when it had to be killed.
  int Stop() {
    if (!FStopped) {
      FStopped = true;
      FProcess.Signal(SIGTERM);
      FStatus = FProcess.Wait(10s);
      FProcess.Output().Join();
    }
    return FStatus;
  }

 private:
  vel_test::TReadProcess FProcess;
  bool FStopped = false;
  int FStatus = -1;
};

// A recording of the test counter: four channels at 10 ms for 5 s.
std::string WriteRecording(const fs::path& dir) {
  const std::string file = (dir / "run.bin").string();
  vel_test::TReadProcess p(VEL_TESTCOUNTER_PATH, {"--write", file, "--frames", "usb", "--channels", "4", "--rate",
                                                  "3", "--seconds", "5"});
  EXPECT_EQ(p.Wait(30s), 0) << p.Err();
  p.Output().Join();
  return file;
}

// A second instance with the simulator at 100 ms and its data server; the
// server's port, 0 when none was told.
uint16_t StartServer(std::unique_ptr<TPeer>& peer) {
  peer = std::make_unique<TPeer>(VEL_VELMON_PATH, std::vector<std::string>{"--session", "--server", "0",
                                                                           "--server-address", kServerAddress,
                                                                           "-c", "26", "DemoData"});
  static const std::regex line("A server: listening on port ([0-9]+)\n");
  std::smatch m;
  std::string text;
  WaitUntil([&] { return std::regex_search(text = peer->Output(), m, line); }, 20s);
  return m.empty() ? 0 : static_cast<uint16_t>(std::stoi(m[1]));
}

// --- the window ------------------------------------------------------------------------------

class MainSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(FDir.path.empty());
    FIni = (FDir.Path() / "VEL_App.ini").string();
    TVELSettings::SetDefaultRootFolders((FDir.Path() / "Debug/").string(), (FDir.Path() / "Logs/").string());
    UiHooks().ShowError = [this](const std::string& text, const std::string&) { FErrors.push_back(text); };
    UiHooks().AskYesNo = [](const std::string&, const std::string&) { return false; };
    UiHooks().Beep = [] {};
  }
  void TearDown() override {
    FForm.reset();
    ProcessEvents();
    // The peers end after the sessions that read them.
    if (FServer) {
      EXPECT_NE(FServer->Stop(), -1) << "velmon did not end on SIGTERM";
    }
    if (FCounter) {
      EXPECT_NE(FCounter->Stop(), -1) << "testcounter did not end on SIGTERM";
    }
    UiHooks() = TQZ_UiHooks();
    TVELSettings::SetDefaultRootFolders("", "");
  }

  void WriteIni(const std::string& text) { std::ofstream(FIni, std::ios::binary) << text; }
  std::optional<std::string> ReadIni() const {
    if (!fs::exists(FIni)) return std::nullopt;
    std::ifstream in(FIni, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The dialog is opened as the program opens it, answered by FAnswer, and
  // closed when the answer leaves it open.
  TMainForm& Start() {
    FSettings = LoadStartSettings(FIni);
    FIniAtStart = ReadIni();
    TMainOptions o;
    o.RunDialog = CancelDialog;
    o.RunConnectionDialog = [this](TFormConnectionSettings& d) {
      ++FAsked;
      FShownOpenString = d.OpenString();
      d.open();
      const bool ok = FAnswer(d);
      if (d.isVisible()) d.reject();
      return ok;
    };
    FForm = std::make_unique<TMainForm>(*FSettings, FUi, o);
    FForm->FormActivate();
    return *FForm;
  }

  // The session's own measurements since it was opened (the store is reset then).
  bool ReachesData(int sIndex) {
    TSessionItem* s = FForm->GetSession(sIndex);
    return s && sessions_test::ServeUntil(
                    FUi, [&] { return s->DataManagement() && s->DataManagement()->Count() >= 2; }, 20s);
  }

  // The data windows that show session sIndex.
  std::vector<TMDIChild*> WindowsOf(int sIndex) const {
    std::vector<TMDIChild*> v;
    for (int slot : FForm->ChildArray().UsedSlots()) {
      TMDIChild* c = FForm->ChildArray().At(slot).View;
      if (c && c->Session() && c->Session() == FForm->GetSession(sIndex)) v.push_back(c);
    }
    return v;
  }

  // Declared first, so gone last.
  vel_test::TTempDir FDir{"vel_main_sources_test"};
  std::string FIni;
  // The file as the window found it (the store's load makes a missing one empty).
  std::optional<std::string> FIniAtStart;
  std::vector<std::string> FErrors;
  std::function<bool(TFormConnectionSettings&)> FAnswer = [](TFormConnectionSettings& d) { return ChooseDemo(d, 0); };
  int FAsked = 0;
  std::string FShownOpenString;
  std::unique_ptr<TPeer> FServer;
  std::unique_ptr<TPeer> FCounter;
  TQtUiDispatcher FUi;
  std::unique_ptr<TVELSettings> FSettings;
  std::unique_ptr<TMainForm> FForm;
};

// A session of the simulator at 100 ms, without windows: the new source comes beside it.
constexpr const char* kOneDemoSession =
    "SessionCount=1\r\nSession_0_OpenString=DemoData\r\nSession_0_DemoRate=6\r\nChildCount=0\r\n";

// --- New Source, for each kind of source -----------------------------------------------------

enum class TSourceKind { DemoData, Recording, PtyCounter, DataServer, DemoSensor };

struct TSourceCase {
  const char* Name;
  TSourceKind Kind;
};

class NewSourceTest : public MainSourcesTest, public ::testing::WithParamInterface<TSourceCase> {};

TEST_P(NewSourceTest, OpensWhatTheDialogsPageMakesAndReachesData) {
  WriteIni(kOneDemoSession);
  TMainForm& f = Start();
  ASSERT_EQ(f.SessionCount(), 1);
  ASSERT_EQ(FAsked, 0) << "a stored session opens without the dialog";

  std::string expected;
  bool sensor = false;
  switch (GetParam().Kind) {
    case TSourceKind::DemoData:
      expected = "DemoData";
      FAnswer = [](TFormConnectionSettings& d) { return ChooseDemo(d, 0); };
      break;
    case TSourceKind::Recording: {
      const std::string file = WriteRecording(FDir.Path());
      expected = file + " LOOP_FOR_EVER";
      FAnswer = [file](TFormConnectionSettings& d) { return ChooseRecording(d, file); };
      break;
    }
    case TSourceKind::PtyCounter: {
      FCounter = std::make_unique<TPeer>(VEL_TESTCOUNTER_PATH,
                                         std::vector<std::string>{"--channels", "4", "--rate", "6"});
      const std::string port = FCounter->FirstLine();
      ASSERT_EQ(port.rfind("/dev/pts/", 0), 0u) << port;
      expected = port;
      FAnswer = [port](TFormConnectionSettings& d) { return ChooseSerial(d, port); };
      break;
    }
    case TSourceKind::DataServer: {
      const uint16_t port = StartServer(FServer);
      ASSERT_NE(port, 0) << FServer->Output();
      const std::string entry = std::string(kServerAddress) + ":" + std::to_string(port);
      expected = "TCP:" + entry;
      FAnswer = [entry](TFormConnectionSettings& d) { return ChooseServer(d, entry); };
      break;
    }
    case TSourceKind::DemoSensor:
      expected = "DemoSensor";
      sensor = true;
      FAnswer = [](TFormConnectionSettings& d) { return ChooseDemo(d, 1); };
      break;
  }

  ASSERT_EQ(f.SourceNewExecute(), 1);
  EXPECT_EQ(FAsked, 1);
  EXPECT_EQ(f.ConnectionSettings()->OpenString(), expected) << "what the page makes";
  TSessionItem* s = f.GetSession(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->OpenString(), expected);
  EXPECT_EQ(f.SessionCount(), 2);
  if (sensor) {
    EXPECT_NE(f.GetSensorSession(1), nullptr);
    EXPECT_EQ(f.GetQZSession(1), nullptr);
  } else {
    EXPECT_NE(f.GetQZSession(1), nullptr);
  }
  EXPECT_TRUE(s->IsRunning());
  EXPECT_TRUE(ReachesData(1)) << expected;
  EXPECT_TRUE(s->IsRunning()) << "still running after its data came";
  EXPECT_TRUE(FErrors.empty()) << FErrors.front();
  EXPECT_TRUE(f.GetSession(0)->IsRunning()) << "the session beside it runs on";
}

INSTANTIATE_TEST_SUITE_P(MainSources, NewSourceTest,
                         ::testing::Values(TSourceCase{"DemoData", TSourceKind::DemoData},
                                           TSourceCase{"Recording", TSourceKind::Recording},
                                           TSourceCase{"PtyCounter", TSourceKind::PtyCounter},
                                           TSourceCase{"DataServer", TSourceKind::DataServer},
                                           TSourceCase{"DemoSensor", TSourceKind::DemoSensor}),
                         [](const ::testing::TestParamInfo<TSourceCase>& i) { return std::string(i.param.Name); });

// --- Change Source ---------------------------------------------------------------------------

TEST_F(MainSourcesTest, ChangeSourceReopensTheSessionAtItsIndexWithItsWindows) {
  TMainForm& f = Start();  // a first start: the simulator with its default windows
  ASSERT_EQ(f.SessionCount(), 1);
  TSessionItem* session = f.GetSession(0);
  const std::vector<TMDIChild*> windows = WindowsOf(0);
  ASSERT_EQ(windows.size(), 3u) << "two tables and a graph";
  ASSERT_TRUE(session->IsRunning());

  const std::string file = WriteRecording(FDir.Path());
  FAnswer = [file](TFormConnectionSettings& d) { return ChooseRecording(d, file); };
  f.SourceChangeExecute(0);
  ProcessEvents();
  EXPECT_EQ(FShownOpenString, "DemoData") << "the dialog shows the session's connection";
  EXPECT_EQ(f.SessionCount(), 1);
  EXPECT_EQ(f.GetSession(0), session) << "the same session, reopened";
  EXPECT_EQ(session->OpenString(), file + " LOOP_FOR_EVER");
  EXPECT_EQ(WindowsOf(0), windows) << "the same windows, still on it";
  EXPECT_TRUE(session->IsRunning());
  EXPECT_TRUE(ReachesData(0));
  EXPECT_TRUE(FErrors.empty()) << FErrors.front();
}

TEST_F(MainSourcesTest, ChangeSourceToAnotherDeviceTypeReplacesTheSessionAtItsIndex) {
  TMainForm& f = Start();
  ASSERT_EQ(f.SessionCount(), 1);
  std::vector<QPointer<TMDIChild>> counterWindows;
  for (TMDIChild* c : WindowsOf(0)) counterWindows.emplace_back(c);
  ASSERT_FALSE(counterWindows.empty());
  TMessageChild* messages = f.MessageChild();
  ASSERT_NE(messages, nullptr);

  FAnswer = [](TFormConnectionSettings& d) { return ChooseDemo(d, 1); };
  f.SourceChangeExecute(0);
  ProcessEvents();
  EXPECT_EQ(f.SessionCount(), 1);
  TSensorSessionItem* sensor = f.GetSensorSession(0);
  ASSERT_NE(sensor, nullptr) << "the sensor took index 0";
  EXPECT_EQ(f.GetQZSession(0), nullptr);
  EXPECT_EQ(sensor->OpenString(), "DemoSensor");
  for (const QPointer<TMDIChild>& c : counterWindows) {
    EXPECT_TRUE(c.isNull()) << "a counter window stayed";
    for (int slot : f.ChildArray().UsedSlots()) EXPECT_NE(f.ChildArray().At(slot).View, c.data());
  }
  EXPECT_EQ(f.MessageChild(), messages) << "the message window is no session's";
  EXPECT_EQ(f.InfoChild(0), nullptr) << "the counter's info panel went with it";
  EXPECT_TRUE(sensor->IsRunning());
  EXPECT_TRUE(ReachesData(0));
  EXPECT_TRUE(FErrors.empty()) << FErrors.front();
}

// --- a first start without a connection ------------------------------------------------------

TEST_F(MainSourcesTest, AFirstStartCancelledTwiceCancelsTheAppAndLeavesTheSettingsFileAlone) {
  // No file at all, and a file of the dialog's entries without sessions.
  const std::optional<std::string> files[] = {
      std::nullopt, std::string("ConnectionType=4\r\nLocalFilename=/nowhere/run.bin\r\nFileLoop=True\r\n")};
  for (const std::optional<std::string>& before : files) {
    SCOPED_TRACE(before ? "a file without sessions" : "no file");
    fs::remove(FIni);
    if (before) WriteIni(*before);
    FErrors.clear();
    FAsked = 0;
    FAnswer = [](TFormConnectionSettings& d) {
      Widget<QPushButton>(d, "CancelBtn")->click();
      return d.result() == QDialog::Accepted;
    };
    TMainForm& f = Start();
    EXPECT_EQ(FAsked, 2);
    EXPECT_EQ(FErrors, std::vector<std::string>{"Please choose a connection or app will be canceled"});
    EXPECT_TRUE(f.AppCanceled());
    EXPECT_TRUE(f.Closed());
    EXPECT_EQ(f.SessionCount(), 0);
    FForm.reset();
    ProcessEvents();
    EXPECT_EQ(FIniAtStart, before.value_or(""));
    EXPECT_EQ(ReadIni(), FIniAtStart) << "nothing of the dialog or the sessions reached the file";
  }
}

// --- Ok with an incomplete entry -------------------------------------------------------------

TEST_F(MainSourcesTest, OkWithoutAServerPortSaysSoAndKeepsTheDialogUntilTheEntryIsComplete) {
  WriteIni(kOneDemoSession);
  TMainForm& f = Start();
  const uint16_t port = StartServer(FServer);
  ASSERT_NE(port, 0) << FServer->Output();
  const std::string complete = std::string(kServerAddress) + ":" + std::to_string(port);
  bool firstAccepted = true, keptOpen = false;
  FAnswer = [&](TFormConnectionSettings& d) {
    firstAccepted = ChooseServer(d, "10.0.0.9");
    keptOpen = d.isVisible();
    return ChooseServer(d, complete);
  };
  ASSERT_EQ(f.SourceNewExecute(), 1);
  EXPECT_FALSE(firstAccepted);
  EXPECT_TRUE(keptOpen);
  ASSERT_EQ(FErrors.size(), 1u);
  EXPECT_EQ(FErrors[0], "TCP server port missing: enter <address>:<port>");
  EXPECT_FALSE(f.ConnectionSettings()->isVisible()) << "accepted: closed";
  EXPECT_EQ(f.GetSession(1)->OpenString(), "TCP:" + complete);
  EXPECT_TRUE(ReachesData(1));
}

}  // namespace
