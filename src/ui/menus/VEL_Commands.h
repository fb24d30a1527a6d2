#pragma once
// The device commands a user sends to a counter session from the menus and
// the info panel: the command bytes, the description the session lists with
// them, and the captions the controls show. Sending goes through the
// session's command queue, so a closed session simply refuses.
//
// Pure logic, no widgets.

#include <array>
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

// The main window's action names of the modes and rates, by value.
inline constexpr std::array<const char*, kModeCount> kModeActionNames = {
    "ModePhase", "ModePhaseAvg", "ModeFrequency", "ModeFrequencyAvg", "ModePhaseDiff", "ModePhaseAvgDiff",
    "ModeRawData"};
inline constexpr std::array<const char*, kRateCount> kRateActionNames = {
    "Rate1ms", "Rate2ms", "Rate5ms", "Rate10ms", "Rate20ms", "Rate50ms", "Rate100ms",
    "Rate200ms", "Rate500ms", "Rate1s", "Rate2s", "Rate5s", "Rate10s", "Rate20s"};
// By the value the counter reports: off, auto, trim, in use.
inline constexpr std::array<const char*, 4> kScramblerActionNames = {"ScramblerOff", "ScramblerAuto",
                                                                     "ScramblerTrim", "ScramblerInUse"};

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

// "Transmit all channels" (0), "Transmit channel 1", "Transmit channels 1..<n>";
// bytes from the shared channel-count table ('0'+n up to 11, then 0x3F n).
TDeviceCommand ChannelTransmitCommand(int n);

// Per-session copies of the main window's actions: tag = 256 x session + value.
inline constexpr int SessionTag(int sIndex, int value) { return 256 * sIndex + value; }
inline constexpr int TagSession(int tag) { return (tag >> 8) & 0xFF; }
inline constexpr int TagValue(int tag) { return tag & 0xFF; }
// The copy's name: the template's for session 0, else name + "_" + index.
std::string SessionActionName(const std::string& name, int sIndex);

// The explanation of a failed document open by its code (the codes of the
// desktop's "open" verb); empty for codes without one.
std::string OpenDocumentErrorText(int code);

// The Logging menu's entry of definition d: "&<d+1> Log <name>", the name
// being the file's path relative to the program folder, or its bare name when
// it lies elsewhere.
std::string LogMenuCaption(int d, const std::string& fileName, const std::string& programDir);

// Queues the command on the session; false for empty bytes or no session.
bool SendDeviceCommand(TQZSessionItem* session, const TDeviceCommand& command);
// Re-centre: the command, and the session resets its phase differences when
// the counter answers.
bool SendReCenter(TQZSessionItem* session);
