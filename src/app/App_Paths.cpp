#include "app/App_Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Without trailing '/', so that joining never doubles it; "/" becomes "".
std::string WithoutTrailingSlash(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

// access() alone says yes to root for a read-only file; the mode bits keep a
// file made read-only on purpose from switching on portable use.
bool IsWritableRegularFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
  return ::access(path.c_str(), W_OK) == 0;
}

std::string HomeFolder(const std::function<const char*(const char*)>& getEnv) {
  const char* home = getEnv("HOME");
  if (IsAbsolute(home)) return WithoutTrailingSlash(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && IsAbsolute(pw->pw_dir))
    return WithoutTrailingSlash(pw->pw_dir);
  return "/tmp";
}

// The XDG rule: a variable that is unset, empty or relative counts as unset.
std::string XdgFolder(const std::function<const char*(const char*)>& getEnv, const char* name,
                      const std::string& home, const char* homeRelative) {
  const char* value = getEnv(name);
  if (IsAbsolute(value)) return WithoutTrailingSlash(value);
  return home + homeRelative;
}

}  // namespace

TAppPaths ResolveAppPaths(const std::string& exeDir, const std::string& baseName,
                          const std::function<const char*(const char*)>& getEnv,
                          const std::string& iniOverride) {
  TAppPaths paths;
  const std::string dir = exeDir.empty() || exeDir.back() == '/' ? exeDir : exeDir + '/';
  const std::string iniName = baseName + ".ini";

  if (!dir.empty() && IsWritableRegularFile(dir + iniName)) {
    paths.Portable = true;
    paths.IniFile = dir + iniName;
    paths.DebugRoot = dir + "Debug/";
    paths.LogRoot = dir + "Logs/";
  } else {
    const std::string home = HomeFolder(getEnv);
    paths.IniFile = XdgFolder(getEnv, "XDG_CONFIG_HOME", home, "/.config") + "/vel/" + iniName;
    paths.DebugRoot = XdgFolder(getEnv, "XDG_STATE_HOME", home, "/.local/state") + "/vel/Debug/";
    paths.LogRoot = XdgFolder(getEnv, "XDG_DATA_HOME", home, "/.local/share") + "/vel/Logs/";
  }

  if (!iniOverride.empty()) paths.IniFile = iniOverride;
  return paths;
}
