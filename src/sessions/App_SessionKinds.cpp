/*
 * Maps each session type number to its name, whether it follows counter rules, and the function
 * that creates it, all in one fixed table that lookups search in order.
 */
#include "sessions/App_SessionKinds.h"

#include <array>

#include "sensors/VEL_SensorSession.h"
#include "sessions/VEL_Sessions.h"

namespace {

// Each factory dereferences a.Ui, so Ui must not be null.
std::unique_ptr<TSessionItem> CreateCounter(const TSessionArgs& a) {
  return std::make_unique<TQZSessionItem>(a.LogId, a.Index, *a.Ui, a.Host, a.Sampler);
}

std::unique_ptr<TSessionItem> CreateSensor(const TSessionArgs& a) {
  return std::make_unique<TSensorSessionItem>(a.LogId, a.Index, *a.Ui, a.Host, a.Sampler);
}

std::unique_ptr<TSessionItem> CreateLabJack(const TSessionArgs& a) {
  return std::make_unique<TLabJackSessionItem>(a.LogId, a.Index, *a.Ui, a.Host, a.Sampler);
}

constexpr std::array<TSessionKind, 3> kKinds = {{
    {stCounter, "counter", true, &CreateCounter},
    {stSnmpSensor, "SNMP sensor", false, &CreateSensor},
    {stLabJack, "LabJack sensor", false, &CreateLabJack},
}};

}  // namespace

// The returned pointer points into the static table and stays valid for the program's lifetime.
const TSessionKind* SessionKind(int type) {
  for (const TSessionKind& k : kKinds)
    if (k.Type == type) return &k;
  return nullptr;
}

bool SessionKindIsCounter(int type) {
  const TSessionKind* k = SessionKind(type);
  // An unknown type number gives false.
  return k && k->Counter;
}
