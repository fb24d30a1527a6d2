// CAN: "CAN:RAZAR<hex address>[ CHANNEL<n>]".

#include <cstdint>
#include <string>

#include "engine/transports/QZ_TransportDescriptors.h"
#include "foundation/QZ_Utils.h"

namespace {

bool CanRecognises(const std::string& port) { return UpperAscii(port) == "CAN"; }

TQZ_Opened CanOpen(const TQZ_OpenRequest& r) {
  bool ok = UpperAscii(r.Rest.substr(0, 5)) == "RAZAR";
  if (ok) {
    const std::string tail = r.Rest.substr(5);
    const size_t ch = tail.find(" CHANNEL");
    const std::string addrText = tail.substr(0, ch);
    const std::string chanText = ch != std::string::npos ? tail.substr(ch + 8) : std::string();
    uint32_t chan = 0;
    ok = !addrText.empty() && addrText.size() <= 2 &&
         addrText.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos &&
         std::stoul(addrText, nullptr, 16) <= 0xF &&
         (ch == std::string::npos || TryStrToUInt(chanText, 3, chan));
  }
  if (!ok) return QZ_FormatError("Invalid CAN address: ");
  // No CAN adapter library is built into this engine yet.
  return QZ_Refused(r, QZ_CAN_Err, "Library libpcanbasic.so not loaded");
}

constexpr TQZ_DeviceKind kCanDevices[] = {
    {QZ_CAN_Razar, TQZ_Framing::BinaryFrames, TQZ_CommandPath::Write, TQZ_ReportForm::CounterReport, false,
     nullptr},
};

}  // namespace

constexpr TQZ_Transport QZ_CanTransport = {
    .Name = "CAN", .Recognises = CanRecognises, .Open = CanOpen, .Devices = kCanDevices, .WorkerFed = true,
};
