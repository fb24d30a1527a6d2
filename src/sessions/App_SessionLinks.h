#pragma once
// The narrow doors through which sessions and their data managements reach
// the parts above and beside them: the main window, the multi-sampler and the
// source's local data server. Those parts implement them; tests plug in
// recorders. Every operation has a harmless default so an implementer only
// writes what it needs.

#include <array>
#include <cstdint>
#include <string>

// What a session asks of the main window. Called on the UI thread.
class TSessionHost {
 public:
  virtual ~TSessionHost() = default;

  virtual void AddError(int /*sIndex*/, const std::string& /*text*/) {}
  virtual void AddWarning(int /*sIndex*/, const std::string& /*text*/) {}
  virtual void AddInfo(int /*sIndex*/, const std::string& /*text*/) {}
  virtual void AddNSZ(int /*sIndex*/, const std::string& /*text*/) {}
  // The display timer runs while any session runs.
  virtual void UpdateRunningConnections() {}
  virtual void SetDataReset(int /*sIndex*/) {}
  virtual void SetTransmittedChannels(int /*sIndex*/) {}
  virtual void SetTransmittedFDIs(int /*sIndex*/) {}
  virtual void SetTransmittedNSZs(int /*sIndex*/) {}
  virtual void SetMode(int /*sIndex*/, int /*mode*/) {}
  virtual void SetRateIndex(int /*sIndex*/, int /*rateIndex*/, uint32_t /*gateTimeMs*/) {}
  virtual void SetScrambler(int /*sIndex*/, int /*value*/) {}
  virtual void SetReSync(int /*sIndex*/) {}
  virtual void PhaseDiffResetted(int /*sIndex*/) {}
  // Colour, names, linear combinations or digital-input names changed.
  virtual void UpdateSession(int /*sIndex*/) {}
  // The counter session's source id in the multi-source interface, -1 if none.
  virtual int GetSessionMultiId(int /*sIndex*/) { return -1; }
};

// Log types of the texts a counter line yields.
inline constexpr int ltPhase = 0;
inline constexpr int ltFrequency = 1;
inline constexpr int ltPhaseDiff = 2;
inline constexpr int ltRawData = 3;

// What changed in a session, for the multi-sampler (UpdateSession).
enum TSamplerChange : int {
  scChannelCount = 1,      // channel count changed: the log files start again
  scStatusMessage = 2,     // a counter's status message, or names changed
  scHeader = 3,            // measurement settings (header word) changed
  scReceiveLoss = 4,       // receive buffer lost lines, or a re-synchronisation
  scCounterLoss = 5,       // the counter lost lines (lost-data bit)
  scLinCombSwitched = 6,   // a linear combination switched on or off
  scLinCombMultipliers = 7,  // linear-combination coefficients changed
};

// The multi-sampler as the report threads see it. Called on report threads;
// the implementation serialises. AddStrings and UpdateSession may come with
// the session's data-management lock held: they must neither wait for the UI
// thread nor take a lock the UI thread holds while it reads a data management.
class TMultiSamplerLink {
 public:
  virtual ~TMultiSamplerLink() = default;

  // One report of a counter: value text (sync flag first), linear-combination
  // text, digital-input text, and an empty fourth entry.
  virtual void AddStrings(int sIndex, int aType, const std::array<std::string, 4>& texts) = 0;
  // A sensor report: the value text alone.
  virtual void AddString(int /*sIndex*/, const std::string& /*text*/) {}
  virtual void AddTimeStamp(int /*sIndex*/, int32_t /*timeCounter*/) {}
  // `code` a TSamplerChange; an empty text lets the sampler choose its own.
  virtual void UpdateSession(int sIndex, int code, const std::string& text) = 0;
  // Whether AddStrings of that session and type would be taken now: texts
  // nobody takes need not be made. Cheap and without waiting (every line asks).
  virtual bool WantsStrings(int /*sIndex*/, int /*aType*/) const { return true; }
};

// The source's local data server as the data management sees it. Called on
// the report thread with the data-management lock held (the same rule as above).
class TDataServerLink {
 public:
  virtual ~TDataServerLink() = default;
  // One log line of type ltPhase, ltFrequency or ltPhaseDiff.
  virtual void TcpReportLog(int sIndex, const std::string& text, int logType) = 0;
};

// The data server of a source, reached through the multi-source interface.
class TMultiDataServerLink : public TDataServerLink {
 public:
  explicit TMultiDataServerLink(int multiId) : FMultiId(multiId) {}
  void TcpReportLog(int sIndex, const std::string& text, int logType) override;

 private:
  int FMultiId;
};
