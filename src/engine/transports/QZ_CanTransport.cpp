// CAN: "CAN:RAZAR<hex node>[ CHANNEL<n>]", a counter behind the CAN node.

#include <cstdint>
#include <memory>
#include <string>

#include "devices/QZ_CanDevice.h"
#include "engine/transports/QZ_TransportDescriptors.h"
#include "foundation/QZ_CommonTypes.h"
#include "foundation/QZ_Utils.h"

namespace {

// The comparison ignores case, so "can" matches as well.
bool CanRecognises(const std::string& port) { return UpperAscii(port) == "CAN"; }

TQZ_Opened CanOpen(const TQZ_OpenRequest& r) {
  // Rest must start with "RAZAR" in any case, followed directly by the node as one or two hex
  // digits no greater than 0xF: "RAZAR0F" passes and "RAZAR10" fails. The channel stays 0 when no
  // " CHANNEL" part follows.
  bool ok = UpperAscii(r.Rest.substr(0, 5)) == "RAZAR";
  unsigned long node = 0;
  uint32_t chan = 0;
  if (ok) {
    const std::string tail = r.Rest.substr(5);
    const size_t ch = tail.find(" CHANNEL");
    const std::string addrText = tail.substr(0, ch);
    // ch + 8 skips the eight characters of " CHANNEL"; for "RAZAR3 CHANNEL2", tail is "3
    // CHANNEL2", addrText is "3" and chanText is "2".
    const std::string chanText = ch != std::string::npos ? tail.substr(ch + 8) : std::string();
    // The hex-digit check runs before std::stoul, so stoul only ever sees valid digits, and node
    // is assigned inside the chain only after that check. The channel must parse with an upper
    // limit of 3.
    ok = !addrText.empty() && addrText.size() <= 2 &&
         addrText.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos &&
         (node = std::stoul(addrText, nullptr, 16)) <= 0xF &&
         (ch == std::string::npos || TryStrToUInt(chanText, 3, chan));
  }
  if (!ok) return QZ_FormatError("Invalid CAN address: ");
  try {
    // Construction errors become QZ_CAN_Err refusals that carry the exception's message.
    return {std::make_unique<TQZ_CanDevice>(r.LogId, static_cast<uint8_t>(chan), static_cast<uint8_t>(node), "RAZAR"),
            QZ_No_Err, {}};
  } catch (const EQZ_Exception& e) {
    // No adapter library, no adapter, or the channel is taken.
    return QZ_Refused(r, QZ_CAN_Err, e.what());
  }
}

constexpr TQZ_DeviceKind kCanDevices[] = {
    {QZ_CAN_Razar, TQZ_Framing::BinaryFrames, TQZ_CommandPath::Write, TQZ_ReportForm::CounterReport, false,
     nullptr},
};

}  // namespace

constexpr TQZ_Transport QZ_CanTransport = {
    .Name = "CAN", .Recognises = CanRecognises, .Open = CanOpen, .Devices = kCanDevices, .WorkerFed = true,
};
