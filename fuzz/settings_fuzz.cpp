// The settings store on damaged files: every key it reads must come through
// edits, a save and a reload unchanged, and nothing set may become a line of
// its own. The input is the file; its first byte also picks the removal. All
// in memory: the file functions only read and write these same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/App_Settings.h"
#include "foundation/QZ_Utils.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "settings fuzz: %s\n", what);
  std::abort();
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::optional<std::string> Find(const TAppSettings& s, const std::string& name) {
  const int i = s.IndexOfName(name);
  if (i < 0) return std::nullopt;
  const std::string& line = s.Lines()[static_cast<size_t>(i)];
  return line.substr(line.find('=') + 1);
}

// Every name a lookup can find (lower case) with the value of its first line,
// by scanning; the index must agree.
std::map<std::string, std::string> ScanAndCheck(const TAppSettings& s) {
  std::map<std::string, std::string> keys;
  const auto& lines = s.Lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    Check(lines[i].find_first_of("\r\n") == std::string::npos, "a line holds a line break");
    const size_t eq = lines[i].find('=');
    if (eq == std::string::npos) continue;
    const std::string name = lines[i].substr(0, eq);
    if (keys.try_emplace(Lower(name), lines[i].substr(eq + 1)).second)
      Check(s.IndexOfName(name) == static_cast<int>(i), "the index disagrees with the lines");
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const TFormatSettings fmt{',', '.'};
  TAppSettings s(fmt);
  s.LoadFromBytes(bytes);
  const auto before = ScanAndCheck(s);
  const bool utf16 = s.Encoding() == seUtf16LE || s.Encoding() == seUtf16BE;

  // Lower-case names whose value may change on purpose.
  std::set<std::string> touched;
  const uint8_t mode = size ? data[0] : 0;
  std::string firstName;
  for (const auto& line : s.Lines())
    if (line.find('=') != std::string::npos) {
      firstName = line.substr(0, line.find('='));
      break;
    }
  // Removal first, so that a line from further down may come to the top.
  switch (mode & 3) {
    case 0:
      if (!before.empty()) {
        Check(s.SetValue(firstName, ""), "a name read from the file was refused");
        touched.insert(Lower(firstName));
      }
      break;
    case 1: {
      const std::string prefix = firstName.substr(0, 1);
      s.RemoveKeys(prefix);
      for (const auto& [name, value] : before)
        if (name.starts_with(Lower(prefix))) touched.insert(name);
      break;
    }
    case 2:
      s.RemoveKeys("");
      for (const auto& [name, value] : before) touched.insert(name);
      break;
    default:
      break;
  }

  // Odd names and values, some taken from the input itself.
  const std::string head = bytes.substr(0, 6);
  const std::string tail = bytes.substr(size > 12 ? size - 12 : 0);
  const std::string names[] = {"Plain", "\xFF\xFE" "Mark", "\xEF\xBB\xBF", "a=b", "x\r\ny",
                               "M\xFC" "ller", "\xED\xA0\x80\xED\xB0\x80", head, tail, ""};
  const std::string values[] = {"v1\r\nInjected=1", tail, "\xFF\xFE", "\r", head, "plain"};
  constexpr size_t kNames = sizeof names / sizeof names[0];
  constexpr size_t kValues = sizeof values / sizeof values[0];
  for (size_t k = 0; k < 6; ++k) {
    const std::string& name = names[(k + mode / 4) % kNames];
    const std::string& value = values[(k + mode / 16) % kValues];
    const std::vector<std::string> linesBefore = s.Lines();
    if (!s.SetValue(name, value)) {
      Check(s.Lines() == linesBefore, "a refused name changed the lines");
      continue;
    }
    Check(name.find_first_of("=\r\n") == std::string::npos, "a name that cannot be found was taken");
    touched.insert(Lower(name));
    const auto stored = Find(s, name);
    if (value.empty())
      Check(!stored, "an empty value did not delete");
    else
      Check(stored && (utf16 || *stored == ReplaceLineBreaks(value, ' ')), "the value set is not stored");
  }
  touched.insert(Lower(tail));
  s.GetValue(tail, values[0]);
  ScanAndCheck(s);

  const std::string saved = s.SaveToBytes();
  TAppSettings back(fmt);
  back.LoadFromBytes(saved);
  Check(back.Lines() == s.Lines(), "the lines changed through save and reload");
  ScanAndCheck(back);
  for (const auto& [name, value] : before)
    if (!touched.count(name)) Check(Find(back, name) == value, "a key read from the file was lost");
  Check(back.SaveToBytes() == saved, "a second save wrote other bytes");
  return 0;
}
