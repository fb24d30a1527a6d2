// VEL_App as a process on the offscreen platform: its options, and a stop
// signal closing it as a user would, with the sessions saved.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ProcessTestSupport.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using process_test::ReadFile;

// Each test's own folder.
struct TTempDir : process_test::TTempDir {
  TTempDir() : process_test::TTempDir("vel_app_test") {}
};


// The main window's diagnostic log (its name carries the time it was started).
std::string MainLog(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir + "/Debug", ec))
    if (e.path().filename().string().rfind("VEL_App", 0) == 0) return ReadFile(e.path());
  return {};
}

// The program with its files in `dir`; standard output and error go to files there.
pid_t Start(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(VEL_APP_PATH)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    setenv("XDG_STATE_HOME", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    const int out = open((dir + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open((dir + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    execv(VEL_APP_PATH, argv.data());
    _exit(127);
  }
  return pid;
}

// Exit status, or -1 (and killed) when it had not ended within the limit.
int WaitFor(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int st = 0;
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(VEL_App, BadUsageEndsWithStatusTwoAndHelpWithZero) {
  TTempDir t;
  EXPECT_EQ(WaitFor(Start(t.path, {"--bogus"}), std::chrono::seconds(30)), 2);
  EXPECT_NE(ReadFile(t.path + "/err.txt").find("unknown option '--bogus'"), std::string::npos);
  EXPECT_EQ(WaitFor(Start(t.path, {"--help"}), std::chrono::seconds(30)), 0);
  EXPECT_NE(ReadFile(t.path + "/out.txt").find("usage: VEL_App"), std::string::npos);
  EXPECT_FALSE(fs::exists(t.path + "/vel")) << "bad usage touches no file";
}

TEST(VEL_App, AStopSignalClosesItAsAUserWouldAndTheSessionsAreSaved) {
  for (const int sig : {SIGTERM, SIGINT}) {
    TTempDir t;
    // The main log says when the start-up is done.
    const std::string ini = t.path + "/test.ini";
    std::ofstream(ini) << "Debug_LogMain=True\nDebugRootFolder=" << t.path << "/Debug/\n";
    const pid_t pid = Start(t.path, {"--ini", ini, "--quit-after", "120", "DemoData", "DemoData"});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (MainLog(t.path).find("TMainForm.LosGehts END") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(MainLog(t.path).find("TMainForm.LosGehts END"), std::string::npos) << ReadFile(t.path + "/err.txt");
    kill(pid, sig);
    EXPECT_EQ(WaitFor(pid, std::chrono::seconds(60)), 0) << "signal " << sig;
    const std::string saved = ReadFile(ini);
    EXPECT_NE(saved.find("SessionCount=2\r\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("Session_1_OpenString=DemoData\r\n"), std::string::npos);
  }
}

}  // namespace

namespace {

std::vector<std::string> CrLfLines(const std::string& bytes) {
  std::vector<std::string> out;
  for (size_t a = 0, b; (b = bytes.find("\r\n", a)) != std::string::npos; a = b + 2) out.push_back(bytes.substr(a, b - a));
  return out;
}

struct TDamagedFile {
  const char* Name;
  std::string Keys;     // the user's log keys
  const char* Warning;  // what the program says about them
  bool KeptAsTheyAre;   // every line of Keys is in the file after close
};

class DamagedSettings : public ::testing::TestWithParam<TDamagedFile> {};

// A hand-edited settings file never makes the program hang, and what it could
// not read is told and is still in the file after the close.
TEST_P(DamagedSettings, TheProgramWarnsEndsAndKeepsTheUsersKeys) {
  const TDamagedFile& c = GetParam();
  TTempDir t;
  const std::string ini = t.path + "/test.ini";
  const std::string logs = t.path + "/logs/run.dat";
  std::string keys = c.Keys;
  for (size_t at; (at = keys.find("@LOG@")) != std::string::npos;) keys.replace(at, 5, logs);
  std::ofstream(ini, std::ios::binary) << "Debug_LogMain=True\r\nDebugRootFolder=" << t.path
                                       << "/Debug/\r\nSessionCount=1\r\nSession_0_OpenString=DemoData\r\n"
                                       << keys;
  EXPECT_EQ(WaitFor(Start(t.path, {"--ini", ini, "--quit-after", "1"}), std::chrono::seconds(60)), 0)
      << ReadFile(t.path + "/err.txt");
  EXPECT_NE(MainLog(t.path).find(c.Warning), std::string::npos) << MainLog(t.path);
  if (!c.KeptAsTheyAre) return;
  const std::string saved = ReadFile(ini);
  for (const std::string& line : CrLfLines(keys)) {
    bool found = false;
    for (const std::string& l : CrLfLines(saved)) found = found || l == line;
    EXPECT_TRUE(found) << line << "\n" << saved;
  }
}

const std::string kLogKeys =
    "Log_1_Simple1_SessionIndex=0\r\nLog_1_Simple1_LogType=0\r\n"
    "Log_1_Simple1_Enabled1=111100000000000000000000\r\nLog_1_FileName=@LOG@\r\n";

INSTANTIATE_TEST_SUITE_P(
    SettingsFiles, DamagedSettings,
    ::testing::Values(
        TDamagedFile{"HugeDefinitionCount", "Log_DefsCount=999999999\r\nLog_1_Count=1\r\n" + kLogKeys,
                     "Log_DefsCount=999999999, but the file has no key of Log 2", false},
        TDamagedFile{"HugeSourceCount", "Log_DefsCount=1\r\nLog_1_Count=999999999\r\n" + kLogKeys,
                     "Log 1 not read: Log_1_Count=999999999 is not a number of sources", true},
        TDamagedFile{"NegativeSourceCount", "Log_DefsCount=1\r\nLog_1_Count=-1\r\n" + kLogKeys,
                     "Log 1 not read: Log_1_Count=-1", true},
        TDamagedFile{"SessionThatIsNotThere",
                     "Log_DefsCount=1\r\nLog_1_Count=1\r\nLog_1_Simple1_SessionIndex=999\r\n"
                     "Log_1_Simple1_Enabled1=1\r\nLog_1_FileName=@LOG@\r\n",
                     "Log_1_Simple1_SessionIndex=999 is not a session index", true},
        TDamagedFile{"CountThatIsNoNumber", "Log_DefsCount=lots\r\nLog_1_Count=1\r\n" + kLogKeys,
                     "Log_DefsCount=lots is not a number of log definitions", true},
        TDamagedFile{"FileCutInsideTheLastKey", "Log_DefsCount=1\r\nLog_1_Count=1\r\nLog_1_Simple1_Sess",
                     "Log 1 not read: no column is chosen", true}),
    [](const auto& info) { return std::string(info.param.Name); });

// A message box at start-up (here: no session could be made) must not outlive
// a request to close.
TEST(VEL_App, AStartUpMessageBoxGivesWayToAClose) {
  for (const bool bySignal : {false, true}) {
    TTempDir t;
    const std::string ini = t.path + "/test.ini";
    std::ofstream(ini) << "Debug_LogMain=True\nDebugRootFolder=" << t.path
                       << "/Debug/\nSessionCount=1\nSession_0_SessionType=99\n";
    const pid_t pid = Start(t.path, {"--ini", ini, "--quit-after", bySignal ? "600" : "2"});
    if (bySignal) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (MainLog(t.path).find("this session type is not available") == std::string::npos &&
             std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      kill(pid, SIGTERM);
    }
    EXPECT_EQ(WaitFor(pid, std::chrono::seconds(60)), 0) << (bySignal ? "SIGTERM" : "--quit-after");
  }
}

// A file that is no settings file (random bytes) is said to be so and left
// alone; a read-only one is told at a --quit-after close without a box that
// waits for a click.
TEST(VEL_App, ASettingsFileItCannotUseIsToldAndNeverWrittenOver) {
  {
    TTempDir t;
    const std::string ini = t.path + "/test.ini";
    std::string bytes;
    for (int i = 0; i < 4096; ++i) bytes += static_cast<char>((i * 7919 + 13) % 251 + 1);
    std::ofstream(ini, std::ios::binary) << bytes;
    EXPECT_EQ(WaitFor(Start(t.path, {"--ini", ini, "--quit-after", "1"}), std::chrono::seconds(60)), 0);
    EXPECT_NE(ReadFile(t.path + "/err.txt").find("holds no readable key: defaults used, the file is left as it is"),
              std::string::npos)
        << ReadFile(t.path + "/err.txt");
    EXPECT_EQ(ReadFile(ini), bytes);
  }
  {
    TTempDir t;
    const std::string ini = t.path + "/test.ini";
    const std::string text = "SessionCount=1\r\nSession_0_OpenString=DemoData\r\n";
    std::ofstream(ini, std::ios::binary) << text;
    fs::permissions(ini, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(WaitFor(Start(t.path, {"--ini", ini, "--quit-after", "1"}), std::chrono::seconds(60)), 0);
    EXPECT_NE(ReadFile(t.path + "/err.txt").find("The settings were not saved"), std::string::npos)
        << ReadFile(t.path + "/err.txt");
    EXPECT_EQ(ReadFile(ini), text);
  }
}

}  // namespace
