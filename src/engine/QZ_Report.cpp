/*
 * Builds the framing readers one device's kind allows and routes each GetReport call to the reader
 * in use. The constructor checks support and fills a table of readers indexed by framing value.
 * GetReport goes through Step, which first serves command mode, then follows the device's demo
 * flag between binary frames and simulator records. A binary file is probed as binary frames first
 * and otherwise read as serial frames. FFraming keeps the decision across calls.
 */
#include "engine/QZ_Report.h"

#include "devices/QZ_ReaderHooks.h"
#include "engine/QZ_ArchiveRecordReader.h"
#include "engine/QZ_BinaryFrameReader.h"
#include "engine/QZ_ServerRecordReader.h"
#include "engine/QZ_SimulRecordReader.h"
#include "engine/QZ_TextLineReader.h"
#include "foundation/LogUnit.h"

namespace {

// FReaders is sized QZ_FramingCount and indexed by the framing value, so TextLines must stay the
// last enumerator; adding one after it fails this check.
static_assert(static_cast<size_t>(TQZ_Framing::TextLines) + 1 == QZ_FramingCount, "one reader slot per framing");

// Framings whose readers work on a replayed file.
bool NeedsReplay(TQZ_Framing f) { return f == TQZ_Framing::BinaryFile || f == TQZ_Framing::TextLines; }

// BinaryFile and None get no reader, so their slots stay null; ReaderName and Step never index
// them.
std::unique_ptr<TQZ_FramingReader> MakeReader(TQZ_Framing f, TQZ_ReaderCore& core,
                                              const TQZ_DeviceKind& kind) {
  switch (f) {
    case TQZ_Framing::BinaryFrames:
      return std::make_unique<TQZ_BinaryFrameReader>(core, kind.FirstFrameMayBeCut);
    case TQZ_Framing::SerialHandshake:
      // Only a device whose commands go through the handshake has them sent in place of an
      // acknowledgement.
      return std::make_unique<TQZ_SerialFrameReader>(core, kind.Commands == TQZ_CommandPath::Handshake);
    case TQZ_Framing::SimulRecords: return std::make_unique<TQZ_SimulRecordReader>(core);
    case TQZ_Framing::ServerRecords: return std::make_unique<TQZ_ServerRecordReader>(core);
    case TQZ_Framing::ArchiveRecords: return std::make_unique<TQZ_ArchiveRecordReader>(core);
    case TQZ_Framing::TextLines: return std::make_unique<TQZ_TextLineReader>(core);
    case TQZ_Framing::BinaryFile:  // decided here between binary and serial frames
    case TQZ_Framing::None: break;
  }
  return nullptr;
}

}  // namespace

// Fields initialise in declaration order. FUnsupportedReason exists before Supported writes it,
// and FFraming reads FSupported. FKind may be null, but it is dereferenced only when FSupported
// holds, which requires a kind.
TQZ_ReportDevice::TQZ_ReportDevice(TQZ_BaseDevice* device)
    : TQZ_ReaderCore(device),
      FKind(QZ_DeviceKindOf(device->DevType())),
      FSupported(Supported(*device, &FUnsupportedReason)),
      FFileReplay(dynamic_cast<TQZ_FileReplay*>(device)),
      FFraming(FSupported ? FKind->Framing : TQZ_Framing::None) {
  if (!FSupported) return;
  auto make = [&](TQZ_Framing f) { FReaders[static_cast<size_t>(f)] = MakeReader(f, *this, *FKind); };
  switch (FFraming) {
    // Step switches between these two framings whenever the demo flag changes, so both readers
    // must exist from the start.
    case TQZ_Framing::BinaryFrames:
    case TQZ_Framing::SimulRecords:
      make(TQZ_Framing::BinaryFrames);
      make(TQZ_Framing::SimulRecords);
      break;
    // The probe may settle on either binary or serial frames, and its binary try may divert to
    // simulator records.
    case TQZ_Framing::BinaryFile:
      make(TQZ_Framing::BinaryFrames);
      make(TQZ_Framing::SimulRecords);
      make(TQZ_Framing::SerialHandshake);
      break;
    default: make(FFraming); break;
  }
}

TQZ_ReportDevice::~TQZ_ReportDevice() = default;

// An empty reason means the device is supported; reason is overwritten in every case.
bool TQZ_ReportDevice::Supported(const TQZ_BaseDevice& device, std::string* reason) {
  std::string why;
  const TQZ_DeviceKind* kind = QZ_DeviceKindOf(device.DevType());
  if (!kind) {
    why = "No report reader for device type " + TQZ_BaseDevice::DeviceTypeName(device.DevType());
  } else if (kind->Framing == TQZ_Framing::None) {
    why = kind->Refusal;
  } else if (NeedsReplay(kind->Framing) && !dynamic_cast<const TQZ_FileReplay*>(&device)) {
    why = "No report reader for device type " + TQZ_BaseDevice::DeviceTypeName(device.DevType()) +
          ": the device cannot replay a file";
  }
  if (reason) *reason = why;
  return why.empty();
}

// BinaryFile has no reader of its own until the probe settles.
const char* TQZ_ReportDevice::ReaderName() const {
  if (FFraming == TQZ_Framing::None) return "none";
  if (FFraming == TQZ_Framing::BinaryFile) return "FileGetBinReport";
  return FReaders[static_cast<size_t>(FFraming)]->Name();
}

TQZ_Result TQZ_ReportDevice::GetReport(TQZ_ReportResult& result) {
  result.Report.clear();
  result.Error.clear();
  TQZ_Result code;
  if (FSupported) {
    code = Step(FFraming, result);
  } else {
    result.Error = FUnsupportedReason;
    code = QZ_DLL_internalError;
  }
  // A framing may have taken a report before an acknowledgement failed: the code decides.
  if (code == QZ_No_Err)
    result.Error.clear();
  else
    result.Report.clear();
  result.Code = code;
  return code;
}

// This recursion goes at most one level deep. After a switch, the demo flag matches the new
// framing, so the inner call does not switch back.
TQZ_Result TQZ_ReportDevice::Step(TQZ_Framing framing, TQZ_ReportResult& out) {
  if (RxMode() == rxCommand) return ProcessCommand(out);
  switch (framing) {
    case TQZ_Framing::BinaryFrames:
      // A counter in demo mode sends the simulator's records instead of its frames.
      if (Device()->DemoData()) {
        LogIt(LogId(), "### USBGetReport umschalten auf Demodaten");
        FFraming = TQZ_Framing::SimulRecords;
        return Step(FFraming, out);
      }
      // The hot path: called directly, not through the table of readers.
      return ReaderAs<TQZ_BinaryFrameReader>(framing).Read(out);
    case TQZ_Framing::SimulRecords:
      if (!Device()->DemoData()) {
        LogIt(LogId(), "### DemoGetReport umschalten auf CDC-Daten");
        FFraming = TQZ_Framing::BinaryFrames;
        return Step(FFraming, out);
      }
      break;
    case TQZ_Framing::BinaryFile: return ProbeBinaryFile(out);
    default: break;
  }
  // SimulRecords with demo data on, and every framing without a case above, read through the
  // table.
  return Reader(framing).Read(out);
}

TQZ_Result TQZ_ReportDevice::ProbeBinaryFile(TQZ_ReportResult& out) {
  if (!FBinProbeLogged) LogIt(LogId(), "### FileGetBinReport: Binärdaten von USB oder seriell?");
  FBinProbeLogged = true;
  // A try that ends with a bad format, or with success but no report, counts as a miss. After two
  // misses in one call, the file is read as serial frames.
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.Report.clear();
    out.Error.clear();
    const TQZ_Result result = Step(TQZ_Framing::BinaryFrames, out);
    if (result == QZ_No_Err && !out.Report.empty()) {
      LogIt(LogId(), "### FileGetBinReport: Umschalten auf USB-Binärdaten");
      FFraming = TQZ_Framing::BinaryFrames;
      return result;
    }
    // A device error (the end of the file) decides nothing; the next call tries again.
    if (result != QZ_No_Err && result != QZ_Err_BadFormat) return result;
  }
  LogIt(LogId(), "### FileGetBinReport: Umschalten auf serielle Binärdaten");
  FFraming = TQZ_Framing::SerialHandshake;
  // Without this, Step would hand the serial read below to ProcessCommand.
  SetRxMode(rxData);
  // Both readers drop their partial state because the file restarts from its first byte.
  ReaderAs<TQZ_BinaryFrameReader>(TQZ_Framing::BinaryFrames).ForgetResync();
  ReaderAs<TQZ_SerialFrameReader>(TQZ_Framing::SerialHandshake).ResetFrame();
  // What the binary tries left behind would come again after the rewind.
  Consume(Device()->BufferAmount());
  FFileReplay->ResetFile();
  out.Report.clear();
  out.Error.clear();
  return Step(FFraming, out);
}

TQZ_Result TQZ_ReportDevice::ProcessCommand(TQZ_ReportResult& out) {
  // Write is both its own case and the fallback for any other value.
  switch (FKind->Commands) {
    case TQZ_CommandPath::Handshake:
      return ReaderAs<TQZ_SerialFrameReader>(TQZ_Framing::SerialHandshake).ProcessCommand(out);
    case TQZ_CommandPath::Drop: return DropNextCommand();
    case TQZ_CommandPath::Write: break;
  }
  return WriteNextCommand(out);
}

bool TQZ_ReportDevice::SerialBufferCleared() {
  // The slot is null when this device's framing never made a serial reader. A non-null slot holds
  // the serial reader that MakeReader created, so the cast is exact.
  auto& serial = FReaders[static_cast<size_t>(TQZ_Framing::SerialHandshake)];
  return serial && static_cast<TQZ_SerialFrameReader&>(*serial).BufferCleared();
}

// Every reader that was made hears of the loss, including readers not currently in use.
void TQZ_ReportDevice::BytesLost() {
  for (auto& r : FReaders)
    if (r) r->BytesLost();
}
