#pragma once
// The report thread of a sensor session: it polls the session's sensor at the
// sensor's interval, hands each sample to the sensor data management and tells
// the session of a new interval. A failing sensor is reported once per episode
// (and its recovery once), not at every poll; an SNMP time-out is not reported
// at all; a sensor that is not connected makes the session close.
//
// Threads: the thread polls; UpdateDevice, AddCmd and the handlers are set on
// the UI thread. The thread shares the device with the session, so a thread
// the session had to give up on never polls a device that is gone.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sessions/App_HandlerSlot.h"
#include "sessions/App_ReportThread.h"

class TVEL_BaseSensorDevice;
class TVEL_SensorDM;

class TSensorReportThread final : public TReportThread {
 public:
  TSensorReportThread(std::shared_ptr<TVEL_SensorDM> dm, int logId, int sessId, TUiDispatcher& ui);

  // Passes a rate command to the device; false (and the error event) when it refuses it.
  bool AddCmd(const std::string& command) override;
  void UpdateDevice(std::shared_ptr<TVEL_BaseSensorDevice> device);

  // The device is not connected any more: the session closes it (UI thread).
  void SetOnDeviceLost(TNotify h) { FOnDeviceLost.Set(std::move(h)); }
  // Called on this thread after every sample.
  using TOnSample = std::function<void(int sIndex, const TVEL_SensorDM& dm)>;
  void SetOnSample(TOnSample h);
  void DetachAllHandlers();

 private:
  int Poll();
  void ReportAuswerten(TVEL_BaseSensorDevice& device, const std::vector<double>& values);
  std::shared_ptr<TVEL_BaseSensorDevice> Device() const;
  std::string Tag() const;

  std::shared_ptr<TVEL_SensorDM> FMy_DM;
  mutable std::mutex FDeviceLock;
  std::shared_ptr<TVEL_BaseSensorDevice> FDevice;
  // Report thread only.
  uint32_t FDeliveryMs = 0;
  bool FFailing = false;
  bool FLostTold = false;  // the session closes on the first word of it
  std::vector<double> FValues;
  THandlerSlot<TNotify> FOnDeviceLost;
  std::mutex FSampleLock;
  TOnSample FOnSample;
};
