/*
 * Checks TVELSettings, a store of key=value lines read from a file, with cached decimal separators
 * and temperature unit plus options whose getters add a default line when the key is missing. The
 * fixture writes given bytes to VEL_App.ini in a fresh temporary folder, loads it and calls
 * TakeCachedValues, which fills the cache from the file or from the locale settings given to the
 * constructor. Setters update both the cache and the line. The root-folder checks create missing
 * folders and, on failure, keep an error text and fall back to the default path.
 */
#include "foundation/VEL_Settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

// The locale the settings fall back to: decimal comma, '.' between thousands.
constexpr TFormatSettings kComma{',', '.'};

class VELSettingsTest : public ::testing::Test {
 protected:
  // Each test needs its own temporary folder; the test stops if none was created.
  void SetUp() override { ASSERT_FALSE(dir_.path.empty()); }

  std::string Path(const std::string& name) const { return (dir_.Path() / name).string(); }

  void Load(TVELSettings& s, const std::string& bytes) {
    // Binary mode writes the bytes as given, CR LF included.
    std::ofstream(Path("VEL_App.ini"), std::ios::binary) << bytes;
    s.LoadFromFile(Path("VEL_App.ini"));
    s.TakeCachedValues();
  }

  vel_test::TTempDir dir_{"vel_settings"};
};

TEST_F(VELSettingsTest, CachedValuesDefaultToTheLocaleAndAreAddedToTheFile) {
  TVELSettings s(kComma);
  Load(s, "");
  EXPECT_EQ(s.FormatSettingsWin().DecimalSeparator, ',');
  EXPECT_EQ(s.FormatSettingsLog().DecimalSeparator, ',');
  EXPECT_EQ(s.TempUnit(), 0);
  EXPECT_EQ(s.TempUnitString(), "\xC2\xB0" "C");
  // The empty file gains the three keys in the order TakeCachedValues reads them.
  EXPECT_EQ(s.Lines(), (Lines{"DecSepWin=,", "DecSepLog=,", "TempUnit=0"}));
}

TEST_F(VELSettingsTest, CachedValuesComeFromTheFileAndSettersStoreThem) {
  TVELSettings s(kComma);
  // Keys match regardless of case, so "tempunit" is read as TempUnit, and any character, even ';',
  // is taken as a separator.
  Load(s, "tempunit=1\r\nDecSepWin=.\r\nDecSepLog=;\r\n");
  EXPECT_EQ(s.FormatSettingsWin().DecimalSeparator, '.');
  EXPECT_EQ(s.FormatSettingsLog().DecimalSeparator, ';');
  EXPECT_EQ(s.FormatSettingsLog().ThousandSeparator, '.');  // rest copied from the store
  EXPECT_EQ(s.TempUnit(), 1);
  EXPECT_EQ(s.TempUnitString(), "\xC2\xB0" "F");

  s.SetDecSepWin(',');
  s.SetDecSepLog('.');
  s.SetTempUnit(0);
  EXPECT_EQ(s.FormatSettingsWin().DecimalSeparator, ',');
  EXPECT_EQ(s.FormatSettingsLog().DecimalSeparator, '.');
  // The setter rewrites the file's tempunit line in place under its own spelling; the other two
  // lines keep their order.
  EXPECT_EQ(s.Lines(), (Lines{"TempUnit=0", "DecSepWin=,", "DecSepLog=."}));
}

TEST_F(VELSettingsTest, PassThroughOptionsHaveTheirDefaults) {
  TVELSettings s(kComma);
  // With no file loaded each getter returns its default and adds its key as a line, so the lines
  // follow the order of the four calls.
  EXPECT_TRUE(s.ClearTransmitBuffer());
  EXPECT_FALSE(s.AppDebugLog());
  EXPECT_EQ(s.DebugRootFolder(), ExePath() + "Debug/");
  EXPECT_EQ(s.LogRootFolder(), ExePath() + "Logs/");
  EXPECT_EQ(s.Lines(), (Lines{"ClearTransmitBuffer=True", "Debug_LogMain=False",
                              "DebugRootFolder=" + ExePath() + "Debug/",
                              "LogRootFolder=" + ExePath() + "Logs/"}));

  s.SetClearTransmitBuffer(false);
  s.SetAppDebugLog(true);
  s.SetLogRootFolder("/data/logs/");
  EXPECT_FALSE(s.ClearTransmitBuffer());
  EXPECT_TRUE(s.AppDebugLog());
  EXPECT_EQ(s.LogRootFolder(), "/data/logs/");
  // The setters change the four existing lines rather than adding new ones.
  EXPECT_EQ(s.Count(), 4);
}

TEST_F(VELSettingsTest, RootFolderChecksCreateMissingFoldersWithTheirParents) {
  TVELSettings s(kComma);
  const std::string debug = Path("a/b/Debug/"), logs = Path("Logs/");
  s.SetDebugRootFolder(debug);
  s.SetLogRootFolder(logs);
  // An empty result means the folder exists, created here with its missing parents, and the path
  // stays as set.
  EXPECT_EQ(s.CheckDebugRootFolder(), "");
  EXPECT_EQ(s.CheckLogRootFolder(), "");
  EXPECT_TRUE(fs::is_directory(debug));
  EXPECT_TRUE(fs::is_directory(logs));
  EXPECT_EQ(s.DebugRootFolder(), debug);
  EXPECT_EQ(s.LogRootFolder(), logs);
}

TEST_F(VELSettingsTest, UncreatableRootFoldersFallBackToTheirDefaults) {
  // A plain file named "file" blocks both paths, so neither folder can be created.
  std::ofstream(Path("file")) << "x";
  TVELSettings s(kComma);
  const std::string debug = Path("file/Debug/"), logs = Path("file/sub/Logs/");
  s.SetDebugRootFolder(debug);
  s.SetLogRootFolder(logs);
  // The check returns the error text, keeps it for the Error getter and replaces the path with its
  // default.
  EXPECT_EQ(s.CheckDebugRootFolder(), "Invalid path DebugRootFolder=" + debug);
  EXPECT_EQ(s.CheckLogRootFolder(), "Invalid path LogRootFolder=" + logs);
  EXPECT_EQ(s.DebugRootFolderError(), "Invalid path DebugRootFolder=" + debug);
  EXPECT_EQ(s.LogRootFolderError(), "Invalid path LogRootFolder=" + logs);
  EXPECT_EQ(s.DebugRootFolder(), TVELSettings::DefaultDebugRootFolder());
  EXPECT_EQ(s.LogRootFolder(), TVELSettings::DefaultLogRootFolder());
}

TEST_F(VELSettingsTest, AnEmptyRootFolderIsInvalid) {
  TVELSettings s(kComma);
  Load(s, "LogRootFolder=\r\n");  // only a hand-edited file has an empty value
  // The check reports the empty path and replaces it with the default.
  EXPECT_EQ(s.CheckLogRootFolder(), "Invalid path LogRootFolder=");
  EXPECT_EQ(s.LogRootFolder(), TVELSettings::DefaultLogRootFolder());
}

}  // namespace
