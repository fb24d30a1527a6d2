/*
 * Helpers shared by both counters. ApplySettings sends the given settings as commands, in the
 * order channels, rate, mode, scrambler, and stops at the first refused one. RunDueSteps brings a
 * step schedule up to now.
 */
#include "testcounter/CounterSettings.h"

#include "devices/QZ_CounterInterface.h"
#include "foundation/QZ_Utils.h"

bool ApplySettings(TQZ_ReportGenerator& generator, const TCounterSettings& settings,
                   std::string& error) {
  auto send = [&](const std::string& cmd) {
    if (generator.ApplyCommand(cmd) != scRefused) return true;
    error = "the counter refuses the command " + AnsiToHex(cmd);
    return false;
  };
  // All 24 channels are the command for "all" (0).
  if (settings.Channels && !send(CmdTransmitChannels(*settings.Channels % TQZ_ReportGenerator::kMaxChannels)))
    return false;
  if (settings.Rate && !send(CmdRate(*settings.Rate))) return false;
  if (settings.Mode && !send(CmdMode(*settings.Mode))) return false;
  if (settings.Scrambler && !send(CmdScrambler(*settings.Scrambler))) return false;
  return true;
}

bool RunDueSteps(TQZ_ReportGenerator& generator, const TQZ_ReportEncoder& encoder, TQZ_ReportOutput& output,
                 TStepTimes& times, TStepTimes::Clock::time_point now) {
  bool restarted = false;
  while (times.Next <= now) {
    generator.Step(encoder, output);
    times.Last = times.Next;
    times.Next += std::chrono::milliseconds(generator.StepWaitMs());
    // Example with 100 ms steps and Next 5 s behind: one step leaves Next 4.9 s behind, so Next
    // jumps to now, and one more step runs before the loop ends.
    if (now - times.Next > std::chrono::seconds(1)) {
      times.Next = now;
      restarted = true;
    }
  }
  return restarted;
}
