/*
 * Checks which QZ library version strings are accepted and the error text for a rejected one,
 * using a table of well- and ill-formed strings and the engine version of this build.
 */
#include "ui/main/VersionCheck.h"

#include "engine/QZ_EngineVersion.h"

#include <gtest/gtest.h>

// The table shows the rule: a major of 18 needs a minor of 1 or more, and each dot must be
// followed by digits, so "19.", "18..1" and "18.1.x" fail.
TEST(QZLibraryVersion, OnlyVersionsFrom18Point1AreAccepted) {
  const struct {
    const char* info;
    bool ok;
  } cases[] = {
      {"18.1.1 190925", true},
      {"18.1", true},
      {"18.10", true},
      {"19.0 x", true},
      {"19", true},                      // a major above 18 needs no minor
      {" 18.1", true},                   // leading blanks are skipped
      {"99999999999999999999.1", true},  // too large for an int, still a number
      {"18.99999999999999999999", true},
      {"018.001", true},
      {"18.0.5", false},
      {"18", false},
      {"17.9", false},
      {"17.99 18.1", false},  // only the first word counts
      {"18.x", false},
      {"18.2a", false},
      {"18.1.x", false},
      {"18..1", false},
      {"19.", false},
      {".19", false},
      {"-19.1", false},
      {"+19.1", false},
      {"abc", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    // The input is printed in quotes so that a failing blank or empty case is visible.
    EXPECT_EQ(QZLibraryVersionOk(c.info), c.ok) << '"' << c.info << '"';
  }
}

TEST(QZLibraryVersion, TheErrorNamesTheFoundAndTheNeededVersion) {
  EXPECT_EQ(QZLibraryVersionError("17.9 180101"),
            "Invalid version of QZ library: 17.9 180101, minimal version needed: 18.1");
}

TEST(QZLibraryVersion, TheLibraryOfThisBuildIsAccepted) { EXPECT_TRUE(QZLibraryVersionOk(GetEngineVersion())); }
