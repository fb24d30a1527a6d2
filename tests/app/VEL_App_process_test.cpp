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
