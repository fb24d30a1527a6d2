/*
 * Builds one-byte device commands from a mode, rate or scrambler value and hands them to a
 * session. The description is built from the same caption tables the controls show. A value
 * without a caption yields a command with empty bytes, which SendDeviceCommand refuses, so such a
 * value never reaches the session.
 */
#include "ui/VEL_Commands.h"

#include <array>

#include "sessions/VEL_Sessions.h"

namespace {

// The index is the mode number, and it also picks the byte 0x40 + mode, so the order of these
// captions is fixed.
constexpr std::array<const char*, kModeCount> kModeCaptions = {
    "Phase", "Phase Average", "Frequency", "Frequency Average", "Phase Difference", "Phase Avg Difference",
    "Raw Data"};
// Same rule for rates: index 0 is "1ms" and byte 0x20, index 13 is "20s" and byte 0x2D.
constexpr std::array<const char*, kRateCount> kRateCaptions = {
    "1ms", "2ms", "5ms", "10ms", "20ms", "50ms", "100ms", "200ms", "500ms", "1s", "2s", "5s", "10s", "20s"};

TDeviceCommand Command(int byte, std::string description) {
  // The cast keeps the low eight bits of the int, so 0x80 becomes a single char.
  return TDeviceCommand{std::string(1, static_cast<char>(byte)), std::move(description)};
}

}  // namespace

std::string ModeCaption(int mode) {
  return mode >= 0 && mode < kModeCount ? kModeCaptions[static_cast<size_t>(mode)] : "";
}

std::string RateCaption(int rateIndex) {
  return rateIndex >= 0 && rateIndex < kRateCount ? kRateCaptions[static_cast<size_t>(rateIndex)] : "";
}

std::string ScramblerCaption(int value) {
  switch (value) {
    case kScramblerOff: return "Off";
    case kScramblerAuto: return "Auto";
    case kScramblerTrim: return "Trim";
    default: return "";
  }
}

TDeviceCommand ModeCommand(int mode) {
  if (ModeCaption(mode).empty()) return {};
  // Example: mode 2 gives byte 0x42 and the description "Mode Frequency".
  return Command(0x40 + mode, "Mode " + ModeCaption(mode));
}

TDeviceCommand RateCommand(int rateIndex) {
  if (RateCaption(rateIndex).empty()) return {};
  // Example: rate index 9 gives byte 0x29 and "Rate 1s".
  return Command(0x20 + rateIndex, "Rate " + RateCaption(rateIndex));
}

TDeviceCommand ScramblerCommand(int value) {
  switch (value) {
    case kScramblerOff: return Command(0x50, "Scrambler Off");
    case kScramblerAuto: return Command(0x5E, "Scrambler Auto");
    case kScramblerTrim: return Command(0x5F, "Scrambler Trim");
    default: return {};
  }
}

TDeviceCommand SyncEnableCommand() { return Command(0x0F, "Sync Enable"); }
TDeviceCommand ReCenterCommand() { return Command(0x0A, "Re-Center"); }
TDeviceCommand ClearBufferCommand() { return Command(0x80, "Clear Buffer"); }
TDeviceCommand VersionCommand() { return Command(0x01, "Version"); }

bool SendDeviceCommand(TQZSessionItem* session, const TDeviceCommand& command) {
  // A null session and an empty command both return false before the session is touched.
  if (!session || command.Bytes.empty()) return false;
  session->SetCommand(command.Bytes, command.Description);
  return true;
}

bool SendReCenter(TQZSessionItem* session) {
  if (!session) return false;
  // The reset flag is set before the command is queued. ReCenterCommand always has one byte, so
  // with a session this returns true.
  session->SetPhaDiffReset(true);
  return SendDeviceCommand(session, ReCenterCommand());
}
