// Window bounds from the settings file fitted to the room there is: the main
// window onto a screen, a child into the MDI area.

#include "ui/main/WindowBounds.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

struct TFitCase {
  const char* Name;
  TBounds Wanted;
  TBounds Expected;
};

TEST(FitInside, KeepsWhatFitsAndMovesOrShrinksTheRestIntoTheRoom) {
  const TBounds room{0, 0, 1000, 700};
  const TFitCase cases[] = {
      {"fits", {40, 40, 600, 400}, {40, 40, 600, 400}},
      {"far left", {-5000, 40, 600, 400}, {0, 40, 600, 400}},
      {"far right and below", {50000, 9000, 600, 400}, {400, 300, 600, 400}},
      {"huge", {-5000, 40, 100000, 80000}, {0, 0, 1000, 700}},
      {"hanging over the edge", {900, 650, 300, 200}, {700, 500, 300, 200}},
      {"no size", {10, 10, 0, -20}, {10, 10, 200, 150}},
      {"values at the ends of int", {INT_MAX, INT_MIN, INT_MAX, INT_MAX}, {0, 0, 1000, 700}},
  };
  for (const TFitCase& c : cases) EXPECT_EQ(FitInside(c.Wanted, room, 200, 150), c.Expected) << c.Name;
}

TEST(FitInside, TheMinimumWinsOverARoomTooSmallAndTheWindowStartsAtItsCorner) {
  EXPECT_EQ(FitInside({300, 300, 100, 100}, {20, 30, 150, 100}, 200, 150), (TBounds{20, 30, 200, 150}));
}

TEST(FitOnScreens, TheWindowGoesOntoTheScreenItOverlapsMostElseTheNearestOne) {
  const std::vector<TBounds> screens = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  // Mostly on the second screen: it stays there, pushed in from the right.
  EXPECT_EQ(FitOnScreens({2500, 100, 1000, 600}, screens, 200, 150), (TBounds{2200, 100, 1000, 600}));
  // Far off to the right of both: the second is nearer.
  EXPECT_EQ(ScreenFor({50000, 100, 800, 600}, screens), 1);
  EXPECT_EQ(FitOnScreens({50000, 100, 800, 600}, screens, 200, 150), (TBounds{2400, 100, 800, 600}));
  // Far left: the first.
  EXPECT_EQ(FitOnScreens({-5000, 40, 100000, 80000}, screens, 200, 150), (TBounds{0, 0, 1920, 1080}));
  // Nothing to fit onto: taken as it is.
  EXPECT_EQ(FitOnScreens({-5000, 40, 300, 200}, {}, 200, 150), (TBounds{-5000, 40, 300, 200}));
}

}  // namespace
