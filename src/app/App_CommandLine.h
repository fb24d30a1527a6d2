#pragma once
// The program's command line:
//   VEL_App [--ini FILE] [--quit-after SECONDS] [--screenshot FILE.png [--screenshot-menu PATH]] [CONNECTION...]
// Pure logic.

#include <string>
#include <vector>

struct TAppCommandLine {
  std::string IniFile;                   // empty: the usual place
  double QuitAfterSeconds = -1;          // -1: run until closed
  std::string ScreenshotFile;            // empty: none
  // Menus to open for the picture, titles joined by ">" ("Source>Rate"); the
  // picture then shows the whole screen.
  std::string ScreenshotMenu;
  std::vector<std::string> Connections;  // sources for a first start
  bool Help = false;
};

struct TAppCommandLineResult {
  bool Ok = false;
  TAppCommandLine Options;
  std::string Error;  // for bad usage, one line without the program name
};

// `args` without the program name. Options take their value as the next
// argument or after "="; "--" ends the options.
TAppCommandLineResult ParseAppCommandLine(const std::vector<std::string>& args);
// The text of --help.
const char* AppUsageText();
