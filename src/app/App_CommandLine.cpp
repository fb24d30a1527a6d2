/*
 * Turns the program's argument list into options and connection strings, or into an error text for
 * bad usage, and hands out the usage text. ParseAppCommandLine walks the list once. Arguments not
 * starting with '-', and all arguments after "--", are connections, checked for emptiness, length
 * and count. Options take their value after '=' (long form only) or from the next argument. The
 * checks between options run only after the whole list is read.
 */
#include "app/App_CommandLine.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

namespace {

// One session per letter A..Z.
constexpr size_t kMaxConnections = 26;
// A connection string names a port, an address or a file: longer text is a
// mistake on the command line.
constexpr size_t kMaxConnectionBytes = 255;

const char* const kUsage =
    R"(usage: VEL_App [--ini FILE] [--quit-after SECONDS] [--screenshot FILE.png] [CONNECTION...]

Opens the measurement program. On a first start (no sessions in the settings
file) each CONNECTION opens a session (A, B, ...): a sensor session for a
sensor's connection (DemoSensor, "TCW122B-CM: <address>", "LabJack-T4: <id>"),
else a counter session; without one the built-in simulator "DemoData" is opened.

  --ini FILE              settings file to use instead of the usual one
  --quit-after SECONDS    close the program after that time, as a user would
                          (the settings are saved)
  --screenshot FILE.png   save a picture of the main window just before closing
                          (needs --quit-after)
  --screenshot-menu PATH  open these menus for the picture, titles joined by
                          '>' without '&' (e.g. "Source>Rate"); the picture
                          shows the whole screen (needs --screenshot)
  -h, --help              show this text

Settings: VEL_App.ini beside the program when one exists there and is writable,
else $XDG_CONFIG_HOME/vel/VEL_App.ini (~/.config/vel/VEL_App.ini).
Exit status: 0 at a normal end, 2 on bad usage.
)";

// Plain decimal or exponent form only: from_chars takes no sign, no blanks,
// no locale and, with the full-length check, no trailing text.
std::optional<double> ParseSeconds(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // "10x" stops ptr before 'x' and fails, "inf" parses but fails isfinite, and negative values
  // fail value < 0; "-0" passes and becomes plain 0 on the next line.
  if (ec != std::errc() || ptr != end || !std::isfinite(value) || value < 0) return std::nullopt;
  return value == 0 ? 0.0 : value;  // no "-0"
}

bool EndsWithPngIgnoringCase(std::string_view name) {
  constexpr std::string_view kExt = ".png";
  // Using <= refuses ".png" alone, with no name before it; "Shot.PNG" passes the case-folded loop.
  if (name.size() <= kExt.size()) return false;
  const std::string_view tail = name.substr(name.size() - kExt.size());
  for (size_t i = 0; i < kExt.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kExt[i]) return false;
  }
  return true;
}

TAppCommandLineResult Failed(std::string error) {
  TAppCommandLineResult r;
  r.Error = std::move(error);
  return r;
}

}  // namespace

TAppCommandLineResult ParseAppCommandLine(const std::vector<std::string>& args) {
  TAppCommandLine options;
  bool optionsEnded = false;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];

    // An empty argument enters here so that it is reported as an empty connection rather than an
    // unknown option; after "--" even "-x" counts as a connection.
    if (optionsEnded || arg.empty() || arg[0] != '-') {
      if (arg.empty()) return Failed("empty connection string");
      if (arg.size() > kMaxConnectionBytes)
        return Failed("connection string too long: " + std::to_string(arg.size()) + " bytes, at most " +
                      std::to_string(kMaxConnectionBytes));
      // The count is checked before push_back, so 26 connections pass and the 27th fails.
      if (options.Connections.size() == kMaxConnections)
        return Failed("at most " + std::to_string(kMaxConnections) + " connections");
      options.Connections.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }

    const size_t eq = arg.find('=');
    // Only "--" forms split at '='. "-h=1" keeps its whole text as the name and fails as unknown,
    // while "--ini=a=b" splits at the first '=' and gives the value "a=b".
    const bool isLong = arg.size() > 2 && arg[1] == '-';
    const std::string name = isLong && eq != std::string::npos ? arg.substr(0, eq) : arg;
    std::optional<std::string> inlineValue;
    if (isLong && eq != std::string::npos) inlineValue = arg.substr(eq + 1);

    // Help returns before later arguments are read, so "--help --bogus" succeeds but "--bogus
    // --help" fails on the unknown option.
    if (name == "-h" || name == "--help") {
      if (inlineValue) return Failed("option " + name + " takes no value");
      // Asking for help is never bad usage, whatever else is on the line.
      TAppCommandLineResult r;
      r.Ok = true;
      r.Options.Help = true;
      return r;
    }
    if (name != "--ini" && name != "--quit-after" && name != "--screenshot" && name != "--screenshot-menu")
      return Failed("unknown option '" + arg + "'");

    std::string value;
    // The next argument is taken even if it starts with '-', so "--ini --help" sets the settings
    // file to "--help". At the end of the list, or with "--ini=", the value stays empty and fails
    // below.
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    }
    if (value.empty()) return Failed("option " + name + " needs a value");

    if (name == "--ini") {
      options.IniFile = value;
    } else if (name == "--quit-after") {
      const std::optional<double> seconds = ParseSeconds(value);
      if (!seconds) return Failed("invalid number of seconds '" + value + "'");
      options.QuitAfterSeconds = *seconds;
    } else if (name == "--screenshot-menu") {
      options.ScreenshotMenu = value;
    } else {
      if (!EndsWithPngIgnoringCase(value)) return Failed("screenshot file must end in .png: '" + value + "'");
      options.ScreenshotFile = value;
    }
  }

  // A picture is taken just before closing, so without a set end there is none.
  if (!options.ScreenshotFile.empty() && options.QuitAfterSeconds < 0)
    return Failed("--screenshot needs --quit-after");
  // Both dependency checks wait until the loop ends, so option order does not matter:
  // "--screenshot a.png --quit-after 5" passes. A negative QuitAfterSeconds can only be the unset
  // value, since ParseSeconds never returns one.
  if (!options.ScreenshotMenu.empty() && options.ScreenshotFile.empty())
    return Failed("--screenshot-menu needs --screenshot");

  TAppCommandLineResult r;
  r.Ok = true;
  r.Options = std::move(options);
  return r;
}

const char* AppUsageText() { return kUsage; }
