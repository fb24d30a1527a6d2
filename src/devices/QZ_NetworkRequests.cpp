/*
 * Builds, sends and interprets the management requests of a network counter, one TCP connection
 * per request. QZ_NetExchange first checks the request with QZ_NetRefusal, then passes
 * QZ_ExchangeLine a callback that runs once the connection's local address is known; the callback
 * fills serverIP and logText and returns the wire bytes from QZ_NetRequestBytes. The line status
 * that comes back picks the path: answers go through QZ_NetAnswerOutcome, and socket failures
 * through QZ_NetWinsockCode, QZ_NetFailureOutcome and the error-text helpers. Nothing is kept
 * between calls. The flash helpers build the read command and take the serial number from its
 * answer.
 */
#include "devices/QZ_NetworkRequests.h"

#include <cerrno>
#include <system_error>

#include "devices/QZ_LineExchange.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"

namespace {

// An answer line longer than this is taken as far as it came.
constexpr size_t kMaxAnswerLength = 256;

bool HasUserId(const TQZ_NetRequest& r) { return r.UserId >= 1 && r.UserId <= 4; }

// The request's word, with the register request's user id in place of its blank.
std::string RequestWord(const TQZ_NetRequest& r) {
  switch (r.Kind) {
    case nrRegister:
      // The wire digit is UserId minus one, so UserId 3 gives "CONNECT2". Without a valid id the
      // trailing blank keeps the word at eight characters, like every other word here.
      return HasUserId(r) ? "CONNECT" + std::to_string(r.UserId - 1) : "CONNECT ";
    case nrUnregister:
      return "DISCONN ";
    case nrLiveness:
      return "TRYBABY ";
    case nrCommand:
      return "CMD.... ";
  }
  // Reached only for a Kind outside the enum, which yields an empty word.
  return {};
}

// The request's name in the "repeat" texts.
const char* RepeatName(TQZ_NetRequestKind k) {
  switch (k) {
    case nrUnregister:
      return "DISCONN";
    case nrLiveness:
      return "TRYBABY";
    default:
      return "CMD....";
  }
}

// On an answer shorter than two characters, substr returns fewer characters, so "f" or "" never
// matches.
bool StartsWithFe(std::string_view a) { return a.substr(0, 2) == "fe"; }

// Success stays false. Answer carries the counter's raw answer when one is passed.
TQZ_NetOutcome Failed(TQZ_Result code, std::string message, std::string_view answer = {}) {
  TQZ_NetOutcome o;
  o.ErrorCode = code;
  o.ErrorMessage = std::move(message);
  o.Answer = std::string(answer);
  return o;
}

void Log(int logId, std::string_view text) {
  if (logId >= 0) LogIt(logId, text);
}

}  // namespace

std::string QZ_NetCFAddress(std::string_view ip, uint16_t port) {
  if (!IsIPv4Address(ip)) return {};
  std::string r = TextToIPv4Bytes(ip);
  r.push_back(':');
  r += WordToChars(port);
  return r;
}

std::string QZ_NetRequestBytes(const TQZ_NetRequest& r, std::string_view serverIP) {
  // Refusal is checked again here so that callers building bytes directly also drop overlong
  // commands. serverIP is validated separately below because it may be the local address rather
  // than r.ServerIP.
  if (QZ_NetRefusal(r)) return {};
  const std::string address = QZ_NetCFAddress(serverIP, r.ServerPort);
  if (address.empty()) return {};
  std::string out = RequestWord(r) + address;
  if (r.Kind == nrCommand) {
    out.push_back(' ');
    // The length byte cannot wrap, because QZ_NetRefusal has capped the size at 255; a 3-byte
    // command gets 0x03. Command requests carry no CR LF, while the other three end with one.
    out.push_back(static_cast<char>(r.Command.size()));
    out += r.Command;
  } else {
    out += "\r\n";
  }
  return out;
}

std::string QZ_NetRequestLogText(const TQZ_NetRequest& r, std::string_view serverIP) {
  // Unlike the byte builder, this never refuses. An invalid address just gives an empty hex part.
  std::string out = RequestWord(r) + AnsiToHex(QZ_NetCFAddress(serverIP, r.ServerPort));
  if (r.Kind == nrCommand) {
    out.push_back(' ');
    out += AnsiToHex(std::string(1, static_cast<char>(r.Command.size())) + r.Command);
  }
  return out;
}

std::optional<TQZ_NetOutcome> QZ_NetRefusal(const TQZ_NetRequest& r) {
  // 255 is the largest length that fits in one byte, so 256 is the first size refused.
  if (r.Kind == nrCommand && r.Command.size() > QZ_NetMaxCommandLength)
    return Failed(QZ_Err_BadFormat, "CMD too long (" + std::to_string(r.Command.size()) + ")");
  // An empty ServerIP passes, since the connection's local address is filled in later.
  if (!r.ServerIP.empty() && !IsIPv4Address(r.ServerIP))
    return Failed(QZ_Err_BadFormat, "Invalid server address: " + r.ServerIP);
  return std::nullopt;
}

TQZ_NetOutcome QZ_NetAnswerOutcome(const TQZ_NetRequest& r, std::string_view logText, std::string_view answer) {
  const std::string req(logText);
  // "ok" means success for every kind and is checked before any kind-specific answer.
  if (answer == "ok") {
    TQZ_NetOutcome o;
    o.Success = true;
    o.Answer = "ok";
    return o;
  }
  // An empty answer is read as a time-out. Register requests get their own text, the others name
  // the logged request.
  if (answer.empty())
    return Failed(QZ_Err_RequestTimeout,
                  r.Kind == nrRegister ? std::string("CONNECT-Request timed out") : "Request " + req + " timed out");
  const std::string a(answer);
  switch (r.Kind) {
    case nrRegister:
      // "sv" is neither success nor error, since ErrorCode stays QZ_No_Err. The caller must
      // unregister and then register again.
      if (answer == "sv") {
        TQZ_NetOutcome o;
        o.Answer = a;
        o.DisconnectNecessary = true;
        return o;
      }
      if (answer == "ta" || StartsWithFe(answer))
        return Failed(QZ_Err_RepeatRequest, "Please repeat CONNECT-Request(" + a + ")", a);
      if (answer == "ab")
        return Failed(QZ_Err_RequestDenied,
                      "Request " + req + " failed: " +
                          (HasUserId(r) ? "UserID " + std::to_string(r.UserId) + " already in use"
                                        : std::string("Too many users")),
                      a);
      // Any other register answer falls through to the generic denial below.
      break;
    case nrUnregister:
    case nrLiveness:
      // Unregister and liveness are repeated only on "fe…". Commands are also repeated on "bu".
      if (StartsWithFe(answer))
        return Failed(QZ_Err_RepeatRequest, std::string("repeat ") + RepeatName(r.Kind) + "-Request(" + a + ")", a);
      break;
    case nrCommand:
      if (answer == "bu" || StartsWithFe(answer))
        return Failed(QZ_Err_RepeatRequest, std::string("repeat ") + RepeatName(r.Kind) + "-Request(" + a + ")", a);
      break;
  }
  return Failed(QZ_Err_RequestDenied, "Request " + req + " failed: " + a, a);
}

TQZ_NetOutcome QZ_NetFailureOutcome(const TQZ_NetRequest& r, TQZ_NetFailure f, int winsockCode) {
  // Only command failures carry this prefix, with the command's bytes in hexadecimal. It is used
  // for connect and close failures but not for nfTalk.
  const std::string command = r.Kind == nrCommand ? "Command (" + AnsiToHex(r.Command) + ") failed: " : "";
  if (f == nfConnect) return Failed(QZ_Err_ConnectFailed, command + QZ_NetSocketErrorText(winsockCode));
  if (f == nfTalk) return Failed(QZ_Err_RequestFailed, QZ_NetSocketErrorText(winsockCode));
  // Only nfClosed gets this far.
  const char* closed = "Network device closed connection";
  switch (r.Kind) {
    case nrRegister:
      return Failed(QZ_Err_RequestFailed, std::string("CONNECT-Request failed: ") + closed);
    case nrUnregister:
      return Failed(QZ_Err_RequestFailed, std::string("Stop Data failed: ") + closed);
    case nrLiveness:
      return Failed(QZ_Err_RequestFailed, std::string("Test Data Connected failed: ") + closed);
    case nrCommand:
      break;
  }
  return Failed(QZ_Err_RequestFailed, command + closed);
}

int QZ_NetWinsockCode(int err) {
  switch (err) {
    case ECONNRESET:
    case EPIPE:
      return QZ_WsaConnReset;
    case ETIMEDOUT:
    // EAGAIN comes from a send or receive time-out, so it takes the time-out number and its "no
    // connection" text.
    case EAGAIN:  // a send or receive time-out
      return QZ_WsaTimedOut;
    case ECONNREFUSED:
      return QZ_WsaConnRefused;
    case EHOSTUNREACH:
    case ENETUNREACH:
      return QZ_WsaHostUnreach;
    default:
      return err;
  }
}

std::string QZ_WinsockErrorText(int winsockCode, std::string_view noConnection, std::string_view prefix) {
  switch (winsockCode) {
    case QZ_WsaConnReset:
    case QZ_WsaTimedOut:
    case QZ_WsaConnRefused:
      return std::string(noConnection);
    case QZ_WsaHostUnreach:
      return "No connection to network";
    default:
      return std::string(prefix) + "(" + std::to_string(winsockCode) +
             "): " + std::system_category().message(winsockCode);
  }
}

std::string QZ_NetSocketErrorText(int winsockCode) {
  return QZ_WinsockErrorText(winsockCode, "No connection to network device", "NetworkDevice.SocketError");
}

std::string QZ_NetReadFlashCommand() {
  std::string c = "\x85\x40";
  c += CardinalToChars(0x0007F000);
  c.push_back(static_cast<char>(QZ_NetFlashSize));
  return c;
}

std::optional<uint32_t> QZ_NetFlashSerialNumber(std::string_view flash) {
  // Any other length, including an empty or short answer, yields nullopt. This also keeps bytes
  // 48..51 inside the buffer.
  if (flash.size() != QZ_NetFlashSize) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(flash.data() + QZ_NetFlashSerialOffset);
  // Bytes 00 01 E2 40 give 0x0001E240, which is 123456.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

TQZ_NetOutcome QZ_NetExchange(std::string_view deviceIP, uint16_t port, const TQZ_NetRequest& r,
                              const TQZ_NetTimeouts& t, int logId) {
  // A refused request never connects, so its LocalIP stays empty.
  if (auto refused = QZ_NetRefusal(r)) return *refused;

  // Known once connected: our address is the register request's server address.
  std::string serverIP;
  std::string logText;
  // The callback runs only after a connect. If the connect fails or is cancelled first, serverIP
  // and logText stay empty.
  const auto request = [&](const std::string& localIP) {
    serverIP = r.ServerIP.empty() ? localIP : r.ServerIP;
    logText = QZ_NetRequestLogText(r, serverIP);
    Log(logId, logText + "  -> Warte auf Antwort");
    return QZ_NetRequestBytes(r, serverIP);
  };
  const TQZ_LineResult line =
      QZ_ExchangeLine(deviceIP, port, request, {t.ConnectMs, t.AnswerMs, t.CancelFd, kMaxAnswerLength});

  const auto socketFailure = [&](TQZ_NetFailure f, int err) {
    const int code = QZ_NetWinsockCode(err);
    Log(logId, "NetworkDevice.SocketError=" + std::to_string(code) + " -> " + QZ_NetSocketErrorText(code));
    return QZ_NetFailureOutcome(r, f, code);
  };
  TQZ_NetOutcome o;
  switch (line.Status) {
    case TQZ_LineStatus::ConnectFailed:
      return socketFailure(nfConnect, line.Errno);
    case TQZ_LineStatus::Cancelled: {
      const std::string what = logText.empty() ? QZ_NetRequestLogText(r, r.ServerIP.empty() ? "0.0.0.0" : r.ServerIP)
                                               : logText;
      Log(logId, what + " cancelled");
      o = Failed(QZ_Err_RequestFailed, what + " cancelled");
      break;
    }
    case TQZ_LineStatus::TalkFailed:
      o = socketFailure(nfTalk, line.Errno);
      break;
    case TQZ_LineStatus::Closed:
      // A closed connection has no socket error, so 0 is passed and never read.
      o = QZ_NetFailureOutcome(r, nfClosed, 0);
      break;
    case TQZ_LineStatus::Answered:
    case TQZ_LineStatus::TimedOut:
      // serverIP is empty or invalid when the callback produced no bytes. An answer cannot belong
      // to such a request.
      if (!IsIPv4Address(serverIP)) {
        // Nothing went out without our address (a connected socket always has one).
        o = Failed(QZ_Err_BadFormat, "Invalid server address: " + serverIP);
        break;
      }
      Log(logId, "Antwort=" + line.Line);
      o = QZ_NetAnswerOutcome(r, logText, line.Line);
      break;
  }
  // Every status except a failed connect, which returned early, reports the local address.
  o.LocalIP = line.LocalIP;
  return o;
}

bool QZ_NetReachable(std::string_view deviceIP, uint16_t port, int timeoutMs) {
  return QZ_TcpReachable(deviceIP, port, timeoutMs);
}

std::string QZ_NetLocalAddressFor(std::string_view deviceIP, uint16_t port) {
  return QZ_LocalAddressFor(deviceIP, port);
}
