#pragma once
// A real snmpd on 127.0.0.1 at a free high port, answering as the SNMP
// thermometer: its subtree .1.3.6.1.4.1.38783.3 goes to a pass_persist shell
// script that answers each get from one file per variable (the integer, and
// optionally "<oid>.type" with another type). A variable without a file is
// "no such instance". The agent reads only its own configuration, loads no
// MIBs, keeps its files in a temporary folder, and is stopped (SIGTERM, then
// SIGKILL after 2 s, with the script and anything it started) when the
// object goes.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "support/TempDir.h"

namespace vel_test {

class TSnmpAgent {
 public:
  static constexpr const char* kProgram = "/usr/sbin/snmpd";
  static bool Available();

  TSnmpAgent();
  ~TSnmpAgent();
  TSnmpAgent(const TSnmpAgent&) = delete;
  TSnmpAgent& operator=(const TSnmpAgent&) = delete;

  // Starts the agent answering `community` and waits until it answers a get
  // (10 s at most). The first start picks a free port; later starts use the
  // same one, so the agent "returns" where it was. False when it never answered.
  bool Start(const std::string& community = "meadow");
  void Stop();
  bool Running() const { return FPid > 0; }

  uint16_t Port() const { return FPort; }
  // "127.0.0.1:<port>", as the device takes it.
  std::string Address() const;

  // oid without the leading dot, e.g. "1.3.6.1.4.1.38783.3.9.0".
  void SetValue(const std::string& oid, long value);
  void SetType(const std::string& oid, const std::string& type);
  void Remove(const std::string& oid);
  // The script sleeps this long before each answer; 0: not at all.
  void SetDelay(int seconds);

  // The agent's own log.
  std::string Log() const;

 private:
  bool Launch(const std::string& community);
  bool WaitReady(const std::string& community);
  void WriteFile(const std::string& name, const std::string& text);

  TTempDir FDir{"vel_snmpd"};
  pid_t FPid = -1;
  uint16_t FPort = 0;
};

}  // namespace vel_test
