#pragma once
// The message window: the main window's list of errors, warnings, infos and
// NSZ values, one row each under date rows, the session letter on the
// session's colour, errors in red, warnings and NSZ in blue. A single window
// without a session (view kind 8); its bottom bar with "Clear Message" and
// "Save Message" shows while it is active.
//
// Threads: UI thread only.

#include <QAbstractTableModel>

#include <deque>
#include <string>
#include <vector>

#include "ui/child/ChildWin.h"
#include "ui/messages/MessageList.h"

class QAction;
class QTableView;

// The rows as a table: letter, "Time", "Text". Follows the list row by row,
// so that a long list costs only what changed.
class TMessageModel : public QAbstractTableModel, private TMessageRowSink {
  Q_OBJECT

 public:
  explicit TMessageModel(QObject* parent = nullptr, unsigned filter = kAllMsgTypes);
  void Sync(const TMessageList& list) { FRows.Sync(list, *this); }
  const std::deque<TMessageRow>& Rows() const { return FRows.Rows(); }
  // Rows added or changed by the last Sync, and whether it built all afresh.
  const std::vector<int>& Touched() const { return FRows.Touched(); }
  bool Rebuilt() const { return FRows.Rebuilt(); }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  void BeginReset() override { beginResetModel(); }
  void EndReset() override { endResetModel(); }
  void BeginInsert(int first, int last) override { beginInsertRows(QModelIndex(), first, last); }
  void EndInsert() override { endInsertRows(); }
  void BeginRemove(int first, int last) override { beginRemoveRows(QModelIndex(), first, last); }
  void EndRemove() override { endRemoveRows(); }
  void RowsChanged(int first, int last) override;

  TMessageRows FRows;
};

class TMessageChild : public TMDIChild {
  Q_OBJECT

 public:
  static constexpr int kViewKind = 8;

  // `clearAction` and `saveAction` are the main window's; either may be null.
  TMessageChild(TChildHost* host, int aTag, QAction* clearAction, QAction* saveAction,
                QWidget* parent = nullptr);

  void UpdateDisplay(const TMessageList* messages) override;
  void ReadSettings(TAppSettings& settings, const std::string& prefix) override;
  void SaveSettings(TAppSettings& settings, const std::string& prefix) override;
  void SetInactiveChild() override;
  void JumpToLastMessage();
  void SetLimit(int n);

  const TMessageModel& Model() const { return *FModel; }
  unsigned FilterType() const { return FFilterType; }

 private:
  TMessageModel* FModel;
  QTableView* FView;
  int FTextWidth = 0;  // of the widest text so far
  int FLimit = 0;
  std::string FSaveFileName;
  bool FAutoSave = false;
  unsigned FFilterType = kAllMsgTypes;
};
