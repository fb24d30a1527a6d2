#pragma once
// The device commands a user sends to a counter session from the menus and
// the info panel: the command bytes, the description the session lists with
// them, and the captions the controls show. Sending goes through the
// session's command queue, so a closed session simply refuses.
//
// Pure logic, no widgets.

#include <string>

class TQZSessionItem;

struct TDeviceCommand {
  std::string Bytes;        // one char per byte
  std::string Description;  // "Mode Phase", "Rate 1ms", ...
};

inline constexpr int kModeCount = 7;   // measuring modes 0..6
inline constexpr int kRateCount = 14;  // rate indices 0..13
// Scrambler values as the menus tag them.
inline constexpr int kScramblerOff = 0;
inline constexpr int kScramblerAuto = 14;
inline constexpr int kScramblerTrim = 15;

// "Phase", "Phase Average", "Frequency", "Frequency Average", "Phase Difference",
// "Phase Avg Difference", "Raw Data"; empty outside 0..6.
std::string ModeCaption(int mode);
// "1ms" .. "20s"; empty outside 0..13.
std::string RateCaption(int rateIndex);
// "Off", "Auto", "Trim"; empty for other values.
std::string ScramblerCaption(int value);

// Empty bytes for a value outside its range.
TDeviceCommand ModeCommand(int mode);            // 0x40 + mode
TDeviceCommand RateCommand(int rateIndex);       // 0x20 + index
TDeviceCommand ScramblerCommand(int value);      // 0x50, 0x5E, 0x5F
TDeviceCommand SyncEnableCommand();              // 0x0F
TDeviceCommand ReCenterCommand();                // 0x0A
TDeviceCommand ClearBufferCommand();             // 0x80
TDeviceCommand VersionCommand();                 // 0x01

// Queues the command on the session; false for empty bytes or no session.
bool SendDeviceCommand(TQZSessionItem* session, const TDeviceCommand& command);
// Re-centre: the command, and the session resets its phase differences when
// the counter answers.
bool SendReCenter(TQZSessionItem* session);
