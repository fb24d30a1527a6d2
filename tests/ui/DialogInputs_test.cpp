// What the settings dialogs read and show: the local server's port as typed,
// the machine's own addresses, the memory form's size texts, statistics and
// the allocator's figures.

#include "ui/dialogs/DialogInputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// One parse case: the text as typed into the port field and the port LocalServerPortFromText must
// return, where 0 is the system's choice.
struct TPortCase {
  const char* Text;
  uint16_t Port;
};

class LocalServerPort : public ::testing::TestWithParam<TPortCase> {};

// Streams the text in quotes so a failing case with spaces or an empty text can be told apart in
// the output.
TEST_P(LocalServerPort, ReadsAsTheSystemsChoiceUnlessItIsAPortNumber) {
  EXPECT_EQ(LocalServerPortFromText(GetParam().Text), GetParam().Port) << '"' << GetParam().Text << '"';
}

// Spaces around the digits and a leading '+' are accepted. Everything else reads as 0: a value
// above 65535, a number too long for any integer type, a sign, letters after the digits, an empty
// text and "auto".
INSTANTIATE_TEST_SUITE_P(Texts, LocalServerPort,
                         ::testing::Values(TPortCase{"8080", 8080}, TPortCase{" 8080 ", 8080},
                                           TPortCase{"+80", 80}, TPortCase{"65535", 65535},
                                           TPortCase{"65536", 0}, TPortCase{"70000", 0},
                                           TPortCase{"99999999999999999999", 0}, TPortCase{"-1", 0},
                                           TPortCase{"abc", 0}, TPortCase{"80x", 0},
                                           TPortCase{"auto", 0}, TPortCase{"", 0}, TPortCase{"0", 0}));

// The last check is the round trip: the text shown for 0 reads back as 0, so showing and saving
// the field does not turn the system's choice into a port.
TEST(LocalServerPortText, ShowsAutoForTheSystemsChoiceAndTheNumberOtherwise) {
  EXPECT_EQ(LocalServerPortText(0), "auto");
  EXPECT_EQ(LocalServerPortText(8080), "8080");
  EXPECT_EQ(LocalServerPortFromText(LocalServerPortText(0)), 0);
}

// Reads the real interfaces of the machine running the test, so only the shape is checked. Exactly
// one of the list and the error is filled, never both or neither.
TEST(LocalAddresses, NeverListLoopbackAndSayWhyWhenEmpty) {
  const TLocalAddresses a = LocalIPv4Addresses();
  for (const std::string& address : a.Addresses) {
    // rfind with position 0 only compares at the start, so this checks that the address does not
    // begin with "127.".
    EXPECT_NE(address.rfind("127.", 0), 0u) << address;
    EXPECT_EQ(std::count(address.begin(), address.end(), '.'), 3) << address;
  }
  EXPECT_EQ(a.Addresses.empty(), !a.Error.empty());
}

TEST(LocalAddresses, ShowJoinedOrAsTheirError) {
  // Addresses are joined with ", ", and with an empty list the error text is shown in their place.
  EXPECT_EQ(LocalAddressesText({{"10.0.0.5", "192.168.1.20"}, ""}), "10.0.0.5, 192.168.1.20");
  EXPECT_EQ(LocalAddressesText({{}, "no network address"}), "no network address");
}

struct TSizeCase {
  uint64_t Bytes;
  const char* Text;
};

class MemorySize : public ::testing::TestWithParam<TSizeCase> {};

// Up to 1024 the count is shown in bytes, up to 1048576 in KB and above that in MB, with two
// decimals and a thousands comma. For example 1264200 / 1048576 = 1.2056 shows "1.21 MB", and
// 5000000000 / 1048576 = 4768.37 shows "4,768.37 MB".
TEST_P(MemorySize, ReadsInBytesKilobytesOrMegabytes) { EXPECT_EQ(MemorySizeText(GetParam().Bytes), GetParam().Text); }

INSTANTIATE_TEST_SUITE_P(Boundaries, MemorySize,
                         ::testing::Values(TSizeCase{0, "0 = 0 Bytes"}, TSizeCase{1024, "1024 = 1024 Bytes"},
                                           TSizeCase{1025, "1025 = 1.00 KB"},
                                           TSizeCase{1048576, "1048576 = 1,024.00 KB"},
                                           TSizeCase{1048577, "1048577 = 1.00 MB"},
                                           TSizeCase{1264200, "1264200 = 1.21 MB"},
                                           TSizeCase{5000000000ull, "5000000000 = 4,768.37 MB"}));

// Reached is true only on the update that moves the value onto an extreme, either a new one or one
// it returns to. It is false while the value stays there or lies between the extremes.
TEST(MemoryValue, KeepsItsExtremesAndTheDirectionOfTheLastChange) {
  TMemoryValue v;
  v.Update(500);
  EXPECT_EQ(v.Direction, 0) << "the first reading has nothing to compare with";
  EXPECT_EQ(v.Min, 500u);
  EXPECT_EQ(v.Max, 500u);
  EXPECT_TRUE(v.MinReached && v.MaxReached);

  v.Update(800);
  EXPECT_EQ(v.Direction, 1);
  EXPECT_EQ(v.Min, 500u);
  EXPECT_EQ(v.Max, 800u);
  EXPECT_FALSE(v.MinReached);
  EXPECT_TRUE(v.MaxReached);

  v.Update(800);
  EXPECT_EQ(v.Direction, 0);
  EXPECT_FALSE(v.MaxReached) << "staying at the maximum does not reach it again";

  v.Update(300);
  EXPECT_EQ(v.Direction, -1);
  EXPECT_EQ(v.Current, 300u);
  EXPECT_EQ(v.Min, 300u);
  EXPECT_EQ(v.Max, 800u);
  EXPECT_TRUE(v.MinReached);
  EXPECT_FALSE(v.MaxReached);

  v.Update(600);
  EXPECT_FALSE(v.MinReached || v.MaxReached);

  v.Update(800);
  EXPECT_TRUE(v.MaxReached) << "coming back to the maximum reaches it";
  EXPECT_EQ(v.Max, 800u);
}

// A reading of 0 is treated as no value for the extremes. It sets neither Min nor a Reached flag,
// but it still counts for Direction, as the drop from 200 to 0 shows.
TEST(MemoryValue, TakesZeroAsUnsetExtreme) {
  TMemoryValue v;
  v.Update(0);
  EXPECT_EQ(v.Min, 0u);
  EXPECT_FALSE(v.MinReached || v.MaxReached);
  v.Update(200);
  EXPECT_EQ(v.Min, 200u) << "a minimum of 0 is unset, so the first real value sets it";
  EXPECT_EQ(v.Max, 200u);
  v.Update(0);
  EXPECT_EQ(v.Direction, -1);
  EXPECT_EQ(v.Min, 200u) << "0 never becomes the minimum";
}

// Skipped when mgAll reserved is not reported, which the skip message ties to an allocator other
// than glibc's.
TEST(MemoryStats, FollowWhatTheProgramTakesFromTheAllocator) {
  const TMemoryStats before = ReadMemoryStats();
  if (!before.Reserved[mgAll].Reported) GTEST_SKIP() << "this build's allocator is not glibc's: it reports nothing";
  // The small group has a reserved figure but no allocated figure, which is why the allocated
  // total below adds only medium and large.
  EXPECT_FALSE(before.Allocated[mgSmall].Reported);
  for (int g : {mgMedium, mgLarge, mgAll}) EXPECT_TRUE(before.Allocated[g].Reported && before.Reserved[g].Reported);
  // All blocks are the sums of the groups the allocator tells.
  EXPECT_EQ(before.Allocated[mgAll].Bytes, before.Allocated[mgMedium].Bytes + before.Allocated[mgLarge].Bytes);
  EXPECT_EQ(before.Reserved[mgAll].Bytes,
            before.Reserved[mgSmall].Bytes + before.Reserved[mgMedium].Bytes + before.Reserved[mgLarge].Bytes);
  EXPECT_LE(before.Allocated[mgAll].Bytes, before.Reserved[mgAll].Bytes);

  // 64 MB lies far above the mmap threshold: a large block.
  constexpr size_t kBig = 64u << 20;
  // 64 << 20 = 67108864 bytes.
  void* volatile big = std::malloc(kBig);  // volatile: the compiler must not drop the pair
  ASSERT_NE(big, nullptr);
  const TMemoryStats during = ReadMemoryStats();
  // At least kBig rather than exactly, since another allocation between the two readings also
  // counts.
  EXPECT_GE(during.Allocated[mgLarge].Bytes, before.Allocated[mgLarge].Bytes + kBig);
  EXPECT_GE(during.Allocated[mgAll].Bytes, before.Allocated[mgAll].Bytes + kBig);
  std::free(big);
  // After the free the large figure must fall below the reading taken while the block was held.
  EXPECT_LT(ReadMemoryStats().Allocated[mgLarge].Bytes, during.Allocated[mgLarge].Bytes);
}

}  // namespace
