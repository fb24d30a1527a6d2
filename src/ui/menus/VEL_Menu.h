#pragma once
// The main window's action list and its per-session menus.
//
// Every command is an action with a tag (QAction::data). Commands that concern
// one session exist once per session: the template is session 0's copy, the
// copy of session i is named "<name>_<i>" and carries tag + 256 * i, so a
// handler reads the session from bits 8..15 and the value from bits 0..7.
// Radio groups are per session: a copy's group index also grows by 256 * i.
//
// The per-session submenus are registered (TDoubleItem) so that they can be
// re-captioned and removed by session index.
//
// Threads: UI thread only.

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <vector>

class QAction;
class QActionGroup;
class QMenu;

class TActionList : public QObject {
  Q_OBJECT

 public:
  using THandler = std::function<void(QAction* action)>;
  // Property of every action of the list: whether choosing it runs a command.
  static constexpr const char* kHasCommand = "hasCommand";

  explicit TActionList(QObject* parent = nullptr);

  // A template action; it is session 0's copy. groupIndex > 0 makes it a radio
  // entry of that group; checkable without a group makes it a check entry.
  QAction* Add(const QString& name, const QString& caption, int tag = 0, int groupIndex = 0,
               bool checkable = false, THandler handler = {});
  // Null when no action has that name.
  QAction* Find(const QString& name) const;
  // Session sIndex's copy of the template `name`, made on first use.
  QAction* SessionAction(const QString& name, int sIndex);
  // Shows or hides a template and the copies made from it from now on.
  void SetVisible(const QString& name, bool visible);
  // The copies of a session (not session 0's templates) leave the list.
  void DetachSession(int sIndex);
  int Count() const { return static_cast<int>(FActions.size()); }

  static int Tag(const QAction* action);
  // No entry of the action's radio group stays checked.
  static void UncheckGroup(QAction* member);

 private:
  struct TTemplate {
    QString Caption;
    int Tag = 0;
    int GroupIndex = 0;
    bool Checkable = false;
    bool Visible = true;
    THandler Handler;
  };
  QAction* Make(const QString& name, const TTemplate& t, int sIndex);
  QActionGroup* Group(int groupIndex);

  std::map<QString, TTemplate> FTemplates;
  std::map<QString, QAction*> FActions;
  std::map<int, QActionGroup*> FGroups;
};

// A per-session submenu and the menu it hangs in; the item's tag is the session.
struct TDoubleItem {
  QMenu* Item = nullptr;
  QMenu* RootItem = nullptr;
  int Session = -1;
};

class TSessionMenuList {
 public:
  void Register(QMenu* item, QMenu* root, int sIndex);
  // Every submenu of the session.
  std::vector<TDoubleItem> OfSession(int sIndex) const;
  // Forgets the session's submenus and returns them for their removal.
  std::vector<TDoubleItem> TakeSession(int sIndex);
  // Forgets the submenus of one menu (it is being rebuilt).
  void ForgetRoot(const QMenu* root);
  bool Empty() const { return FItems.empty(); }

 private:
  std::vector<TDoubleItem> FItems;
};
