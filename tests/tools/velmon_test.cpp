// velmon as a user runs it: a real process, its output and its exit status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

struct TRun {
  int status = -1;
  std::string out, err;
};

std::string Slurp(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs velmon with the arguments; sends SIGTERM after `termAfterMs` when not negative.
TRun Velmon(const std::vector<std::string>& args, int termAfterMs = -1) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    std::vector<char*> argv{const_cast<char*>(VEL_VELMON_PATH)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VEL_VELMON_PATH, argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  std::thread term;
  if (termAfterMs >= 0)
    term = std::thread([=] {
      std::this_thread::sleep_for(std::chrono::milliseconds(termAfterMs));
      kill(pid, SIGTERM);
    });
  TRun r;
  std::thread errReader([&] { r.err = Slurp(err[0]); });
  r.out = Slurp(out[0]);
  errReader.join();
  int st = 0;
  waitpid(pid, &st, 0);
  if (term.joinable()) term.join();
  close(out[0]);
  close(err[0]);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> v;
  size_t a = 0;
  for (size_t b; (b = s.find('\n', a)) != std::string::npos; a = b + 1) v.push_back(s.substr(a, b - a));
  return v;
}

}  // namespace

TEST(Velmon, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 2, "no connection given"},
      {{"-c", "2", "DemoData"}, 2, "invalid command bytes '2'"},
      {{"-c", "zz", "DemoData"}, 2, "invalid command bytes 'zz'"},
      {{"-d", "soon", "DemoData"}, 2, "invalid duration"},
      {{"-n", "0", "DemoData"}, 2, "invalid count"},
      {{"--frobnicate", "DemoData"}, 2, "invalid option"},
  };
  for (const auto& c : cases) {
    const TRun r = Velmon(c.args);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  const TRun help = Velmon({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: velmon [options] CONNECTION..."), std::string::npos);
}

TEST(Velmon, ConnectionThatCannotBeOpened) {
  const TRun r = Velmon({"demodata"});  // the simulator's name is case-sensitive
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("demodata: No Q+Z Devices found"), std::string::npos) << r.err;
  const TRun bad = Velmon({":COM3"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Invalid connection string: :COM3"), std::string::npos) << bad.err;
}

TEST(Velmon, DemoDataAtTheFastestRate) {
  // 1 ms with 24 channels; three time stamps are enough to see the pattern.
  const TRun r = Velmon({"-c", "20", "-c", "30", "-n", "2200", "DemoData"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  int data = 0, stamps = 0;
  for (const auto& l : Lines(r.out)) {
    if (l.rfind("7015;", 0) == 0) ++stamps;
    // The rate command goes out first: a few 4-channel lines may come before 24 channels.
    if (l.rfind("0000;", 0) == 0 && l.size() == 4u + 24 * 27) ++data;
    EXPECT_EQ(l.rfind("7F22", 0), std::string::npos) << l;
  }
  EXPECT_GE(data, 1000);
  EXPECT_GE(stamps, 1);
}

TEST(Velmon, SeveralSourcesAreLettered) {
  const TRun r = Velmon({"-n", "3", "DemoData", "DemoData"});
  ASSERT_EQ(r.status, 0) << r.err;
  int a = 0, b = 0;
  for (const auto& l : Lines(r.out)) {
    if (l.rfind("A ", 0) == 0) ++a;
    if (l.rfind("B ", 0) == 0) ++b;
  }
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 3);
}

TEST(Velmon, RefusedCommandAndTermination) {
  // 2D (rate 13) is refused by the simulator; the run ends cleanly on SIGTERM.
  const TRun r = Velmon({"-c", "2D", "DemoData"}, 1500);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Unknown command 2D"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("7015; 1"), std::string::npos) << r.out;
}
