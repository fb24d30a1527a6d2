#pragma once
// Diagnostic logging. Components hold a log id (an index into a process-wide
// registry of loggers) and log through the free procedures below; an id that
// is negative or beyond the registry is ignored everywhere.

#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/QZ_Utils.h"

enum TLogLimitType : uint8_t { logUnlimited = 0, logOverwrite = 1, logCreateNew = 2 };

// "logUnlimited", "logOverwrite", "logCreateNew", or the number.
std::string LogLimitTypeName(unsigned t);

class TLogger {
 public:
  static constexpr int kSavedLimit = 1000;
  static constexpr uint32_t kDefaultSizeLimit = 20971520;  // 20 MiB

  TLogger();
  ~TLogger();
  TLogger(const TLogger&) = delete;
  TLogger& operator=(const TLogger&) = delete;

  void LogIt(std::string_view text);
  void LogError(std::string_view text);
  void LogAppend(std::string_view text);
  void LogNewLine();
  void LogException(std::string_view text, const std::exception* e);
  void SetLimit(TLogLimitType aType, uint32_t aSize);

  std::string ErrorMsg() const;
  bool DeleteNoErrorFiles() const;
  void SetDeleteNoErrorFiles(bool v);
  bool LogEnabled() const;
  // LogEnabled() || SaveEnabled(). None of the three takes the logger's lock.
  bool Wanted() const;
  std::string LogFileName() const;
  void SetLogFileName(const std::string& value);
  std::string InternLogFileName() const;
  bool SaveEnabled() const;
  void SetSaveEnabled(bool v);
  int SavedLimit() const { return kSavedLimit; }
  std::string SavePath() const;
  void SetSavePath(const std::string& v);
  uint32_t LogSizeLimit() const;
  TLogLimitType LogLimitType() const;
  // Writes buffered lines to the file. Lines are buffered; errors, exceptions,
  // closing, a full buffer, a write more than a second after the last flush
  // and a background pass twice a second write them out on their own.
  void Flush();
  // The same, unless another thread is writing right now.
  void FlushPending();

  int32_t Fid = 0;

 private:
  struct Impl;
  Impl* d_;
};

int LogNewId();
void LogIt(int logId, std::string_view text);
void LogError(int logId, std::string_view text);
void LogAppend(int logId, std::string_view text);
void LogNewLine(int logId);
void LogException(int logId, std::string_view text, const std::exception* e);
bool LogIsEnabled(int logId);
std::string LogGetFileName(int logId);
void LogSetFileName(int logId, const std::string& name);
std::string LogGetErrorMsg(int logId);
void LogSetLimit(int logId, TLogLimitType limitType, uint32_t size);
void LogSetDeleteNoErrorFiles(int logId, bool flag);
void LogSetSaveEnabled(int logId, bool flag);
void LogSetSavePath(int logId, const std::string& path);
// When an exception is logged, a logger without a file writes the lines it kept
// into "ExceptionLog_<id>_<stamp>.txt" in its save path. With this on they go to
// standard error instead, for every logger of the process: for a program that
// has no folder of its own for such files (the command-line tool).
void LogSetExceptionLogToStdErr(bool on);
// Readable class name of an exception, for "Exception(<class>)" texts.
std::string ExceptionClassName(const std::exception& e);
// Number of registered loggers.
int LogCount();
// Direct access for tests and the program's own set-up; nullptr when out of range.
TLogger* LogGetLogger(int logId);
// End of the registry: "LogUnit.finalization" to log id 0, then every logger is
// destroyed. Runs at normal process exit (registered with the first LogNewId),
// when threads that log must already have ended; calling it earlier is allowed.
void LogFinalize();
