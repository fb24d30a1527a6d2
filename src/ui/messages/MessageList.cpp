/*
 * Keeps the message log and turns it into display rows. TMessageList holds messages in serial
 * order, folds a repeat of a session's last message into a counter, keeps only the newest NSZ
 * message per session, and records each changed serial in a bounded change log. TMessageRows
 * mirrors the list as date rows and message rows. Sync applies only the changes since its previous
 * call when it can, and rebuilds everything when the generation moved or the log no longer reaches
 * back far enough. Every row edit is bracketed by sink calls and recorded in FTouched.
 */
#include "ui/messages/MessageList.h"

#include <fmt/format.h>

#include <algorithm>

namespace {

// Five characters each, so that the texts of saved messages line up.
const char* KindText(TMsgType t) {
  // A value outside the four kinds falls through to "?    ".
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
  return "?    ";
}

}  // namespace

char TMessageItem::Letter() const {
  // Sessions 0..25 get the letters A..Z, so session 2 shows 'C'; a negative or larger index shows
  // '?'.
  return sIndex >= 0 && sIndex < 26 ? static_cast<char>('A' + sIndex) : '?';
}

std::string TMessageItem::ShownText() const {
  if (Repeats == 0) return Text;
  // Repeats 1 gives "<text> … repeated 1 time", and 3 gives "… repeated 3 times".
  return fmt::format("{} \u2026 repeated {} {}", Text, Repeats, Repeats == 1 ? "time" : "times");
}

std::string TMessageItem::ItemToString(const TMessageItem* last) const {
  std::string date = MessageDateText(Time);
  std::string time = MessageTimeText(Time);
  std::string kind = KindText(MsgType);
  char letter = Letter();
  // A field equal to the previous message's is blanked to the same width, so the columns stay
  // aligned and only what changed stands out.
  if (last != nullptr) {
    if (MessageDateText(last->Time) == date) date.assign(date.size(), ' ');
    if (MessageTimeText(last->Time) == time) time.assign(time.size(), ' ');
    if (last->MsgType == MsgType) kind.assign(kind.size(), ' ');
    if (last->sIndex == sIndex) letter = ' ';
  }
  return fmt::format("{} {} {} {} {}", date, time, kind, letter, ShownText());
}

std::string MessageDateText(TDateTime t) {
  const TDateTimeParts p = DecodeDateTime(t);
  return fmt::format("{:04}-{:02}-{:02}", p.year, p.month, p.day);
}

std::string MessageTimeText(TDateTime t) {
  const TDateTimeParts p = DecodeDateTime(t);
  return fmt::format("{:02}:{:02}:{:02}", p.hour, p.minute, p.second);
}

// --- the list -------------------------------------------------------------------------

namespace {

// Changes kept for a window that falls behind; beyond that it builds afresh.
constexpr size_t kKeptChanges = 4096;

bool IsAlert(TMsgType t) { return t == mtError || t == mtWarning || t == mtNSZ; }

}  // namespace

ptrdiff_t TMessageList::IndexOf(uint64_t serial) const {
  const auto it = std::lower_bound(FItems.begin(), FItems.end(), serial,
                                   [](const TMessageItem& m, uint64_t s) { return m.Serial < s; });
  // The binary search needs FItems in ascending serial order. That holds because Add only appends
  // increasing serials and every erase keeps the order.
  return it != FItems.end() && it->Serial == serial ? it - FItems.begin() : -1;
}

const TMessageItem* TMessageList::Find(uint64_t serial) const {
  const ptrdiff_t i = IndexOf(serial);
  return i < 0 ? nullptr : &FItems[static_cast<size_t>(i)];
}

void TMessageList::Changed(uint64_t serial) {
  // Once the log holds more than kKeptChanges entries, the oldest is dropped and FChangesBase
  // counts it, so entry j is always change number FChangesBase + j.
  FChanges.push_back(serial);
  if (FChanges.size() > kKeptChanges) {
    FChanges.pop_front();
    ++FChangesBase;
  }
}

void TMessageList::Erase(ptrdiff_t index) {
  const auto it = FItems.begin() + index;
  // FAlerts counts errors, warnings and NSZ messages in the list; every removal goes through here
  // to keep that count right.
  if (IsAlert(it->MsgType)) --FAlerts;
  FItems.erase(it);
}

bool TMessageList::Add(int sIndex, TColor sColor, const std::string& text, TMsgType type,
                       TDateTime time) {
  // A new NSZ message replaces the session's previous one. The old one is erased and logged as
  // changed, so views drop its row.
  if (type == mtNSZ) {
    const auto nsz = FNSZOfSession.find(sIndex);
    if (nsz != FNSZOfSession.end()) {
      if (const ptrdiff_t i = IndexOf(nsz->second); i >= 0) {
        Erase(i);
        Changed(nsz->second);
      }
    }
  } else if (const auto last = FLastOfSession.find(sIndex); last != FLastOfSession.end()) {
    // Otherwise the session's last non-NSZ message, if it is still in the list with the same type
    // and text, just counts up. Views re-render that row, and false says no message was added.
    if (const ptrdiff_t i = IndexOf(last->second); i >= 0) {
      TMessageItem& m = FItems[static_cast<size_t>(i)];
      if (m.MsgType == type && m.Text == text) {
        ++m.Repeats;
        Changed(m.Serial);
        return false;
      }
    }
  }
  const uint64_t serial = FNextSerial++;
  FItems.push_back(TMessageItem{sIndex, sColor, text, type, time, 0, serial});
  (type == mtNSZ ? FNSZOfSession : FLastOfSession)[sIndex] = serial;
  if (IsAlert(type)) ++FAlerts;
  while (FItems.size() > kMaxMessages) Erase(0);
  return true;
}

void TMessageList::Recolor(int sIndex, TColor sColor) {
  for (TMessageItem& m : FItems) {
    if (m.sIndex == sIndex) m.sColor = sColor;
  }
  // Colours are stored in every item, so a recolour bumps the generation and forces views into a
  // full rebuild instead of row updates.
  ++FGeneration;
}

void TMessageList::Clear() {
  FItems.clear();
  FLastOfSession.clear();
  FNSZOfSession.clear();
  FAlerts = 0;
  // The base absorbs the cleared entries, so change numbers keep rising after a clear.
  FChangesBase += FChanges.size();
  FChanges.clear();
  ++FGeneration;
}

bool TMessageList::ChangesSince(uint64_t from, std::vector<uint64_t>& serials) const {
  serials.clear();
  // from is a change number. The result is false when the earliest wanted change has already been
  // dropped, which tells the caller to rebuild. With base 100, from 103 returns the changes from
  // 103 on, and from 98 returns false.
  if (from < FChangesBase) return false;
  for (uint64_t i = from - FChangesBase; i < FChanges.size(); ++i) serials.push_back(FChanges[i]);
  return true;
}

std::string TMessageList::SaveText() const {
  std::string out;
  const TMessageItem* last = nullptr;
  for (const TMessageItem& m : FItems) {
    out += m.ItemToString(last);
    // Each line ends in CR LF.
    out += "\r\n";
    last = &m;
  }
  return out;
}

// --- the rows -------------------------------------------------------------------------

void AppendMessageRows(const TMessageItem& m, const TMessageRow* previous, std::vector<TMessageRow>& out) {
  // A date row has no time: the first message of a day shows its own.
  const std::string date = MessageDateText(m.Time);
  // A different date from the row above, or no row above, starts a day. Its date row carries the
  // message's serial and time, so RowOf and DropBefore keep it next to its message.
  const bool newDay = previous == nullptr || MessageDateText(previous->At) != date;
  std::string time = MessageTimeText(m.Time);
  // Within a day the time is left blank when the row above shows the same second.
  if (!newDay && MessageTimeText(previous->At) == time) time.clear();
  if (newDay) {
    TMessageRow dateRow;
    dateRow.IsDate = true;
    dateRow.Text = date;
    dateRow.Serial = m.Serial;
    dateRow.At = m.Time;
    out.push_back(std::move(dateRow));
  }
  TMessageRow row;
  row.Letter = m.Letter();
  row.LetterColor = m.sColor;
  row.Time = std::move(time);
  row.Text = m.ShownText();
  row.MsgType = m.MsgType;
  row.Serial = m.Serial;
  row.At = m.Time;
  out.push_back(std::move(row));
}

// first > last adds nothing, as after rebuilding an empty list.
void TMessageRows::Touch(int first, int last) {
  for (int r = first; r <= last; ++r) FTouched.push_back(r);
}

void TMessageRows::Sync(const TMessageList& list, TMessageRowSink& sink) {
  FTouched.clear();
  // A new generation (recolour or clear), or a change log that no longer reaches FChangeCount,
  // forces a full rebuild.
  FRebuilt = list.Generation() != FGeneration || !list.ChangesSince(FChangeCount, FChanged);
  if (FRebuilt) {
    Rebuild(list, sink);
    return;
  }
  // Rows of messages trimmed off the front go first; with an empty list every row is older than
  // NextSerial.
  DropBefore(list.Items().empty() ? list.NextSerial() : list.Items().front().Serial, sink);
  uint64_t previous = 0;
  for (const uint64_t serial : FChanged) {
    // Not shown yet: it comes with the new rows. A run of repeats is one change.
    if (serial >= FEnd || serial == previous) continue;
    previous = serial;
    const int r = RowOf(serial);
    // A message of a filtered-out type has no row.
    if (r < 0) continue;
    // If the message is still in the list, only its text changed through a repeat. If it is gone,
    // it was an NSZ replaced by a newer one: its row goes, and Mend repairs the date row and time
    // around the gap.
    if (const TMessageItem* m = list.Find(serial)) {
      FRows[static_cast<size_t>(r)].Text = m->ShownText();
      sink.RowsChanged(r, r);
      Touch(r, r);
    } else {
      Remove(r, r, sink);
      Mend(r, sink);
    }
  }
  // New messages come last, after the removals, so the rows they follow are already settled.
  Append(list, sink);
  FChangeCount = list.ChangeCount();
  FEnd = list.NextSerial();
}

// BeginReset and EndReset bracket the swap, and every row counts as touched.
void TMessageRows::Rebuild(const TMessageList& list, TMessageRowSink& sink) {
  sink.BeginReset();
  const std::vector<TMessageRow> rows = BuildMessageRows(list.Items(), FFilter);
  FRows.assign(rows.begin(), rows.end());
  sink.EndReset();
  Touch(0, static_cast<int>(FRows.size()) - 1);
  FGeneration = list.Generation();
  FChangeCount = list.ChangeCount();
  FEnd = list.NextSerial();
}

void TMessageRows::DropBefore(uint64_t serial, TMessageRowSink& sink) {
  // The first message row that stays, with the date row right above it.
  auto keep = std::find_if(FRows.begin(), FRows.end(),
                           [serial](const TMessageRow& r) { return !r.IsDate && r.Serial >= serial; });
  // Step back onto the date row heading the first kept message so it stays. If no message row
  // remains, keep is the end and every row goes.
  if (keep != FRows.begin() && keep != FRows.end() && std::prev(keep)->IsDate) --keep;
  const int n = static_cast<int>(keep - FRows.begin());
  if (n == 0) return;
  Remove(0, n - 1, sink);
  // Mend(0) then repairs the new first row. A message whose date row left with earlier messages of
  // its day gets a date row again and shows its time.
  Mend(0, sink);
}

void TMessageRows::Append(const TMessageList& list, TMessageRowSink& sink) {
  const auto& items = list.Items();
  // Messages from FEnd on are new to this view.
  auto it = std::lower_bound(items.begin(), items.end(), FEnd,
                             [](const TMessageItem& m, uint64_t s) { return m.Serial < s; });
  std::vector<TMessageRow> added;
  for (; it != items.end(); ++it) {
    if (!MessageListed(it->MsgType, FFilter)) continue;
    // previous is the last new row if any, else the last shown row, so date and time blanking
    // carry on across old and new rows.
    const TMessageRow* previous = !added.empty() ? &added.back() : FRows.empty() ? nullptr : &FRows.back();
    AppendMessageRows(*it, previous, added);
  }
  if (added.empty()) return;
  const int first = static_cast<int>(FRows.size());
  const int last = first + static_cast<int>(added.size()) - 1;
  // One insert notification covers all the added rows.
  sink.BeginInsert(first, last);
  for (TMessageRow& r : added) FRows.push_back(std::move(r));
  sink.EndInsert();
  Touch(first, last);
}

void TMessageRows::Remove(int first, int last, TMessageRowSink& sink) {
  sink.BeginRemove(first, last);
  FRows.erase(FRows.begin() + first, FRows.begin() + last + 1);
  sink.EndRemove();
  // Rows touched further down moved up.
  const int n = last - first + 1;
  // Touched rows inside the removed range are dropped and those below shift up by n: removing rows
  // 2..4 turns touched row 7 into 4.
  std::erase_if(FTouched, [&](int r) { return r >= first && r <= last; });
  for (int& r : FTouched)
    if (r > last) r -= n;
}

void TMessageRows::Mend(int r, TMessageRowSink& sink) {
  auto row = [&](int i) -> TMessageRow& { return FRows[static_cast<size_t>(i)]; };
  const auto size = [&] { return static_cast<int>(FRows.size()); };
  // A date row that no message of its day follows goes.
  if (r > 0 && row(r - 1).IsDate && (r == size() || row(r).IsDate)) {
    Remove(r - 1, r - 1, sink);
    --r;
  }
  if (r == size()) return;
  // A date row that repeats the day of the message above it goes.
  if (row(r).IsDate) {
    // A date row stays unless the message above has the same date, which happens when the removed
    // rows separated two messages of one day.
    if (r == 0 || MessageDateText(row(r - 1).At) != row(r).Text) return;
    Remove(r, r, sink);
  }
  // Now a message row: a new day needs its date row, and its time shows
  // unless it equals the one of the message above.
  const bool newDay = r == 0 || (!row(r - 1).IsDate && MessageDateText(row(r - 1).At) != MessageDateText(row(r).At));
  if (newDay) {
    TMessageRow dateRow;
    dateRow.IsDate = true;
    dateRow.Text = MessageDateText(row(r).At);
    dateRow.Serial = row(r).Serial;
    dateRow.At = row(r).At;
    sink.BeginInsert(r, r);
    FRows.insert(FRows.begin() + r, std::move(dateRow));
    sink.EndInsert();
    // The inserted row pushes touched rows at or below r down by one.
    for (int& t : FTouched)
      if (t >= r) ++t;
    Touch(r, r);
    ++r;
  }
  std::string time = MessageTimeText(row(r).At);
  // r is above 0 here, because at r == 0 a date row was just inserted and r moved to 1. The time
  // is blanked under a message with the same time and shown otherwise; only an actual change
  // notifies the sink.
  if (!row(r - 1).IsDate && MessageTimeText(row(r - 1).At) == time) time.clear();
  if (row(r).Time != time) {
    row(r).Time = std::move(time);
    sink.RowsChanged(r, r);
    Touch(r, r);
  }
}

int TMessageRows::RowOf(uint64_t serial) const {
  // Rows run by serial, a date row before its message.
  const auto it = std::lower_bound(FRows.begin(), FRows.end(), serial, [](const TMessageRow& r, uint64_t s) {
    // A date row with the same serial counts as smaller, so the search skips it and lands on the
    // message row itself.
    return r.Serial < s || (r.Serial == s && r.IsDate);
  });
  return it != FRows.end() && it->Serial == serial && !it->IsDate ? static_cast<int>(it - FRows.begin()) : -1;
}
