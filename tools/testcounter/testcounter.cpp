// testcounter: a counter at the far end of a pseudo-terminal, so that the
// program's serial line and its USB CDC path can be tried and tested without
// hardware; and the writer of recordings of what a counter sends, for the
// replay tests.

#include <getopt.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "devices/QZ_CounterInterface.h"
#include "testcounter/CdcCounter.h"
#include "testcounter/PtyCounter.h"
#include "testcounter/Recording.h"

namespace {

// Set by SIGINT, SIGTERM and SIGHUP.
std::atomic<bool> gStop{false};

// This is printed to stdout for -h. Errors print only a pointer to --help through Usage.
const char* kUsage =
    "usage: testcounter [options]\n"
    "       testcounter --cdc [options]\n"
    "       testcounter --write FILE [--frames serial|usb] [--seconds N] [settings]\n"
    "\n"
    "Plays a counter at the far end of a pseudo-terminal, to try the program's serial\n"
    "line without hardware. The first line on standard output is the terminal to open\n"
    "(e.g. /dev/pts/7). The counter sends nothing before the start byte 0xBE; then it\n"
    "sends its reports as serial frames, one at a time, each waiting for its\n"
    "acknowledgement (the frame's end byte, 0xBF and 0xBD alternating), and takes a\n"
    "command in place of an acknowledgement, echoing each of its bytes; the command\n"
    "ends with the acknowledgement it stood in for. A command whose first byte has the\n"
    "high bit set (0x80) drops the frames not sent yet; 0x85 0x60 (stop sending) also\n"
    "waits for the next start byte. A program that closes the port is waited for; its\n"
    "next start byte starts the stream anew, with the frame it had not confirmed.\n"
    "\n"
    "With --cdc the terminal speaks as a counter on USB CDC does. Commands come with\n"
    "their length byte in front (01 BE starts, 02 BE <user id - 1> starts as that\n"
    "user). After the start the counter sends its reports as binary frames in CDC\n"
    "blocks (a 32-byte header, then a data area of 64 to 1024 bytes holding the\n"
    "payload at its start position), about one block per measuring step, and takes\n"
    "commands at any time. A command whose first byte has the high bit set, other\n"
    "than 0x85, drops what waits in its transmit buffer and the next block carries\n"
    "flag bit 0; 02 85 60 stops the stream; 03 85 72 <t> resumes it, repeating what\n"
    "came after the time stamp with low byte t behind a 7114 report, 06 85 73 <4-byte\n"
    "address> resumes at that read address. A program that closes the port ends the\n"
    "stream: the counter measures on and resumes when told after the reopen.\n"
    "\n"
    "counter settings (sent as the counter's own commands before it starts):\n"
    "      --channels N       channels transmitted, 1..24 (default 4)\n"
    "      --rate INDEX       measuring interval: 0 = 1 ms, 1 = 2 ms, 2 = 5 ms, 3 = 10 ms,\n"
    "                         4 = 20 ms, 5 = 50 ms, 6 = 100 ms, 7 = 200 ms, 8 = 500 ms,\n"
    "                         9 = 1 s (default), 10 = 2 s, 11 = 5 s, 12 = 10 s\n"
    "      --mode M           0 phase (default), 1 phase average, 2 frequency,\n"
    "                         3 frequency average, 4 phase difference,\n"
    "                         5 phase difference average, 6 raw data\n"
    "      --scrambler S      0 off (default), 1 auto, 2 trim\n"
    "      --seed N           seed of the measurement noise (default 1): the same seed\n"
    "                         and settings give the same reports\n"
    "\n"
    "the line (pseudo-terminal only; S: seconds, decimals allowed):\n"
    "      --cdc              speak as a USB CDC counter (above) instead of the serial\n"
    "                         handshake\n"
    "      --link PATH        also make PATH a symbolic link to the terminal, as\n"
    "                         /dev/serial/by-id/... names a port; removed at exit\n"
    "      --silent-after S   S after the first start byte the counter falls silent:\n"
    "                         the terminal stays open, nothing more is sent, input is\n"
    "                         ignored (0: it never sends anything)\n"
    "      --hang-up-after S  S after the first start byte the terminal is closed and\n"
    "                         the counter exits\n"
    "      --broken-frame N   the Nth frame sent (1: the first) goes out once with a\n"
    "                         wrong checksum; its resend after the refusal is right\n"
    "                         (serial only)\n"
    "      --double-frame N   the Nth frame sent goes out twice with the same end byte\n"
    "                         (serial only)\n"
    "      --interrupt-after S  with --cdc: S after the first start command the\n"
    "                         transfer stalls: no block goes out, the port stays open,\n"
    "                         the counter measures on; the stall ends after\n"
    "                         --interrupt-for, at a start or resume command, or when\n"
    "                         the program closes the port (as it does to recover)\n"
    "      --interrupt-for S  how long the stall lasts (default 1)\n"
    "      --duration S       exit after S\n"
    "  -v, --verbose          handshake events on standard error: start bytes, refusals\n"
    "                         and resends, answers that did not come, bytes let pass,\n"
    "                         command bytes echoed, commands applied or refused; with\n"
    "                         --cdc start, stop, resume and clearing commands, every\n"
    "                         block sent, the stall\n"
    "\n"
    "recordings (no terminal, no waiting):\n"
    "      --write FILE       write the frames the counter sends in --seconds of\n"
    "                         measurement to FILE and print \"<n> frames written to FILE\";\n"
    "                         the same settings and seed give the same file\n"
    "      --frames STYLE     serial: serial frames, end bytes 0xBF and 0xBD alternating\n"
    "                         (the default); usb: binary frames as a USB counter sends\n"
    "      --seconds N        seconds of measurement, a whole number (default 10)\n"
    "\n"
    "  -h, --help             show this text\n"
    "\n"
    "Without --duration the counter runs until SIGINT, SIGTERM or SIGHUP.\n"
    "Exit status: 0 at a normal end (--hang-up-after included), 1 when the terminal,\n"
    "the link or FILE cannot be made or written, 2 on bad usage.\n";

// Exit status 2 means bad usage. Every parsing error returns through here at once, so the first
// bad option ends the run.
int Usage(const std::string& msg) {
  std::fprintf(stderr, "testcounter: %s\nTry 'testcounter --help'.\n", msg.c_str());
  return 2;
}

// Accepts only the whole string as one number in [low, high]. Trailing characters, an empty string
// and out-of-range values are refused; from_chars also refuses a leading '+' or whitespace. With
// uint8_t, from_chars reads digits as an integer, and "300" fails as out of range.
template <typename T>
bool ParseNumber(const char* s, T low, T high, T& out) {
  const char* end = s + std::strlen(s);
  T v{};
  const auto r = std::from_chars(s, end, v);
  // For doubles, "nan" passes every comparison here because each one is false. That is why
  // ParseSeconds checks isfinite as well. "inf" is already refused as greater than 1e8.
  if (r.ec != std::errc() || r.ptr != end || *s == '\0' || v < low || v > high) return false;
  out = v;
  return true;
}

// Seconds, not negative, at most a few years (so that a time point cannot overflow).
bool ParseSeconds(const char* s, std::optional<double>& out) {
  // The upper limit of 1e8 seconds is about three years.
  double v = 0;
  if (!ParseNumber(s, 0.0, 1e8, v) || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// Only an atomic store is done here, which is allowed in a handler. The counter notices the flag
// after its ppoll returns.
void OnStopSignal(int) { gStop.store(true); }

// Opens the terminal, prints its name and plays the counter: the exit status.
template <typename TCounter>
int RunCounter(TCounter& counter, const sigset_t& waitMask) {
  std::string error;
  if (!counter.Open(error)) {
    std::fprintf(stderr, "testcounter: %s\n", error.c_str());
    return 1;
  }
  // The slave path is the first line on stdout. It is flushed at once because stdout may be a
  // pipe, and the reader needs the name before any frame can flow.
  std::printf("%s\n", counter.SlavePath().c_str());
  std::fflush(stdout);
  if (!counter.Run(gStop, waitMask, error)) {
    std::fprintf(stderr, "testcounter: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

// Long-option codes start at 256, above any character. They cannot collide with 'v', 'h', ':' or
// '?' returned by getopt_long.
enum TOptionId : int {
  oChannels = 256,
  oRate,
  oMode,
  oScrambler,
  oSeed,
  oLink,
  oSilentAfter,
  oHangUpAfter,
  oBrokenFrame,
  oDoubleFrame,
  oCdc,
  oInterruptAfter,
  oInterruptFor,
  oDuration,
  oWrite,
  oFrames,
  oSeconds,
};

}  // namespace

int main(int argc, char** argv) {
  TPtyCounterOptions o;
  TCounterSettings& settings = o.Settings;
  std::string writeFile;
  TQZ_FrameStyle style = TQZ_FrameStyle::Serial;
  uint64_t seconds = 10;
  // lineOption keeps the name of the last terminal-only option seen, so that --write can reject it
  // by name. recordingOption does the same for --frames and --seconds without --write.
  const char* lineOption = nullptr;  // the last option that only the terminal takes
  const char* recordingOption = nullptr;
  bool cdc = false;
  bool brokenFrame = false;
  // This is kept apart from o.InterruptFor, which already defaults to 1.0. Only an unset optional
  // shows that --interrupt-for was never given.
  std::optional<double> interruptFor;

  static const option kLong[] = {{"channels", required_argument, nullptr, oChannels},
                                 {"rate", required_argument, nullptr, oRate},
                                 {"mode", required_argument, nullptr, oMode},
                                 {"scrambler", required_argument, nullptr, oScrambler},
                                 {"seed", required_argument, nullptr, oSeed},
                                 {"link", required_argument, nullptr, oLink},
                                 {"silent-after", required_argument, nullptr, oSilentAfter},
                                 {"hang-up-after", required_argument, nullptr, oHangUpAfter},
                                 {"broken-frame", required_argument, nullptr, oBrokenFrame},
                                 {"double-frame", required_argument, nullptr, oDoubleFrame},
                                 {"cdc", no_argument, nullptr, oCdc},
                                 {"interrupt-after", required_argument, nullptr, oInterruptAfter},
                                 {"interrupt-for", required_argument, nullptr, oInterruptFor},
                                 {"duration", required_argument, nullptr, oDuration},
                                 {"verbose", no_argument, nullptr, 'v'},
                                 {"write", required_argument, nullptr, oWrite},
                                 {"frames", required_argument, nullptr, oFrames},
                                 {"seconds", required_argument, nullptr, oSeconds},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  // With opterr at 0, getopt_long prints nothing itself, and every error goes through Usage.
  opterr = 0;
  int opt;
  // getopt_long sets index only for long options. It is reset after each use so that a later -v or
  // -h does not inherit the previous option's name.
  int index = -1;
  // The leading ':' makes a missing argument return ':' rather than '?', so the two errors get
  // different messages.
  while ((opt = getopt_long(argc, argv, ":vh", kLong, &index)) != -1) {
    const char* name = index >= 0 ? kLong[index].name : nullptr;
    index = -1;
    switch (opt) {
      case oChannels: {
        int n = 0;
        if (!ParseNumber(optarg, 1, TQZ_ReportGenerator::kMaxChannels, n)) return Usage("--channels: 1 to 24");
        settings.Channels = n;
        break;
      }
      case oRate: {
        uint8_t r = 0;
        if (!ParseNumber<uint8_t>(optarg, 0, TQZ_ReportGenerator::kMaxRate, r)) return Usage("--rate: 0 to 12");
        settings.Rate = r;
        break;
      }
      case oMode: {
        uint8_t m = 0;
        if (!ParseNumber<uint8_t>(optarg, 0, QZ_MaxMode, m)) return Usage("--mode: 0 to 6");
        settings.Mode = m;
        break;
      }
      case oScrambler: {
        uint8_t s = 0;
        if (!ParseNumber<uint8_t>(optarg, 0, 2, s)) return Usage("--scrambler: 0, 1 or 2");
        settings.Scrambler = s;
        break;
      }
      case oSeed:
        // The seed is parsed straight into settings, and 0 is a valid seed.
        if (!ParseNumber<uint32_t>(optarg, 0, UINT32_MAX, settings.Seed))
          return Usage("--seed: 0 to 4294967295");
        break;
      case oLink:
        // An empty path is refused here, because an empty Link means no link.
        if (*optarg == '\0') return Usage("--link needs a path");
        o.Link = optarg;
        lineOption = name;
        break;
      case oSilentAfter:
        if (!ParseSeconds(optarg, o.SilentAfter)) return Usage("--silent-after: seconds");
        lineOption = name;
        break;
      case oHangUpAfter:
        if (!ParseSeconds(optarg, o.HangUpAfter)) return Usage("--hang-up-after: seconds");
        lineOption = name;
        break;
      case oBrokenFrame:
        // The lower bound is 1, because 0 in the options means no broken frame.
        if (!ParseNumber<uint64_t>(optarg, 1, UINT64_MAX, o.BrokenFrame))
          return Usage("--broken-frame: 1 or more");
        brokenFrame = true;
        lineOption = name;
        break;
      case oDoubleFrame:
        if (!ParseNumber<uint64_t>(optarg, 1, UINT64_MAX, o.DoubleFrame))
          return Usage("--double-frame: 1 or more");
        // --double-frame sets the same flag, so the single check against --cdc covers both
        // options.
        brokenFrame = true;
        lineOption = name;
        break;
      case oCdc:
        cdc = true;
        lineOption = name;
        break;
      case oInterruptAfter:
        if (!ParseSeconds(optarg, o.InterruptAfter)) return Usage("--interrupt-after: seconds");
        lineOption = name;
        break;
      case oInterruptFor:
        if (!ParseSeconds(optarg, interruptFor)) return Usage("--interrupt-for: seconds");
        lineOption = name;
        break;
      case oDuration:
        if (!ParseSeconds(optarg, o.Duration)) return Usage("--duration: seconds");
        lineOption = name;
        break;
      case 'v':
        o.Verbose = true;
        // -v comes as a short option with a null name, so its name is given here literally.
        lineOption = "verbose";
        break;
      case oWrite:
        if (*optarg == '\0') return Usage("--write needs a file");
        writeFile = optarg;
        break;
      case oFrames:
        if (std::strcmp(optarg, "serial") == 0)
          style = TQZ_FrameStyle::Serial;
        else if (std::strcmp(optarg, "usb") == 0)
          style = TQZ_FrameStyle::Binary;
        else
          return Usage("--frames: serial or usb");
        recordingOption = name;
        break;
      case oSeconds:
        // --seconds 0 is accepted: no steps run, and the output is "0 frames written to FILE".
        if (!ParseNumber<uint64_t>(optarg, 0, 100000000, seconds))
          return Usage("--seconds: a whole number of seconds");
        recordingOption = name;
        break;
      case 'h':
        // With SIGPIPE ignored, a closed stdout makes fflush fail and gives exit status 1 instead
        // of killing the process.
        std::signal(SIGPIPE, SIG_IGN);
        std::fputs(kUsage, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
      case ':':
        // After a missing argument, optind has moved past the option, so argv[optind - 1] is the
        // word that needed one.
        return Usage(std::string("option ") + argv[optind - 1] + " needs an argument");
      default:
        return Usage(std::string("invalid option ") + argv[optind - 1]);
    }
  }
  // getopt_long moves plain arguments to the end by default, so any leftover argument, wherever it
  // stood, is rejected here.
  if (optind < argc) return Usage(std::string("unexpected argument ") + argv[optind]);

  // --write leads to the recording and never opens a terminal, so every terminal-only option is
  // refused alongside it.
  if (!writeFile.empty()) {
    if (lineOption) return Usage(std::string("--") + lineOption + " is for the terminal, not for --write");
    uint64_t frames = 0;
    std::string error;
    if (!WriteRecording(writeFile, style, seconds, settings, frames, error)) {
      std::fprintf(stderr, "testcounter: %s\n", error.c_str());
      return 1;
    }
    std::printf("%llu frames written to %s\n", static_cast<unsigned long long>(frames), writeFile.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // From here on, a terminal will be played, so the recording options make no sense.
  if (recordingOption) return Usage(std::string("--") + recordingOption + " needs --write");
  if (cdc && brokenFrame) return Usage("--broken-frame and --double-frame are for the serial handshake, not for --cdc");
  if (!cdc && o.InterruptAfter) return Usage("--interrupt-after needs --cdc");
  if (interruptFor && !o.InterruptAfter) return Usage("--interrupt-for needs --interrupt-after");
  // Without --interrupt-for, the default of 1.0 in the options stays.
  if (interruptFor) o.InterruptFor = *interruptFor;

  // The stop signals come in only while the counter waits (ppoll with waitMask),
  // so a stop is never missed between a look at the flag and the wait.
  sigset_t stopSet;
  // sigprocmask stores the mask in force before the block into waitMask. Taking the stop signals
  // out of waitMask then gives the old mask with exactly those signals let in.
  sigset_t waitMask;
  sigemptyset(&stopSet);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSet, sig);
  // The stop signals are blocked before the handlers are installed and before any wait. A signal
  // sent early stays pending and is delivered at the first ppoll.
  sigprocmask(SIG_BLOCK, &stopSet, &waitMask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&waitMask, sig);
  // With sa_flags at 0 there is no SA_RESTART, so the handler breaks ppoll with EINTR and the
  // counter looks at gStop straight away.
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  // Whoever reads our first line may close the pipe afterwards.
  std::signal(SIGPIPE, SIG_IGN);

  // Both counters take the same options struct. Its fields for the serial handshake only were
  // refused above for --cdc.
  if (cdc) {
    TCdcCounter counter(std::move(o));
    return RunCounter(counter, waitMask);
  }
  TPtyCounter counter(std::move(o));
  return RunCounter(counter, waitMask);
}
