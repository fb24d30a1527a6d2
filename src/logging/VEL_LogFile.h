#pragma once
// Measurement log files: naming, opening and closing, the new file at a change
// of day, header and column title lines, the layout of a line's parts, and the
// writer that plugs into the multi-sampler as its TSamplerOutput.
//
// Threads: everything runs inside the multi-sampler's lock, on whichever thread
// produced the line; nothing here waits for the UI thread. Each line goes to
// the OS at once (one write per line), so a crash loses no written line.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/App_LogDefinition.h"
#include "logging/App_MultiSampler.h"

using TLocalTime = std::chrono::local_time<std::chrono::milliseconds>;
// Injected so tests can step over midnight without waiting for it.
using TLocalClock = std::function<TLocalTime()>;
TLocalTime VEL_LocalNow();

// Column widths by log type: phase, frequency, phase difference, raw data.
inline constexpr std::array<int, 4> kLogColumnWidth = {26, 22, 26, 16};
inline constexpr int kLogFdiWidth = 9;
int VEL_LogColumnWidth(int LogType);

// "YYMMDD HHNNSS" + Sep + "ZZZ"; without the separator part when Sep is 0.
std::string VEL_LogTimeStamp(TLocalTime Time, char Sep);

// What the header and the column titles need to know of one source.
struct TLogSourceInfo {
  bool FCounter = true;
  std::string FFriendlyName;
  std::string FConnection;
  std::string FMode;
  std::string FInterval;
  std::string FScrambler;
  std::vector<std::string> FChannelNames;  // one per channel
  int FFdiCount = 0;
  std::array<bool, 2> FLinCombEnabled{};  // in the session
  std::array<std::string, 2> FLinCombName;
  std::array<std::vector<double>, 2> FLinCombMultipliers;  // one per channel
};
// nullptr when the source is not there.
using TLogSourceLookup = std::function<const TLogSourceInfo*(int sIndex)>;

std::vector<std::string> VEL_LogHeaderLines(const TLogDefinition& LogDef, const std::string& ResetText,
                                            const TLogSourceLookup& Sources, char DecimalSeparator);
std::string VEL_LogColumnTitles(const TLogDefinition& LogDef, const TLogSourceLookup& Sources);
// One source's part of a data line from its report entries E0, E1, E2.
void VEL_AppendLogPart(std::string& Line, const TSimpleLogDefinition& Simple, std::string_view E0,
                       std::string_view E1, std::string_view E2);
// The part of a source without a report.
void VEL_AppendLogPlaceholder(std::string& Line, const TSimpleLogDefinition& Simple, bool Counter,
                              int ChannelCount, int FdiCount);

// One definition's files. Keeps its last error in FErrorMessage.
class TVEL_LogFile {
 public:
  TVEL_LogFile(const std::string& DefFileName, TLocalClock Clock, int DefIndex = 0);
  ~TVEL_LogFile();
  TVEL_LogFile(const TVEL_LogFile&) = delete;
  TVEL_LogFile& operator=(const TVEL_LogFile&) = delete;

  // Creates the next free dated file and writes Header into it.
  bool Open(const std::vector<std::string>& Header);
  // Writes Text and CR LF. A write that fails cuts the file back to its last
  // whole line.
  bool WriteText(std::string_view Text);
  // Writes the time stamp of now and Text.
  bool WriteStamped(std::string_view Text);
  // Syncs, closes, and deletes the file when nothing was written to it.
  void Close();
  bool IsOpen() const { return FFd >= 0; }
  // The calendar day changed since the file was opened.
  bool DayEnded() const;
  // The open file lost its name (folder or file deleted under us).
  bool Removed();
  std::string NextFileName() const;

  const std::string& DefFileName() const { return FDefFileName; }
  std::string FFilePath;
  std::string FFileBody;
  std::string FFileExtension;
  std::string FFileName;  // current or last file
  TLocalTime FFileDate{};
  char FDecimalSeparator = 0;  // 0 until a line of this file showed one
  std::string FErrorMessage;

 private:
  void SplitFileName(const std::string& Name);
  bool WriteAll(std::string_view Bytes);

  std::string FDefFileName;
  TLocalClock FClock;
  int FDefIndex;
  int FFd = -1;
  int64_t FWhole = 0;  // bytes of whole lines in the open file
  std::string FBuf;    // reused for every line
};

// A line that could not be written is lost data, hence an error; the rest are warnings.
enum TLogFileSeverity : uint8_t { lfWarning = 0, lfError = 1 };

// The multi-sampler's output to log files, one TVEL_LogFile per definition.
// Must outlive the sampler, which closes its files on destruction.
class TVEL_LogFileOutput : public TSamplerOutput {
 public:
  using TMessageEvent = std::function<void(int dIndex, TLogFileSeverity Severity, const std::string& Text)>;
  explicit TVEL_LogFileOutput(TLocalClock Clock = VEL_LocalNow, TMessageEvent OnMessage = {});
  // Tells the lost lines of a definition whose file was never closed.
  ~TVEL_LogFileOutput() override;

  void NewFile(int dIndex, const TLogDefinition& Def, const std::vector<std::string>& Header) override;
  void WriteLine(int dIndex, const std::string& Line) override;
  // Tells the lines lost so far when writing still fails.
  void CloseFile(int dIndex, const std::string& Reason) override;
  bool NewDay(int dIndex) override;
  void Warning(int dIndex, const std::string& Text) override;

  // For tests and status displays: call inside the sampler's lock or while no
  // report thread runs. Current or last file; empty when there was none.
  std::string FileName(int dIndex) const;
  // Lines lost in the current failure episode.
  int64_t LostLines(int dIndex) const;

 private:
  struct TSlot {
    std::unique_ptr<TVEL_LogFile> FFile;
    std::vector<std::string> FHeader;
    std::string FPendingMessage;  // replaces the "#Message:" line of the next file
    bool FWanted = false;         // a file was asked for and not closed since
    bool FFailing = false;
    int64_t FLost = 0;
    TLocalTime FLastTry{};
    TLocalTime FLastCheck{};
    TLocalTime FLastTold{};  // lost lines last told
  };
  TSlot* Slot(int dIndex);
  void Tell(int dIndex, TLogFileSeverity Severity, const std::string& Text);
  bool OpenNext(int dIndex, TSlot& S);
  // False when the line could not be written.
  bool Put(int dIndex, TSlot& S, const std::string& Line);
  void Fail(int dIndex, TSlot& S);
  void Lose(int dIndex, TSlot& S);
  void TellLost(int dIndex, TSlot& S);
  void Recovered(int dIndex, TSlot& S);

  TLocalClock FClock;
  TMessageEvent FOnMessage;
  std::map<int, TSlot> FSlots;
};
