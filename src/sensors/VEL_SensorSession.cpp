/*
 * Sensor sessions build a device from the open string in MakeDevice, set up its logs and interval,
 * open it, and start a report thread. That thread's error, info, warning, report, device-lost and
 * sample handlers lead back into the session. OpenDevice and CloseDevice pair up: opening first
 * closes a running session, and closing ends the thread but closes the device only once the thread
 * has finished. FMy_DM, made by CreateDataManagement, is used by later calls that expect it to be
 * set. FIntervalMs is refreshed from the device whenever it is asked for, reported back or saved.
 * The analogue-input session overrides only device creation, its tag, its connected text and
 * debug-file handling.
 */
#include "sensors/VEL_SensorSession.h"

#include <fmt/format.h>

#include "foundation/App_Settings.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_Header.h"
#include "foundation/VEL_Settings.h"
#include "sensors/LabJack_Device.h"
#include "sensors/SNMP_Device.h"
#include "sensors/Sensor_ReportThread.h"
#include "sensors/VEL_SensorDM.h"
#include "sensors/VEL_SensorDevice.h"
#include "sessions/App_SessionLinks.h"
#include "sessions/App_UiDispatcher.h"

namespace {

// Prefix test: rfind starting at position 0 can only match at the start.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// "LabJack-T4: x" gives stLabJack, "DemoSensor" the SNMP sensor type, and "DemoSensor2" a counter,
// because the demo name must match exactly.
TSessionType SessionTypeForConnection(const std::string& openString) {
  if (openString == TSensorSessionItem::kDemoSensor || StartsWith(openString, TSensorSessionItem::kSnmpPrefix))
    return stSnmpSensor;
  if (StartsWith(openString, TSensorSessionItem::kLabJackPrefix)) return stLabJack;
  return stCounter;
}

// Delegates with the SNMP sensor type.
TSensorSessionItem::TSensorSessionItem(int logId, int index, TUiDispatcher& ui, TSessionHost* host,
                                       TMultiSamplerLink* sampler)
    : TSensorSessionItem(logId, index, stSnmpSensor, ui, host, sampler) {}

TSensorSessionItem::TSensorSessionItem(int logId, int index, int sessionType, TUiDispatcher& ui,
                                       TSessionHost* host, TMultiSamplerLink* sampler)
    : TSessionItem(logId, index, sessionType, ui, host), FSampler(sampler) {
  // 100 ms to 20 s; the analogue-input box from 5 ms.
  FRangeInterval = sessionType == stLabJack ? TRange{2, 13, 0, 0} : TRange{6, 13, 0, 0};
  // Channel names derive from the session letter, so a session with letter B names its channels
  // Sensor_B1, Sensor_B2 and so on.
  FChannelData.InitDefaults(ckSensor);
  for (int i = 1; i <= QZ_MaxChannels; ++i) FChannelData.SetChannelName(i, fmt::format("Sensor_{}{}", Letter(), i));
  InitDataManagement();
}

TSensorSessionItem::~TSensorSessionItem() {
  // Qualified so this class's TerminateThread runs, detaching the thread's handlers before the
  // data management's handlers are detached.
  TSensorSessionItem::TerminateThread();
  FMy_DM->DetachHandlers();
}

std::string TSensorSessionItem::SensorTag() const { return fmt::format("TSensorSessionItem[{}]", FIndex); }

TSensorReportThread* TSensorSessionItem::Thread() const {
  return static_cast<TSensorReportThread*>(FReportThread.get());
}

// --- data management ---------------------------------------------------------------------

std::shared_ptr<TDataManagement> TSensorSessionItem::CreateDataManagement() {
  LogIt(FLogId, SensorTag() + ".CreateDatamanager");
  // The new data management receives the session's channel names so windows see them from the
  // start; FMy_DM keeps a typed pointer to what the base receives.
  auto dm = std::make_shared<TVEL_SensorDM>(FLogId, FIndex, &FUi);
  ConnectDataManagement(*dm);
  dm->SetMultiSampler(FSampler);
  for (int i = 1; i <= QZ_MaxChannels; ++i) dm->SetChannelName(i, FChannelData.GetChannelName(i));
  FMy_DM = dm;
  return dm;
}

void TSensorSessionItem::SetMultiSampler(TMultiSamplerLink* sampler) {
  FSampler = sampler;
  // Both the session (for data managements made later) and the current data management take the
  // sampler.
  FMy_DM->SetMultiSampler(sampler);
}

void TSensorSessionItem::SetChannelData(const TQZ_ChannelData& data) {
  for (int i = 1; i <= QZ_MaxChannels; ++i) {
    FChannelData.SetChannelColor(i, data.GetChannelColor(i));
    FChannelData.SetChannelName(i, data.GetChannelName(i));
    // Names go to both the channel data and the data management so they stay in step; enable flags
    // are not copied.
    FMy_DM->SetChannelName(i, data.GetChannelName(i));
  }
}

// --- messages --------------------------------------------------------------------------------

void TSensorSessionItem::AddError(const std::string& text) {
  // Without a host, messages are dropped.
  if (FHost) FHost->AddError(FIndex, text);
}

void TSensorSessionItem::AddInfo(const std::string& text) {
  if (FHost) FHost->AddInfo(FIndex, text);
}

void TSensorSessionItem::AddWarning(const std::string& text) {
  if (FHost) FHost->AddWarning(FIndex, text);
}

// --- the device ------------------------------------------------------------------------------

std::shared_ptr<TVEL_BaseSensorDevice> TSensorSessionItem::MakeDevice(std::string& address, std::string& error) {
  // Only the demo sensor runs without a counter; a session changed from it to
  // an instrument needs one again.
  FNeedsZMT = FOpenString != kDemoSensor;
  // FNeedsZMT is already set even if no device results; the demo device needs no address, so
  // OpenDevice's whole open string stays unused.
  if (FOpenString == kDemoSensor) return std::make_shared<TVEL_DemoSensorDevice>();
  if (StartsWith(FOpenString, kSnmpPrefix)) {
    // The address is the text after the prefix: "TCW122B-CM: sensor1" gives "sensor1".
    address = FOpenString.substr(std::string(kSnmpPrefix).size());
    return std::make_shared<TSNMP_Device>();
  }
  // A LabJack form also lands here in this base session, since only TLabJackSessionItem accepts
  // it.
  error = "Unknown Device: " + FOpenString;
  return nullptr;
}

std::string TSensorSessionItem::ConnectedText() const {
  // Only sessions that need a counter get the suffix, so the demo shows just "Connected to:
  // DemoSensor".
  return "Connected to: " + FOpenString + (FNeedsZMT ? " (needs ZMT)" : "");
}

void TSensorSessionItem::ApplyDeviceDebug() {
  // With no device, or a device without a file of its own, the debug state stays untouched.
  if (!FDevice || !DeviceDebugFile()) return;
  if (!FDebugLog) {
    FDevice->SetDebugLog(false, std::string(1, Letter()));
    return;
  }
  // A new file with limit 0 is requested before opening; the file is named after the session
  // letter, e.g. Sensor_A.txt.
  FDevice->SetDebugLimit(logCreateNew, 0);
  const std::string error = FDevice->SetDebugLog(true, std::string(1, Letter()));
  if (!error.empty()) {
    LogError(FLogId, SensorTag() + ".Debug failed: " + error);
    // A failed opening switches debugging off for the session, so later calls do not retry until
    // Debug(true) is called again.
    FDebugLog = false;
    FDevice->SetDebugLog(false, std::string(1, Letter()));
  } else {
    LogIt(FLogId, SensorTag() + ".DebugFileName=" + FDevice->GetDebugFilename());
  }
}

std::string TSensorSessionItem::OpenDevice() {
  LogIt(FLogId, SensorTag() + ".OpenDevice: " + FOpenString);
  // One thread and one device at a time.
  if (IsRunning()) CloseDevice();
  // The old device is dropped before the new one is made; when the session was running,
  // CloseDevice has already ended its thread.
  FDevice.reset();
  // Starts as the whole open string, and MakeDevice may cut it down to the part after the prefix.
  std::string address = FOpenString;
  std::string error;
  std::shared_ptr<TVEL_BaseSensorDevice> device = MakeDevice(address, error);
  if (!device) {
    LogError(FLogId, SensorTag() + ".OpenDevice: " + FOpenString + " failed: " + error);
    return error;
  }
  FDevice = device;
  // Output path, log flags and debug file are applied before OpenConnection, so the opening itself
  // can be logged.
  if (!FDebugPath.empty()) FDevice->SetOutputPath(FDebugPath);
  FDevice->SetReportLog(FDebugReport);
  FDevice->SetLowLevelLog(FDebugLowLevel);
  ApplyDeviceDebug();
  // A stored interval that is not a table value leaves the device on its default index.
  FDevice->SetInterval(static_cast<uint32_t>(FIntervalMs));
  if (!FDevice->OpenConnection(address, error)) {
    LogError(FLogId, SensorTag() + ".OpenDevice: " + FOpenString + " failed: " + error);
    // FDevice stays set after a failed open; when OpenConnection left errorText empty, the
    // device's own error text is returned instead.
    return error.empty() ? FDevice->ErrorMessage() : error;
  }
  // A new opening clears any previous missing-counter state.
  FZMTmissing = false;
  AddInfo(ConnectedText());
  StartThread();
  // An empty string means success.
  return {};
}

void TSensorSessionItem::CloseDevice() {
  LogIt(FLogId, SensorTag() + ".CloseDevice: " + FOpenString);
  // The local reference keeps the thread object so Finished() can still be asked after
  // TerminateThread.
  std::shared_ptr<TReportThread> thread = FReportThread;
  if (thread) {
    // The suffix appears only for the SNMP session type after SetZMTmissing.
    AddInfo(std::string("Disconnect") + (FZMTmissing && SessionType() == stSnmpSensor ? " (missing ZMT)" : ""));
    TerminateThread();
  }
  // Without a device there is nothing more to close, since the thread has already been told to
  // end.
  if (!FDevice) return;
  // A thread that did not end in time still polls its device: the device
  // closes when the thread lets it go, never under it.
  if (!thread || thread->Finished())
    FDevice->CloseConnection();
  else
    LogError(FLogId, SensorTag() + ".CloseDevice: the report thread still polls; the device closes with it");
}

void TSensorSessionItem::SetZMTmissing() {
  LogIt(FLogId, SensorTag() + ".SetZMTmissing");
  // Set before closing so that CloseDevice's message carries " (missing ZMT)".
  FZMTmissing = true;
  CloseDevice();
}

int32_t TSensorSessionItem::GetIntervalMs() {
  // The device's current interval wins over the stored one; without a device the stored value is
  // returned.
  if (FDevice) FIntervalMs = static_cast<int32_t>(FDevice->GetInterval());
  return FIntervalMs;
}

void TSensorSessionItem::UpdateOptions(int what) {
  // Other values of what are ignored.
  if (what == 2) FMy_DM->SetLogDecimalSeparator(VELSettings().FormatSettingsLog().DecimalSeparator);
  if (what == 3 && FDevice) FDevice->UpdateOptions();
}

// --- the thread ----------------------------------------------------------------------------

std::shared_ptr<TReportThread> TSensorSessionItem::CreateReportThread() {
  LogIt(FLogId, SensorTag() + ".CreateReportThread");
  // The handlers capture this, and TerminateThread detaches them, so none runs after the session
  // has let the thread go.
  auto th = std::make_shared<TSensorReportThread>(FMy_DM, FLogId, FIndex, FUi);
  th->SetOnError([this](const std::string& text) { AddError(text); });
  th->SetOnInfo([this](const std::string& text) { AddInfo(text); });
  th->SetOnWarning([this](const std::string& text) { AddWarning(text); });
  th->SetOnReport([this](uint16_t header, const std::string& text) { ThreadReport(header, text); });
  // A lost device closes the session the same way a user close does.
  th->SetOnDeviceLost([this] { CloseDevice(); });
  th->SetOnSample(FOnSample);
  // Without a device, the thread is made without one.
  if (FDevice) th->UpdateDevice(FDevice);
  return th;
}

void TSensorSessionItem::ThreadReport(uint16_t header, const std::string& text) {
  // A rate command may have changed the device's interval, so the stored value follows it.
  if (FDevice && static_cast<int32_t>(FDevice->GetInterval()) != FIntervalMs) {
    FIntervalMs = static_cast<int32_t>(FDevice->GetInterval());
    LogIt(FLogId, fmt::format("{}.ThreadReport, ms={}", SensorTag(), FIntervalMs));
  }
  // The host gets the index from bits 8..11 of the header (e.g. 0x0A00 gives 10) together with the
  // interval in milliseconds.
  if (FHost) FHost->SetRateIndex(FIndex, (header >> 8) & 0x0F, static_cast<uint32_t>(FIntervalMs));
  if (!text.empty()) AddInfo(text);
}

void TSensorSessionItem::StartThread() {
  LogIt(FLogId, SensorTag() + ".StartThread");
  TSessionItem::StartThread();
  if (FHost) FHost->UpdateRunningConnections();
}

void TSensorSessionItem::TerminateThread() {
  // A snapshot, so the handlers can be detached on the same object after the base has ended it.
  const std::shared_ptr<TReportThread> thread = FReportThread;
  // With no thread there is nothing to end and no host update.
  if (!thread) return;
  LogIt(FLogId, SensorTag() + ".TerminateThread");
  TSessionItem::TerminateThread();
  // Ended or given up: none of its news may reach us any more.
  static_cast<TSensorReportThread*>(thread.get())->DetachAllHandlers();
  if (FHost) FHost->UpdateRunningConnections();
}

void TSensorSessionItem::ThreadTerminated() {
  LogIt(FLogId, SensorTag() + ".ThreadTerminated");
  TSessionItem::ThreadTerminated();
  if (FHost) FHost->UpdateRunningConnections();
}

// --- debug and settings -------------------------------------------------------------------

std::string TSensorSessionItem::Debug(bool on) {
  LogIt(FLogId, fmt::format("{}.Debug {}", SensorTag(), on ? "True" : "False"));
  // Stored even without a device so the next OpenDevice applies it; a failure shows only as
  // FDebugLog turning false.
  FDebugLog = on;
  ApplyDeviceDebug();
  // Always empty.
  return {};
}

void TSensorSessionItem::DebugFlags(bool report, bool lowLevel) {
  // Kept for devices made later as well as applied to the current one.
  FDebugReport = report;
  FDebugLowLevel = lowLevel;
  if (FDevice) {
    FDevice->SetReportLog(report);
    FDevice->SetLowLevelLog(lowLevel);
  }
}

void TSensorSessionItem::ReadSettings(TAppSettings& settings, const std::string& prefix) {
  LogIt(FLogId, SensorTag() + ".ReadSettings");
  TSessionItem::ReadSettings(settings, prefix);
  // Names just read go to the data management, and the interval read goes to an open device.
  for (int i = 1; i <= QZ_MaxChannels; ++i) FMy_DM->SetChannelName(i, FChannelData.GetChannelName(i));
  if (FDevice) FDevice->SetInterval(static_cast<uint32_t>(FIntervalMs));
}

void TSensorSessionItem::SaveSettings(TAppSettings& settings, const std::string& prefix) {
  LogIt(FLogId, SensorTag() + ".SaveSettings");
  // Refreshes FIntervalMs from the device before the base settings are written.
  GetIntervalMs();
  TSessionItem::SaveSettings(settings, prefix);
}

// --- the analogue-input box ----------------------------------------------------------------

TLabJackSessionItem::TLabJackSessionItem(int logId, int index, TUiDispatcher& ui, TSessionHost* host,
                                         TMultiSamplerLink* sampler)
    : TSensorSessionItem(logId, index, stLabJack, ui, host, sampler) {}

std::string TLabJackSessionItem::SensorTag() const { return fmt::format("TLabJackSessionItem[{}]", FIndex); }

// Only the LabJack prefix is accepted; FNeedsZMT is not touched here, so it keeps its default of
// true.
std::shared_ptr<TVEL_BaseSensorDevice> TLabJackSessionItem::MakeDevice(std::string& address, std::string& error) {
  if (!StartsWith(FOpenString, kLabJackPrefix)) {
    error = "Unknown Device: " + FOpenString;
    return nullptr;
  }
  // "LabJack-T4: box1" gives the address "box1".
  address = FOpenString.substr(std::string(kLabJackPrefix).size());
  return std::make_shared<TLabJack_Device>();
}

// No counter-need suffix here.
std::string TLabJackSessionItem::ConnectedText() const { return "Connected to: " + FOpenString; }
