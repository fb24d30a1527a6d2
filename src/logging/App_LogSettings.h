#pragma once
// The "Log_" group of the settings file, read and written without losing
// anything of the user's: a definition is read only when every key of it is
// understood, and everything else (a damaged definition, keys beyond the
// count, a count that is not a number) stays in the file exactly as it was.
// Counts are bounded and reading stops at the first number without keys, so a
// huge count costs nothing. Main thread only, like the store.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logging/App_LogDefinition.h"
#include "sessions/App_SessionKinds.h"

class TAppSettings;

inline constexpr int kMaxLogDefinitions = 1000;
// A definition holds each source once.
inline constexpr int kMaxLogSources = kMaxSessions;

class TLogSettingsGroup {
 public:
  // True when a session index names a source that is there.
  using TSourceExists = std::function<bool(int sIndex)>;

  // The definitions that could be read, in the file's order. Every
  // definition not read and every count not taken says why in Warnings.
  std::vector<std::unique_ptr<TLogDefinition>> Read(TAppSettings& Settings, const TSourceExists& SourceExists,
                                                    std::vector<std::string>& Warnings);
  // Replaces the keys of the definitions that were read by Defs, numbered
  // densely from 1 around the numbers whose keys were kept, then the count.
  // Before any Read, the whole group is replaced.
  void Save(TAppSettings& Settings, const std::vector<const TLogDefinition*>& Defs);

  // Definition numbers whose keys are kept as they were.
  const std::vector<int>& KeptNumbers() const { return FKeptNumbers; }

 private:
  bool FRead = false;
  std::vector<int> FOwnedNumbers;  // read, so ours to rewrite
  std::vector<int> FKeptNumbers;   // sorted
  int FCountFloor = 0;             // the highest kept number the count must still cover
  bool FCountUnderstood = true;
};
