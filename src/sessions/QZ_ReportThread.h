#pragma once
// The report thread of a counter session: it reads the source's report lines
// through the multi-source interface and interprets each one. Measurement
// lines go to the data management, time stamps to the data management and
// the multi-sampler, settings, status and error lines to the session on the
// UI thread. Read errors decide whether the thread goes on or ends.
//
// The thread never refers to its session: a thread that did not end in time
// is forgotten by the session and may run on after the session is freed. All
// it tells the session goes through handlers that the session detaches.
//
// Threads: the thread's own loop runs GetReport and ReportAuswerten; AddCmd and
// the setters come from the UI thread; handlers run on the UI thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/QZ_ZMTQ_Routinen.h"
#include "foundation/QZ_Header.h"
#include "sessions/App_HandlerSlot.h"
#include "sessions/App_ReportThread.h"

class TDataServerLink;
class TMultiSamplerLink;
class TVEL_DataManagement;

// Log line of the thread's read loop; also the name in its messages.
inline constexpr const char* QZ_ReportThreadName = "TQZReportThread";
// Warning of the first line of a run with the lost-data bit.
inline constexpr const char* QZ_LostDataWarning = "Device reports transmit buffer overflow. Data lost!";
// Errors of the first receive-buffer loss of an episode (7F23, and 7022 not asked for).
inline constexpr const char* QZ_ReceiveOverflowError = "Receive buffer overflow: data lost";
inline constexpr const char* QZ_ReceiveClearedError = "Receive buffer cleared: data lost";
// A clear of the counter's buffer that the session asked for (or the
// counter's own when it starts sending) is reported within this time: one
// 7022 each is then no loss of ours.
inline constexpr std::chrono::seconds QZ_ExpectedClearWindow{5};

class TQZReportThread : public TReportThread {
 public:
  using TOnGetReportError = std::function<void(int code, const std::string& text)>;
  using TOnRemainTime = std::function<void(double seconds)>;
  // A settings report (7020) or a measurement line with new settings, with the
  // header the thread parsed from it; on the UI thread.
  using TOnHeader = std::function<void(uint16_t code, const TQZHeader& header, const std::string& line)>;
  // After every measurement line the data management took over, on this
  // thread, for front ends that follow every line (windows read on their own
  // timer instead). It must not wait for the UI thread.
  using TOnMeasurement = std::function<void(int sessId, const TVEL_DataManagement& dm)>;
  // After the reports that came at once were taken (lines that waited are
  // read in batches): a front end that gathers its output per line passes it
  // on here. On this thread, like TOnMeasurement.
  using TOnBatchEnd = std::function<void(int sessId)>;

  // `sampler` (may be none) must outlive the thread, like the dispatcher.
  // `serverLink` is only kept alive: the data management may hand lines to it
  // for as long as this thread runs, also after the session is gone.
  TQZReportThread(std::shared_ptr<TVEL_DataManagement> dm, int multiId, int logId, int sessId,
                  TUiDispatcher& ui, TMultiSamplerLink* sampler,
                  std::shared_ptr<TDataServerLink> serverLink = nullptr);
  ~TQZReportThread() override;

  // Hands the command bytes to the source; runs in the caller's thread. A
  // command longer than the engine takes is refused whole, never cut.
  bool AddCmd(const std::string& command) override;

  // One pass of the loop: read a line and act on it. -1 when nothing came.
  int GetReport();
  // Interprets one report line (what the source made of one report).
  void ReportAuswerten(std::string_view line);
  // True when the header (without the lost bit) differs from the last one.
  bool DecodeNewHeader(uint32_t word);
  // Error log, then the handler on the UI thread, without waiting for it.
  void AddGetReportError(int code, const std::string& text);

  // After the ring buffer ran dry, wait this long before reading again (0:
  // never). Only for sources whose transport fills the buffer on a thread of
  // its own: a serial counter waits for each frame's acknowledgement.
  void SetDrainPauseMs(uint32_t ms) { FDrainPauseMs.store(ms); }
  void SetDebugReport(bool on) { FDebugReport.store(on); }
  bool DebugReport() const { return FDebugReport.load(); }
  // The last time-stamp text (seconds), empty before the first.
  std::string BufNo7015() const;
  // Seconds until the next measurement is due, from the latest header.
  double RemainTime() const { return FRemainTime.load(); }
  int MultiId() const { return FMultiId; }

  // Set before Start, or on the UI thread.
  void SetOnGetReportError(TOnGetReportError h);
  void SetOnRemainTime(TOnRemainTime h);
  void SetOnHeader(TOnHeader h);
  void SetOnMeasurement(TOnMeasurement h);
  void SetOnBatchEnd(TOnBatchEnd h);
  // The owner gives up on the thread: besides the base handlers, none of ours
  // runs any more either.
  void DetachAllHandlers();

 protected:
  void WakeRead() override;

 private:
  // What one read gave: the report is taken, or the status told.
  int HandleRead(int status, std::string_view text, bool lastOfBatch);
  void Idle();
  void Measurement(std::string_view line);
  // 7022 or 7F23: data were thrown away before they reached us.
  void ReceiveBufferCleared(uint16_t code);
  // Gaps in the seconds, and the end of a loss episode.
  void CheckTimeStamp(int32_t seconds);
  void ExpectClear();
  bool ClearWasAsked();
  void SetRemainTime(double seconds);
  // Hands the line and the header just decoded (FDataHeader) to the UI thread.
  void AddHeader(uint16_t code, const std::string& line);
  bool ReportLogOn() const;
  std::string Tag() const;  // "TQZReportThread[<id>]"

  std::shared_ptr<TVEL_DataManagement> FMy_DM;
  std::atomic<bool> FDebugReport{false};
  std::atomic<uint32_t> FDrainPauseMs{0};
  // Room for a batch of reports read at once (one engine call, not one a report).
  static constexpr int kBatchBufferSize = 64 * 1024;
  static constexpr int kMaxBatchReports = 256;
  std::unique_ptr<char[]> FMultiBufferGet;
  char FMultiBufferSend[QZ_TextBufferSize];
  std::mutex FSendLock;  // guards FMultiBufferSend
  const int FMultiId;
  TMultiSamplerLink* const FSampler;
  const std::shared_ptr<TDataServerLink> FServerLink;

  THandlerSlot<TOnGetReportError> FOnGetReportError;
  THandlerSlot<TOnRemainTime> FOnRemainTime;
  THandlerSlot<TOnHeader> FOnHeader;
  mutable std::mutex FStampLock;  // guards FBufNo7015
  std::string FBufNo7015;
  std::mutex FMeasurementLock;  // held while the hook runs, so a detach waits for it
  TOnMeasurement FOnMeasurement;
  TOnBatchEnd FOnBatchEnd;

  // Line state, touched by the thread's own loop only.
  uint32_t FHeader = 0;
  uint32_t FOldHeader = 0x10000;
  uint32_t FLoggedHeader = 0x10000;
  bool FOldHeaderLogged = false;
  TQZHeader FDataHeader{0xFFFF};
  uint32_t FOverflowCounter = 0;
  // Clears asked for and not yet reported, and until when (steady clock, ns).
  std::mutex FClearLock;
  int FClearsAsked = 0;
  std::chrono::steady_clock::time_point FClearExpectedUntil{};
  int64_t FLastStamp = -1;       // the last time stamp, -1 before the first
  uint32_t FEpisodeClears = 0;   // receive-buffer clears of the running loss episode
  uint32_t FStampsSinceClear = 0;
  std::atomic<double> FRemainTime{0};
  // Reads that came back empty in a row; decides how long to wait before the next.
  uint32_t FEmptyReads = 0;
};
