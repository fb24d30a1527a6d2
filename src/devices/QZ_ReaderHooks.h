#pragma once
// What the report reader needs from some devices beyond the device base. A
// device offers these by also deriving from the interface; the reader finds
// them once, when it is created, so devices that lack them cost nothing.

#include <string>

// A device that replays a recorded file.
class TQZ_FileReplay {
 public:
  // Starts the replay again from the file's beginning (the binary-file reader
  // rewinds when the file turns out to hold serial frames, not USB frames).
  virtual void ResetFile() = 0;
  // The next line of a text file without its CR LF; empty when there is none,
  // with the device's error set when the replay has ended.
  virtual std::string ReadLine() = 0;

 protected:
  ~TQZ_FileReplay() = default;
};

// A device that counts the reports framed from its bytes (the serial line
// uses the count to tell a silent counter from one that only sends no time stamps).
class TQZ_ReportCounting {
 public:
  virtual void IncReportCounter() = 0;

 protected:
  ~TQZ_ReportCounting() = default;
};
