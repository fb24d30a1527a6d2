/*
 * Tests TVEL_SessionStability, which takes lines of slot frequencies against nominals and gives
 * per-slot tables of stability statistics, both directly and as fed by TVEL_DataManagement. The
 * tests cover when a slot starts and which missing lines count as gaps, that a later nominal
 * changes no result, a restart on another tau0 and on Reset, the name and CSV helpers, counting of
 * users, and writing the CSV file with an error text on failure. Version must change on each taken
 * line and on a reset but not on reading a table.
 */
#include "sessions/VEL_SessionStability.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "SessionTestSupport.h"
#include "sessions/VEL_DataManagement.h"

using sessions_test::MeasurementLine;

namespace {

// NaN marks a slot without a frequency in a line.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kNom = 10e6;

// One line of `n` slots: slot 0 at f, the others missing.
void Line(TVEL_SessionStability& s, double f, double nominal = kNom, double tau0 = 1, size_t n = 1) {
  // Every slot starts missing with the same nominal, so only slot 0 carries a value; n tells
  // AddLine how many slots the line has.
  std::vector<double> freq(TVEL_SessionStability::kSlots, kNaN), nom(TVEL_SessionStability::kSlots, nominal);
  freq[0] = f;
  s.AddLine(tau0, freq.data(), nom.data(), n);
}

// The textbook non-overlapping Allan deviation at tau0 of fractional frequencies.
double Adev1(const std::vector<double>& y) {
  double sum = 0;
  // Sum of squared first differences over 2(M - 1) for M values: y = {0, 1} gives sqrt(1 / 2).
  for (size_t i = 0; i + 1 < y.size(); ++i) sum += (y[i + 1] - y[i]) * (y[i + 1] - y[i]);
  return std::sqrt(sum / (2.0 * static_cast<double>(y.size() - 1)));
}

// Offsets added to kNom for the frequency of each line; all are multiples of 1/8, exact in binary.
const std::vector<double> kOffsets = {0.5, 0.25, 0.75, 0.5, 0.125, 0.625, 0.375, 0.5, 0.25};

}  // namespace

TEST(TVEL_SessionStability, SlotsStartWithTheirFirstValueAndCountLaterMissingLinesAsGaps) {
  TVEL_SessionStability s;
  EXPECT_FALSE(s.HasData());
  const uint64_t v0 = s.Version();
  Line(s, kNaN);  // before the first value: not a gap
  EXPECT_TRUE(s.Table(TVEL_StabKind::Adev).empty());
  EXPECT_FALSE(s.HasData()) << "nothing worth saving yet";
  EXPECT_NE(s.Version(), v0) << "a line was taken";
  std::vector<double> y;
  for (double d : {0.5, 0.25}) {
    Line(s, kNom + d);
    y.push_back(d / kNom);
  }
  Line(s, kNaN);           // no frequency in this line
  Line(s, kNom + 1, 0.0);  // no nominal: nothing to take it against
  Line(s, kNom + 0.75);
  Line(s, kNom + 0.5);
  EXPECT_TRUE(s.HasData());
  const uint64_t v1 = s.Version();
  const auto rows = s.Table(TVEL_StabKind::Adev);
  EXPECT_EQ(s.Version(), v1) << "reading is no news";
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Slot, 0);
  // Samples counts the four lines with a value taken; the two missing lines after the first value
  // are Gaps, the one before it is not.
  EXPECT_EQ(rows[0].Samples, 4);
  EXPECT_EQ(rows[0].Gaps, 2);
  ASSERT_FALSE(rows[0].Points.empty());
  // Two terms, one on each side of the gap: none spans it.
  EXPECT_EQ(rows[0].Points[0].Terms, 2);
  // The differences not spanning the gap are 0.25 - 0.5 and 0.5 - 0.75, each 0.25 / kNom in size,
  // so the deviation is sqrt((a² + b²) / (2 · 2)).
  const double a = 0.25 / kNom, b = 0.25 / kNom;
  EXPECT_NEAR(rows[0].Points[0].Dev, std::sqrt((a * a + b * b) / 4), 1e-20);
}

TEST(TVEL_SessionStability, ALaterNominalPutsNoStepAndAnotherIntervalStartsAgain) {
  TVEL_SessionStability steady, moved;
  for (size_t i = 0; i < kOffsets.size(); ++i) {
    Line(steady, kNom + kOffsets[i]);
    // A re-centre halfway moves the nominal; the slot keeps its first one.
    Line(moved, kNom + kOffsets[i], i < 4 ? kNom : kNom + 0.5);
  }
  // For every statistic the deviations must be bit-equal, so the moved nominal has no effect on
  // the values taken.
  for (TVEL_StabKind kind : VEL_StabKinds()) {
    const auto a = steady.Table(kind), b = moved.Table(kind);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    ASSERT_EQ(a[0].Points.size(), b[0].Points.size()) << VEL_StabKindName(kind);
    for (size_t i = 0; i < a[0].Points.size(); ++i)
      EXPECT_EQ(a[0].Points[i].Dev, b[0].Points[i].Dev) << VEL_StabKindName(kind) << " point " << i;
  }
  // A line at tau0 0.5 instead of 1 starts another interval: Samples falls back to 1 and Tau0
  // reports the new value.
  Line(steady, kNom, kNom, 0.5);
  ASSERT_EQ(steady.Table(TVEL_StabKind::Adev).size(), 1u);
  EXPECT_EQ(steady.Table(TVEL_StabKind::Adev)[0].Samples, 1) << "another interval starts again";
  EXPECT_EQ(steady.Tau0(), 0.5);
  const uint64_t before = steady.Version();
  steady.Reset();
  EXPECT_TRUE(steady.Table(TVEL_StabKind::Adev).empty());
  EXPECT_FALSE(steady.HasData());
  EXPECT_NE(steady.Version(), before) << "a reset is news to a window";
}

TEST(TVEL_SessionStability, NamesAndCsv) {
  // Names read back to their kind, a lower-case name is accepted, and an unknown name gives a
  // result that tests false.
  for (TVEL_StabKind kind : VEL_StabKinds()) EXPECT_EQ(VEL_StabKindFromName(VEL_StabKindName(kind)), kind);
  EXPECT_EQ(VEL_StabKindFromName("oadev"), TVEL_StabKind::Oadev);
  EXPECT_FALSE(VEL_StabKindFromName("XDEV"));
  // Slot names run from "1" for slot 0 to "24" for slot 23; slot 24 reads "LK1" in the CSV below.
  EXPECT_EQ(VEL_StabSlotName(0), "1");
  EXPECT_EQ(VEL_StabSlotName(23), "24");
  EXPECT_EQ(VEL_StabSlotName(25), "LK2");

  TVEL_StabRow row;
  row.Slot = 24;
  row.Samples = 1000;
  row.Gaps = 3;
  TVEL_StabPoint p;
  p.Tau = 0.002;
  p.Terms = 997;
  p.Dev = 1.25e-11;
  p.Lower = 1.2e-11;
  p.Upper = 1.3125e-11;
  p.Alpha = -2;
  row.Points = {p};
  // The second point copies the first but with an unknown alpha, which leaves the alpha column
  // empty.
  p.Alpha = VEL_StabAlphaUnknown;
  row.Points.push_back(p);
  std::string csv;
  // One CSV line per point: elapsed time with three decimals, then session, channel, statistic,
  // the point's fields and the row's samples and gaps.
  VEL_AppendStabCsv(csv, 12.5, 'B', TVEL_StabKind::Mdev, {row});
  EXPECT_EQ(VEL_StabCsvHeader(),
            "elapsed_s,session,channel,statistic,tau_s,terms,deviation,lower,upper,alpha,samples,gaps");
  EXPECT_EQ(csv,
            "12.500,B,LK1,MDEV,0.002,997,1.25e-11,1.2e-11,1.3125e-11,-2,1000,3\n"
            "12.500,B,LK1,MDEV,0.002,997,1.25e-11,1.2e-11,1.3125e-11,,1000,3\n");
}

// Through the data management: phase lines at a gate time of 1 s.
class DataManagementStability : public ::testing::Test {
 protected:
  DataManagementStability() { dm.SetLogDecimalSeparator('.'); }
  // Channel 1 advances by kNom + offset periods a second.
  void Lines(const std::vector<double>& offsets) {
    for (double d : offsets) {
      // The phase counts periods, so at a gate time of 1 s the difference of successive phases is
      // the frequency kNom + d.
      phase += kNom + d;
      char v[64];
      std::snprintf(v, sizeof v, "%.11f", phase);
      // ExtractData must take each line, returning 1.
      ASSERT_EQ(dm.ExtractData(MeasurementLine("0900", {v})), 1);
    }
  }
  TVEL_DataManagement dm{-1, 0};
  double phase = 100;
};

TEST_F(DataManagementStability, FedWhileWantedWithLossesAsGapsAndAResetStartingAgain) {
  Lines({0.5, 0.5});
  EXPECT_TRUE(dm.Stability().Table(TVEL_StabKind::Adev).empty()) << "nobody wants them";

  // From here on the stability is wanted and lines feed slot 0; the first frequency taken, kNom +
  // 0.5, becomes the nominal.
  dm.Stability().AddUser();
  Lines(kOffsets);
  // The first frequency (0.5) set the nominal; every later one is taken against it.
  std::vector<double> y;
  for (double d : kOffsets) y.push_back((d - 0.5) / (kNom + 0.5));
  auto rows = dm.Stability().Table(TVEL_StabKind::Adev);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Samples, static_cast<int64_t>(kOffsets.size()));
  EXPECT_EQ(rows[0].Gaps, 0);
  ASSERT_FALSE(rows[0].Points.empty());
  EXPECT_DOUBLE_EQ(rows[0].Points[0].Tau, 1.0);
  // The relative tolerance leaves room for the phase making a round trip through text with 11
  // decimals.
  EXPECT_NEAR(rows[0].Points[0].Dev, Adev1(y), 1e-6 * Adev1(y));

  // A lost buffer: the next phase gives no frequency, one gap; nothing restarts.
  dm.BufferCleared(0x7022, false);
  Lines({0.5, 0.25});
  rows = dm.Stability().Table(TVEL_StabKind::Adev);
  ASSERT_EQ(rows.size(), 1u);
  // The first phase after the loss gives no frequency and counts as one gap; the second gives a
  // frequency, so Samples grows by one.
  EXPECT_EQ(rows[0].Gaps, 1);
  EXPECT_EQ(rows[0].Samples, static_cast<int64_t>(kOffsets.size()) + 1);

  dm.Reset();
  EXPECT_TRUE(dm.Stability().Table(TVEL_StabKind::Adev).empty()) << "a data reset starts again";
  dm.Stability().RemoveUser();
  dm.Stability().RemoveUser();  // once too often: still nobody, not fewer
  // More removals than additions leave the stability unwanted.
  EXPECT_FALSE(dm.Stability().Wanted());
}

TEST(TVEL_SessionStability, TheFileHoldsEveryStatisticAndAFailureIsSaid) {
  TVEL_SessionStability s;
  for (double d : kOffsets) Line(s, kNom + d);
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/Stability_A_test.csv";
  std::string error;
  // The file holds the same text as VEL_StabCsvAll: the header line first, then rows for every
  // statistic on slot "1".
  ASSERT_TRUE(VEL_WriteStabFile(path, 9, 'A', s, error)) << error;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // Reads up to 64 KiB and trims the string to the bytes actually read.
  std::string text(1 << 16, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), f));
  std::fclose(f);
  EXPECT_EQ(text, VEL_StabCsvAll(9, 'A', s));
  EXPECT_EQ(text.rfind(VEL_StabCsvHeader() + "\n", 0), 0u);
  for (TVEL_StabKind kind : VEL_StabKinds())
    EXPECT_NE(text.find(std::string(",A,1,") + VEL_StabKindName(kind) + ","), std::string::npos);
  std::remove(path.c_str());

  // A path in a folder that does not exist fails, and the error text names the path.
  EXPECT_FALSE(VEL_WriteStabFile(dir + "/no/such/folder/x.csv", 9, 'A', s, error));
  EXPECT_NE(error.find("no/such/folder"), std::string::npos) << error;
}
