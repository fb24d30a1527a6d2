#include "engine/QZ_EngineVersion.h"

#include <cstdlib>

namespace {

constexpr const char* kEngineVersion = "18.1.1 190925";

}  // namespace

const char* GetEngineVersion() { return kEngineVersion; }

bool EngineVersionAccepted(const std::string& versionText) {
  const std::string first = versionText.substr(0, versionText.find(' '));
  const size_t dot = first.find('.');
  const std::string majorText = first.substr(0, dot);
  std::string minorText;
  if (dot != std::string::npos) {
    minorText = first.substr(dot + 1);
    minorText = minorText.substr(0, minorText.find('.'));
  }
  auto parse = [](const std::string& s, long& v) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    v = std::strtol(s.c_str(), nullptr, 10);
    return true;
  };
  long major = 0, minor = 0;
  if (!parse(majorText, major)) return false;
  if (major > 18) return true;
  return major == 18 && parse(minorText, minor) && minor > 0;
}
