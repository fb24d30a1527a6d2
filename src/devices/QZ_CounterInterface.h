#pragma once
// What we send to a counter and the report codes it answers with. The
// simulator, the report reader, the sessions and the menus all take their
// bytes from here, so that a command means the same everywhere.

#include <cstdint>
#include <string>
#include <string_view>

// The device types only: the application core and the menus take their bytes
// from here and never see a device.
#include "devices/QZ_DeviceTypes.h"

// --- command bytes ----------------------------------------------------------
inline constexpr uint8_t QZ_CmdStartSending = 0xBE;     // serial, CDC, CAN: begin the report stream
inline constexpr uint8_t QZ_CmdStartSendingHID = 0x01;  // HID counters start with this instead
inline constexpr uint8_t QZ_CmdExtended = 0x85;         // first byte of the extended commands
inline constexpr uint8_t QZ_CmdStopSendingArg = 0x60;   // 0x85 0x60: stop the stream before closing
inline constexpr uint8_t QZ_CmdVersion = 0x01;          // answered by a 7001 version text
inline constexpr uint8_t QZ_CmdRateBase = 0x20;         // + interval index 0..13
inline constexpr uint8_t QZ_CmdChannelsBase = 0x30;     // + 0..11 channels (0 = all)
inline constexpr uint8_t QZ_CmdChannelsLong = 0x3F;     // '?' followed by 12..23 channels
inline constexpr uint8_t QZ_CmdModeBase = 0x40;         // + measuring mode 0..6
inline constexpr uint8_t QZ_CmdScramblerOff = 0x50;     // scrambler off
inline constexpr uint8_t QZ_CmdScramblerAuto = 0x5E;    // scrambler automatic
inline constexpr uint8_t QZ_CmdScramblerTrim = 0x5F;    // scrambler trim
inline constexpr uint8_t QZ_CmdReCenter = 0x0A;         // re-centre the phase difference
inline constexpr uint8_t QZ_CmdReSync = 0x0F;           // re-synchronise, answered by 7F51
inline constexpr uint8_t QZ_CmdClearTransmit = 0x80;    // drop the counter's transmit buffer

// Highest interval index a counter takes (20 s); the simulator stops at 12.
inline constexpr uint8_t QZ_MaxRateIndex = 13;
// Highest measuring mode (raw data).
inline constexpr uint8_t QZ_MaxMode = 6;

// --- report codes (first two bytes of a report with bits 14..12 all set) ---
inline constexpr uint16_t QZ_Rep_Empty = 0x7000;            // nothing to say ("7000;")
inline constexpr uint16_t QZ_Rep_Version = 0x7001;          // version text, "VERSION" [… "User" digit]
inline constexpr uint16_t QZ_Rep_TimeStamp = 0x7015;        // 4-byte second counter, once a second
inline constexpr uint16_t QZ_Rep_TimeStamp10 = 0x7016;      // 4-byte tenth-second counter
inline constexpr uint16_t QZ_Rep_Settings = 0x7020;         // 2-byte header after a settings change
inline constexpr uint16_t QZ_Rep_ChannelSelection = 0x7021; // 3-byte channel mask, for the transport
inline constexpr uint16_t QZ_Rep_BufferCleared = 0x7022;    // data were dropped (buffer cleared)
inline constexpr uint16_t QZ_Rep_BufferOverflow = 0x7F23;   // data were dropped after an overflow
inline constexpr uint16_t QZ_Rep_DigitalInputs = 0x7100;    // digital-input word ("FDI")
inline constexpr uint16_t QZ_Rep_RepeatedSecond = 0x7114;   // a second is being repeated
inline constexpr uint16_t QZ_Rep_RepeatedSecondEnd = 0x7115;  // end of the repeated second
inline constexpr uint16_t QZ_Rep_DataRateWarning = 0x7F22;  // the engine's own: a second missed measurements
inline constexpr uint16_t QZ_Rep_ReSynchronised = 0x7F51;   // re-synchronisation done, with text
inline constexpr uint16_t QZ_Rep_NSZ = 0x7900;              // NSZ value
inline constexpr uint16_t QZ_Rep_TooManyUsers = 0x7FFA;     // no further user admitted

// Text of a refusal that some counters send instead of 7FFA (compared lower-case).
inline constexpr std::string_view QZ_TooManyUsersText = "too many users";

// Bits 14..12 of a report word: 7 marks a report code, anything else a measurement.
constexpr bool IsMeasurementHeader(uint16_t word) { return ((word >> 12) & 7) != 7; }

// Header word of a measurement report and payload of the 7020 report:
// high byte mode × 16 + interval index, low byte scrambler × 16.
constexpr uint16_t MeasurementHeader(uint8_t mode, uint8_t rate, uint8_t scrambler) {
  return static_cast<uint16_t>(((mode & 7) << 12) | ((rate & 0xF) << 8) | ((scrambler & 3) << 4));
}

// Measuring interval in ms of an interval index 0..13; 0 for anything else.
uint32_t RateIntervalMs(uint8_t rate);

// --- command builders: byte strings, one char per byte ----------------------
// Start sending as written when a port opens: 0x01 on HID; 0xBE elsewhere, on CDC and
// CAN followed by (user id − 1) when a user id 1..4 is requested. The network counter
// registers by request and gets nothing here.
std::string CmdStartSending(uint8_t userId, TQZ_DeviceType deviceType);
std::string CmdStopSending();
std::string CmdVersion();
// Rate, mode and channel builders do not range-check: the counter refuses what it lacks.
std::string CmdRate(uint8_t rate);
std::string CmdMode(uint8_t mode);
// 0 off, 1 auto, 2 trim (anything else is off).
std::string CmdScrambler(uint8_t scrambler);
std::string CmdReCenter();
std::string CmdReSync();
std::string CmdClearTransmitBuffer();
// Channels 1..n, 0 = all, through the transmit-channel table (n 0..23).
std::string CmdTransmitChannels(int n);

// True for 0xBE [user byte]: what a counter at the far end of a line sees at open.
bool IsStartSendingCommand(std::string_view cmd);
// True for 0x85 0x60.
bool IsStopSendingCommand(std::string_view cmd);
