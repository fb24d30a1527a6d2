#pragma once
// The log definition dialog without its widgets: the source panels in the
// order they were added (the first is the main source), the letters and the
// log-type word that make the automatic file name ("Freq_BA_3.txt"), the
// check that all counter sources are one device, a file chosen by hand, and
// the log definition built from it all.
//
// The dialog keeps the flags of its grids and boxes in its widgets and
// writes them into the panels here before it builds a definition.
//
// Pure logic, no widgets. UI thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logging/App_LogDefinition.h"

// What one source contributes to a definition.
struct TLogSourcePanel {
  int SessionIndex = -1;
  char Letter = 'A';
  bool Sensor = false;                 // a sensor has only the type "Sensor", no combinations, no FDIs
  uint32_t SerialNumber = 0xFFFFFFFF;  // counters only
  bool HasLinCombs = false;            // the session has a linear combination switched on
  int Type = 0;                        // log type 0..3 (ltPhase .. ltRawData)
  // Group 1 channels, group 2 linear combinations, group 3 FDI cards 1..4.
  TLogEnabledArray Enabled{};
};

class TLogDefinitionLogic {
 public:
  static constexpr int kFDICards = 4;

  // The word of a log type in the automatic file name: "Phase" (a sensor's
  // only type: "Sensor"), "Freq", "PhaseDiff", "Raw".
  static std::string TypeWord(int type, bool sensor);
  // Types + "_" + sources + "_" + (nextDefIndex + 1) + ".txt"; empty while either is empty.
  static std::string AutomaticName(const std::string& types, const std::string& sources, int nextDefIndex);
  // The folder (with its separator) and the name of a full file name.
  static std::pair<std::string, std::string> SplitFileName(const std::string& file);
  // The linear-combination grid counts only while it is shown: with the type "Frequency".
  static bool LinCombsShown(const TLogSourcePanel& panel);

  // No panels, no main source, no serial number, no letters, type word or file name; unchanged.
  void Clear();

  // Appends the panel; false (nothing changes) when its session has one already.
  bool Add(const TLogSourcePanel& panel);
  // Takes the session's panel away; false when it has none.
  bool Remove(int sessionIndex);
  bool HasPanel(int sessionIndex) const { return FindPanel(sessionIndex) != nullptr; }
  const TLogSourcePanel* FindPanel(int sessionIndex) const;
  TLogSourcePanel* FindPanel(int sessionIndex);
  const std::vector<TLogSourcePanel>& Panels() const { return FPanels; }
  // The main source's session index; -1 without panels.
  int MainSession() const { return FPanels.empty() ? -1 : FPanels.front().SessionIndex; }

  // A click in a panel's type group. The main source's type gives the type word.
  void SetType(int sessionIndex, int type);

  // The first counter source's serial number; -1 without counter sources.
  int64_t SerialNumber() const;
  // The counter sources are not all one device.
  bool DifferentDevices() const;

  const std::string& Sources() const { return FSources; }
  const std::string& Types() const { return FTypes; }
  const std::string& Filename() const { return FFilename; }
  // The log folder, always with a separator at its end (empty stays empty).
  const std::string& Path() const { return FPath; }
  void SetPath(const std::string& folder);
  int NextDefIndex() const { return FNextDefIndex; }
  void SetNextDefIndex(int index);
  std::string FullFileName() const { return FPath + FFilename; }

  // A file picked by the user (or stored in a loaded definition): the folder
  // is taken; a name other than the automatic one is kept and from now on
  // no longer follows the sources and the type.
  void ChooseFile(const std::string& folder, const std::string& name);

  // Set by every change the user makes; the dialog clears it after loading.
  bool Changed() const { return FChanged; }
  void SetChanged(bool value) { FChanged = value; }

  // Null without panels. The simple definitions follow the panels in order.
  std::unique_ptr<TLogDefinition> GetDefinition(bool addHeader, bool enabled, const std::string& fileName) const;

 private:
  void RebuildFilename();
  void TakeTypesFromMain();

  std::vector<TLogSourcePanel> FPanels;
  std::string FSources;
  std::string FTypes;
  std::string FFilename;
  std::string FPath;
  int FNextDefIndex = 0;
  bool FChanged = false;
  bool FNameChosen = false;  // a chosen name stays until the dialog starts anew or loses all panels
};
