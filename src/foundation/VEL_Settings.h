#pragma once
// The application's settings: the generic store plus the program-wide options
// with their keys and defaults, three of them cached after loading.

#include <cstdint>
#include <string>

#include "foundation/App_Settings.h"

class TVELSettings : public TAppSettings {
 public:
  TVELSettings();
  explicit TVELSettings(const TFormatSettings& formatSettings);

  // After LoadFromFile: separators and temperature unit from the file.
  void TakeCachedValues();

  const TFormatSettings& FormatSettingsWin() const { return FFormatSettingsWin; }
  const TFormatSettings& FormatSettingsLog() const { return FFormatSettingsLog; }
  void SetDecSepWin(char DecSep);
  void SetDecSepLog(char DecSep);

  // 0 degrees Celsius, 1 degrees Fahrenheit.
  int32_t TempUnit() const { return FTempUnit; }
  void SetTempUnit(int32_t Value);
  // "°C" or "°F", UTF-8.
  std::string TempUnitString() const;

  // Read straight from the store; a missing key is added with its default.
  bool AppDebugLog();
  void SetAppDebugLog(bool Value);
  bool ClearTransmitBuffer();
  void SetClearTransmitBuffer(bool Value);
  std::string DebugRootFolder();
  void SetDebugRootFolder(const std::string& Value);
  std::string LogRootFolder();
  void SetLogRootFolder(const std::string& Value);
  // Community of the SNMP sensor's requests (never logged).
  std::string SnmpCommunity();
  void SetSnmpCommunity(const std::string& Value);
  // The analogue-input box's vendor library: a file name dlopen searches for, or a path.
  std::string LabJackLibrary();
  void SetLabJackLibrary(const std::string& Value);

  // Program folder + "Debug/" resp. "Logs/", unless the program named other
  // places for its files (the desktop's folders) at start-up.
  static std::string DefaultDebugRootFolder();
  static std::string DefaultLogRootFolder();
  // Before the settings are read; empty texts go back to the program folder.
  static void SetDefaultRootFolders(const std::string& debugRoot, const std::string& logRoot);

  // Start-up checks: a root folder that does not exist is created with its
  // parents; if that fails the key goes back to its default and the text
  // "Invalid path <key>=<old value>" is returned (empty when all is well) and
  // kept for the caller to log once its log is open.
  std::string CheckDebugRootFolder();
  std::string CheckLogRootFolder();
  const std::string& DebugRootFolderError() const { return FDebugRootFolderError; }
  const std::string& LogRootFolderError() const { return FLogRootFolderError; }

 private:
  std::string CheckRootFolder(const std::string& key, const std::string& defaultFolder);

  TFormatSettings FFormatSettingsWin;
  TFormatSettings FFormatSettingsLog;
  int32_t FTempUnit = 0;
  std::string FDebugRootFolderError;
  std::string FLogRootFolderError;
};

// The program's one settings object.
TVELSettings& VELSettings();
// Program folder, program name, ".ini".
std::string VELSettingsFileName();
