#pragma once
// Sensor instruments beside the counters: a thermometer/hygrometer read over
// SNMP, an analogue-input box read through its vendor library, and a demo
// sensor that invents plausible values. A sensor is polled: each GetReport
// returns one value per channel. Its header word carries only the interval
// index (index << 8), which rate commands change within the kind's range.
//
// Threads: the session's report thread polls (GetReport) and sends commands;
// the UI thread opens, closes and changes options. The interval state is
// atomic; the signal table is guarded by a lock of its own; GetReport and
// OpenConnection/CloseConnection are never called at the same time (the
// session stops its thread before it closes or opens).

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "foundation/LogUnit.h"
#include "foundation/QZ_DllCommon.h"

// One kind of signal a sensor delivers, with the default display range of
// its channels (graph windows).
struct TSensorSignalInfo {
  std::string SignalName;
  std::string UnitName;
  double NullValue = 0;  // displays centre the signal around this value
  int32_t RangeDiff = 0;
  int32_t RangeFaktor = 0;
};

inline constexpr int kSensorChannels = 24;
inline constexpr int kSensorSignalKinds = 5;

class TVEL_BaseSensorDevice {
 public:
  TVEL_BaseSensorDevice();
  virtual ~TVEL_BaseSensorDevice();
  TVEL_BaseSensorDevice(const TVEL_BaseSensorDevice&) = delete;
  TVEL_BaseSensorDevice& operator=(const TVEL_BaseSensorDevice&) = delete;

  virtual void SetLowLevelLog(bool on) { FLowLevelLog = on; }
  virtual void SetReportLog(bool on) { FReportLog = on; }
  // The temperature unit setting changed.
  virtual void UpdateOptions() {}
  // False with the reason in errorText.
  virtual bool OpenConnection(const std::string& connectionString, std::string& errorText) = 0;
  virtual void CloseConnection() = 0;
  // One value per channel with QZ_No_Err; empty values otherwise.
  virtual TQZ_Result GetReport(std::vector<double>& values) = 0;
  // One byte with (b & 0x70) == 0x20 sets the interval index b & 0x0F within
  // the kind's range; anything else is ignored (QZ_CmdIgnored, no message).
  virtual TQZ_Result SendCommand(const std::string& data);

  void SetOutputPath(const std::string& path);
  // On: the diagnostic file <output path>Sensor_<id>.txt; off: closed. The logger's last error.
  std::string SetDebugLog(bool on, const std::string& id);
  void SetDebugLimit(TLogLimitType limitType, uint32_t size);
  std::string GetDebugFilename() const;

  // A table interval selects its index; any other value changes nothing.
  bool SetInterval(uint32_t ms);
  uint32_t GetInterval() const;
  // Whether the interval changed since last asked (read-and-reset).
  bool GetHeaderChanged() { return FHeaderChanged.exchange(false); }
  uint16_t HeaderWord() const { return FReportHeader.load(); }
  uint8_t Rate() const { return FRate.load(); }
  // The interval indexes the kind accepts.
  int LowestRateIndex() const { return FLowestRate; }
  int HighestRateIndex() const { return FHighestRate; }

  // 0 outside 1..24.
  int ChannelToSignal(int channel) const;
  // An index outside 1..5 gives kind 1.
  TSensorSignalInfo GetSignalInfo(int index) const;
  // Empty outside 1..5.
  std::string GetSignalName(int index) const;
  std::string GetChannelSignalName(int channel) const;
  std::string GetChannelUnitName(int channel) const;
  // "1, 3": the channels of a kind in increasing order; empty outside 1..SignalTypeCount.
  std::string GetSignalChannels(int index) const;
  int SignalTypeCount() const { return FSignalTypeCount; }
  int HighChannel() const { return FHighChannel; }

  std::string ErrorMessage() const;
  int LogId() const { return FLogId; }

 protected:
  void SetErrorMessage(const std::string& text);
  // The temperature kind as the temperature unit setting has it (0 °C, 1 °F).
  static TSensorSignalInfo TemperatureSignal(int tempUnit, int32_t rangeDiff, int32_t rangeFaktor);
  void SetSignal(int index, TSensorSignalInfo info);
  // The thermometer/hygrometer layout: channel 1 temperature, 2 humidity, 3
  // and 4 voltage, with the kind's display ranges.
  void SetClimateSignals(int tempUnit, int32_t tempRangeDiff, int32_t tempRangeFaktor, double voltageNull);
  // Report logging: `indent` blanks and each value in the general number
  // format right-aligned in 26 characters.
  void LogValues(const std::vector<double>& values, int indent) const;

  const int FLogId;
  std::string FOutputPath;
  std::atomic<bool> FLowLevelLog{false};
  std::atomic<bool> FReportLog{false};
  int FSignalTypeCount = 0;
  std::array<int, kSensorChannels + 1> FChannelToSignal{};
  int FHighChannel = 0;
  int FLowestRate = 6;
  int FHighestRate = 13;

 private:
  mutable std::mutex FLock;  // signal table and error text
  std::string FErrorMessage;
  std::array<TSensorSignalInfo, kSensorSignalKinds + 1> FSignalsInfo;
  std::atomic<uint16_t> FReportHeader{0x0900};
  std::atomic<uint8_t> FRate{9};
  std::atomic<bool> FHeaderChanged{false};
};

// Plausible values without an instrument: temperature around 22 °C, humidity
// around 48 %, a voltage around 8.5 V and a 0.5 V sawtooth up to 20.5 V.
class TVEL_DemoSensorDevice final : public TVEL_BaseSensorDevice {
 public:
  TVEL_DemoSensorDevice();
  void UpdateOptions() override;
  bool OpenConnection(const std::string& connectionString, std::string& errorText) override;
  void CloseConnection() override {}
  TQZ_Result GetReport(std::vector<double>& values) override;

 private:
  double FTestValue = 0;
  std::atomic<int> FTempUnit{0};
  std::mt19937 FRandom{std::random_device{}()};
  std::uniform_real_distribution<double> FUniform{0.0, 1.0};
};
