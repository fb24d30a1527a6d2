// velmon: the headless monitor. Opens each connection string as a source of
// the engine and prints every report line as it arrives.

#include <getopt.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/QZ_ZMTQ_Routinen.h"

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
    "  -n, --count COUNT        stop after COUNT report lines per source\n"
    "      --debug-log DIR      write each source's diagnostic log into DIR\n"
    "  -h, --help               show this text\n"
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
  return errno == 0 && end != s && *end == '\0' && out >= 0;
}

struct Source {
  int id = -1;
  char letter = 'A';
  long lines = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> commands;
  double duration = -1, count = -1;
  std::string debugDir;

  static const option kLong[] = {{"command", required_argument, nullptr, 'c'},
                                 {"duration", required_argument, nullptr, 'd'},
                                 {"count", required_argument, nullptr, 'n'},
                                 {"debug-log", required_argument, nullptr, 'L'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, "+c:d:n:h", kLong, nullptr)) != -1) {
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
        if (!ParseNumber(optarg, count) || count < 1) return Usage("invalid count");
        break;
      case 'L':
        debugDir = optarg;
        break;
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

  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);

  Multi_Initialize();
  std::vector<Source> sources;
  for (int i = optind; i < argc; ++i) {
    Source s;
    s.id = Multi_AddSource();
    s.letter = static_cast<char>('A' + sources.size());
    char buf[QZ_TextBufferSize];
    if (!debugDir.empty()) {
      if (Multi_SetOutputPath(s.id, debugDir.c_str(), buf) != QZ_StatusOk) {
        std::fprintf(stderr, "velmon: %s\n", buf);
        return 1;
      }
      const std::string tag(1, s.letter);
      Multi_SetDebugLog(s.id, true, tag.c_str(), buf);
      if (buf[0]) std::fprintf(stderr, "velmon: %s\n", buf);
    }
    std::snprintf(buf, sizeof buf, "%s", argv[i]);
    if (Multi_OpenConnection(s.id, buf, true) != QZ_StatusOk) {
      std::fprintf(stderr, "velmon: %s: %s\n", argv[i], buf);
      for (const Source& o : sources) Multi_CloseConnection(o.id);
      return 1;
    }
    sources.push_back(s);
  }

  for (const std::string& c : commands)
    for (const Source& s : sources) {
      char buf[QZ_TextBufferSize];
      std::memcpy(buf, c.data(), c.size());
      if (Multi_SendCommand(s.id, buf, static_cast<int>(c.size())) != QZ_StatusOk)
        std::fprintf(stderr, "%c: %s\n", s.letter, buf);
    }

  const bool prefix = sources.size() > 1;
  const auto start = std::chrono::steady_clock::now();
  char buf[QZ_TextBufferSize];
  while (!gStop.load()) {
    if (duration >= 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= duration)
      break;
    bool any = false, allDone = count > 0;
    for (Source& s : sources) {
      if (count > 0 && s.lines >= count) continue;
      allDone = false;
      const int status = Multi_GetReport(s.id, buf);
      if (buf[0] == '\0') continue;
      any = true;
      if (status == QZ_StatusOk || status == QZ_StatusTextCut) {
        ++s.lines;
        if (prefix)
          std::printf("%c %s\n", s.letter, buf);
        else
          std::printf("%s\n", buf);
      } else {
        std::fprintf(stderr, "%c: status %d: %s\n", s.letter, status, buf);
      }
    }
    if (count > 0 && allDone) break;
    if (!any) {
      std::fflush(stdout);
      // Nothing waiting anywhere: a short nap keeps an idle monitor off the CPU.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::fflush(stdout);
  for (const Source& s : sources) Multi_CloseConnection(s.id);
  return 0;
}
