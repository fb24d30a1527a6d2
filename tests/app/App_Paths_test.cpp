/*
 * Checks ResolveAppPaths, which chooses the settings file, the debug folder and the log folder. It
 * covers the XDG variables with their fallbacks below the home folder, and the account's home or
 * /tmp when HOME is unusable. It also covers portable use, chosen when a writable settings file
 * named after the program lies in the program's folder, and a settings file given on the command
 * line. The fixture uses a fresh temporary folder as the program's folder and reads the
 * environment only from a table given per call, so the results do not depend on the machine that
 * runs them.
 */
#include "app/App_Paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

using Env = std::map<std::string, std::string>;

// Answers only from the given table, so the machine's own environment never
// leaks into a result.
std::function<const char*(const char*)> EnvOf(const Env& env) {
  // The table is captured by reference, so it must outlive the returned function. Every use here
  // calls that function within the same full expression, or while the caller's Env is still in
  // scope. A missing name gives nullptr, as getenv would.
  return [&env](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

// The temporary folder plays the program's folder.
class AppPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    // The trailing slash matters: the expected portable folders are built as exeDir_ + "Debug/"
    // and exeDir_ + "Logs/".
    exeDir_ = dir_.path + "/";
  }

  // Writes a minimal settings file, named for the program "VEL_App", beside the program and gives
  // it the requested permissions. The returned path is what IniFile must equal in portable use.
  std::string PutIniBesideProgram(fs::perms perms) const {
    const fs::path ini = dir_.Path() / "VEL_App.ini";
    std::ofstream(ini) << "[Main]\n";
    fs::permissions(ini, perms);
    return ini.string();
  }

  TAppPaths Resolve(const Env& env, const std::string& iniOverride = "") const {
    // Every fixture call resolves for the program name "VEL_App".
    // SettingsFileIsNamedAfterTheProgram calls ResolveAppPaths directly with another name.
    return ResolveAppPaths(exeDir_, "VEL_App", EnvOf(env), iniOverride);
  }

  vel_test::TTempDir dir_{"app_paths"};
  std::string exeDir_;
};

struct DesktopCase {
  const char* what;
  Env env;
  std::string ini, debug, log;
};

TEST_F(AppPaths, DesktopFoldersFollowTheXdgVariablesAndFallBackBelowHome) {
  const DesktopCase cases[] = {
      {"nothing set",
       {{"HOME", "/home/u"}},
       "/home/u/.config/vel/VEL_App.ini",
       "/home/u/.local/state/vel/Debug/",
       "/home/u/.local/share/vel/Logs/"},
      {"all three set",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_STATE_HOME", "/s"}, {"XDG_DATA_HOME", "/d"}},
       "/c/vel/VEL_App.ini",
       "/s/vel/Debug/",
       "/d/vel/Logs/"},
      {"trailing slashes are not doubled",
       {{"HOME", "/home/u/"}, {"XDG_CONFIG_HOME", "/c//"}, {"XDG_DATA_HOME", "/d/"}},
       "/c/vel/VEL_App.ini",
       "/home/u/.local/state/vel/Debug/",
       "/d/vel/Logs/"},
      {"empty values count as unset",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}, {"XDG_STATE_HOME", ""}, {"XDG_DATA_HOME", ""}},
       "/home/u/.config/vel/VEL_App.ini",
       "/home/u/.local/state/vel/Debug/",
       "/home/u/.local/share/vel/Logs/"},
      {"relative values are ignored",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_STATE_HOME", "./s"}, {"XDG_DATA_HOME", "~/d"}},
       "/home/u/.config/vel/VEL_App.ini",
       "/home/u/.local/state/vel/Debug/",
       "/home/u/.local/share/vel/Logs/"},
      {"each variable on its own",
       {{"HOME", "/home/u"}, {"XDG_STATE_HOME", "/s"}},
       "/home/u/.config/vel/VEL_App.ini",
       "/s/vel/Debug/",
       "/home/u/.local/share/vel/Logs/"},
      {"a home of '/'",
       {{"HOME", "/"}},
       "/.config/vel/VEL_App.ini",
       "/.local/state/vel/Debug/",
       "/.local/share/vel/Logs/"},
  };
  // None of these cases puts a file in the program folder, so every result must be non-portable.
  // Each path is then built from one variable or its home fallback.
  for (const DesktopCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TAppPaths p = Resolve(c.env);
    EXPECT_FALSE(p.Portable);
    EXPECT_EQ(p.IniFile, c.ini);
    EXPECT_EQ(p.DebugRoot, c.debug);
    EXPECT_EQ(p.LogRoot, c.log);
  }
}

TEST_F(AppPaths, WithoutAUsableHomeVariableTheAccountsHomeOrTmpIsUsed) {
  const passwd* pw = ::getpwuid(::getuid());
  // The expected home comes from the account's password entry when that is an absolute path, and
  // /tmp otherwise.
  const std::string home = pw != nullptr && pw->pw_dir[0] == '/' ? pw->pw_dir : "/tmp";
  // A home of "/" adds no prefix, so the expected path starts "/.config" rather than "//.config".
  const std::string expectedIni = (home == "/" ? "" : home) + "/.config/vel/VEL_App.ini";
  const Env unset{}, empty{{"HOME", ""}}, relative{{"HOME", "home/u"}};
  for (const Env* env : {&unset, &empty, &relative}) {
    const TAppPaths p = Resolve(*env);
    EXPECT_EQ(p.IniFile, expectedIni);
    // The log folder is only checked to start with the expected home, because its full form
    // depends on which variables are unset.
    EXPECT_EQ(p.LogRoot.rfind(home, 0), 0u) << p.LogRoot;
  }
}

TEST_F(AppPaths, WritableSettingsFileBesideTheProgramKeepsEverythingBesideIt) {
  // Only owner read and write are set, which is enough for the file to count as writable.
  const std::string ini = PutIniBesideProgram(fs::perms::owner_read | fs::perms::owner_write);
  const Env env{
      {"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_STATE_HOME", "/s"}, {"XDG_DATA_HOME", "/d"}};
  // All XDG variables are set to other folders, yet the writable file beside the program overrides
  // every one of them.
  const TAppPaths p = Resolve(env);
  EXPECT_TRUE(p.Portable);
  EXPECT_EQ(p.IniFile, ini);
  EXPECT_EQ(p.DebugRoot, exeDir_ + "Debug/");
  EXPECT_EQ(p.LogRoot, exeDir_ + "Logs/");
}

// Root may write anything, so a file made read-only on purpose must still
// count as read-only.
TEST_F(AppPaths, ReadOnlySettingsFileBesideTheProgramIsNotPortableUse) {
  // No write bit is set for anyone, so the file counts as read-only, even for root.
  PutIniBesideProgram(fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const TAppPaths p = Resolve({{"HOME", "/home/u"}});
  EXPECT_FALSE(p.Portable);
  EXPECT_EQ(p.IniFile, "/home/u/.config/vel/VEL_App.ini");
  EXPECT_EQ(p.DebugRoot, "/home/u/.local/state/vel/Debug/");
}

TEST_F(AppPaths, FolderNamedLikeTheSettingsFileIsNotPortableUse) {
  // A folder is not a settings file, even though its name matches.
  fs::create_directory(dir_.Path() / "VEL_App.ini");
  EXPECT_FALSE(Resolve({{"HOME", "/home/u"}}).Portable);
}

TEST_F(AppPaths, SettingsFileIsNamedAfterTheProgram) {
  PutIniBesideProgram(fs::perms::owner_read | fs::perms::owner_write);
  // Only VEL_App.ini lies beside the program, so "Other" finds no Other.ini there and is not
  // portable. With an empty table its IniFile depends on the account's home, so only Portable is
  // checked here.
  const TAppPaths other = ResolveAppPaths(exeDir_, "Other", EnvOf({}), "");
  EXPECT_FALSE(other.Portable) << "VEL_App.ini is not Other's file";
  const Env env{{"HOME", "/home/u"}};
  // With a home given, the settings file name follows the program name: Other.ini.
  EXPECT_EQ(ResolveAppPaths(exeDir_, "Other", EnvOf(env), "").IniFile, "/home/u/.config/vel/Other.ini");
}

TEST_F(AppPaths, SettingsFileFromTheCommandLineReplacesOnlyTheSettingsFile) {
  const Env env{{"HOME", "/home/u"}};
  const TAppPaths desktop = Resolve(env, "/elsewhere/my.ini");
  EXPECT_FALSE(desktop.Portable);
  EXPECT_EQ(desktop.IniFile, "/elsewhere/my.ini");
  EXPECT_EQ(desktop.DebugRoot, "/home/u/.local/state/vel/Debug/");
  EXPECT_EQ(desktop.LogRoot, "/home/u/.local/share/vel/Logs/");

  // With the writable file present, portable use is chosen even though --ini points elsewhere. The
  // command-line file still replaces only IniFile, while the debug and log folders move beside the
  // program.
  PutIniBesideProgram(fs::perms::owner_read | fs::perms::owner_write);
  const TAppPaths portable = Resolve(env, "/elsewhere/my.ini");
  EXPECT_TRUE(portable.Portable);
  EXPECT_EQ(portable.IniFile, "/elsewhere/my.ini");
  EXPECT_EQ(portable.DebugRoot, exeDir_ + "Debug/");
  EXPECT_EQ(portable.LogRoot, exeDir_ + "Logs/");
}

}  // namespace
