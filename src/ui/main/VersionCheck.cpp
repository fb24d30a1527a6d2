#include "ui/main/VersionCheck.h"

#include <climits>
#include <optional>
#include <string_view>
#include <vector>

namespace {

constexpr int kMinMajor = 18;
constexpr int kMinMinor = 1;

// One or more ASCII digits; a sign or anything else is not a number part.
// Values too large for an int saturate, which still compares as "above".
std::optional<int> ParsePart(std::string_view s) {
  if (s.empty()) return std::nullopt;
  long long v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v < INT_MAX) v = v * 10 + (c - '0');
  }
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// The first word; leading blanks are skipped, so " 18.1" reads as "18.1".
std::string_view FirstWord(std::string_view s) {
  const size_t start = s.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  s.remove_prefix(start);
  return s.substr(0, s.find(' '));
}

}  // namespace

bool QZLibraryVersionOk(const std::string& info) {
  std::string_view word = FirstWord(info);
  std::vector<int> parts;
  while (true) {
    const size_t dot = word.find('.');
    const std::optional<int> part = ParsePart(word.substr(0, dot));
    if (!part) return false;
    parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    word.remove_prefix(dot + 1);
  }
  if (parts[0] != kMinMajor) return parts[0] > kMinMajor;
  return parts.size() > 1 && parts[1] >= kMinMinor;
}

std::string QZLibraryVersionError(const std::string& info) {
  return "Invalid version of QZ library: " + info + ", minimal version needed: 18.1";
}
