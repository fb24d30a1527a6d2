#pragma once
// Helpers shared by the session tests: report lines as the report processing
// writes them, a log file to look into, recorders for the multi-sampler and
// the data server.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/LogUnit.h"
#include "sessions/App_SessionLinks.h"
#include "sessions/App_UiDispatcher.h"
#include "support/TempDir.h"

namespace sessions_test {

// "HHHH" followed by ";" and each value right-aligned in 26 characters.
inline std::string MeasurementLine(const std::string& header, const std::vector<std::string>& values) {
  std::string line = header;
  for (const std::string& v : values) {
    line += ';';
    line += std::string(26 - v.size(), ' ') + v;
  }
  return line;
}

// "HHHH" followed by "; T1,T2,T3" fields of 16 characters.
inline std::string RawLine(const std::string& header, std::initializer_list<std::string> fields) {
  std::string line = header;
  for (const std::string& f : fields) line += "; " + f;
  return line;
}

// Each session test's own folder.
struct TTempDir : vel_test::TTempDir {
  TTempDir() : vel_test::TTempDir("vel_sessions_test") {}
};

// A diagnostic log of its own, written to a temporary file.
class TLogCapture {
 public:
  TLogCapture() : FId(LogNewId()) {
    FFile = (FDir.Path() / "log.txt").string();
    LogSetFileName(FId, FFile);
  }
  ~TLogCapture() { LogSetFileName(FId, ""); }
  int Id() const { return FId; }
  std::string Text() const {
    if (TLogger* l = LogGetLogger(FId)) l->Flush();
    std::ifstream in(LogGetFileName(FId), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Contains(const std::string& s) const { return Text().find(s) != std::string::npos; }

 private:
  TTempDir FDir;
  int FId;
  std::string FFile;
};

struct TSamplerCall {
  int sIndex;
  int type;
  std::array<std::string, 4> texts;
};

struct TUpdateCall {
  int sIndex;
  int code;
  std::string text;
};

class TRecordingSampler : public TMultiSamplerLink {
 public:
  void AddStrings(int sIndex, int aType, const std::array<std::string, 4>& texts) override {
    std::lock_guard<std::mutex> g(FLock);
    Strings.push_back({sIndex, aType, texts});
  }
  void UpdateSession(int sIndex, int code, const std::string& text) override {
    std::lock_guard<std::mutex> g(FLock);
    Updates.push_back({sIndex, code, text});
  }
  std::vector<int> UpdateCodes() const {
    std::vector<int> c;
    for (const auto& u : Updates) c.push_back(u.code);
    return c;
  }
  void Clear() {
    Strings.clear();
    Updates.clear();
  }
  std::vector<TSamplerCall> Strings;
  std::vector<TUpdateCall> Updates;

 private:
  std::mutex FLock;
};

struct TServerCall {
  int sIndex;
  std::string text;
  int type;
};

class TRecordingServer : public TDataServerLink {
 public:
  void TcpReportLog(int sIndex, const std::string& text, int logType) override {
    Calls.push_back({sIndex, text, logType});
  }
  std::vector<TServerCall> Calls;
};

// Serves the dispatcher on the calling (UI) thread until `done` holds or the
// time-out passes; false on time-out.
template <class Pred>
bool ServeUntil(TUiDispatcher& ui, Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    ui.ServePendingCalls(std::chrono::milliseconds(20));
  }
  return true;
}

// The main window as far as a session talks to it; UI thread only.
class TRecordingHost : public TSessionHost {
 public:
  void AddError(int, const std::string& t) override { Messages.push_back("E:" + t); }
  void AddWarning(int, const std::string& t) override { Messages.push_back("W:" + t); }
  void AddInfo(int, const std::string& t) override { Messages.push_back("I:" + t); }
  void UpdateRunningConnections() override { ++RunningUpdates; }
  void SetTransmittedFDIs(int) override { ++FDIUpdates; }
  void SetRateIndex(int, int rateIndex, uint32_t gateTimeMs) override {
    Rates.push_back({rateIndex, static_cast<int>(gateTimeMs)});
  }
  void SetMode(int, int mode) override { Modes.push_back(mode); }
  void SetReSync(int) override { ++ReSyncs; }
  void PhaseDiffResetted(int) override { ++PhaseDiffResets; }

  bool Has(const std::string& m) const { return std::find(Messages.begin(), Messages.end(), m) != Messages.end(); }
  int CountOf(const std::string& m) const {
    return static_cast<int>(std::count(Messages.begin(), Messages.end(), m));
  }
  bool HasPrefix(const std::string& p) const {
    return std::any_of(Messages.begin(), Messages.end(), [&](const std::string& m) { return m.rfind(p, 0) == 0; });
  }

  std::vector<std::string> Messages;
  std::vector<std::array<int, 2>> Rates;
  std::vector<int> Modes;
  int RunningUpdates = 0, FDIUpdates = 0, ReSyncs = 0, PhaseDiffResets = 0;
};

}  // namespace sessions_test
