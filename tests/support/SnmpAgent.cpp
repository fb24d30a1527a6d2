/*
 * Runs snmpd as a child process for tests, answering the thermometer's subtree from files in a
 * temporary folder. Start picks a port, Launch writes the configuration and forks snmpd in its own
 * process group, and WaitReady probes it with real SNMP gets until it answers. The Set*, Remove
 * and SetDelay calls change the variables by rewriting files, so they work while the agent runs.
 * Stop must run before the folder goes: the destructor calls it, and Start calls it first.
 */
#include "support/SnmpAgent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace vel_test {

namespace {

// Answers snmpd's pass_persist questions from one file per variable in $1.
constexpr const char* kScript = R"sh(dir="$1"
while read -r cmd; do
  case "$cmd" in
    PING) echo PONG ;;
    get)
      read -r oid
      if [ -f "$dir/delay" ]; then read -r d < "$dir/delay"; sleep "$d"; fi
      f="$dir/${oid#.}"
      if [ -f "$f" ]; then
        read -r v < "$f"
        t=integer
        if [ -f "$f.type" ]; then read -r t < "$f.type"; fi
        printf '%s\n%s\n%s\n' "$oid" "$t" "$v"
      else
        echo NONE
      fi ;;
    getnext) read -r oid; echo NONE ;;
    set) read -r oid; read -r v; echo not-writable ;;
    *) echo NONE ;;
  esac
done
)sh";

// Used both as the read-only view and as the pass_persist registration. The script names each
// variable's file by the OID it receives, minus the leading dot.
constexpr const char* kSubtree = ".1.3.6.1.4.1.38783.3";

// The port is released again before snmpd binds it. A bind failure in Launch shows up as the child
// ending, and Start then tries again.
uint16_t FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// One get of the temperature unit: true when the agent replied at all.
bool Probe(uint16_t port, const std::string& community) {
  // Keeps the probing client from reading any user or system snmp configuration.
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_session setup;
  snmp_sess_init(&setup);
  std::string peer = "udp:127.0.0.1:" + std::to_string(port);
  // A copy, because the session takes a non-const community buffer.
  std::string name = community;
  setup.version = SNMP_VERSION_2c;
  setup.peername = peer.data();
  setup.community = reinterpret_cast<u_char*>(name.data());
  setup.community_len = name.size();
  // In microseconds: 0.2 s with no retry. This also paces the loop in WaitReady, which does not
  // sleep.
  setup.timeout = 200000;
  setup.retries = 0;
  void* session = snmp_sess_open(&setup);
  if (!session) return false;
  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
  const oid unit[] = {1, 3, 6, 1, 4, 1, 38783, 3, 15, 0};
  snmp_add_null_var(pdu, unit, sizeof unit / sizeof unit[0]);
  netsnmp_pdu* reply = nullptr;
  const int status = snmp_sess_synch_response(session, pdu, &reply);
  if (reply) snmp_free_pdu(reply);
  snmp_sess_close(session);
  return status == STAT_SUCCESS;
}

// Whether the process has ended, leaving it to be reaped (its id stays taken).
bool Ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

bool TSnmpAgent::Available() { return ::access(kProgram, X_OK) == 0; }

TSnmpAgent::TSnmpAgent() {
  std::filesystem::create_directories(FDir.Path() / "values");
  std::filesystem::create_directories(FDir.Path() / "persist");
  WriteFile("answer.sh", kScript);
}

TSnmpAgent::~TSnmpAgent() { Stop(); }

std::string TSnmpAgent::Address() const { return "127.0.0.1:" + std::to_string(FPort); }

bool TSnmpAgent::Start(const std::string& community) {
  Stop();
  // Only the first start chooses ports. After that, all five attempts reuse the one port, so a
  // test can see the agent come back at the same address.
  const bool keepPort = FPort != 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!keepPort) FPort = FreeUdpPort();
    if (Launch(community) && WaitReady(community)) return true;
    Stop();
  }
  return false;
}

bool TSnmpAgent::Launch(const std::string& community) {
  const std::string dir = FDir.path;
  WriteFile("snmpd.conf", "rocommunity " + community + " 127.0.0.1 " + kSubtree + "\npass_persist " + kSubtree +
                              " /bin/sh " + dir + "/answer.sh " + dir + "/values\n");
  // -f keeps snmpd in the foreground, so FPid is snmpd itself and not a daemonized grandchild. -C
  // with -c makes it read only this configuration, and -I -smux leaves out the smux module.
  const std::vector<std::string> args{kProgram, "-f",  "-Lf", dir + "/snmpd.log", "-C",     "-c",
                                      dir + "/snmpd.conf", "-I", "-smux",          "udp:127.0.0.1:" + std::to_string(FPort)};
  const std::vector<std::string> env{"MIBS=", "SNMP_PERSISTENT_DIR=" + dir + "/persist", "SNMPCONFPATH=" + dir,
                                     "PATH=/usr/bin:/bin"};
  // Built before fork, so the child only makes system calls before execve.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // A group of its own, so that stopping reaches the script and its sleep too.
    ::setpgid(0, 0);
    // The agent's own output goes to its log file. The standard descriptors are pointed at
    // /dev/null so the test's output stays clean.
    const int nul = ::open("/dev/null", O_RDWR);
    ::dup2(nul, 0);
    ::dup2(nul, 1);
    ::dup2(nul, 2);
    ::execve(kProgram, argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  FPid = pid;
  return true;
}

bool TSnmpAgent::WaitReady(const std::string& community) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    // A failed execve ends here too, through the child's exit status of 127.
    if (Ended(FPid)) return false;  // e.g. the port was taken after all
    if (Probe(FPort, community)) return true;
  }
  return false;
}

void TSnmpAgent::Stop() {
  if (FPid <= 0) return;
  ::kill(-FPid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!Ended(FPid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Whatever is left of the group (the agent itself after 2 s, the script, a
  // sleep of a delayed answer); the agent's id is not reaped yet, so the group is ours.
  ::kill(-FPid, SIGKILL);
  // Reaps the agent only now, after the group kill, so its id could not be reused in between.
  // Setting FPid to -1 makes a second Stop do nothing and Running return false.
  int status = 0;
  ::waitpid(FPid, &status, 0);
  FPid = -1;
}

void TSnmpAgent::WriteFile(const std::string& name, const std::string& text) {
  // Written beside and renamed, so the script never reads half a file.
  const std::filesystem::path target = FDir.Path() / name;
  const std::filesystem::path temp = target.string() + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(temp, target);
}

void TSnmpAgent::SetValue(const std::string& oid, long value) {
  WriteFile("values/" + oid, std::to_string(value) + "\n");
}

void TSnmpAgent::SetType(const std::string& oid, const std::string& type) {
  WriteFile("values/" + oid + ".type", type + "\n");
}

void TSnmpAgent::Remove(const std::string& oid) {
  std::error_code ec;
  // The error code makes a missing file harmless, so removing an unset variable is allowed.
  std::filesystem::remove(FDir.Path() / "values" / oid, ec);
  std::filesystem::remove(FDir.Path() / "values" / (oid + ".type"), ec);
}

void TSnmpAgent::SetDelay(int seconds) {
  // Zero or negative removes the file, and the script then answers without sleeping.
  if (seconds > 0) {
    WriteFile("values/delay", std::to_string(seconds) + "\n");
  } else {
    std::error_code ec;
    std::filesystem::remove(FDir.Path() / "values" / "delay", ec);
  }
}

std::string TSnmpAgent::Log() const {
  std::ifstream in(FDir.Path() / "snmpd.log", std::ios::binary);
  std::ostringstream text;
  // An empty string when snmpd has not written a log yet.
  text << in.rdbuf();
  return text.str();
}

}  // namespace vel_test
