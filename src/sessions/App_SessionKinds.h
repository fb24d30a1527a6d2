#pragma once
// The kinds of session, by the type number the settings store
// ("Session_<n>_SessionType"): what creates one and what the multi-sampler,
// the menus and the recorder need to know of it. One table, read by all.

#include <memory>

class TMultiSamplerLink;
class TSessionHost;
class TSessionItem;
class TUiDispatcher;

enum TSessionType : int { stCounter = 0, stSnmpSensor = 1, stLabJack = 2 };

// Sessions are lettered A..Z.
inline constexpr int kMaxSessions = 26;

// What a new session is made with; host and sampler may be none.
struct TSessionArgs {
  int LogId = -1;
  int Index = 0;
  TUiDispatcher* Ui = nullptr;
  TSessionHost* Host = nullptr;
  TMultiSamplerLink* Sampler = nullptr;
};

struct TSessionKind {
  TSessionType Type;
  const char* Name;
  // A counter: its log lines are aligned on the one-second time stamps and
  // it has the counter's commands (mode, rate, scrambler) and info panel.
  bool Counter;
  // nullptr while this kind is not built into the program.
  std::unique_ptr<TSessionItem> (*Create)(const TSessionArgs& args);
};

// The kind of a type number, or nullptr for a number no kind has.
const TSessionKind* SessionKind(int type);
// Counter rules for this type number (false for an unknown one).
bool SessionKindIsCounter(int type);
