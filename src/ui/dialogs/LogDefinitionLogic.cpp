/*
 * Keeps the dialog's state without widgets: panels are added and removed by session index, and
 * each change to the panel list or to the main source's type rebuilds the automatic file name from
 * the source letters, the main source's type word and the next definition index. Once ChooseFile
 * takes a different name, FNameChosen freezes the letters, the type word and the name until Clear.
 * GetDefinition turns each panel into a simple definition, copying only the flag groups that panel
 * shows.
 */
#include "ui/dialogs/LogDefinitionLogic.h"

#include <algorithm>

#include "sessions/App_SessionLinks.h"
#include "ui/dialogs/SessionChoice.h"

// Any type not listed, ltPhase included, falls to the default, where a sensor's panel gives
// "Sensor".
std::string TLogDefinitionLogic::TypeWord(int type, bool sensor) {
  switch (type) {
    case ltFrequency: return "Freq";
    case ltPhaseDiff: return "PhaseDiff";
    case ltRawData: return "Raw";
    default: return sensor ? "Sensor" : "Phase";
  }
}

std::string TLogDefinitionLogic::AutomaticName(const std::string& types, const std::string& sources,
                                               int nextDefIndex) {
  if (types.empty() || sources.empty()) return {};
  // Example: types "Freq", sources "BA", nextDefIndex 2 gives "Freq_BA_3.txt"; the index is shown
  // counted from one.
  return types + "_" + sources + "_" + std::to_string(nextDefIndex + 1) + ".txt";
}

std::pair<std::string, std::string> TLogDefinitionLogic::SplitFileName(const std::string& file) {
  const size_t slash = file.rfind('/');
  // Without a slash the folder is empty and the whole string is the name. "/data/log.txt" gives
  // "/data/" and "log.txt"; the folder keeps its slash, so folder plus name gives the input back.
  if (slash == std::string::npos) return {std::string(), file};
  return {file.substr(0, slash + 1), file.substr(slash + 1)};
}

bool TLogDefinitionLogic::LinCombsShown(const TLogSourcePanel& panel) {
  // Sensors never show it; a counter needs a combination switched on and the type Frequency.
  return panel.HasLinCombs && !panel.Sensor && panel.Type == ltFrequency;
}

void TLogDefinitionLogic::Clear() {
  FPanels.clear();
  FSources.clear();
  FTypes.clear();
  FFilename.clear();
  // FPath, FNextDefIndex and FChanged keep their values.
  FNameChosen = false;
}

const TLogSourcePanel* TLogDefinitionLogic::FindPanel(int sessionIndex) const {
  auto it = std::find_if(FPanels.begin(), FPanels.end(),
                         [sessionIndex](const TLogSourcePanel& p) { return p.SessionIndex == sessionIndex; });
  return it == FPanels.end() ? nullptr : &*it;
}

TLogSourcePanel* TLogDefinitionLogic::FindPanel(int sessionIndex) {
  // Reuses the const search; the cast only takes back the const that this non-const call added.
  return const_cast<TLogSourcePanel*>(std::as_const(*this).FindPanel(sessionIndex));
}

bool TLogDefinitionLogic::Add(const TLogSourcePanel& panel) {
  if (HasPanel(panel.SessionIndex)) return false;
  FPanels.push_back(panel);
  // Letters follow the order of adding; once a name is chosen they stay empty.
  if (!FNameChosen) FSources += panel.Letter;
  // The first panel is the main source and gives the type word.
  if (FPanels.size() == 1) TakeTypesFromMain();
  RebuildFilename();
  FChanged = true;
  return true;
}

bool TLogDefinitionLogic::Remove(int sessionIndex) {
  auto it = std::find_if(FPanels.begin(), FPanels.end(),
                         [sessionIndex](const TLogSourcePanel& p) { return p.SessionIndex == sessionIndex; });
  if (it == FPanels.end()) return false;
  // Whether it was the main source and its letter are read before erase invalidates the iterator.
  const bool wasMain = it == FPanels.begin();
  const char letter = it->Letter;
  FPanels.erase(it);
  FChanged = true;
  if (FPanels.empty()) {
    // Losing the last panel resets everything, the chosen name included, so the next Add starts a
    // new automatic name.
    Clear();
  } else {
    // Only the first occurrence of the letter is erased.
    if (const size_t at = FSources.find(letter); at != std::string::npos) FSources.erase(at, 1);
    // The next panel becomes the main source, and its type word replaces the old one.
    if (wasMain) TakeTypesFromMain();
  }
  // After Clear, types and sources are empty, so AutomaticName returns empty and the cleared file
  // name stays empty.
  RebuildFilename();
  return true;
}

void TLogDefinitionLogic::SetType(int sessionIndex, int type) {
  TLogSourcePanel* p = FindPanel(sessionIndex);
  if (!p || p->Type == type) return;
  p->Type = type;
  FChanged = true;
  // Only the main source's type is part of the name; the other panels' types only mark the change.
  if (sessionIndex == MainSession()) {
    TakeTypesFromMain();
    RebuildFilename();
  }
}

void TLogDefinitionLogic::SetPath(const std::string& folder) {
  FPath = folder.empty() ? folder : WithTrailingSeparator(folder);
}

void TLogDefinitionLogic::SetNextDefIndex(int index) {
  FNextDefIndex = index;
  RebuildFilename();
}

void TLogDefinitionLogic::ChooseFile(const std::string& folder, const std::string& name) {
  const std::string oldPath = FPath;
  SetPath(folder);
  // A new folder counts as a change even when the name stays the same.
  if (FPath != oldPath) FChanged = true;
  // A name equal to the current one, such as the automatic name, returns before FNameChosen is
  // set, so the name still follows the sources and the type.
  if (name == FFilename) return;
  FFilename = name;
  FSources.clear();
  FTypes.clear();
  FNameChosen = true;
  FChanged = true;
}

std::unique_ptr<TLogDefinition> TLogDefinitionLogic::GetDefinition(bool addHeader, bool enabled,
                                                                   const std::string& fileName) const {
  if (FPanels.empty()) return nullptr;
  auto def = std::make_unique<TLogDefinition>();
  for (const TLogSourcePanel& p : FPanels) {
    TLogEnabledArray flags{};
    // Group 1 is always copied, group 2 only while shown, and group 3 only for counters; hidden
    // groups stay cleared even if the panel's flags have them set.
    for (int c = 1; c <= kLogGroupColumns; ++c) SetLogEnabled(flags, 1, c, LogEnabled(p.Enabled, 1, c));
    if (LinCombsShown(p))
      for (int c = 1; c <= kLogGroupColumns; ++c) SetLogEnabled(flags, 2, c, LogEnabled(p.Enabled, 2, c));
    if (!p.Sensor)
      for (int c = 1; c <= kFDICards; ++c) SetLogEnabled(flags, 3, c, LogEnabled(p.Enabled, 3, c));
    def->AddDefinition(std::make_unique<TSimpleLogDefinition>(p.SessionIndex, flags, p.Type));
  }
  def->FAddHeder = addHeader;
  def->FEnabled = enabled;
  def->FFileName = fileName;
  def->FDifferentDevices = DifferentDevices();
  return def;
}

void TLogDefinitionLogic::RebuildFilename() {
  if (FNameChosen) return;
  const std::string name = AutomaticName(FTypes, FSources, FNextDefIndex);
  // An empty automatic name leaves the previous file name in place.
  if (!name.empty()) FFilename = name;
}

int64_t TLogDefinitionLogic::SerialNumber() const {
  for (const TLogSourcePanel& p : FPanels)
    if (!p.Sensor) return p.SerialNumber;
  return -1;
}

bool TLogDefinitionLogic::DifferentDevices() const {
  const int64_t first = SerialNumber();
  return std::any_of(FPanels.begin(), FPanels.end(), [first](const TLogSourcePanel& p) {
    // Compares each counter with the first counter's serial number; with no counters, one counter,
    // or all counters from one device, it is false.
    return !p.Sensor && static_cast<int64_t>(p.SerialNumber) != first;
  });
}

void TLogDefinitionLogic::TakeTypesFromMain() {
  // While a chosen name holds, the type word stays empty.
  if (FNameChosen || FPanels.empty()) return;
  const TLogSourcePanel& main = FPanels.front();
  FTypes = TypeWord(main.Type, main.Sensor);
}
