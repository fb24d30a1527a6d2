/*
 * Implements the action list and the registry of per-session submenus. Add stores a template and
 * builds session 0's action from it. SessionAction builds other sessions' copies on demand from
 * the same template through Make, which tags the copy, puts radio entries into a per-session group
 * and connects the handler. DetachSession later drops a session's copies and groups.
 * TSessionMenuList keeps submenus by session so they can be taken out together.
 */
#include "ui/menus/VEL_Menu.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>

#include <algorithm>

#include "ui/menus/VEL_Commands.h"

TActionList::TActionList(QObject* parent) : QObject(parent) {}

// A null action reads as tag 0, that is session 0 with value 0.
int TActionList::Tag(const QAction* action) { return action ? action->data().toInt() : 0; }

void TActionList::UncheckGroup(QAction* member) {
  QActionGroup* g = member ? member->actionGroup() : nullptr;
  if (!g) return;
  // An exclusive group keeps one entry checked, so exclusivity is switched off while every entry
  // is unchecked and restored afterwards.
  g->setExclusive(false);
  for (QAction* a : g->actions()) a->setChecked(false);
  g->setExclusive(true);
}

QActionGroup* TActionList::Group(int groupIndex) {
  auto it = FGroups.find(groupIndex);
  if (it != FGroups.end()) return it->second;
  // A group is made on first use and is owned by this list as its Qt parent.
  auto* g = new QActionGroup(this);
  g->setExclusive(true);
  FGroups[groupIndex] = g;
  return g;
}

QAction* TActionList::Make(const QString& name, const TTemplate& t, int sIndex) {
  auto* a = new QAction(t.Caption, this);
  a->setObjectName(name);
  a->setData(SessionTag(sIndex, t.Tag));
  // Membership in a group implies checkable. The tag is SessionTag(sIndex, t.Tag): tag 5 in
  // session 2 gives 517.
  a->setCheckable(t.Checkable || t.GroupIndex > 0);
  a->setVisible(t.Visible);
  // Offsetting the group index by 256 * sIndex keeps sessions' radio groups apart. Group 3 of
  // session 1 is group 259, so a check in one session leaves other sessions' checks alone.
  if (t.GroupIndex > 0) Group(t.GroupIndex + 256 * sIndex)->addAction(a);
  // The handler receives the action and reads the session and value from its tag. The lambda holds
  // its own copy of the std::function.
  if (t.Handler) connect(a, &QAction::triggered, this, [a, h = t.Handler] { h(a); });
  a->setProperty(kHasCommand, static_cast<bool>(t.Handler));
  FActions[name] = a;
  return a;
}

QAction* TActionList::Add(const QString& name, const QString& caption, int tag, int groupIndex,
                          bool checkable, THandler handler) {
  TTemplate t{caption, tag, groupIndex, checkable, true, std::move(handler)};
  // Adding an existing name replaces its stored template.
  FTemplates[name] = t;
  return Make(name, t, 0);
}

QAction* TActionList::Find(const QString& name) const {
  auto it = FActions.find(name);
  return it == FActions.end() ? nullptr : it->second;
}

QAction* TActionList::SessionAction(const QString& name, int sIndex) {
  const QString copyName = QString::fromStdString(SessionActionName(name.toStdString(), sIndex));
  // An existing copy is reused, so repeated calls return the same action; for session 0 this finds
  // the template itself.
  if (QAction* a = Find(copyName)) return a;
  auto t = FTemplates.find(name);
  if (t == FTemplates.end()) return nullptr;
  return Make(copyName, t->second, sIndex);
}

void TActionList::SetVisible(const QString& name, bool visible) {
  auto t = FTemplates.find(name);
  if (t == FTemplates.end()) return;
  t->second.Visible = visible;
  // Only the template's own action changes now; copies made earlier keep their visibility.
  FActions[name]->setVisible(visible);
}

void TActionList::DetachSession(int sIndex) {
  // Session 0's actions are the templates and stay.
  if (sIndex <= 0) return;
  const QString suffix = QStringLiteral("_%1").arg(sIndex);
  for (auto it = FActions.begin(); it != FActions.end();) {
    // An action goes only when its name is a template's name plus "_<i>" and its tag's session
    // byte is i. A template whose own name ends in "_2" therefore survives detaching session 2.
    if (it->first.endsWith(suffix) && FTemplates.count(it->first.chopped(suffix.size())) &&
        TagSession(Tag(it->second)) == sIndex) {
      // deleteLater keeps an action valid until control returns to the event loop, even if its
      // handler is running now.
      it->second->deleteLater();
      it = FActions.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = FGroups.begin(); it != FGroups.end();) {
    // Group keys are group + 256 * session, so dividing by 256 yields the session while group
    // indices stay within 1..255.
    if (it->first / 256 == sIndex) {
      it->second->deleteLater();
      it = FGroups.erase(it);
    } else {
      ++it;
    }
  }
}

void TSessionMenuList::Register(QMenu* item, QMenu* root, int sIndex) {
  FItems.push_back(TDoubleItem{item, root, sIndex});
}

std::vector<TDoubleItem> TSessionMenuList::OfSession(int sIndex) const {
  std::vector<TDoubleItem> out;
  for (const auto& d : FItems)
    if (d.Session == sIndex) out.push_back(d);
  return out;
}

std::vector<TDoubleItem> TSessionMenuList::TakeSession(int sIndex) {
  std::vector<TDoubleItem> out = OfSession(sIndex);
  // Erase-remove keeps the other sessions' entries in their order.
  FItems.erase(std::remove_if(FItems.begin(), FItems.end(), [&](const TDoubleItem& d) { return d.Session == sIndex; }),
               FItems.end());
  return out;
}

// Only the registry entries go; the menus themselves are left to the caller.
void TSessionMenuList::ForgetRoot(const QMenu* root) {
  FItems.erase(std::remove_if(FItems.begin(), FItems.end(), [&](const TDoubleItem& d) { return d.RootItem == root; }),
               FItems.end());
}
