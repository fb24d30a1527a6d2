#pragma once
// A device for the report reader's tests and fuzz targets: bytes go straight
// into its receive ring buffer, writes are recorded, and the wire formats of
// every framing are built here from their rules (the binary frame through the
// foundation's frame builder, whose bytes the tests check by hand).

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "devices/QZ_BaseDevice.h"
#include "devices/QZ_ReaderHooks.h"
#include "engine/QZ_Report.h"
#include "foundation/CircularBuffer.h"
#include "foundation/QZ_Utils.h"

namespace reptest {

class TReportTestDevice : public TQZ_BaseDevice {
 public:
  TReportTestDevice(int logId, TQZ_DeviceType type) : TQZ_BaseDevice(logId) {
    FDevType = type;
    FDemoData = type == QZ_Simul;
    FPortIsOpened = true;
  }

  bool Feed(std::string_view bytes) { return FReceiveBuffer->WriteAnsiString(bytes); }
  // Moves the ring's read and write position on by n, so that what is fed next
  // lies across the ring's end when n is just short of the capacity.
  void AdvanceRing(uint32_t n) {
    const std::string filler(64 * 1024, '\0');
    while (n > 0) {
      const uint32_t k = n < filler.size() ? n : static_cast<uint32_t>(filler.size());
      FReceiveBuffer->WriteAnsiString(std::string_view(filler).substr(0, k));
      FReceiveBuffer->ConfirmPeekedData(k);
      n -= k;
    }
  }
  uint32_t Left() const { return BufferAmount(); }
  void SetHasCommandList(bool on) { FHasCommandList = on; }
  void SetDemo(bool on) { FDemoData = on; }

  bool CheckDeviceClosed() override {
    if (FPortIsOpened) return false;
    SetError(QZ_DeviceNotConnected, "TestDevice closed");
    return true;
  }
  void ClosePort() override { FPortIsOpened = false; }
  bool OpenPort(std::string& /*errorMessage*/) override {
    FPortIsOpened = true;
    return true;
  }
  bool DeviceWrite(const std::string& data) override {
    Writes.push_back(data);
    if (!FailWrites) return true;
    SetError(QZ_WriteError, "TestDevice write failed");
    return false;
  }
  uint32_t PendingCmdsCount() const override { return DevicePending; }

  std::vector<std::string> Writes;
  bool FailWrites = false;
  uint32_t DevicePending = 0;
};

// A serial line that counts the reports framed from it.
class TSerialTestDevice : public TReportTestDevice, public TQZ_ReportCounting {
 public:
  explicit TSerialTestDevice(int logId) : TReportTestDevice(logId, QZ_Serial) {}
  void IncReportCounter() override { ++Reports; }
  int Reports = 0;
};

// A replayed file: binary bytes go through the ring (and again on a rewind),
// text lines are handed out one by one.
class TFileTestDevice : public TReportTestDevice, public TQZ_FileReplay {
 public:
  TFileTestDevice(int logId, TQZ_DeviceType type, std::string content)
      : TReportTestDevice(logId, type), Content(std::move(content)) {
    if (type == QZ_BinFile) Feed(Content);
  }
  void ResetFile() override {
    ++Rewinds;
    Feed(Content);
  }
  std::string ReadLine() override {
    if (Lines.empty()) {
      SetError(QZ_Err_EndOfFile, "EOF reached, Bytes left=0");
      return {};
    }
    std::string line = std::move(Lines.front());
    Lines.pop_front();
    return line;
  }
  std::string Content;
  std::deque<std::string> Lines;
  int Rewinds = 0;
};

inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// --- wire formats ----------------------------------------------------------------

inline std::string UsbFrame(std::string_view body) { return QZ_BuildBinaryFrame(body); }

// Length byte, body, checksum, all escaped; then the end byte.
inline std::string SerialFrame(std::string_view body, uint8_t end = 0xBF) {
  std::string plain;
  plain.push_back(static_cast<char>(body.size() + 2));
  plain.append(body);
  unsigned sum = 0;
  for (char c : plain) sum += static_cast<uint8_t>(c);
  plain.push_back(static_cast<char>(0x100 - (sum & 0xFF)));
  std::string out;
  for (char c : plain) {
    const auto b = static_cast<uint8_t>(c);
    if (b >= 0xBC && b <= 0xBF) {
      out.push_back(static_cast<char>(0xBC));
      out.push_back(static_cast<char>(b + 4));
    } else {
      out.push_back(c);
    }
  }
  out.push_back(static_cast<char>(end));
  return out;
}

// A simulator command record for a report (code, payload); data records are
// built by the simulator itself in the tests that use them.
inline std::string DemoRecord(std::string_view report) {
  std::string out = Bytes({0xFB, 0xFB, 0xFB, 0xFC});
  out.append(report.substr(0, 2));
  out.push_back(static_cast<char>(report.size() - 2));
  out.append(report.substr(2));
  return out;
}

inline std::string DemoDataRecord(uint16_t header, std::string_view values8) {
  std::string out = Bytes({0xFB, 0xFB, 0xFB, 0xFB, header >> 8, header & 0xFF});
  out.push_back(static_cast<char>(values8.size() / 8));
  out.append(values8);
  return out;
}

inline std::string TcpRecord(std::string_view payload) {
  return "\x01" + std::to_string(payload.size()) + "\x02" + std::string(payload);
}

inline std::string ArchiveRecord(std::string_view payload) {
  return static_cast<char>(payload.size()) + std::string(payload);
}

// --- reading ---------------------------------------------------------------------------

// One GetReport, with the result's report or error message in text.
inline TQZ_Result GetReport(TQZ_ReportDevice& reader, std::string& text) {
  TQZ_ReportResult result;
  reader.GetReport(result);
  text = result.Code == QZ_No_Err ? result.Report : result.Error;
  return result.Code;
}

struct TDrained {
  std::vector<std::string> reports;
  std::vector<std::pair<TQZ_Result, std::string>> errors;
  int calls = 0;
};

// GetReport until three calls in a row neither deliver nor consume anything.
inline TDrained Drain(TQZ_ReportDevice& reader, TReportTestDevice& device, int maxCalls = 100000) {
  TDrained d;
  std::string text;
  for (int idle = 0; idle < 3 && d.calls < maxCalls; ++d.calls) {
    const uint32_t before = device.Left();
    const TQZ_Result r = GetReport(reader, text);
    if (r != QZ_No_Err) {
      d.errors.emplace_back(r, text);
      idle = 0;
    } else if (!text.empty()) {
      d.reports.push_back(text);
      idle = 0;
    } else {
      idle = device.Left() == before ? idle + 1 : 0;
    }
  }
  return d;
}

}  // namespace reptest
