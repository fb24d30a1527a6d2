// velmon as a user runs it: a real process, its output and its exit status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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
      {{"--session", "-t", "bogus", "DemoData"}, 2, "invalid text mode 'bogus'"},
      {{"-t", "phase", "DemoData"}, 2, "--text-mode needs --session"},
  };
  for (const auto& c : cases) {
    const TRun r = Velmon(c.args);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  const TRun help = Velmon({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: velmon [options] CONNECTION..."), std::string::npos);
  for (const char* mode : {"--session", "auto", "phasediff", "freq", "rel", "raw", "A columns: ", "A warning: "})
    EXPECT_NE(help.out.find(mode), std::string::npos) << mode;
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

// --- session mode ---------------------------------------------------------------------------

namespace {

bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// The words of a measurement line "<letter> <stamp> <v1> ..." after letter and stamp.
std::vector<std::string> Values(const std::string& line) {
  std::vector<std::string> v;
  size_t a = 0;
  for (int word = 0; a < line.size(); ++word) {
    size_t b = line.find(' ', a);
    if (b == std::string::npos) b = line.size();
    if (word >= 2) v.push_back(line.substr(a, b - a));
    a = b + 1;
  }
  return v;
}

bool IsMeasurement(const std::string& l) {
  return l.size() > 2 && l[1] == ' ' && (std::isdigit(static_cast<unsigned char>(l[2])) || l[2] == '-');
}

}  // namespace

TEST(VelmonSession, StartUpCommandsComeFirstSoUserCommandsHold) {
  // The session sets the simulator up first (4 channels, 1 s); 20 and 30 after
  // it really give 1 ms with 24 channels.
  const TRun r = Velmon({"--session", "-c", "20", "-c", "30", "-n", "2200", "DemoData"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "A info: Connected to: DemoData");
  EXPECT_EQ(lines[1], "A info: Cmd 20");
  EXPECT_EQ(lines[2], "A info: Cmd 30");
  EXPECT_EQ(lines.back(), "A info: Disconnect");
  int measurements = 0, full = 0, stamped = 0;
  for (const auto& l : lines) {
    if (!IsMeasurement(l)) {
      EXPECT_TRUE(StartsWith(l, "A info: ") || l == "A columns: Phase [Pd]") << l;
      continue;
    }
    ++measurements;
    const std::vector<std::string> v = Values(l);
    if (v.size() == 24) ++full;
    if (l[2] != '-') ++stamped;
    for (const auto& x : v) EXPECT_NE(x, "") << l;
  }
  EXPECT_EQ(measurements, 2200) << "-n counts measurement lines";
  EXPECT_GE(full, 1000);
  EXPECT_GE(stamped, 1);
}

TEST(VelmonSession, ModeChangeIsAnnouncedAndTheValuesFollow) {
  const TRun r = Velmon({"--session", "-c", "26", "-c", "42", "-n", "12", "-t", "freq", "DemoData"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  const auto change = std::find(lines.begin(), lines.end(), "A info: Mode setting changed to Frequency");
  ASSERT_NE(change, lines.end()) << r.out;
  int frequencies = 0;
  for (auto it = change; it != lines.end(); ++it) {
    if (!IsMeasurement(*it)) continue;
    for (const auto& x : Values(*it)) {
      EXPECT_NEAR(std::stod(x), 1e7, 1) << *it;
      ++frequencies;
    }
  }
  EXPECT_GE(frequencies, 4);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "A columns: Absolute Frequency [Hz]"), lines.end());
}

TEST(VelmonSession, SessionsAreLetteredAndCountedApart) {
  const TRun r = Velmon({"--session", "-n", "3", "DemoData", "DemoData"});
  ASSERT_EQ(r.status, 0) << r.err;
  int a = 0, b = 0;
  for (const auto& l : Lines(r.out)) {
    if (!IsMeasurement(l)) continue;
    if (l[0] == 'A') ++a;
    if (l[0] == 'B') ++b;
  }
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 3);
}

TEST(VelmonSession, OpenFailureRefusedCommandAndTermination) {
  const TRun bad = Velmon({"--session", "demodata"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("velmon: demodata: No Q+Z Devices found"), std::string::npos) << bad.err;

  // 2D (20 s) is refused by the simulator: the session says so, and measuring
  // goes on at 100 ms; SIGTERM ends it cleanly.
  const TRun r = Velmon({"--session", "-c", "26", "-c", "2D", "DemoData"}, 2500);
  EXPECT_EQ(r.status, 0);
  const std::vector<std::string> lines = Lines(r.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "A error: Unknown command 2D"), lines.end()) << r.out;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), IsMeasurement)) << r.out;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "A info: Disconnect");
}
