#pragma once
// The settings store: an ordered list of "name=value" lines with typed
// getters (that add their default when the key is missing) and setters
// (that delete the key on an empty value), loaded from and saved to one file.
// Lines without "=" (comments, blanks) are kept where they are.
//
// Users type values (connection strings, paths), so nothing set here may
// break the file's lines apart:
// - a name holding "=", CR or LF could never be found again: setters and
//   getters refuse it (logged; setters return false, getters return their
//   default and store nothing);
// - every CR and LF in a value becomes a blank, so a pasted line break can
//   never start another key ("v1\r\nInjected=1" is stored as
//   "v1  Injected=1");
// - in a UTF-16 file a value is stored as the file will give it back
//   (invalid UTF-8 becomes U+FFFD), and a name that would not come back the
//   same is refused.
// Lookups go through an index by name, so a large file costs one pass to load.
// Not thread-safe: one thread at a time uses a store.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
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

// How a file was encoded on disk, decided once when it is read; it is written
// back the same way. A file without a mark whose first line comes to start
// with the bytes of a mark is saved with the UTF-8 mark in front: that mark
// passes every byte unchanged, so the lines read back as they were (the
// file then reads as seUtf8).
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
  // with the file's. CR LF, LF and CR all end a line. Throws
  // ESettingsFileError; the lines stay as they were.
  void LoadFromFile(const std::string& FileName);
  // Does nothing without a file name. Lines end in CR LF. A file that exists
  // without write permission (its mode, not only the caller's rights: root
  // may write anything) is refused like a read-only folder, and left as it
  // is. Throws ESettingsFileError.
  void SaveSettings();
  void SaveSettings(const std::string& FileName);
  // The same without a file: the lines from a file's bytes, and the bytes
  // SaveSettings would write.
  void LoadFromBytes(const std::string& Bytes);
  std::string SaveToBytes() const;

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
  // False (and nothing changed) for a refused name, see above.
  bool SetValue(const std::string& Name, const std::string& Wert);
  bool SetValue(const std::string& Name, const char* Wert);
  bool SetValue(const std::string& Name, bool Wert);
  // Stores the character itself, not its code.
  bool SetValue(const std::string& Name, char Wert);
  bool SetValue(const std::string& Name, double Wert);
  bool SetValue(const std::string& Name, int32_t Wert);
  bool SetUValue(const std::string& Name, uint32_t Wert);

  // Deletes every line whose name starts with Prefix (case-sensitive, or
  // with ASCII case ignored as lookups do).
  void RemoveKeys(const std::string& Prefix, bool IgnoreCase = false);

  // True when some line is a key as programs write them: a name of ASCII
  // letters, digits and "_" before its "=". A file of other bytes (a wrong
  // file, a damaged one) has none.
  bool HoldsAKey() const;

  // Index of the first line with this name (ASCII case ignored), or -1.
  int IndexOfName(const std::string& Name) const;
  int Count() const { return static_cast<int>(FLines.size()); }
  const std::vector<std::string>& Lines() const { return FLines; }
  void Clear();

  // Log for refused names; -1 (the default) logs nowhere.
  int LogId() const { return FLogId; }
  void SetLogId(int Id) { FLogId = Id; }

  const std::string& FileName() const { return FFilename; }
  bool ValuesLoaded() const { return FValuesLoaded; }
  TSettingsEncoding Encoding() const { return FEncoding; }
  const TFormatSettings& FormatSettings() const { return FFormatSettings; }
  void SetFormatSettings(const TFormatSettings& fs) { FFormatSettings = fs; }

 protected:
  std::string FFilename;
  bool FValuesLoaded = false;
  TFormatSettings FFormatSettings;
  TSettingsEncoding FEncoding = seBytes;

 private:
  // Names compare with ASCII case ignored; lookups take a string_view.
  struct TNameHash {
    using is_transparent = void;
    size_t operator()(std::string_view Name) const;
  };
  struct TNameEqual {
    using is_transparent = void;
    bool operator()(std::string_view A, std::string_view B) const;
  };
  // First line with a name and how many lines carry it: a hand-edited file
  // may hold a name twice, and the first one wins.
  struct TNameSlot {
    size_t First;
    size_t Count;
  };
  using TNameIndex = std::unordered_map<std::string, TNameSlot, TNameHash, TNameEqual>;

  // Value of the named line, or nothing after appending "Name=DefaultText".
  std::optional<std::string> ValueOrAdd(const std::string& Name, const std::string& DefaultText);
  // False, and logged, for a name the file could not give back.
  bool NameAccepted(const std::string& Name, const char* Caller) const;
  // The value as the file will hold it.
  std::string StorableValue(const std::string& Value) const;
  void AppendLine(std::string Line);
  void EraseLine(size_t Index);
  void RebuildIndex();

  // Private so that every change goes through the index.
  std::vector<std::string> FLines;
  TNameIndex FIndex;
  int FLogId = -1;
};
