// The simulator: "DemoData".

#include <memory>
#include <string>

#include "devices/QZ_Simulator.h"
#include "engine/transports/QZ_TransportDescriptors.h"

namespace {

bool SimulRecognises(const std::string& port) { return port == "DemoData"; }

TQZ_Opened SimulOpen(const TQZ_OpenRequest& r) {
  return {std::make_unique<TQZ_SimulDevice>(r.LogId), QZ_No_Err, {}};
}

constexpr TQZ_DeviceKind kSimulDevices[] = {
    {QZ_Simul, TQZ_Framing::SimulRecords, TQZ_CommandPath::Write, TQZ_ReportForm::SimulRecord, false,
     nullptr},
};

}  // namespace

// Not worker-fed: the simulator writes each batch of steps whole, so a reader
// that drained it has nothing to wait for.
constexpr TQZ_Transport QZ_SimulTransport = {
    .Name = "Simulator", .Recognises = SimulRecognises, .Open = SimulOpen, .Devices = kSimulDevices,
    .WorkerFed = false, .SetUpBySession = true,
};
