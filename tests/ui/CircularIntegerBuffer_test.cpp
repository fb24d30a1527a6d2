// The integer ring of the graphic window: what it keeps once full, what it
// answers for positions it does not have, and the copying read that the
// window uses every tick.

#include "ui/graphic/CircularIntegerBuffer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/LogUnit.h"

namespace {

// Writes from..to inclusive into a ring of the given size; Filled(4, 1, 6) writes six values into
// four places, so 1 and 2 are overwritten and 3..6 remain.
TCircularIntegerBuffer Filled(int size, int from, int to, int defaultValue = -1) {
  TCircularIntegerBuffer b(size, -1);
  b.DefaultValue = defaultValue;
  for (int v = from; v <= to; ++v) b.Write(v);
  return b;
}

// The copying form returns 0 and must leave the caller's places untouched when nothing has been
// written.
TEST(CircularIntegerBuffer, AnswersTheDefaultValueWhileEmpty) {
  TCircularIntegerBuffer b(8, -1);
  b.DefaultValue = -1;
  EXPECT_EQ(b.GetValue(0), -1);
  EXPECT_EQ(b.GetLastValue(), -1);
  EXPECT_TRUE(b.GetLastValues(3).empty());
  std::array<int, 3> dest{7, 7, 7};
  EXPECT_EQ(b.GetLastValues(3, dest), 0);
  EXPECT_EQ(dest, (std::array<int, 3>{7, 7, 7}));
}

// Index 0 is the oldest value kept, so 3 here; indices outside 0..Amount-1 give DefaultValue.
// Asking for more than are kept gives all four, and a negative count gives none.
TEST(CircularIntegerBuffer, KeepsTheNewestValuesOnceFullAndCountsFromTheOldest) {
  const TCircularIntegerBuffer b = Filled(4, 1, 6);
  EXPECT_EQ(b.Amount(), 4);
  EXPECT_EQ(b.GetValue(0), 3);
  EXPECT_EQ(b.GetValue(3), 6);
  EXPECT_EQ(b.GetValue(4), -1);
  EXPECT_EQ(b.GetValue(-1), -1);
  EXPECT_EQ(b.GetLastValue(), 6);
  EXPECT_EQ(b.GetLastValues(2), (std::vector<int>{5, 6}));
  EXPECT_EQ(b.GetLastValues(10), (std::vector<int>{3, 4, 5, 6}));
  EXPECT_TRUE(b.GetLastValues(-1).empty());
}

struct LastValuesCase {
  int Written;  // values 1..Written into a ring of five
  int Count;
  std::vector<int> Expected;
};

class CircularIntegerBufferCopies : public ::testing::TestWithParam<LastValuesCase> {};

// Both read forms must agree; dest has eight places, more than any case asks for, and the returned
// count trims it to what was copied.
TEST_P(CircularIntegerBufferCopies, TheNewestValuesOldestFirstWhereverTheyLie) {
  const LastValuesCase& c = GetParam();
  TCircularIntegerBuffer b = Filled(5, 1, c.Written);
  EXPECT_EQ(b.GetLastValues(c.Count), c.Expected);
  std::vector<int> dest(8, 0);
  const int n = b.GetLastValues(c.Count, dest);
  dest.resize(static_cast<size_t>(n));
  EXPECT_EQ(dest, c.Expected);
}

// With eight values written into five places, 6, 7 and 8 wrap to the start of storage, so asking
// for four takes 5 from the end and 6..8 from the start, while asking for three finds them side by
// side.
INSTANTIATE_TEST_SUITE_P(
    CircularIntegerBuffer, CircularIntegerBufferCopies,
    ::testing::Values(LastValuesCase{3, 2, {2, 3}},              // not yet full
                      LastValuesCase{5, 5, {1, 2, 3, 4, 5}},     // full, in one piece
                      LastValuesCase{8, 4, {5, 6, 7, 8}},        // wrapped: end of storage, then start
                      LastValuesCase{8, 3, {6, 7, 8}},           // wrapped, but the newest lie together
                      LastValuesCase{7, 5, {3, 4, 5, 6, 7}},     // the whole ring, in two pieces
                      LastValuesCase{12, 9, {8, 9, 10, 11, 12}}  // more asked than kept
                      ));

// The destination span, not the requested count, limits the copy: only the newest two values fit,
// and places 2..4 stay 0.
TEST(CircularIntegerBuffer, NeverCopiesBeyondTheCallersBuffer) {
  TCircularIntegerBuffer b = Filled(5, 1, 8);
  std::array<int, 5> room{0, 0, 0, 0, 0};
  // Only the first two places belong to the call.
  EXPECT_EQ(b.GetLastValues(4, std::span<int>(room).first(2)), 2);
  EXPECT_EQ(room, (std::array<int, 5>{7, 8, 0, 0, 0}));
}

// After four writes into six places NewCount is 4 and AvailableSpace is 2; copying three leaves
// NewCount 1 and AvailableSpace 5, so space here is the size minus NewCount.
TEST(CircularIntegerBuffer, CopyingReadsTakeValuesOffTheNewCountAndResetForgetsAll) {
  TCircularIntegerBuffer b = Filled(6, 1, 4);
  EXPECT_EQ(b.NewCount(), 4);
  EXPECT_EQ(b.AvailableSpace(), 2);
  std::array<int, 3> dest{};
  b.GetLastValues(3, dest);
  EXPECT_EQ(b.NewCount(), 1);
  EXPECT_EQ(b.AvailableSpace(), 5);
  // The returning form only looks.
  b.GetLastValues(3);
  EXPECT_EQ(b.NewCount(), 1);

  b.Reset();
  EXPECT_EQ(b.Amount(), 0);
  EXPECT_EQ(b.NewCount(), 0);
  EXPECT_EQ(b.GetLastValue(), -1);
  b.Write(42);
  EXPECT_EQ(b.GetLastValues(5), (std::vector<int>{42}));
}

// The directory is named by the process id so runs at the same time do not share a log file.
TEST(CircularIntegerBuffer, LogsTheCopyAndSaysWhenItTakesTwoPieces) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("vel_cib_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const int logId = LogNewId();
  LogSetFileName(logId, (dir / "log.txt").string());
  TCircularIntegerBuffer b(5, logId);
  for (int v = 1; v <= 8; ++v) b.Write(v);
  std::array<int, 4> dest{};
  b.GetLastValues(4, dest);
  // The logger is flushed so that the file holds the line before it is read back.
  if (TLogger* l = LogGetLogger(logId)) l->Flush();
  std::stringstream text;
  text << std::ifstream(LogGetFileName(logId), std::ios::binary).rdbuf();
  // The log is detached from its file before the directory is removed.
  LogSetFileName(logId, "");
  std::filesystem::remove_all(dir);

  // Eight writes into five places leave the oldest kept value, 4, at storage index 3, which is the
  // FFirstIndex in the message.
  EXPECT_NE(text.str().find("TCircularIntegerBuffer.GetLastValues: FAmount=5, Result=4, FNewCount=3, "
                            "FFirstIndex=3, offset=4"),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("in zwei Happen: anz=1"), std::string::npos) << text.str();
}

}  // namespace
