// File replay: the name of an existing file.

#include <sys/stat.h>

#include <string>

#include "devices/QZ_FileDevices.h"
#include "engine/transports/QZ_TransportDescriptors.h"

namespace {

// True only for a regular file that stat can reach; an empty name is refused before any system
// call, and directories or device nodes fail the S_ISREG test.
bool FileExists(const std::string& name) {
  struct stat st {};
  return !name.empty() && stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// When the string names an existing file, the whole of it, ':' included, becomes the port;
// otherwise the transport declines it.
bool FileTakeWhole(const std::string& connection, TConnectionParts& parts) {
  if (!FileExists(connection)) return false;
  parts.Port = connection;
  return true;
}

bool FileRecognises(const std::string& port) { return FileExists(port); }

// A device that cannot be created becomes QZ_DeviceNotFound carrying Create's message; a created
// one gets the request's loop-forever choice.
TQZ_Opened FileOpen(const TQZ_OpenRequest& r) {
  std::string message;
  auto device = TQZ_FileDeviceItem::Create(r.LogId, r.Port, message);
  if (!device) return {nullptr, QZ_DeviceNotFound, message};
  device->SetLoopForEver(r.LoopForEver);
  return {std::move(device), QZ_No_Err, {}};
}

// Of the three file kinds only QZ_RawFile carries a text, which states that it cannot be replayed.
constexpr TQZ_DeviceKind kFileDevices[] = {
    {QZ_BinFile, TQZ_Framing::BinaryFile, TQZ_CommandPath::Drop, TQZ_ReportForm::CounterReport, false,
     nullptr},
    {QZ_TxtFile, TQZ_Framing::TextLines, TQZ_CommandPath::Drop, TQZ_ReportForm::TextLine, false, nullptr},
    {QZ_RawFile, TQZ_Framing::None, TQZ_CommandPath::Drop, TQZ_ReportForm::CounterReport, false,
     "QZ_RawData.bin files cannot be replayed: no report reader for device type QZ_RawFile"},
};

}  // namespace

constexpr TQZ_Transport QZ_FileReplayTransport = {
    .Name = "File replay",
    .TakeWhole = FileTakeWhole,
    .Recognises = FileRecognises,
    .Open = FileOpen,
    .Devices = kFileDevices,
    .Replays = true,
};
