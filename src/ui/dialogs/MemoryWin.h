#pragma once
// "MemoryForm": the allocator's statistics with their minimum and maximum
// since program start, read when the form is made and on "Refresh". Shown
// modeless by the main window's "Memory Map".
//
// Threads: UI thread only.

#include <QDialog>

#include <array>
#include <functional>

#include "ui/dialogs/DialogInputs.h"

class QLabel;
class QPushButton;

class TMemoryForm : public QDialog {
  Q_OBJECT

 public:
  using TStatsReader = std::function<TMemoryStats()>;

  explicit TMemoryForm(QWidget* parent = nullptr);
  // Reads its figures from `reader` instead of the allocator.
  explicit TMemoryForm(TStatsReader reader, QWidget* parent = nullptr);

  // Reads the figures again and shows them.
  void Refresh();

  // What a box shows, by group (TMemoryGroup) and figure.
  const TMemoryValue& Allocated(int group) const { return FBoxes[Index(group, false)].Value; }
  const TMemoryValue& Reserved(int group) const { return FBoxes[Index(group, true)].Value; }

 private:
  struct TBox {
    TMemoryValue Value;
    bool Reported = false;
    QLabel* Current = nullptr;
    QLabel* Min = nullptr;
    QLabel* Max = nullptr;
  };
  static int Index(int group, bool reserved) { return group * 2 + (reserved ? 1 : 0); }
  void BuildWidgets();
  void Show(TBox& box);

  TStatsReader FReader;
  std::array<TBox, mgCount * 2> FBoxes;
  QPushButton* RefreshBtn = nullptr;
};
