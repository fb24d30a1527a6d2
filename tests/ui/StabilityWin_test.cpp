// The stability window on the offscreen platform: fed through a real counter
// data management with known lines, it is a user of the statistics while it
// is open, shows the chosen statistic's rows, reads only every few ticks,
// writes its table when it closes and says when it cannot; and through the
// main window it is opened, saved and restored with its statistic.

#include "ui/stability/StabilityWin.h"

#include <QPointer>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/App_QtUiDispatcher.h"
#include "foundation/App_Settings.h"
#include "foundation/QZ_Utils.h"
#include "foundation/VEL_Settings.h"
#include "sessions/App_UiDispatcher.h"
#include "sessions/SessionTestSupport.h"
#include "sessions/VEL_DataManagement.h"
#include "sessions/VEL_Sessions.h"
#include "ui/MainTestSupport.h"
#include "ui/main/Main.h"

namespace fs = std::filesystem;
using sessions_test::MeasurementLine;

namespace {

constexpr double kNom = 10e6;

// Where a window without the main window saves its table.
class TFolderHost : public TChildHost {
 public:
  explicit TFolderHost(std::string folder) : Folder(std::move(folder)) {}
  void SetActiveChild(int) override {}
  void ChildDestroyed(int) override {}
  int MainLogId() const override { return -1; }
  void AddWarning(int, const std::string&) override {}
  std::string LogRootFolder() override { return Folder; }
  std::string Folder;
};

std::vector<fs::path> StabilityFiles(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("Stability_A_", 0) == 0 && e.path().extension() == ".csv")
      files.push_back(e.path());
  return files;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class StabilityWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = MakeTestFolder("vel_stab_win_");
    FHost = std::make_unique<TFolderHost>(FDir.string());
    FSession = std::make_unique<TQZSessionItem>(-1, 0, FUi);
    FSession->SetOpenParams("DemoData", -1, "Maser", 0x00FF00);
    VELSettings().SetDecSepWin('.');
    UiHooks().ShowError = [this](const std::string& text, const std::string&) { FErrors.push_back(text); };
  }
  void TearDown() override {
    if (FWindow) Close();
    UiHooks() = TQZ_UiHooks();
    FSession.reset();
    RemoveTestFolder(FDir);
  }

  TVEL_DataManagement& Dm() { return *FSession->VelDataManagement(); }

  // Phase lines at 1 s for three channels, each a little off its nominal in its own way.
  void Feed(int lines) {
    for (int n = 0; n < lines; ++n, ++FLine) {
      std::vector<std::string> v;
      for (int k = 0; k < 3; ++k) {
        FPhase[k] += kNom + 0.5 + 1e-4 * ((FLine * (k + 3) * 7919) % 13);
        char text[64];
        std::snprintf(text, sizeof text, "%.11f", FPhase[k]);
        v.emplace_back(text);
      }
      ASSERT_EQ(Dm().ExtractData(MeasurementLine("0900", v)), 1);
    }
  }

  TStabilityChild& Open() {
    FWindow = new TStabilityChild(FHost.get(), 1, FSession.get());
    FWindow->resize(600, 420);
    FWindow->show();
    return *FWindow;
  }

  void Close() {
    FWindow->close();
    ProcessEvents();
    EXPECT_TRUE(FWindow.isNull()) << "deleted on close";
  }

  std::vector<TStabTableLine> Expected(TVEL_StabKind kind) { return StabTableLines(Dm().Stability().Table(kind), '.'); }

  static std::vector<std::string> Texts(const std::vector<TStabTableLine>& lines) {
    std::vector<std::string> t;
    for (const TStabTableLine& l : lines)
      for (int c = 0; c < kStabTableColumns; ++c) t.push_back(StabTableCell(l, c));
    return t;
  }

  fs::path FDir;
  std::unique_ptr<TFolderHost> FHost;
  TQueuedUiDispatcher FUi;
  std::unique_ptr<TQZSessionItem> FSession;
  QPointer<TStabilityChild> FWindow;
  std::vector<std::string> FErrors;
  double FPhase[3] = {100, 200, 300};
  int FLine = 0;
};

TEST_F(StabilityWindowTest, WhileOpenItIsAUserShowsTheChosenStatisticAndItsTableGoesToAFileOnClose) {
  EXPECT_FALSE(Dm().Stability().Wanted());
  TStabilityChild& w = Open();
  EXPECT_TRUE(Dm().Stability().Wanted()) << "the window wants the statistics from its start";
  EXPECT_EQ(w.Kind(), TVEL_StabKind::Oadev);
  EXPECT_EQ(w.windowTitle().toStdString(), "[A: Maser] Stability");

  Feed(64);
  w.UpdateDisplay(nullptr);
  ASSERT_FALSE(w.TableLines().empty());
  EXPECT_EQ(Texts(w.TableLines()), Texts(Expected(TVEL_StabKind::Oadev)));
  EXPECT_EQ(w.Table().rowCount(), static_cast<int>(w.TableLines().size()));
  EXPECT_EQ(w.Table().item(0, 0)->text().toStdString(), "1");
  // One trace per channel in the session's channel colour.
  ASSERT_EQ(w.Plot().Traces().size(), 3u);
  for (int k = 0; k < 3; ++k) {
    const TStabTrace& t = w.Plot().Traces()[static_cast<size_t>(k)];
    EXPECT_EQ(t.Name, std::to_string(k + 1));
    EXPECT_EQ(t.Color, FSession->ChannelData().GetChannelColor(k + 1));
    EXPECT_FALSE(t.Points.empty());
  }

  w.SetKind(TVEL_StabKind::Mdev);  // shown at once, not at the next reading
  EXPECT_EQ(Texts(w.TableLines()), Texts(Expected(TVEL_StabKind::Mdev)));
  EXPECT_NE(Texts(w.TableLines()), Texts(Expected(TVEL_StabKind::Oadev)));

  Close();
  EXPECT_FALSE(Dm().Stability().Wanted()) << "the user went with the window";
  const std::vector<fs::path> files = StabilityFiles(FDir);
  ASSERT_EQ(files.size(), 1u);
  const std::string text = ReadFile(files[0]);
  EXPECT_EQ(text.rfind(VEL_StabCsvHeader() + "\n", 0), 0u);
  for (TVEL_StabKind kind : VEL_StabKinds())
    EXPECT_NE(text.find(std::string(",A,3,") + VEL_StabKindName(kind) + ","), std::string::npos) << VEL_StabKindName(kind);
  EXPECT_TRUE(FErrors.empty());
}

TEST_F(StabilityWindowTest, NewLinesShowAtTheNextReadingEveryFewTicks) {
  TStabilityChild& w = Open();
  Feed(20);
  w.UpdateDisplay(nullptr);
  ASSERT_FALSE(w.TableLines().empty());
  EXPECT_EQ(w.TableLines()[0].Samples, "19") << "the first line only sets the phase";

  Feed(10);
  for (int t = 1; t < TStabilityChild::kComputeTicks; ++t) {
    w.UpdateDisplay(nullptr);
    EXPECT_EQ(w.TableLines()[0].Samples, "19") << "tick " << t;
  }
  w.UpdateDisplay(nullptr);
  EXPECT_EQ(w.TableLines()[0].Samples, "29");
  EXPECT_EQ(Texts(w.TableLines()), Texts(Expected(TVEL_StabKind::Oadev)));
}

TEST_F(StabilityWindowTest, AFolderThatCannotTakeTheFileIsAnErrorAndAnEmptyWindowWritesNothing) {
  Open();
  Close();
  EXPECT_TRUE(StabilityFiles(FDir).empty()) << "nothing measured, nothing written";
  EXPECT_TRUE(FErrors.empty());

  std::ofstream(FDir / "taken") << "a file where the folder should be";
  FHost->Folder = (FDir / "taken").string();
  TStabilityChild& v = Open();
  Feed(10);
  EXPECT_EQ(v.SaveTable(), "");
  ASSERT_EQ(FErrors.size(), 1u);
  EXPECT_NE(FErrors[0].find("stability table was not saved"), std::string::npos) << FErrors[0];
}

// Through the main window: restored from the settings with its statistic,
// fed by the running demo counter, saved again and its table written at the
// program's end into the log root folder.
class StabilityMainTest : public TMainFormFixture<TMainForm> {
 protected:
  StabilityMainTest() : TMainFormFixture("vel_stab_main_") {}
};

TEST_F(StabilityMainTest, TheWindowIsRestoredSavedAndWritesItsTableWhenTheProgramCloses) {
  std::ofstream(FIni, std::ios::binary)
      << "SessionCount=1\r\nSession_0_OpenString=DemoData\r\nSession_0_DemoChannels=2\r\nSession_0_DemoRate=0\r\n"
         "ChildCount=1\r\nView_1_Id=15\r\nView_1_Session=0\r\nView_1_Statistic=mdev\r\nView_1_ShowTable=True\r\n";
  Start();
  ASSERT_EQ(Windows(vkStability).size(), 1u);
  auto* w = dynamic_cast<TStabilityChild*>(Windows(vkStability)[0]);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Kind(), TVEL_StabKind::Mdev);
  EXPECT_TRUE(w->TableShown());
  const auto dm = FForm->GetQZSession(0)->VelDataManagement();
  EXPECT_TRUE(dm->Stability().Wanted());
  ASSERT_TRUE(sessions_test::ServeUntil(FUi, [&] { return dm->Stability().HasData(); },
                                        std::chrono::seconds(20)));
  w->SetKind(TVEL_StabKind::Hdev);

  // The session's menu opens a second one; each is a user of its own.
  FForm->FindAction("ViewStability")->trigger();
  const std::vector<TMDIChild*> windows = Windows(vkStability);
  ASSERT_EQ(windows.size(), 2u);
  ASSERT_NE(dynamic_cast<TStabilityChild*>(windows[1]), nullptr);
  EXPECT_EQ(windows[1]->Session(), FForm->GetSession(0));
  windows[1]->close();
  ProcessEvents();
  EXPECT_TRUE(dm->Stability().Wanted()) << "the other window still wants them";

  FForm->close();
  ProcessEvents();
  EXPECT_FALSE(dm->Stability().Wanted());
  TAppSettings s;
  s.LoadFromBytes(ReadFile(FIni));
  EXPECT_EQ(s.GetValue("View_1_Id", int32_t{-9}), vkStability);
  EXPECT_EQ(s.GetValue("View_1_Statistic", ""), "HDEV");
  EXPECT_TRUE(s.GetValue("View_1_ShowTable", false));
  // Both windows wrote the session's table (within one second: into the same file).
  EXPECT_GE(StabilityFiles(FDir / "Logs").size(), 1u);
  EXPECT_TRUE(FErrors.empty()) << FErrors.front();
}

}  // namespace
