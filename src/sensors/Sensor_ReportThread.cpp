/*
 * Polls a sensor through the base report thread, which calls Poll. Poll takes the current device
 * under FDeviceLock, follows its interval and asks it for a report. A good sample goes to the
 * store and then to the sample handler. Failures become one error per episode, and a device that
 * is not connected is handed once to the UI thread.
 */
#include "sensors/Sensor_ReportThread.h"

#include <fmt/format.h>

#include "foundation/LogUnit.h"
#include "foundation/QZ_Header.h"
#include "foundation/QZ_Utils.h"
#include "sensors/VEL_SensorDM.h"
#include "sensors/VEL_SensorDevice.h"

TSensorReportThread::TSensorReportThread(std::shared_ptr<TVEL_SensorDM> dm, int logId, int sessId,
                                         TUiDispatcher& ui)
    : TReportThread(dm, [this] { return Poll(); }, logId, sessId, ui), FMy_DM(std::move(dm)) {
  LogIt(logId, Tag() + ".Create");
}

std::string TSensorReportThread::Tag() const { return fmt::format("TSensorReportThread[{}]", SessId()); }

std::shared_ptr<TVEL_BaseSensorDevice> TSensorReportThread::Device() const {
  std::lock_guard<std::mutex> g(FDeviceLock);
  return FDevice;
}

void TSensorReportThread::UpdateDevice(std::shared_ptr<TVEL_BaseSensorDevice> device) {
  // A null device is refused and the old one is kept.
  if (!device) {
    LogError(LogId(), Tag() + ".UpdateDevice nil!");
    return;
  }
  LogIt(LogId(), Tag() + ".UpdateDevice ");
  bool another;
  {
    // The swap happens under FDeviceLock, so a running Poll keeps the old device alive through its
    // own shared_ptr until it finishes.
    std::lock_guard<std::mutex> g(FDeviceLock);
    another = device != FDevice;
    FDevice = device;
  }
  SetDeliveryDuration(device->GetInterval());
  // A header-only report goes out only for a different device; passing the same device again only
  // reapplies its interval.
  if (another) AddReport(device->HeaderWord(), std::string());
}

bool TSensorReportThread::AddCmd(const std::string& command) {
  if (command.empty() || Terminated()) return false;
  // The device is taken once, so the command and its error text come from the same device even if
  // UpdateDevice runs meanwhile.
  const std::shared_ptr<TVEL_BaseSensorDevice> device = Device();
  const std::string hex = AnsiToHex(command);
  if (!device) {
    LogError(LogId(), Tag() + ".AddCmd " + hex + " ignored: no device");
    return false;
  }
  LogIt(LogId(), Tag() + ".AddCmd " + hex);
  if (device->SendCommand(command) != QZ_No_Err) {
    const std::string text = device->ErrorMessage();
    LogError(LogId(), Tag() + ".AddCmd " + hex + " failed: " + text);
    AddError(text);
    return false;
  }
  // The poll that follows takes the new interval over.
  return true;
}

int TSensorReportThread::Poll() {
  const std::shared_ptr<TVEL_BaseSensorDevice> device = Device();
  // Without a device there is no report.
  if (!device) return -1;
  // A rate command changed the interval: pace by it, and tell the store.
  if (const uint32_t ms = device->GetInterval(); ms != FDeliveryMs) {
    FDeliveryMs = ms;
    SetDeliveryDuration(ms);
    // This stores the header with no values, so the store starts its history again for the new
    // interval.
    FMy_DM->AddValues(nullptr, device->HeaderWord());
  }
  const TQZ_Result r = device->GetReport(FValues);
  if (r == QZ_No_Err) {
    if (FFailing) {
      FFailing = false;
      AddInfo("Sensor delivers values again");
    }
    ReportAuswerten(*device, FValues);
    return 0;
  }
  // A time-out neither starts nor ends a failure episode and is not logged here.
  if (r == QZ_Err_RequestTimeout) return -1;
  LogError(LogId(), std::string("TSensorSessionItem.GetReport failed: ") + ResultName(r));
  // Once per episode: a sensor that fails at every poll is one message, not one a second.
  if (!FFailing) {
    FFailing = true;
    AddError(device->ErrorMessage());
  }
  // FLostTold is never reset here, so this thread hands the loss to the UI thread at most once.
  if (r == QZ_DeviceNotConnected && !FLostTold) {
    FLostTold = true;
    FOnDeviceLost.HandToUi(Ui(), FOnDeviceLost.MergeKey("lost"));
  }
  return -1;
}

void TSensorReportThread::ReportAuswerten(TVEL_BaseSensorDevice& device, const std::vector<double>& values) {
  // The flag before the header: a rate command in between is told with its
  // own header at the next sample, never with the old one.
  const bool changed = device.GetHeaderChanged();
  const uint16_t header = device.HeaderWord();
  FMy_DM->AddValues(&values, header);
  {
    // The handler runs under FSampleLock, so SetOnSample or DetachAllHandlers on the UI thread
    // waits until a running handler returns.
    std::lock_guard<std::mutex> g(FSampleLock);
    if (FOnSample) FOnSample(SessId(), *FMy_DM);
  }
  if (changed) AddReport(header, "Rate setting changed to " + TQZHeader(header).IntervalText());
}

void TSensorReportThread::SetOnSample(TOnSample h) {
  std::lock_guard<std::mutex> g(FSampleLock);
  FOnSample = std::move(h);
}

void TSensorReportThread::DetachAllHandlers() {
  DetachHandlers();
  FOnDeviceLost.Clear();
  SetOnSample(nullptr);
}
