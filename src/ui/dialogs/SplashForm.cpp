#include "ui/dialogs/SplashForm.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLabel>
#include <QScreen>
#include <QThread>

#include <exception>
#include <functional>
#include <string>

#include "sessions/App_UiDispatcher.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"
#include "ui/child/QtColors.h"

namespace {

constexpr TColor kSplashColor = 0xF0CAA6;  // sky blue
// Where the label sits; the same margin goes right of it and below it.
constexpr int kLabelLeft = 24;
constexpr int kLabelTop = 16;

TFormSplash* gForm = nullptr;
int gLogId = -1;

// Widgets belong to the UI thread; before the application exists or after it
// has gone there is none.
bool OnUiThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

}  // namespace

TFormSplash::TFormSplash()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  QPalette p = palette();
  p.setColor(QPalette::Window, ToQColor(kSplashColor));
  setPalette(p);
  setAutoFillBackground(true);
  FLabel = new QLabel(this);
  FLabel->move(kLabelLeft, kLabelTop);
}

void TFormSplash::ShowText(const std::string& text) {
  FLabel->setText(QString::fromStdString(text));
  FLabel->adjustSize();
  resize(2 * FLabel->x() + FLabel->width(), 2 * FLabel->y() + FLabel->height());
  QRect area;
  if (QWidget* active = QApplication::activeWindow(); active && active != this)
    area = active->frameGeometry();
  else if (const QScreen* screen = QGuiApplication::primaryScreen())
    area = screen->availableGeometry();
  if (area.isValid()) move(area.center() - rect().center());
  show();
  // The caller blocks next: paint now and let the window system see it, but
  // take no user input while the connect is under way.
  repaint();
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

QString TFormSplash::Text() const { return FLabel->text(); }

TFormSplash* TFormSplash::Current() { return gForm; }

void TFormSplash::ShowSplash(const std::string& text, int logId) {
  if (!OnUiThread()) {
    LogIt(logId, "ShowSplash: not on the UI thread: " + text);
    return;
  }
  try {
    if (!gForm) gForm = new TFormSplash;
    gLogId = logId;
    gForm->ShowText(text);
  } catch (const std::exception& e) {
    LogException(logId, "ShowSpash failed", &e);
  }
}

void TFormSplash::Release(bool logged) {
  if (!OnUiThread() || !gForm) return;
  TFormSplash* form = gForm;
  gForm = nullptr;
  if (logged) LogIt(gLogId, "HideSplash: FormSplash.Hide");
  form->hide();
  if (logged) LogIt(gLogId, "HideSplash: FormSplash.Close");
  form->close();
  if (logged) LogIt(gLogId, "HideSplash: FormSplash.Free");
  delete form;
  if (logged) LogIt(gLogId, "HideSplash: END");
}

void TFormSplash::HideSplash() { Release(true); }

void TFormSplash::FreeSplash() { Release(false); }

void InstallSplashHooks(int logId, TUiDispatcher* ui) {
  // Handed over, never waited for: the UI thread may itself be waiting for the caller.
  auto onUi = [ui](std::function<void()> call) {
    if (ui && !ui->IsUiThread())
      ui->PostToUiThread(std::move(call));
    else
      call();
  };
  UiHooks().ShowSplash = [logId, onUi](const std::string& text) {
    onUi([text, logId] { TFormSplash::ShowSplash(text, logId); });
  };
  UiHooks().HideSplash = [onUi] { onUi([] { TFormSplash::HideSplash(); }); };
  UiHooks().FreeSplash = [] { TFormSplash::FreeSplash(); };
}
