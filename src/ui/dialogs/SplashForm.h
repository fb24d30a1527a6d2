#pragma once
// The progress note: a small borderless window with one line of text that the
// engine shows while a source connects or disconnects, through the hooks of
// foundation/QZ_Utils.h. The caller is about to block in the connect, so the
// note is painted before ShowSplash returns.
//
// Threads: the window lives on the UI thread only. The operations may be
// called from any thread (an open may run beside the UI thread); off the UI
// thread they leave the window alone, and ShowSplash logs that it did.

#include <QWidget>

#include <string>

class QLabel;
class TUiDispatcher;

class TFormSplash : public QWidget {
 public:
  // Creates the note when there is none, sets its text, sizes it around the
  // label, centres it and paints it at once.
  static void ShowSplash(const std::string& text, int logId);
  // Hides, closes and frees the note, logged under the id it was shown with.
  static void HideSplash();
  // The same without logging, for the program's end.
  static void FreeSplash();

  // The note while it exists; nullptr when none is shown. UI thread.
  static TFormSplash* Current();
  QString Text() const;

 private:
  TFormSplash();
  void ShowText(const std::string& text);
  static void Release(bool logged);

  QLabel* FLabel = nullptr;
};

// Fills UiHooks().ShowSplash, HideSplash and FreeSplash with TFormSplash;
// logId is where the note logs. With a dispatcher, calls from another thread
// (a session opens its source beside the UI thread, which serves the
// dispatcher's calls while it waits) are handed to the UI thread.
void InstallSplashHooks(int logId, TUiDispatcher* ui = nullptr);
