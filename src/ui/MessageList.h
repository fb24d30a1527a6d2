#pragma once
// The main window's message list (errors, warnings, infos and the newest NSZ
// text per session) and what the message window makes of it: rows with date
// lines, and the text form of a message for saving.
//
// Pure logic, no widgets.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/QZ_CommonTypes.h"
#include "foundation/QZ_Utils.h"

enum TMsgType : int { mtError = 0, mtWarning = 1, mtInfo = 2, mtNSZ = 3 };

// Filter bit of a message kind; 15 shows all four.
inline constexpr unsigned MsgTypeBit(TMsgType t) { return 1u << static_cast<unsigned>(t); }
inline constexpr unsigned kAllMsgTypes = 15;

// Colour of a message whose session index holds no session.
inline constexpr TColor kNeutralMessageColor = 0xC0C0C0;  // silver

struct TMessageItem {
  int sIndex = 0;
  TColor sColor = kNeutralMessageColor;
  std::string Text;
  TMsgType MsgType = mtInfo;
  TDateTime Time = 0;

  // Session letter 'A' + sIndex; '?' for an index outside 0..25.
  char Letter() const;
  // date + " " + time + " " + kind + " " + letter + " " + text. Against the
  // previous message (none for the first): date and time equal to its own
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
  // Appends a message; an NSZ message first removes every earlier NSZ message
  // of the same session, so that only the newest stays.
  void Add(int sIndex, TColor sColor, const std::string& text, TMsgType type, TDateTime time);
  // Every message of a session takes its new colour.
  void Recolor(int sIndex, TColor sColor);
  void Clear() { FItems.clear(); }
  const std::vector<TMessageItem>& Items() const { return FItems; }
  int Count() const { return static_cast<int>(FItems.size()); }
  // Every message as ItemToString gives it, each line ended by CR LF.
  std::string SaveText() const;

 private:
  std::vector<TMessageItem> FItems;
};

// One row of the message window.
struct TMessageRow {
  bool IsDate = false;       // a date row: Text holds the date, no letter or time
  char Letter = ' ';
  TColor LetterColor = kNeutralMessageColor;
  std::string Time;          // empty when equal to the previous row's time
  std::string Text;
  TMsgType MsgType = mtInfo;
};

// The rows for the messages whose kind is in `filter` (MsgTypeBit set):
// a date row before the first message and whenever the date changes.
std::vector<TMessageRow> BuildMessageRows(const std::vector<TMessageItem>& items, unsigned filter);
// True when the list holds an error, warning or NSZ message: the window then
// scrolls to the last row; otherwise it keeps its position.
bool MessagesWantLastRow(const std::vector<TMessageItem>& items);
