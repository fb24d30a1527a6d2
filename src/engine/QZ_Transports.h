#pragma once
// The transports of the engine, one descriptor each in its own file of
// engine/transports/, listed in one table: how a connection string is
// recognised and parsed, which device it opens (or how it is refused), which
// device types it makes and how each is read, whether a worker thread feeds
// it, and what closing it shows. A source opens through the table and asks it
// about its device; nothing else in the engine or above knows a transport by
// name. Adding a transport: docs/architecture.md.
//
// The table is constant; its functions may be called from any thread.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "devices/QZ_BaseDevice.h"
#include "devices/QZ_DeviceTypes.h"
#include "foundation/QZ_DllCommon.h"

// How a device's byte stream is cut into reports; one framing reader each
// (see engine/QZ_Report).
enum class TQZ_Framing : uint8_t {
  None,             // no reader: the device kind is refused
  BinaryFrames,     // escape count, length, escapes, checksum, end byte
  SerialHandshake,  // serial frames, acknowledged one by one
  SimulRecords,     // the simulator's records
  ServerRecords,    // data-server records: 0x01, decimal length, 0x02, text
  ArchiveRecords,   // a length byte and that many bytes
  BinaryFile,       // a recording of binary or serial frames: tried, then decided
  TextLines,        // a text file, line by line
};
inline constexpr size_t QZ_FramingCount = 8;

// How queued commands reach the device.
enum class TQZ_CommandPath : uint8_t {
  Write,      // written between two reports
  Handshake,  // one character per acknowledgement, against its echo (a serial line)
  Drop,       // a recording takes no commands: logged and dropped
};

// What a framed report holds, and so how the source makes its line.
enum class TQZ_ReportForm : uint8_t {
  CounterReport,  // report code or header word, then binary values
  SimulRecord,    // the same with the simulator's 8-byte values
  TextLine,       // a finished line
  ServerLine,     // a finished line whose decimal separator may differ from ours
};

// One device type a transport makes, and how it is read.
struct TQZ_DeviceKind {
  TQZ_DeviceType Type;
  TQZ_Framing Framing;
  TQZ_CommandPath Commands;
  TQZ_ReportForm Form;
  // The first broken frame after connecting is expected (we joined mid-frame), not reported.
  bool FirstFrameMayBeCut;
  // Framing None: the refusal the reader gives.
  const char* Refusal;
};

// Parts of a connection string after the keywords are taken out.
struct TConnectionParts {
  uint8_t UserId = 255;       // 255: none given
  bool LoopForEver = false;   // " LOOP_FOR_EVER"
  std::string Port;           // port part
  std::string Rest;           // after the last ':'
};

// What a transport's open step gets.
struct TQZ_OpenRequest {
  int LogId;
  uint8_t UserId;
  const std::string& Port;
  const std::string& Rest;
  bool LoopForEver = false;  // a replay starts again at its end
};

// What it answers: a device to open, or a refusal with code and message (a
// format error's message gets the connection string appended by the caller).
struct TQZ_Opened {
  std::unique_ptr<TQZ_BaseDevice> Device;
  TQZ_Result Code = QZ_No_Err;
  std::string Message;
  // The transport showed a note that stays while the port opens.
  bool SplashShown = false;
};

struct TQZ_Transport {
  const char* Name = nullptr;
  // Takes the trimmed connection string whole, before the split at its last
  // ':' (a file name may hold one); null when the transport never does.
  bool (*TakeWhole)(const std::string& connection, TConnectionParts& parts) = nullptr;
  // Whether this transport takes a port part; the first in the table that does, opens.
  bool (*Recognises)(const std::string& port) = nullptr;
  // Parses the port part and the rest, and makes the device, not yet opened.
  TQZ_Opened (*Open)(const TQZ_OpenRequest& request) = nullptr;
  std::span<const TQZ_DeviceKind> Devices;
  // A worker thread fills the receive buffer: the report thread reads in bursts.
  bool WorkerFed = false;
  // A device that went away may come back (unplugged): reading goes on, the port stays.
  bool MayReturn = false;
  // It replays a recording.
  bool Replays = false;
  // The counter behind it keeps no settings of its own (the simulator): the
  // session sends its stored channel count, mode and rate after opening.
  bool SetUpBySession = false;
  // Reports are taken at the session's interval, not as fast as they come.
  bool Paced = false;
  // A counter on a local port (serial, USB): its first reports are looked
  // through for "too many users" before the opening counts as done.
  bool LocalCounter = false;
  // Shown while the device closes; null: nothing.
  const char* CloseNote = nullptr;
};

// Splits a connection string: user id, " LOOP_FOR_EVER" and a trailing
// 115200 taken out, then a transport that takes the string whole, or port
// part and rest at the last ':'. False for a string that cannot name a port.
// Logs what it takes out into `logId` (-1: nowhere).
bool QZ_SplitConnectionString(const std::string& connection, TConnectionParts& parts, int logId);
// The transport a connection string would open through; null for an invalid string.
const TQZ_Transport* QZ_TransportForConnection(const std::string& connection);

// The table, in the order in which transports are asked.
std::span<const TQZ_Transport* const> QZ_Transports();
// The transport that takes a port part; the last one takes any port name.
const TQZ_Transport& QZ_TransportForPort(const std::string& port);
// The transport that makes a device type, and its kind; null for none.
const TQZ_Transport* QZ_TransportOfDevice(TQZ_DeviceType type);
const TQZ_DeviceKind* QZ_DeviceKindOf(TQZ_DeviceType type);
