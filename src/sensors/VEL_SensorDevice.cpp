/*
 * The base sensor device keeps a per-device log, an interval index, a signal-kind table with a
 * channel map, and an error text. The demo sensor fills these in its constructor and invents a
 * report on each poll. SetInterval and SendCommand both choose an index from the gate-time table.
 * They store it twice: as the byte FRate and as index << 8 in FReportHeader, which GetInterval
 * reads back. Signal kinds sit at slots 1..5 and channels at 1..24, with slot 0 unused, and
 * SetClimateSignals fills both for a four-channel layout. The signal table and the error text are
 * read and written under FLock.
 */
#include "sensors/VEL_SensorDevice.h"

#include <fmt/format.h>

#include "foundation/QZ_Header.h"
#include "foundation/VEL_Settings.h"

namespace {

// Number of gate-time table entries that SetInterval searches: indexes 0..13.
constexpr int kRateCount = 14;  // 1 ms .. 20 s

}  // namespace

// Each device gets its own log id, and saving is switched on with the debug root folder as path;
// this constructor sets no file name, which SetDebugLog supplies.
TVEL_BaseSensorDevice::TVEL_BaseSensorDevice() : FLogId(LogNewId()) {
  FOutputPath = VELSettings().DebugRootFolder();
  LogSetSaveEnabled(FLogId, true);
  LogSetSavePath(FLogId, FOutputPath);
}

// An empty file name is the same call SetDebugLog makes to switch the diagnostic file off.
TVEL_BaseSensorDevice::~TVEL_BaseSensorDevice() { LogSetFileName(FLogId, ""); }

void TVEL_BaseSensorDevice::SetOutputPath(const std::string& path) {
  // An unchanged path is not passed to the logger again.
  if (path == FOutputPath) return;
  FOutputPath = path;
  LogSetSavePath(FLogId, FOutputPath);
}

std::string TVEL_BaseSensorDevice::SetDebugLog(bool on, const std::string& id) {
  std::string folder = FOutputPath;
  // A slash is added only to a non-empty folder that lacks one: "logs" with id "A" gives
  // "logs/Sensor_A.txt", and an empty folder gives "Sensor_A.txt".
  if (!folder.empty() && folder.back() != '/') folder += '/';
  LogSetFileName(FLogId, on ? folder + "Sensor_" + id + ".txt" : std::string());
  return LogGetErrorMsg(FLogId);
}

void TVEL_BaseSensorDevice::SetDebugLimit(TLogLimitType limitType, uint32_t size) {
  LogSetLimit(FLogId, limitType, size);
}

std::string TVEL_BaseSensorDevice::GetDebugFilename() const { return LogGetFileName(FLogId); }

bool TVEL_BaseSensorDevice::SetInterval(uint32_t ms) {
  // Only an exact table match is taken, the first index whose gate time equals ms; unlike
  // SendCommand, this leaves FHeaderChanged as it is.
  for (int i = 0; i < kRateCount; ++i)
    if (QZ_GateTimeMs(i) == ms) {
      // The index sits in bits 8..11 of the header word, e.g. i = 9 gives 0x0900, the initial
      // value.
      FReportHeader = static_cast<uint16_t>(i << 8);
      FRate = static_cast<uint8_t>(i);
      return true;
    }
  return false;
}

// Reads the index back from bits 8..11 of the header, not from FRate.
uint32_t TVEL_BaseSensorDevice::GetInterval() const { return QZ_GateTimeMs((FReportHeader.load() >> 8) & 0x0F); }

TQZ_Result TVEL_BaseSensorDevice::SendCommand(const std::string& data) {
  // The mask ignores bit 7 and the low nibble: 0x29 and 0xA9 both pass with index 9, while 0x19 or
  // a two-byte string is ignored without a message.
  if (data.size() != 1 || (static_cast<uint8_t>(data[0]) & 0x70) != 0x20) return QZ_CmdIgnored;
  const uint8_t b = static_cast<uint8_t>(data[0]);
  const int index = b & 0x0F;
  // A thermometer is not polled a thousand times a second: the kind's lowest
  // interval is the floor as well as its highest the ceiling.
  if (index > FHighestRate || index < FLowestRate) {
    // Out-of-range indexes do get a message: on the demo sensor (range 6..12), byte 0x2D with
    // index 13 gives "Unknown command 2D".
    SetErrorMessage(fmt::format("Unknown command {:02X}", b));
    return QZ_CmdIgnored;
  }
  // FRate is set even when the header already holds this index, but the flag is raised only on a
  // real change, so GetHeaderChanged reports each change once.
  FRate = static_cast<uint8_t>(index);
  if (((FReportHeader.load() >> 8) & 0x0F) != index) {
    // The header first: whoever sees the change flag sees the new header.
    FReportHeader = static_cast<uint16_t>(index << 8);
    FHeaderChanged = true;
  }
  return QZ_No_Err;
}

int TVEL_BaseSensorDevice::ChannelToSignal(int channel) const {
  // Channel 0 and channels past 24 give kind 0, which the name and unit getters turn into an empty
  // string.
  return channel >= 1 && channel <= kSensorChannels ? FChannelToSignal[static_cast<size_t>(channel)] : 0;
}

TSensorSignalInfo TVEL_BaseSensorDevice::GetSignalInfo(int index) const {
  std::lock_guard g(FLock);
  // Out-of-range indexes fall back to kind 1, so callers always get a table entry; kinds never set
  // come back default-constructed.
  return FSignalsInfo[static_cast<size_t>(index >= 1 && index <= kSensorSignalKinds ? index : 1)];
}

std::string TVEL_BaseSensorDevice::GetSignalName(int index) const {
  if (index < 1 || index > kSensorSignalKinds) return {};
  std::lock_guard g(FLock);
  return FSignalsInfo[static_cast<size_t>(index)].SignalName;
}

std::string TVEL_BaseSensorDevice::GetChannelSignalName(int channel) const {
  return GetSignalName(ChannelToSignal(channel));
}

std::string TVEL_BaseSensorDevice::GetChannelUnitName(int channel) const {
  const int s = ChannelToSignal(channel);
  if (s < 1) return {};
  std::lock_guard g(FLock);
  return FSignalsInfo[static_cast<size_t>(s)].UnitName;
}

std::string TVEL_BaseSensorDevice::GetSignalChannels(int index) const {
  // Bounded by the kinds this device set, not by kSensorSignalKinds: with the climate layout, kind
  // 3 gives "3, 4" and kind 1 gives "1".
  if (index < 1 || index > FSignalTypeCount) return {};
  std::string text;
  for (int c = 1; c <= kSensorChannels; ++c)
    if (FChannelToSignal[static_cast<size_t>(c)] == index) text += (text.empty() ? "" : ", ") + std::to_string(c);
  return text;
}

std::string TVEL_BaseSensorDevice::ErrorMessage() const {
  std::lock_guard g(FLock);
  return FErrorMessage;
}

void TVEL_BaseSensorDevice::SetErrorMessage(const std::string& text) {
  std::lock_guard g(FLock);
  FErrorMessage = text;
}

TSensorSignalInfo TVEL_BaseSensorDevice::TemperatureSignal(int tempUnit, int32_t rangeDiff, int32_t rangeFaktor) {
  // Any non-zero unit counts as °F, with a display null of 72.0 against 21.0 for °C.
  return {"Temperature", tempUnit != 0 ? "\u00B0F" : "\u00B0C", tempUnit != 0 ? 72.0 : 21.0, rangeDiff,
          rangeFaktor};
}

void TVEL_BaseSensorDevice::SetSignal(int index, TSensorSignalInfo info) {
  std::lock_guard g(FLock);
  // The shown callers pass indexes 1..3.
  FSignalsInfo[static_cast<size_t>(index)] = std::move(info);
}

void TVEL_BaseSensorDevice::SetClimateSignals(int tempUnit, int32_t tempRangeDiff, int32_t tempRangeFaktor,
                                              double voltageNull) {
  // Channels 3 and 4 both map to kind 3, so FHighChannel (4) exceeds FSignalTypeCount (3).
  FSignalTypeCount = 3;
  SetSignal(1, TemperatureSignal(tempUnit, tempRangeDiff, tempRangeFaktor));
  SetSignal(2, {"Humidity", "%", 50.0, 2, -1});
  SetSignal(3, {"Voltage", "V", voltageNull, 2, -1});
  FChannelToSignal[1] = 1;
  FChannelToSignal[2] = 2;
  FChannelToSignal[3] = 3;
  FChannelToSignal[4] = 3;
  FHighChannel = 4;
}

void TVEL_BaseSensorDevice::LogValues(const std::vector<double>& values, int indent) const {
  std::string line(static_cast<size_t>(indent), ' ');
  // Each value is printed with up to 15 significant digits, e.g. 21.5 as "21.5", then padded on
  // the left to 26 characters.
  for (double v : values) line += fmt::format("{:>26}", fmt::format("{:.15g}", v));
  LogIt(FLogId, line);
}

// --- demo sensor -----------------------------------------------------------------------

TVEL_DemoSensorDevice::TVEL_DemoSensorDevice() {
  // The demo accepts interval indexes 6..12, keeping the base's lowest index 6.
  FHighestRate = 12;
  FTempUnit = VELSettings().TempUnit();
  SetClimateSignals(FTempUnit, 1, 0, 11.0);
}

void TVEL_DemoSensorDevice::UpdateOptions() {
  FTempUnit = VELSettings().TempUnit();
  // Only kind 1 is rebuilt, since the humidity and voltage kinds do not depend on the unit.
  SetSignal(1, TemperatureSignal(FTempUnit, 1, 0));
}

bool TVEL_DemoSensorDevice::OpenConnection(const std::string&, std::string& errorText) {
  errorText.clear();
  return true;
}

TQZ_Result TVEL_DemoSensorDevice::GetReport(std::vector<double>& values) {
  double t = FUniform(FRandom) + 21.5;
  // Converts the Celsius value, e.g. 22.0 becomes 71.6.
  if (FTempUnit != 0) t = t * 1.8 + 32;
  // Sawtooth: 20.0 still steps to 20.5, and the next call resets to 0 and steps to 0.5, so reports
  // run from 0.5 to 20.5 in steps of 0.5.
  if (FTestValue > 20) FTestValue = 0;
  FTestValue += 0.5;
  // Four values for the four climate channels: temperature, humidity in 45.5..50.5, voltage in
  // 8..9, and the sawtooth.
  values = {t, FUniform(FRandom) * 5 + 45.5, FUniform(FRandom) + 8, FTestValue};
  if (FReportLog) LogValues(values, 10);
  return QZ_No_Err;
}
