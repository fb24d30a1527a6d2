#pragma once
// A counter on the network for tests: it listens on its own loopback address,
// port 1024 (127.0.0.2, 127.0.0.3, ... so that tests run side by side), takes
// the management requests, answers them from a script the test sets, and after
// an "ok" to CONNECT connects back to the address and port the request names
// and streams CDC blocks (devices/QZ_CdcBlock.h) whose payload is the report
// generator's reports as binary frames, as the program's data server reads them.
//
// One thread of its own does everything: it waits in poll() on the listening
// socket, the request connections, the data connection and a wake-up pipe, up
// to the next step, answer or connect deadline (at most kLongestWait). The
// test's calls change the shared state under one lock and wake the thread; the
// destructor stops the thread and joins it, closing every socket.
//
// The counter's side:
//  - A request is "CONNECT " or "CONNECT<d>", "DISCONN ", "TRYBABY " and the
//    caller's address (4 bytes, ':', the port high byte first) and CR LF, or
//    "CMD.... ", the address, ' ', a length byte and the command's bytes. Every
//    request is recorded when complete; further requests may follow on the same
//    connection. Bytes that start no known request are recorded as kind Unknown
//    and answered from its script (default: the connection is closed).
//  - Answers come from a queue per kind; an empty queue answers "ok". An answer
//    is its text and CR LF after its delay, silence (the connection stays open
//    until the caller gives up) or a close without an answer.
//  - "ok" to CONNECT: the data connection (an old one is dropped first) goes from
//    the counter's own address to the address and port named, loopback only.
//    The first block says "transmit buffer cleared" (flag bit 0); the first step
//    runs at once, then one every generator step (time stamps once a second,
//    data at the generator's rate). The user id is the CONNECT digit + 1, or 1.
//  - "ok" to DISCONN: the data connection is dropped before the answer goes out.
//  - "ok" to CMD....: the command goes to the generator. 0x85 0x60 stops the
//    stream, a start command (0xBE ...) starts it again; a command with bit 7
//    set (not 0x85) clears the transmit buffer; 0x85 0x40 a3 a2 a1 a0 n reads
//    n bytes of flash: a tools-data block (flag bit 1) with the serial number
//    at offset 48, high byte first, and zero bytes elsewhere.
//  - A program that does not read: at most kTransmitBuffer bytes wait, newer
//    frames are dropped and the next block says "buffer cleared".

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vel_test {

enum class TFakeRequestKind { Connect, Disconnect, TryBaby, Command, Unknown };

// One request as the fake counter got it.
struct TFakeRequest {
  TFakeRequestKind kind = TFakeRequestKind::Unknown;
  std::optional<int> userDigit;  // CONNECT<d>: d; "CONNECT " and the other kinds: none
  std::string address;           // the caller's address as a dotted quad
  uint16_t port = 0;             // the caller's data port
  bool wellFormed = false;       // ':' after the address, CR LF (or ' ' before a command's length) in place
  std::string command;           // CMD....: the command's bytes
  std::string raw;               // every byte of the request
};

// How the fake counter answers one request.
struct TFakeAnswer {
  enum class TAction { Text, Silence, Close };
  TAction action = TAction::Text;
  std::string text = "ok";  // sent with CR LF
  std::chrono::milliseconds delay{0};

  static TFakeAnswer Text(std::string text, std::chrono::milliseconds delay = {}) {
    return {TAction::Text, std::move(text), delay};
  }
  // No answer: the connection stays open until the caller gives up.
  static TFakeAnswer Silence() { return {TAction::Silence, {}, {}}; }
  // The connection is closed without an answer (after the delay).
  static TFakeAnswer Close(std::chrono::milliseconds delay = {}) { return {TAction::Close, {}, delay}; }
};

class TFakeNetworkCounter {
 public:
  static constexpr uint16_t kManagementPort = 1024;
  // The longest single wait of the thread; every wait also ends at the next deadline.
  static constexpr std::chrono::milliseconds kLongestWait{200};
  // A connect back that has not succeeded by then is given up.
  static constexpr std::chrono::milliseconds kConnectWait{2000};
  // Bytes waiting on the data connection, at most.
  static constexpr size_t kTransmitBuffer = 0x40000;

  // Listens on address:1024 (a loopback address; anything else is refused) and
  // starts the thread. Listening() tells whether it worked, Error() why not.
  explicit TFakeNetworkCounter(std::string address, uint32_t seed = 1);
  ~TFakeNetworkCounter();
  TFakeNetworkCounter(const TFakeNetworkCounter&) = delete;
  TFakeNetworkCounter& operator=(const TFakeNetworkCounter&) = delete;

  bool Listening() const { return FListenFd >= 0; }
  const std::string& Error() const { return FError; }
  const std::string& Address() const { return FAddress; }

  // The script: answers queued per kind, taken in order; then "ok".
  void Script(TFakeRequestKind kind, std::vector<TFakeAnswer> answers);
  // While off, requests are still taken and recorded, but never answered
  // (silence until the caller gives up); the script waits meanwhile.
  void SetAnswering(bool on);

  // Every request so far, in order.
  std::vector<TFakeRequest> Requests() const;
  // True once at least n requests came, false after the limit.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit) const;

  // Settings as the counter's commands set them (0x20 + rate index, ...), applied by the thread.
  void ApplyCommand(std::string command);
  void SetRate(uint8_t rateIndex) { ApplyCommand(std::string(1, static_cast<char>(0x20 + rateIndex))); }
  // The serial number answered to a flash read.
  void SetSerialNumber(uint32_t serial);

  // Falls silent (no steps, no blocks; the connections stay) or speaks again.
  void SetSilent(bool silent);
  // Closes the data connection now, as a counter that hangs up.
  void HangUp();

  bool DataConnected() const;
  // True once the data connection is (connected) or is not (!connected) there, false after the limit.
  bool WaitForDataConnection(bool connected, std::chrono::milliseconds limit) const;
  // Data connections made so far, and blocks made for them (sent, or waiting to go).
  uint64_t DataConnections() const;
  uint64_t BlocksSent() const;
  // True once at least n blocks went out in all, false after the limit.
  bool WaitForBlocks(uint64_t n, std::chrono::milliseconds limit) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct TRequestConnection {
    int fd = -1;
    std::string in;
    // The answer in waiting and when it is due.
    std::optional<TFakeAnswer> answer;
    std::optional<TFakeRequest> request;
    Clock::time_point due{};
    bool silent = false;  // no answer: wait for the caller to close
  };
  class TStream;

  void Run();
  void Wake();
  void AcceptRequests();
  // Reads what came; false when the caller closed.
  bool ReadRequest(TRequestConnection& c, Clock::time_point now);
  // Takes a complete request off the front of c.in, if there is one.
  std::optional<TFakeRequest> ParseRequest(TRequestConnection& c);
  // Sends or carries out the answer that is due; false when the connection is closed.
  bool Answer(TRequestConnection& c);
  void OnAccepted(const TFakeRequest& r);
  void ConnectBack(const TFakeRequest& r);
  void FinishConnect();
  void DropData();
  void Steps(Clock::time_point now);
  void Command(const std::string& cmd, Clock::time_point now);
  void AddFrame(std::string_view bytes);
  void PackBlocks();
  void Transmit();
  uint32_t Address(uint64_t position) const;

  const std::string FAddress;
  std::string FError;
  int FListenFd = -1;
  int FWakeRead = -1;
  int FWakeWrite = -1;

  // Guards everything below that the test's calls touch.
  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  bool FStop = false;
  std::map<TFakeRequestKind, std::deque<TFakeAnswer>> FScript;
  bool FAnswering = true;
  std::vector<TFakeRequest> FRequests;
  std::vector<std::string> FCommands;  // from ApplyCommand, for the thread
  uint32_t FSerial = 123456;
  bool FSilent = false;
  bool FHangUp = false;
  bool FDataConnected = false;
  uint64_t FDataConnections = 0;
  uint64_t FBlocks = 0;

  // The thread's own.
  std::vector<TRequestConnection> FRequestConnections;
  int FDataFd = -1;
  bool FConnecting = false;
  Clock::time_point FConnectDeadline{};
  bool FStreaming = false;  // steps run and blocks go out
  bool FQuiet = false;      // FSilent as the thread last saw it
  Clock::time_point FNextStep{};
  std::string FPayload;  // frames of the step in progress
  std::string FOut;      // blocks waiting for the data connection
  bool FClearedOwed = false;
  uint64_t FRead = 0;  // payload bytes sent: the read address
  uint8_t FUser = 1;

  std::unique_ptr<TStream> FStream;  // the report generator and the frame encoder
  std::thread FThread;
};

}  // namespace vel_test
