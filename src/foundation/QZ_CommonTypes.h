#pragma once
// Records shared by the engine and the user interface: the program's own
// exception, the per-channel display record and the digital-input names.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

class TAppSettings;

// Colours are 0x00BBGGRR (blue in the high byte).
using TColor = uint32_t;

// The resolved button-face colour, answered for channels out of range.
inline constexpr TColor clBtnFace = 0xF0F0F0;

class EQZ_Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int QZ_MaxChannels = 24;

// Kinds of channel record: counter channels, linear combinations, sensor values.
enum TChannelKind : int { ckCounter = 0, ckLinComb = 1, ckSensor = 2 };

struct TQZ_ChannelData {
  std::array<bool, QZ_MaxChannels> FChannelEnabled{};
  std::array<TColor, QZ_MaxChannels> FChannelColors{};
  std::array<TColor, QZ_MaxChannels> FChannelDarkColors{};
  std::array<TColor, QZ_MaxChannels> FChannelLightColors{};
  std::array<bool, QZ_MaxChannels> FPersistEnabled{};
  int32_t FMaxChannels = QZ_MaxChannels;
  std::array<std::string, QZ_MaxChannels> FChannelNames{};
  int32_t FSelected = 0;

  void InitDefaults(int kind);

  bool GetChannelEnabled(int i) const;
  void SetChannelEnabled(int i, bool b);
  bool GetPersistActive(int i) const;
  void SetPersistEnabled(int i, bool b);
  TColor GetChannelColor(int i) const;
  TColor GetChannelDarkColor(int i) const;
  TColor GetChannelLightColor(int i) const;
  void SetChannelColor(int i, TColor c);
  std::string GetChannelName(int i) const;
  void SetChannelName(int i, const std::string& s);

  // Settings file: "<prefix>Name_<i>" and "<prefix>Color_<i>" per channel.
  void ReadSettingsSession(TAppSettings& settings, const std::string& prefix, int kind);
  void SaveSettingsSession(TAppSettings& settings, const std::string& prefix) const;
  // Settings file: "<key>" and "<key>Persist", 24 characters '1'/'0'.
  void ReadSettingsView(TAppSettings& settings, const std::string& key);
  void SaveSettingsView(TAppSettings& settings, const std::string& key) const;
};

// Default colour of a channel slot (1-based) for a record kind.
TColor DefaultChannelColor(int kind, int slot);

// Luminance adjustment in thousandths, relative to the room left (n > 0)
// or to the luminance itself (n < 0), in the 0..240 HLS space.
TColor ColorAdjustLuma(TColor c, int n);

// White for the dark channel colours, black on every other background.
TColor ContrastTextColor(TColor background);

// Names of one board of 32 digital inputs.
struct TFDIData {
  uint32_t InactiveSignals = 0;  // bit n set: input n+1 is shown as inactive
  std::array<std::string, 32> Names{};
};
