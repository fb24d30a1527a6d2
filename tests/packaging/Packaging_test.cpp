// What the package installs, checked from the build: the manual pages against
// the programs' --help, the recorder's systemd unit against systemd, and the
// unit's own command line run as a plain process.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ProcessTestSupport.h"
#include "support/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using process_test::ReadFile;

const std::string kUnitFile = VEL_SOURCE_DIR "/packaging/systemd/vel-recorder@.service";
const std::string kInstalledVelmon = "/usr/bin/velmon";
const std::string kInstalledIni = "/etc/vel/%i.ini";

struct TTempDir : process_test::TTempDir {
  TTempDir() : process_test::TTempDir("packaging_test") {}
};

struct TRun {
  int status = -1;
  std::string out, err;
};

TRun RunToItsEnd(const std::string& program, const std::vector<std::string>& args) {
  vel_test::TReadProcess p(program, args);
  TRun r;
  r.status = p.Wait(std::chrono::seconds(60));
  r.out = p.Output().Join();
  r.err = p.Err();
  return r;
}

// The long options a usage text or a page names ("--stats-kind"), and the
// short ones a usage text lists in front of them ("-c, --command").
std::set<std::string> OptionsOfHelp(const std::string& help) {
  std::set<std::string> options;
  const std::regex line(R"(^ {2,6}(-[A-Za-z], )?(--[a-z][a-z-]*))");
  std::istringstream in(help);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    if (m[1].matched) options.insert(m[1].str().substr(0, 2));
    options.insert(m[2].str());
  }
  return options;
}

// A page's text without troff's escapes: "\-\-count" is "--count".
std::string PlainPage(std::string page) {
  page = std::regex_replace(page, std::regex(R"(\\f[BIRP])"), "");
  page = std::regex_replace(page, std::regex(R"(\\-)"), "-");
  page = std::regex_replace(page, std::regex(R"(\\[,/])"), "");
  return page;
}

// The options a page describes: those in the heading line of each entry
// (".TP", then "-c, --command HEX").
std::set<std::string> OptionsOfPage(const std::string& page) {
  std::set<std::string> options;
  const std::regex option(R"((^|[ ,])(--?[A-Za-z][a-z-]*))");
  std::istringstream in(page);
  bool heading = false;
  for (std::string l; std::getline(in, l);) {
    if (heading)
      for (std::sregex_iterator m(l.begin(), l.end(), option), end; m != end; ++m) options.insert((*m)[2].str());
    heading = l == ".TP";
  }
  return options;
}

// The unit's [Service] settings, each key with all its values in order.
std::map<std::string, std::vector<std::string>> ServiceSettings(const std::string& text) {
  std::map<std::string, std::vector<std::string>> settings;
  std::istringstream in(text);
  std::string section;
  for (std::string l; std::getline(in, l);) {
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    if (l[0] == '[') {
      section = l;
      continue;
    }
    const size_t eq = l.find('=');
    if (section == "[Service]" && eq != std::string::npos) settings[l.substr(0, eq)].push_back(l.substr(eq + 1));
  }
  return settings;
}

std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> words;
  std::istringstream in(s);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The unit with the built velmon in place of the installed one.
std::string UnitWithBuiltVelmon() {
  std::string unit = ReadFile(kUnitFile);
  for (size_t at; (at = unit.find(kInstalledVelmon)) != std::string::npos;)
    unit.replace(at, kInstalledVelmon.size(), VEL_VELMON_PATH);
  return unit;
}

std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream in(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(in, dir, ':');)
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return {};
}

TEST(ManualPages, ListEveryOptionOfTheProgramsHelp) {
  if (std::string_view(VEL_MAN_DIR).empty()) GTEST_SKIP() << "this build makes no manual pages (VEL_BUILD_MAN=OFF)";
  struct {
    const char* Program;
    const char* Page;
    std::vector<std::string> Sections;  // besides NAME and DESCRIPTION
  } const cases[] = {
      {VEL_VELMON_PATH, "velmon.1", {"SYNOPSIS", "SIGNALS", "FILES", "EXAMPLES", "SEE ALSO"}},
#ifdef VEL_APP_PATH
      {VEL_APP_PATH, "VEL_App.1", {"FILES", "SEE ALSO"}},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Page);
    const TRun help = RunToItsEnd(c.Program, {"--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    const std::set<std::string> options = OptionsOfHelp(help.out);
    ASSERT_GE(options.size(), 3u) << "the usage text's option lines were not found:\n" << help.out;
    const std::string raw = ReadFile(std::string(VEL_MAN_DIR) + "/" + c.Page);
    ASSERT_FALSE(raw.empty()) << "no page in " << VEL_MAN_DIR;
    const std::string page = PlainPage(raw);
    const std::set<std::string> described = OptionsOfPage(page);
    for (const std::string& o : options) EXPECT_EQ(described.count(o), 1u) << o << " is not described on the page";
    std::vector<std::string> sections{"NAME", "DESCRIPTION"};
    sections.insert(sections.end(), c.Sections.begin(), c.Sections.end());
    for (const std::string& s : sections)
      EXPECT_TRUE(std::regex_search(page, std::regex("(^|\n)\\.SH \"?" + s + "\"?\n"))) << "no section " << s;
    EXPECT_NE(page.find("Exit status"), std::string::npos);
  }
}

TEST(RecorderUnit, PassesSystemdsOwnCheck) {
  const std::string analyze = FindInPath("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  TTempDir dir;
  // An instance, so that %i has a value; velmon as built, since verify wants
  // ExecStart's program to exist.
  const std::string unit = dir.path + "/vel-recorder@test.service";
  std::ofstream(unit, std::ios::binary) << UnitWithBuiltVelmon();
  const TRun r = RunToItsEnd(analyze, {"verify", "--man=no", unit});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Unknown keys and values it cannot parse are only warnings, with the file's name.
  EXPECT_EQ((r.out + r.err).find("vel-recorder@"), std::string::npos) << r.out << r.err;
}

// The unit's ExecStart, with the built velmon and a scratch settings file,
// records for a while, ends at the unit's stop signal within its stop time
// and leaves a closed log file.
TEST(RecorderUnit, ItsCommandLineRecordsAndStopsCleanlyAtTheStopSignal) {
  const auto settings = ServiceSettings(ReadFile(kUnitFile));
  ASSERT_EQ(settings.count("ExecStart"), 1u);
  ASSERT_EQ(settings.at("ExecStart").size(), 1u);
  std::vector<std::string> command = Words(settings.at("ExecStart")[0]);
  ASSERT_FALSE(command.empty());
  ASSERT_EQ(command[0], kInstalledVelmon);
  const auto killSignal = settings.count("KillSignal") ? settings.at("KillSignal").back() : "SIGTERM";
  const std::map<std::string, int> kSignals{{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  ASSERT_EQ(kSignals.count(killSignal), 1u) << killSignal << " is not a signal velmon ends cleanly at";
  int stopSeconds = 90;  // systemd's default
  if (settings.count("TimeoutStopSec")) stopSeconds = std::stoi(settings.at("TimeoutStopSec").back());

  TTempDir dir;
  const std::string ini = dir.path + "/lab.ini";
  std::ofstream(ini, std::ios::binary)
      << "SessionCount=1\r\nSession_0_OpenString=DemoData\r\nSession_0_DemoRate=6\r\n"
         "Log_DefsCount=1\r\nLog_1_Count=1\r\nLog_1_Simple1_SessionIndex=0\r\nLog_1_Simple1_LogType=0\r\n"
         "Log_1_Simple1_Enabled1=111100000000000000000000\r\nLog_1_FileName="
      << dir.path << "/logs/phase.dat\r\nLogRootFolder=" << dir.path << "/logs/\r\n";
  bool iniGiven = false;
  for (std::string& w : command)
    if (w == kInstalledIni) {
      w = ini;
      iniGiven = true;
    }
  ASSERT_TRUE(iniGiven) << settings.at("ExecStart")[0];
  command.erase(command.begin());

  vel_test::TReadProcess recorder(VEL_VELMON_PATH, command);
  ASSERT_TRUE(recorder.Output().WaitFor("A info: Connected to: DemoData")) << recorder.Output().Text();
  // A few seconds of 100 ms lines.
  auto dataLines = [&] {
    int n = 0;
    if (fs::is_directory(dir.path + "/logs"))
      for (const auto& e : fs::directory_iterator(dir.path + "/logs")) {
        std::ifstream in(e.path(), std::ios::binary);
        for (std::string l; std::getline(in, l);) n += !l.empty() && l[0] != '#';
      }
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (dataLines() < 20 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(dataLines(), 20);
  recorder.Signal(kSignals.at(killSignal));
  EXPECT_EQ(recorder.Wait(std::chrono::seconds(stopSeconds)), 0) << recorder.Err();
  const std::string out = recorder.Output().Join();
  EXPECT_TRUE(recorder.Err().empty()) << recorder.Err();

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir.path + "/logs")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string log = ReadFile(files[0]);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n") << "the last line is cut off";
  // Every line whole: the time stamp, the sync flag and four phases of 26.
  for (size_t a = 0, b; (b = log.find("\r\n", a)) != std::string::npos; a = b + 2)
    if (log[a] != '#') {
      EXPECT_EQ(b - a, 17u + 2 + 4 * 26) << log.substr(a, b - a);
    }
  // The journal gets each message at its level.
  EXPECT_NE(out.find("<6>A info: Connected to: DemoData"), std::string::npos) << out;
}

}  // namespace
