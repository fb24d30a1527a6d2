#pragma once
// The thermometer/hygrometer/voltmeter TCW122B-CM, read over SNMP v2c: one
// GetRequest per poll for temperature, humidity and two voltages, each an
// integer in tenths. The instrument keeps no connection: "open" means the
// address is known and the instrument's temperature unit has been asked for.
//
// Threads: OpenConnection, UpdateOptions and CloseConnection run on the UI
// thread, GetReport on the session's report thread; the session never runs
// GetReport together with OpenConnection. Several devices may poll different
// instruments at the same time: each request has a session of its own
// (net-snmp's single-session API) and is bounded by one time-out of about a
// second without retries, so a session stopping its thread waits at most that.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "sensors/VEL_SensorDevice.h"

class TSNMP_Device final : public TVEL_BaseSensorDevice {
 public:
  TSNMP_Device();

  // Temperature unit text and display centre, and the application's unit.
  void UpdateOptions() override;
  // "<IPv4>[:<port>]", port 161 when none is given. An instrument that does
  // not answer does not fail the opening; its first GetReport says so.
  bool OpenConnection(const std::string& connectionString, std::string& errorText) override;
  void CloseConnection() override {}
  TQZ_Result GetReport(std::vector<double>& values) override;

  // The instrument's temperature unit as last read: 0 °C, 1 °F, -1 unknown.
  int InstrumentTempUnit() const { return FTempUnit.load(); }

 private:
  void GetTempUnits();

  std::string FIP;  // as given: log lines and messages name it so
  std::string FHost;
  uint16_t FPort = 161;
  std::string FCommunity;  // read on opening (UI thread); never logged
  int32_t FReqId = 0;
  std::atomic<int> FTempUnit{-1};
  std::atomic<int> FAppTempUnit{0};
};
