#include "sessions/App_SessionKinds.h"

#include <array>

#include "sessions/VEL_Sessions.h"

namespace {

std::unique_ptr<TSessionItem> CreateCounter(const TSessionArgs& a) {
  return std::make_unique<TQZSessionItem>(a.LogId, a.Index, *a.Ui, a.Host, a.Sampler);
}

constexpr std::array<TSessionKind, 3> kKinds = {{
    {stCounter, "counter", true, &CreateCounter},
    {stSnmpSensor, "SNMP sensor", false, nullptr},
    {stLabJack, "LabJack sensor", false, nullptr},
}};

}  // namespace

const TSessionKind* SessionKind(int type) {
  for (const TSessionKind& k : kKinds)
    if (k.Type == type) return &k;
  return nullptr;
}

bool SessionKindIsCounter(int type) {
  const TSessionKind* k = SessionKind(type);
  return k && k->Counter;
}
