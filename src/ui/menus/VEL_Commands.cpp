/*
 * Turns menu values into device commands and captions. Each command is one byte, built from a base
 * constant of the counter interface plus the value, and paired with a description that reuses the
 * caption. A value without a caption therefore yields empty bytes, which SendDeviceCommand
 * refuses. The remaining helpers name per-session actions, explain failed document opens and
 * caption the Logging menu's entries.
 */
#include "ui/menus/VEL_Commands.h"

#include <array>
#include <filesystem>

#include "devices/QZ_CounterInterface.h"
#include "foundation/QZ_Utils.h"

#include "sessions/VEL_Sessions.h"

namespace {

// Indexed by mode value, in the same order as kModeActionNames.
constexpr std::array<const char*, kModeCount> kModeCaptions = {
    "Phase", "Phase Average", "Frequency", "Frequency Average", "Phase Difference", "Phase Avg Difference",
    "Raw Data"};
constexpr std::array<const char*, kRateCount> kRateCaptions = {
    "1ms", "2ms", "5ms", "10ms", "20ms", "50ms", "100ms", "200ms", "500ms", "1s", "2s", "5s", "10s", "20s"};

// The int is narrowed to char, so only its low eight bits reach the one-character string.
TDeviceCommand Command(int byte, std::string description) {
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
  // An empty caption marks an out-of-range mode, and {} leaves Bytes empty so nothing is queued.
  // Mode 2 gives QZ_CmdModeBase + 2 with "Mode Frequency".
  if (ModeCaption(mode).empty()) return {};
  return Command(QZ_CmdModeBase + mode, "Mode " + ModeCaption(mode));
}

TDeviceCommand RateCommand(int rateIndex) {
  if (RateCaption(rateIndex).empty()) return {};
  return Command(QZ_CmdRateBase + rateIndex, "Rate " + RateCaption(rateIndex));
}

// The scrambler tags 0, 14 and 15 each map to their own command constant, not to a base plus
// offset.
TDeviceCommand ScramblerCommand(int value) {
  switch (value) {
    case kScramblerOff: return Command(QZ_CmdScramblerOff, "Scrambler Off");
    case kScramblerAuto: return Command(QZ_CmdScramblerAuto, "Scrambler Auto");
    case kScramblerTrim: return Command(QZ_CmdScramblerTrim, "Scrambler Trim");
    default: return {};
  }
}

TDeviceCommand SyncEnableCommand() { return Command(QZ_CmdReSync, "Sync Enable"); }
TDeviceCommand ReCenterCommand() { return Command(QZ_CmdReCenter, "Re-Center"); }
TDeviceCommand ClearBufferCommand() { return Command(QZ_CmdClearTransmit, "Clear Buffer"); }
TDeviceCommand VersionCommand() { return Command(QZ_CmdVersion, "Version"); }

TDeviceCommand ChannelTransmitCommand(int n) {
  // n runs from 0 to QZ_TransmitChannelsCount - 1. The bytes come from TransmitChannels, and only
  // the description is built here: n = 3 gives "Transmit channels 1..3".
  if (n < 0 || n >= QZ_TransmitChannelsCount) return {};
  std::string description = n == 0   ? "Transmit all channels"
                            : n == 1 ? "Transmit channel 1"
                                     : "Transmit channels 1.." + std::to_string(n);
  return TDeviceCommand{TransmitChannels(n).Command, std::move(description)};
}

std::string SessionActionName(const std::string& name, int sIndex) {
  // Session 0 keeps the bare name, so the template action is its own copy. Session 2 of
  // "ModePhase" is "ModePhase_2".
  return sIndex == 0 ? name : name + "_" + std::to_string(sIndex);
}

// Each listed code has a fixed text; any other code gives an empty string.
std::string OpenDocumentErrorText(int code) {
  switch (code) {
    case 0: return "The operating system is out of memory or resources";
    case 2: return "The specified file was not found.";
    case 3: return "The specified path was not found.";
    case 5: return "The operating system denied access to the specified file.";
    case 8: return "There was not enough memory to complete the operation.";
    case 11: return "The .EXE file is invalid (non-Win32 .EXE or error in .EXE image).";
    case 26: return "A sharing violation occurred.";
    case 27: return "The filename association is incomplete or invalid.";
    case 28: return "The DDE transaction could not be completed because the request timed out.";
    case 29: return "The DDE transaction failed.";
    case 30: return "The DDE transaction could not be completed because other DDE transactions were being processed.";
    case 31: return "There is no application associated with the given filename extension.";
    case 32: return "The specified dynamic-link library was not found.";
    default: return "";
  }
}

std::string LogMenuCaption(int d, const std::string& fileName, const std::string& programDir) {
  namespace fs = std::filesystem;
  // The bare file name is the fallback.
  std::string name = fs::path(fileName).filename().string();
  if (!programDir.empty()) {
    // Both paths are normalised lexically, without touching the disk. A relative result whose
    // first element is not ".." means the file lies inside the program folder. A file elsewhere,
    // or one on another root (an empty result), keeps its bare name.
    const fs::path rel = fs::path(fileName).lexically_normal().lexically_relative(fs::path(programDir).lexically_normal());
    if (!rel.empty() && rel.is_relative() && *rel.begin() != "..") name = rel.string();
  }
  // d is zero-based, so d = 0 gives "&1 Log <name>".
  return "&" + std::to_string(d + 1) + " Log " + name;
}

bool SendDeviceCommand(TQZSessionItem* session, const TDeviceCommand& command) {
  if (!session || command.Bytes.empty()) return false;
  session->SetCommand(command.Bytes, command.Description);
  return true;
}

bool SendReCenter(TQZSessionItem* session) {
  if (!session) return false;
  // The flag is set before the command goes out. SendDeviceCommand cannot refuse here, because the
  // session is non-null and the command always holds one byte.
  session->SetPhaDiffReset(true);
  return SendDeviceCommand(session, ReCenterCommand());
}
