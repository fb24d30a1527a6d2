#include "sensors/VEL_SensorDM.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "foundation/VEL_Settings.h"
#include "sessions/App_SessionLinks.h"

std::string VEL_SensorValueText(double value, char decimalSeparator) {
  std::string s;
  if (!std::isfinite(value)) {
    s = fmt::format("{}", value);
  } else if (value == 0) {
    s = "0.00";
  } else {
    // At most five significant digits: rounded to them first; a value that
    // then has more than five digits before the point is shown with an
    // exponent of at least three digits.
    int e = static_cast<int>(std::floor(std::log10(std::fabs(value))));
    const double unit = std::pow(10.0, e - 4);
    const double rounded = std::round(value / unit) * unit;
    if (std::fabs(rounded) >= std::pow(10.0, e + 1)) ++e;
    if (e >= 5)
      s = fmt::format("{:.4f}E{}{:03d}", rounded / std::pow(10.0, e), e < 0 ? '-' : '+', std::abs(e));
    else
      s = fmt::format("{:.2f}", rounded);
  }
  if (decimalSeparator != '.') std::replace(s.begin(), s.end(), '.', decimalSeparator);
  return s;
}

TVEL_SensorDM::TVEL_SensorDM(int logId, int sessId, TUiDispatcher* ui)
    : TDataManagement(logId, sessId, ui), FLogDecimalSeparator(VELSettings().FormatSettingsLog().DecimalSeparator) {
  LogIt(logId, fmt::format("TVEL_SensorDM[{}].Create", sessId));
}

void TVEL_SensorDM::AddValues(const std::vector<double>* values, uint16_t headerWord) {
  TLock g(*this);
  // The header first: a new interval starts the history again, and the
  // sample then goes to the first position of the new one.
  TMultiSamplerLink* sampler = FSampler.load();
  if (SetValueHeader(headerWord) && sampler) sampler->UpdateSession(SessId(), scHeader, std::string());
  if (!values) return;
  const size_t n = std::min<size_t>(values->size(), kSensorChannels);
  const size_t x = static_cast<size_t>(LaufX());
  for (size_t k = 0; k < n; ++k) {
    FValues[k][x] = (*values)[k];
    FTextValues[k] = (*values)[k];
  }
  if (SetChannelCount(static_cast<int>(n)) && sampler) sampler->UpdateSession(SessId(), scChannelCount, std::string());
  AddValue();
}

void TVEL_SensorDM::SampleData() {
  TMultiSamplerLink* sampler = FSampler.load();
  if (!sampler) return;
  const size_t x = static_cast<size_t>(LaufX());
  const char sep = FLogDecimalSeparator.load();
  FLine.clear();
  FLine.push_back('0');
  const int channels = std::clamp(ChannelCount(), 0, kSensorChannels);
  for (int k = 0; k < channels; ++k) {
    // Right-aligned in the field; a longer text is cut to its width.
    const std::string v = VEL_SensorValueText(FValues[static_cast<size_t>(k)][x], sep);
    const std::string_view cut = std::string_view(v).substr(0, kFieldWidth);
    FLine.resize(FLine.size() + kFieldWidth - cut.size(), ' ');
    FLine.append(cut);
  }
  sampler->AddString(SessId(), FLine);
}

std::vector<double> TVEL_SensorDM::GetValues(int channel, int startX, int count) const {
  if (channel < 1 || channel > kSensorChannels || count <= 0) return {};
  // Never more than the ring holds, from a position inside it.
  count = std::min(count, DM_RingSize);
  int x = ((startX % DM_RingSize) + DM_RingSize) % DM_RingSize;
  std::vector<double> out(static_cast<size_t>(count));
  TLock g(*this);
  const auto& ring = FValues[static_cast<size_t>(channel - 1)];
  for (double& v : out) {
    v = ring[static_cast<size_t>(x)];
    x = (x + 1) % DM_RingSize;
  }
  return out;
}

std::vector<double> TVEL_SensorDM::GetTextValues() const {
  TLock g(*this);
  const int n = std::clamp(ChannelCount(), 0, kSensorChannels);
  return std::vector<double>(FTextValues.begin(), FTextValues.begin() + n);
}
