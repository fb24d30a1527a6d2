// The whole read path of a source through the multi-source interface: bytes in
// a device's ring buffer -> report reader -> report processing -> Multi_GetReport.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ReportTestDevice.h"
#include "engine/QZ_Source.h"
#include "engine/QZ_ZMTQ_Routinen.h"
#include "foundation/QZ_Utils.h"

using namespace reptest;

namespace {

// Encodes the value high byte first; 42 becomes 00 00 00 2A, the payload of the 0x7015 time stamp
// reports below.
std::string Be32(uint32_t v) {
  return Bytes({int(v >> 24), int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)});
}

// One value of 1.0 (exponent 1, mantissa 2^34).
const std::string kOne = Bytes({0x10, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00});

// The two header bytes, high first, then one copy of kOne per channel; Phase(0x0900, 2) is 2 + 2 *
// 7 = 16 bytes.
std::string Phase(uint16_t header, int channels) {
  std::string r = Bytes({header >> 8, header & 0xFF});
  for (int i = 0; i < channels; ++i) r += kOne;
  return r;
}

// A test device whose ring can be cleared and whose reads can be held up.
struct TTestDev : TReportTestDevice {
  using TReportTestDevice::TReportTestDevice;
  // Drops whatever frames are waiting in the ring, so a test can make the source see a cleared
  // buffer.
  void ClearRing() { FReceiveBuffer->Clear(); }
  // While Hold is set, a read raises InRead and spins until the test clears Hold. This lets one
  // thread be kept inside a source's read.
  bool PeekInto(uint8_t* dst, uint32_t n) override {
    if (Hold) {
      InRead = true;
      while (Hold) std::this_thread::yield();
    }
    return TReportTestDevice::PeekInto(dst, n);
  }
  // Atomic because the test thread sets Hold and waits on InRead while the reader thread does the
  // reverse.
  std::atomic<bool> Hold{false}, InRead{false};
};

// A source added to the multi-source interface with a TTestDev as its device. dev points into the
// device the source now owns.
struct Source {
  int id;
  TTestDev* dev;
  explicit Source(TQZ_DeviceType type = QZ_CDC) {
    id = Multi_AddSource();
    TSourceItem* s = Multi_GetSource(id);
    // With '.' the phase values print as 1.00000000000, as the expected lines below need.
    s->SetDecimalSeparator('.');
    auto d = std::make_unique<TTestDev>(s->LogId(), type);
    // The raw pointer is taken before the move on the next line leaves d empty.
    dev = d.get();
    s->SetActualDevice(std::move(d), false);
    s->ResetPhaseData();
  }
  // ASSERT_TRUE in this void helper returns only from Frame; the calling test goes on with the
  // failure recorded.
  void Frame(const std::string& body) { ASSERT_TRUE(dev->Feed(UsbFrame(body))); }
  // Next non-empty line (status in *status), or "" when none comes in a few reads.
  std::string Line(int* status = nullptr) {
    char buf[QZ_TextBufferSize];
    // A call may leave the buffer empty. After four empty calls the helper returns "", which the
    // tests take to mean that nothing more is pending.
    for (int i = 0; i < 4; ++i) {
      const int st = Multi_GetReport(id, buf, sizeof buf);
      if (buf[0]) {
        if (status) *status = st;
        return buf;
      }
    }
    return {};
  }
};

}  // namespace

TEST(SourceRead, LinesThroughTheInterface) {
  Source s;
  s.Frame(Bytes({0x70, 0x15}) + Be32(42));
  s.Frame(Phase(0x0900, 2));
  int status = 0;
  // The time stamp frame was fed first and comes out first, and the call that delivered it
  // returned 1.
  EXPECT_EQ(s.Line(&status), "7015; 42");
  EXPECT_EQ(status, 1);
  // Each field is ";" plus a value padded to 26 characters, so 27 characters per channel, as the
  // packed test relies on.
  EXPECT_EQ(s.Line(), "0900;             1.00000000000;             1.00000000000");
  EXPECT_EQ(s.Line(), "");
}

TEST(SourceRead, PackedReportDeliversEverySet) {
  Source s;
  // Marker 0xF3: four sets of two values under one lost-flagged header.
  std::string body = Bytes({0xF3, 0x89, 0x00});
  for (int i = 0; i < 8; ++i) body += kOne;
  s.Frame(body);
  // Only the first set keeps the lost-flagged header; the three after it read as 0x0900.
  EXPECT_EQ(s.Line().substr(0, 4), "8900");
  for (int i = 0; i < 3; ++i) {
    const std::string line = s.Line();
    // Four header characters plus two fields of 27 characters each.
    EXPECT_EQ(line.size(), 4u + 2 * 27) << i;
    EXPECT_EQ(line.substr(0, 4), "0900") << i;
  }
  EXPECT_EQ(s.Line(), "");
}

TEST(SourceRead, LostDataBecomesItsStatusLines) {
  Source s;
  // An overflow error alone, with no frame fed, already gives the 7F23 line.
  s.dev->SetError(QZ_Err_ReceiveBufferOverflow, "overflow");
  EXPECT_EQ(s.Line(), "7F23; Buffer cleared after buffer overflow");

  // A cleared buffer: the loss is reported, then reading goes on.
  s.Frame(Phase(0x0900, 1));
  // The phase frame fed just before is discarded. Its loss shows as 7022 ahead of the time stamp
  // fed afterwards.
  s.dev->ClearRing();
  s.Frame(Bytes({0x70, 0x15}) + Be32(7));
  EXPECT_EQ(s.Line(), "7022; Buffer cleared");
  EXPECT_EQ(s.Line(), "7015; 7");
  EXPECT_EQ(s.Line(), "");

  // An overflow clears the buffer and sets its error: one loss, one line.
  s.Frame(Phase(0x0900, 1));
  s.dev->SetError(QZ_Err_ReceiveBufferOverflow, "overflow");
  // With the overflow error set as well, only the 7F23 line appears and no separate 7022 follows.
  s.dev->ClearRing();
  s.Frame(Bytes({0x70, 0x15}) + Be32(8));
  EXPECT_EQ(s.Line(), "7F23; Buffer cleared after buffer overflow");
  EXPECT_EQ(s.Line(), "7015; 8");
  EXPECT_EQ(s.Line(), "");
}

TEST(SourceRead, RepeatedErrorIsReportedOnce) {
  Source s;
  s.dev->SetError(QZ_System_Err, "device hiccup");
  int status = -1;
  EXPECT_EQ(s.Line(&status), "device hiccup");
  // An error text comes back with status 0.
  EXPECT_EQ(status, 0);
  s.dev->SetError(QZ_System_Err, "device hiccup");
  // The same text again gives nothing; only a different text is shown.
  EXPECT_EQ(s.Line(), "");
  s.dev->SetError(QZ_System_Err, "another one");
  EXPECT_EQ(s.Line(), "another one");
}

TEST(SourceRead, FinalErrorsClosePortWithTheirMessage) {
  const struct {
    TQZ_DeviceType type;
    TQZ_Result code;
    std::string msg;
    bool stillOpen;
    int status;
  } cases[] = {
      {QZ_Serial, QZ_WriteError, "No connection to device. Port closed", false, 3},
      {QZ_Serial, QZ_DeviceNotConnected, "No connection to device. Port closed", false, 7},
      {QZ_CDC, QZ_DeviceNotConnected, "No connection to USB device. Please check connector", true, 7},
      {QZ_Remote, QZ_HardwareFault, "fault! Connection closed", false, 9},
  };
  // Each case adds its own source of the given type. The CDC case is the only one whose port stays
  // open, and the Remote case appends its own words to the device's text.
  for (const auto& c : cases) {
    Source s(c.type);
    s.dev->SetError(c.code, "fault!");
    int status = -1;
    EXPECT_EQ(s.Line(&status), c.msg) << ResultName(c.code);
    EXPECT_EQ(status, c.status) << ResultName(c.code);
    EXPECT_EQ(s.dev->PortIsOpened(), c.stillOpen) << ResultName(c.code);
  }
}

TEST(SourceRead, LongTextsAreCutWithStatus6OnlyOnSuccess) {
  {
    const int id = Multi_AddSource();
    TSourceItem* src = Multi_GetSource(id);
    auto d = std::make_unique<TFileTestDevice>(src->LogId(), QZ_TxtFile, "");
    // The line is 6 + 1994 = 2000 characters long, too long for the buffer.
    d->Lines.push_back("7123: " + std::string(1994, 'x'));
    src->SetActualDevice(std::move(d), false);
    char buf[QZ_TextBufferSize];
    // A cut report line returns QZ_StatusTextCut and keeps 1023 characters.
    EXPECT_EQ(Multi_GetReport(id, buf, sizeof buf), QZ_StatusTextCut);
    EXPECT_EQ(std::string(buf).size(), 1023u);
  }
  Source s;
  s.dev->SetError(QZ_System_Err, std::string(2000, 'm'));
  char buf[QZ_TextBufferSize];
  // An error text cut to the same length still returns 0.
  EXPECT_EQ(Multi_GetReport(s.id, buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf).size(), 1023u);
}

TEST(SourceRead, MissingMeasurementIsReportedWithTheNextRead) {
  Source s;
  uint32_t ts = 0;
  // One second at 100 ms: n phase reports, then a time stamp numbered one past the last.
  auto second = [&](int n) {
    for (int i = 0; i < n; ++i) s.Frame(Phase(0x0600, 1));  // 100 ms: ten a second
    s.Frame(Bytes({0x70, 0x15}) + Be32(++ts));
  };
  std::vector<std::string> lines;
  auto drain = [&] {
    for (std::string l = s.Line(); !l.empty(); l = s.Line()) lines.push_back(l);
  };
  second(10);
  second(10);
  second(10);
  drain();
  // Three full seconds raise no 7F22 line.
  for (const auto& l : lines) EXPECT_EQ(l.rfind("7F22", 0), std::string::npos) << l;
  lines.clear();
  second(9);  // one measurement dropped
  drain();
  ASSERT_GE(lines.size(), 2u);
  // The three earlier seconds used stamps 1 to 3, so the short second carries 4. The
  // missing-measurement line follows that time stamp line.
  EXPECT_EQ(lines[lines.size() - 2], "7015; 4");
  EXPECT_EQ(lines.back(), "7F22: expected 10, found 9 -> measurement missing");
}

TEST(SourceRead, ASourceIsReadByOneThreadAtATime) {
  Source a, b;
  a.Frame(Phase(0x0900, 1));
  b.Frame(Bytes({0x70, 0x15}) + Be32(3));
  a.dev->Hold = true;
  std::string first;
  // This thread stops inside TTestDev::PeekInto until Hold is cleared.
  std::thread reader([&] { first = a.Line(); });
  while (!a.dev->InRead) std::this_thread::yield();
  // A second caller for the source being read gets nothing; other sources go on.
  char buf[QZ_TextBufferSize] = "junk";
  // The second caller gets QZ_StatusOk with its buffer emptied, "junk" overwritten by "", while
  // source b is read as usual.
  EXPECT_EQ(Multi_GetReport(a.id, buf, sizeof buf), QZ_StatusOk);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(b.Line(), "7015; 3");
  a.dev->Hold = false;
  reader.join();
  // Once released, the held reader still gets the phase line of source a.
  EXPECT_EQ(first.substr(0, 4), "0900");
}

// What a report becomes depends on the device type, not on the framing in
// use: a counter in demo mode sends simulator records, and they are still
// taken as counter reports.
TEST(SourceRead, EachDeviceTypeTurnsItsReportsIntoLinesItsOwnWay) {
  const std::string blockDone = Bytes({0x70, 0x03});
  const struct {
    const char* name;
    TQZ_DeviceType type;
    bool demo;
    std::string bytes;  // fed into the ring (empty: a text line instead)
    std::string textLine;
    std::string line;
  } cases[] = {
      {"counter frame", QZ_CDC, false, UsbFrame(blockDone), "", "7003; Block done"},
      {"network counter", QZ_Remote, false, UsbFrame(blockDone), "", "7003; Block done"},
      {"CAN", QZ_CAN_Razar, false, UsbFrame(blockDone), "", "7003; Block done"},
      {"counter in demo mode", QZ_CDC, true, DemoRecord(blockDone), "", "7003; Block done"},
      {"simulator", QZ_Simul, true, DemoRecord(blockDone), "", "7003"},
      {"archive", QZ_TCP_Archive, false, ArchiveRecord(blockDone), "", "7003; Block done"},
      {"data server", QZ_TCP_Device, false, TcpRecord("7900; 12.50"), "", "7900; 12,50"},
      {"text file", QZ_TxtFile, false, "", "7900; 12.50", "7900; 12.50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = Multi_AddSource();
    TSourceItem* src = Multi_GetSource(id);
    // A ',' separator shows which devices rewrite the text of their reports. The data server's
    // 12.50 becomes 12,50, while the text file's line passes unchanged.
    src->SetDecimalSeparator(',');
    if (c.type == QZ_TxtFile) {
      auto d = std::make_unique<TFileTestDevice>(src->LogId(), QZ_TxtFile, "");
      d->Lines.push_back(c.textLine);
      src->SetActualDevice(std::move(d), false);
    } else {
      auto d = std::make_unique<TTestDev>(src->LogId(), c.type);
      d->SetDemo(c.demo);
      d->Feed(c.bytes);
      src->SetActualDevice(std::move(d), false);
    }
    char buf[QZ_TextBufferSize] = "";
    // Reads until the buffer holds a line, at most four times.
    for (int i = 0; i < 4 && !buf[0]; ++i) Multi_GetReport(id, buf, sizeof buf);
    EXPECT_STREQ(buf, c.line.c_str());
    Multi_CloseConnection(id);
  }
}

TEST(SourceRead, EachDeviceTypeKeepsItsCloseNoteFileFlagAndWorker) {
  struct TSplash {
    std::vector<std::string> shown;
    // The hook is set for the lifetime of this object and removed again in the destructor.
    TSplash() { UiHooks().ShowSplash = [this](const std::string& t) { shown.push_back(t); }; }
    ~TSplash() { UiHooks().ShowSplash = nullptr; }
  };
  const std::string network = "Disconnecting from network device. Please wait...";
  const std::string server = "Disconnecting from remote server. Please wait...";
  const struct {
    TQZ_DeviceType type;
    std::string note;  // empty: none
    bool file;
    bool workerFed;
  } cases[] = {
      {QZ_Serial, "", false, false},       {QZ_HID, "", false, true},
      {QZ_CDC, "", false, true},           {QZ_Remote, network, false, true},
      {QZ_BinFile, "", true, false},       {QZ_TxtFile, "", true, false},
      {QZ_RawFile, "", true, false},       {QZ_CAN_Razar, "", false, true},
      {QZ_TCP_Device, server, false, true}, {QZ_TCP_Archive, server, true, true},  // a replay ends as a file does
      {QZ_Bluetooth, "", false, false},    {QZ_Simul, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(TQZ_BaseDevice::DeviceTypeName(c.type));
    const int id = Multi_AddSource();
    TSourceItem* src = Multi_GetSource(id);
    src->SetActualDevice(std::make_unique<TTestDev>(src->LogId(), c.type), false);
    EXPECT_EQ(Multi_IsFileDevice(id), c.file ? 1 : 0);
    EXPECT_EQ(Multi_IsWorkerFed(id), c.workerFed ? 1 : 0);
    // Installed after the flags are checked, so only notes shown by the close itself are captured.
    TSplash splash;
    Multi_CloseConnection(id);
    EXPECT_EQ(splash.shown, c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note});
    // After the close both flags read 0, whatever the device type was.
    EXPECT_EQ(Multi_IsFileDevice(id), 0);
    EXPECT_EQ(Multi_IsWorkerFed(id), 0);
  }
}
