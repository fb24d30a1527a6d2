#pragma once
// The main window's message list (errors, warnings, infos and the newest NSZ
// text per session) and what the message window makes of it: rows with date
// lines, kept in step with the list without building them afresh, and the
// text form of a message for saving.
//
// Pure logic, no widgets.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "foundation/QZ_CommonTypes.h"
#include "foundation/QZ_Utils.h"

enum TMsgType : int { mtError = 0, mtWarning = 1, mtInfo = 2, mtNSZ = 3 };

// Filter bit of a message kind; 15 shows all four.
inline constexpr unsigned MsgTypeBit(TMsgType t) { return 1u << static_cast<unsigned>(t); }
inline constexpr unsigned kAllMsgTypes = 15;

// A message of a known kind whose bit is in `filter` gets a row.
inline constexpr bool MessageListed(TMsgType t, unsigned filter) {
  return t >= mtError && t <= mtNSZ && (filter & MsgTypeBit(t)) != 0;
}

// Colour of a message whose session index holds no session.
inline constexpr TColor kNeutralMessageColor = 0xC0C0C0;  // silver

struct TMessageItem {
  int sIndex = 0;
  TColor sColor = kNeutralMessageColor;
  std::string Text;
  TMsgType MsgType = mtInfo;
  TDateTime Time = 0;
  uint32_t Repeats = 0;  // equal messages of the session that came after it
  uint64_t Serial = 0;   // its place in the order of arrival

  // Session letter 'A' + sIndex; '?' for an index outside 0..25.
  char Letter() const;
  // The text, followed by " … repeated <n> times" once it repeated.
  std::string ShownText() const;
  // date + " " + time + " " + kind + " " + letter + " " + shown text. Against
  // the previous message (none for the first): date and time equal to its own
  // become blanks of the same length, the kind ("ERR  ", "WARN ", "INFO ",
  // "NSZ  ") becomes five blanks when equal, the letter a blank when the
  // session is the same.
  std::string ItemToString(const TMessageItem* last) const;
};

// "yyyy-mm-dd" and "hh:nn:ss" of a message time.
std::string MessageDateText(TDateTime t);
std::string MessageTimeText(TDateTime t);

class TMessageList {
 public:
  // The oldest messages make room for new ones beyond this many, so that a
  // source that reports a fault with every line cannot fill the memory.
  static constexpr size_t kMaxMessages = 10000;

  // Appends a message and returns true, unless it repeats the session's last
  // message (same kind and text): that one then counts the repeat. An NSZ
  // message first removes the session's earlier NSZ message, so that only the
  // newest stays.
  bool Add(int sIndex, TColor sColor, const std::string& text, TMsgType type, TDateTime time);
  // Every message of a session takes its new colour.
  void Recolor(int sIndex, TColor sColor);
  void Clear();
  const std::deque<TMessageItem>& Items() const { return FItems; }
  int Count() const { return static_cast<int>(FItems.size()); }
  // The message with that serial; none when it is gone.
  const TMessageItem* Find(uint64_t serial) const;
  // True when the list holds an error, warning or NSZ message: the window then
  // scrolls to the last row; otherwise it keeps its position.
  bool WantsLastRow() const { return FAlerts > 0; }
  // Every message as ItemToString gives it, each line ended by CR LF.
  std::string SaveText() const;

  // For a window that follows the list. New messages and dropped old ones
  // show in the serials; the changes in between (a repeat counted, an NSZ
  // message taken out) are numbered, and ChangesSince gives the serials they
  // touched since change `from` (false when they are no longer kept). A new
  // generation (Clear, Recolor) means building afresh.
  uint64_t Generation() const { return FGeneration; }
  uint64_t NextSerial() const { return FNextSerial; }
  uint64_t ChangeCount() const { return FChangesBase + FChanges.size(); }
  bool ChangesSince(uint64_t from, std::vector<uint64_t>& serials) const;

 private:
  ptrdiff_t IndexOf(uint64_t serial) const;
  void Changed(uint64_t serial);
  void Erase(ptrdiff_t index);

  std::deque<TMessageItem> FItems;
  std::map<int, uint64_t> FLastOfSession;  // newest message other than NSZ
  std::map<int, uint64_t> FNSZOfSession;
  size_t FAlerts = 0;
  uint64_t FNextSerial = 1;
  uint64_t FGeneration = 0;
  std::deque<uint64_t> FChanges;
  uint64_t FChangesBase = 0;
};

// One row of the message window.
struct TMessageRow {
  bool IsDate = false;       // a date row: Text holds the date, no letter or time
  char Letter = ' ';
  TColor LetterColor = kNeutralMessageColor;
  std::string Time;          // empty when equal to the previous row's time
  std::string Text;
  TMsgType MsgType = mtInfo;
  uint64_t Serial = 0;       // the message's; a date row's is that of the message below it
  TDateTime At = 0;          // the message's time
};

// The rows for the messages whose kind is in `filter` (MsgTypeBit set):
// a date row before the first message and whenever the date changes.
template <class Items>
std::vector<TMessageRow> BuildMessageRows(const Items& items, unsigned filter);

// What a table model must hear of the rows' changes, before and after each.
class TMessageRowSink {
 public:
  virtual void BeginReset() = 0;
  virtual void EndReset() = 0;
  virtual void BeginInsert(int first, int last) = 0;
  virtual void EndInsert() = 0;
  virtual void BeginRemove(int first, int last) = 0;
  virtual void EndRemove() = 0;
  virtual void RowsChanged(int first, int last) = 0;

 protected:
  ~TMessageRowSink() = default;
};

// The message window's rows, brought up to the list by Sync: new messages add
// rows, repeats change theirs, dropped and replaced messages take theirs out;
// only a new generation of the list builds them afresh. The rows always equal
// what BuildMessageRows makes of the list.
class TMessageRows {
 public:
  explicit TMessageRows(unsigned filter = kAllMsgTypes) : FFilter(filter) {}
  void Sync(const TMessageList& list, TMessageRowSink& sink);
  const std::deque<TMessageRow>& Rows() const { return FRows; }
  // Rows added or changed by the last Sync (all of them after a rebuild).
  const std::vector<int>& Touched() const { return FTouched; }
  bool Rebuilt() const { return FRebuilt; }

 private:
  void Rebuild(const TMessageList& list, TMessageRowSink& sink);
  void DropBefore(uint64_t serial, TMessageRowSink& sink);
  void Append(const TMessageList& list, TMessageRowSink& sink);
  void Remove(int first, int last, TMessageRowSink& sink);
  // After rows were taken out in front of row r: no date row without a
  // message, one before each new day, times shown as a full build shows them.
  void Mend(int r, TMessageRowSink& sink);
  int RowOf(uint64_t serial) const;  // the message's row, -1 when none
  void Touch(int first, int last);

  std::deque<TMessageRow> FRows;
  unsigned FFilter;
  uint64_t FGeneration = ~uint64_t{0};
  uint64_t FChangeCount = 0;
  uint64_t FEnd = 0;  // serials below were looked at
  std::vector<int> FTouched;
  bool FRebuilt = false;
  std::vector<uint64_t> FChanged;  // scratch
};

// --- implementation of the template ---------------------------------------------

// A message's row, and a date row before it when the day changes.
void AppendMessageRows(const TMessageItem& m, const TMessageRow* previous, std::vector<TMessageRow>& out);

template <class Items>
std::vector<TMessageRow> BuildMessageRows(const Items& items, unsigned filter) {
  std::vector<TMessageRow> rows;
  for (const TMessageItem& m : items) {
    if (!MessageListed(m.MsgType, filter)) continue;
    AppendMessageRows(m, rows.empty() ? nullptr : &rows.back(), rows);
  }
  return rows;
}
