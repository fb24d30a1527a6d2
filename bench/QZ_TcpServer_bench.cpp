// The local data server with 32 live subscribers on loopback, each reading
// as fast as it can on a thread of its own.
//  - ProducerCostPerLine: what the source's report thread pays per line (the
//    server only queues it for each subscriber's writer); batches of 5000
//    lines, with the subscribers catching up outside the timed part.
//  - EndToEnd: lines handed over until every subscriber has received every
//    line; lines per second are the end-to-end rate.
// Target: at least 100,000 lines a second handed over with 32 subscribers.
// The line is a 24-channel phase report as the simulator writes it (653 bytes).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/QZ_TcpServer.h"

namespace {

constexpr int kSubscribers = 32;
constexpr int kChannels = 24;

std::string ReportLine() {
  std::string line = "0000;";
  for (int c = 0; c < kChannels; ++c) {
    char col[32];
    std::snprintf(col, sizeof col, "%26.11f;", 15030030.0 + 1000.123456789 * c);
    line += col;
  }
  return line;
}

int Loopback(uint16_t port, bool listening, uint16_t* chosen = nullptr) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (listening) {
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0)
      throw std::runtime_error("listen");
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *chosen = ntohs(a.sin_port);
  } else if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("connect");
  }
  return fd;
}

// A server with its subscribers, each counting the bytes it has read.
class TServerWithSubscribers {
 public:
  TServerWithSubscribers() {
    if (!FServer.StartServer(0)) throw std::runtime_error(FServer.ErrorMessage());
    FManager = Loopback(FServer.Port(), false);
    for (int i = 0; i < kSubscribers; ++i) {
      auto s = std::make_unique<TSub>();
      uint16_t port = 0;
      const int listener = Loopback(0, true, &port);
      const std::string req = "CONNECT 127.0.0.1:" + std::to_string(port) + "\r\n";
      if (write(FManager, req.data(), req.size()) != static_cast<ssize_t>(req.size())) throw std::runtime_error("ask");
      char ok[4];
      if (read(FManager, ok, sizeof ok) != 4) throw std::runtime_error("no OK");
      s->Fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      close(listener);
      TSub* raw = s.get();
      s->Reader = std::thread([raw] {
        char buf[1 << 16];
        ssize_t n;
        while ((n = read(raw->Fd, buf, sizeof buf)) > 0) raw->Bytes.fetch_add(static_cast<uint64_t>(n));
      });
      FSubs.push_back(std::move(s));
    }
    FExpected = 20;  // the authentication line
    WaitForAll();
  }
  ~TServerWithSubscribers() {
    FServer.StopServer();  // closes the data connections: the readers end
    for (auto& s : FSubs) {
      s->Reader.join();
      close(s->Fd);
    }
    close(FManager);
  }
  void Hand(const std::string& line) {
    FServer.TakeDllData(line);
    FExpected += line.size() + 2;
  }
  void WaitForAll() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (auto& s : FSubs)
      while (s->Bytes.load() < FExpected) {
        if (std::chrono::steady_clock::now() > end) throw std::runtime_error("subscriber behind");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
  }
  size_t Subscribed() const { return FServer.ClientCount(); }

 private:
  struct TSub {
    int Fd = -1;
    std::atomic<uint64_t> Bytes{0};
    std::thread Reader;
  };
  TQZ_TcpServer FServer{-1};
  int FManager = -1;
  std::vector<std::unique_ptr<TSub>> FSubs;
  uint64_t FExpected = 0;
};

void BM_TcpServer_ProducerCostPerLine(benchmark::State& state) {
  TServerWithSubscribers server;
  const std::string line = ReportLine();
  constexpr int kBatch = 5000;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) server.Hand(line);
    state.PauseTiming();
    server.WaitForAll();
    state.ResumeTiming();
  }
  if (server.Subscribed() != kSubscribers) state.SkipWithError("a subscriber was dropped");
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["subscribers"] = kSubscribers;
}
BENCHMARK(BM_TcpServer_ProducerCostPerLine)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_TcpServer_EndToEnd(benchmark::State& state) {
  TServerWithSubscribers server;
  const std::string line = ReportLine();
  constexpr int kBatch = 5000;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) server.Hand(line);
    server.WaitForAll();
  }
  if (server.Subscribed() != kSubscribers) state.SkipWithError("a subscriber was dropped");
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(line.size() + 2) * kSubscribers);
  state.counters["subscribers"] = kSubscribers;
}
BENCHMARK(BM_TcpServer_EndToEnd)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
