// velmon as a user runs it: a real process, its output and its exit status.

#include <fcntl.h>
#include <gtest/gtest.h>

#include "ProcessTestSupport.h"
#include "support/ArchiveFiles.h"
#include "support/SnmpAgent.h"
#include "support/ChildProcess.h"
#include "support/FakeNetworkCounter.h"
#include "server/QZ_DataServerAuth.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using process_test::ReadFile;

// Each test's own folder.
struct TTempDir : process_test::TTempDir {
  TTempDir() : process_test::TTempDir("velmon_test") {}
};

struct TRun {
  int status = -1;
  std::string out, err;
};

namespace fs = std::filesystem;

// velmon with standard output on a descriptor of the test's choice.
struct TVelmonProcess : vel_test::TChildProcess {
  TVelmonProcess(const std::vector<std::string>& args, int outFd)
      : vel_test::TChildProcess(VEL_VELMON_PATH, args, outFd) {}
};

using vel_test::TPipeReader;

// Runs velmon with the arguments to its end; sends SIGTERM after `termAfterMs`
// when not negative.
TRun Velmon(const std::vector<std::string>& args, int termAfterMs = -1) {
  vel_test::TReadProcess p(VEL_VELMON_PATH, args);
  if (termAfterMs >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(termAfterMs));  // lets it run for a while
    p.Signal(SIGTERM);
  }
  TRun r;
  r.status = p.Wait(std::chrono::seconds(60));
  r.out = p.Output().Join();
  r.err = p.Err();
  return r;
}

// What opening a name that is no port says on this machine: with no local
// port at all "No Q+Z Devices found", else that the name is not among them.
std::string NotFound(const std::string& name) {
  static const bool anyPort = Velmon({"--list"}).status == 0;
  return anyPort ? "Q+Z Device " + name + " not found" : "No Q+Z Devices found";
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> v;
  size_t a = 0;
  for (size_t b; (b = s.find('\n', a)) != std::string::npos; a = b + 1) v.push_back(s.substr(a, b - a));
  return v;
}

}  // namespace

TEST(Velmon, UsageErrors) {
  const std::string hex1025(2 * 1025, '2');
  const std::string connection1024(1024, 'x');
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "no connection given"},
      {{"-c", "2", "DemoData"}, "invalid command bytes '2'"},
      {{"-c", "zz", "DemoData"}, "invalid command bytes 'zz'"},
      {{"-c", hex1025, "DemoData"}, "command too long: 1025 bytes, at most 1024"},
      {{"-c"}, "option -c needs an argument"},
      {{"--command"}, "option --command needs an argument"},
      {{"-d", "soon", "DemoData"}, "invalid duration"},
      {{"-d", "1e400", "DemoData"}, "invalid duration"},
      {{"-n", "0", "DemoData"}, "invalid count"},
      {{"-n", "1.5", "DemoData"}, "invalid count"},
      {{"-n", "2e3", "DemoData"}, "invalid count"},
      {{"--frobnicate", "DemoData"}, "invalid option --frobnicate"},
      {{"--session", "-t", "bogus", "DemoData"}, "invalid text mode 'bogus'"},
      {{"-t", "phase", "DemoData"}, "--text-mode needs --session"},
      {{connection1024}, "connection string too long: 1024 bytes, at most 1023"},
      {{"--ini", "x.ini", "DemoData"}, "--ini takes no connection: the settings file names the sessions"},
      {{"--server", "0", "DemoData"}, "--server needs --session"},
      {{"--session", "--server", "70000", "DemoData"}, "invalid server port"},
      {{"--session", "--server", "65535", "DemoData", "DemoData"}, "invalid server port"},
      {{"--session", "--server-address", "127.0.0.1", "DemoData"}, "--server-address needs --server"},
      {{"--session", "--archive", "/tmp", "DemoData"}, "--archive needs --server"},
      {{"--session", "--server", "0", "--archive=", "DemoData"}, "--archive needs a folder"},
      {{"--ini", "x.ini", "--session"}, "--ini runs the settings file's sessions: only -d, --debug-log and --journal go with it"},
      {{"--stats", "1", "DemoData"}, "--stats needs --session"},
      {{"--session", "--stats", "0", "DemoData"}, "invalid --stats period"},
      {{"--session", "--stats", "1", "--stats-kind", "adev,xdev", "DemoData"}, "invalid statistic 'xdev'"},
      {{"--session", "--stats-file", "s.csv", "DemoData"}, "--stats-kind and --stats-file need --stats"},
  };
  for (const auto& c : cases) {
    const TRun r = Velmon(c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_NE(r.err.find("velmon: " + c.err + "\nTry 'velmon --help'.\n"), std::string::npos) << r.err;
  }
  const TRun help = Velmon({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: velmon [options] CONNECTION..."), std::string::npos);
  for (const char* mode : {"--session", "auto", "phasediff", "freq", "rel", "raw", "A columns: ", "A warning: ",
                           "--server-address ADDR", "--archive DIR", "--stats SECONDS", "elapsed_s,session"})
    EXPECT_NE(help.out.find(mode), std::string::npos) << mode;
}

TEST(Velmon, LimitsThemselvesAreAccepted) {
  // The longest command and connection string the engine takes, and a duration
  // too short to hold in a double: none is a usage error.
  const std::string hex1024(2 * 1024, '2');
  const TRun command = Velmon({"-n", "1", "-c", hex1024, "DemoData"});
  EXPECT_EQ(command.status, 0) << command.err;
  EXPECT_EQ(command.err.find("velmon:"), std::string::npos) << command.err;
  const std::string connection1023(1023, 'x');
  const TRun connection = Velmon({connection1023});
  EXPECT_EQ(connection.status, 1);
  // The message holds the name again and is cut to the engine's text buffer.
  EXPECT_NE(connection.err.find("velmon: " + connection1023 + ": " + NotFound(connection1023).substr(0, 100)),
            std::string::npos)
      << connection.err;
  const TRun tiny = Velmon({"-d", "1e-320", "DemoData"});
  EXPECT_EQ(tiny.status, 0) << tiny.err;
  EXPECT_EQ(tiny.err, "");
}

// --list on a umockdev testbed (umockdev-run preloads velmon alone): each
// port a line, a "," in a nickname as the list carries it; none at all is told.
TEST(Velmon, ListsTheLocalPortsOneALine) {
  TTempDir dir;
  const std::string machine = dir.path + "/machine.umockdev";
  std::ofstream(machine) << "P: /devices/usb1/1-1\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
                            "A: idVendor=16d0\nA: idProduct=0610\nA: serial=1A2B3C4D_Lab, 2\n\n"
                            "P: /devices/usb1/1-1/1-1:1.0/tty/ttyACM0\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/ttyACM0\n\n"
                            "P: /devices/pnp0/00:05\nE: SUBSYSTEM=pnp\n\n"
                            "P: /devices/pnp0/00:05/tty/ttyS0\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/ttyS0\nA: type=4\n";
  const struct {
    std::vector<std::string> devices;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--device", machine}, 0, "/dev/ttyS0\nLab; 2\n", ""},
      {{}, 1, "", "No Q+Z Devices found\n"},
  };
  // umockdev's preload library comes before a sanitizer's runtime: the address
  // sanitizer must be told not to insist on being first (no effect elsewhere).
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                  "verify_asan_link_order=0";
  setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
  for (const auto& c : cases) {
    std::vector<std::string> args = c.devices;
    for (const char* a : {"--", VEL_VELMON_PATH, "--list"}) args.emplace_back(a);
    vel_test::TReadProcess run(VEL_UMOCKDEV_RUN, args);
    EXPECT_EQ(run.Wait(std::chrono::seconds(30)), c.status) << run.Err();
    EXPECT_EQ(run.Output().Join(), c.out);
    EXPECT_EQ(run.Err(), c.err);
  }
  EXPECT_EQ(Velmon({"--list", "DemoData"}).status, 2);
}

TEST(Velmon, ConnectionThatCannotBeOpened) {
  const TRun r = Velmon({"demodata"});  // the simulator's name is case-sensitive
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("demodata: " + NotFound("demodata")), std::string::npos) << r.err;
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

TEST(VelmonSession, StabilityTablesComeEveryPeriodAndAtTheEnd) {
  TTempDir dir;
  const std::string file = dir.path + "/stats.csv";
  const TRun r = Velmon({"--session", "-c", "20", "-c", "30", "-d", "3.5", "--stats", "1", "--stats-kind",
                         "oadev,TDEV", "--stats-file", file, "DemoData", "DemoData"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("elapsed_s"), std::string::npos) << "the tables went into the file";
  std::ifstream in(file);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "elapsed_s,session,channel,statistic,tau_s,terms,deviation,lower,upper,alpha,samples,gaps");
  std::set<std::string> tables, sessions, kinds;
  std::map<std::string, long long> samplesAtEnd;
  double last = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, ',');) f.push_back(c);
    if (line.back() == ',') f.emplace_back();
    ASSERT_EQ(f.size(), 12u) << line;
    tables.insert(f[0]);
    sessions.insert(f[1]);
    kinds.insert(f[3]);
    last = std::max(last, std::stod(f[0]));
    const double tau = std::stod(f[4]), dev = std::stod(f[6]), lower = std::stod(f[7]), upper = std::stod(f[8]);
    EXPECT_GT(tau, 0) << line;
    EXPECT_TRUE(lower <= dev && dev <= upper && dev > 0) << line;
    EXPECT_EQ(f[11], "0") << "the simulator loses no line: " << line;
    samplesAtEnd[f[1] + f[2]] = std::stoll(f[10]);
  }
  EXPECT_EQ(sessions, (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(kinds, (std::set<std::string>{"OADEV", "TDEV"}));
  // Three periods and the end.
  EXPECT_GE(tables.size(), 3u);
  EXPECT_GE(last, 3.4);
  EXPECT_EQ(samplesAtEnd.size(), 48u) << "every channel of both sessions";
  for (const auto& [slot, n] : samplesAtEnd) EXPECT_GT(n, 1000) << slot;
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

// Raw data at 1 ms as the user asks for it: once the counter reports raw data,
// every measurement line shows each channel's three words, and nothing goes
// wrong on the way.
TEST(VelmonSession, RawDataShowsTheWordsOfEveryChannel) {
  const TRun r = Velmon({"--session", "-c", "20", "-c", "46", "-n", "300", "-d", "20", "-t", "raw", "DemoData"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  for (const auto& l : lines) EXPECT_FALSE(StartsWith(l, "A error: ") || StartsWith(l, "A warning: ")) << l;
  const auto raw = std::find(lines.begin(), lines.end(), "A info: Mode setting changed to Raw Data");
  ASSERT_NE(raw, lines.end()) << r.out;
  int measurements = 0;
  for (auto it = raw; it != lines.end(); ++it) {
    if (!IsMeasurement(*it)) continue;
    ++measurements;
    const std::vector<std::string> words = Values(*it);
    ASSERT_EQ(words.size(), 4u * 3) << *it;
    for (const auto& w : words)
      EXPECT_TRUE(w.size() == 4 && w.find_first_not_of("0123456789ABCDEF") == std::string::npos) << *it;
  }
  EXPECT_GE(measurements, 40);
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
  EXPECT_NE(bad.err.find("velmon: demodata: " + NotFound("demodata")), std::string::npos) << bad.err;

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

// --- output that is slow, full or gone, and signals --------------------------------------

namespace {

// Every source log in `dir` says its source was closed, and the log itself ended.
void ExpectSourcesClosed(const std::string& dir, size_t sources) {
  size_t logs = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("QZ_DLL_LOG_", 0) != 0) continue;
    ++logs;
    const std::string log = ReadFile(e.path());
    EXPECT_NE(log.find("TQZ_SimulDevice.ClosePort"), std::string::npos) << e.path();
    EXPECT_NE(log.find("Log file closed"), std::string::npos) << e.path();
  }
  EXPECT_EQ(logs, sources);
}

enum class TOutputEnd { DevFull, BlockedThenTerm, HangUp, ReaderGone };

struct TOutputEndCase {
  bool session;
  TOutputEnd end;
};

std::string CaseName(const testing::TestParamInfo<TOutputEndCase>& p) {
  static const char* const kEnds[] = {"DevFull", "BlockedPipeThenSigterm", "Sighup", "ReaderGone"};
  return std::string(p.param.session ? "Session" : "Plain") + kEnds[static_cast<int>(p.param.end)];
}

class VelmonOutputEnd : public testing::TestWithParam<TOutputEndCase> {};

}  // namespace

// However the output ends, velmon closes its sources, exits with the right
// status and says what a user needs to know, in both modes.
TEST_P(VelmonOutputEnd, SourcesAreClosedAndTheStatusTells) {
  const TOutputEndCase c = GetParam();
  TTempDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::vector<std::string> args{"--debug-log", dir.path, "-c", "20", "-c", "30", "DemoData"};
  if (c.session) args.insert(args.begin(), "--session");
  const std::string firstLine = c.session ? "A info: Connected to: DemoData\n" : "\n";

  switch (c.end) {
    case TOutputEnd::DevFull: {
      const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(full, 0);
      TVelmonProcess p(args, full);
      close(full);
      EXPECT_EQ(p.Wait(), 1);
      EXPECT_EQ(p.Err(), "velmon: write error: No space left on device\n");
      break;
    }
    case TOutputEnd::BlockedThenTerm: {
      // Nobody reads: once the pipe is full every write blocks. The test keeps
      // a write end to see when that is.
      int out[2];
      ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
      TVelmonProcess p(args, out[1]);
      pollfd room{out[1], POLLOUT, 0};
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (poll(&room, 1, 0) == 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling the pipe, not timing it
      ASSERT_EQ(poll(&room, 1, 0), 0) << "the pipe never filled";
      p.Signal(SIGTERM);
      EXPECT_EQ(p.Wait(), 0);
      EXPECT_TRUE(std::regex_match(p.Err(), std::regex("velmon: output too slow, [1-9][0-9]* lines not shown\n")))
          << p.Err();
      close(out[0]);
      close(out[1]);
      break;
    }
    case TOutputEnd::HangUp: {
      int out[2];
      ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
      TVelmonProcess p(args, out[1]);
      close(out[1]);
      TPipeReader reader(out[0]);
      ASSERT_TRUE(reader.WaitFor(firstLine));
      p.Signal(SIGHUP);
      EXPECT_EQ(p.Wait(), 0);
      EXPECT_EQ(p.Err(), "");
      const std::string text = reader.Join();
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.back(), '\n') << "the last line is whole";
      if (c.session) {
        EXPECT_EQ(Lines(text).back(), "A info: Disconnect");
      }
      break;
    }
    case TOutputEnd::ReaderGone: {
      // As `velmon ... | head -1`.
      int out[2];
      ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
      TVelmonProcess p(args, out[1]);
      close(out[1]);
      char ch;
      while (read(out[0], &ch, 1) == 1 && ch != '\n') {
      }
      close(out[0]);
      EXPECT_EQ(p.Wait(), 0);
      EXPECT_EQ(p.Err(), "");
      break;
    }
  }
  ExpectSourcesClosed(dir.path, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, VelmonOutputEnd,
    testing::Values(TOutputEndCase{false, TOutputEnd::DevFull}, TOutputEndCase{false, TOutputEnd::BlockedThenTerm},
                    TOutputEndCase{false, TOutputEnd::HangUp}, TOutputEndCase{false, TOutputEnd::ReaderGone},
                    TOutputEndCase{true, TOutputEnd::DevFull}, TOutputEndCase{true, TOutputEnd::BlockedThenTerm},
                    TOutputEndCase{true, TOutputEnd::HangUp}, TOutputEndCase{true, TOutputEnd::ReaderGone}),
    CaseName);

TEST(VelmonSession, StalledReaderLosesNoMeasurementSilently) {
  // Two sessions at 1 ms with 24 channels write about 1 MB a second; the
  // reader looks away for six seconds, longer than a source's receive buffer
  // lasts when nobody reads it. The sessions must go on reading: either every
  // measurement line is shown, or standard error counts the lines that were
  // not, and no session reports lost data.
  constexpr int kLines = 8000;
  constexpr int kSessions = 2;
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  TVelmonProcess p({"--session", "-c", "20", "-c", "30", "-n", std::to_string(kLines), "DemoData", "DemoData"},
                   out[1]);
  close(out[1]);
  std::this_thread::sleep_for(std::chrono::seconds(6));  // the stall itself, not a wait for something
  TPipeReader reader(out[0]);
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  const std::vector<std::string> lines = Lines(reader.Join());

  long long notShown = 0;
  std::smatch m;
  if (std::regex_match(p.Err(), m, std::regex("velmon: output too slow, ([0-9]+) lines not shown\n")))
    notShown = std::stoll(m[1]);
  else
    EXPECT_EQ(p.Err(), "");

  int measurements[kSessions] = {};
  std::map<std::pair<char, long>, int> perSecond;  // full lines per session and time stamp
  for (const auto& l : lines) {
    ASSERT_GE(l.size(), 2u);
    ASSERT_TRUE(l[0] >= 'A' && l[0] < 'A' + kSessions && l[1] == ' ') << l;
    EXPECT_EQ(l.find(" error: "), std::string::npos) << l;
    if (!IsMeasurement(l)) continue;
    ++measurements[l[0] - 'A'];
    const std::vector<std::string> v = Values(l);
    for (const auto& x : v) EXPECT_NE(x, "") << l;
    if (v.size() == 24 && l[2] != '-') ++perSecond[{l[0], std::stol(l.substr(2))}];
  }
  long long shown = 0;
  for (int n : measurements) {
    EXPECT_LE(n, kLines);
    shown += n;
  }
  // Lines not shown include messages, so the sum may exceed the measurements.
  EXPECT_GE(shown + notShown, static_cast<long long>(kSessions) * kLines);
  if (notShown == 0) {
    // Nothing dropped: 1000 lines in every second between the first and last.
    for (char s = 'A'; s < 'A' + kSessions; ++s) {
      std::vector<std::pair<long, int>> seconds;
      for (const auto& [key, n] : perSecond)
        if (key.first == s) seconds.emplace_back(key.second, n);
      ASSERT_GE(seconds.size(), 3u) << s;
      for (size_t i = 1; i + 1 < seconds.size(); ++i) {
        EXPECT_EQ(seconds[i].first, seconds[i - 1].first + 1) << s;
        EXPECT_EQ(seconds[i].second, 1000) << s << " second " << seconds[i].first;
      }
    }
  }
}

TEST(Velmon, FailedDebugLogLeavesNothingBesideTheProgram) {
  // The folder cannot be made (a file is in the way): the engine's exception
  // log goes to standard error, not into the program's folder.
  TTempDir dir;
  const std::string blocked = dir.path + "/file";
  std::ofstream(blocked) << "x";
  const fs::path programDir = fs::path(VEL_VELMON_PATH).parent_path();
  auto exceptionLogs = [&] {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(programDir))
      if (e.path().filename().string().rfind("ExceptionLog_", 0) == 0) v.push_back(e.path());
    return v;
  };
  const std::vector<std::string> before = exceptionLogs();
  for (const char* mode : {"--debug-log", "--session"}) {
    std::vector<std::string> args{"--debug-log", blocked + "/logs", "DemoData"};
    if (std::string(mode) == "--session") args.insert(args.begin(), mode);
    const TRun r = Velmon(args);
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_NE(r.err.find("velmon: Invalid path(" + blocked + "/logs/): Not a directory"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("EXCEP: std::runtime_error Not a directory"), std::string::npos) << r.err;
  }
  EXPECT_EQ(exceptionLogs(), before);
}

// The simulator at 100 ms, its phases of four channels logged into LogFile.
std::string RecorderIni(const std::string& LogFile) {
  return "SessionCount=1\r\nSession_0_OpenString=DemoData\r\nSession_0_DemoRate=6\r\n"
         "Log_DefsCount=1\r\nLog_1_Count=1\r\nLog_1_Simple1_SessionIndex=0\r\nLog_1_Simple1_LogType=0\r\n"
         "Log_1_Simple1_Enabled1=111100000000000000000000\r\nLog_1_FileName=" +
         LogFile + "\r\n";
}

TEST(VelmonRecorder, RunsTheSessionsOfASettingsFileAndNeverWritesIt) {
  TTempDir dir;
  const std::string ini = dir.path + "/VEL_App.ini";
  const std::string text = RecorderIni(dir.path + "/logs/run.dat");
  std::ofstream(ini, std::ios::binary) << text;
  const TRun r = Velmon({"--ini", ini, "-d", "1.5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("A info: Connected to: DemoData"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(ini), text) << "the program owns its settings file";

  // One dated file: the header, then a line per 100 ms report of four channels.
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir.path + "/logs")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("run_", 0), 0u) << files[0];
  const std::string log = ReadFile(files[0]);
  EXPECT_EQ(log.rfind("#Filename:  " + dir.path + "/logs/run.dat\r\n#Message:   First create\r\n", 0), 0u) << log;
  int data = 0;
  for (size_t a = 0, b; (b = log.find("\r\n", a)) != std::string::npos; a = b + 2) {
    const std::string line = log.substr(a, b - a);
    if (line.empty() || line[0] == '#') continue;
    ++data;
    // Time stamp of 17, the sync flag, four phase columns of 26.
    EXPECT_EQ(line.size(), 17u + 2 + 4 * 26) << line;
  }
  EXPECT_GE(data, 3);
  EXPECT_LE(data, 20) << "100 ms reports for 1.5 s";

  const TRun missing = Velmon({"--ini", dir.path + "/none.ini", "-d", "1"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot read the settings file"), std::string::npos);
}

TEST(VelmonRecorder, ALogFolderThatCannotBeWrittenIsAnErrorAndTheLostLinesAreToldAtTheEnd) {
  TTempDir dir;
  std::ofstream(dir.path + "/logs") << "a file where the folder should be";
  const std::string ini = dir.path + "/VEL_App.ini";
  // The log root is no better, so the files cannot move there either.
  std::ofstream(ini, std::ios::binary) << RecorderIni(dir.path + "/logs/run.dat")
                                       << "LogRootFolder=" << dir.path << "/logs/\r\n";
  const TRun r = Velmon({"--ini", ini, "-d", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> told;
  for (const std::string& l : Lines(r.out))
    if (StartsWith(l, "Log 1 ")) told.push_back(l);
  ASSERT_EQ(told.size(), 2u) << r.out;
  EXPECT_TRUE(StartsWith(told[0], "Log 1 error: cannot create " + dir.path + "/logs/run_")) << told[0];
  EXPECT_TRUE(std::regex_match(told[1], std::regex("Log 1 error: [1-9][0-9]* lines could not be written")))
      << told[1];
}

// --journal: every line of standard output carries the priority of its level,
// also when several come in one piece (the measurement lines of a session).
TEST(VelmonRecorder, JournalPrioritiesFollowTheLevelOfEachLine) {
  TTempDir dir;
  std::ofstream(dir.path + "/logs") << "a file where the folder should be";
  const std::string ini = dir.path + "/VEL_App.ini";
  std::string text = RecorderIni(dir.path + "/logs/run.dat") + "LogRootFolder=" + dir.path + "/logs/\r\n";
  text.replace(text.find("Log_DefsCount=1"), 15, "Log_DefsCount=2");
  std::ofstream(ini, std::ios::binary) << text;
  const TRun recorder = Velmon({"--journal", "--ini", ini, "-d", "1.5"});
  const TRun session = Velmon({"--journal", "--session", "-n", "3", "DemoData"});
  EXPECT_EQ(recorder.status, 0) << recorder.err;
  EXPECT_EQ(session.status, 0) << session.err;
  std::set<std::string> seen;
  int measurements = 0;
  for (const TRun* r : {&recorder, &session})
    for (const std::string& l : Lines(r->out)) {
      const char* expected = l.find(" error: ") != std::string::npos     ? "<3>"
                             : l.find(" warning: ") != std::string::npos ? "<4>"
                                                                         : "<6>";
      EXPECT_TRUE(StartsWith(l, expected)) << l;
      seen.insert(l.substr(0, 3));
      if (std::regex_match(l, std::regex("<6>A [-0-9][^:]*"))) ++measurements;
    }
  EXPECT_EQ(seen, (std::set<std::string>{"<3>", "<4>", "<6>"})) << recorder.out;
  EXPECT_GE(measurements, 3) << session.out;
}

// The recorder with a damaged settings file: it says what it does not read,
// records what it can, ends in time and still never writes the file.
TEST(VelmonRecorder, DamagedLogKeysAreToldAndTheRestRuns) {
  struct {
    const char* Good;  // a line of the good file
    const char* Bad;   // the same line damaged
    const char* Told;
  } const cases[] = {
      {"Log_DefsCount=1", "Log_DefsCount=999999999",
       "settings warning: Log_DefsCount=999999999, but the file has no key of Log 2"},
      {"Log_1_Count=1", "Log_1_Count=999999999",
       "settings warning: Log 1 not read: Log_1_Count=999999999 is not a number of sources"},
      {"Log_1_Count=1", "Log_1_Count=-1", "settings warning: Log 1 not read: Log_1_Count=-1 is not a number of"},
      {"Log_1_Simple1_SessionIndex=0", "Log_1_Simple1_SessionIndex=999",
       "settings warning: Log 1 not read: Log_1_Simple1_SessionIndex=999"},
      {"SessionCount=1", "SessionCount=999999999",
       "settings warning: SessionCount=999999999 is more than 26 sessions"},
  };
  for (const auto& c : cases) {
    TTempDir dir;
    const std::string ini = dir.path + "/VEL_App.ini";
    std::string text = RecorderIni(dir.path + "/logs/run.dat");
    text.replace(text.find(c.Good), std::string(c.Good).size(), c.Bad);
    std::ofstream(ini, std::ios::binary) << text;
    const TRun r = Velmon({"--ini", ini, "-d", "1"});
    EXPECT_EQ(r.status, 0) << c.Bad << r.err;
    EXPECT_NE(r.out.find(c.Told), std::string::npos) << c.Bad << r.out;
    EXPECT_EQ(ReadFile(ini), text);
  }
}

// A counter and a sensor in one log file: each line has the counter's phases
// and, after its own sync flag "0", the sensor's four values in 26 characters.
TEST(VelmonRecorder, ACounterAndASensorShareALogFile) {
  TTempDir dir;
  const std::string ini = dir.path + "/VEL_App.ini";
  std::ofstream(ini, std::ios::binary)
      << "SessionCount=2\r\nSession_0_OpenString=DemoData\r\n"
         "Session_1_SessionType=1\r\nSession_1_OpenString=DemoSensor\r\nSession_1_Interval=1000\r\n"
         "Log_DefsCount=1\r\nLog_1_Count=2\r\n"
         "Log_1_Simple1_SessionIndex=0\r\nLog_1_Simple1_LogType=0\r\nLog_1_Simple1_Enabled1=110000000000000000000000\r\n"
         "Log_1_Simple2_SessionIndex=1\r\nLog_1_Simple2_LogType=0\r\nLog_1_Simple2_Enabled1=111100000000000000000000\r\n"
         "Log_1_FileName="
      << dir.path << "/logs/both.dat\r\n";
  const TRun r = Velmon({"--ini", ini, "-d", "4.5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("B info: Connected to: DemoSensor"), std::string::npos) << r.out;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir.path + "/logs")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string log = ReadFile(files[0]);
  EXPECT_NE(log.find("#Device:    DemoSensor\r\n#\r\n#Interval:  1s\r\n"), std::string::npos) << log;
  int data = 0;
  const std::regex sensorPart(R"(0 +[0-9]+\.[0-9]{2} +[0-9]+\.[0-9]{2} +[0-9]+\.[0-9]{2} +[0-9]+\.[0-9]{2}$)");
  for (size_t a = 0, b; (b = log.find("\r\n", a)) != std::string::npos; a = b + 2) {
    const std::string line = log.substr(a, b - a);
    if (line.empty() || line[0] == '#') continue;
    ++data;
    // Time stamp; the counter's sync flag and two phases; the sensor's flag and four values.
    ASSERT_EQ(line.size(), 17u + 2 + 2 * 26 + 2 + 4 * 26) << line;
    EXPECT_TRUE(std::regex_search(line, sensorPart)) << line;
  }
  EXPECT_GE(data, 2) << log;
}

TEST(VelmonSensor, TheDemoSensorShowsItsSignalsAndTakesOnlyItsRates) {
  const TRun r = Velmon({"--session", "-n", "4", "-c", "26", "-c", "20", "DemoSensor"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], "A info: Connected to: DemoSensor");
  EXPECT_NE(r.out.find("A columns: 1 Temperature [\u00B0C], 2 Humidity [%], 3 Voltage [V], 4 Voltage [V]\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("A info: Rate setting changed to 100ms"), std::string::npos) << r.out;
  // 1 ms is no rate for a thermometer.
  EXPECT_NE(r.out.find("A error: Unknown command 20"), std::string::npos) << r.out;
  const std::regex sample(R"(A [0-9]+\.[0-9]{2} [0-9]+\.[0-9]{2} [0-9]+\.[0-9]{2} ([0-9]+\.[0-9]{2}))");
  std::vector<std::string> saw;
  std::smatch m;
  for (const std::string& l : lines)
    if (std::regex_match(l, m, sample)) saw.push_back(m[1]);
  EXPECT_EQ(saw, (std::vector<std::string>{"0.50", "1.00", "1.50", "2.00"})) << r.out;

  // The instrument over SNMP, at an agent of the test's own.
  if (vel_test::TSnmpAgent::Available()) {
    vel_test::TSnmpAgent agent;
    const std::vector<std::pair<const char*, long>> values = {{"1.3.6.1.4.1.38783.3.15.0", 0},
                                                              {"1.3.6.1.4.1.38783.3.9.0", 215},
                                                              {"1.3.6.1.4.1.38783.3.11.0", 482},
                                                              {"1.3.6.1.4.1.38783.3.7.0", 84},
                                                              {"1.3.6.1.4.1.38783.3.8.0", 5}};
    for (const auto& [oid, v] : values) agent.SetValue(oid, v);
    ASSERT_TRUE(agent.Start());
    const std::string open = "TCW122B-CM: " + agent.Address();
    const TRun snmp = Velmon({"--session", "-n", "2", open});
    EXPECT_EQ(snmp.status, 0) << snmp.err;
    EXPECT_NE(snmp.out.find("A info: Connected to: " + open + " (needs ZMT)\n"), std::string::npos) << snmp.out;
    EXPECT_NE(snmp.out.find("\nA 21.50 48.20 8.40 0.50\nA 21.50 48.20 8.40 0.50\n"), std::string::npos) << snmp.out;
  }

  const TRun server = Velmon({"--session", "--server", "0", "DemoSensor"});
  EXPECT_EQ(server.status, 1);
  EXPECT_NE(server.err.find("DemoSensor: a sensor session has no data server"), std::string::npos) << server.err;
}

// What the recorder does not take as it stands is told: values the simulator
// does not know, a connection that fails (named), a log folder that cannot be
// made; a file that is not a settings file, or one without sessions, ends it.
TEST(VelmonRecorder, WhatItCannotTakeAsItStandsIsTold) {
  TTempDir dir;
  const std::string ini = dir.path + "/VEL_App.ini";
  std::ofstream(dir.path + "/file") << "a file where a folder should be";
  std::ofstream(ini, std::ios::binary)
      << "SessionCount=2\r\nSession_0_OpenString=DemoData\r\nSession_0_DemoRate=99\r\n"
         "Session_0_DemoChannels=-5\r\nSession_1_OpenString=USB:nothing here\r\n"
         "LogRootFolder=" + dir.path + "/root/\r\n"
         "Log_DefsCount=1\r\nLog_1_Count=1\r\nLog_1_Simple1_Enabled1=1\r\nLog_1_FileName=" + dir.path +
             "/file/logs/run.dat\r\n";
  fs::create_directory(dir.path + "/root");
  const TRun r = Velmon({"--ini", ini, "-d", "1.5"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string& told :
       {std::string("A warning: Session_0_DemoRate=99 is not a rate index from 0 to 13: 9 is used"),
        std::string("A warning: Session_0_DemoChannels=-5 is not a channel count from 0 to 24: 4 is used"),
        "B error: USB:nothing here: " + NotFound("USB:nothing here"),
        "settings warning: Log 1: the folder " + dir.path + "/file/logs cannot be used: the files go to " + dir.path +
            "/root/run.dat"})
    EXPECT_NE(r.out.find(told), std::string::npos) << told << "\n" << r.out;
  bool written = false;
  for (const auto& e : fs::directory_iterator(dir.path + "/root")) written = written || e.path().extension() == ".dat";
  EXPECT_TRUE(written) << "the files went to the log root";

  std::ofstream(ini, std::ios::binary) << std::string("\x01\x02=\xff\xfe garbage=\x7f", 16);
  const TRun garbage = Velmon({"--ini", ini, "-d", "1"});
  EXPECT_EQ(garbage.status, 1);
  EXPECT_NE(garbage.err.find("no readable key: not a settings file"), std::string::npos) << garbage.err;
  std::ofstream(ini, std::ios::binary) << "DecSepLog=.\r\n";
  const TRun none = Velmon({"--ini", ini, "-d", "1"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no session to run"), std::string::npos) << none.err;
}

TEST(VelmonSession, EachSessionsDataServerTellsItsPort) {
  const TRun r = Velmon({"--session", "--server", "0", "-d", "1", "DemoData", "DemoData"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* letter : {"A", "B"}) {
    const size_t at = r.out.find(std::string(letter) + " server: listening on port ");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_GT(std::atoi(r.out.c_str() + at + 28), 0) << r.out;
  }
}

namespace {

// A loopback socket: listening on a port of the system's choice, or connected to `port`.
int LoopbackSocket(uint16_t port, bool listening, uint16_t* chosen = nullptr, const char* host = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, host, &a.sin_addr);
  a.sin_port = htons(port);
  if (listening) {
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
      close(fd);
      return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (chosen) *chosen = ntohs(a.sin_port);
  } else if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The port session A's data server reports; 0 when none comes.
uint16_t ServerPortOf(TPipeReader& reader) {
  if (!reader.WaitFor("A server: listening on port ")) return 0;
  std::smatch m;
  std::string text;
  const std::regex portLine("A server: listening on port ([0-9]+)\n");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::regex_search(text = reader.Text(), m, portLine) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return m.empty() ? 0 : static_cast<uint16_t>(std::stoi(m[1]));
}

// velmon running session A with its data server, its output read as it comes.
struct TServingVelmon {
  explicit TServingVelmon(const std::vector<std::string>& args) {
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    P = std::make_unique<TVelmonProcess>(args, out[1]);
    close(out[1]);
    Reader = std::make_unique<TPipeReader>(out[0]);
    Port = ServerPortOf(*Reader);
  }
  // Declared first, so gone last: the reader ends once velmon (ended or killed) is gone.
  std::unique_ptr<TPipeReader> Reader;
  std::unique_ptr<TVelmonProcess> P;
  uint16_t Port = 0;
};

// Reads CR LF lines until `count` have come, the peer closes, or 10 s pass.
std::vector<std::string> ReadLines(int fd, size_t count, bool* closed = nullptr) {
  std::vector<std::string> lines;
  std::string buf;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (lines.size() < count && std::chrono::steady_clock::now() < end) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 200) <= 0) continue;
    char tmp[4096];
    const ssize_t n = read(fd, tmp, sizeof tmp);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    buf.append(tmp, static_cast<size_t>(n));
    for (size_t eol; lines.size() < count && (eol = buf.find("\r\n")) != std::string::npos;) {
      lines.push_back(buf.substr(0, eol));
      buf.erase(0, eol + 2);
    }
  }
  return lines;
}

}  // namespace

TEST(VelmonSession, ASubscriberInAnotherProcessReceivesLiveReportsUntilVelmonEnds) {
  TServingVelmon v({"--session", "--server", "0", "-c", "20", "DemoData"});
  const uint16_t serverPort = v.Port;
  ASSERT_NE(serverPort, 0) << v.Reader->Text();

  uint16_t dataPort = 0;
  const int listener = LoopbackSocket(0, true, &dataPort);
  ASSERT_GE(listener, 0);
  const int manager = LoopbackSocket(serverPort, false);
  ASSERT_GE(manager, 0);
  const std::string request = "CONNECT 127.0.0.1:" + std::to_string(dataPort) + "\r\n";
  ASSERT_EQ(write(manager, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ASSERT_EQ(ReadLines(manager, 1), std::vector<std::string>{"OK"});
  pollfd pf{listener, POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 5000), 1);
  const int data = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(data, 0);

  const std::vector<std::string> lines = ReadLines(data, 200);
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines[0], QZ_DataServerAuthLine);
  for (size_t i = 1; i < lines.size(); ++i)
    EXPECT_TRUE(lines[i].size() > 4 && std::isxdigit(static_cast<unsigned char>(lines[i][0]))) << lines[i];

  // Ending velmon with the subscriber attached closes its data connection.
  v.P->Signal(SIGTERM);
  EXPECT_EQ(v.P->Wait(), 0) << v.P->Err();
  bool closed = false;
  ReadLines(data, SIZE_MAX, &closed);
  EXPECT_TRUE(closed);
  for (int fd : {data, manager, listener}) close(fd);
}

TEST(VelmonSession, ServerAddressKeepsTheDataServerToThatAddress) {
  TServingVelmon v({"--session", "--server", "0", "--server-address", "127.0.0.1", "DemoData"});
  ASSERT_NE(v.Port, 0) << v.Reader->Text();
  const int here = LoopbackSocket(v.Port, false);
  EXPECT_GE(here, 0);
  if (here >= 0) close(here);
  // 127.0.0.2 is this machine too, but not the address the server was given.
  const int other = LoopbackSocket(v.Port, false, nullptr, "127.0.0.2");
  EXPECT_LT(other, 0);
  if (other >= 0) close(other);
  v.P->Signal(SIGTERM);
  EXPECT_EQ(v.P->Wait(), 0) << v.P->Err();
}

TEST(VelmonSession, AServerAddressThatIsNoAddressEndsVelmonAndSaysWhy) {
  const TRun r = Velmon({"--session", "--server", "0", "--server-address", "nonsense", "DemoData"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("A error: Local TPC Server Error: invalid server address 'nonsense': not an IPv4 or IPv6 address\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("velmon: A: the local data server did not start on port 0\n"), std::string::npos) << r.err;
}

// --- a network counter ------------------------------------------------------------------------

namespace {

size_t CountRequests(const vel_test::TFakeNetworkCounter& fake, vel_test::TFakeRequestKind kind) {
  size_t n = 0;
  for (const auto& r : fake.Requests()) n += r.kind == kind ? 1 : 0;
  return n;
}

size_t MeasurementCount(const std::string& text) {
  const std::vector<std::string> lines = Lines(text);
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), IsMeasurement));
}

bool MeasurementsReach(TPipeReader& reader, size_t n, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (MeasurementCount(reader.Text()) < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

TEST(VelmonNetwork, MeasuresAndSurvivesSilenceAndAHangUp) {
  using vel_test::TFakeRequestKind;
  vel_test::TFakeNetworkCounter fake("127.0.0.2");
  ASSERT_TRUE(fake.Listening()) << fake.Error();
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  auto velmon = std::make_unique<TVelmonProcess>(std::vector<std::string>{"--session", "127.0.0.2"}, out[1]);
  close(out[1]);
  TPipeReader reader(out[0]);

  ASSERT_TRUE(reader.WaitFor("A info: Connected to: 127.0.0.2")) << reader.Text() << velmon->Err();
  ASSERT_TRUE(MeasurementsReach(reader, 3, std::chrono::seconds(20))) << reader.Text();

  // A counter that falls silent is asked once whether it is still there, and
  // the session is told of the interruption; then it speaks again.
  fake.SetSilent(true);
  ASSERT_TRUE(reader.WaitFor("A error: Network device data transfer interrupted. Please wait...")) << reader.Text();
  EXPECT_EQ(CountRequests(fake, TFakeRequestKind::TryBaby), 1u);
  size_t seen = MeasurementCount(reader.Text());
  fake.SetSilent(false);
  ASSERT_TRUE(MeasurementsReach(reader, seen + 3, std::chrono::seconds(20))) << reader.Text();

  // A counter that hangs up is registered anew after the silence and streams
  // again; it still holds the old registration, which goes first.
  fake.Script(TFakeRequestKind::Connect, {vel_test::TFakeAnswer::Text("sv"), vel_test::TFakeAnswer::Text("ok")});
  fake.HangUp();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fake.DataConnections() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(fake.DataConnections(), 2u) << reader.Text();
  seen = MeasurementCount(reader.Text());
  ASSERT_TRUE(MeasurementsReach(reader, seen + 3, std::chrono::seconds(20))) << reader.Text();
  EXPECT_EQ(CountRequests(fake, TFakeRequestKind::Connect), 3u);
  EXPECT_EQ(CountRequests(fake, TFakeRequestKind::Disconnect), 1u);

  velmon->Signal(SIGTERM);
  EXPECT_EQ(velmon->Wait(), 0) << velmon->Err();
  const std::vector<std::string> lines = Lines(reader.Join());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "A info: Disconnect");
  EXPECT_EQ(fake.Requests().back().kind, TFakeRequestKind::Disconnect);
}

// --- another instance's live data -----------------------------------------------------------------

namespace {

std::vector<std::string> MeasurementLines(const std::string& text) {
  std::vector<std::string> m;
  for (const auto& l : Lines(text))
    if (IsMeasurement(l)) m.push_back(l);
  return m;
}

// The same measurement: letter and stamp alike, and each value within a
// micro-hertz (a receiving session computes from the served text lines, whose
// last digits are rounded).
bool SameMeasurement(const std::string& a, const std::string& b) {
  std::istringstream x(a), y(b);
  std::string u, v;
  for (int word = 0; x >> u; ++word) {
    if (!(y >> v)) return false;
    if (word < 2) {
      if (u != v) return false;
      continue;
    }
    char* endU = nullptr;
    char* endV = nullptr;
    const double du = std::strtod(u.c_str(), &endU);
    const double dv = std::strtod(v.c_str(), &endV);
    if (*endU != '\0' || *endV != '\0' ? u != v : std::fabs(du - dv) > 1e-6) return false;
  }
  return !(y >> v);
}

// Whether every line of `part` is in `whole`, in the same order, none twice.
bool InOrderWithin(const std::vector<std::string>& part, const std::vector<std::string>& whole, std::string& why) {
  size_t at = 0;
  for (const auto& l : part) {
    while (at < whole.size() && !SameMeasurement(whole[at], l)) ++at;
    if (at == whole.size()) {
      why = "not in the server's output in this order: " + l;
      return false;
    }
    ++at;
  }
  return true;
}

}  // namespace

TEST(VelmonReceiver, ShowsTheServingSessionsMeasurementsThroughAStopAndTellsTheServersEnd) {
  // Frequencies: they do not depend on where each session began to unwrap the phases.
  TServingVelmon server({"--session", "-t", "freq", "--server", "0", "-c", "26", "DemoData"});  // 100 ms
  ASSERT_NE(server.Port, 0) << server.Reader->Text();
  const std::string connection = "TCP:127.0.0.1:" + std::to_string(server.Port);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  auto receiver =
      std::make_unique<TVelmonProcess>(std::vector<std::string>{"--session", "-t", "freq", connection}, out[1]);
  close(out[1]);
  TPipeReader reader(out[0]);
  ASSERT_TRUE(reader.WaitFor("A info: Connected to: " + connection)) << reader.Text() << receiver->Err();
  ASSERT_TRUE(MeasurementsReach(reader, 20, std::chrono::seconds(20))) << reader.Text();

  // A server that stands still past the silence limit: the receiver says so,
  // asks whether the server is still there, and reads on once it answers,
  // with no line twice. It comes back well within the question's 5 s.
  server.P->Signal(SIGSTOP);
  ASSERT_TRUE(reader.WaitFor("A error: TcpReceiver data transfer interrupted. Please wait...")) << reader.Text();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  server.P->Signal(SIGCONT);
  const size_t seen = MeasurementCount(reader.Text());
  ASSERT_TRUE(MeasurementsReach(reader, seen + 20, std::chrono::seconds(30))) << reader.Text();
  std::string why;
  // The receiver's first second lacks the reports before it that the server's
  // session had (its channels settle on the first ones they see): compared from then on.
  std::vector<std::string> received = MeasurementLines(reader.Text());
  ASSERT_GT(received.size(), 15u);
  received.erase(received.begin(), received.begin() + 15);
  // A line without values (the receiving session starting its channels again
  // after the pause) has nothing to compare.
  std::erase_if(received, [](const std::string& l) { return l.find_first_not_of("- ", 1) == std::string::npos; });
  // The server's output is read on a thread of its own: its last lines may
  // reach the test after the receiver has shown them.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool inOrder = false;
  while (!(inOrder = InOrderWithin(received, MeasurementLines(server.Reader->Text()), why)) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(inOrder) << why;

  // A server that is gone.
  server.P->Signal(SIGKILL);
  EXPECT_TRUE(reader.WaitFor("A error: No connection to server. Please check if server is running")) << reader.Text();
  receiver->Signal(SIGTERM);
  EXPECT_EQ(receiver->Wait(), 0) << receiver->Err();
}

// --- the archive ----------------------------------------------------------------------------------

namespace {

// "YYYYMMDD_HHmmss" of a UTC time, the form an archive range is given in.
std::string ArchiveStamp(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y%m%d_%H%M%S", &tm);
  return b;
}

// Whether every line of `part` is in `whole` in the same order, saying which is not.
::testing::AssertionResult AllIn(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  std::string why;
  if (InOrderWithin(part, whole, why)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << why;
}

}  // namespace

// What a simulator session measured is archived by its data server and
// replayed from another instance as it was measured: the archive's files are
// whole, a restart on the same archive serves them, and so does another
// instance after one was killed.
TEST(VelmonArchive, ASecondVelmonReplaysWhatTheServingSessionMeasured) {
  TTempDir dir;
  const std::string archive = dir.path + "/archive";
  const std::vector<std::string> serving = {"--session", "-t", "freq", "--server-address", "127.0.0.1",
                                            "--archive", archive, "-c", "26", "DemoData"};  // 100 ms
  auto withPort = [&](uint16_t port) {
    std::vector<std::string> args = serving;
    args.insert(args.begin() + 1, {"--server", std::to_string(port)});
    return args;
  };

  const auto from = std::chrono::system_clock::now();
  std::vector<std::string> measured;
  uint16_t port = 0;
  {
    TServingVelmon first(withPort(0));
    ASSERT_NE(first.Port, 0) << first.Reader->Text();
    port = first.Port;
    ASSERT_TRUE(MeasurementsReach(*first.Reader, 40, std::chrono::seconds(20))) << first.Reader->Text();
    first.P->Signal(SIGTERM);
    ASSERT_EQ(first.P->Wait(), 0) << first.P->Err();
    measured = MeasurementLines(first.Reader->Join());
  }
  const std::string range = ArchiveStamp(from - std::chrono::seconds(1)) + ";" +
                            ArchiveStamp(std::chrono::system_clock::now() + std::chrono::seconds(1));

  // Whole files: the minutes of the running hour, and its hour file written at the stop.
  const fs::path folder = fs::path(archive) / std::to_string(port);
  size_t hourFiles = 0, minuteFiles = 0, entries = 0;
  for (const auto& sub : {"MeasuringData_Archive", "MeasuringData_Current"})
    for (const auto& f : fs::directory_iterator(folder / sub)) {
      if (f.path().extension() != ".dat") continue;
      std::string fault;
      const auto records = vel_test::ReadArchiveFile(f.path().string(), fault);
      EXPECT_EQ(fault, "");
      EXPECT_FALSE(records.empty()) << f.path();
      if (std::string(sub) == "MeasuringData_Archive") {
        ++hourFiles;
        for (const auto& r : records) entries += r.Entries.size();
      } else {
        ++minuteFiles;
      }
    }
  EXPECT_GE(hourFiles, 1u);
  EXPECT_GE(minuteFiles, 1u);
  EXPECT_GE(entries, measured.size());  // a time stamp each second besides the measurements
  EXPECT_TRUE(fs::exists(folder / "MeasuringData_Current" / "StoreData.ini"));

  // The channels of a replay settle on its first reports, as a receiving session's do.
  ASSERT_GT(measured.size(), 30u);
  const std::vector<std::string> settled(measured.begin() + 15, measured.end());
  auto replay = [&](const char* what) {
    SCOPED_TRACE(what);
    const TRun r = Velmon({"--session", "-t", "freq", "ARCHIVE:127.0.0.1:" + std::to_string(port) + " " + range});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[lines.size() - 1], "A error: End of archive data") << r.out;
    const std::vector<std::string> replayed = MeasurementLines(r.out);
    ASSERT_GT(replayed.size(), 15u) << r.out;
    EXPECT_TRUE(AllIn(settled, replayed));
    EXPECT_TRUE(AllIn(std::vector<std::string>(replayed.begin() + 15, replayed.end()), measured));
  };

  // The same archive opened again on the same port serves what the first run kept.
  {
    TServingVelmon again(withPort(port));
    ASSERT_EQ(again.Port, port) << again.Reader->Text() << again.P->Err();
    replay("after a restart");
    // An instance that is killed leaves its lock file behind, holding nothing.
    again.P->Signal(SIGKILL);
    again.P->Wait();
  }
  TServingVelmon third(withPort(port));
  ASSERT_EQ(third.Port, port) << third.Reader->Text() << third.P->Err();
  replay("after a kill");
  third.P->Signal(SIGTERM);
  EXPECT_EQ(third.P->Wait(), 0) << third.P->Err();
}

TEST(VelmonReceiver, AServerAddressWithoutAPortIsRefusedSayingSo) {
  const TRun r = Velmon({"--session", "TCP:127.0.0.1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("TCP-Server port missing (TCP:<address>:<port>): TCP:127.0.0.1"), std::string::npos) << r.err;
}

// --- a counter behind a CAN node ------------------------------------------------------------

namespace {

// An environment variable for the children started meanwhile.
class TScopedEnv {
 public:
  TScopedEnv(const char* name, const char* value) : FName(name) {
    const char* old = std::getenv(name);
    FHad = old != nullptr;
    if (FHad) FOld = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~TScopedEnv() {
    if (FHad) setenv(FName, FOld.c_str(), 1);
    else unsetenv(FName);
  }
  TScopedEnv(const TScopedEnv&) = delete;
  TScopedEnv& operator=(const TScopedEnv&) = delete;

 private:
  const char* FName;
  bool FHad = false;
  std::string FOld;
};

}  // namespace

TEST(VelmonSession, CanCounterMeasuresAndTakesCommandsWithTheAdapterLibraryOnThePath) {
  TScopedEnv path("LD_LIBRARY_PATH", VEL_FAKE_PCAN_DIR);
  const TRun r = Velmon({"--session", "-c", "26", "-n", "5", "CAN:RAZAR0A CHANNEL2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "A info: Connected to: CAN:RAZAR0A CHANNEL2");
  // The command's line and the first measurement's may come in either order.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "A info: Cmd 26"), lines.end()) << r.out;
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), IsMeasurement), 5) << r.out;
  EXPECT_EQ(lines.back(), "A info: Disconnect");
}

TEST(VelmonSession, WithoutTheAdapterLibraryCanIsRefusedAndNothingElse) {
  TScopedEnv path("LD_LIBRARY_PATH", nullptr);
  const TRun can = Velmon({"--session", "CAN:RAZAR0A CHANNEL2"});
  EXPECT_EQ(can.status, 1);
  EXPECT_NE(can.err.find("Library libpcanbasic.so not loaded"), std::string::npos) << can.err;
  const TRun demo = Velmon({"--session", "-n", "2", "DemoData"});
  EXPECT_EQ(demo.status, 0) << demo.err;
}
