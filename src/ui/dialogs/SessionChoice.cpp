/*
 * Holds the session dialogs' shared helpers: the listing text built from the letter and optional
 * friendly name, a folder check that creates missing folders, and separator appending.
 */
#include "ui/dialogs/SessionChoice.h"

#include <filesystem>
#include <system_error>

#include "sessions/App_Sessions.h"

std::string SessionChoiceText(const TSessionItem& session) {
  std::string text(1, session.Letter());
  if (!session.FriendlyName().empty()) text += ": " + session.FriendlyName();
  return text;
}

bool EnsureFolder(const std::string& folder) {
  if (folder.empty()) return false;
  namespace fs = std::filesystem;
  std::error_code ec;
  try {
    const fs::path p(folder);
    // The error_code overloads report failure in ec; the last is_directory confirms that a folder
    // really stands there.
    if (fs::is_directory(p, ec)) return true;
    fs::create_directories(p, ec);
    return !ec && fs::is_directory(p, ec);
  } catch (const std::exception&) {
    return false;
  }
}

std::string WithTrailingSeparator(const std::string& folder) {
  // Only '/' counts as a separator, and an empty folder becomes "/".
  if (!folder.empty() && folder.back() == '/') return folder;
  return folder + '/';
}
