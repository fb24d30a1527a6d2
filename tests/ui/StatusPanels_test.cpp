/*
 * Checks the status bar's panel list: four panels per session (letter, user, lost, time), followed
 * by one logging panel that moves so it stays last. Adding a session creates panels for every
 * session up to it, copying the first session's panels, and only the added session gets its
 * letter. Clearing a session writes dashes into its four panels. The tests also check the lookup
 * from a panel back to its session, the narrowest window width, and the fixed-width logging and
 * user texts.
 */
#include "ui/main/StatusPanels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// where tags each failure with the session or panel it came from.
void ExpectPanel(const TStatusPanel& p, int width, const std::string& text, bool ownerDrawn,
                 bool rightAligned, const std::string& where) {
  EXPECT_EQ(p.Width, width) << where;
  EXPECT_EQ(p.Text, text) << where;
  EXPECT_EQ(p.OwnerDrawn, ownerDrawn) << where;
  EXPECT_EQ(p.RightAligned, rightAligned) << where;
}

void ExpectSessionPanels(const TStatusPanels& bar, int i, const std::string& letter) {
  const std::string where = "session " + std::to_string(i);
  // Widths per session are 20, 40, 50 and 94, and only the letter panel is owner-drawn.
  ExpectPanel(bar.Panel(TStatusPanels::LetterPanel(i)), 20, letter, true, false, where);
  ExpectPanel(bar.Panel(TStatusPanels::UserPanel(i)), 40, "User: -", false, false, where);
  ExpectPanel(bar.Panel(TStatusPanels::LostPanel(i)), 50, "Lost: -", false, false, where);
  ExpectPanel(bar.Panel(TStatusPanels::TimePanel(i)), 94, "Time: -", false, false, where);
}

}  // namespace

TEST(TStatusPanels, AFreshBarHasOneSessionAndTheLoggingPanel) {
  const TStatusPanels bar;
  // One session's four panels plus the logging panel: 5.
  ASSERT_EQ(bar.Count(), 5);
  ExpectSessionPanels(bar, 0, "");
  ExpectPanel(bar.Panel(4), 104, "Debug Logging ", true, true, "logging");
  EXPECT_EQ(bar.LoggingPanel(), 4);
}

TEST(TStatusPanels, TheFirstSessionOnlyGetsItsLetter) {
  TStatusPanels bar;
  bar.AddSession(0);
  ASSERT_EQ(bar.Count(), 5);
  ExpectSessionPanels(bar, 0, "[A]");
}

TEST(TStatusPanels, ALaterSessionAddsPanelsForEverySessionUpToIt) {
  TStatusPanels bar;
  bar.SetText(bar.LoggingPanel(), "Logging       ");
  bar.AddSession(2);

  // Sessions 0 to 2 give 3 x 4 = 12 panels, with logging at index 12.
  ASSERT_EQ(bar.Count(), 13);
  ExpectSessionPanels(bar, 0, "");
  ExpectSessionPanels(bar, 1, "");
  ExpectSessionPanels(bar, 2, "[C]");
  // The logging panel moves to the end with its text and style.
  EXPECT_EQ(bar.LoggingPanel(), 12);
  ExpectPanel(bar.Panel(12), 104, "Logging       ", true, true, "logging");

  // Adding sessions that already have panels does not grow the bar.
  bar.AddSession(1);
  bar.AddSession(2);
  EXPECT_EQ(bar.Count(), 13);
  ExpectSessionPanels(bar, 1, "[B]");
}

TEST(TStatusPanels, NewPanelsAreCopiesOfTheFirstSessionAsItReads) {
  TStatusPanels bar;
  bar.AddSession(0);
  // The user text set on session 0 shows up in session 1's new user panel.
  bar.SetText(TStatusPanels::UserPanel(0), TStatusPanels::UserText(7));
  bar.AddSession(1);
  ASSERT_EQ(bar.Count(), 9);
  EXPECT_EQ(bar.Panel(TStatusPanels::LetterPanel(1)).Text, "[B]");
  EXPECT_EQ(bar.Panel(TStatusPanels::UserPanel(1)).Text, "User: 7");
  EXPECT_EQ(bar.Panel(TStatusPanels::LetterPanel(0)).Text, "[A]");
}

TEST(TStatusPanels, AGoneSessionReadsDashesAndLeavesTheOthers) {
  TStatusPanels bar;
  bar.AddSession(0);
  bar.AddSession(1);
  bar.ClearSession(1);
  // All four panels, including the letter, read a dash.
  for (int k = TStatusPanels::LetterPanel(1); k <= TStatusPanels::TimePanel(1); ++k) {
    EXPECT_EQ(bar.Panel(k).Text, "-") << "panel " << k;
  }
  ExpectSessionPanels(bar, 0, "[A]");
  EXPECT_EQ(bar.Panel(bar.LoggingPanel()).Text, "Debug Logging ");

  // A session without panels and texts outside the bar change nothing.
  const std::vector<TStatusPanel> before = bar.Panels();
  // Out-of-range session numbers and panel indices are ignored.
  bar.ClearSession(2);
  bar.ClearSession(-1);
  bar.SetText(-1, "x");
  bar.SetText(bar.Count(), "x");
  ASSERT_EQ(bar.Count(), static_cast<int>(before.size()));
  for (int k = 0; k < bar.Count(); ++k) {
    EXPECT_EQ(bar.Panel(k).Text, before[static_cast<size_t>(k)].Text) << "panel " << k;
  }
}

TEST(TStatusPanels, OnlyLetterPanelsBelongToASession) {
  TStatusPanels bar;
  bar.AddSession(1);  // 9 panels, logging at 8
  const struct {
    int panel;
    int session;
  } cases[] = {{0, 0}, {4, 1}, {1, -1}, {3, -1}, {5, -1}, {8, -1}, {12, -1}, {-4, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(bar.SessionOfLetterPanel(c.panel), c.session) << "panel " << c.panel;
  }
}

TEST(TStatusPanels, TheNarrowestWindowCountsTheLoggingTextInsteadOfItsPanel) {
  TStatusPanels bar;
  // One session's widths, plus the logging text width 80 in place of the panel's 104, plus 2 and
  // the second argument 19.
  EXPECT_EQ(bar.MinWidth(80, 19), 20 + 40 + 50 + 94 + 80 + 2 + 19);
  bar.AddSession(1);
  EXPECT_EQ(bar.MinWidth(80, 19), 2 * (20 + 40 + 50 + 94) + 80 + 2 + 19);
}

TEST(TStatusPanels, LoggingTextsKeepOneWidth) {
  const struct {
    bool debug, logging;
    // Each non-empty text is padded to 14 characters, so the logging panel's text keeps one width.
    const char* text;
  } cases[] = {{true, true, "Debug Logging "},
               {true, false, "Debug         "},
               {false, true, "Logging       "},
               {false, false, ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(TStatusPanels::LoggingText(c.debug, c.logging), c.text)
        << "debug " << c.debug << " logging " << c.logging;
  }
}

TEST(TStatusPanels, UserTextShowsADashForNoUser) {
  // 255 means no user and reads as a dash; 0 and 254 print as numbers.
  EXPECT_EQ(TStatusPanels::UserText(255), "User: -");
  EXPECT_EQ(TStatusPanels::UserText(0), "User: 0");
  EXPECT_EQ(TStatusPanels::UserText(254), "User: 254");
}
