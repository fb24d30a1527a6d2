#pragma once
// The store of one sensor session: 24 channels of 2048 positions for the
// graphs, the latest value of each channel for the text window, and after
// every sample one log text for the multi-sampler: the sync flag "0" and each
// channel's value with two decimals in a 26-character field.
//
// Threads: the report thread adds samples; the UI thread reads the values
// (GetValues, GetTextValues) under the store's lock.

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "sessions/App_DataManagement.h"
#include "sensors/VEL_SensorDevice.h"

class TMultiSamplerLink;

// A sensor value as the log and the windows show it: at most five significant
// digits, fixed-point with two decimals ("1234.60"), in exponent form
// ("1.2346E+005") from 100000 on.
std::string VEL_SensorValueText(double value, char decimalSeparator);

class TVEL_SensorDM final : public TDataManagement {
 public:
  static constexpr int kFieldWidth = 26;

  TVEL_SensorDM(int logId, int sessId, TUiDispatcher* ui = nullptr);

  // Report thread: one sample (one value per channel), or without values only
  // the header word (the interval changed).
  void AddValues(const std::vector<double>* values, uint16_t headerWord);
  // `count` values of channel 1..24 from ring position `startX` on, wrapping
  // after the last position; empty for another channel or a count below 1.
  std::vector<double> GetValues(int channel, int startX, int count) const;
  // The latest value of each of the channel-count channels.
  std::vector<double> GetTextValues() const;

  void SetMultiSampler(TMultiSamplerLink* sampler) { FSampler.store(sampler); }
  void SetLogDecimalSeparator(char c) { FLogDecimalSeparator.store(c); }

 protected:
  void SampleData() override;

 private:
  std::array<std::array<double, DM_RingSize>, kSensorChannels> FValues{};
  std::array<double, kSensorChannels> FTextValues{};
  std::atomic<TMultiSamplerLink*> FSampler{nullptr};
  std::atomic<char> FLogDecimalSeparator;
  std::string FLine;  // the sample's log text, reused
};
