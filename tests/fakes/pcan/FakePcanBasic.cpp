// A stand-in for the CAN adapter's library, named as the real one, for the
// tests: it plays counters behind a CAN node. A command frame on a counter's
// command id (length byte first, cut into frames of at most 8 bytes) is put
// together; 0xBE starts the counter's report stream on its answer id (reports
// from the project's generator and frame encoder), 0x85 0x60 stops it, other
// commands go to the generator. Every frame written is recorded, frames and
// read errors can be injected, and a counter can answer "AllInUse". The test
// side reaches it through the FakePcan_* functions (found with dlsym). With
// FAKE_PCAN_SILENT=1 in the environment a counter answers its start command
// with one step's reports and then falls silent (an open device with nothing
// arriving, for the idle benchmark).
//
// Built twice: whole, and without CAN_GetErrorText (FAKE_PCAN_WITHOUT_ERRORTEXT).

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "devices/QZ_ReportEncoder.h"
#include "devices/QZ_ReportGenerator.h"

namespace {

struct TMsg {
  uint32_t ID;
  uint8_t MSGTYPE;
  uint8_t LEN;
  uint8_t DATA[8];
};

constexpr uint32_t kOk = 0;
constexpr uint32_t kQueueEmpty = 0x20;
constexpr uint32_t kNotInitialized = 0x04000000;
constexpr uint32_t kIllegalParameter = 0x08000000;
constexpr uint32_t kAlreadyInitialized = 0x00400000;

using Clock = std::chrono::steady_clock;

uint32_t AnswerId(uint32_t cmdId) { return 0x0F200020u | (cmdId & 0xF00Fu); }

struct TCounter : TQZ_ReportOutput {
  explicit TCounter(uint32_t answerId) : Answer(answerId), Generator(answerId) {}
  void Deliver(TQZ_SimReportKind, std::string_view bytes) override { Out.append(bytes); }

  uint32_t Answer;
  TQZ_ReportGenerator Generator;
  const TQZ_CounterFrameEncoder Encoder{16, TQZ_FrameStyle::Binary};
  std::string Pending;  // the command being put together, length byte first
  bool Streaming = false;
  bool AllInUse = false;
  Clock::time_point NextStep{};
  std::string Out;
};

struct TState {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Initialized = false;
  int EventFd = -1;
  uint32_t BusOffAutoReset = 0;
  std::set<uint32_t> Filter;
  std::deque<TMsg> Queue;
  std::vector<TMsg> Written;
  std::map<uint32_t, std::unique_ptr<TCounter>> Counters;  // by command id
  uint32_t FailNextRead = 0;
  uint32_t InitializeResult = kOk;
  std::thread Player;
  bool StopPlayer = false;
};

// Never destroyed: the player may still run when the process ends, until
// the program's own release at its end uninitialises the channel.
TState& State() {
  static TState* state = new TState;
  return *state;
}

// Under the lock.
void Signal(TState& s) {
  const uint64_t one = 1;
  if (s.EventFd >= 0) (void)!write(s.EventFd, &one, sizeof one);
}

void QueueFrame(TState& s, uint32_t id, uint8_t type, std::string_view data) {
  for (size_t at = 0; at < data.size() || at == 0; at += 8) {
    TMsg m{};
    m.ID = id;
    m.MSGTYPE = type;
    m.LEN = static_cast<uint8_t>(std::min<size_t>(8, data.size() - at));
    std::memcpy(m.DATA, data.data() + at, m.LEN);
    // The adapter passes only the identifiers asked for.
    if (s.Filter.count(id)) s.Queue.push_back(m);
    if (data.empty()) break;
  }
  Signal(s);
}

TCounter& CounterOf(TState& s, uint32_t cmdId) {
  auto& c = s.Counters[cmdId];
  if (!c) c = std::make_unique<TCounter>(AnswerId(cmdId));
  return *c;
}

void Command(TState& s, TCounter& c, const std::string& cmd) {
  const auto b0 = static_cast<uint8_t>(cmd[0]);
  if (b0 == 0xBE) {
    if (c.AllInUse) {
      QueueFrame(s, c.Answer, 2, "AllInUse");
      return;
    }
    if (std::getenv("FAKE_PCAN_SILENT")) {
      // One step's reports, then silence.
      c.Generator.Retime();
      c.Generator.Step(c.Encoder, c);
      QueueFrame(s, c.Answer, 2, c.Out);
      c.Out.clear();
      return;
    }
    c.Streaming = true;
    c.Generator.Retime();
    c.NextStep = Clock::now();
  } else if (cmd.size() == 2 && b0 == 0x85 && static_cast<uint8_t>(cmd[1]) == 0x60) {
    c.Streaming = false;
  } else if (c.Generator.ApplyCommand(cmd) == scRetimed) {
    c.NextStep = Clock::now();
  }
  s.Changed.notify_all();
}

// Plays the streaming counters: each step's reports as frames on the answer id.
void Play() {
  TState& s = State();
  std::unique_lock lock(s.Lock);
  while (!s.StopPlayer) {
    Clock::time_point wake = Clock::now() + std::chrono::seconds(1);
    for (auto& [id, c] : s.Counters) {
      if (!c->Streaming) continue;
      const auto now = Clock::now();
      while (c->NextStep <= now) {
        c->Generator.Step(c->Encoder, *c);
        c->NextStep += std::chrono::milliseconds(c->Generator.StepWaitMs());
        if (now - c->NextStep > std::chrono::seconds(1)) c->NextStep = now;
      }
      if (!c->Out.empty()) QueueFrame(s, c->Answer, 2, c->Out);
      c->Out.clear();
      wake = std::min(wake, c->NextStep);
    }
    s.Changed.wait_until(lock, wake);
  }
}

}  // namespace

// The project's text helpers log through this; the stand-in keeps no log.
void LogIt(int, std::string_view) {}

#define FAKE_EXPORT __attribute__((visibility("default")))

extern "C" {

// --- the library's functions -------------------------------------------------------------

FAKE_EXPORT uint32_t CAN_Initialize(uint16_t, uint16_t, uint8_t, uint32_t, uint16_t) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  if (s.InitializeResult != kOk) return s.InitializeResult;
  if (s.Initialized) return kAlreadyInitialized;
  s.Initialized = true;
  s.StopPlayer = false;
  s.Player = std::thread(Play);
  return kOk;
}

FAKE_EXPORT uint32_t CAN_Uninitialize(uint16_t) {
  TState& s = State();
  std::thread player;
  {
    std::lock_guard g(s.Lock);
    if (!s.Initialized) return kNotInitialized;
    s.Initialized = false;
    s.StopPlayer = true;
    s.Changed.notify_all();
    player = std::move(s.Player);
  }
  if (player.joinable()) player.join();
  std::lock_guard g(s.Lock);
  s.Queue.clear();
  s.Filter.clear();
  s.EventFd = -1;
  for (auto& [id, c] : s.Counters) c->Streaming = false;
  return kOk;
}

FAKE_EXPORT uint32_t CAN_Reset(uint16_t) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  if (!s.Initialized) return kNotInitialized;
  s.Queue.clear();
  return kOk;
}

FAKE_EXPORT uint32_t CAN_GetStatus(uint16_t) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  return s.Initialized ? kOk : kNotInitialized;
}

FAKE_EXPORT uint32_t CAN_Read(uint16_t, TMsg* msg, void*) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  if (!s.Initialized) return kNotInitialized;
  if (s.FailNextRead != kOk) {
    const uint32_t status = s.FailNextRead;
    s.FailNextRead = kOk;
    return status;
  }
  if (s.Queue.empty()) return kQueueEmpty;
  *msg = s.Queue.front();
  s.Queue.pop_front();
  return kOk;
}

FAKE_EXPORT uint32_t CAN_Write(uint16_t, TMsg* msg) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  if (!s.Initialized) return kNotInitialized;
  s.Written.push_back(*msg);
  TCounter& c = CounterOf(s, msg->ID);
  c.Pending.append(reinterpret_cast<const char*>(msg->DATA), msg->LEN);
  while (!c.Pending.empty()) {
    const size_t length = static_cast<uint8_t>(c.Pending[0]);
    if (c.Pending.size() < length + 1) break;
    const std::string cmd = c.Pending.substr(1, length);
    c.Pending.erase(0, length + 1);
    if (!cmd.empty()) Command(s, c, cmd);
  }
  return kOk;
}

FAKE_EXPORT uint32_t CAN_FilterMessages(uint16_t, uint32_t fromId, uint32_t toId, uint8_t mode) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  if (!s.Initialized) return kNotInitialized;
  if (mode != 2 || fromId != toId) return kIllegalParameter;
  s.Filter.insert(fromId);
  return kOk;
}

FAKE_EXPORT uint32_t CAN_GetValue(uint16_t, uint8_t parameter, void* buffer, uint32_t length) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  if (parameter != 7 || length != 4) return kIllegalParameter;
  std::memcpy(buffer, &s.BusOffAutoReset, 4);
  return kOk;
}

FAKE_EXPORT uint32_t CAN_SetValue(uint16_t, uint8_t parameter, void* buffer, uint32_t length) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  if (length != 4) return kIllegalParameter;
  if (parameter == 7) {
    std::memcpy(&s.BusOffAutoReset, buffer, 4);
  } else if (parameter == 3) {
    int32_t fd = -1;
    std::memcpy(&fd, buffer, 4);
    s.EventFd = fd;
    if (!s.Queue.empty()) Signal(s);
  } else {
    return kIllegalParameter;
  }
  return kOk;
}

#ifndef FAKE_PCAN_WITHOUT_ERRORTEXT
FAKE_EXPORT uint32_t CAN_GetErrorText(uint32_t error, uint16_t, char* buffer) {
  std::string text;
  switch (error) {
    case kOk: text = "No error"; break;
    case 0x04: text = "Bus error: an error counter reached the 'light' limit"; break;
    case 0x08: text = "Bus error: an error counter reached the 'heavy' limit"; break;
    case 0x10: text = "Bus error: the CAN controller is in bus-off state"; break;
    case kQueueEmpty: text = "Receive queue is empty"; break;
    case 0x40: text = "Receive queue was read too late"; break;
    case kNotInitialized: text = "Channel is not initialized"; break;
    default: text.clear(); break;
  }
  std::strncpy(buffer, text.c_str(), 255);
  buffer[255] = '\0';
  return kOk;
}
#endif

// --- the tests' side --------------------------------------------------------------------------

struct FakePcanFrame {
  uint32_t Id;
  uint8_t Type;
  uint8_t Len;
  uint8_t Data[8];
};

// Forgets frames, counters and injections (the channel stays as it is).
FAKE_EXPORT void FakePcan_Reset() {
  TState& s = State();
  std::lock_guard g(s.Lock);
  s.Written.clear();
  s.Queue.clear();
  s.Counters.clear();
  s.FailNextRead = kOk;
  s.InitializeResult = kOk;
}

// Copies up to max recorded frames; answers how many were written in all.
FAKE_EXPORT int FakePcan_Written(FakePcanFrame* out, int max) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  for (int i = 0; i < max && i < static_cast<int>(s.Written.size()); ++i) {
    const TMsg& m = s.Written[static_cast<size_t>(i)];
    out[i] = FakePcanFrame{m.ID, m.MSGTYPE, m.LEN, {}};
    std::memcpy(out[i].Data, m.DATA, 8);
  }
  return static_cast<int>(s.Written.size());
}

// One frame to be read (when the filter lets its id through).
FAKE_EXPORT void FakePcan_Inject(uint32_t id, uint8_t type, const uint8_t* data, uint8_t len) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  QueueFrame(s, id, type, std::string_view(reinterpret_cast<const char*>(data), len > 8 ? 8 : len));
}

// The next read answers this status.
FAKE_EXPORT void FakePcan_FailNextRead(uint32_t status) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  s.FailNextRead = status;
  Signal(s);
}

// The counter on this command id answers its start command with "AllInUse".
FAKE_EXPORT void FakePcan_SetAllInUse(uint32_t cmdId, int on) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  CounterOf(s, cmdId).AllInUse = on != 0;
}

// The counter on this command id streams for another user, at 10 ms: a
// device that connects sees its frames at once.
FAKE_EXPORT void FakePcan_StartStream(uint32_t cmdId) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  TCounter& c = CounterOf(s, cmdId);
  c.Generator.ApplyCommand(std::string(1, static_cast<char>(0x23)));
  c.Streaming = true;
  c.NextStep = Clock::now();
  s.Changed.notify_all();
}

FAKE_EXPORT int FakePcan_Streaming(uint32_t cmdId) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  const auto it = s.Counters.find(cmdId);
  return it != s.Counters.end() && it->second->Streaming ? 1 : 0;
}

// The result of the next initialisations (0: fine).
FAKE_EXPORT void FakePcan_SetInitializeResult(uint32_t status) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  s.InitializeResult = status;
}

}  // extern "C"
