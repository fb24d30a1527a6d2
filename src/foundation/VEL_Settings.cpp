/*
 * Keeps the program-wide options in the generic settings store and caches three of them. The two
 * decimal separators and the temperature unit are copied into members by TakeCachedValues after
 * loading, and their setters write to both member and store. The other options are read from the
 * store on every call. Default root folders are derived from ExePath unless SetDefaultRootFolders
 * named others beforehand. The start-up checks create a missing root folder, or else reset its key
 * to the default and keep the error text for later logging.
 */
#include "foundation/VEL_Settings.h"

#include <filesystem>
#include <system_error>

namespace {
constexpr const char* kDecSepWin = "DecSepWin";
constexpr const char* kDecSepLog = "DecSepLog";
constexpr const char* kTempUnit = "TempUnit";
constexpr const char* kDebugLogMain = "Debug_LogMain";
constexpr const char* kDebugRootFolder = "DebugRootFolder";
constexpr const char* kLogRootFolder = "LogRootFolder";
constexpr const char* kClearTransmitBuffer = "ClearTransmitBuffer";
constexpr const char* kSnmpCommunity = "SNMPCommunity";
constexpr const char* kLabJackLibrary = "LabJackLibrary";
constexpr const char* kDegreesC = "\u00B0C";
constexpr const char* kDegreesF = "\u00B0F";

// Set once at start-up, before any thread reads them.
std::string gDefaultDebugRoot;
std::string gDefaultLogRoot;
}  // namespace

// Both copies start from the store's format settings, so until TakeCachedValues runs they carry
// the locale's separators.
TVELSettings::TVELSettings()
    : FFormatSettingsWin(FFormatSettings), FFormatSettingsLog(FFormatSettings) {}

TVELSettings::TVELSettings(const TFormatSettings& formatSettings)
    : TAppSettings(formatSettings),
      FFormatSettingsWin(FFormatSettings),
      FFormatSettingsLog(FFormatSettings) {}

void TVELSettings::TakeCachedValues() {
  // Fresh copies, so a store whose format settings were changed after
  // construction still hands out its own thousands separator.
  const char localeSep = FFormatSettings.DecimalSeparator;
  FFormatSettingsWin = FFormatSettings;
  FFormatSettingsLog = FFormatSettings;
  // When the file has no such key, the locale's decimal separator stays.
  FFormatSettingsWin.DecimalSeparator = GetValue(kDecSepWin, localeSep);
  FFormatSettingsLog.DecimalSeparator = GetValue(kDecSepLog, localeSep);
  // TempUnitString treats any nonzero value as Fahrenheit, not only 1.
  FTempUnit = GetValue(kTempUnit, int32_t{0});
}

// Each setter updates the cache and the store together, so the two agree without calling
// TakeCachedValues again.
void TVELSettings::SetDecSepWin(char DecSep) {
  FFormatSettingsWin.DecimalSeparator = DecSep;
  SetValue(kDecSepWin, DecSep);
}

void TVELSettings::SetDecSepLog(char DecSep) {
  FFormatSettingsLog.DecimalSeparator = DecSep;
  SetValue(kDecSepLog, DecSep);
}

void TVELSettings::SetTempUnit(int32_t Value) {
  FTempUnit = Value;
  SetValue(kTempUnit, Value);
}

std::string TVELSettings::TempUnitString() const {
  return FTempUnit != 0 ? kDegreesF : kDegreesC;
}

bool TVELSettings::AppDebugLog() { return GetValue(kDebugLogMain, false); }
void TVELSettings::SetAppDebugLog(bool Value) { SetValue(kDebugLogMain, Value); }

bool TVELSettings::ClearTransmitBuffer() { return GetValue(kClearTransmitBuffer, true); }
void TVELSettings::SetClearTransmitBuffer(bool Value) { SetValue(kClearTransmitBuffer, Value); }

std::string TVELSettings::DebugRootFolder() {
  return GetValue(kDebugRootFolder, DefaultDebugRootFolder());
}
void TVELSettings::SetDebugRootFolder(const std::string& Value) {
  SetValue(kDebugRootFolder, Value);
}

std::string TVELSettings::LogRootFolder() {
  return GetValue(kLogRootFolder, DefaultLogRootFolder());
}
void TVELSettings::SetLogRootFolder(const std::string& Value) { SetValue(kLogRootFolder, Value); }

std::string TVELSettings::SnmpCommunity() { return GetValue(kSnmpCommunity, "meadow"); }
void TVELSettings::SetSnmpCommunity(const std::string& Value) { SetValue(kSnmpCommunity, Value); }

std::string TVELSettings::LabJackLibrary() { return GetValue(kLabJackLibrary, "libLabJackM.so"); }
void TVELSettings::SetLabJackLibrary(const std::string& Value) { SetValue(kLabJackLibrary, Value); }

std::string TVELSettings::DefaultDebugRootFolder() {
  // An empty override means none was set. "Debug/" is appended directly, so an ExePath() of
  // "/opt/app/" gives "/opt/app/Debug/".
  return gDefaultDebugRoot.empty() ? ExePath() + "Debug/" : gDefaultDebugRoot;
}
std::string TVELSettings::DefaultLogRootFolder() {
  return gDefaultLogRoot.empty() ? ExePath() + "Logs/" : gDefaultLogRoot;
}
// Writes file-scope strings without a lock, so this must run before any thread asks for the
// defaults.
void TVELSettings::SetDefaultRootFolders(const std::string& debugRoot, const std::string& logRoot) {
  gDefaultDebugRoot = debugRoot;
  gDefaultLogRoot = logRoot;
}

std::string TVELSettings::CheckRootFolder(const std::string& key,
                                          const std::string& defaultFolder) {
  // If the key is absent, the default folder is the one checked.
  const std::string folder = GetValue(key, defaultFolder);
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error_code overloads keep filesystem failures from throwing; is_directory yields false
  // when it fails.
  bool ok = fs::is_directory(folder, ec);
  if (!ok) {
    // Failure shows in ec or in the folder still missing afterwards.
    ec.clear();
    fs::create_directories(folder, ec);
    // Success needs both no error from create_directories and a directory now being there, so a
    // path that exists as a plain file still fails.
    ok = !ec && fs::is_directory(folder, ec);
  }
  if (ok) return {};
  // Only the key is reset, and the default folder itself is neither checked nor created here. The
  // returned text names the rejected old value.
  SetValue(key, defaultFolder);
  return "Invalid path " + key + "=" + folder;
}

std::string TVELSettings::CheckDebugRootFolder() {
  // Kept in a member so the caller can fetch it later through DebugRootFolderError, once its log
  // is open.
  FDebugRootFolderError = CheckRootFolder(kDebugRootFolder, DefaultDebugRootFolder());
  return FDebugRootFolderError;
}

std::string TVELSettings::CheckLogRootFolder() {
  FLogRootFolderError = CheckRootFolder(kLogRootFolder, DefaultLogRootFolder());
  return FLogRootFolderError;
}

TVELSettings& VELSettings() {
  static TVELSettings settings;
  return settings;
}

// ExePath "/opt/app/" and base name "prog" give "/opt/app/prog.ini".
std::string VELSettingsFileName() { return ExePath() + ExeBaseName() + ".ini"; }
