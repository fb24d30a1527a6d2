#pragma once
// The settings store: an ordered list of "name=value" lines with typed
// getters (that add their default when the key is missing) and setters
// (that delete the key on an empty value), loaded from and saved to one file.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/QZ_Utils.h"

// A settings file that cannot be created, read or written. The message names
// the file and the system's reason.
class ESettingsFileError : public std::runtime_error {
 public:
  ESettingsFileError(const std::string& fileName, const std::string& message)
      : std::runtime_error(message), FFileName(fileName) {}
  const std::string& FileName() const { return FFileName; }

 private:
  std::string FFileName;
};

// How a file was encoded on disk; it is written back the same way.
enum TSettingsEncoding : uint8_t {
  seBytes = 0,    // no byte-order mark: bytes pass unchanged
  seUtf8 = 1,     // UTF-8 with mark
  seUtf16LE = 2,  // UTF-16 little endian with mark
  seUtf16BE = 3,  // UTF-16 big endian with mark
};

class TAppSettings {
 public:
  // Decimal separator from the user's locale.
  TAppSettings();
  explicit TAppSettings(const TFormatSettings& formatSettings);
  virtual ~TAppSettings() = default;

  // Creates the file empty when it does not exist, then replaces the lines
  // with the file's. Throws ESettingsFileError; the lines stay as they were.
  void LoadFromFile(const std::string& FileName);
  // Does nothing without a file name. Throws ESettingsFileError.
  void SaveSettings();
  void SaveSettings(const std::string& FileName);

  // Getters: a missing key is appended as "name=default" and the default is
  // returned. Numbers that do not parse throw EConvertError.
  bool GetValue(const std::string& Name, bool Default);
  char GetValue(const std::string& Name, char Default);
  double GetValue(const std::string& Name, double Default);
  int32_t GetValue(const std::string& Name, int32_t Default);
  std::string GetValue(const std::string& Name, const std::string& Default);
  // Without this a string literal would pick the bool overload.
  std::string GetValue(const std::string& Name, const char* Default);
  uint32_t GetUValue(const std::string& Name, uint32_t Default);

  // Setters: replace the line in place or append it; an empty text deletes it.
  void SetValue(const std::string& Name, const std::string& Wert);
  void SetValue(const std::string& Name, const char* Wert);
  void SetValue(const std::string& Name, bool Wert);
  // Stores the character itself, not its code.
  void SetValue(const std::string& Name, char Wert);
  void SetValue(const std::string& Name, double Wert);
  void SetValue(const std::string& Name, int32_t Wert);
  void SetUValue(const std::string& Name, uint32_t Wert);

  // Deletes every line whose name starts with Prefix (case-sensitive).
  void RemoveKeys(const std::string& Prefix);

  // Index of the first line with this name (ASCII case ignored), or -1.
  int IndexOfName(const std::string& Name) const;
  int Count() const { return static_cast<int>(FLines.size()); }
  const std::vector<std::string>& Lines() const { return FLines; }
  void Clear() { FLines.clear(); }

  const std::string& FileName() const { return FFilename; }
  bool ValuesLoaded() const { return FValuesLoaded; }
  TSettingsEncoding Encoding() const { return FEncoding; }
  const TFormatSettings& FormatSettings() const { return FFormatSettings; }
  void SetFormatSettings(const TFormatSettings& fs) { FFormatSettings = fs; }

 protected:
  std::vector<std::string> FLines;
  std::string FFilename;
  bool FValuesLoaded = false;
  TFormatSettings FFormatSettings;
  TSettingsEncoding FEncoding = seBytes;

 private:
  // Value of the named line, or nothing after appending "Name=DefaultText".
  std::optional<std::string> ValueOrAdd(const std::string& Name, const std::string& DefaultText);
};
