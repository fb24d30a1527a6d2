// The message window's rows, colours and saved bounds.

#include "ui/messages/MessageWin.h"

#include <QBrush>
#include <QColor>

#include <gtest/gtest.h>

#include "foundation/App_Settings.h"
#include "foundation/QZ_Utils.h"

namespace {

QColor Foreground(const TMessageModel& m, int row, int col) {
  return m.data(m.index(row, col), Qt::ForegroundRole).value<QBrush>().color();
}

// Three messages over two days give five rows: a date row, the two messages of the 13th, a date
// row, then the message of the 14th. The session cell in column 0 takes its background from the
// session colour with red in the low byte, so 0x0000FF shows as (255, 0, 0). The text is red for
// errors, blue for warnings and black for info.
TEST(TMessageChild, ShowsADateRowThenEachMessageInTheColourOfItsKind) {
  TMessageChild w(nullptr, 1, nullptr, nullptr);
  TMessageList list;
  const TDateTime t = EncodeDateTime(2026, 12, 13, 10, 0, 1);
  list.Add(0, 0x0000FF, "broken", mtError, t);       // red session colour
  list.Add(1, 0xFFFF00, "look", mtWarning, t);
  list.Add(1, 0xFFFF00, "fine", mtInfo, t + 1.0);    // the next day
  w.UpdateDisplay(&list);

  const TMessageModel& m = w.Model();
  ASSERT_EQ(m.rowCount(), 5);
  EXPECT_EQ(m.data(m.index(0, 2), Qt::DisplayRole).toString().toStdString(), "2026-12-13");
  EXPECT_EQ(m.data(m.index(1, 0), Qt::DisplayRole).toString().toStdString(), "A");
  EXPECT_EQ(m.data(m.index(1, 0), Qt::BackgroundRole).value<QBrush>().color(), QColor(255, 0, 0));
  EXPECT_EQ(Foreground(m, 1, 2), QColor(Qt::red));
  EXPECT_EQ(Foreground(m, 2, 2), QColor(Qt::blue));
  EXPECT_TRUE(m.data(m.index(2, 1), Qt::DisplayRole).toString().isEmpty()) << "same time as the row above";
  EXPECT_EQ(m.data(m.index(3, 2), Qt::DisplayRole).toString().toStdString(), "2026-12-14");
  EXPECT_EQ(Foreground(m, 4, 2), QColor(Qt::black));
}

// A growing list adds rows and a repeat changes its row: the window builds
// its list afresh for neither.
TEST(TMessageChild, NewMessagesAddRowsAndARepeatChangesItsRow) {
  TMessageChild w(nullptr, 1, nullptr, nullptr);
  TMessageList list;
  const TDateTime t = EncodeDateTime(2026, 12, 13, 10, 0, 1);
  list.Add(0, 0x0000FF, "first", mtInfo, t);
  w.UpdateDisplay(&list);
  const TMessageModel& m = w.Model();
  // The counters are connected after the first display, so only the two later updates are counted.
  int resets = 0, inserted = 0, changed = 0;
  QObject::connect(&m, &QAbstractItemModel::modelReset, [&] { ++resets; });
  QObject::connect(&m, &QAbstractItemModel::rowsInserted,
                   [&](const QModelIndex&, int first, int last) { inserted += last - first + 1; });
  QObject::connect(&m, &QAbstractItemModel::dataChanged, [&] { ++changed; });
  list.Add(0, 0x0000FF, "bad value", mtError, t);
  list.Add(0, 0x0000FF, "bad value", mtError, t);
  // Two identical adds before one update give a single inserted row. The third add then changes
  // that row in place, and its text counts the two copies after the first.
  w.UpdateDisplay(&list);
  list.Add(0, 0x0000FF, "bad value", mtError, t);
  w.UpdateDisplay(&list);
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(inserted, 1);
  EXPECT_EQ(changed, 1);
  ASSERT_EQ(m.rowCount(), 3);
  EXPECT_EQ(m.data(m.index(2, 2), Qt::DisplayRole).toString(), QString::fromUtf8("bad value \u2026 repeated 2 times"));
}

TEST(TMessageChild, SavesItsHeightWithTheBottomBarEvenWhileItIsHidden) {
  TMessageChild w(nullptr, 3, nullptr, nullptr);
  w.resize(500, 300);
  w.SetInactiveChild();  // the bar hides
  TAppSettings s;
  s.LoadFromBytes("");
  w.SaveSettings(s, "View_1_");
  // Each expected value differs from the default passed to GetValue, so the check holds only if
  // SaveSettings wrote that key. A height above the resized 300 shows that the hidden bar's height
  // is still included.
  EXPECT_GT(s.GetValue("View_1_Height", int32_t{0}), 300);
  EXPECT_FALSE(s.GetValue("View_1_DefaultSettings", true));
  EXPECT_EQ(s.GetValue("View_1_AutoSave", true), false);
}

}  // namespace
