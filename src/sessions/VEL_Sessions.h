#pragma once
// The session of a phase and frequency counter (real, replayed, remote or
// simulated). It owns one source of the engine by its id, a counter data
// management, the two linear-combination channels and the names of four
// groups of digital inputs. Its report thread reads and interprets the
// source's lines; the session turns settings reports into the mode, rate and
// scrambler the main window shows, reports lost data and overflows, sends the
// user's commands and runs the source's local data server when configured.
//
// Threads: everything here runs on the UI thread; the report thread reaches
// the session only through handlers that run there too.

#include <array>
#include <cstdint>
#include <memory>
#include <functional>
#include <string>

#include "foundation/QZ_CommonTypes.h"
#include "foundation/QZ_Header.h"
#include "sessions/App_Sessions.h"
#include "sessions/QZ_ReportThread.h"

class TMultiDataServerLink;
class TMultiSamplerLink;
class TVEL_DataManagement;

// What the linear-combination dialog exchanges with a session.
struct TLinCombSetup {
  bool Enabled = false;
  std::string Name;
  std::array<double, QZ_MaxChannels> Mult{};  // channel 1 at index 0
};

class TQZSessionItem : public TSessionItem {
 public:
  // No header applied since the source was opened.
  static constexpr uint32_t kNoHeader = 0x10000;
  // Set-up sent after opening a simulated counter, unless the settings say otherwise.
  static constexpr int kDefaultDemoChannels = 4;
  static constexpr uint8_t kDefaultDemoMode = 0;
  static constexpr int kDefaultDemoRate = 9;
  static constexpr int kFDIGroups = 4;

  // `host` and `sampler` (either may be none) must outlive the session.
  TQZSessionItem(int logId, int index, TUiDispatcher& ui, TSessionHost* host = nullptr,
                 TMultiSamplerLink* sampler = nullptr);
  ~TQZSessionItem() override;

  // --- session base ---
  void SetChannelData(const TQZ_ChannelData& data) override;
  std::shared_ptr<TDataManagement> CreateDataManagement() override;
  uint32_t GetSerialNumber() override;
  void AddError(const std::string& text) override;
  void AddInfo(const std::string& text) override;
  void AddWarning(const std::string& text) override;
  std::shared_ptr<TReportThread> CreateReportThread() override;
  void StartThread() override;
  void TerminateThread() override;
  void ThreadTerminated() override;
  // 2: the log decimal separator changed.
  void UpdateOptions(int what) override;
  std::string Debug(bool on) override;
  void DebugFlags(bool report, bool lowLevel) override;
  std::string SetDebugPath(const std::string& path) override;
  void SetOpenParams(const std::string& openString, int32_t connectionType,
                     const std::string& friendlyName, TColor color) override;
  // Opens the source, starts the thread and queues the start-up commands.
  std::string OpenDevice() override;
  void CloseDevice() override;
  void ReadSettings(TAppSettings& settings, const std::string& prefix) override;
  void SaveSettings(TAppSettings& settings, const std::string& prefix) override;

  // --- the source ---
  int MultiId() const { return FMultiId; }
  const std::shared_ptr<TVEL_DataManagement>& VelDataManagement() const { return FMy_DM; }
  int GetUserId() const;
  uint32_t GetBufferAmount() const;
  uint32_t GetTransmitBufferAmount() const;
  bool SerialNumberOk() const { return FSerialNumberOk; }
  // Before OpenDevice: threads take the sampler when they are created.
  void SetMultiSampler(TMultiSamplerLink* sampler);
  // Hook for every measurement line, on the report thread (see TQZReportThread).
  void SetOnMeasurement(TQZReportThread::TOnMeasurement h);
  void SetOnBatchEnd(TQZReportThread::TOnBatchEnd h);

  // --- what the counter reported ---
  bool IsModeAverage() const;
  bool IsModeRawData() const;
  int32_t IntervalIndex() const { return FIntervalIndex; }
  uint8_t Mode() const { return FMode; }
  uint8_t Scrambler() const { return FScrambler; }
  const std::string& ScramblerText() const { return FScramblerText; }
  const TQZHeader& DataHeader() const { return FDataHeader; }
  uint32_t OldHeader() const { return FOldHeader; }
  // The thread's last time-stamp text; empty without a thread.
  std::string GetBufNo7015() const;
  const std::string& BufNo7000() const { return FBufNo7000; }
  int TransmittedFDIs() const { return FTransmittedFDIs; }
  int TransmittedNSZs() const { return FTransmittedNSZs; }

  // --- commands and set-up ---
  // The user re-centres: the next settings report with an unchanged header
  // resets the phase differences.
  void SetPhaDiffReset(bool on) { PhaDiffReset = on; }
  bool PhaDiffResetPending() const { return PhaDiffReset; }
  void SetDemoSetup(int channels, uint8_t mode, int rate);
  int DemoChannels() const { return FDemoChannels; }
  uint8_t DemoMode() const { return FDemoMode; }
  int DemoRate() const { return FDemoRate; }
  bool ClearBufferOnStart() const { return FClearBufferOnStart; }
  void SetClearBufferOnStart(bool on) { FClearBufferOnStart = on; }

  // --- linear combinations and digital inputs (i, g are 1-based) ---
  bool GetLinCombEnabled(int i) const;
  // Bit 0 and bit 1 for the two combinations.
  uint32_t GetLinCombVisibleMask() const;
  TLinCombSetup GetLinComb(int i) const;
  void SetLinComb(int i, const TLinCombSetup& setup);
  const TQZ_ChannelData& LinCombData() const { return FLinCombData; }
  const TFDIData& FDINames(int g) const;
  void SetFDINames(int g, const TFDIData& names);

  // --- local data server ---
  bool StartLocalTcpServer();
  void StopLocalTcpServer();
  // What the local-server dialog leaves: the server is started or stopped to
  // match. Error text when a port change meets a running server.
  std::string SetLocalServer(bool run, uint16_t port);
  bool RunLocalTcpServer() const { return FRunLocalTcpServer; }
  uint16_t LocalTcpServerPort() const { return FLocalTcpServerPort; }
  // The address the server listens on (empty: every interface); taken at its next start.
  void SetLocalTcpServerAddress(const std::string& address) { FLocalTcpServerAddress = address; }
  const std::string& LocalTcpServerAddress() const { return FLocalTcpServerAddress; }
  // The local data server keeps an archive of the counter's reports (off by
  // default) under `path` (empty: the user's data folder); taken when the
  // server starts (settings keys ArchiveEnabled and ArchivePath).
  void SetArchive(bool on, const std::string& path) {
    FArchiveEnabled = on;
    FArchivePath = path;
  }
  bool ArchiveEnabled() const { return FArchiveEnabled; }
  const std::string& ArchivePath() const { return FArchivePath; }

 private:
  // Runs an engine call that may wait for a counter or server; called on the
  // UI thread, it runs on a thread of its own while the UI thread serves its queue.
  void BesideUi(const std::function<void()>& call);
  TQZReportThread* Thread() const;
  void ThreadEvent_Report(uint16_t header, const std::string& line);
  void ThreadEvent_Header(uint16_t code, const TQZHeader& header, const std::string& line);
  void OnGetReportError(const TQZReportThread* from, int code, const std::string& text);
  void ApplyHeader(const TQZHeader& header, bool announce);
  void CopyNamesToDataManagement();
  std::string QZTag() const;  // "TQZSessionItem[<index>]"
  // The simulator keeps no settings: the session sends its stored ones.
  bool SetUpBySession() const;

  int32_t FMultiId;
  char FMultiBuffer[QZ_TextBufferSize];
  std::shared_ptr<TVEL_DataManagement> FMy_DM;
  bool FClearBufferOnStart = false;
  bool FSerialNumberOk = false;
  int32_t FDemoChannels = kDefaultDemoChannels;
  uint8_t FDemoMode = kDefaultDemoMode;
  int32_t FDemoRate = kDefaultDemoRate;
  int32_t FTransmittedFDIs = 0;
  int32_t FTransmittedNSZs = 0;
  TQZHeader FDataHeader{0xFFFF};
  bool FDataHeaderSet = false;
  uint32_t FOldHeader = kNoHeader;
  TQZ_ChannelData FLinCombData;
  bool FRunLocalTcpServer = false;
  uint16_t FLocalTcpServerPort = 0;
  std::string FLocalTcpServerAddress;
  bool FArchiveEnabled = false;
  std::string FArchivePath;
  int32_t FIntervalIndex = -1;
  uint8_t FMode = 255;
  uint8_t FScrambler = 255;
  std::string FScramblerText;
  std::string FBufNo7000;
  bool PhaDiffReset = false;
  bool FStopping = false;  // TerminateThread is waiting
  std::array<TFDIData, kFDIGroups> FDIs;

  TMultiSamplerLink* FSampler;
  // Shared with the report threads, which may outlive the session.
  std::shared_ptr<TMultiDataServerLink> FServerLink;
  TQZReportThread::TOnMeasurement FOnMeasurement;
  TQZReportThread::TOnBatchEnd FOnBatchEnd;
};
