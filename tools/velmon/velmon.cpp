// velmon: the headless monitor. Opens each connection string as a source of
// the engine and prints every report line as it arrives; or, with --session,
// runs each as a counter session and prints what a user would watch: the
// values of every measurement and the session's messages.

#include <getopt.h>
#include <signal.h>
#include <time.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/QZ_ZMTQ_Routinen.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"
#include "sessions/App_SessionLinks.h"
#include "sessions/App_UiDispatcher.h"
#include "sessions/VEL_DataManagement.h"
#include "sessions/VEL_Sessions.h"

namespace {

std::atomic<bool> gStop{false};

void OnSignal(int) { gStop.store(true); }

const char* kUsage =
    "usage: velmon [options] CONNECTION...\n"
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
    "      --debug-log DIR      write each source's diagnostic log into DIR (in session\n"
    "                           mode also the sessions' own, velmon.txt)\n"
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
    "Without -d or -n velmon runs until Ctrl-C or SIGTERM; either closes every source.\n"
    "Exit status: 0 at a normal end, 1 when a connection cannot be opened, 2 on bad usage.\n";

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

bool ParseNumber(const char* s, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(s, &end);
  return errno == 0 && end != s && *end == '\0' && std::isfinite(out) && out >= 0;
}

// One source of the bare mode, read by a thread of its own so that a source
// waiting for data never holds up the lines of another.
struct Source {
  int id = -1;
  char letter = 'A';
  std::atomic<long> lines{0};
  std::atomic<bool> done{false};
  std::thread reader;
};

// Reads one source until stopped or `count` lines are shown; prints each line whole.
void ReadSource(Source& s, bool prefix, double count, std::mutex& doneLock,
                std::condition_variable& doneSignal) {
  char buf[QZ_TextBufferSize];
  std::string line;
  while (!gStop.load() && !(count > 0 && s.lines.load() >= count)) {
    const int status = Multi_GetReport(s.id, buf, sizeof buf);
    if (buf[0] == '\0') {
      // Nothing within the read's wait (or a closed port answering at once):
      // a short nap keeps an idle source off the CPU.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (status != QZ_StatusOk && status != QZ_StatusTextCut) {
      std::fprintf(stderr, "%c: status %d: %s\n", s.letter, status, buf);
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
    std::fwrite(line.data(), 1, line.size(), stdout);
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

// One line to standard output. Report threads and the main thread all write;
// one fwrite per line keeps lines whole.
void PutLine(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stdout); }

// What the report thread of one session prints; the main thread reads the count.
struct TSessionOut {
  char letter = 'A';
  long limit = -1;  // measurement lines to print, -1 for no limit
  int textMode = kTextModeAuto;
  std::array<bool, QZ_MaxChannels + 1> enabled{};
  std::atomic<long> lines{0};
  // A reconnect may overlap the ending thread with the new one for a moment.
  std::mutex lock;
  uint32_t lastHeader = 0x10000;
  int shownMode = -1;   // text mode of the values, -1: none
  std::string caption;  // as last printed
  std::string buffer;
  std::vector<std::string> values;
};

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
      PutLine(fmt::format("{} columns: {}\n", out.letter, caption));
    }
  }
  std::string& b = out.buffer;
  b.clear();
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
  const int n = out.shownMode >= 0 ? dm.GetTextModeStrings(out.shownMode, out.values) : dm.ChannelCount();
  for (int k = 1; k <= n && k <= QZ_MaxChannels; ++k) {
    if (!out.enabled[static_cast<size_t>(k)]) continue;
    b += ' ';
    const std::string_view t =
        out.shownMode >= 0 ? Trim(out.values[static_cast<size_t>(k - 1)]) : std::string_view();
    if (t.empty())
      b += '-';
    else
      b += t;
  }
  b += '\n';
  PutLine(b);
  if (out.lines.fetch_add(1) + 1 == out.limit) ui.PostToUiThread([] {});  // wakes the main loop
}

// The main window of velmon: every message becomes a line.
class TPrintingHost : public TSessionHost {
 public:
  void AddError(int sIndex, const std::string& text) override { Print(sIndex, "error", text); }
  void AddWarning(int sIndex, const std::string& text) override { Print(sIndex, "warning", text); }
  void AddInfo(int sIndex, const std::string& text) override { Print(sIndex, "info", text); }

 private:
  static void Print(int sIndex, const char* kind, const std::string& text) {
    PutLine(fmt::format("{} {}: {}\n", static_cast<char>('A' + sIndex), kind,
                        ReplaceLineBreaks(text, ' ')));
  }
};

std::string HexText(const std::string& bytes) {
  std::string s;
  for (char c : bytes) s += fmt::format("{:02X}", static_cast<unsigned char>(c));
  return s;
}

int RunSessions(const std::vector<std::string>& connections, const std::vector<std::string>& commands,
                double duration, double count, const std::string& debugDir, int textMode) {
  // Plenty of room: at 1 ms a session writes some hundred kilobytes a second.
  // (The C library takes the size only together with a buffer of the caller's.)
  static char outBuffer[1 << 16];
  if (!isatty(fileno(stdout))) std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
  TQueuedUiDispatcher ui;  // this thread is the UI thread
  TPrintingHost host;
  const int logId = LogNewId();
  if (!debugDir.empty()) {
    // Every line of a 1 ms session is logged: new files of bounded size, not one without end.
    LogSetLimit(logId, logCreateNew, 0);
    LogSetFileName(logId, debugDir + "/velmon.txt");
  }

  std::vector<std::unique_ptr<TSessionOut>> outs;
  std::vector<std::unique_ptr<TQZSessionItem>> sessions;
  auto closeAll = [&] {
    for (auto& s : sessions) s->CloseDevice();
    std::fflush(stdout);
    sessions.clear();
  };
  for (size_t i = 0; i < connections.size(); ++i) {
    auto out = std::make_unique<TSessionOut>();
    out->letter = static_cast<char>('A' + i);
    out->limit = count > 0 ? static_cast<long>(count) : -1;
    out->textMode = textMode;
    auto s = std::make_unique<TQZSessionItem>(logId, static_cast<int>(i), ui, &host);
    for (int k = 1; k <= QZ_MaxChannels; ++k) out->enabled[static_cast<size_t>(k)] = s->ChannelData().GetChannelEnabled(k);
    s->SetOpenParams(connections[i], -1, "", clAqua);
    if (!debugDir.empty()) {
      const std::string error = s->SetDebugPath(debugDir);
      if (!error.empty()) {
        std::fprintf(stderr, "velmon: %s\n", error.c_str());
        closeAll();
        return 1;
      }
      const std::string debugError = s->Debug(true);
      if (!debugError.empty()) std::fprintf(stderr, "velmon: %s\n", debugError.c_str());
    }
    TSessionOut* o = out.get();
    s->SetOnMeasurement([o, &ui](int, const TVEL_DataManagement& dm) { PrintMeasurement(*o, dm, ui); });
    const std::string error = s->OpenDevice();
    if (!error.empty()) {
      std::fflush(stdout);
      std::fprintf(stderr, "velmon: %s: %s\n", connections[i].c_str(), error.c_str());
      closeAll();
      return 1;
    }
    outs.push_back(std::move(out));
    sessions.push_back(std::move(s));
  }

  for (const std::string& c : commands)
    for (auto& s : sessions) s->SetCommand(c, HexText(c));

  const auto start = std::chrono::steady_clock::now();
  while (!gStop.load()) {
    if (duration >= 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= duration)
      break;
    bool allDone = count > 0, anyRunning = false;
    for (size_t i = 0; i < sessions.size(); ++i) {
      const bool done = count > 0 && outs[i]->lines.load() >= outs[i]->limit;
      // A session that has shown its lines stops, so that nothing more of it appears.
      if (done && sessions[i]->IsRunning()) sessions[i]->CloseDevice();
      if (!done) allDone = false;
      if (sessions[i]->IsRunning()) anyRunning = true;
    }
    if (allDone || !anyRunning) break;
    ui.ServePendingCalls(std::chrono::milliseconds(50));
    std::fflush(stdout);
  }
  closeAll();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> commands;
  double duration = -1, count = -1;
  std::string debugDir;
  bool sessionMode = false;
  int textMode = kTextModeAuto;
  bool textModeGiven = false;

  static const option kLong[] = {{"command", required_argument, nullptr, 'c'},
                                 {"duration", required_argument, nullptr, 'd'},
                                 {"count", required_argument, nullptr, 'n'},
                                 {"debug-log", required_argument, nullptr, 'L'},
                                 {"session", no_argument, nullptr, 's'},
                                 {"text-mode", required_argument, nullptr, 't'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, "+c:d:n:st:h", kLong, nullptr)) != -1) {
    switch (opt) {
      case 'c': {
        std::string bytes;
        if (!ParseHex(optarg, bytes))
          return Usage(("invalid command bytes '" + std::string(optarg) + "'").c_str());
        commands.push_back(bytes);
        break;
      }
      case 'd':
        if (!ParseNumber(optarg, duration)) return Usage("invalid duration");
        break;
      case 'n':
        if (!ParseNumber(optarg, count) || count < 1 || count > 1e15) return Usage("invalid count");
        break;
      case 'L':
        debugDir = optarg;
        break;
      case 's':
        sessionMode = true;
        break;
      case 't': {
        bool known = false;
        for (const TTextModeName& m : kTextModes)
          if (std::strcmp(optarg, m.name) == 0) {
            textMode = m.mode;
            known = true;
          }
        if (!known) return Usage(("invalid text mode '" + std::string(optarg) + "'").c_str());
        textModeGiven = true;
        break;
      }
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      default:
        return Usage(optopt ? (std::string("invalid option -") + static_cast<char>(optopt)).c_str()
                            : ("invalid option " + std::string(argv[optind - 1])).c_str());
    }
  }
  if (optind >= argc) return Usage("no connection given");
  if (argc - optind > 26) return Usage("at most 26 connections");
  if (textModeGiven && !sessionMode) return Usage("--text-mode needs --session");

  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);

  if (sessionMode) {
    Multi_Initialize();
    return RunSessions(std::vector<std::string>(argv + optind, argv + argc), commands, duration, count,
                       debugDir, textMode);
  }

  Multi_Initialize();
  std::vector<std::unique_ptr<Source>> sources;
  for (int i = optind; i < argc; ++i) {
    auto src = std::make_unique<Source>();
    Source& s = *src;
    s.id = Multi_AddSource();
    s.letter = static_cast<char>('A' + sources.size());
    char buf[QZ_TextBufferSize];
    if (!debugDir.empty()) {
      if (Multi_SetOutputPath(s.id, debugDir.c_str(), buf, sizeof buf) != QZ_StatusOk) {
        std::fprintf(stderr, "velmon: %s\n", buf);
        return 1;
      }
      const std::string tag(1, s.letter);
      Multi_SetDebugLog(s.id, true, tag.c_str(), buf, sizeof buf);
      if (buf[0]) std::fprintf(stderr, "velmon: %s\n", buf);
    }
    std::snprintf(buf, sizeof buf, "%s", argv[i]);
    if (Multi_OpenConnection(s.id, buf, sizeof buf, true) != QZ_StatusOk) {
      std::fprintf(stderr, "velmon: %s: %s\n", argv[i], buf);
      for (const auto& o : sources) Multi_CloseConnection(o->id);
      return 1;
    }
    sources.push_back(std::move(src));
  }

  for (const std::string& c : commands)
    for (const auto& s : sources) {
      char buf[QZ_TextBufferSize];
      std::memcpy(buf, c.data(), c.size());
      if (Multi_SendCommand(s->id, buf, static_cast<int>(c.size()), sizeof buf) != QZ_StatusOk)
        std::fprintf(stderr, "%c: %s\n", s->letter, buf);
    }

  const bool prefix = sources.size() > 1;
  static char outBuffer[1 << 16];
  if (!isatty(fileno(stdout))) std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
  std::mutex doneLock;
  std::condition_variable doneSignal;
  for (auto& s : sources)
    s->reader = std::thread(ReadSource, std::ref(*s), prefix, count, std::ref(doneLock),
                            std::ref(doneSignal));
  const auto start = std::chrono::steady_clock::now();
  {
    std::unique_lock<std::mutex> g(doneLock);
    auto allDone = [&] {
      return std::all_of(sources.begin(), sources.end(), [](const auto& s) { return s->done.load(); });
    };
    while (!gStop.load() && !allDone()) {
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (duration >= 0 && elapsed >= duration) break;
      // Lines reach a file or pipe at least every 100 ms.
      auto wait = std::chrono::milliseconds(100);
      const double leftMs = (duration - elapsed) * 1000;
      if (duration >= 0 && leftMs < 100) wait = std::chrono::milliseconds(static_cast<long>(leftMs) + 1);
      doneSignal.wait_for(g, wait);
      g.unlock();
      std::fflush(stdout);
      g.lock();
    }
  }
  gStop.store(true);
  for (auto& s : sources) s->reader.join();
  std::fflush(stdout);
  for (const auto& s : sources) Multi_CloseConnection(s->id);
  return 0;
}
