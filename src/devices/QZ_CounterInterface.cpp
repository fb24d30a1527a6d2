/*
 * Builds the byte strings sent to a counter from the command constants, one char per byte, and
 * maps an interval index to its length in milliseconds. The two recognisers check outgoing bytes
 * against the same builders, so a command is matched exactly as it is built.
 */
#include "devices/QZ_CounterInterface.h"

#include <array>

#include "foundation/QZ_Utils.h"

uint32_t RateIntervalMs(uint8_t rate) {
  // 1-2-5 steps from 1 ms to 20 s.
  static constexpr std::array<uint32_t, QZ_MaxRateIndex + 1> kIntervals = {
      1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};
  // Index 0..13 picks the entry and anything larger gives 0, so index 9 gives 1000 ms and index 14
  // gives 0.
  return rate < kIntervals.size() ? kIntervals[rate] : 0;
}

std::string CmdStartSending(uint8_t userId, TQZ_DeviceType deviceType) {
  switch (deviceType) {
    case QZ_HID: return std::string(1, static_cast<char>(QZ_CmdStartSendingHID));
    // The network counter gets an empty string, so nothing is written at open.
    case QZ_Remote: return {};
    case QZ_CDC:
    case QZ_CAN_Razar:
      if (userId >= 1 && userId <= 4)
        return {static_cast<char>(QZ_CmdStartSending), static_cast<char>(userId - 1)};
      [[fallthrough]];
    default: return std::string(1, static_cast<char>(QZ_CmdStartSending));
  }
}

std::string CmdStopSending() {
  return {static_cast<char>(QZ_CmdExtended), static_cast<char>(QZ_CmdStopSendingArg)};
}

std::string CmdVersion() { return std::string(1, static_cast<char>(QZ_CmdVersion)); }

std::string CmdRate(uint8_t rate) {
  // Only the low four bits count, so rate 17 gives 0x21, the same byte as rate 1.
  return std::string(1, static_cast<char>(QZ_CmdRateBase + (rate & 0xF)));
}

std::string CmdMode(uint8_t mode) {
  return std::string(1, static_cast<char>(QZ_CmdModeBase + (mode & 0xF)));
}

std::string CmdScrambler(uint8_t scrambler) {
  const uint8_t b = scrambler == 1   ? QZ_CmdScramblerAuto
                    : scrambler == 2 ? QZ_CmdScramblerTrim
                                     : QZ_CmdScramblerOff;
  return std::string(1, static_cast<char>(b));
}

std::string CmdReCenter() { return std::string(1, static_cast<char>(QZ_CmdReCenter)); }

std::string CmdReSync() { return std::string(1, static_cast<char>(QZ_CmdReSync)); }

std::string CmdClearTransmitBuffer() {
  return std::string(1, static_cast<char>(QZ_CmdClearTransmit));
}

std::string CmdTransmitChannels(int n) { return TransmitChannels(n).Command; }

bool IsStartSendingCommand(std::string_view cmd) {
  // Both forms built for serial, CDC and CAN match, but the HID start byte 0x01 does not.
  return (cmd.size() == 1 || cmd.size() == 2) &&
         static_cast<uint8_t>(cmd[0]) == QZ_CmdStartSending;
}

bool IsStopSendingCommand(std::string_view cmd) { return cmd == CmdStopSending(); }
