#include "devices/QZ_ReportGenerator.h"

#include "devices/QZ_CounterInterface.h"
#include "foundation/QZ_Digits.h"

namespace {

// Phases at start, channel 1 first: the channels must not look alike.
constexpr std::array<double, TQZ_ReportGenerator::kMaxChannels> kStartPhase = {
    10000030, 10000000, 33000005, 10013400, 1004678,  10045055, 10000230, 126000345,
    42000001, 10003456, 1000670,  10000002, 10000230, 126000345, 42000001, 10003456,
    1000670,  10000002, 10000030, 10000000, 33000005, 10013400, 1004678,  10045055};

// Frequency offset in Hz per channel, so that the phases drift apart.
constexpr std::array<double, TQZ_ReportGenerator::kMaxChannels> kOffsetHz = {
    0, 20, 456, 4510, 3, 0, 4677, 322, 34, 67, 999, 1,
    0, 20, 456, 4510, 3, 0, 4677, 322, 34, 67, 999, 1};

constexpr double kNominalHz = 10000000;

}  // namespace

TQZ_ReportGenerator::TQZ_ReportGenerator(uint32_t seed) : FWert(kStartPhase), FRandom(seed) {
  FScratch.reserve(16 + 8 * kMaxChannels);
  Retime();
}

uint16_t TQZ_ReportGenerator::Header() const {
  return MeasurementHeader(FMode, FRate, FScrambler);
}

void TQZ_ReportGenerator::Retime() {
  FDataCounter = 0;
  FTimeStampCounter = 0;
  if (FInterval < 1000) {
    FDataPerTimeStamp = 1000 / FInterval;
    FWaitMs = FInterval;
    FTimeStampsPerData = 0;
  } else {
    FTimeStampsPerData = FInterval / 1000;
    FWaitMs = 1000;
    FDataPerTimeStamp = 0;
  }
}

TQZ_SimCommandResult TQZ_ReportGenerator::ApplyCommand(std::string_view cmd) {
  if (cmd.empty()) return scRefused;
  const auto c = static_cast<uint8_t>(cmd[0]);

  if (cmd.size() > 1) {
    if (c == QZ_CmdChannelsLong && cmd.size() == 2) {
      const auto n = static_cast<uint8_t>(cmd[1]);
      if (n < 12 || n >= kMaxChannels) return scRefused;
      FChannelCount = n;
      return scAccepted;
    }
    // Extended commands need no answer.
    return c == QZ_CmdExtended ? scAccepted : scRefused;
  }

  const uint8_t b = c & 0x0F;
  switch ((c >> 4) & 7) {
    case 0:
      if (c == QZ_CmdReSync || c == (QZ_CmdReSync | 0x80))
        FReSyncRequested = true;
      else if (c == QZ_CmdReCenter)
        FDo7020 = true;  // a counter confirms the re-centring with its unchanged header
      else if (c != QZ_CmdClearTransmit)  // a cleared transmit buffer is not answered
        FVersionRequested = true;
      return scAccepted;
    case 2:
      if (b > kMaxRate) return scRefused;
      FRate = b;
      FInterval = RateIntervalMs(b);
      FDo7020 = true;
      Retime();
      return scRetimed;
    case 3:
      if (b > 11) return scRefused;
      FChannelCount = b == 0 ? kMaxChannels : b;
      return scAccepted;
    case 4:
      if (b > QZ_MaxMode) return scRefused;
      FMode = b;
      FDo7020 = true;
      return scAccepted;
    case 5:
      FScrambler = c == QZ_CmdScramblerAuto ? 1 : c == QZ_CmdScramblerTrim ? 2 : 0;
      FDo7020 = true;  // like every settings change, confirmed by 7020
      return scAccepted;
    default:
      return scAccepted;
  }
}

void TQZ_ReportGenerator::Step(const TQZ_ReportEncoder& encoder, TQZ_ReportOutput& output) {
  if (FTimeStampsPerData == 0) {
    if (FDataCounter == FDataPerTimeStamp) {
      SendTimeStamp(encoder, output);
      FDataCounter = 0;
    }
    SendData(encoder, output);
    ++FDataCounter;
  } else {
    SendTimeStamp(encoder, output);
    if (++FTimeStampCounter == FTimeStampsPerData) {
      SendData(encoder, output);
      FTimeStampCounter = 0;
    }
  }
}

void TQZ_ReportGenerator::SendCommandReport(const TQZ_ReportEncoder& encoder,
                                            TQZ_ReportOutput& output, TQZ_SimReportKind kind,
                                            uint16_t code, std::string_view payload) {
  FScratch.clear();
  if (encoder.AppendCommandReport(FScratch, code, payload)) output.Deliver(kind, FScratch);
}

void TQZ_ReportGenerator::SendTimeStamp(const TQZ_ReportEncoder& encoder,
                                        TQZ_ReportOutput& output) {
  ++FTimeStamp;
  const char payload[] = {static_cast<char>(FTimeStamp >> 24), static_cast<char>(FTimeStamp >> 16),
                          static_cast<char>(FTimeStamp >> 8), static_cast<char>(FTimeStamp)};
  SendCommandReport(encoder, output, srTimeStamp, QZ_Rep_TimeStamp,
                    std::string_view(payload, sizeof payload));
}

void TQZ_ReportGenerator::SendData(const TQZ_ReportEncoder& encoder, TQZ_ReportOutput& output) {

  ++FFDICount;
  FFDIValue ^= 0x01;
  if (FFDICount % 2 == 0) FFDIValue ^= 0x04;
  if (FFDICount % 5 == 0) FFDIValue ^= 0x20;
  char fdi[9] = {' '};
  for (int i = 0; i < 8; ++i) fdi[1 + i] = QZ_HexDigits[(FFDIValue >> (28 - 4 * i)) & 0xF];
  SendCommandReport(encoder, output, srDigitalInputs, QZ_Rep_DigitalInputs,
                    std::string_view(fdi, sizeof fdi));

  if (FVersionRequested) {
    SendCommandReport(encoder, output, srVersion, QZ_Rep_Version, kVersionText);
    FVersionRequested = false;
  }
  if (FReSyncRequested) {
    SendCommandReport(encoder, output, srReSync, QZ_Rep_ReSynchronised, kReSyncText);
    FReSyncRequested = false;
  }
  const uint16_t header = Header();
  if (FDo7020) {
    const char settings[] = {static_cast<char>(header >> 8), static_cast<char>(header)};
    SendCommandReport(encoder, output, srSettings, QZ_Rep_Settings,
                      std::string_view(settings, sizeof settings));
    FDo7020 = false;
  }

  const auto n = static_cast<size_t>(FChannelCount);
  for (size_t i = 0; i < n; ++i) {
    switch (FMode) {
      case 0:
      case 1:
        FWert[i] += (Random() * 0.0003 + kOffsetHz[i] + kNominalHz + 0.0004) / 1000 * FInterval;
        FValues[i] = FWert[i];
        break;
      case 2:
      case 3: FValues[i] = Random() * 0.00002 + 9999.99999; break;
      case 4:
      case 5: FValues[i] = i == 0 ? 0 : Random() * 0.00002 - 0.00001; break;
      default: FValues[i] = 0; break;
    }
  }
  FScratch.clear();
  if (encoder.AppendDataReport(FScratch, header, std::span<const double>(FValues.data(), n)))
    output.Deliver(srData, FScratch);
}
