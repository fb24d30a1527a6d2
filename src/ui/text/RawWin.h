#pragma once
// The raw window: the counter's raw words (T1 T2 T3) of every shown channel
// of one counter session, one column, aligned like the text windows. The
// corner cell shows and hides the channel grid below.
//
// Threads: UI thread only.

#include <memory>
#include <string>
#include <vector>

#include "ui/child/ChildWin.h"
#include "ui/text/TextLayout.h"

class TValueGrid;
class TVEL_DataManagement;

class TRawChild : public TMDIChild {
  Q_OBJECT

 public:
  TRawChild(TChildHost* host, int tag, TSessionItem* session, QWidget* parent = nullptr);

  void ChannelCount() override;
  void UpdateDisplay(const TMessageList* messages) override;
  void UpdateSession(int base) override;
  const TValueGrid& Grid() const { return *FGrid; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void RebuildRows(bool force);

  std::shared_ptr<TVEL_DataManagement> FMy_DM;
  TColumnStats FStats;
  std::vector<TTextRow> FRowList;
  bool FRowsInitialized = false;
  bool FSizeChanged = true;
  std::vector<std::string> FValues;
  TValueGrid* FGrid;
};
