/*
 * Reads the numbered "Log_<n>_" definitions from the settings store and writes them back without
 * losing what could not be read. Read gathers the raw Log_ lines and checks each definition's keys
 * with Problem before TLogDefinition::ReadSetting parses them. It records which numbers it owns
 * and which must stay untouched. Save relies on that record: it deletes only owned keys, writes
 * the new definitions into numbers that are not kept, and sets a count that no kept definition
 * exceeds. Read has to run before Save, because without it Save removes every Log_ key.
 */
#include "logging/App_LogSettings.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <set>

#include "foundation/App_Settings.h"
#include "foundation/QZ_Utils.h"

namespace {

const std::string kCountKey = "Log_DefsCount";

std::string Lower(std::string_view s) { return LowerAscii(std::string(s)); }

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  // Compares only the first prefix.size() characters, ignoring ASCII case.
  return s.size() >= prefix.size() && Lower(s.substr(0, prefix.size())) == Lower(prefix);
}

// One key of a definition as the file has it.
struct TKey {
  std::string Name;  // whole name, for messages
  std::string Rest;  // after "Log_<n>_", lower case
  std::string Value;
};

// A whole number in [lo, hi], read as the store's integer getter reads it.
bool IntIn(std::string_view v, int64_t lo, int64_t hi, int64_t& out) {
  // One optional '+' is dropped, and then from_chars has to consume every character: "+12" gives
  // 12, while "12a", " 12" and an empty value fail, as does a number outside [lo, hi].
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty() || v[0] == ' ') return false;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), out);
  return r.ec == std::errc() && r.ptr == v.data() + v.size() && out >= lo && out <= hi;
}

// The "Log_" lines of the store: the count values and the keys by definition number.
struct TGroupLines {
  std::vector<std::string> Counts;
  std::map<int, std::vector<TKey>> Numbers;
};

TGroupLines Collect(const TAppSettings& Settings) {
  TGroupLines g;
  // Lines without '=' are skipped; the name is everything before the first '='.
  for (const std::string& line : Settings.Lines()) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view name = std::string_view(line).substr(0, eq);
    if (!StartsWithNoCase(name, "Log_")) continue;
    // Every count line is collected in file order, whatever its case, and Read uses only the
    // first.
    if (Lower(name) == Lower(kCountKey)) {
      g.Counts.push_back(line.substr(eq + 1));
      continue;
    }
    // Definition digits start right after "Log_", at index 4.
    size_t j = 4;
    while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
    // Only the names the getters would find: "Log_7_" is definition 7, "Log_07_" nothing.
    if (j == 4 || j - 4 > 4 || j >= name.size() || name[j] != '_' || name[4] == '0') continue;
    // With at most four digits and no leading zero, stoi cannot overflow and n is at least 1.
    // "Log_12_FileName" gives number 12 with rest "filename".
    const int n = std::stoi(std::string(name.substr(4, j - 4)));
    // Numbers above kMaxLogDefinitions are left out of the map, so Read neither reads, keeps nor
    // reports them.
    if (n > kMaxLogDefinitions) continue;
    g.Numbers[n].push_back(TKey{std::string(name), Lower(name.substr(j + 1)), line.substr(eq + 1)});
  }
  return g;
}

// Why definition Keys cannot be read, or empty when every key is understood.
std::string Problem(const std::vector<TKey>& Keys, const TLogSettingsGroup::TSourceExists& SourceExists) {
  // Duplicates are found on the lower-case rest, so "Log_1_Count" and "Log_1_COUNT" count as one
  // key appearing twice.
  std::map<std::string, const TKey*> byName;
  for (const TKey& k : Keys)
    if (!byName.emplace(k.Rest, &k).second) return fmt::format("{} appears more than once", k.Name);
  const auto find = [&](const std::string& rest) -> const TKey* {
    const auto it = byName.find(rest);
    return it == byName.end() ? nullptr : it->second;
  };

  const TKey* countKey = find("count");
  if (!countKey) return "its key Count is missing";
  int64_t count = 0;
  if (!IntIn(countKey->Value, 1, kMaxLogSources, count))
    return fmt::format("{}={} is not a number of sources from 1 to {}", countKey->Name, countKey->Value, kMaxLogSources);

  // The allowed names depend on Count: with Count=2 only the simple1_ and simple2_ keys are known,
  // so a leftover simple3_ key rejects the whole definition.
  std::set<std::string> known = {"addheader", "enabled", "filename", "differentdevices", "count"};
  for (int i = 1; i <= count; ++i) {
    const std::string p = fmt::format("simple{}_", i);
    for (const char* f : {"sessionindex", "logtype", "enabled1", "enabled2", "enabled3", "enabled4"})
      known.insert(p + f);
  }
  for (const TKey& k : Keys)
    if (!known.count(k.Rest)) return fmt::format("{} is not a key of a log definition", k.Name);

  // Flag values must be exactly "True" or "False", case included; an absent flag is accepted.
  for (const char* b : {"addheader", "enabled", "differentdevices"})
    if (const TKey* k = find(b); k && k->Value != "True" && k->Value != "False")
      return fmt::format("{}={} is neither True nor False", k->Name, k->Value);

  // A part without sessionindex counts as source 0, like the reader's default, and is not checked
  // with SourceExists. Two parts that both lack it therefore collide as a repeated session.
  std::set<int64_t> sources;
  bool anyColumn = false;
  for (int i = 1; i <= count; ++i) {
    const std::string p = fmt::format("simple{}_", i);
    int64_t source = 0;
    if (const TKey* k = find(p + "sessionindex")) {
      if (!IntIn(k->Value, 0, kMaxLogSources - 1, source))
        return fmt::format("{}={} is not a session index from 0 to {}", k->Name, k->Value, kMaxLogSources - 1);
      if (!SourceExists(static_cast<int>(source)))
        return fmt::format("{}={} names a session that is not there", k->Name, k->Value);
    }
    if (!sources.insert(source).second) return fmt::format("Simple{} names a session a second time", i);
    int64_t type = 0;
    // A missing logtype passes, because the reader defaults it.
    if (const TKey* k = find(p + "logtype"); k && !IntIn(k->Value, 0, 3, type))
      return fmt::format("{}={} is not a log type from 0 to 3", k->Name, k->Value);
    for (int g = 1; g <= kLogGroups; ++g) {
      const TKey* k = find(p + "enabled" + std::to_string(g));
      if (!k) continue;
      // Only the characters 0 and 1 are allowed, at any length including empty, since
      // SetLogEnabledString pads and cuts.
      if (k->Value.find_first_not_of("01") != std::string::npos)
        return fmt::format("{}={} is not a column list of 0 and 1", k->Name, k->Value);
      if (k->Value.find('1') != std::string::npos) anyColumn = true;
    }
  }
  // A definition passes only when at least one of its parts has a column switched on.
  if (!anyColumn) return "no column is chosen";
  return {};
}

std::string NumberList(const std::vector<int>& numbers) {
  std::string s;
  // The numbers {3, 5} give "3, 5".
  for (int n : numbers) s += (s.empty() ? "" : ", ") + std::to_string(n);
  return s;
}

}  // namespace

std::vector<std::unique_ptr<TLogDefinition>> TLogSettingsGroup::Read(TAppSettings& Settings,
                                                                    const TSourceExists& SourceExists,
                                                                    std::vector<std::string>& Warnings) {
  // All bookkeeping is reset, so each Read replaces what an earlier Read recorded for Save.
  FRead = true;
  FOwnedNumbers.clear();
  FKeptNumbers.clear();
  FCountFloor = 0;
  FCountUnderstood = true;
  std::vector<std::unique_ptr<TLogDefinition>> defs;
  const TGroupLines g = Collect(Settings);

  int64_t count = 0;
  // No count line means count 0: nothing is read and every numbered key ends up kept. An
  // unreadable count also reads nothing, and FCountUnderstood stops Save from rewriting it while
  // there is nothing to save.
  if (!g.Counts.empty() && !IntIn(g.Counts.front(), 0, INT32_MAX, count)) {
    FCountUnderstood = false;
    count = 0;
    Warnings.push_back(fmt::format("{}={} is not a number of log definitions: no log definition is read, "
                                   "the Log_ keys are kept as they are",
                                   kCountKey, g.Counts.front()));
  }
  if (count > kMaxLogDefinitions)
    Warnings.push_back(fmt::format("{}={} is more than {} log definitions: at most {} are read", kCountKey, count,
                                   kMaxLogDefinitions, kMaxLogDefinitions));
  const int limit = static_cast<int>(std::min<int64_t>(count, kMaxLogDefinitions));
  int last = 0;  // the highest number looked at
  // Definitions are read in order, and the loop stops at the first number without keys. With count
  // 4 and keys for 1, 2 and 4, definitions 1 and 2 are read and 4 lands in the beyond list.
  for (int n = 1; n <= limit; ++n) {
    const auto it = g.Numbers.find(n);
    if (it == g.Numbers.end()) {
      Warnings.push_back(fmt::format("{}={}, but the file has no key of Log {}: the {} definitions before it are read",
                                     kCountKey, count, n, n - 1));
      break;
    }
    last = n;
    const std::string why = Problem(it->second, SourceExists);
    std::unique_ptr<TLogDefinition> def;
    // ReadSetting runs only after Problem passes, and even then an exception from the store only
    // skips this definition.
    if (why.empty()) {
      try {
        def = TLogDefinition::ReadSetting(Settings, fmt::format("Log_{}_", n));
      } catch (const std::exception& e) {
        Warnings.push_back(fmt::format("Log {} not read: {}; its keys are kept as they are", n, e.what()));
      }
    } else {
      Warnings.push_back(fmt::format("Log {} not read: {}; its keys are kept as they are", n, why));
    }
    if (def) {
      FOwnedNumbers.push_back(n);
      defs.push_back(std::move(def));
    } else {
      // A skipped definition keeps its number. FCountFloor ends as the highest such number, so
      // Save's count still covers it.
      FKeptNumbers.push_back(n);
      FCountFloor = n;
    }
  }
  // Every definition numbered past the last one looked at is kept, which means all of them when
  // the count is 0 or unreadable. The warning is left out for an unreadable count, because its own
  // warning already said nothing is read.
  std::vector<int> beyond;
  for (const auto& [n, keys] : g.Numbers)
    if (n > last) beyond.push_back(n);
  FKeptNumbers.insert(FKeptNumbers.end(), beyond.begin(), beyond.end());
  if (!beyond.empty() && FCountUnderstood)
    Warnings.push_back(fmt::format("Log_ keys of definition {} are beyond the definitions read: not read, "
                                   "kept as they are",
                                   NumberList(beyond)));
  return defs;
}

void TLogSettingsGroup::Save(TAppSettings& Settings, const std::vector<const TLogDefinition*>& Defs) {
  // With no Read, nothing is known to belong to others, so every key starting with Log_ is
  // removed.
  if (!FRead) Settings.RemoveKeys("Log_", true);
  // Removing the owned keys first also drops keys a definition no longer writes, such as Simple3_
  // keys after a part was removed.
  for (int n : FOwnedNumbers) Settings.RemoveKeys(fmt::format("Log_{}_", n), true);
  FOwnedNumbers.clear();
  int next = 1;
  int last = 0;
  for (const TLogDefinition* d : Defs) {
    while (std::binary_search(FKeptNumbers.begin(), FKeptNumbers.end(), next)) ++next;
    d->SaveSettings(Settings, fmt::format("Log_{}_", next));
    // The numbers written become the owned ones, so the next Save removes exactly these.
    FOwnedNumbers.push_back(next);
    last = next++;
  }
  // A count that was not understood stays as the user wrote it while there is nothing to count.
  if (!FCountUnderstood && Defs.empty()) return;
  // The count covers both written and kept numbers: kept {2} with one definition written at 1
  // gives max(1, 2) = 2.
  Settings.SetValue(kCountKey, static_cast<int32_t>(std::max(last, FCountFloor)));
  // From here on the count is one this code wrote, so later Saves always rewrite it.
  FCountUnderstood = true;
}
