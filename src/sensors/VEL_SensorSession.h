#pragma once
// Sessions whose source is a sensor instead of a counter: the SNMP
// thermometer/hygrometer or the demo sensor (session type 1), and the
// analogue-input box (type 2). A session makes its device from the connection
// string, polls it on its report thread at the device's interval, keeps the
// values in a sensor data management for the windows and hands every sample to
// the multi-sampler, so that sensor columns are logged beside counter values.
// A sensor that needs a counter (all but the demo sensor) is closed by the
// main window when no counter session has run for a minute.
//
// Threads: everything here runs on the UI thread; the report thread reaches the
// session only through handlers that run there too.

#include <functional>
#include <memory>
#include <string>

#include "sessions/App_SessionKinds.h"
#include "sessions/App_Sessions.h"

class TMultiSamplerLink;
class TSensorReportThread;
class TVEL_BaseSensorDevice;
class TVEL_SensorDM;

class TSensorSessionItem : public TSessionItem {
 public:
  static constexpr const char* kDemoSensor = "DemoSensor";
  static constexpr const char* kSnmpPrefix = "TCW122B-CM: ";
  static constexpr const char* kLabJackPrefix = "LabJack-T4: ";

  // `host` and `sampler` (either may be none) must outlive the session.
  TSensorSessionItem(int logId, int index, TUiDispatcher& ui, TSessionHost* host = nullptr,
                     TMultiSamplerLink* sampler = nullptr);
  ~TSensorSessionItem() override;

  // --- session base ---
  // Colours and names of channels 1..24; the enable flags stay.
  void SetChannelData(const TQZ_ChannelData& data) override;
  std::shared_ptr<TDataManagement> CreateDataManagement() override;
  int32_t GetIntervalMs() override;
  void AddError(const std::string& text) override;
  void AddInfo(const std::string& text) override;
  void AddWarning(const std::string& text) override;
  std::shared_ptr<TReportThread> CreateReportThread() override;
  void StartThread() override;
  void TerminateThread() override;
  void ThreadTerminated() override;
  // 2: the log decimal separator, 3: the temperature unit changed.
  void UpdateOptions(int what) override;
  std::string Debug(bool on) override;
  void DebugFlags(bool report, bool lowLevel) override;
  std::string OpenDevice() override;
  void CloseDevice() override;
  void ReadSettings(TAppSettings& settings, const std::string& prefix) override;
  void SaveSettings(TAppSettings& settings, const std::string& prefix) override;

  // --- the sensor ---
  // No counter session ran for a minute: the session closes ("Disconnect (missing ZMT)").
  void SetZMTmissing();
  bool NeedsZMT() const { return FNeedsZMT; }
  bool ZMTmissing() const { return FZMTmissing; }
  const std::shared_ptr<TVEL_SensorDM>& SensorDataManagement() const { return FMy_DM; }
  // The device of the last opening (units and signal kinds for the windows), or none.
  const std::shared_ptr<TVEL_BaseSensorDevice>& Device() const { return FDevice; }
  // Before OpenDevice: threads take the sampler when they are created.
  void SetMultiSampler(TMultiSamplerLink* sampler);
  // Called on the report thread after every sample (velmon prints them).
  using TOnSample = std::function<void(int sIndex, const TVEL_SensorDM& dm)>;
  void SetOnSample(TOnSample h) { FOnSample = std::move(h); }

 protected:
  TSensorSessionItem(int logId, int index, int sessionType, TUiDispatcher& ui, TSessionHost* host,
                     TMultiSamplerLink* sampler);
  int ChannelKind() const override { return ckSensor; }
  // "TSensorSessionItem[<i>]" / "TLabJackSessionItem[<i>]".
  virtual std::string SensorTag() const;
  // The device the open string names, or none with the error text.
  virtual std::shared_ptr<TVEL_BaseSensorDevice> MakeDevice(std::string& address, std::string& error);
  // Whether the device keeps a diagnostic file of its own.
  virtual bool DeviceDebugFile() const { return true; }
  virtual std::string ConnectedText() const;

  bool FNeedsZMT = true;
  bool FZMTmissing = false;

 private:
  TSensorReportThread* Thread() const;
  void ThreadReport(uint16_t header, const std::string& text);
  void ApplyDeviceDebug();

  std::shared_ptr<TVEL_SensorDM> FMy_DM;
  std::shared_ptr<TVEL_BaseSensorDevice> FDevice;
  TMultiSamplerLink* FSampler;
  TOnSample FOnSample;
};

// The analogue-input box (session type 2): only the "LabJack-T4: " form, no
// diagnostic file of its own, intervals from 5 ms.
class TLabJackSessionItem final : public TSensorSessionItem {
 public:
  TLabJackSessionItem(int logId, int index, TUiDispatcher& ui, TSessionHost* host = nullptr,
                      TMultiSamplerLink* sampler = nullptr);

 protected:
  std::string SensorTag() const override;
  std::shared_ptr<TVEL_BaseSensorDevice> MakeDevice(std::string& address, std::string& error) override;
  bool DeviceDebugFile() const override { return false; }
  std::string ConnectedText() const override;
};

// The session type a connection string opens as: a sensor's form gives its
// type, anything else a counter.
TSessionType SessionTypeForConnection(const std::string& openString);
