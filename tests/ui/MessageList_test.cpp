/*
 * Tests a message log end to end: how one item is formatted, how TMessageList stores, merges,
 * replaces and trims messages, how BuildMessageRows turns items into date rows and message rows
 * under a type filter, and how TMessageRows keeps such rows in step with a list through a sink's
 * begin/end notifications. Helpers build items on fixed December days, so dates and times compare
 * as plain text. The last tests check each incremental Sync against a full BuildMessageRows, which
 * makes the full build the reference the incremental path must match.
 */
#include "ui/messages/MessageList.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr TColor kRed = 0xFF0000;
constexpr TColor kBlue = 0x0000FF;

// Only day and clock vary between tests; msec puts a moment inside a second, which lets the tests
// check that formatting cuts the fraction off.
TDateTime At(int day, int hour, int minute, int second, int msec = 0) {
  return EncodeDateTime(2026, 12, day, hour, minute, second, msec);
}

// Builds an item directly, without TMessageList::Add, so no merging, NSZ replacement or trimming
// applies to it.
TMessageItem Msg(int sIndex, TMsgType type, TDateTime time, const std::string& text = "x",
                 TColor color = kNeutralMessageColor) {
  return TMessageItem{sIndex, color, text, type, time};
}

// Collects texts in list order, so a test sees both which messages stayed and in what order.
std::vector<std::string> Texts(const TMessageList& list) {
  std::vector<std::string> texts;
  for (const TMessageItem& m : list.Items()) texts.push_back(m.Text);
  return texts;
}

}  // namespace

TEST(MessageTimeText, DatesAndTimesArePaddedAndSecondsAreNotRoundedUp) {
  EXPECT_EQ(MessageDateText(EncodeDateTime(2026, 1, 2, 3, 4, 5)), "2026-01-02");
  EXPECT_EQ(MessageTimeText(EncodeDateTime(2026, 1, 2, 3, 4, 5)), "03:04:05");
  // 10:00:01.999 must read 10:00:01; rounding would give 10:00:02.
  EXPECT_EQ(MessageTimeText(At(13, 10, 0, 1, 999)), "10:00:01");
  EXPECT_EQ(MessageTimeText(At(13, 0, 0, 0)), "00:00:00");
  // The last moment of a day stays on that day.
  EXPECT_EQ(MessageDateText(At(31, 23, 59, 59, 999)), "2026-12-31");
  EXPECT_EQ(MessageTimeText(At(31, 23, 59, 59, 999)), "23:59:59");
}

TEST(TMessageItem, TheLetterNamesTheSessionOrIsAQuestionMark) {
  const struct {
    int sIndex;
    char letter;
  } cases[] = {{0, 'A'}, {2, 'C'}, {25, 'Z'}, {26, '?'}, {-1, '?'}, {255, '?'}};
  for (const auto& c : cases) {
    EXPECT_EQ(Msg(c.sIndex, mtInfo, 0).Letter(), c.letter) << "index " << c.sIndex;
  }
}

TEST(TMessageItem, WhatEqualsThePreviousMessageTurnsToBlanks) {
  const TMessageItem first = Msg(0, mtError, At(13, 10, 0, 1), "Port lost");
  const struct {
    const char* what;
    TMessageItem item;
    std::string text;
  } cases[] = {
      {"same session, second and kind", Msg(0, mtError, At(13, 10, 0, 1, 500), "Again"),
       "                            Again"},
      {"another session", Msg(1, mtError, At(13, 10, 0, 1), "Again"),
       "                          B Again"},
      {"another kind", Msg(0, mtWarning, At(13, 10, 0, 1), "Again"),
       "                    WARN    Again"},
      {"another second", Msg(0, mtError, At(13, 10, 0, 2), "Again"),
       "           10:00:02         Again"},
      {"another day", Msg(0, mtError, At(14, 9, 0, 0), "Again"),
       "2026-12-14 09:00:00         Again"},
  };
  // With no previous item nothing is blanked: date, time, five-character kind, letter and text,
  // each separated by one space.
  EXPECT_EQ(first.ItemToString(nullptr), "2026-12-13 10:00:01 ERR   A Port lost");
  // Compared with the item before, the date shows only on a new day, the time on a new day or a
  // new whole second, the kind only when it differs and the letter only for another session.
  // Blanks keep the field's width, so texts stay aligned.
  for (const auto& c : cases) {
    EXPECT_EQ(c.item.ItemToString(&first), c.text) << c.what;
  }
}

TEST(TMessageItem, EveryKindHasAFiveCharacterText) {
  const struct {
    TMsgType type;
    const char* kind;
  } cases[] = {{mtError, "ERR  "}, {mtWarning, "WARN "}, {mtInfo, "INFO "}, {mtNSZ, "NSZ  "}};
  for (const auto& c : cases) {
    EXPECT_EQ(Msg(3, c.type, At(13, 8, 0, 0), "t").ItemToString(nullptr),
              std::string("2026-12-13 08:00:00 ") + c.kind + " D t");
  }
}

// An NSZ message removes the same session's earlier NSZ message wherever it sits and goes at the
// end: A2 removes A1, A3 removes A2, while B1 and the other kinds stay.
TEST(TMessageList, ANewNSZMessageReplacesOnlyThatSessionsOlderOne) {
  TMessageList list;
  list.Add(0, kRed, "nsz A1", mtNSZ, At(13, 10, 0, 0));
  list.Add(1, kBlue, "nsz B1", mtNSZ, At(13, 10, 0, 1));
  list.Add(0, kRed, "info A", mtInfo, At(13, 10, 0, 2));
  list.Add(0, kRed, "nsz A2", mtNSZ, At(13, 10, 0, 3));
  list.Add(0, kRed, "nsz A3", mtNSZ, At(13, 10, 0, 4));
  list.Add(0, kRed, "error A", mtError, At(13, 10, 0, 5));
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"nsz B1", "info A", "nsz A3", "error A"}));
  // Clear empties the list completely.
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST(TMessageList, RecolouringTouchesOnlyThatSession) {
  TMessageList list;
  list.Add(0, kRed, "a", mtInfo, At(13, 10, 0, 0));
  list.Add(1, kRed, "b", mtInfo, At(13, 10, 0, 0));
  list.Add(0, kRed, "c", mtError, At(13, 10, 0, 0));
  // Every item of session 0 takes the new colour, including the error; session 1 keeps red.
  list.Recolor(0, kBlue);
  EXPECT_EQ(list.Items()[0].sColor, kBlue);
  EXPECT_EQ(list.Items()[1].sColor, kRed);
  EXPECT_EQ(list.Items()[2].sColor, kBlue);
}

TEST(TMessageList, SavedTextComparesEachLineWithTheOneBeforeAndEndsLinesWithCrLf) {
  TMessageList list;
  // An empty list saves as an empty string, not as a lone line break.
  EXPECT_EQ(list.SaveText(), "");
  list.Add(0, kRed, "Port lost", mtError, At(13, 10, 0, 1));
  list.Add(0, kRed, "Port still lost", mtError, At(13, 10, 0, 1));
  list.Add(1, kBlue, "Started", mtInfo, At(13, 10, 0, 1));
  list.Add(1, kBlue, "Late", mtInfo, At(14, 0, 0, 0));
  // "Late" shares session B and kind INFO with "Started", so its letter and kind are blank, but
  // its new day brings back the date and time.
  EXPECT_EQ(list.SaveText(),
            "2026-12-13 10:00:01 ERR   A Port lost\r\n"
            "                            Port still lost\r\n"
            "                    INFO  B Started\r\n"
            "2026-12-14 00:00:00         Late\r\n");
}

namespace {

// Comparable projection of TMessageRow with only the fields these tests check; the defaulted ==
// compares it field by field.
struct RowView {
  bool IsDate;
  char Letter;
  std::string Time;
  std::string Text;
  bool operator==(const RowView&) const = default;
};

std::vector<RowView> View(const std::vector<TMessageRow>& rows) {
  std::vector<RowView> v;
  for (const TMessageRow& r : rows) v.push_back({r.IsDate, r.Letter, r.Time, r.Text});
  return v;
}

// gtest finds PrintTo by argument-dependent lookup and uses it to print rows readably on failure.
void PrintTo(const RowView& r, std::ostream* os) {
  *os << (r.IsDate ? "date " : "msg ") << r.Letter << " '" << r.Time << "' " << r.Text;
}

}  // namespace

TEST(BuildMessageRows, ADateRowStartsTheListAndEveryNewDay) {
  const std::vector<TMessageItem> items = {
      Msg(0, mtError, At(13, 10, 0, 1), "e1"),
      Msg(0, mtError, At(13, 10, 0, 1, 700), "e2"),
      Msg(1, mtInfo, At(13, 10, 0, 1), "i1"),
      Msg(1, mtInfo, At(13, 10, 0, 1), "i2"),
      Msg(1, mtInfo, At(13, 10, 0, 2), "i3"),
      Msg(0, mtWarning, At(14, 10, 0, 2), "w1"),
  };
  // Unlike ItemToString, a message row always shows its letter. Date rows carry ' ' and no time.
  // e2 at 10:00:01.700 falls in e1's second, so its time is blank.
  EXPECT_EQ(View(BuildMessageRows(items, kAllMsgTypes)),
            (std::vector<RowView>{
                {true, ' ', "", "2026-12-13"},
                {false, 'A', "10:00:01", "e1"},
                {false, 'A', "", "e2"},
                {false, 'B', "", "i1"},
                {false, 'B', "", "i2"},
                {false, 'B', "10:00:02", "i3"},
                {true, ' ', "", "2026-12-14"},
                // Same clock time as the row before, but the first of its day.
                {false, 'A', "10:00:02", "w1"},
            }));
  // No items give no rows, not even a date row.
  EXPECT_TRUE(BuildMessageRows(std::vector<TMessageItem>{}, kAllMsgTypes).empty());
}

TEST(BuildMessageRows, FilteredMessagesLeaveNoTraceInDatesOrTimes) {
  const std::vector<TMessageItem> items = {
      Msg(0, mtError, At(13, 10, 0, 1), "e1"),
      Msg(0, mtInfo, At(13, 10, 0, 2), "i1"),
      Msg(0, mtError, At(13, 10, 0, 2), "e2"),
      Msg(0, mtInfo, At(14, 8, 0, 0), "i2"),
      Msg(0, mtError, At(14, 8, 0, 0), "e3"),
  };
  // Filtered items never count as "the one before": e2 shows 10:00:02 even though i1 came earlier
  // in that second. The day-14 date row appears only because e3 passes the filter.
  EXPECT_EQ(View(BuildMessageRows(items, MsgTypeBit(mtError))),
            (std::vector<RowView>{
                {true, ' ', "", "2026-12-13"},
                {false, 'A', "10:00:01", "e1"},
                {false, 'A', "10:00:02", "e2"},
                {true, ' ', "", "2026-12-14"},
                {false, 'A', "08:00:00", "e3"},
            }));
  // If nothing passes, no date row is left behind either; a zero filter hides everything.
  EXPECT_TRUE(BuildMessageRows(items, MsgTypeBit(mtNSZ) | MsgTypeBit(mtWarning)).empty());
  EXPECT_TRUE(BuildMessageRows(items, 0).empty());
}

TEST(BuildMessageRows, MessageRowsCarryColourAndKindAndUnknownKindsAreNeverListed) {
  const std::vector<TMessageItem> items = {
      Msg(2, mtNSZ, At(13, 10, 0, 1), "n", kBlue),
      Msg(2, static_cast<TMsgType>(7), At(13, 10, 0, 1), "odd", kRed),
      Msg(2, static_cast<TMsgType>(-1), At(13, 10, 0, 1), "odd", kRed),
  };
  // All filter bits are set, yet the items with types 7 and -1 still give no rows: only the date
  // row and the NSZ row remain.
  const std::vector<TMessageRow> rows = BuildMessageRows(items, ~0u);
  ASSERT_EQ(rows.size(), 2u);
  // The date row takes the neutral colour; the message row takes its item's colour and type.
  EXPECT_EQ(rows[0].LetterColor, kNeutralMessageColor);
  EXPECT_EQ(rows[1].Letter, 'C');
  EXPECT_EQ(rows[1].LetterColor, kBlue);
  EXPECT_EQ(rows[1].MsgType, mtNSZ);
}

TEST(TMessageList, AnythingButInfosScrollsToTheEnd) {
  const TDateTime t = At(13, 10, 0, 0);
  const struct {
    const char* what;
    std::vector<TMessageItem> items;
    bool want;
  } cases[] = {
      {"empty", {}, false},
      {"infos only", {Msg(0, mtInfo, t), Msg(1, mtInfo, t)}, false},
      {"an error", {Msg(0, mtInfo, t), Msg(0, mtError, t)}, true},
      {"a warning", {Msg(0, mtWarning, t), Msg(0, mtInfo, t)}, true},
      {"an NSZ text", {Msg(0, mtInfo, t), Msg(0, mtNSZ, t)}, true},
  };
  for (const auto& c : cases) {
    TMessageList list;
    for (const TMessageItem& m : c.items) list.Add(m.sIndex, m.sColor, m.Text, m.MsgType, m.Time);
    // True while the list holds any non-info item; Clear drops it back to false.
    EXPECT_EQ(list.WantsLastRow(), c.want) << c.what;
  }
  TMessageList cleared;
  cleared.Add(0, kRed, "e", mtError, t);
  cleared.Clear();
  EXPECT_FALSE(cleared.WantsLastRow());
}

// A session that says the same again and again makes one message that counts
// its repeats; anything else in between from the same session starts anew,
// other sessions and NSZ texts do not.
TEST(TMessageList, ASessionsRepeatedMessageIsCountedOnTheLastOne) {
  TMessageList list;
  const TDateTime t = At(13, 10, 0, 0);
  // Add returns true for a new item and false when it only counted a repeat on an existing one.
  EXPECT_TRUE(list.Add(0, kRed, "bad value", mtError, t));
  EXPECT_FALSE(list.Add(0, kRed, "bad value", mtError, t + 0.5));
  EXPECT_TRUE(list.Add(1, kBlue, "bad value", mtError, t));  // another session
  EXPECT_TRUE(list.Add(0, kRed, "nsz", mtNSZ, t));
  // The session's NSZ text in between does not break the run, so this is the second repeat of item
  // 0. The warning that follows does, and so does this error after it.
  EXPECT_FALSE(list.Add(0, kRed, "bad value", mtError, t));
  EXPECT_TRUE(list.Add(0, kRed, "bad value", mtWarning, t));  // another kind
  EXPECT_TRUE(list.Add(0, kRed, "bad value", mtError, t));
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"bad value", "bad value", "nsz", "bad value", "bad value"}));
  EXPECT_EQ(list.Items()[0].Repeats, 2u);
  // Repeats counts only the extra adds, and the item keeps the time of its first add.
  EXPECT_EQ(list.Items()[0].Time, t) << "the time of the first";
  EXPECT_EQ(list.Items()[0].ShownText(), "bad value \u2026 repeated 2 times");
  list.Add(1, kBlue, "bad value", mtError, t);
  // Session 1 still merges across session 0's messages, and the count is singular for one repeat.
  EXPECT_EQ(list.Items()[1].ShownText(), "bad value \u2026 repeated 1 time");
  // The saved line uses the shown text, repeat count included.
  EXPECT_EQ(list.SaveText().substr(0, 50), "2026-12-13 10:00:00 ERR   A bad value \u2026 repeated");
}

TEST(TMessageList, OnlyTheNewestMessagesAreKept) {
  TMessageList list;
  const size_t n = TMessageList::kMaxMessages;
  list.Add(0, kRed, "first error", mtError, At(13, 10, 0, 0));
  // n+5 adds in all, so the oldest five go: "first error" and info 1 to 4.
  for (size_t i = 1; i < n + 5; ++i) list.Add(0, kRed, "info " + std::to_string(i), mtInfo, At(13, 10, 0, 0));
  EXPECT_EQ(list.Items().size(), n);
  EXPECT_EQ(list.Items().front().Text, "info 5");
  // The flag follows what the list still holds, so it is recomputed when items are dropped.
  EXPECT_FALSE(list.WantsLastRow()) << "the only error went with the oldest";
  // A repeat of a message that went is a new one.
  list.Add(1, kBlue, "x", mtInfo, At(13, 10, 0, 0));
  for (size_t i = 0; i < n; ++i) list.Add(0, kRed, std::to_string(i), mtInfo, At(13, 10, 0, 0));
  // The first "x" was pushed out by the n newer infos, so this is a new item, not a repeat.
  EXPECT_TRUE(list.Add(1, kBlue, "x", mtInfo, At(13, 10, 0, 0)));
}

namespace {

// A table model as the rows' sink sees it: only its row count, checked at
// every step.
struct TCountingSink : TMessageRowSink {
  // Pending carries the range size from Begin to End, so Count changes only after End, as in a
  // table model. EndReset reads the real row count, so Rows must be set before the first Sync.
  void BeginReset() override { ++Resets; }
  void EndReset() override { Count = static_cast<int>(Rows->Rows().size()); }
  void BeginInsert(int first, int last) override {
    // Inserted rows must start at or before the current end.
    EXPECT_LE(first, Count);
    Pending = last - first + 1;
  }
  void EndInsert() override { Count += Pending; }
  // A removed range must lie inside the rows that currently exist.
  void BeginRemove(int first, int last) override {
    EXPECT_LT(last, Count);
    EXPECT_LE(first, last);
    Pending = last - first + 1;
  }
  void EndRemove() override { Count -= Pending; }
  void RowsChanged(int first, int last) override {
    EXPECT_LE(first, last);
    EXPECT_LT(last, Count);
  }
  const TMessageRows* Rows = nullptr;
  int Count = 0, Pending = 0, Resets = 0;
};

struct FullRow {
  bool IsDate;
  char Letter;
  TColor Color;
  std::string Time;
  std::string Text;
  TMsgType Type;
  bool operator==(const FullRow&) const = default;
};

// Accepts both rows.Rows() and a vector from a full build, and compares every visible field,
// colour and type included.
template <class Rows>
std::vector<FullRow> Full(const Rows& rows) {
  std::vector<FullRow> v;
  for (const TMessageRow& r : rows) v.push_back({r.IsDate, r.Letter, r.LetterColor, r.Time, r.Text, r.MsgType});
  return v;
}

void PrintTo(const FullRow& r, std::ostream* os) {
  *os << (r.IsDate ? "date " : "msg ") << r.Letter << " '" << r.Time << "' " << r.Text;
}

}  // namespace

// The rows kept in step are always the rows a full build makes, and only a
// new generation of the list (cleared, recoloured) builds them afresh: new
// days, a clock that goes back, repeats, replaced NSZ texts, filtered kinds.
TEST(TMessageRows, KeptInStepTheyEqualAFullBuild) {
  for (const unsigned filter : {kAllMsgTypes, MsgTypeBit(mtError) | MsgTypeBit(mtNSZ)}) {
    SCOPED_TRACE(filter);
    // A fixed seed makes any failure repeat at the same step.
    std::mt19937 random(7);
    TMessageList list;
    TMessageRows rows(filter);
    TCountingSink sink;
    sink.Rows = &rows;
    // Starting one minute before midnight, the one-second steps soon cross into a new day.
    TDateTime t = At(13, 23, 59, 0);
    int generations = 1;
    for (int step = 0; step < 3000; ++step) {
      // 2% of steps move back a day, 18% move on one second, and the rest keep the time, which
      // makes repeats and blank times. 10% are NSZ texts.
      const unsigned r = random() % 100;
      if (r < 2) {
        t -= 1.0;  // the clock went back a day
      } else if (r < 20) {
        t += 1.0 / 86400;
      }
      const int session = static_cast<int>(random() % 3);
      const auto type = r < 10 ? mtNSZ : static_cast<TMsgType>(random() % 3);
      // Only three sessions and three texts, so repeats and NSZ replacements happen often.
      list.Add(session, kRed, "text " + std::to_string(random() % 3), type, t);
      // Recolouring starts a new generation, which must bring exactly one more reset.
      if (step == 1500) {
        list.Recolor(1, kBlue);
        ++generations;
      }
      // Sync runs on about one step in four, so several changes reach each Sync together.
      if (random() % 4 == 0) {
        rows.Sync(list, sink);
        ASSERT_EQ(Full(rows.Rows()), Full(BuildMessageRows(list.Items(), filter))) << "step " << step;
        ASSERT_EQ(sink.Count, static_cast<int>(rows.Rows().size()));
      }
    }
    // One reset for the first Sync and one for the recolour; every other change is made
    // incrementally.
    EXPECT_EQ(sink.Resets, generations);
  }
}

// The only message of a day the clock left and came back from is replaced:
// the two days around it become one, under one date row.
TEST(TMessageRows, ReplacingTheOnlyMessageOfADayJoinsTheDaysAround) {
  TMessageList list;
  TMessageRows rows;
  TCountingSink sink;
  sink.Rows = &rows;
  list.Add(0, kRed, "a", mtInfo, At(13, 10, 0, 0));
  list.Add(1, kRed, "nsz 1", mtNSZ, At(14, 0, 0, 0));
  list.Add(0, kRed, "b", mtInfo, At(13, 10, 0, 0));
  rows.Sync(list, sink);
  // Before the replacement: date 13, a, date 14, nsz 1, date 13, b.
  ASSERT_EQ(rows.Rows().size(), 6u);
  // Removing nsz 1 leaves a and b on one day, and nsz 2 falls in the same second, so both later
  // rows show a blank time.
  list.Add(1, kRed, "nsz 2", mtNSZ, At(13, 10, 0, 0));
  rows.Sync(list, sink);
  EXPECT_EQ(Full(rows.Rows()), (std::vector<FullRow>{{true, ' ', kNeutralMessageColor, "", "2026-12-13", mtInfo},
                                                     {false, 'A', kRed, "10:00:00", "a", mtInfo},
                                                     {false, 'A', kRed, "", "b", mtInfo},
                                                     {false, 'B', kRed, "", "nsz 2", mtNSZ}}));
  EXPECT_EQ(Full(rows.Rows()), Full(BuildMessageRows(list.Items(), kAllMsgTypes)));
  // Only the first Sync rebuilt; the joining of days was incremental.
  EXPECT_EQ(sink.Resets, 1);
}

// Beyond the bound the oldest rows go and the first that stays gets its date
// row and its time; nothing is built afresh.
TEST(TMessageRows, DroppedMessagesTakeTheirRowsAlong) {
  TMessageList list;
  TMessageRows rows;
  TCountingSink sink;
  sink.Rows = &rows;
  const size_t n = TMessageList::kMaxMessages;
  // The first half of the messages is at 10:00:00 and the second half at 10:00:01, so every row
  // after the first of each half has a blank time.
  for (size_t i = 0; i < n; ++i) list.Add(0, kRed, std::to_string(i), mtInfo, At(13, 10, 0, i < n / 2 ? 0 : 1));
  rows.Sync(list, sink);
  // n/2+1 new messages drop messages 0 to n/2; the first one left, n/2+1, had a blank time before.
  for (size_t i = 0; i < n / 2 + 1; ++i) list.Add(0, kRed, "new " + std::to_string(i), mtInfo, At(14, 8, 0, 0));
  rows.Sync(list, sink);
  EXPECT_EQ(sink.Resets, 1);
  EXPECT_EQ(Full(rows.Rows()), Full(BuildMessageRows(list.Items(), kAllMsgTypes)));
  // Row 0 is the date row, so row 1 is that first remaining message.
  EXPECT_EQ(rows.Rows()[1].Time, "10:00:01") << "shown again under its new date row";
}
