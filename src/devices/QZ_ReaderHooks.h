#pragma once
// What the report reader and the source need from some devices beyond the
// device base. A device offers these by also deriving from the interface; the
// reader and the source find them once, when the device is attached, so
// devices that lack them cost nothing.

#include <cstdint>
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

// A replay that keeps the pace of the recording: the source tells it of every
// time stamp it read, and the device holds back what follows until that much
// time has passed since the replay began (or as fast as the reader can, when
// pacing is off).
class TQZ_ReplayPacing {
 public:
  virtual void SetPaced(bool on) = 0;
  // value: the time stamp as read; perSecond: 1 for seconds (7015), 10 for tenths (7016).
  virtual void TimeStampRead(uint32_t value, uint32_t perSecond) = 0;

 protected:
  ~TQZ_ReplayPacing() = default;
};
