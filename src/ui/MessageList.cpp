/*
 * Keeps the message list in arrival order and turns it into two forms. The first is the saved
 * text, where each line blanks the fields it shares with the line before. The second is the rows
 * of the message window, where a date row opens each day and a repeated time is left empty.
 * SaveText and BuildMessageRows both walk the items front to back, carrying the previous item, or
 * its date and time, along. MessagesWantLastRow only looks at the kinds.
 */
#include "ui/MessageList.h"

#include <fmt/format.h>

#include <algorithm>

namespace {

// Relies on the four kinds being 0..3 in a row; BuildMessageRows skips any item whose kind lies
// outside that range.
bool IsKnownType(TMsgType t) { return t >= mtError && t <= mtNSZ; }

// Five characters each, so that the texts of saved messages line up.
const char* KindText(TMsgType t) {
  switch (t) {
    case mtError:
      return "ERR  ";
    case mtWarning:
      return "WARN ";
    case mtInfo:
      return "INFO ";
    case mtNSZ:
      return "NSZ  ";
  }
  // Reached only for a value outside the four kinds; it keeps the five-character width.
  return "?    ";
}

}  // namespace

char TMessageItem::Letter() const {
  // Index 0 gives 'A' and 25 gives 'Z'; both -1 and 26 give '?'.
  return sIndex >= 0 && sIndex < 26 ? static_cast<char>('A' + sIndex) : '?';
}

std::string TMessageItem::ItemToString(const TMessageItem* last) const {
  std::string date = MessageDateText(Time);
  std::string time = MessageTimeText(Time);
  std::string kind = KindText(MsgType);
  char letter = Letter();
  // Compares formatted texts, not TDateTime values, so any two times that format alike are
  // blanked.
  if (last != nullptr) {
    if (MessageDateText(last->Time) == date) date.assign(date.size(), ' ');
    if (MessageTimeText(last->Time) == time) time.assign(time.size(), ' ');
    if (last->MsgType == MsgType) kind.assign(kind.size(), ' ');
    if (last->sIndex == sIndex) letter = ' ';
  }
  return fmt::format("{} {} {} {} {}", date, time, kind, letter, Text);
}

std::string MessageDateText(TDateTime t) {
  const TDateTimeParts p = DecodeDateTime(t);
  return fmt::format("{:04}-{:02}-{:02}", p.year, p.month, p.day);
}

std::string MessageTimeText(TDateTime t) {
  const TDateTimeParts p = DecodeDateTime(t);
  return fmt::format("{:02}:{:02}:{:02}", p.hour, p.minute, p.second);
}

void TMessageList::Add(int sIndex, TColor sColor, const std::string& text, TMsgType type,
                       TDateTime time) {
  if (type == mtNSZ) {
    // Removes the old NSZ message before appending, so the new one ends up at the back of the
    // list. Other kinds and other sessions keep their order.
    std::erase_if(FItems, [sIndex](const TMessageItem& m) {
      return m.MsgType == mtNSZ && m.sIndex == sIndex;
    });
  }
  FItems.push_back(TMessageItem{sIndex, sColor, text, type, time});
}

void TMessageList::Recolor(int sIndex, TColor sColor) {
  for (TMessageItem& m : FItems) {
    if (m.sIndex == sIndex) m.sColor = sColor;
  }
}

std::string TMessageList::SaveText() const {
  std::string out;
  const TMessageItem* last = nullptr;
  for (const TMessageItem& m : FItems) {
    out += m.ItemToString(last);
    out += "\r\n";
    // The pointer stays valid because FItems is not changed during the loop.
    last = &m;
  }
  return out;
}

std::vector<TMessageRow> BuildMessageRows(const std::vector<TMessageItem>& items, unsigned filter) {
  std::vector<TMessageRow> rows;
  std::string lastDate;
  std::string lastTime;
  for (const TMessageItem& m : items) {
    // Filter 15 keeps every known kind and filter 1 keeps only errors (bit 0). A filtered item
    // never touches lastDate or lastTime.
    if (!IsKnownType(m.MsgType) || (filter & MsgTypeBit(m.MsgType)) == 0) continue;
    const std::string date = MessageDateText(m.Time);
    if (rows.empty() || date != lastDate) {
      TMessageRow dateRow;
      dateRow.IsDate = true;
      dateRow.Text = date;
      rows.push_back(std::move(dateRow));
      lastDate = date;
      // A date row has no time: the first message of a day shows its own.
      lastTime.clear();
    }
    std::string time = MessageTimeText(m.Time);
    TMessageRow row;
    row.Letter = m.Letter();
    row.LetterColor = m.sColor;
    // Example: two kept messages at 09:15:00 give "09:15:00" and then ""; a third at 09:15:01
    // shows its time again.
    row.Time = time == lastTime ? std::string() : time;
    row.Text = m.Text;
    row.MsgType = m.MsgType;
    rows.push_back(std::move(row));
    lastTime = std::move(time);
  }
  return rows;
}

bool MessagesWantLastRow(const std::vector<TMessageItem>& items) {
  return std::any_of(items.begin(), items.end(), [](const TMessageItem& m) {
    // A list holding only infos never asks for the last row.
    return m.MsgType == mtError || m.MsgType == mtWarning || m.MsgType == mtNSZ;
  });
}
