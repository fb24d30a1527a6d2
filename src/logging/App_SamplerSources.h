#pragma once
// A session as the multi-sampler sees it. Report threads ask it for the
// interval and serial number while the UI thread owns the session, so what
// they may ask is copied into atomics on the owner's thread (`Refresh`); the
// interval comes from the header of the data themselves, so a report thread
// sees a new rate at once, before the owner has heard of it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "logging/App_MultiSampler.h"
#include "logging/VEL_LogFile.h"

class TDataManagement;
class TSessionItem;

class TSessionSamplerSource : public TSamplerSource {
 public:
  explicit TSessionSamplerSource(TSessionItem* session);
  TSessionItem* Session() const { return FSession; }
  // On the owner's thread: index, type, serial number and channel count now.
  void Refresh();

  int SessionIndex() const override { return FIndex.load(); }
  int SessionType() const override { return FType.load(); }
  uint32_t IntervalMs() const override;
  uint32_t GetSerialNumber() const override { return FSerial.load(); }
  int ChannelCount() const override { return FChannels.load(); }

 private:
  TSessionItem* FSession;
  std::shared_ptr<TDataManagement> FDm;  // a session keeps its store for life
  std::atomic<int> FIndex{0}, FType{0}, FChannels{0};
  std::atomic<uint32_t> FInterval{1000}, FSerial{0xFFFFFFFF};
};

// What the log files' headers say of each session: built on the owner's
// thread whenever a session changes, read by the sampler on report threads.
class TLogSourceTable {
 public:
  // The description of a session as it is now (owner's thread), with every
  // channel; the lookup cuts it to the channels the data carry.
  static TLogSourceInfo Describe(TSessionItem& session);
  // Position = session index; nullptr where there is none.
  void Update(const std::vector<TSessionItem*>& sessions);
  // For TVEL_MultiSampler::SetSourceInfo. The answer is a copy owned by the
  // calling thread, valid until its next lookup.
  TLogSourceLookup Lookup();

 private:
  struct TEntry {
    TLogSourceInfo Info;  // all 24 channel names and multipliers
    std::shared_ptr<TDataManagement> Dm;
  };
  std::mutex FLock;
  std::vector<std::optional<TEntry>> FInfos;
};
