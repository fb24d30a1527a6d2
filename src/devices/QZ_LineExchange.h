#pragma once
// One request over TCP as the counters' and the data servers' management
// ports take them: connect within a limit, write the request, read one answer
// line within a limit, close. Every wait is a poll() with its limit, and a
// cancel descriptor ends any wait at once. Keeps no state between calls; a
// caller's thread may run it (never the window's, never under the engine's lock).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

enum class TQZ_LineStatus : uint8_t {
  Answered,       // a line came (it may be empty: that one is no answer, the connection was reset as for TimedOut)
  TimedOut,       // no line within the answer limit: the connection was reset, not closed
  Closed,         // the peer closed the connection before a line came
  ConnectFailed,  // Errno says why (ETIMEDOUT for the connect limit, EINVAL for an invalid address)
  TalkFailed,     // a socket error while writing or reading: Errno
  Cancelled,      // the cancel descriptor became readable: the connection was reset
};

struct TQZ_LineResult {
  TQZ_LineStatus Status = TQZ_LineStatus::ConnectFailed;
  int Errno = 0;
  // Answered: the line without CR LF, cut at MaxLine.
  std::string Line;
  // Our address on the connection, once connected.
  std::string LocalIP;
};

struct TQZ_LineLimits {
  int ConnectMs = 10000;
  int AnswerMs = 10000;  // writing the request and reading the answer
  int CancelFd = -1;     // -1: none
  size_t MaxLine = 256;  // a longer answer is taken as far as this
};

// Connects to ip:port; once connected, request(our local address) gives the
// bytes to send (it may log them), then one answer line is read.
TQZ_LineResult QZ_ExchangeLine(std::string_view ip, uint16_t port,
                               const std::function<std::string(const std::string& localIP)>& request,
                               const TQZ_LineLimits& limits);

// Whether the host answers a TCP connect to `port` within `timeoutMs`; a
// refused connect counts, as the host answered. False for an invalid address.
bool QZ_TcpReachable(std::string_view ip, uint16_t port, int timeoutMs);

// Our address on the route to ip (the system picks it for a datagram socket
// connected there; nothing is sent). Empty without a route or for an invalid address.
std::string QZ_LocalAddressFor(std::string_view ip, uint16_t port);
