// The shared test helpers: a temporary folder that leaves nothing behind, and
// an allocation count that sees only its own thread.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>

#include "support/AllocationCounter.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

TEST(TempDir, EachObjectHasAFreshFolderThatGoesWithEverythingInIt) {
  std::string first, second;
  {
    const vel_test::TTempDir a("support_test"), b("support_test");
    first = a.path;
    second = b.path;
    ASSERT_TRUE(fs::is_directory(a.Path()));
    EXPECT_EQ(a.Path(), fs::path(a.path));
    EXPECT_NE(first, second);
    EXPECT_EQ(first.rfind("/tmp/support_test_", 0), 0u) << first;
    EXPECT_TRUE(fs::is_empty(a.Path()));
    // Contents a test may leave: files, and a folder it made read-only.
    fs::create_directories(a.Path() / "sub" / "locked");
    std::ofstream(a.Path() / "sub" / "locked" / "f.txt") << "x";
    fs::permissions(a.Path() / "sub" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(a.Path() / "sub", fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
}

TEST(AllocationCounter, CountsTheCallingThreadOnly) {
  std::atomic<bool> go{false};
  uint64_t other = 0;
  std::thread t([&] {
    while (!go) std::this_thread::yield();
    const vel_test::TAllocationScope scope;
    for (int i = 0; i < 3; ++i) ::operator delete(::operator new(64));
    other = scope.Count();
  });
  const vel_test::TAllocationScope mine;
  go = true;
  t.join();
  EXPECT_EQ(mine.Count(), 0u) << "another thread's allocations";
  EXPECT_EQ(other, 3u);
}
