/*
 * Tests for TQZ_ReportDevice, the reader that turns the byte stream of a device into report
 * bodies, command writes and errors. Each test builds a test device (TReportTestDevice,
 * TSerialTestDevice or TFileTestDevice) and wraps it in a reader. It then feeds bytes and calls
 * GetReport, directly or through Drain, which gathers reports and errors until the device has
 * nothing left. The Framings table gives one encoder per wire format, so the parameterised suites
 * run the same sample bodies through USB frames, serial frames, demo records, TCP records and
 * archive records. The other suites pin down the details of each format: escapes, checksums, end
 * bytes, the serial acknowledgement and echo handshake, the command queue, files and version
 * answers.
 */
#include "engine/QZ_Report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "devices/DeviceTestSupport.h"
#include "devices/QZ_CounterInterface.h"
#include "devices/QZ_Simulator.h"
#include "engine/ReportTestDevice.h"
#include "foundation/Statistics.h"

using reptest::Bytes;
using reptest::Drain;
using reptest::TFileTestDevice;
using reptest::TReportTestDevice;
using reptest::TSerialTestDevice;

namespace {

// E = 0, N = 6, body 70 15 12 34, checksum 2F: 06+70+15+12+34+2F = 0x100.
const std::string kTimeStampBody = Bytes({0x70, 0x15, 0x12, 0x34});
// The body framed by hand. The length byte is the body length plus two: 4-byte bodies get 06 here
// and below, and the 2-byte body at 659 gets 04. The frame ends with the end byte 0xBF.
const std::string kTimeStampFrame = Bytes({0x00, 0x06, 0x70, 0x15, 0x12, 0x34, 0x2F, 0xBF});

// Concatenates n copies of s; n of zero or less gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// Encodes each body with the framing's encoder and joins the records into one stream, as a device
// would deliver them back to back.
std::string Cat(const std::vector<std::string>& parts, const std::function<std::string(std::string_view)>& enc) {
  std::string s;
  for (const auto& p : parts) s += enc(p);
  return s;
}

// One wire format for the parameterised suites: a name for the test names, the device type the
// test device reports, the encoder for one body, and bytes that the format must skip before it
// finds the first record again.
struct TFraming {
  const char* name;
  TQZ_DeviceType type;
  std::function<std::string(std::string_view)> encode;
  std::string garbage;  // empty: the format cannot tell garbage from a record
};

// Five bodies that every framing must carry unchanged. The measurement and the third body hold the
// bytes 0xBC to 0xBF and 0xFB, which the binary and demo framings treat specially (see the escape
// and marker tests), so each encoder and parser must escape or tell them apart.
std::vector<std::string> SampleReports() {
  std::string measurement = Bytes({0x09, 0x00});
  // 24 channels of 7 bytes after the 2-byte header make a 170-byte body, which is why
  // ReaderResultRoom can require more than 100 bytes.
  for (int ch = 0; ch < 24; ++ch)
    measurement += Bytes({0x10 + ch, 0xBC, 0xBD, 0xBE, 0xBF, 0xFB, ch});
  return {kTimeStampBody, Bytes({0x70, 0x20, 0x09, 0x00}),
          Bytes({0x71, 0x00, 0xBC, 0xBD, 0xBE, 0xBF, 0xFB, 0xFB, 0xFB, 0xFB, 0x01, 0x02}),
          measurement, "\x70\x01VERSION Simulator: 1.1 190926"};
}

// Without the serial row when withSerial is false, for ReaderCommands, because commands on the
// serial line go out through the echo handshake tested in SerialReader.
std::vector<TFraming> Framings(bool withSerial = true) {
  std::vector<TFraming> all = {
      {"Usb", QZ_CAN_Razar, reptest::UsbFrame, Bytes({0x12, 0x34, 0x56})},
      {"Serial", QZ_Serial, [](std::string_view b) { return reptest::SerialFrame(b); },
       Bytes({0x12, 0x34, 0x56})},
      {"Demo", QZ_Simul, reptest::DemoRecord, Bytes({0x11, 0xFB, 0x22, 0xFB, 0xFB})},
      {"Tcp", QZ_TCP_Device, reptest::TcpRecord, "xyz\x02"},
      {"Archive", QZ_TCP_Archive, reptest::ArchiveRecord, ""},
  };
  if (!withSerial) std::erase_if(all, [](const TFraming& f) { return f.type == QZ_Serial; });
  return all;
}

// Framings with something to resynchronise on (archive records have none).
std::vector<TFraming> FramingsWithGarbage() {
  // Drops the rows whose garbage is empty, because those formats cannot resynchronise, so a
  // recovery test would have nothing to check.
  auto all = Framings();
  std::erase_if(all, [](const TFraming& f) { return f.garbage.empty(); });
  return all;
}

// Gives each instantiation the framing's name as its suffix; the names must stay unique and
// alphanumeric for gtest to accept them.
std::string FramingName(const testing::TestParamInfo<TFraming>& i) { return i.param.name; }

// Found by gtest through argument-dependent lookup, so a failing parameter prints as its name
// instead of raw bytes of a struct holding a std::function.
void PrintTo(const TFraming& f, std::ostream* os) { *os << f.name; }

}  // namespace

// --- frame builder ---------------------------------------------------------------------

TEST(BinaryFrameBuilder, BytesOfKnownFrames) {
  // Escaping shown by the frames below: 0xBE becomes BC C2 and 0xBF becomes BC C3, and the first
  // byte counts the escapes. In the second frame the sum 04+70+CD is 0x141, so the checksum must
  // be 0xBF to reach 0x200, and it is escaped in turn.
  EXPECT_EQ(QZ_BuildBinaryFrame(kTimeStampBody), kTimeStampFrame);
  // A body byte 0xBE travels as BC C2 and is counted in the escape byte.
  EXPECT_EQ(QZ_BuildBinaryFrame(Bytes({0x70, 0xBE, 0x01, 0x02})),
            Bytes({0x01, 0x06, 0x70, 0xBC, 0xC2, 0x01, 0x02, 0xC9, 0xBF}));
  // The checksum is escaped too (0xBF here).
  EXPECT_EQ(QZ_BuildBinaryFrame(Bytes({0x70, 0xCD})), Bytes({0x01, 0x04, 0x70, 0xCD, 0xBC, 0xC3, 0xBF}));
  // 7021 with bits 23..0 of the mask, high byte first.
  EXPECT_EQ(ChannelSelectionReport(0xAB123456),
            Bytes({0x00, 0x07, 0x70, 0x21, 0x12, 0x34, 0x56, 0xCC, 0xBF}));
  // No length byte can announce these.
  EXPECT_EQ(QZ_BuildBinaryFrame(""), "");
  // Body lengths outside 2..257 give an empty frame: one byte is too short, and 258 would need the
  // length byte 260, which wraps onto an existing value.
  EXPECT_EQ(QZ_BuildBinaryFrame("p"), "");
  EXPECT_EQ(QZ_BuildBinaryFrame(std::string(258, 'x')), "");
}

// Round trip through QZ_BuildBinaryFrame and the reader for the edges of the length byte, checking
// that nothing is left unread.
TEST(BinaryFrameBuilder, EveryLengthReadsBack) {
  // 186..189 give length bytes BC..BF, 254..257 the length bytes 0..3 (256..259).
  for (size_t len : {2u, 3u, 100u, 186u, 187u, 188u, 189u, 253u, 254u, 255u, 256u, 257u}) {
    std::string body;
    // The step of 37 modulo 256 walks through varied byte values, so the longer bodies also
    // contain the escaped bytes.
    for (size_t i = 0; i < len; ++i) body.push_back(static_cast<char>(0x70 + i * 37));
    TReportTestDevice dev(-1, QZ_CAN_Razar);
    TQZ_ReportDevice reader(&dev);
    dev.Feed(QZ_BuildBinaryFrame(body));
    std::string text;
    // reptest::GetReport returns the reader's code and puts the report or the error text into
    // text, so a failure message shows the reason.
    EXPECT_EQ(reptest::GetReport(reader, text), QZ_No_Err) << len << ": " << text;
    EXPECT_EQ(text, body) << len;
    EXPECT_EQ(dev.Left(), 0u) << len;
  }
}

// --- binary frames ------------------------------------------------------------------------

TEST(UsbReader, FrameWithoutEscapes) {
  // CDC framing. After the one frame is read, a further call with nothing buffered must return
  // QZ_No_Err and an empty text, not an error.
  TReportTestDevice dev(-1, QZ_CDC);
  TQZ_ReportDevice reader(&dev);
  dev.Feed(kTimeStampFrame);
  std::string text;
  EXPECT_EQ(reptest::GetReport(reader, text), QZ_No_Err);
  EXPECT_EQ(text, kTimeStampBody);
  EXPECT_EQ(dev.Left(), 0u);
  // Nothing more: no error, no text.
  EXPECT_EQ(reptest::GetReport(reader, text), QZ_No_Err);
  EXPECT_EQ(text, "");
}

// The escaped frame decodes to a body holding 0xBE. The frame with a raw 0xBE raises one format
// error, and the three bytes up to its end byte are skipped. The time stamp frame behind it is
// then still read. The log lines are matched word for word as the reader writes them.
TEST(UsbReader, EscapedAndIllegalBE) {
  devtest::TLogCapture log;
  TReportTestDevice dev(log.Id(), QZ_CAN_Razar);
  TQZ_ReportDevice reader(&dev);
  const std::string escaped = Bytes({0x01, 0x06, 0x70, 0xBC, 0xC2, 0x01, 0x02, 0xC9, 0xBF});
  const std::string illegal = Bytes({0x00, 0x06, 0x70, 0xBE, 0x01, 0x02, 0xC9, 0xBF});
  dev.Feed(escaped + illegal + kTimeStampFrame);
  const auto d = Drain(reader, dev);
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_EQ(d.errors[0], std::make_pair(QZ_Err_BadFormat, std::string("GetReport: received illegal $BE")));
  EXPECT_EQ(d.reports, (std::vector<std::string>{Bytes({0x70, 0xBE, 0x01, 0x02}), kTimeStampBody}));
  const auto texts = log.Texts();
  EXPECT_TRUE(devtest::HasLine(texts, "#### USBGetReport.unerlaubtes $BE empfangen ! ####"));
  EXPECT_TRUE(devtest::HasLine(texts, "### USBGetReport.bisher verarbeitet($BE): 000670"));
  EXPECT_TRUE(devtest::HasLine(texts, "### USBGetReport.missingBF überlesen (3): 0102C9"));
}

// A frame is handed out as soon as its checksum byte arrives. A 0xBF that comes on a later call is
// taken as that frame's end byte and dropped.
TEST(UsbReader, EndByteArrivingLater) {
  TReportTestDevice dev(-1, QZ_CDC);
  TQZ_ReportDevice reader(&dev);
  std::string text;
  dev.Feed(kTimeStampFrame.substr(0, 7));
  EXPECT_EQ(reptest::GetReport(reader, text), QZ_No_Err);
  EXPECT_EQ(text, kTimeStampBody);
  dev.Feed("\xBF" + kTimeStampFrame);
  EXPECT_EQ(reptest::GetReport(reader, text), QZ_No_Err);
  EXPECT_EQ(text, kTimeStampBody);
  EXPECT_EQ(dev.Left(), 0u);
  // Lost instead of late: the next frame's first byte is left for the frame.
  dev.Feed(kTimeStampFrame.substr(0, 7));
  EXPECT_EQ(reptest::GetReport(reader, text), QZ_No_Err);
  dev.Feed(kTimeStampFrame);
  EXPECT_EQ(reptest::GetReport(reader, text), QZ_No_Err);
  EXPECT_EQ(text, kTimeStampBody);
  EXPECT_EQ(dev.Left(), 0u);
}

// Each broken prefix gives exactly one format error with the message shown, and the good frame
// behind it is still read with no byte left over.
TEST(UsbReader, BrokenFramesAreReportedOnceAndSkipped) {
  const std::string badSum = Bytes({0x00, 0x06, 0x70, 0x15, 0x12, 0x34, 0x2E, 0xBF});
  // Cut short by an end byte; the frame behind it is intact.
  const std::string cut = Bytes({0x00, 0x06, 0x70, 0x15, 0xBF});
  // Sum fits, but the escape count says 0 while the frame holds one escape:
  // the body is a byte short of what the length byte announces.
  const std::string shortBody = Bytes({0x00, 0x06, 0x70, 0xBC, 0xC2, 0x01, 0xCB, 0xBF});
  // Nothing but escapes after a length byte of 0 (256): nothing decoded, sum 0.
  const std::string allEscapes = Bytes({0xFF, 0x00}) + std::string(510, '\xBC') + "\xBF";
  struct Case {
    const char* name;
    std::string bad;
    const char* message;
  } cases[] = {
      {"checksum", badSum, "GetReport: CheckSum error"},
      {"cut", cut, "GetReport: unexpected end character received"},
      {"short body", shortBody, "GetReport: CheckSum error"},
      {"all escapes", allEscapes, "GetReport: CheckSum error"},
  };
  // A fresh device and reader per case, so the grace for the first error after connecting plays no
  // part for CAN_Razar here.
  for (const auto& c : cases) {
    TReportTestDevice dev(-1, QZ_CAN_Razar);
    TQZ_ReportDevice reader(&dev);
    dev.Feed(c.bad + kTimeStampFrame);
    const auto d = Drain(reader, dev);
    ASSERT_EQ(d.errors.size(), 1u) << c.name;
    EXPECT_EQ(d.errors[0], std::make_pair(QZ_Err_BadFormat, std::string(c.message))) << c.name;
    EXPECT_EQ(d.reports, std::vector<std::string>{kTimeStampBody}) << c.name;
    EXPECT_EQ(dev.Left(), 0u) << c.name;
  }
}

// CDC and HID swallow the first format error until a good frame arrives, Remote swallows it as
// well, and CAN_Razar counts every error. Worked case: for CDC, bad+bad+good gives 1 error,
// because the first is swallowed and the second counts.
TEST(UsbReader, FirstFormatErrorAfterConnectingIsSwallowed) {
  const std::string bad = Bytes({0x00, 0x06, 0x70, 0x15, 0x12, 0x34, 0x2E, 0xBF});
  struct Case {
    TQZ_DeviceType type;
    std::string stream;
    size_t errors;
  } cases[] = {
      {QZ_CDC, bad + bad + kTimeStampFrame, 1},
      {QZ_HID, bad + kTimeStampFrame + bad, 1},
      // A good frame ends the grace: the next error counts.
      {QZ_CDC, kTimeStampFrame + bad + kTimeStampFrame, 1},
      {QZ_Remote, bad + kTimeStampFrame, 0},
      {QZ_CAN_Razar, bad + bad + kTimeStampFrame, 2},
  };
  for (const auto& c : cases) {
    TReportTestDevice dev(-1, c.type);
    TQZ_ReportDevice reader(&dev);
    dev.Feed(c.stream);
    std::string text;
    const auto d = Drain(reader, dev);
    EXPECT_EQ(d.errors.size(), c.errors) << TQZ_BaseDevice::DeviceTypeName(c.type);
    for (const auto& e : d.errors) EXPECT_EQ(e.second, "GetReport: CheckSum error");
  }
}

// When the first body byte has bit 7 set, the checksum is compared on seven bits only. 04+85+01+76
// gives 0x100 and 04+85+01+F6 gives 0x180, and both pass. Without the high bit, 04+05+01+76 gives
// 0x80 and is refused.
TEST(UsbReader, HighBitInFirstByteChecksOnlySevenBits) {
  struct Case {
    std::string frame;
    bool good;
  } cases[] = {
      {Bytes({0x00, 0x04, 0x85, 0x01, 0x76, 0xBF}), true},
      {Bytes({0x00, 0x04, 0x85, 0x01, 0xF6, 0xBF}), true},  // off by 0x80
      {Bytes({0x00, 0x04, 0x05, 0x01, 0xF6, 0xBF}), true},
      {Bytes({0x00, 0x04, 0x05, 0x01, 0x76, 0xBF}), false},  // off by 0x80 without the high bit
  };
  for (const auto& c : cases) {
    TReportTestDevice dev(-1, QZ_CAN_Razar);
    TQZ_ReportDevice reader(&dev);
    dev.Feed(c.frame);
    std::string text;
    EXPECT_EQ(reptest::GetReport(reader, text) == QZ_No_Err, c.good) << AnsiToHex(c.frame);
    if (c.good) {
      // The body is the two bytes between the length byte and the checksum.
      EXPECT_EQ(text, c.frame.substr(2, 2));
    }
  }
}

// Reading a version answer also sets side values: the device's user id from User2, the reader's
// firmware number 123, and the date that follows CF.
TEST(UsbReader, VersionAnswerGivesUserIdAndFirmware) {
  TReportTestDevice dev(-1, QZ_CDC);
  TQZ_ReportDevice reader(&dev);
  const std::string body = "\x70\x01VERSION ZMT-24: 123 x CF 2019-09-26 beta User2";
  dev.Feed(QZ_BuildBinaryFrame(body));
  std::string text;
  EXPECT_EQ(reptest::GetReport(reader, text), QZ_No_Err);
  EXPECT_EQ(text, body);
  EXPECT_EQ(dev.UserID(), 2);
  EXPECT_EQ(reader.Version(), 123);
  EXPECT_EQ(reader.FirmwareDate(), "2019-09-26");
}

// --- command queue --------------------------------------------------------------------------

class ReaderCommands : public testing::TestWithParam<TFraming> {};

// Reading and writing alternate. A call that returns a report switches to rxCommand when commands
// wait, and the next call writes exactly one queued command and goes back to reading. Trace: call
// 1 reads, call 2 writes 01 (one left), call 3 reads, and call 4 writes 23 and returns to rxData
// with none left.
TEST_P(ReaderCommands, OneQueuedCommandPerCall) {
  TReportTestDevice dev(-1, GetParam().type);
  TQZ_ReportDevice reader(&dev);
  const std::string body = kTimeStampBody;
  const auto& encode = GetParam().encode;
  std::string a = "\x01", b = "\x23";
  EXPECT_EQ(reader.SendCommand(a), QZ_No_Err);
  EXPECT_EQ(reader.SendCommand(b), QZ_No_Err);
  EXPECT_EQ(reader.PendingCmdsCount(), 2u);
  // Two records, so that each command write has a report read between it and the next.
  dev.Feed(encode(body) + encode(body));

  std::string text;
  EXPECT_EQ(reptest::GetReport(reader, text), QZ_No_Err);
  EXPECT_EQ(text, body);
  EXPECT_EQ(reader.RxMode(), rxCommand);
  EXPECT_EQ(reptest::GetReport(reader, text), QZ_No_Err);
  EXPECT_EQ(dev.Writes, std::vector<std::string>{"\x01"});
  EXPECT_EQ(reader.PendingCmdsCount(), 1u);
  EXPECT_EQ(reptest::GetReport(reader, text), QZ_No_Err);
  EXPECT_EQ(text, body);  // reading in between
  EXPECT_EQ(reptest::GetReport(reader, text), QZ_No_Err);
  EXPECT_EQ(dev.Writes, (std::vector<std::string>{"\x01", "\x23"}));
  EXPECT_EQ(reader.RxMode(), rxData);
  EXPECT_EQ(reader.PendingCmdsCount(), 0u);

  // With no data flowing a command still goes out on the next call but one.
  std::string c = "\x30";
  // The first call finds nothing to read and switches to command mode; the second call writes.
  reader.SendCommand(c);
  EXPECT_EQ(reptest::GetReport(reader, text), QZ_No_Err);
  EXPECT_EQ(reptest::GetReport(reader, text), QZ_No_Err);
  EXPECT_EQ(dev.Writes.back(), "\x30");
}

// The serial line has its own way of sending commands (below).
INSTANTIATE_TEST_SUITE_P(Framings, ReaderCommands, testing::ValuesIn(Framings(false)), FramingName);

// A device that keeps its own command list gets each command from SendCommand at once, with no
// reader queue. PendingCmdsCount then reports the device's own count, here 2.
TEST(ReaderCommandsDirect, DeviceWithItsOwnQueueGetsCommandsAtOnce) {
  devtest::TLogCapture log;
  TReportTestDevice dev(log.Id(), QZ_Remote);
  dev.SetHasCommandList(true);
  dev.DevicePending = 2;
  TQZ_ReportDevice reader(&dev);
  std::string cmd = "\x85\x60";
  EXPECT_EQ(reader.SendCommand(cmd), QZ_No_Err);
  EXPECT_EQ(dev.Writes, std::vector<std::string>{"\x85\x60"});
  EXPECT_EQ(reader.PendingCmdsCount(), 2u);

  // A failed direct write returns QZ_WriteError, puts the device's text into the command string,
  // clears the device error, and leaves no queue entry in the log.
  dev.FailWrites = true;
  cmd = "\x01";
  EXPECT_EQ(reader.SendCommand(cmd), QZ_WriteError);
  EXPECT_EQ(cmd, "TestDevice write failed");
  EXPECT_EQ(dev.ErrorCode(), QZ_No_Err);
  EXPECT_FALSE(devtest::HasLineStartingWith(log.Texts(), "### TQZ_ReportDevice.SendCommand"));
}

// A queued command is written during a GetReport call. A failed write comes back from that call
// with the device's text, and the reader still returns to rxData so that reading goes on.
TEST(ReaderCommandsDirect, FailedWriteOfAQueuedCommandIsReported) {
  devtest::TLogCapture log;
  TReportTestDevice dev(log.Id(), QZ_CDC);
  TQZ_ReportDevice reader(&dev);
  std::string cmd = "\x2D";
  reader.SendCommand(cmd);
  std::string text;
  reptest::GetReport(reader, text);  // nothing to read: commands next
  dev.FailWrites = true;
  EXPECT_EQ(reptest::GetReport(reader, text), QZ_WriteError);
  EXPECT_EQ(text, "TestDevice write failed");
  EXPECT_EQ(reader.RxMode(), rxData);
  // The three log lines trace the command through the queue, the write and the processing.
  const auto texts = log.Texts();
  EXPECT_TRUE(devtest::HasLine(texts, "### TQZ_ReportDevice.SendCommand: add to CmdList=2D"));
  EXPECT_TRUE(devtest::HasLine(texts, "{cs2D}"));
  EXPECT_TRUE(devtest::HasLine(texts, "### ReportDevice.BaseProcessCommand 2D"));
}

// Commands queued from another thread while this one reads. All 500 must go out once and in order,
// and all 50 reports must come out, partly during the loop and partly in the final Drain.
TEST(ReaderCommandsDirect, CommandsFromAnotherThreadAllGoOutInOrder) {
  TReportTestDevice dev(-1, QZ_CDC);
  TQZ_ReportDevice reader(&dev);
  constexpr int kCommands = 500;
  std::jthread sender([&] {
    for (int i = 0; i < kCommands; ++i) {
      // i above 255 wraps the char, so bytes repeat, but the check compares by position and still
      // proves the order.
      std::string cmd(1, static_cast<char>(i));
      reader.SendCommand(cmd);
    }
  });
  std::string text;
  dev.Feed(Repeat(kTimeStampFrame, 50));
  size_t reports = 0;
  // The cap of one million calls ends the loop, so that a lost command makes the assertions below
  // fail instead of the test hanging.
  for (int calls = 0; dev.Writes.size() < kCommands && calls < 1000000; ++calls)
    reports += reptest::GetReport(reader, text) == QZ_No_Err && !text.empty();
  sender.join();
  ASSERT_EQ(dev.Writes.size(), size_t{kCommands});
  for (int i = 0; i < kCommands; ++i) EXPECT_EQ(dev.Writes[i], std::string(1, static_cast<char>(i)));
  EXPECT_EQ(reports + Drain(reader, dev).reports.size(), 50u);
}

TEST(ReaderErrors, DeviceErrorIsReportedOnceAndCounted) {
  // Counts results in the global statistic; totalErrors reads the number after Total errors in its
  // text and returns -1 when the line is missing.
  GlobalStatistic().SetErrorStatistic(QZ_ResultCount);
  auto totalErrors = [] {
    const std::string s = GlobalStatistic().Text();
    const size_t p = s.find("Total errors: ");
    return p == std::string::npos ? -1 : std::stoi(s.substr(p + 14));
  };
  TReportTestDevice dev(-1, QZ_CAN_Razar);
  TQZ_ReportDevice reader(&dev);
  const int before = totalErrors();
  // A device error comes back once with the device's text, is cleared on the device and is counted
  // once. The next call is clean again.
  dev.SetError(QZ_Err_ReceiveBufferOverflow, "overflow");
  std::string text;
  EXPECT_EQ(reptest::GetReport(reader, text), QZ_Err_ReceiveBufferOverflow);
  EXPECT_EQ(text, "overflow");
  EXPECT_EQ(dev.ErrorCode(), QZ_No_Err);
  EXPECT_EQ(totalErrors(), before + 1);
  EXPECT_EQ(reptest::GetReport(reader, text), QZ_No_Err);

  // Bytes were lost: the next broken frame is taken as a consequence, not reported.
  const std::string bad = Bytes({0x00, 0x06, 0x70, 0x15, 0x12, 0x34, 0x2E, 0xBF});
  // Of the two broken frames after the loss, the first is excused as a result of the lost bytes
  // and only the second is reported.
  dev.Feed(bad + bad);
  EXPECT_EQ(Drain(reader, dev).errors.size(), 1u);
}

// A loss seen while a counter sends demo records still excuses the first
// broken frame once it sends its own frames again: the readers of both
// framings hear of it.
TEST(ReaderErrors, LossInDemoModeExcusesTheNextBrokenFrame) {
  // The loss happens while the demo parser reads. After SetDemo(false) the binary parser takes
  // over, excuses the first broken frame and counts the second.
  TReportTestDevice dev(-1, QZ_Simul);
  TQZ_ReportDevice reader(&dev);
  dev.SetError(QZ_Err_ReceiveBufferOverflow, "overflow");
  std::string text;
  EXPECT_EQ(reptest::GetReport(reader, text), QZ_Err_ReceiveBufferOverflow);
  EXPECT_STREQ(reader.ReaderName(), "DemoGetReport");
  dev.SetDemo(false);
  const std::string bad = Bytes({0x00, 0x06, 0x70, 0x15, 0x12, 0x34, 0x2E, 0xBF});
  dev.Feed(bad + kTimeStampFrame + bad);
  const auto d = Drain(reader, dev);
  EXPECT_EQ(d.reports, std::vector<std::string>{kTimeStampBody});
  EXPECT_EQ(d.errors.size(), 1u);  // the second one counts
}

// The result says which text it holds: a report taken before its
// acknowledgement failed is not handed out as if nothing had happened.
TEST(ReaderResult, HoldsEitherAReportOrAnError) {
  // The same result object across calls. Each call fills either Report or Error and empties the
  // other, as the stale text set before the first call shows.
  TReportTestDevice usb(-1, QZ_CAN_Razar);
  TSerialTestDevice serial(-1);
  TQZ_ReportDevice usbReader(&usb);
  TQZ_ReportDevice serialReader(&serial);
  const std::string badSum = Bytes({0x00, 0x06, 0x70, 0x15, 0x12, 0x34, 0x2E, 0xBF});
  TQZ_ReportResult r;
  r.Error = "stale";
  usb.Feed(kTimeStampFrame + badSum);
  EXPECT_EQ(usbReader.GetReport(r), QZ_No_Err);
  EXPECT_EQ(r.Code, QZ_No_Err);
  EXPECT_EQ(r.Report, kTimeStampBody);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(usbReader.GetReport(r), QZ_Err_BadFormat);
  EXPECT_EQ(r.Code, QZ_Err_BadFormat);
  EXPECT_EQ(r.Report, "");
  EXPECT_EQ(r.Error, "GetReport: CheckSum error");

  // The serial frame is parsed, but its acknowledgement cannot be written. The call returns the
  // write error with an empty Report, while the device still counted the report.
  serial.FailWrites = true;
  serial.Feed(reptest::SerialFrame(kTimeStampBody));
  EXPECT_EQ(serialReader.GetReport(r), QZ_WriteError);
  EXPECT_EQ(r.Report, "");
  EXPECT_EQ(r.Error, "TestDevice write failed");
  EXPECT_EQ(serial.Reports, 1);  // it was framed all the same
}

// Reports come out of one result object again and again without new room:
// no allocation per report on the hot path.
class ReaderResultRoom : public testing::TestWithParam<TFraming> {};

// After the first report the pointer to Report's data is remembered, and the second report must
// land in the same storage, so clear() keeps the capacity.
TEST_P(ReaderResultRoom, ReportKeepsItsRoomFromReadToRead) {
  TReportTestDevice dev(-1, GetParam().type);
  TQZ_ReportDevice reader(&dev);
  const std::string measurement = SampleReports()[3];
  ASSERT_GT(measurement.size(), 100u);
  // Two reports of one size (the same one twice would be a serial copy, taken once).
  std::string next = measurement;
  // Flipping the last bit makes the second body differ from the first at the same length.
  next.back() ^= 1;
  dev.Feed(GetParam().encode(measurement) + GetParam().encode(next));
  TQZ_ReportResult r;
  const char* room = nullptr;
  for (int i = 0; i < 2; ++i) {
    // Up to ten calls per report, because some framings return empty results before a record is
    // complete or while commands go out.
    for (int calls = 0; calls < 10 && r.Report.empty(); ++calls) ASSERT_EQ(reader.GetReport(r), QZ_No_Err);
    ASSERT_EQ(r.Report, i == 0 ? measurement : next) << i;
    if (i == 0) room = r.Report.data();
    EXPECT_EQ(r.Report.data(), room) << i;
    r.Report.clear();
  }
}

INSTANTIATE_TEST_SUITE_P(Framings, ReaderResultRoom, testing::ValuesIn(Framings()), FramingName);

// --- every framing: whole, byte by byte, across the ring's end, after garbage ----------

namespace {

// Expected and Stream both derive from SampleReports, so every framing is checked against the same
// five bodies.
class Framing : public testing::TestWithParam<TFraming> {
 protected:
  std::vector<std::string> Expected() const { return SampleReports(); }
  std::string Stream() const { return Cat(SampleReports(), GetParam().encode); }
};

class FramingRecovery : public Framing {};

}  // namespace

TEST_P(Framing, WholeStream) {
  TReportTestDevice dev(-1, GetParam().type);
  TQZ_ReportDevice reader(&dev);
  dev.Feed(Stream());
  const auto d = Drain(reader, dev);
  EXPECT_TRUE(d.errors.empty());
  EXPECT_EQ(d.reports, Expected());
  EXPECT_EQ(dev.Left(), 0u);
}

// Draining after each single byte checks that a partial record never yields a report or an error.
TEST_P(Framing, OneByteAtATime) {
  TReportTestDevice dev(-1, GetParam().type);
  TQZ_ReportDevice reader(&dev);
  std::vector<std::string> reports;
  size_t errors = 0;
  for (char c : Stream()) {
    dev.Feed(std::string_view(&c, 1));
    const auto d = Drain(reader, dev);
    reports.insert(reports.end(), d.reports.begin(), d.reports.end());
    errors += d.errors.size();
  }
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(reports, Expected());
  EXPECT_EQ(dev.Left(), 0u);
}

// AdvanceRing moves the ring's position so that the stream starts 1, 2, 5 or 9 bytes before the
// end of the ring, and records are split across the wrap.
TEST_P(Framing, AcrossTheRingsEnd) {
  for (uint32_t before : {1u, 2u, 5u, 9u}) {
    TReportTestDevice dev(-1, GetParam().type);
    TQZ_ReportDevice reader(&dev);
    dev.AdvanceRing(TCircularBuffer::kCapacity - before);
    dev.Feed(Stream());
    const auto d = Drain(reader, dev);
    EXPECT_TRUE(d.errors.empty()) << before;
    EXPECT_EQ(d.reports, Expected()) << before;
  }
}

// Garbage is followed by the stream twice. Resynchronising may cost records of the first copy, but
// the last five reports must equal the samples, with at most one error and in fewer than 1000
// calls.
TEST_P(FramingRecovery, RecoversAfterGarbage) {
  TReportTestDevice dev(-1, GetParam().type);
  TQZ_ReportDevice reader(&dev);
  dev.Feed(GetParam().garbage + Stream() + Stream());
  const auto d = Drain(reader, dev);
  EXPECT_LT(d.calls, 1000);
  ASSERT_GE(d.reports.size(), Expected().size());
  // The tail is the last Expected().size() reports, taken from the end because the count before it
  // depends on how resynchronising went.
  const std::vector<std::string> tail(d.reports.end() - static_cast<long>(Expected().size()), d.reports.end());
  EXPECT_EQ(tail, Expected());
  EXPECT_LE(d.errors.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(All, Framing, testing::ValuesIn(Framings()), FramingName);
INSTANTIATE_TEST_SUITE_P(All, FramingRecovery, testing::ValuesIn(FramingsWithGarbage()), FramingName);

// --- serial handshake --------------------------------------------------------------------

namespace {

// Fixture for the serial handshake. dev is declared before reader, so the reader's pointer is
// valid from construction on. now is the clock that tests install with SetClock.
class SerialReader : public testing::Test {
 protected:
  // Clears text before each call and keeps the result code, so that an empty return means the call
  // produced nothing.
  std::string Read() {
    text.clear();
    result = reptest::GetReport(reader, text);
    return text;
  }
  std::chrono::steady_clock::time_point now{};
  TSerialTestDevice dev{-1};
  TQZ_ReportDevice reader{&dev};
  std::string text;
  TQZ_Result result = QZ_No_Err;
};

}  // namespace

// A good frame is acknowledged with its own end byte: 0xBF for the first frame and 0xBD for the
// second.
TEST_F(SerialReader, GoodFrameIsAcknowledgedWithItsEndByte) {
  dev.Feed(reptest::SerialFrame(kTimeStampBody, 0xBF) + reptest::SerialFrame(kTimeStampBody, 0xBD));
  EXPECT_EQ(Read(), kTimeStampBody);
  EXPECT_EQ(Read(), kTimeStampBody);
  EXPECT_EQ(dev.Writes, (std::vector<std::string>{"\xBF", "\xBD"}));
  EXPECT_EQ(dev.Reports, 2);
}

// Bad frames are refused with their end byte minus one. The bad checksum (byte 5 changed) ends in
// 0xBF and gets 0xBE; the too-long frame ends in 0xBD and gets 0xBC. The good frame after them is
// acknowledged with 0xBF.
TEST_F(SerialReader, BadFramesAreRefusedWithTheirEndByteMinusOne) {
  std::string badSum = reptest::SerialFrame(kTimeStampBody);
  badSum[5] = 0x30;
  // 261 data bytes: the excess is dropped, and the count no longer matches.
  const std::string tooLong = "\x03" + std::string(260, '\x01');
  dev.Feed(badSum + tooLong + "\xBD" + reptest::SerialFrame(kTimeStampBody));
  EXPECT_EQ(Read(), kTimeStampBody);
  EXPECT_EQ(result, QZ_No_Err);
  EXPECT_EQ(dev.Writes, (std::vector<std::string>{"\xBE", "\xBC", "\xBF"}));
  EXPECT_EQ(dev.Reports, 1);
}

// 300 data bytes after the 0x03 give 301 found against 3 claimed. The overflow is logged once at
// the first excess byte (261), not once for every byte after it.
TEST_F(SerialReader, TooLongFrameIsLoggedOnce) {
  devtest::TLogCapture log;
  TSerialTestDevice logged(log.Id());
  TQZ_ReportDevice r(&logged);
  logged.Feed("\x03" + std::string(300, '\x01') + "\xBF");
  std::string t;
  EXPECT_EQ(reptest::GetReport(r, t), QZ_No_Err);
  EXPECT_EQ(logged.Writes, std::vector<std::string>{"\xBE"});
  const auto texts = log.Texts();
  EXPECT_TRUE(devtest::HasLine(texts, "SerialGetReport too many bytes received: 261, maximal length: 260"));
  EXPECT_FALSE(devtest::HasLineStartingWith(texts, "SerialGetReport too many bytes received: 262"));
  EXPECT_TRUE(devtest::HasLineStartingWith(texts, "### LEN or CHK error: LenFound=301 LenClaimed=3 "));
}

// Writes expected: BF for the frame, BF again for the repeated end byte, and BC for the lone BD.
TEST_F(SerialReader, LoneEndBytes) {
  dev.Feed(reptest::SerialFrame(kTimeStampBody, 0xBF));
  Read();
  // The counter repeats its end byte when our acknowledgement got lost.
  dev.Feed("\xBF");
  Read();
  // Any other end byte out of a frame is refused.
  dev.Feed("\xBD");
  Read();
  EXPECT_EQ(dev.Writes, (std::vector<std::string>{"\xBF", "\xBF", "\xBC"}));
}

// A lone 0xBE outside any frame is a format error whose text the call returns, and the next frame
// reads normally.
TEST_F(SerialReader, IllegalBEIsAFormatError) {
  dev.Feed("\xBE" + reptest::SerialFrame(kTimeStampBody));
  EXPECT_EQ(Read(), "SerialGetReport: received illegal $BE");
  EXPECT_EQ(result, QZ_Err_BadFormat);
  EXPECT_EQ(Read(), kTimeStampBody);
}

// With a command queued, the first command byte goes out instead of the frame's acknowledgement.
// Each later byte follows only after the counter echoes the one before it. A wrong echo starts the
// command again, and the acknowledgement 0xBF is sent after the last echo.
TEST_F(SerialReader, CommandGoesOutInPlaceOfTheAcknowledgement) {
  std::string cmd = "\x3F\x10";
  reader.SendCommand(cmd);
  dev.Feed(reptest::SerialFrame(kTimeStampBody));
  EXPECT_EQ(Read(), kTimeStampBody);
  EXPECT_EQ(reader.RxMode(), rxCommand);
  EXPECT_EQ(dev.Writes, std::vector<std::string>{"\x3F"});

  // No echo has arrived yet, so nothing is returned and nothing else is written.
  EXPECT_EQ(Read(), "");  // no echo yet
  // The repeated end byte of the last frame is no echo.
  dev.Feed("\xBF\x3F");
  Read();
  EXPECT_EQ(dev.Writes, (std::vector<std::string>{"\x3F", "\x10"}));
  // A wrong echo starts the command again.
  dev.Feed("\x11");
  Read();
  EXPECT_EQ(dev.Writes.back(), "\x3F");
  dev.Feed("\x3F\x10");
  Read();
  EXPECT_EQ(dev.Writes, (std::vector<std::string>{"\x3F", "\x10", "\x3F", "\x10", "\xBF"}));
  EXPECT_EQ(reader.RxMode(), rxData);
  // The flag reads false after a normal command. The lines below show that it reads true once
  // after a high-bit command and false again on the next query.
  EXPECT_FALSE(reader.SerialBufferCleared());

  // A command with the high bit set empties the counter's buffer: said once.
  cmd = "\x80";
  reader.SendCommand(cmd);
  dev.Feed(reptest::SerialFrame(kTimeStampBody, 0xBD));
  Read();
  dev.Feed("\x80");
  Read();
  // The echo of the one-byte command is followed by the withheld acknowledgement of the frame that
  // ended in 0xBD.
  EXPECT_EQ(dev.Writes.back(), "\xBD");
  EXPECT_TRUE(reader.SerialBufferCleared());
  EXPECT_FALSE(reader.SerialBufferCleared());
}

// With the fake clock, 2000 ms of silence after the first call brings a 0xBC nudge. A partial
// frame survives 900 ms but is dropped with another 0xBC by 1100 ms, so the limit lies between
// those two.
TEST_F(SerialReader, SilenceDropsThePartialFrameAndNudgesTheCounter) {
  reader.SetClock([this] { return now; });
  Read();  // the first silence only starts the clock
  now += std::chrono::milliseconds(2000);
  Read();
  EXPECT_EQ(dev.Writes, std::vector<std::string>{"\xBC"});

  const std::string frame = reptest::SerialFrame(kTimeStampBody);
  dev.Feed(frame.substr(0, 3));
  Read();
  now += std::chrono::milliseconds(900);
  Read();
  EXPECT_EQ(dev.Writes.size(), 1u);
  now += std::chrono::milliseconds(200);
  Read();
  EXPECT_EQ(dev.Writes, (std::vector<std::string>{"\xBC", "\xBC"}));
  dev.Feed(frame);
  EXPECT_EQ(Read(), kTimeStampBody);
}

// A lost command character or echo must not leave the reader waiting in
// command mode for ever: the awaited character goes out again after each
// second of silence, and after three tries the command is dropped, reported,
// and the last frame acknowledged so that data flow again.
TEST_F(SerialReader, MissingEchoIsRepeatedThenTheCommandIsDropped) {
  // The awaited command byte is written again after each second of silence, and repeated end bytes
  // do not reset that silence. After kEchoRetries silent seconds the next one drops the command
  // with QZ_CmdIgnored and acknowledges the last frame.
  reader.SetClock([this] { return now; });
  std::string cmd = "\x3F\x10";
  reader.SendCommand(cmd);
  dev.Feed(reptest::SerialFrame(kTimeStampBody));
  EXPECT_EQ(Read(), kTimeStampBody);
  EXPECT_EQ(dev.Writes, std::vector<std::string>{"\x3F"});

  // The counter, still waiting for us, repeats its end byte every 600 ms: that is
  // no echo and does not hold the silence off.
  now += std::chrono::milliseconds(600);
  dev.Feed("\xBF");
  Read();
  EXPECT_EQ(dev.Writes.size(), 1u);  // still within the silence
  now += std::chrono::milliseconds(500);
  dev.Feed("\xBF");
  Read();
  EXPECT_EQ(dev.Writes, (std::vector<std::string>{"\x3F", "\x3F"}));
  // The echo of the repeated character arrives: the command goes on as usual.
  dev.Feed("\x3F");
  Read();
  EXPECT_EQ(dev.Writes.back(), "\x10");
  // The second echo never comes.
  for (int i = 0; i < TQZ_ReportDevice::kEchoRetries; ++i) {
    now += std::chrono::milliseconds(1100);
    Read();
    EXPECT_EQ(result, QZ_No_Err);
    EXPECT_EQ(dev.Writes.back(), "\x10");
  }
  EXPECT_EQ(reader.RxMode(), rxCommand);
  now += std::chrono::milliseconds(1100);
  EXPECT_EQ(Read(), "ProcessCommandSerial: no echo from the counter, command 3F10 dropped");
  EXPECT_EQ(result, QZ_CmdIgnored);
  EXPECT_EQ(reader.RxMode(), rxData);
  EXPECT_EQ(dev.Writes.back(), "\xBF");  // the last frame acknowledged
  dev.Feed(reptest::SerialFrame(kTimeStampBody, 0xBD));
  EXPECT_EQ(Read(), kTimeStampBody);
}

// When writing the acknowledgement fails, the call returns QZ_WriteError with the device's text
// and clears the device error.
TEST_F(SerialReader, FailedWriteIsAWriteErrorAndClearsTheDeviceError) {
  dev.FailWrites = true;
  dev.Feed(reptest::SerialFrame(kTimeStampBody));
  EXPECT_EQ(Read(), "TestDevice write failed");
  EXPECT_EQ(result, QZ_WriteError);
  EXPECT_EQ(dev.ErrorCode(), QZ_No_Err);
}

// --- simulator records ----------------------------------------------------------------------

TEST(DemoReader, RunOfMarkerBytesBeforeARecord) {
  // A value ending in FB FB right before the next marker, after the marker was lost.
  TReportTestDevice dev(-1, QZ_Simul);
  // Stray bytes ending in FB FB before a record cost one error; the record and the following time
  // stamp are still read whole.
  TQZ_ReportDevice reader(&dev);
  const std::string values(8, '\x01');
  dev.Feed(Bytes({0x42, 0xFB, 0xFB}) + reptest::DemoDataRecord(0x0900, values) +
           reptest::DemoRecord(kTimeStampBody));
  const auto d = Drain(reader, dev);
  EXPECT_EQ(d.errors.size(), 1u);
  // A data record's report is its two header bytes followed by the values as given.
  EXPECT_EQ(d.reports, (std::vector<std::string>{"\x09" + std::string(1, '\0') + values, kTimeStampBody}));
}

TEST(DemoReader, ReadsTheSimulator) {
  devtest::TLogCapture log;
  // Runs the simulator device itself with blocking I/O. The loop ends once the settings report, a
  // time stamp and five data reports have come, or after 20 seconds.
  TQZ_SimulDevice sim(log.Id(), 7);
  sim.SetBlockingIO(true);
  std::string message;
  ASSERT_TRUE(sim.OpenPort(message));
  TQZ_ReportDevice reader(&sim);
  std::string cmd = CmdRate(3);  // 10 ms
  reader.SendCommand(cmd);

  bool settings = false, timeStamp = false;
  int data = 0;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((!settings || !timeStamp || data < 5) && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(reptest::GetReport(reader, text), QZ_No_Err) << text;
    // Shorter texts, including the empty ones from calls that only send commands, carry no report
    // word to check.
    if (text.size() < 2) continue;
    const uint16_t word = static_cast<uint16_t>((static_cast<uint8_t>(text[0]) << 8) | static_cast<uint8_t>(text[1]));
    if (word == 0x7020) {
      EXPECT_EQ(text, Bytes({0x70, 0x20, 0x03, 0x00}));
      settings = true;
    } else if (word == 0x7015) {
      EXPECT_EQ(text.size(), 6u);
      timeStamp = true;
    } else if (word == 0x0300) {
      // The settings report for the new rate must come before any data report in that rate.
      EXPECT_TRUE(settings) << "settings report first";
      EXPECT_EQ(text.size(), 2u + 4 * 8);
      ++data;
    }
  }
  sim.ClosePort();
  EXPECT_TRUE(settings);
  EXPECT_TRUE(timeStamp);
  EXPECT_GE(data, 5);
}

// The parser is chosen from the device's demo flag on each call, as ReaderName shows, so one
// reader follows a device that switches modes.
TEST(DemoReader, SwitchesWithTheDevicesDemoFlag) {
  TReportTestDevice dev(-1, QZ_CDC);
  TQZ_ReportDevice reader(&dev);
  dev.SetDemo(true);
  dev.Feed(reptest::DemoRecord(kTimeStampBody));
  std::string text;
  EXPECT_EQ(reptest::GetReport(reader, text), QZ_No_Err);
  EXPECT_EQ(text, kTimeStampBody);
  EXPECT_STREQ(reader.ReaderName(), "DemoGetReport");
  dev.SetDemo(false);
  dev.Feed(kTimeStampFrame);
  EXPECT_EQ(reptest::GetReport(reader, text), QZ_No_Err);
  EXPECT_EQ(text, kTimeStampBody);
  EXPECT_STREQ(reader.ReaderName(), "USBGetReport");
}

// --- data-server and archive records ----------------------------------------------------------

TEST(TcpReader, HeaderRules) {
  // Each malformed head (0x02 as the ninth byte, a length that is not a number, an empty length,
  // no 0x01) gives one format error whose text starts with the prefix. The good record after it is
  // still read.
  const std::string good = reptest::TcpRecord("7015;1");
  struct Case {
    const char* name;
    std::string bad;
  } cases[] = {
      {"0x02 as ninth byte", "\x01" "1234567\x02" "ab"},
      {"length not a number", "\x01" "1a\x02" "ab"},
      {"empty length", "\x01\x02" "ab"},
      {"no 0x01", "7015;1\x02"},
  };
  for (const auto& c : cases) {
    TReportTestDevice dev(-1, QZ_TCP_Device);
    TQZ_ReportDevice reader(&dev);
    dev.Feed(c.bad + good);
    const auto d = Drain(reader, dev);
    ASSERT_EQ(d.errors.size(), 1u) << c.name;
    EXPECT_EQ(d.errors[0].first, QZ_Err_BadFormat);
    // rfind with position 0 returns 0 only when the text starts with the prefix.
    EXPECT_EQ(d.errors[0].second.rfind("GetReport: Format error, no TCP string: ", 0), 0u) << c.name;
    EXPECT_EQ(d.reports, std::vector<std::string>{"7015;1"}) << c.name;
  }
}

// Handles a 5000-byte record and a final record of one byte, which is shorter than the header may
// take.
TEST(TcpReader, ShortAndLongRecords) {
  TReportTestDevice dev(-1, QZ_TCP_Device);
  TQZ_ReportDevice reader(&dev);
  const std::string longLine(5000, 'x');
  // The last record is shorter than the eight bytes the header may take.
  dev.Feed(reptest::TcpRecord(longLine) + reptest::TcpRecord("A"));
  const auto d = Drain(reader, dev);
  EXPECT_TRUE(d.errors.empty());
  EXPECT_EQ(d.reports, (std::vector<std::string>{longLine, "A"}));
}

// --- files ------------------------------------------------------------------------------------

TEST(FileReader, BinaryFileDecidesBetweenUsbAndSerialFrames) {
  // A binary file is read as USB frames first. USB frames need no rewind; serial frames make the
  // reader rewind once and switch to the serial parser, and each report still comes out once.
  const auto bodies = SampleReports();
  {
    TFileTestDevice dev(-1, QZ_BinFile, Cat(bodies, reptest::UsbFrame));
    TQZ_ReportDevice reader(&dev);
    EXPECT_EQ(Drain(reader, dev).reports, bodies);
    EXPECT_STREQ(reader.ReaderName(), "USBGetReport");
    EXPECT_EQ(dev.Rewinds, 0);
  }
  {
    TFileTestDevice dev(-1, QZ_BinFile,
                        Cat(bodies, [](std::string_view b) { return reptest::SerialFrame(b); }));
    TQZ_ReportDevice reader(&dev);
    // Every report once: what the USB tries left in the ring does not come twice.
    EXPECT_EQ(Drain(reader, dev).reports, bodies);
    EXPECT_STREQ(reader.ReaderName(), "SerialGetReport");
    EXPECT_EQ(dev.Rewinds, 1);
  }
}

// A text file returns its lines as reports. A queued command is dropped on the call after a line
// without any write, and the end of the file is returned as QZ_Err_EndOfFile with the number of
// bytes left.
TEST(FileReader, TextFileLinesAndCommandsDropped) {
  TFileTestDevice dev(-1, QZ_TxtFile, "");
  dev.Lines = {"7015;1", "7015;2"};
  TQZ_ReportDevice reader(&dev);
  std::string cmd = "\x01";
  reader.SendCommand(cmd);
  std::string text;
  EXPECT_EQ(reptest::GetReport(reader, text), QZ_No_Err);
  EXPECT_EQ(text, "7015;1");
  EXPECT_EQ(reptest::GetReport(reader, text), QZ_No_Err);  // the command, dropped
  EXPECT_EQ(text, "");
  EXPECT_EQ(reader.PendingCmdsCount(), 0u);
  EXPECT_EQ(reptest::GetReport(reader, text), QZ_No_Err);
  EXPECT_EQ(text, "7015;2");
  EXPECT_EQ(reptest::GetReport(reader, text), QZ_Err_EndOfFile);
  EXPECT_EQ(text, "EOF reached, Bytes left=0");
  EXPECT_TRUE(dev.Writes.empty());
}

// Raw files are refused, and so is a binary file on a device that cannot rewind. A file device
// passes with an empty reason. A reader on an unsupported device answers every call with
// QZ_DLL_internalError and the reason.
TEST(ReaderSupport, RawFilesAndDevicesWithoutReplayAreRefused) {
  TReportTestDevice raw(-1, QZ_RawFile);
  TReportTestDevice plainBin(-1, QZ_BinFile);
  TFileTestDevice bin(-1, QZ_BinFile, "");
  TReportTestDevice cdc(-1, QZ_CDC);
  std::string why;
  EXPECT_FALSE(TQZ_ReportDevice::Supported(raw, &why));
  EXPECT_EQ(why, "QZ_RawData.bin files cannot be replayed: no report reader for device type QZ_RawFile");
  EXPECT_FALSE(TQZ_ReportDevice::Supported(plainBin, &why));
  EXPECT_TRUE(TQZ_ReportDevice::Supported(bin, &why));
  EXPECT_EQ(why, "");
  EXPECT_TRUE(TQZ_ReportDevice::Supported(cdc));

  TQZ_ReportDevice reader(&raw);
  EXPECT_FALSE(reader.Supported());
  raw.Feed(kTimeStampFrame);
  std::string text;
  EXPECT_EQ(reptest::GetReport(reader, text), QZ_DLL_internalError);
  EXPECT_EQ(text, "QZ_RawData.bin files cannot be replayed: no report reader for device type QZ_RawFile");
}

// --- version answers ------------------------------------------------------------------------------

TEST(ReaderExtract, UserIdAndFirmware) {
  // A user id needs a text that starts with VERSION and ends in User followed by a digit.
  TReportTestDevice dev(-1, QZ_CDC);
  TQZ_ReportDevice reader(&dev);
  struct IdCase {
    const char* text;
    bool found;
    uint8_t id;
  } ids[] = {{"VERSION 3.2 User3", true, 3},
             {"VERSION 3.2 User", false, 0},
             {"VERSION 3.2 Userx", false, 0},
             {"3.2 User3", false, 0}};
  for (const auto& c : ids) {
    uint8_t id = 0;
    EXPECT_EQ(reader.ExtractUserID(c.text, id), c.found) << c.text;
    if (c.found) {
      EXPECT_EQ(id, c.id);
    }
  }
  // The firmware number is read up to the first non-digit (42a gives 42, 1.1 gives 1), and the
  // date is the word after CF. A text without digits after the colon, or one not starting with
  // VERSION after the optional 70 01, is not a version answer.
  struct FwCase {
    const char* text;
    bool found;
    int32_t version;
    const char* date;
  } fws[] = {{"\x70\x01VERSION ZMT:  42a CF 2020-02-02 x", true, 42, "2020-02-02"},
             {"VERSION Simulator: 1.1 190926", true, 1, ""},
             {"VERSION Simulator: x1", false, 0, ""},
             {"a: VERSION 12", false, 0, ""}};
  for (const auto& c : fws) {
    int32_t version = 0;
    std::string date;
    EXPECT_EQ(reader.ExtractFirmwareVersionDate(c.text, version, date), c.found) << c.text;
    if (c.found) {
      EXPECT_EQ(version, c.version) << c.text;
      EXPECT_EQ(date, c.date) << c.text;
    }
  }
}
