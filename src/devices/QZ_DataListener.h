#pragma once
// A TCP listener for the data connection a peer opens to us after we asked
// it to (a network counter, another instance's data server): on one address
// and port, taking connections only from the peer it is told, one at a time.
//
// One thread of its own waits in poll() on the listening socket, the
// connection and a wake-up pipe, at most 200 ms at a time, and calls the
// handlers; they run on that thread only, never after the destructor has
// returned. The destructor stops and joins the thread and closes every socket.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class TQZ_DataListener {
 public:
  // A further connection from the peer while one is up.
  enum class TBusyPolicy : uint8_t {
    Replace,  // the new one replaces the old (a counter that connects anew has lost the old one)
    Refuse,   // the new one is closed at once
  };

  struct THandlers {
    // Whether a connection from peerIP to our localIP is taken (dotted quads). Required.
    std::function<bool(const std::string& peerIP, const std::string& localIP)> Allowed;
    // A connection was taken: "<ip>:<port>" of both ends.
    std::function<void(const std::string& peer, const std::string& local)> Connected;
    // A connection was closed at once: not allowed (foreign) or while busy.
    std::function<void(const std::string& peer, const std::string& local, bool foreign)> Refused;
    // Bytes from the taken connection; false closes it (then Disconnected(-1) follows).
    std::function<bool(std::string_view bytes)> Received;
    // The taken connection ended: 0 the peer closed it, an errno value for a
    // socket error, -1 closed by Received, Tick or a replacement. Not called
    // for DropConnection or the destructor.
    std::function<void(int error)> Disconnected;
    // About every 200 ms while a connection is taken (for time-outs); false closes it.
    std::function<bool()> Tick;
  };

  // Listens on ip:port (port 0: the system chooses). Null, with the system's
  // message in `error`, when it cannot.
  static std::unique_ptr<TQZ_DataListener> Start(const std::string& ip, uint16_t port, TBusyPolicy policy,
                                                 THandlers handlers, std::string& error);
  ~TQZ_DataListener();
  TQZ_DataListener(const TQZ_DataListener&) = delete;
  TQZ_DataListener& operator=(const TQZ_DataListener&) = delete;

  uint16_t Port() const;
  const std::string& IP() const;
  // A connection is taken.
  bool HasConnection() const;
  // Closes the taken connection (soon, on the thread); no handler is called for it.
  void DropConnection();

 private:
  class TImpl;
  explicit TQZ_DataListener(std::unique_ptr<TImpl> impl);
  std::unique_ptr<TImpl> FImpl;
};
