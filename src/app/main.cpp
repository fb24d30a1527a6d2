// VEL_App: the measurement program's window. Loads the settings, creates the
// main window, checks the measurement library's version and runs the event
// loop until the window is closed (by the user, --quit-after, SIGTERM or
// SIGINT: all the same way, with the settings saved).

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QIcon>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/App_CommandLine.h"
#include "app/App_Paths.h"
#include "app/App_QtUiDispatcher.h"
#include "engine/QZ_ZMTQ_Routinen.h"
#include "foundation/App_Settings.h"
#include "foundation/QZ_Utils.h"
#include "foundation/VEL_Settings.h"
#include "ui/dialogs/SplashForm.h"
#include "ui/main/Main.h"

namespace {

int gSignalPipe[2] = {-1, -1};

extern "C" void OnStopSignal(int) {
  const char c = 1;
  // Nothing else is safe here; the event loop reads the byte.
  [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &c, 1);
}

bool InstallStopSignals() {
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGTERM, &sa, nullptr) == 0 && ::sigaction(SIGINT, &sa, nullptr) == 0;
}

// Set once a stop signal or --quit-after asks the window to close: from then
// on no message box may hold the close up.
bool gCloseRequested = false;

// Closes the window as the user would, after any open message box: a box
// runs an event loop of its own, and the close must not wait for a click.
void RequestClose(QWidget& form) {
  gCloseRequested = true;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QDialog*>(w); box && box->isVisible()) box->reject();
  form.close();
}

int Usage(const std::string& msg) {
  std::fprintf(stderr, "VEL_App: %s\nTry 'VEL_App --help'.\n", msg.c_str());
  return 2;
}

}  // namespace

namespace {

QString WithoutMnemonic(QString t) { return t.remove(QLatin1Char('&')); }

// Opens the menus of a path like "Source>Source A>Rate" for a picture; false
// when a title is not found.
bool OpenMenuPath(TMainForm& form, const std::string& path) {
  const QStringList titles = QString::fromStdString(path).split(QLatin1Char('>'));
  QMenu* menu = nullptr;
  QPoint at;
  for (const QAction* a : form.menuBar()->actions())
    if (a->menu() && WithoutMnemonic(a->text()) == titles.front()) {
      menu = a->menu();
      at = form.menuBar()->mapToGlobal(form.menuBar()->actionGeometry(const_cast<QAction*>(a)).bottomLeft());
    }
  if (!menu) return false;
  menu->popup(at);
  for (qsizetype k = 1; k < titles.size(); ++k) {
    QMenu* next = nullptr;
    for (QAction* a : menu->actions())
      if (a->menu() && WithoutMnemonic(a->text()) == titles[k]) {
        next = a->menu();
        menu->setActiveAction(a);
        at = menu->mapToGlobal(menu->actionGeometry(a).topRight());
      }
    if (!next) return false;
    next->popup(at);
    menu = next;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const TAppCommandLineResult cl = ParseAppCommandLine(args);
  if (!cl.Ok) return Usage(cl.Error);
  if (cl.Options.Help) {
    std::fputs(AppUsageText(), stdout);
    return 0;
  }

  // Our options are ours alone: Qt takes its settings from the environment.
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  QApplication::setApplicationName(QStringLiteral("VEL_App"));
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("VEL_App")));

  const TAppPaths paths = ResolveAppPaths(ExePath(), ExeBaseName(), [](const char* n) { return std::getenv(n); },
                                          cl.Options.IniFile);
  TVELSettings::SetDefaultRootFolders(paths.DebugRoot, paths.LogRoot);
  TMainOptions options;
  options.FirstStartConnections = cl.Options.Connections;
  bool iniExisted = false;
  {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(paths.IniFile).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    iniExisted = std::filesystem::exists(paths.IniFile, ec);
    try {
      VELSettings().LoadFromFile(paths.IniFile);
      if (VELSettings().Count() > 0 && !VELSettings().HoldsAKey()) {
        // Not a settings file, or one damaged beyond reading: kept as it is for the user to look at.
        options.SettingsLoadError = "Settings file " + paths.IniFile +
                                    " holds no readable key: defaults used, the file is left as it is";
        options.SaveSettingsOnClose = false;
        VELSettings().Clear();
        std::fprintf(stderr, "VEL_App: %s\n", options.SettingsLoadError.c_str());
      }
    } catch (const std::exception& e) {
      options.SettingsLoadError = std::string("Settings file not read, defaults used: ") + e.what();
      if (iniExisted) {
        options.SaveSettingsOnClose = false;
        options.SettingsLoadError += " (the file is left as it is)";
      }
      std::fprintf(stderr, "VEL_App: %s\n", options.SettingsLoadError.c_str());
    }
  }
  VELSettings().TakeCachedValues();

  TQtUiDispatcher ui;
  UiHooks().ShowError = [](const std::string& text, const std::string& caption) {
    if (gCloseRequested) {
      std::fprintf(stderr, "VEL_App: %s\n", ReplaceLineBreaks(text, ' ').c_str());
      return;
    }
    QMessageBox::critical(QApplication::activeWindow(), QString::fromStdString(caption), QString::fromStdString(text));
  };
  UiHooks().Beep = [] { QApplication::beep(); };
  UiHooks().AskYesNo = [](const std::string& text, const std::string& caption) {
    if (gCloseRequested) return false;
    return QMessageBox::question(QApplication::activeWindow(), QString::fromStdString(caption),
                                 QString::fromStdString(text)) == QMessageBox::Yes;
  };

  int status = 0;
  {
    TMainForm form(VELSettings(), ui, options);
    if (!form.DllVersionOk()) {
      QMessageBox::critical(nullptr, QStringLiteral("VEL_App"), QString::fromStdString(form.DllVersionError()));
      UiHooks() = TQZ_UiHooks();
      return 1;
    }

    // The note shown while a source connects; sessions open beside the UI thread.
    InstallSplashHooks(form.MainLogId(), &ui);

    std::unique_ptr<QSocketNotifier> stopNotifier;
    if (InstallStopSignals()) {
      stopNotifier = std::make_unique<QSocketNotifier>(gSignalPipe[0], QSocketNotifier::Read);
      QObject::connect(stopNotifier.get(), &QSocketNotifier::activated, &form, [&form] {
        char buf[16];
        while (::read(gSignalPipe[0], buf, sizeof buf) > 0) {
        }
        RequestClose(form);
      });
    }

    if (cl.Options.QuitAfterSeconds >= 0) {
      const int ms = static_cast<int>(cl.Options.QuitAfterSeconds * 1000);
      if (!cl.Options.ScreenshotMenu.empty())
        QTimer::singleShot(std::max(0, ms - 1000), &form, [&form, &status, &cl] {
          if (!OpenMenuPath(form, cl.Options.ScreenshotMenu)) {
            std::fprintf(stderr, "VEL_App: no menu '%s'\n", cl.Options.ScreenshotMenu.c_str());
            status = 1;
          }
        });
      QTimer::singleShot(ms, &form, [&form, &status, &cl] {
        const std::string& file = cl.Options.ScreenshotFile;
        // A dialog that waits for the user (the connection dialog at a first start) is what is on screen.
        QWidget* shown = &form;
        for (QWidget* w : QApplication::topLevelWidgets())
          if (qobject_cast<QDialog*>(w) && w->isVisible()) shown = w;
        const QPixmap picture = cl.Options.ScreenshotMenu.empty() ? shown->grab() : form.screen()->grabWindow(0);
        if (!file.empty() && !picture.save(QString::fromStdString(file), "PNG")) {
          std::fprintf(stderr, "VEL_App: screenshot not written: %s\n", file.c_str());
          status = 1;
        }
        RequestClose(form);
      });
    }

    form.show();
    const int rc = QApplication::exec();
    if (status == 0) status = rc;
    // A first start given up without a source leaves no settings file behind
    // (reading it made an empty one).
    if (form.AppCanceled() && !iniExisted) {
      std::error_code ec;
      if (std::filesystem::file_size(paths.IniFile, ec) == 0 && !ec) std::filesystem::remove(paths.IniFile, ec);
    }
  }
  UiHooks() = TQZ_UiHooks();
  return status;
}
