#pragma once
// What the window and dialog tests share: a folder of each test's own for the
// settings file and the default debug and log roots, the main window's start,
// the event loop served as the program serves it between the window's calls,
// and a session that is nothing but its letter, name and colour.

#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/App_QtUiDispatcher.h"
#include "foundation/QZ_Utils.h"
#include "foundation/VEL_Settings.h"
#include "sessions/App_Sessions.h"
#include "ui/ConnectionDialogAnswers.h"
#include "ui/main/Main.h"

// Runs deferred deletions and queued calls, as the event loop would.
inline void ProcessEvents() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

// A new, empty folder named by the prefix, the process and the running test;
// the settings' default debug and log roots lie in it.
inline std::filesystem::path MakeTestFolder(const std::string& prefix) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() /
                       (prefix + std::to_string(::getpid()) + "_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  TVELSettings::SetDefaultRootFolders((dir / "Debug/").string(), (dir / "Logs/").string());
  return dir;
}

// The default roots forgotten and the folder gone.
inline void RemoveTestFolder(const std::filesystem::path& dir) {
  TVELSettings::SetDefaultRootFolders("", "");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The settings as the program reads them at start.
inline std::unique_ptr<TVELSettings> LoadStartSettings(const std::string& ini) {
  auto settings = std::make_unique<TVELSettings>();
  settings->LoadFromFile(ini);
  settings->TakeCachedValues();
  return settings;
}

// A start that opens these connections, the connection dialog answered with demo data.
inline TMainOptions DemoStart(std::vector<std::string> connections = {}) {
  TMainOptions o;
  o.FirstStartConnections = std::move(connections);
  o.RunConnectionDialog = AnswerDemoData;
  return o;
}

// A main window (TMainForm or a test's own kind of it) in a folder of its own
// for its settings file and log files, with the errors it shows collected.
template <class TForm>
class TMainFormFixture : public ::testing::Test {
 protected:
  explicit TMainFormFixture(std::string folderPrefix) : FPrefix(std::move(folderPrefix)) {}
  void SetUp() override {
    FDir = MakeTestFolder(FPrefix);
    FIni = (FDir / "VEL_App.ini").string();
    UiHooks().ShowError = [this](const std::string& text, const std::string&) { FErrors.push_back(text); };
  }
  void TearDown() override {
    FForm.reset();
    ProcessEvents();
    UiHooks() = TQZ_UiHooks();
    RemoveTestFolder(FDir);
  }
  // The program started on the settings file; a first start opens these
  // connections, and every other dialog is cancelled.
  TForm& Start(std::vector<std::string> connections = {}) {
    FForm.reset();
    ProcessEvents();
    FSettings = LoadStartSettings(FIni);
    TMainOptions o = DemoStart(std::move(connections));
    o.RunDialog = CancelDialog;
    FForm = std::make_unique<TForm>(*FSettings, FUi, o);
    FForm->FormActivate();
    return *FForm;
  }
  // The windows of a view kind, in slot order.
  std::vector<TMDIChild*> Windows(int kind) const {
    std::vector<TMDIChild*> v;
    for (int slot : FForm->ChildArray().UsedSlots())
      if (FForm->ChildArray().At(slot).Id == kind) v.push_back(FForm->ChildArray().At(slot).View);
    return v;
  }

  std::string FPrefix;
  std::filesystem::path FDir;
  std::string FIni;
  std::vector<std::string> FErrors;
  TQtUiDispatcher FUi;
  std::unique_ptr<TVELSettings> FSettings;
  std::unique_ptr<TForm> FForm;
};

// A session without a device, data or messages: what a dialog or panel reads
// of a session and nothing more.
class TSessionStandIn : public TSessionItem {
 public:
  TSessionStandIn(int index, int sessionType, TUiDispatcher& ui) : TSessionItem(-1, index, sessionType, ui) {}
  void SetChannelData(const TQZ_ChannelData&) override {}
  std::shared_ptr<TDataManagement> CreateDataManagement() override { return nullptr; }
  void AddError(const std::string&) override {}
  void AddInfo(const std::string&) override {}
  void AddWarning(const std::string&) override {}
  std::shared_ptr<TReportThread> CreateReportThread() override { return nullptr; }
  void UpdateOptions(int) override {}
  std::string Debug(bool) override { return {}; }
  void DebugFlags(bool, bool) override {}
  std::string OpenDevice() override { return {}; }
  void CloseDevice() override {}
};
