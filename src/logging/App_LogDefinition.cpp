/*
 * Reads, writes, copies and queries log definitions. A TLogDefinition owns a list of
 * TSimpleLogDefinition parts, each naming one source (session index), a log type and a 4 by 24
 * grid of column enables. Each part is stored under the definition's prefix plus "Simple<i>_",
 * with i counted from 1, and its grid as four strings of '0' and '1', one per group. ReadSetting
 * builds objects from the store without validation, and SaveSettings writes the parts back in list
 * order. A read followed by a save therefore renumbers the parts 1..Count. The first part's source
 * serves as the definition's main index.
 */
#include "logging/App_LogDefinition.h"

#include <algorithm>

#include "foundation/App_Settings.h"

TSimpleLogDefinition::TSimpleLogDefinition(int32_t aSource, const TLogEnabledArray& aEnabled, int32_t aType)
    : FSource(aSource), FType(aType), FEnabled(aEnabled) {}

std::unique_ptr<TSimpleLogDefinition> TSimpleLogDefinition::ReadSetting(TAppSettings& Settings,
                                                                        const std::string& Prefix) {
  // Nothing is checked here: the sampler drops parts whose source is gone.
  const int32_t source = Settings.GetValue(Prefix + "SessionIndex", int32_t{0});
  const int32_t type = Settings.GetValue(Prefix + "LogType", int32_t{0});
  // The grid starts all false and is filled group by group from the strings, so a missing or empty
  // key leaves its group switched off. A missing SessionIndex or LogType reads as 0.
  auto d = std::make_unique<TSimpleLogDefinition>(source, TLogEnabledArray{}, type);
  for (int g = 1; g <= kLogGroups; ++g)
    d->SetLogEnabledString(g, Settings.GetValue(Prefix + "Enabled" + std::to_string(g), std::string()));
  return d;
}

void TSimpleLogDefinition::SaveSettings(TAppSettings& Settings, const std::string& Prefix) const {
  Settings.SetValue(Prefix + "SessionIndex", FSource);
  Settings.SetValue(Prefix + "LogType", FType);
  for (int g = 1; g <= kLogGroups; ++g)
    Settings.SetValue(Prefix + "Enabled" + std::to_string(g), GetLogEnabledString(g));
}

void TSimpleLogDefinition::UpdateSessionIndex(int32_t Old, int32_t New) {
  if (FSource == Old) FSource = New;
}

std::string TSimpleLogDefinition::GetLogEnabledString(int Group) const {
  if (Group < 1 || Group > kLogGroups) return {};
  // Column c maps to character c-1: with columns 1 and 3 on, group text is "101" followed by 21
  // zeros.
  std::string s(kLogGroupColumns, '0');
  for (int c = 1; c <= kLogGroupColumns; ++c)
    if (LogEnabled(FEnabled, Group, c)) s[static_cast<size_t>(c - 1)] = '1';
  return s;
}

void TSimpleLogDefinition::SetLogEnabledString(int Group, const std::string& Text) {
  if (Group < 1 || Group > kLogGroups) return;
  for (int c = 1; c <= kLogGroupColumns; ++c)
    SetLogEnabled(FEnabled, Group, c, Text.size() >= static_cast<size_t>(c) && Text[static_cast<size_t>(c - 1)] == '1');
}

// The main definition goes first, so MainIndex reports its source.
TLogDefinition::TLogDefinition(std::unique_ptr<TSimpleLogDefinition> MainDefinition) {
  FDefinitionList.push_back(std::move(MainDefinition));
}

std::unique_ptr<TLogDefinition> TLogDefinition::ReadSetting(TAppSettings& Settings, const std::string& Prefix) {
  auto d = std::make_unique<TLogDefinition>();
  // Defaults are header on, enabled, no file name and a single device. A missing, zero or negative
  // Count reads no parts.
  d->FAddHeder = Settings.GetValue(Prefix + "AddHeader", true);
  d->FEnabled = Settings.GetValue(Prefix + "Enabled", true);
  d->FFileName = Settings.GetValue(Prefix + "FileName", std::string());
  d->FDifferentDevices = Settings.GetValue(Prefix + "DifferentDevices", false);
  const int32_t n = Settings.GetValue(Prefix + "Count", int32_t{0});
  for (int32_t i = 1; i <= n; ++i)
    d->AddDefinition(TSimpleLogDefinition::ReadSetting(Settings, Prefix + "Simple" + std::to_string(i) + "_"));
  return d;
}

void TLogDefinition::SaveSettings(TAppSettings& Settings, const std::string& Prefix) const {
  Settings.SetValue(Prefix + "AddHeader", FAddHeder);
  Settings.SetValue(Prefix + "Enabled", FEnabled);
  Settings.SetValue(Prefix + "FileName", FFileName);
  Settings.SetValue(Prefix + "DifferentDevices", FDifferentDevices);
  Settings.SetValue(Prefix + "Count", static_cast<int32_t>(Count()));
  for (int i = 0; i < Count(); ++i)
    FDefinitionList[static_cast<size_t>(i)]->SaveSettings(Settings, Prefix + "Simple" + std::to_string(i + 1) + "_");
}

std::unique_ptr<TLogDefinition> TLogDefinition::Clone() const {
  auto d = std::make_unique<TLogDefinition>();
  // Each part is copied into a new object, so editing the clone leaves this definition untouched;
  // FReportFactor is copied along with the rest.
  for (const auto& s : FDefinitionList) d->AddDefinition(std::make_unique<TSimpleLogDefinition>(*s));
  d->FFileName = FFileName;
  d->FAddHeder = FAddHeder;
  d->FEnabled = FEnabled;
  d->FDifferentDevices = FDifferentDevices;
  return d;
}

int TLogDefinition::AddDefinition(std::unique_ptr<TSimpleLogDefinition> Def) {
  FDefinitionList.push_back(std::move(Def));
  // Returns the new part's position, which is Count()-1 after the push.
  return Count() - 1;
}

TSimpleLogDefinition* TLogDefinition::GetDefinition(int Index) const {
  // Out of range gives nullptr rather than throwing.
  if (Index < 0 || Index >= Count()) return nullptr;
  return FDefinitionList[static_cast<size_t>(Index)].get();
}

// Matching is by address, so only that exact object is removed and an unknown pointer is ignored.
// Erasing destroys the part, so Def must not be used afterwards.
void TLogDefinition::RemoveDefinition(const TSimpleLogDefinition* Def) {
  auto it =
      std::find_if(FDefinitionList.begin(), FDefinitionList.end(), [Def](const auto& p) { return p.get() == Def; });
  if (it != FDefinitionList.end()) FDefinitionList.erase(it);
}

// A part matches when its source equals SourceIndex and, unless LogType is -1, its type equals
// LogType. With a Group in 1..4, the part must also have at least one column on in that group. A
// part with only group 1 columns on fails a query for Group 2.
bool TLogDefinition::HasDefinition(int32_t SourceIndex, int32_t LogType, int Group) const {
  for (const auto& s : FDefinitionList) {
    if (s->FSource != SourceIndex) continue;
    if (LogType != -1 && s->FType != LogType) continue;
    if (Group < 1 || Group > kLogGroups) return true;
    for (int c = 1; c <= kLogGroupColumns; ++c)
      if (LogEnabled(s->FEnabled, Group, c)) return true;
  }
  return false;
}

// Parts whose source is Old move to New; parts with other sources are untouched.
void TLogDefinition::UpdateSessionIndex(int32_t Old, int32_t New) {
  for (auto& s : FDefinitionList) s->UpdateSessionIndex(Old, New);
}

// Returns -1 when the list is empty.
int32_t TLogDefinition::MainIndex() const { return FDefinitionList.empty() ? -1 : FDefinitionList.front()->FSource; }
