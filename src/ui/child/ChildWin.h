#pragma once
// The base of every MDI child window that shows the data of one or two
// sessions: it binds the window to its sessions, keeps the caption with the
// equal-caption number, reads and writes the common settings under
// "View_<n>_", and tells the main window when it is activated and destroyed.
// The window's tag is its 1-based slot in the main window's child registry.
//
// Threads: UI thread only. The sessions are borrowed from the main window; a
// closed window drops them and reads nothing any more.

#include <QMdiSubWindow>

#include <memory>
#include <string>

class QCloseEvent;
class QVBoxLayout;
class TAppSettings;
class TQZ_Channels;
class TQZ_LinCombs;
class TDataManagement;
class TMessageList;
class TQZSessionItem;
class TSessionItem;
class TVEL_DataManagement;

// What a child asks of the main window.
class TChildHost {
 public:
  virtual ~TChildHost() = default;
  virtual void SetActiveChild(int tag) = 0;
  virtual void ChildDestroyed(int tag) = 0;
  // The main window's log, for windows without a session.
  virtual int MainLogId() const = 0;
  // A warning for the message list (the main window's own AddWarning).
  virtual void AddWarning(int sIndex, const std::string& text) = 0;
  // The folder of the program's log files; empty where the host has none.
  virtual std::string LogRootFolder() { return std::string(); }
};

// One of the two sessions a window shows; every reference is borrowed.
struct TSessionBase {
  TSessionItem* Session = nullptr;
  std::shared_ptr<TDataManagement> DataManagement;
  TQZSessionItem* QZSession = nullptr;
  std::shared_ptr<TVEL_DataManagement> VelDataManagement;
};

class TMDIChild : public QMdiSubWindow {
  Q_OBJECT

 public:
  // `host` may be null (tests); `aSession` null for windows without a session.
  TMDIChild(TChildHost* host, int aTag, TSessionItem* aSession, QWidget* parent = nullptr);
  ~TMDIChild() override;

  virtual void SetSecondSession(TSessionItem* value);
  virtual void ChannelCount() {}
  virtual void ChannelCount2nd() {}
  virtual void FDICount() {}
  virtual void DataReset() {}
  virtual void ReadSettings(TAppSettings& settings, const std::string& prefix);
  virtual void SaveSettings(TAppSettings& settings, const std::string& prefix);
  virtual void SetInactiveChild();
  virtual void UpdateCaption() {}
  // From the display timer with no list; the message window gets the list.
  virtual void UpdateDisplay(const TMessageList* /*messages*/) {}
  // 1 window decimal separator, 2 log decimal separator, 3 temperature unit.
  virtual void UpdateOptions(int /*what*/) {}
  // A session's colour or names changed, or the caption number: the colour
  // strip, the channel grid and the linear-combination grid of that base
  // follow the session.
  virtual void UpdateSession(int base);
  // The base has a linear-combination grid, its session has the combination
  // (1 or 2) switched on, and the grid shows it.
  bool IsLinCombEnabled(int base, int index) const;
  // The window becomes the active one: its bottom bar shows below the
  // content, and the window grows by the bar (SetInactiveChild takes it off).
  virtual void SetActiveChildShown();

  int Tag() const { return FTag; }
  int LogId() const { return FLogId; }
  int SameCaptionNumber() const { return FSameCaptionNumber; }
  void SetSameCaptionNumber(int value);
  const std::string& ChildTitle() const { return FChildTitle; }
  bool DefaultSettings() const { return FDefaultSettings; }
  TSessionItem* Session() const { return FBaseInfo[0].Session; }
  TSessionItem* SecondSession() const { return FBaseInfo[1].Session; }
  const TSessionBase& Base(int base) const { return FBaseInfo[base == 2 ? 1 : 0]; }
  int IniSecondSessionIndex() const { return FIniSecondSessionIndex; }
  // The main window is going away: nothing is reported to it any more.
  void DetachHost() { FHost = nullptr; }
  // The channel and linear-combination grids of a base (1 or 2), for the
  // channel dialogs; null where the window has none.
  TQZ_Channels* ChannelGrid(int base) const { return FChannels[base == 2 ? 1 : 0]; }
  TQZ_LinCombs* LinCombGrid(int base) const { return FLinCombs[base == 2 ? 1 : 0]; }

  // "[<letter>: <friendly name>]" or "[<letter>]"; empty for no session.
  static std::string SessionTitle(const TSessionItem* session);

 protected:
  // Sets the title and the caption: the title, then "   (<n>)" when numbered.
  void SetChildTitle(const std::string& title);
  // The window's content: a column without margins, optionally headed by the
  // first session's colour strip; the derived form adds its widgets to it.
  QVBoxLayout* CreateBody(bool colorStrip);
  void closeEvent(QCloseEvent* event) override;
  std::string Tag_() const;  // "TMDIChild[<tag>]"
  TChildHost* Host() const { return FHost; }
  // Height of the bottom bar; 0 without one.
  int BottomBarHeight() const;

  // Shown only while the window is active; owned by the derived form.
  QWidget* FBottomPanel = nullptr;
  // Per base (0: first session, 1: second): placed and owned by the derived
  // form, null where it has none.
  QWidget* FColorPanel[2] = {nullptr, nullptr};
  TQZ_Channels* FChannels[2] = {nullptr, nullptr};
  TQZ_LinCombs* FLinCombs[2] = {nullptr, nullptr};

 private:
  static TSessionBase MakeBase(TSessionItem* session);

  TChildHost* FHost;
  int FTag;
  int FLogId;
  int FSameCaptionNumber = 0;
  bool FDefaultSettings = true;
  TSessionBase FBaseInfo[2];
  std::string FChildTitle;
  int FIniSecondSessionIndex = -1;
  // What the window grew by when its bar showed; 0 while it does not hold the bar.
  int FBarGrowth = 0;
};
