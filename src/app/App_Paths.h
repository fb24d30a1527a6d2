#pragma once
// Where the program keeps its files. Portable use: a VEL_App.ini beside the
// executable that exists and is writable keeps everything beside it (the
// settings file, "Debug/" and "Logs/"). Otherwise the desktop's folders:
// $XDG_CONFIG_HOME/vel/VEL_App.ini, $XDG_STATE_HOME/vel/Debug/ and
// $XDG_DATA_HOME/vel/Logs/, with ~/.config, ~/.local/state and ~/.local/share
// when a variable is unset, empty or not an absolute path. A settings file
// named on the command line replaces only the settings file.
//
// Pure logic apart from looking at the portable file.

#include <functional>
#include <string>

struct TAppPaths {
  std::string IniFile;    // the settings file
  std::string DebugRoot;  // default debug root folder, trailing '/'
  std::string LogRoot;    // default log root folder, trailing '/'
  bool Portable = false;
};

// `exeDir` with trailing '/'; `baseName` the program's name ("VEL_App");
// `getEnv` answers an environment variable or nullptr; `iniOverride` empty
// when none was given.
TAppPaths ResolveAppPaths(const std::string& exeDir, const std::string& baseName,
                          const std::function<const char*(const char*)>& getEnv,
                          const std::string& iniOverride = "");
