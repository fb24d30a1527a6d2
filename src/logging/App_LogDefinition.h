#pragma once
// Log definitions: which sources feed one measurement log file, which kind of
// values and which columns of each, where the file goes. Plain data, built by
// the log definition dialog, executed by the multi-sampler, stored under the
// "Log_" keys of the settings file. Not thread-safe: the multi-sampler guards
// the definitions it holds with its own lock.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TAppSettings;

inline constexpr int kLogGroups = 4;  // channels, linear combinations, FDI cards, unused
inline constexpr int kLogGroupColumns = 24;

// Column enables, [group 1..4][column 1..24]; use LogEnabled()/SetLogEnabled().
using TLogEnabledArray = std::array<std::array<bool, kLogGroupColumns>, kLogGroups>;

inline bool LogEnabled(const TLogEnabledArray& a, int group, int column) {
  return a[static_cast<size_t>(group - 1)][static_cast<size_t>(column - 1)];
}
inline void SetLogEnabled(TLogEnabledArray& a, int group, int column, bool value) {
  a[static_cast<size_t>(group - 1)][static_cast<size_t>(column - 1)] = value;
}

class TSimpleLogDefinition {
 public:
  TSimpleLogDefinition(int32_t aSource, const TLogEnabledArray& aEnabled, int32_t aType);
  static std::unique_ptr<TSimpleLogDefinition> ReadSetting(TAppSettings& Settings, const std::string& Prefix);
  void SaveSettings(TAppSettings& Settings, const std::string& Prefix) const;

  void UpdateSessionIndex(int32_t Old, int32_t New);
  // 24 characters "0"/"1" for Group 1..4, else empty.
  std::string GetLogEnabledString(int Group) const;
  void SetLogEnabledString(int Group, const std::string& Text);

  int32_t FSource = 0;
  int32_t FType = 0;
  TLogEnabledArray FEnabled{};
  float FReportFactor = 0.0f;  // computed by the multi-sampler, never stored
};

class TLogDefinition {
 public:
  TLogDefinition() = default;
  explicit TLogDefinition(std::unique_ptr<TSimpleLogDefinition> MainDefinition);
  static std::unique_ptr<TLogDefinition> ReadSetting(TAppSettings& Settings, const std::string& Prefix);
  void SaveSettings(TAppSettings& Settings, const std::string& Prefix) const;
  // Deep copy, for the dialog and the tests.
  std::unique_ptr<TLogDefinition> Clone() const;

  int AddDefinition(std::unique_ptr<TSimpleLogDefinition> Def);
  int Count() const { return static_cast<int>(FDefinitionList.size()); }
  TSimpleLogDefinition* GetDefinition(int Index) const;
  void RemoveDefinition(const TSimpleLogDefinition* Def);
  // LogType -1: any type; Group outside 1..4: no column condition.
  bool HasDefinition(int32_t SourceIndex, int32_t LogType, int Group) const;
  void UpdateSessionIndex(int32_t Old, int32_t New);
  int32_t MainIndex() const;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool Value) { FEnabled = Value; }
  const std::string& FileName() const { return FFileName; }
  void SetFileName(const std::string& Value) { FFileName = Value; }

  std::vector<std::unique_ptr<TSimpleLogDefinition>> FDefinitionList;
  std::string FFileName;
  bool FAddHeder = true;  // key "AddHeader": every new file starts with header lines
  bool FEnabled = true;
  bool FDifferentDevices = false;  // the counter sources are not all one device
};
