#pragma once
// The management requests of a network counter on its port 1024: register
// ("CONNECT"), unregister ("DISCONN"), liveness ("TRYBABY") and command
// ("CMD...."). Each request is one TCP connection: connect, write the request
// bytes, read one answer line, disconnect.
//
// Pure logic: our data address in the counter's form, the request bytes and
// their log text, what each answer means, the socket error texts, the serial
// number in the counter's flash variables. And the exchange itself, one line
// exchange (devices/QZ_LineExchange.h) with every wait bounded; it is called
// from the device's own thread (never from the window or under the engine's
// lock) and keeps no state between calls.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/QZ_DllCommon.h"

// The counter's management port.
inline constexpr uint16_t QZ_NetManagementPort = 1024;
// Time for the answer line of one request.
inline constexpr int QZ_NetAnswerTimeoutMs = 10000;
// Time for the connect of one request.
inline constexpr int QZ_NetConnectTimeoutMs = 10000;
// Time for the reachability check that stands in for the echo request.
inline constexpr int QZ_NetReachTimeoutMs = 1500;
// A command's length travels in one byte.
inline constexpr size_t QZ_NetMaxCommandLength = 255;
// Flash variables the serial number is read from: 76 bytes at 0x7F000.
inline constexpr size_t QZ_NetFlashSize = 76;
inline constexpr size_t QZ_NetFlashSerialOffset = 48;

// Winsock numbers: the device's socket texts are keyed on them.
inline constexpr int QZ_WsaConnReset = 10054;
inline constexpr int QZ_WsaTimedOut = 10060;
inline constexpr int QZ_WsaConnRefused = 10061;
inline constexpr int QZ_WsaHostUnreach = 10065;

enum TQZ_NetRequestKind : uint8_t { nrRegister, nrUnregister, nrLiveness, nrCommand };

struct TQZ_NetRequest {
  TQZ_NetRequestKind Kind = nrRegister;
  // Our data address as the counter sees it; empty: the local address of the
  // request's own connection (the register request learns it that way).
  std::string ServerIP;
  uint16_t ServerPort = 0;
  // Register only: 1..4, anything else registers without a user id.
  uint8_t UserId = 255;
  // Command only: the command's bytes, one char per byte.
  std::string Command;
};

struct TQZ_NetOutcome {
  bool Success = false;
  TQZ_Result ErrorCode = QZ_No_Err;
  std::string ErrorMessage;
  // The answer line without its line end; empty when none came.
  std::string Answer;
  // "sv" to register: the counter still holds a registration of ours, which
  // must be removed ("DISCONN") before the next try. No error code goes with it.
  bool DisconnectNecessary = false;
  // Our address on the request's connection (empty when it did not connect).
  std::string LocalIP;
};

// "CF format": the four address bytes, ':' and the port high byte first
// (192.168.1.20:5002 -> C0 A8 01 14 3A 13 8A). Empty for an invalid address.
std::string QZ_NetCFAddress(std::string_view ip, uint16_t port);

// The request's bytes as they go on the wire, with `serverIP` standing for
// the request's ServerIP. Empty when the request is refused (QZ_NetRefusal).
std::string QZ_NetRequestBytes(const TQZ_NetRequest& r, std::string_view serverIP);
// The request as logged, binary parts in hexadecimal: "CONNECT C0A801143A138A",
// "CMD.... C0A801143A138A 03854000" (length byte and command).
std::string QZ_NetRequestLogText(const TQZ_NetRequest& r, std::string_view serverIP);
// A request that must not be sent: a command of 256 bytes or more ("CMD too
// long (<n>)" / QZ_Err_BadFormat), a ServerIP that is no IPv4 address
// ("Invalid server address: <ip>" / QZ_Err_BadFormat). nullopt for one that may go.
std::optional<TQZ_NetOutcome> QZ_NetRefusal(const TQZ_NetRequest& r);

// What an answer line means for a request; an empty answer is the time-out.
// `logText` is the request as logged.
TQZ_NetOutcome QZ_NetAnswerOutcome(const TQZ_NetRequest& r, std::string_view logText, std::string_view answer);

// Failures around the answer.
enum TQZ_NetFailure : uint8_t {
  nfConnect,  // the connect failed: ErrorCode QZ_Err_ConnectFailed
  nfClosed,   // the counter closed the connection before answering
  nfTalk,     // another socket error while writing or reading
};
// `winsockCode` (QZ_NetWinsockCode) names the socket error of nfConnect and nfTalk.
TQZ_NetOutcome QZ_NetFailureOutcome(const TQZ_NetRequest& r, TQZ_NetFailure f, int winsockCode);

// errno -> the Winsock number the texts are keyed on; other values pass
// unchanged. The one mapping of the network counter, the data server and its receiver.
int QZ_NetWinsockCode(int err);
// The socket text of a Winsock number for a peer: `noConnection` for 10054,
// 10060 and 10061, "No connection to network" for 10065, else
// "<prefix>(<code>): <system message>".
std::string QZ_WinsockErrorText(int winsockCode, std::string_view noConnection, std::string_view prefix);
// "No connection to network device" (10054, 10060, 10061), "No connection to
// network" (10065), else "NetworkDevice.SocketError(<code>): <system message>".
std::string QZ_NetSocketErrorText(int winsockCode);

// The command that reads the flash variables: 0x85 0x40, the address high
// byte first, the length.
std::string QZ_NetReadFlashCommand();
// The serial number in an answer of exactly 76 bytes: 32 bits at offset 48,
// high byte first.
std::optional<uint32_t> QZ_NetFlashSerialNumber(std::string_view flash);

struct TQZ_NetTimeouts {
  int ConnectMs = QZ_NetConnectTimeoutMs;
  int AnswerMs = QZ_NetAnswerTimeoutMs;  // writing and reading the answer line
  // A descriptor that becomes readable when the exchange is to end at once
  // (the device closes); -1: none. A cancelled exchange fails with
  // QZ_Err_RequestFailed, "<request> cancelled", and resets the connection.
  int CancelFd = -1;
};

// One request exchange with the counter at deviceIP:port. Logs into `logId`
// (none when negative): "<request>  -> Warte auf Antwort", "Antwort=<answer>",
// "NetworkDevice.SocketError=<code> -> <text>". A time-out drops the
// connection hard (reset) instead of closing it.
TQZ_NetOutcome QZ_NetExchange(std::string_view deviceIP, uint16_t port, const TQZ_NetRequest& r,
                              const TQZ_NetTimeouts& t = {}, int logId = -1);

// QZ_TcpReachable with the counter's defaults. Stands in for the echo
// request, which programs here may not send.
bool QZ_NetReachable(std::string_view deviceIP, uint16_t port = QZ_NetManagementPort,
                     int timeoutMs = QZ_NetReachTimeoutMs);

// Our address on the route to the counter, as the counter will see it
// (QZ_LocalAddressFor on the management port).
std::string QZ_NetLocalAddressFor(std::string_view deviceIP, uint16_t port = QZ_NetManagementPort);
