// velmon: the headless monitor. Opens each connection string as a source of
// the engine and prints every report line as it arrives; or, with --session,
// runs each as a counter session and prints what a user would watch: the
// values of every measurement and the session's messages.

#include <getopt.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "devices/QZ_CounterInterface.h"
#include "engine/QZ_ZMTQ_Routinen.h"
#include "foundation/App_Settings.h"
#include "foundation/LogUnit.h"
#include "foundation/VEL_Settings.h"
#include "logging/App_Recorder.h"
#include "sensors/LabJack_Device.h"
#include "sensors/VEL_SensorDM.h"
#include "sensors/VEL_SensorDevice.h"
#include "sensors/VEL_SensorSession.h"
#include "foundation/QZ_Utils.h"
#include "sessions/App_SessionKinds.h"
#include "sessions/App_SessionLinks.h"
#include "sessions/App_UiDispatcher.h"
#include "sessions/VEL_DataManagement.h"
#include "sessions/VEL_SessionStability.h"
#include "sessions/VEL_Sessions.h"
#include "velmon/OutputQueue.h"
#include "velmon/StopSignals.h"

namespace {

// Set by SIGINT, SIGTERM and SIGHUP.
std::atomic<bool> gStop{false};

// The session mode's main loop sleeps until something happens; a stop signal
// wakes it through this.
std::mutex gWakeLock;
TUiDispatcher* gWakeUi = nullptr;

void WakeMainLoop() {
  std::lock_guard<std::mutex> g(gWakeLock);
  if (gWakeUi) gWakeUi->PostToUiThread([] {});
}

// Registers `ui` as the loop to wake while it lives.
struct TWakeOnStop {
  explicit TWakeOnStop(TUiDispatcher& ui) {
    std::lock_guard<std::mutex> g(gWakeLock);
    gWakeUi = &ui;
  }
  ~TWakeOnStop() {
    std::lock_guard<std::mutex> g(gWakeLock);
    gWakeUi = nullptr;
  }
};

// Longest sleep of the session mode's main loop: it wakes for the sessions'
// news, a stop signal and the end of the duration; this bounds how late it
// sees an output that went away.
constexpr auto kMainLoopPoll = std::chrono::milliseconds(250);

const char* kUsage =
    "Usage: velmon [options] CONNECTION...\n"
    "  or:  velmon --ini FILE [-d SECONDS] [--debug-log DIR] [--journal]\n"
    "  or:  velmon --list\n"
    "\n"
    "Opens each connection string as its own source (lettered A, B, C, ...) and\n"
    "prints every report line as it arrives. With several sources each line is\n"
    "prefixed by the source letter and a blank. Reports that come with a status\n"
    "other than 1 go to standard error as \"<letter>: status <n>: <text>\".\n"
    "\n"
    "Connection strings: DemoData (the built-in simulator), a port name, TCP:<ip>:<port>,\n"
    "ARCHIVE:<ip>:<port> <start>[;<end>], CAN:RAZAR<addr>[ CHANNEL<n>], an IPv4 address,\n"
    "or a recorded file; optional USERID=<n> and \" LOOP_FOR_EVER\".\n"
    "\n"
    "options:\n"
    "  -c, --command HEX        command bytes in hexadecimal (e.g. 23, 3F10, 8560), sent to\n"
    "                           every source right after opening; repeatable, in order\n"
    "  -d, --duration SECONDS   stop after that time\n"
    "  -n, --count COUNT        stop after COUNT report lines per source (in session\n"
    "                           mode: COUNT measurement lines per session)\n"
    "  -s, --session            run each connection as a counter session (see below)\n"
    "  -t, --text-mode MODE     what session mode shows of each channel:\n"
    "                             auto       what the counter measures (the default):\n"
    "                                        phase, frequency, phase difference or raw\n"
    "                             phase      phase [periods]\n"
    "                             phasediff  phase difference to channel 1 [periods]\n"
    "                             freq       absolute frequency [Hz]\n"
    "                             rel        relative frequency offset\n"
    "                             raw        raw counter words T1 T2 T3\n"
    "      --server PORT        with --session: each session runs its local data server on\n"
    "                           PORT, PORT+1, ... (0: the system chooses) and prints\n"
    "                           \"<letter> server: listening on port <n>\"\n"
    "      --server-address ADDR\n"
    "                           with --server: the address the data servers listen on, an\n"
    "                           IPv4 or IPv6 address (127.0.0.1: this machine only); without\n"
    "                           it they listen on every interface\n"
    "      --archive DIR        with --server: the data servers keep an archive of what their\n"
    "                           counters measure under DIR/<port>/ (minute and hour files),\n"
    "                           which \"ARCHIVE:<address>:<port> <start>[;<end>]\" replays\n"
    "      --ini FILE           the headless recorder: run the sessions and log definitions of\n"
    "                           the program's settings file FILE as the program would, without\n"
    "                           windows, and print the sessions' messages as --session does;\n"
    "                           the file is only read, never written\n"
    "      --fast               replay recorded files as fast as they can be read (for\n"
    "                           analysis); without it a recording keeps the pace of its\n"
    "                           time stamps, as the counter sent it\n"
    "      --stats SECONDS      with --session: every SECONDS and at the end, each session's\n"
    "                           frequency stability per channel as CSV (see below)\n"
    "      --stats-kind LIST    the statistics, comma-separated: ADEV, OADEV, MDEV, TDEV,\n"
    "                           HDEV, OHDEV (default: all six)\n"
    "      --stats-file FILE    the stability tables go into FILE, not standard output\n"
    "      --debug-log DIR      write each source's diagnostic log into DIR (in session\n"
    "                           mode also the sessions' own, velmon.txt)\n"
    "      --journal            start every line of standard output with its priority for\n"
    "                           the systemd journal: <3> error, <4> warning, <6> anything\n"
    "                           else (for a service whose output goes to the journal)\n"
    "      --list               list the local ports a counter can be opened on, one name\n"
    "                           a line (serial ports, counters on USB by their nickname or\n"
    "                           \"USB: <serial number>\"); each name opens as a CONNECTION;\n"
    "                           none: \"No Q+Z Devices found\" on standard error, status 1\n"
    "  -h, --help               show this text\n"
    "\n"
    "Session mode: each connection becomes a counter session (A, B, C, ...) that sets up\n"
    "the simulator, follows the counter's settings and checks its data; -c commands go\n"
    "through the session after its own start-up commands. Every line starts with the\n"
    "session letter:\n"
    "  A 12 10000030.00000000000 20000020.00000000000   one measurement: the last time\n"
    "                           stamp in seconds (\"-\" before the first), then one value\n"
    "                           per transmitted channel (\"-\" where the line has none,\n"
    "                           e.g. the first frequency after a reset, or a text mode\n"
    "                           the measuring mode does not give)\n"
    "  A columns: Phase [Pd]    what the values are, whenever that changes\n"
    "  A error: <text>          every message of the session, one line each,\n"
    "  A warning: <text>        as error, warning or info\n"
    "  A info: <text>\n"
    "Session mode also ends once no session runs any more (e.g. after a hardware fault).\n"
    "\n"
    "--stats prints the header line\n"
    "  elapsed_s,session,channel,statistic,tau_s,terms,deviation,lower,upper,alpha,samples,gaps\n"
    "once, then per table one row per session, channel (1..24, LK1, LK2), statistic and\n"
    "averaging time: the 68.3 % bounds, the noise exponent alpha (2 white phase ... -2\n"
    "random-walk frequency; empty where too few data tell) and the missing lines (gaps).\n"
    "\n"
    "Without -d or -n velmon runs until Ctrl-C, SIGTERM or SIGHUP; each closes every source.\n"
    "Reading never waits for the output: when it falls more than 4 MiB behind, lines are\n"
    "dropped whole and standard error says \"velmon: output too slow, <n> lines not shown\".\n"
    "A reader of the output that goes away (| head) ends velmon quietly.\n"
    "Exit status: 0 at a normal end, 1 when a connection or the debug-log folder cannot be\n"
    "opened or a write to standard output fails, 2 on bad usage.\n";

// --list: the local device list, one name a line (the engine joins them
// with ",", which no listed name holds).
int RunList() {
  std::signal(SIGPIPE, SIG_IGN);
  const char* list = nullptr;
  Multi_EnumerateDevices(255, &list);  // serial ports and USB counters
  // A part that could not be listed is told; what was found is listed anyway.
  if (const char* error = Multi_GetEnumerateError()) std::fprintf(stderr, "velmon: %s\n", error);
  if (!list) {
    std::fputs("No Q+Z Devices found\n", stderr);
    return 1;
  }
  std::string lines(list);
  std::replace(lines.begin(), lines.end(), ',', '\n');
  lines += '\n';
  if ((std::fputs(lines.c_str(), stdout) < 0 || std::fflush(stdout) != 0) && errno != EPIPE) {
    std::fprintf(stderr, "velmon: write error: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

int Usage(const char* msg) {
  if (msg) std::fprintf(stderr, "velmon: %s\n", msg);
  std::fputs("Try 'velmon --help'.\n", stderr);
  return 2;
}

bool ParseHex(const char* s, std::string& out) {
  out.clear();
  const size_t n = std::strlen(s);
  if (n == 0 || n % 2 != 0) return false;
  for (size_t i = 0; i < n; i += 2) {
    char pair[3] = {s[i], s[i + 1], 0};
    char* end = nullptr;
    const long v = std::strtol(pair, &end, 16);
    if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0])) ||
        !std::isxdigit(static_cast<unsigned char>(pair[1])))
      return false;
    out.push_back(static_cast<char>(v));
  }
  return true;
}

// Seconds, not negative. A duration below the smallest double is simply very
// short (strtod calls it a range error).
bool ParseDuration(const char* s, double& out) {
  char* end = nullptr;
  out = std::strtod(s, &end);
  return end != s && *end == '\0' && std::isfinite(out) && out >= 0;
}

// A whole number of lines, at most 1e15.
bool ParseCount(const char* s, long long& out) {
  const char* end = s + std::strlen(s);
  const auto r = std::from_chars(s, end, out);
  return r.ec == std::errc() && r.ptr == end && out >= 1 && out <= 1'000'000'000'000'000;
}

// Report lines other than data, digital inputs and NSZ values: time stamps,
// settings and what went wrong. Few, and worth keeping when data lines are dropped.
bool IsNoticeLine(const char* line) {
  unsigned header = 0;
  const auto r = std::from_chars(line, line + std::min<size_t>(std::strlen(line), 4), header, 16);
  return r.ptr == line + 4 && header >= QZ_Rep_Empty && header != QZ_Rep_DigitalInputs &&
         header != QZ_Rep_NSZ;
}

// One source of the bare mode, read by a thread of its own so that a source
// waiting for data never holds up the lines of another.
struct Source {
  int id = -1;
  char letter = 'A';
  std::atomic<long long> lines{0};
  std::atomic<bool> done{false};
  std::thread reader;
};

// Reads one source until told to quit or `count` lines are read; queues each line whole.
void ReadSource(Source& s, bool prefix, long long count, TOutputQueue& output,
                const std::atomic<bool>& quit, std::mutex& doneLock,
                std::condition_variable& doneSignal) {
  char buf[QZ_TextBufferSize];
  std::string line;
  while (!quit.load() && !(count > 0 && s.lines.load() >= count)) {
    const int status = Multi_GetReport(s.id, buf, sizeof buf);
    if (buf[0] == '\0') {
      // Nothing within the read's wait (or a closed port answering at once):
      // a short nap keeps an idle source off the CPU.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (status != QZ_StatusOk && status != QZ_StatusTextCut) {
      std::fprintf(stderr, "%c: status %d: %s\n", s.letter, status, buf);
      // A recording that has ended has nothing more to give.
      if (status == QZ_StatusNotConnected && Multi_IsFileDevice(s.id) == 1) break;
      continue;
    }
    line.clear();
    if (prefix) {
      line += s.letter;
      line += ' ';
    }
    line += buf;
    line += '\n';
    s.lines.fetch_add(1);
    output.Put(line, IsNoticeLine(buf));
  }
  {
    std::lock_guard<std::mutex> g(doneLock);
    s.done.store(true);
  }
  doneSignal.notify_all();
}

// --- session mode ------------------------------------------------------------------------

constexpr int kTextModeAuto = -1;

struct TTextModeName {
  const char* name;
  int mode;
};
constexpr TTextModeName kTextModes[] = {{"auto", kTextModeAuto}, {"phase", tmPhase},
                                        {"phasediff", tmPhaseDiff}, {"freq", tmFreqAbs},
                                        {"rel", tmFreqRel},          {"raw", tmRawData}};

// The column a text window opens with for a measuring mode.
int NaturalTextMode(int measuringMode) {
  switch (measuringMode) {
    case 0: case 1: return tmPhase;
    case 2: case 3: return tmFreqAbs;
    case 4: case 5: return tmPhaseDiff;
    default: return tmRawData;
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// What the report thread of one session prints; the main thread reads the count.
struct TSessionOut {
  TOutputQueue* output = nullptr;
  char letter = 'A';
  long long limit = -1;  // measurement lines to print, -1 for no limit
  int textMode = kTextModeAuto;
  std::array<bool, QZ_MaxChannels + 1> enabled{};
  std::atomic<long long> lines{0};
  // A reconnect may overlap the ending thread with the new one for a moment.
  std::mutex lock;
  uint32_t lastHeader = 0x10000;
  int shownMode = -1;   // text mode of the values, -1: none
  std::string caption;  // as last printed
  std::string buffer;
  // Measurement lines of the batch being read, handed to the output at its
  // end: one hand-over for many lines rather than a contended lock each.
  std::string pending;
  bool mayWait = false;  // a recording read as fast as it can be: wait for the output
};

// Hands on the gathered lines; under out.lock.
void FlushPending(TSessionOut& out) {
  if (out.pending.empty()) return;
  out.output->Put(out.pending, false, out.mayWait);
  out.pending.clear();
}

// Runs on the session's report thread after every measurement line.
void PrintMeasurement(TSessionOut& out, const TVEL_DataManagement& dm, TUiDispatcher& ui) {
  if (out.limit > 0 && out.lines.load() >= out.limit) return;
  std::lock_guard<std::mutex> g(out.lock);
  const uint32_t header = dm.ValueHeaderWord();
  if (header != out.lastHeader) {
    out.lastHeader = header;
    const int tm = out.textMode == kTextModeAuto ? NaturalTextMode((header >> 12) & 7) : out.textMode;
    out.shownMode = dm.IsTextModeEnabled(tm) ? tm : -1;
    const std::string caption = out.shownMode >= 0 ? dm.GetTextModeCaption(tm) : "-";
    if (caption != out.caption) {
      out.caption = caption;
      FlushPending(out);
      out.output->Put(fmt::format("{} columns: {}\n", out.letter, caption), true);
    }
  }
  std::string& b = out.pending;
  b += out.letter;
  b += ' ';
  const int32_t stamp = dm.TimeStamp();
  if (stamp < 0) {
    b += '-';
  } else {
    char num[16];
    const auto r = std::to_chars(num, num + sizeof num, stamp);
    b.append(num, r.ptr);
  }
  // Without a text mode every channel shows a dash.
  auto field = [&](int k, std::string_view text) {
    if (k > QZ_MaxChannels || !out.enabled[static_cast<size_t>(k)]) return;
    b += ' ';
    const std::string_view t = Trim(text);
    if (t.empty())
      b += '-';
    else
      b += t;
  };
  if (out.shownMode >= 0) {
    dm.VisitTextModeStrings(out.shownMode, field);
  } else {
    const int n = dm.ChannelCount();
    for (int k = 1; k <= n; ++k) field(k, {});
  }
  b += '\n';
  if (out.lines.fetch_add(1) + 1 == out.limit) {
    FlushPending(out);
    ui.PostToUiThread([] {});  // wakes the main loop
  }
}

// Runs on a sensor session's report thread after every sample: the value of
// each channel with two decimals, after a line naming the channels' signals.
void PrintSensorSample(TSessionOut& out, const TVEL_SensorDM& dm, const TVEL_BaseSensorDevice* device,
                       TUiDispatcher& ui) {
  if (out.limit > 0 && out.lines.load() >= out.limit) return;
  std::lock_guard<std::mutex> g(out.lock);
  const std::vector<double> values = dm.GetTextValues();
  std::string& b = out.buffer;
  if (device && out.caption.empty()) {
    b.clear();
    for (size_t k = 1; k <= values.size(); ++k) {
      if (!out.enabled[k]) continue;
      const int c = static_cast<int>(k);
      b += fmt::format("{}{} {} [{}]", b.empty() ? "" : ", ", c, device->GetChannelSignalName(c),
                       device->GetChannelUnitName(c));
    }
    out.caption = b;
    out.output->Put(fmt::format("{} columns: {}\n", out.letter, out.caption), true);
  }
  b.clear();
  b += out.letter;
  for (size_t k = 1; k <= values.size(); ++k) {
    if (!out.enabled[k]) continue;
    b += ' ';
    b += VEL_SensorValueText(values[k - 1], '.');
  }
  b += '\n';
  out.output->Put(b);
  if (out.lines.fetch_add(1) + 1 == out.limit) ui.PostToUiThread([] {});  // wakes the main loop
}

// The main window of velmon: every message becomes a line.
class TPrintingHost : public TSessionHost {
 public:
  explicit TPrintingHost(TOutputQueue& output) : FOutput(output) {}
  void AddError(int sIndex, const std::string& text) override { Print(sIndex, "error", text); }
  void AddWarning(int sIndex, const std::string& text) override { Print(sIndex, "warning", text); }
  void AddInfo(int sIndex, const std::string& text) override { Print(sIndex, "info", text); }

 private:
  void Print(int sIndex, const char* kind, const std::string& text) {
    FOutput.Put(fmt::format("{} {}: {}\n", static_cast<char>('A' + sIndex), kind, ReplaceLineBreaks(text, ' ')),
                true);
  }
  TOutputQueue& FOutput;
};

std::string HexText(const std::string& bytes) {
  std::string s;
  for (char c : bytes) s += fmt::format("{:02X}", static_cast<unsigned char>(c));
  return s;
}

struct TOptions {
  std::vector<std::string> connections;
  std::vector<std::string> commands;
  double duration = -1;  // seconds, -1 for no limit
  long long count = -1;  // lines per source, -1 for no limit
  std::string debugDir;
  std::string iniFile;
  int serverPort = -1;  // -1: no local data servers
  std::string serverAddress;  // empty: every interface
  bool serverAddressGiven = false;
  std::string archiveDir;  // empty: the data servers keep no archive
  bool session = false;
  bool fast = false;  // replays as fast as they can be read
  bool journal = false;  // lines start with the journal's priority
  int textMode = kTextModeAuto;
  double statsPeriod = -1;  // --stats: seconds between the stability tables, -1 for none
  std::vector<TVEL_StabKind> statsKinds;  // --stats-kind; all six when not given
  std::string statsFile;  // empty: standard output
};

// --stats: every session's stability table, every period and at the end, as
// CSV (one header line first) on standard output or into the stats file.
class TStatsPrinter {
 public:
  TStatsPrinter(const TOptions& o, TOutputQueue& output) : FO(o), FOutput(output) {}
  ~TStatsPrinter() {
    for (const TEntry& e : FEntries) e.dm->Stability().RemoveUser();
    if (FFile) std::fclose(FFile);
  }
  TStatsPrinter(const TStatsPrinter&) = delete;
  TStatsPrinter& operator=(const TStatsPrinter&) = delete;

  bool Enabled() const { return FO.statsPeriod > 0; }
  // False with the reason on standard error when the stats file cannot be opened.
  bool Open() {
    if (!Enabled() || FO.statsFile.empty()) return true;
    FFile = std::fopen(FO.statsFile.c_str(), "wb");
    if (!FFile) std::fprintf(stderr, "velmon: %s: %s\n", FO.statsFile.c_str(), std::strerror(errno));
    return FFile != nullptr;
  }
  void Attach(char letter, const std::shared_ptr<TVEL_DataManagement>& dm) {
    if (!Enabled() || !dm) return;
    dm->Stability().AddUser();
    FEntries.push_back({letter, dm});
  }
  void Tick(double elapsed) {
    if (!Enabled() || elapsed < FNext) return;
    Print(elapsed);
    while (FNext <= elapsed) FNext += FO.statsPeriod;
  }
  void Print(double elapsed) {
    if (!Enabled() || FEntries.empty()) return;
    std::string text;
    if (!FHeaderWritten) {
      text = VEL_StabCsvHeader() + "\n";
      FHeaderWritten = true;
    }
    for (const TEntry& e : FEntries)
      for (TVEL_StabKind kind : FO.statsKinds)
        VEL_AppendStabCsv(text, elapsed, e.letter, kind, e.dm->Stability().Table(kind));
    if (!FFile) {
      FOutput.Put(text, true);
    } else if (std::fwrite(text.data(), 1, text.size(), FFile) != text.size() || std::fflush(FFile) != 0) {
      std::fprintf(stderr, "velmon: %s: %s\n", FO.statsFile.c_str(), std::strerror(errno));
      std::fclose(FFile);
      FFile = nullptr;
      FEntries.clear();
    }
  }

 private:
  struct TEntry {
    char letter;
    std::shared_ptr<TVEL_DataManagement> dm;  // kept alive until the last table
  };
  const TOptions& FO;
  TOutputQueue& FOutput;
  std::vector<TEntry> FEntries;
  std::FILE* FFile = nullptr;
  double FNext = 0;
  bool FHeaderWritten = false;
};

// Besides their own ends (count, duration), both modes stop on a stop signal
// and when the output is gone.
bool Stopping(const TOutputQueue& output) { return gStop.load() || output.Ended(); }

int RunSessions(const TOptions& o, TOutputQueue& output) {
  TQueuedUiDispatcher ui;  // this thread is the UI thread
  TPrintingHost host(output);
  const int logId = LogNewId();
  bool logNamed = false;
  TStatsPrinter stats(o, output);
  if (!stats.Open()) return 1;

  std::vector<std::unique_ptr<TSessionOut>> outs;
  std::vector<std::unique_ptr<TSessionItem>> sessions;
  auto closeAll = [&] {
    for (auto& s : sessions) s->CloseDevice();
    sessions.clear();
    // Whatever a thread gathered and could not hand on any more.
    for (auto& out : outs) {
      std::lock_guard<std::mutex> g(out->lock);
      FlushPending(*out);
    }
  };
  for (size_t i = 0; i < o.connections.size(); ++i) {
    auto out = std::make_unique<TSessionOut>();
    out->output = &output;
    out->letter = static_cast<char>('A' + i);
    out->limit = o.count;
    out->mayWait = o.fast;
    out->textMode = o.textMode;
    // A sensor's connection string opens a sensor session, any other a counter session.
    std::unique_ptr<TSessionItem> s;
    TSessionArgs args{logId, static_cast<int>(i), &ui, &host, nullptr};
    const TSessionType type = SessionTypeForConnection(o.connections[i]);
    if (type == stLabJack && !LabJack_LibraryLoaded() && !LabJack_LoadConfiguredLibrary())
      output.Put(fmt::format("{} warning: {}\n", out->letter, LabJack_LoadError()), true);
    s = SessionKind(type)->Create(args);
    auto* counter = dynamic_cast<TQZSessionItem*>(s.get());
    auto* sensor = dynamic_cast<TSensorSessionItem*>(s.get());
    if (sensor && o.serverPort >= 0) {
      std::fprintf(stderr, "velmon: %s: a sensor session has no data server\n", o.connections[i].c_str());
      closeAll();
      return 1;
    }
    for (int k = 1; k <= QZ_MaxChannels; ++k) out->enabled[static_cast<size_t>(k)] = s->ChannelData().GetChannelEnabled(k);
    s->SetOpenParams(o.connections[i], -1, "", clAqua);
    if (!o.debugDir.empty()) {
      const std::string error = s->SetDebugPath(o.debugDir);
      if (!error.empty()) {
        std::fprintf(stderr, "velmon: %s\n", error.c_str());
        closeAll();
        return 1;
      }
      if (!logNamed) {
        // Only now is the folder sure to exist. Every line of a 1 ms session is
        // logged: new files of bounded size, not one without end.
        logNamed = true;
        LogSetLimit(logId, logCreateNew, 0);
        LogSetFileName(logId, o.debugDir + "/velmon.txt");
        const std::string logError = LogGetErrorMsg(logId);
        if (!logError.empty()) std::fprintf(stderr, "velmon: %s\n", logError.c_str());
      }
      const std::string debugError = s->Debug(true);
      if (!debugError.empty()) std::fprintf(stderr, "velmon: %s\n", debugError.c_str());
    }
    TSessionOut* so = out.get();
    if (counter) {
      stats.Attach(out->letter, counter->VelDataManagement());
      counter->SetOnMeasurement([so, &ui](int, const TVEL_DataManagement& dm) { PrintMeasurement(*so, dm, ui); });
      counter->SetOnBatchEnd([so](int) {
        std::lock_guard<std::mutex> g(so->lock);
        FlushPending(*so);
      });
    }
    if (sensor)
      sensor->SetOnSample([so, sensor, &ui](int, const TVEL_SensorDM& dm) {
        PrintSensorSample(*so, dm, sensor->Device().get(), ui);
      });
    const std::string error = s->OpenDevice();
    if (!error.empty()) {
      std::fprintf(stderr, "velmon: %s: %s\n", o.connections[i].c_str(), error.c_str());
      closeAll();
      return 1;
    }
    if (counter && o.serverPort >= 0) {
      const int port = o.serverPort == 0 ? 0 : o.serverPort + static_cast<int>(i);
      counter->SetLocalTcpServerAddress(o.serverAddress);
      if (!o.archiveDir.empty()) counter->SetArchive(true, o.archiveDir);
      counter->SetLocalServer(true, static_cast<uint16_t>(port));
      if (!counter->LocalTcpServerRunning()) {
        std::fprintf(stderr, "velmon: %c: the local data server did not start on port %d\n", out->letter, port);
        s->CloseDevice();
        closeAll();
        return 1;
      }
      output.Put(fmt::format("{} server: listening on port {}\n", out->letter, counter->LocalTcpServerPort()), true);
    }
    outs.push_back(std::move(out));
    sessions.push_back(std::move(s));
  }

  for (const std::string& c : o.commands)
    for (auto& s : sessions) s->SetCommand(c, HexText(c));

  const auto start = std::chrono::steady_clock::now();
  auto elapsedNow = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  const TWakeOnStop wakeOnStop(ui);
  while (!Stopping(output)) {
    const double elapsed = elapsedNow();
    if (o.duration >= 0 && elapsed >= o.duration) break;
    if (elapsed > 0) stats.Tick(elapsed);
    bool allDone = o.count > 0, anyRunning = false;
    for (size_t i = 0; i < sessions.size(); ++i) {
      const bool done = o.count > 0 && outs[i]->lines.load() >= outs[i]->limit;
      // A session that has shown its lines stops, so that nothing more of it appears.
      if (done && sessions[i]->IsRunning()) sessions[i]->CloseDevice();
      if (!done) allDone = false;
      if (sessions[i]->IsRunning()) anyRunning = true;
    }
    if (allDone || !anyRunning) break;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kMainLoopPoll);
    if (o.duration >= 0)
      wait = std::min(wait, std::chrono::milliseconds(static_cast<int64_t>((o.duration - elapsed) * 1000) + 1));
    ui.ServePendingCalls(wait);
  }
  // The sessions end first, so that the last table holds every line they took.
  for (auto& s : sessions) s->CloseDevice();
  stats.Print(elapsedNow());
  closeAll();
  return 0;
}

// The headless recorder: the sessions and log definitions of a settings
// file, run as the program runs them, without windows.
int RunRecorder(const TOptions& o, TOutputQueue& output) {
  std::ifstream in(o.iniFile, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "velmon: %s: cannot read the settings file\n", o.iniFile.c_str());
    return 1;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // Our own store: the file is the program's and is never written here.
  TVELSettings settings;
  settings.LoadFromBytes(bytes.str());
  if (settings.Count() > 0 && !settings.HoldsAKey()) {
    std::fprintf(stderr, "velmon: %s: no readable key: not a settings file\n", o.iniFile.c_str());
    return 1;
  }
  settings.TakeCachedValues();
  // The analogue-input box's library, as the settings file names it.
  LabJack_LoadLibrary(settings.GetValue("LabJackLibrary", std::string(kLabJackDefaultLibrary)));

  TQueuedUiDispatcher ui;
  TPrintingHost host(output);
  const int logId = LogNewId();
  TRecorder recorder(logId, [&output](int dIndex, TLogFileSeverity severity, const std::string& text) {
    // The line starts with the definition already: "Log 1 error: ...", not "Log 1 error: Log 1: ...".
    const std::string own = fmt::format("Log {}: ", dIndex + 1);
    const std::string_view rest = std::string_view(text).starts_with(own) ? std::string_view(text).substr(own.size())
                                                                          : std::string_view(text);
    output.Put(fmt::format("Log {} {}: {}\n", dIndex + 1, severity == lfError ? "error" : "warning",
                           ReplaceLineBreaks(std::string(rest), ' ')),
               true);
  });
  // Declared after the recorder: the sessions go first.
  std::vector<std::unique_ptr<TSessionItem>> sessions;
  auto closeAll = [&] {
    for (auto& s : sessions)
      if (s) s->CloseDevice();
  };
  int count = 0;
  try {
    count = settings.GetValue("SessionCount", int32_t{0});
    if (count > kMaxSessions) {
      output.Put(fmt::format("settings warning: SessionCount={} is more than {} sessions: the first {} are run\n",
                             count, kMaxSessions, kMaxSessions),
                 true);
      count = kMaxSessions;
    }
    if (count <= 0) {
      // Nothing would ever be recorded: say so instead of waiting.
      std::fprintf(stderr, "velmon: %s: no session to run (SessionCount)\n", o.iniFile.c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmon: %s: SessionCount: %s\n", o.iniFile.c_str(), e.what());
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    std::vector<std::string> told;
    // A session that is not made keeps its place: the definitions name sessions by index.
    sessions.push_back(recorder.CreateSession(settings, i, ui, &host, told));
    for (const std::string& t : told)
      output.Put(fmt::format("{} warning: {}\n", static_cast<char>('A' + i), ReplaceLineBreaks(t, ' ')), true);
    TSessionItem* s = sessions.back().get();
    if (!s || o.debugDir.empty()) continue;
    const std::string error = s->SetDebugPath(o.debugDir);
    if (!error.empty()) {
      std::fprintf(stderr, "velmon: %s\n", error.c_str());
      closeAll();
      return 1;
    }
    if (!LogIsEnabled(logId)) {
      LogSetLimit(logId, logCreateNew, 0);
      LogSetFileName(logId, o.debugDir + "/velmon.txt");
    }
    const std::string debugError = s->Debug(true);
    if (!debugError.empty()) std::fprintf(stderr, "velmon: %s\n", debugError.c_str());
  }
  std::vector<TSessionItem*> list;
  for (auto& s : sessions) list.push_back(s.get());
  recorder.SetSessions(list);
  for (const std::string& w : recorder.ReadLogDefinitions(settings, settings.LogRootFolder()))
    output.Put(fmt::format("settings warning: {}\n", ReplaceLineBreaks(w, ' ')), true);
  for (auto& s : sessions) {
    if (!s || s->OpenString().empty() || s->OpenString() == "none") continue;
    const std::string error = s->OpenDevice();
    if (!error.empty())
      output.Put(fmt::format("{} error: {}: {}\n", s->Letter(), s->OpenString(), ReplaceLineBreaks(error, ' ')), true);
  }
  const auto start = std::chrono::steady_clock::now();
  while (!Stopping(output)) {
    if (o.duration >= 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= o.duration)
      break;
    ui.ServePendingCalls(std::chrono::milliseconds(50));
    recorder.Refresh();
  }
  // Sessions first: no report reaches the sampler while its files close.
  closeAll();
  recorder.Close();
  return 0;
}

int RunSources(const TOptions& o, TOutputQueue& output) {
  std::vector<std::unique_ptr<Source>> sources;
  for (const std::string& connection : o.connections) {
    auto src = std::make_unique<Source>();
    Source& s = *src;
    s.id = Multi_AddSource();
    s.letter = static_cast<char>('A' + sources.size());
    char buf[QZ_TextBufferSize];
    if (!o.debugDir.empty()) {
      if (Multi_SetOutputPath(s.id, o.debugDir.c_str(), buf, sizeof buf) != QZ_StatusOk) {
        std::fprintf(stderr, "velmon: %s\n", buf);
        for (const auto& other : sources) Multi_CloseConnection(other->id);
        return 1;
      }
      const std::string tag(1, s.letter);
      Multi_SetDebugLog(s.id, true, tag.c_str(), buf, sizeof buf);
      if (buf[0]) std::fprintf(stderr, "velmon: %s\n", buf);
    }
    // Fits: longer connection strings are refused with the options.
    std::memcpy(buf, connection.c_str(), connection.size() + 1);
    if (Multi_OpenConnection(s.id, buf, sizeof buf, true) != QZ_StatusOk) {
      std::fprintf(stderr, "velmon: %s: %s\n", connection.c_str(), buf);
      for (const auto& other : sources) Multi_CloseConnection(other->id);
      return 1;
    }
    sources.push_back(std::move(src));
  }

  for (const std::string& c : o.commands)
    for (const auto& s : sources) {
      // Fits: longer commands are refused with the options.
      char buf[QZ_TextBufferSize];
      std::memcpy(buf, c.data(), c.size());
      if (Multi_SendCommand(s->id, buf, static_cast<int>(c.size()), sizeof buf) != QZ_StatusOk)
        std::fprintf(stderr, "%c: %s\n", s->letter, buf);
    }

  const bool prefix = sources.size() > 1;
  std::atomic<bool> quit{false};
  std::mutex doneLock;
  std::condition_variable doneSignal;
  for (auto& s : sources)
    s->reader = std::thread(ReadSource, std::ref(*s), prefix, o.count, std::ref(output), std::cref(quit),
                            std::ref(doneLock), std::ref(doneSignal));
  const auto start = std::chrono::steady_clock::now();
  {
    std::unique_lock<std::mutex> g(doneLock);
    auto allDone = [&] {
      return std::all_of(sources.begin(), sources.end(), [](const auto& s) { return s->done.load(); });
    };
    while (!Stopping(output) && !allDone()) {
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (o.duration >= 0 && elapsed >= o.duration) break;
      // Signals and the end of the output come without a call: look again now and then.
      auto wait = std::chrono::milliseconds(100);
      const double leftMs = (o.duration - elapsed) * 1000;
      if (o.duration >= 0 && leftMs < 100) wait = std::chrono::milliseconds(static_cast<long>(leftMs) + 1);
      doneSignal.wait_for(g, wait);
    }
  }
  quit.store(true);
  for (auto& s : sources) s->reader.join();
  for (const auto& s : sources) Multi_CloseConnection(s->id);
  return 0;
}

// The text of an option as the user gave it, for messages.
std::string OptionName(char** argv) {
  const std::string given = argv[optind - 1];
  if (given.rfind("--", 0) == 0) return given.substr(0, given.find('='));
  return std::string("-") + static_cast<char>(optopt);
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  bool textModeGiven = false;
  bool list = false;

  static const option kLong[] = {{"command", required_argument, nullptr, 'c'},
                                 {"duration", required_argument, nullptr, 'd'},
                                 {"count", required_argument, nullptr, 'n'},
                                 {"debug-log", required_argument, nullptr, 'L'},
                                 {"ini", required_argument, nullptr, 'I'},
                                 {"server", required_argument, nullptr, 'S'},
                                 {"server-address", required_argument, nullptr, 'A'},
                                 {"archive", required_argument, nullptr, 'R'},
                                 {"session", no_argument, nullptr, 's'},
                                 {"text-mode", required_argument, nullptr, 't'},
                                 {"fast", no_argument, nullptr, 'F'},
                                 {"stats", required_argument, nullptr, 'T'},
                                 {"stats-kind", required_argument, nullptr, 'K'},
                                 {"stats-file", required_argument, nullptr, 'O'},
                                 {"list", no_argument, nullptr, 'l'},
                                 {"journal", no_argument, nullptr, 'J'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int opt;
  // "+": options end at the first connection; ":": a missing argument is told apart.
  while ((opt = getopt_long(argc, argv, "+:c:d:n:st:h", kLong, nullptr)) != -1) {
    switch (opt) {
      case 'c': {
        std::string bytes;
        if (!ParseHex(optarg, bytes))
          return Usage(("invalid command bytes '" + std::string(optarg) + "'").c_str());
        // The engine takes a command in one buffer of its text size.
        if (bytes.size() > static_cast<size_t>(QZ_TextBufferSize))
          return Usage(fmt::format("command too long: {} bytes, at most {}", bytes.size(), QZ_TextBufferSize).c_str());
        o.commands.push_back(bytes);
        break;
      }
      case 'd':
        if (!ParseDuration(optarg, o.duration)) return Usage("invalid duration");
        break;
      case 'n':
        if (!ParseCount(optarg, o.count)) return Usage("invalid count");
        break;
      case 'L':
        o.debugDir = optarg;
        break;
      case 'I':
        o.iniFile = optarg;
        break;
      case 'S': {
        long long port = 0;
        const char* end = optarg + std::strlen(optarg);
        const auto r = std::from_chars(optarg, end, port);
        if (r.ec != std::errc() || r.ptr != end || port < 0 || port > 65535) return Usage("invalid server port");
        o.serverPort = static_cast<int>(port);
        break;
      }
      case 'A':
        o.serverAddress = optarg;
        o.serverAddressGiven = true;
        break;
      case 'R':
        o.archiveDir = optarg;
        if (o.archiveDir.empty()) return Usage("--archive needs a folder");
        break;
      case 's':
        o.session = true;
        break;
      case 'F':
        o.fast = true;
        break;
      case 'T':
        if (!ParseDuration(optarg, o.statsPeriod) || o.statsPeriod <= 0) return Usage("invalid --stats period");
        break;
      case 'K': {
        std::string_view rest(optarg);
        o.statsKinds.clear();
        for (;;) {
          const size_t comma = rest.find(',');
          const std::string_view name = rest.substr(0, comma);
          const auto kind = VEL_StabKindFromName(name);
          if (!kind) return Usage(("invalid statistic '" + std::string(name) + "'").c_str());
          o.statsKinds.push_back(*kind);
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        break;
      }
      case 'O':
        o.statsFile = optarg;
        if (o.statsFile.empty()) return Usage("--stats-file needs a file name");
        break;
      case 'l':
        list = true;
        break;
      case 'J':
        o.journal = true;
        break;
      case 't': {
        bool known = false;
        for (const TTextModeName& m : kTextModes)
          if (std::strcmp(optarg, m.name) == 0) {
            o.textMode = m.mode;
            known = true;
          }
        if (!known) return Usage(("invalid text mode '" + std::string(optarg) + "'").c_str());
        textModeGiven = true;
        break;
      }
      case 'h':
        // A reader that is gone (EPIPE) is no error; a failed write is.
        std::signal(SIGPIPE, SIG_IGN);
        if ((std::fputs(kUsage, stdout) < 0 || std::fflush(stdout) != 0) && errno != EPIPE) {
          std::fprintf(stderr, "velmon: write error: %s\n", std::strerror(errno));
          return 1;
        }
        return 0;
      case ':':
        return Usage(("option " + OptionName(argv) + " needs an argument").c_str());
      default:
        return Usage(optopt ? (std::string("invalid option -") + static_cast<char>(optopt)).c_str()
                            : ("invalid option " + std::string(argv[optind - 1])).c_str());
    }
  }
  if (list) {
    if (optind < argc || !o.iniFile.empty()) return Usage("--list takes no connection");
    return RunList();
  }
  if (!o.iniFile.empty()) {
    if (optind < argc) return Usage("--ini takes no connection: the settings file names the sessions");
    if (o.session || textModeGiven || !o.commands.empty() || o.count > 0 || o.statsPeriod > 0)
      return Usage("--ini runs the settings file's sessions: only -d, --debug-log and --journal go with it");
  } else if (optind >= argc) {
    return Usage("no connection given");
  }
  if (argc - optind > kMaxSessions) return Usage("at most 26 connections");  // A..Z
  if (textModeGiven && !o.session) return Usage("--text-mode needs --session");
  if (o.statsPeriod > 0 && !o.session) return Usage("--stats needs --session");
  if ((!o.statsKinds.empty() || !o.statsFile.empty()) && o.statsPeriod <= 0)
    return Usage("--stats-kind and --stats-file need --stats");
  if (o.statsKinds.empty()) o.statsKinds.assign(VEL_StabKinds().begin(), VEL_StabKinds().end());
  if (o.serverPort >= 0 && !o.session) return Usage("--server needs --session");
  if (o.serverAddressGiven && o.serverPort < 0) return Usage("--server-address needs --server");
  if (!o.archiveDir.empty() && o.serverPort < 0) return Usage("--archive needs --server");
  if (o.serverPort > 0 && o.serverPort + (argc - optind) - 1 > 65535) return Usage("invalid server port");
  for (int i = optind; i < argc; ++i) {
    // The engine takes a connection string with its zero byte in one text buffer.
    const size_t n = std::strlen(argv[i]);
    if (n >= static_cast<size_t>(QZ_TextBufferSize))
      return Usage(fmt::format("connection string too long: {} bytes, at most {}", n, QZ_TextBufferSize - 1).c_str());
    o.connections.emplace_back(argv[i]);
  }

  // Before any thread: they all inherit the blocked signals.
  TStopSignals signals(gStop, WakeMainLoop);
  // No files beside the program: what the engine keeps for an exception
  // without a log file of its own goes to standard error.
  LogSetExceptionLogToStdErr(true);
  // Left alive when its writer is stuck beyond recall (see Finish).
  auto* output = new TOutputQueue(STDOUT_FILENO);
  output->SetJournalPrefixes(o.journal);
  Multi_Initialize();
  Multi_SetReplayPaced(!o.fast);
  int status = !o.iniFile.empty() ? RunRecorder(o, *output)
               : o.session        ? RunSessions(o, *output)
                                  : RunSources(o, *output);
  // The sources are closed; what is left is output.
  const bool finished = output->Finish(gStop);
  if (output->WriteError() != 0) status = 1;
  if (finished) delete output;
  return status;
}
