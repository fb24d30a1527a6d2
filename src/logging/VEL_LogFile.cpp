/*
 * Writes the multi-sampler's log files. Free functions format header lines, column titles, time
 * stamps and each definition's part of a line. TVEL_LogFile owns one descriptor: it picks the
 * day's first free numbered name, writes whole CRLF-terminated lines and cuts a partial one back.
 * TVEL_LogFileOutput implements TSamplerOutput with one slot per definition index: NewFile keeps
 * the header and opens a file, WriteLine stamps and appends, reopening when needed, and CloseFile
 * ends it. While files cannot be opened or written, lines are counted as lost, opens are tried at
 * most once a second, and the loss is told through the message callback.
 */
#include "logging/VEL_LogFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"

namespace {

using namespace std::chrono;

constexpr std::string_view kMessagePrefix = "#Message:   ";
constexpr std::string_view kCommentPrefix = "# # ";
constexpr int kMaxFileNumber = 100000;  // a folder never holds that many files of one day

// Writes the last two decimal digits of v, so 2024 gives "24".
void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Six digits: year modulo 100, month and day, each zero-padded to two.
std::string DateText(TLocalTime t) {
  const year_month_day ymd{floor<days>(t)};
  char b[6];
  Put2(b, static_cast<int>(ymd.year()) % 100);
  Put2(b + 2, static_cast<int>(static_cast<unsigned>(ymd.month())));
  Put2(b + 4, static_cast<int>(static_cast<unsigned>(ymd.day())));
  return std::string(b, 6);
}

// Falls back to the working folder "./" when the link cannot be read.
std::string ExecutableFolder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("./") : exe.parent_path().string() + "/";
}


// to_chars without a precision gives the shortest text that reads back to the same double; the dot
// is then swapped for the separator, so 0.5 with ',' gives "0,5".
std::string ShortestNumber(double v, char sep) {
  char b[32];
  const auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::general);
  std::string s(b, r.ptr);
  for (char& c : s)
    if (c == '.') c = sep;
  return s;
}

// Header with its message line replaced; the message says why the file began.
std::vector<std::string> WithMessage(std::vector<std::string> Header, const std::string& Message) {
  // Only the first message line is replaced; a header without one comes back unchanged.
  for (auto& l : Header)
    if (l.starts_with(kMessagePrefix)) {
      l = std::string(kMessagePrefix) + Message;
      break;
    }
  return Header;
}

// Only numbers carry a separator; an event text is no evidence of one.
char SeparatorOf(std::string_view Line) {
  // A comma wins over a dot, so a line holding both counts as ','; a line with neither gives 0,
  // which leaves the file's separator unset and unchecked.
  if (Line.starts_with(kCommentPrefix)) return 0;
  if (Line.find(',') != std::string_view::npos) return ',';
  if (Line.find('.') != std::string_view::npos) return '.';
  return 0;
}

}  // namespace

// Local wall-clock time from localtime_r plus the system clock's milliseconds, so day boundaries
// are the local ones used by DateText and DayEnded.
TLocalTime VEL_LocalNow() {
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()) % 1000;
  const local_days d{year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                     day{static_cast<unsigned>(tm.tm_mday)}};
  return d + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec} + ms;
}

int VEL_LogColumnWidth(int LogType) {
  return LogType >= 0 && LogType < 4 ? kLogColumnWidth[static_cast<size_t>(LogType)] : kLogColumnWidth[0];
}

namespace {
// Into a buffer of 17, so a line needs no allocation for its stamp.
size_t FormatStamp(char* b, TLocalTime Time, char Sep) {
  const auto day = floor<days>(Time);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> hms{Time - day};
  Put2(b, static_cast<int>(ymd.year()) % 100);
  Put2(b + 2, static_cast<int>(static_cast<unsigned>(ymd.month())));
  Put2(b + 4, static_cast<int>(static_cast<unsigned>(ymd.day())));
  b[6] = ' ';
  Put2(b + 7, static_cast<int>(hms.hours().count()));
  Put2(b + 9, static_cast<int>(hms.minutes().count()));
  Put2(b + 11, static_cast<int>(hms.seconds().count()));
  // "YYMMDD hhmmss" takes 13 characters; with a separator, it and three millisecond digits follow,
  // making 17, e.g. 345 ms with ',' appends ",345".
  if (Sep == 0) return 13;
  const int ms = static_cast<int>(hms.subseconds().count());
  b[13] = Sep;
  b[14] = static_cast<char>('0' + ms / 100);
  Put2(b + 15, ms % 100);
  return 17;
}
}  // namespace

std::string VEL_LogTimeStamp(TLocalTime Time, char Sep) {
  char b[17];
  return std::string(b, FormatStamp(b, Time, Sep));
}

std::vector<std::string> VEL_LogHeaderLines(const TLogDefinition& LogDef, const std::string& ResetText,
                                            const TLogSourceLookup& Sources, char DecimalSeparator) {
  if (!LogDef.FAddHeder) return {};
  std::vector<std::string> h;
  h.push_back("#Filename:  " + LogDef.FileName());
  // This message line carries ResetText until WithMessage puts the reason a file began in its
  // place.
  h.push_back(std::string(kMessagePrefix) + ResetText);
  h.emplace_back("#");
  for (int i = 0; i < LogDef.Count(); ++i) {
    const TSimpleLogDefinition& s = *LogDef.GetDefinition(i);
    TLogSourceInfo none;
    none.FCounter = false;
    // A source the lookup does not know is described from the empty 'none', so every source gets
    // the same eight lines.
    const TLogSourceInfo* p = Sources ? Sources(s.FSource) : nullptr;
    const TLogSourceInfo& src = p ? *p : none;
    const char letter = static_cast<char>('A' + s.FSource);
    h.push_back(src.FFriendlyName.empty() ? fmt::format("#Source:    [{}]", letter)
                                          : fmt::format("#Source:    [{}: {}]", letter, src.FFriendlyName));
    h.push_back("#Device:    " + src.FConnection);
    h.push_back(src.FCounter ? "#Mode:      " + src.FMode : std::string("#"));
    h.push_back("#Interval:  " + src.FInterval);
    h.push_back(src.FCounter ? "#Scrambler: " + src.FScrambler : std::string("#"));
    for (int k = 1; k <= 2; ++k) {
      const size_t kk = static_cast<size_t>(k - 1);
      // A combination gets its multipliers only for a counter with it enabled at the source and in
      // the definition's group 2; otherwise a bare "#" keeps the line count.
      if (!src.FCounter || !src.FLinCombEnabled[kk] || !LogEnabled(s.FEnabled, 2, k)) {
        h.emplace_back("#");
        continue;
      }
      std::string l = fmt::format("#LinComb{}:  ", k);
      const auto& m = src.FLinCombMultipliers[kk];
      for (size_t c = 0; c < src.FChannelNames.size(); ++c) {
        // One multiplier per channel name, 0 where the multipliers are fewer.
        l += ShortestNumber(c < m.size() ? m[c] : 0.0, DecimalSeparator ? DecimalSeparator : '.');
        l += "  ";
      }
      h.push_back(std::move(l));
    }
    h.emplace_back("#");
  }
  h.push_back(VEL_LogColumnTitles(LogDef, Sources));
  return h;
}

namespace {
// A column title: right-aligned in w characters, with its number in front
// while there is room for it and a blank; a long name is cut at a character.
std::string TitleCell(const std::string& name, const std::string& number, int w) {
  const size_t W = static_cast<size_t>(w);
  const size_t len = Utf8Length(name);
  // The number goes in front only with a character to spare: at width 10 with "3:", a 7-character
  // name shows as "3:" plus name, an 8-character one alone.
  return Utf8PadLeftCut(len + number.size() < W ? number + name : name, W);
}
}  // namespace

std::string VEL_LogColumnTitles(const TLogDefinition& LogDef, const TLogSourceLookup& Sources) {
  std::string t = "#Channels:       ";  // as wide as the time stamp
  for (int i = 0; i < LogDef.Count(); ++i) {
    const TSimpleLogDefinition& s = *LogDef.GetDefinition(i);
    const TLogSourceInfo* src = Sources ? Sources(s.FSource) : nullptr;
    const int w = VEL_LogColumnWidth(s.FType);
    t += " S";
    // The status column " S" is titled even for an unknown source; its other columns then stay
    // untitled.
    if (!src) continue;
    if (src->FCounter)
      for (int k = 1; k <= src->FFdiCount && k <= kLogGroupColumns; ++k) {
        if (!LogEnabled(s.FEnabled, 3, k)) continue;
        t += Utf8PadRightCut(fmt::format("  FDI{}", k), kLogFdiWidth);
      }
    const int channels = static_cast<int>(src->FChannelNames.size());
    for (int k = 1; k <= channels && k <= kLogGroupColumns; ++k) {
      if (!LogEnabled(s.FEnabled, 1, k)) continue;
      const std::string& n = src->FChannelNames[static_cast<size_t>(k - 1)];
      t += TitleCell(n, fmt::format("{}:", k), w);
    }
    if (!src->FCounter) continue;
    for (int k = 1; k <= 2; ++k) {
      const size_t kk = static_cast<size_t>(k - 1);
      if (!src->FLinCombEnabled[kk] || !LogEnabled(s.FEnabled, 2, k)) continue;
      const std::string& n = src->FLinCombName[kk];
      t += TitleCell(n, fmt::format("LC{}:", k), w);
    }
  }
  return t;
}

void VEL_AppendLogPart(std::string& Line, const TSimpleLogDefinition& Simple, std::string_view E0,
                       std::string_view E1, std::string_view E2) {
  // E0 holds the status character and channel fields of width w, E1 the combination fields, E2 the
  // FDI fields; only whole fields, at most kLogGroupColumns per group and enabled in their group,
  // are taken, so with w 10 an E1 of 25 characters gives two fields and drops 5.
  const size_t w = static_cast<size_t>(VEL_LogColumnWidth(Simple.FType));
  Line += ' ';
  Line += E0.empty() ? '0' : E0[0];
  auto pieces = [&](std::string_view e, size_t pw, int group) {
    for (size_t k = 0; (k + 1) * pw <= e.size() && k < kLogGroupColumns; ++k)
      if (LogEnabled(Simple.FEnabled, group, static_cast<int>(k + 1))) Line.append(e.substr(k * pw, pw));
  };
  pieces(E2, kLogFdiWidth, 3);
  pieces(E0.empty() ? E0 : E0.substr(1), w, 1);
  pieces(E1, w, 2);
}

void VEL_AppendLogPlaceholder(std::string& Line, const TSimpleLogDefinition& Simple, bool Counter,
                              int ChannelCount, int FdiCount) {
  const int w = VEL_LogColumnWidth(Simple.FType);
  // Stands in for a missing report with one field per enabled column: a blank and eight dashes per
  // FDI, a blank and w−1 dashes per channel and combination.
  Line += " -";
  if (Counter)
    for (int k = 1; k <= FdiCount && k <= kLogGroupColumns; ++k)
      if (LogEnabled(Simple.FEnabled, 3, k)) Line += " --------";
  auto dash = [&] {
    Line += ' ';
    Line.append(static_cast<size_t>(w - 1), '-');
  };
  for (int k = 1; k <= ChannelCount && k <= kLogGroupColumns; ++k)
    if (LogEnabled(Simple.FEnabled, 1, k)) dash();
  // The combinations are cut from the same dashes, so only as many as there are channels.
  for (int k = 1; k <= 2 && k <= ChannelCount; ++k)
    if (LogEnabled(Simple.FEnabled, 2, k)) dash();
}

// ---------------------------------------------------------------------------

TVEL_LogFile::TVEL_LogFile(const std::string& DefFileName, TLocalClock Clock, int DefIndex)
    : FDefFileName(DefFileName), FClock(std::move(Clock)), FDefIndex(DefIndex) {
  SplitFileName(DefFileName);
}

TVEL_LogFile::~TVEL_LogFile() { Close(); }

void TVEL_LogFile::SplitFileName(const std::string& Name) {
  const std::filesystem::path p(Name);
  // Without a folder in the name, files go beside the executable; without an extension they get
  // ".txt".
  FFilePath = p.has_parent_path() ? p.parent_path().string() + "/" : ExecutableFolder();
  FFileExtension = p.has_extension() ? p.extension().string() : std::string(".txt");
  FFileBody = p.stem().string();
}

std::string TVEL_LogFile::NextFileName() const {
  const std::string stem = FFilePath + FFileBody + "_" + DateText(FClock()) + "_";
  for (int n = 1;; ++n) {
    std::string c = stem + std::to_string(n) + FFileExtension;
    struct stat st {};
    // Answers the first numbered name of today that lstat does not find, or the one numbered
    // 100000 once all below are taken.
    if (::lstat(c.c_str(), &st) != 0 || n >= kMaxFileNumber) return c;
  }
}

bool TVEL_LogFile::Open(const std::vector<std::string>& Header) {
  Close();
  // Forgotten with each file, so the file's first line with a number sets it anew.
  FDecimalSeparator = 0;
  const std::string stem = FFilePath + FFileBody + "_" + DateText(FClock()) + "_";
  // A name that exists, or whose lock another writer holds, is skipped; any other error ends the
  // attempt.
  for (int n = 1; n < kMaxFileNumber; ++n) {
    std::string name = stem + std::to_string(n) + FFileExtension;
    // O_EXCL: a file that exists, perhaps held by another instance, is never truncated.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      FErrorMessage = fmt::format("cannot create {}: {}", name, std::strerror(errno));
      return false;
    }
    // Another writer that opened the name in the same instant keeps it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    LogIt(0, fmt::format("TMultiSamplerDefinition[{}].OpenFile: {}", FDefIndex, name));
    FFd = fd;
    // Bytes of complete lines only: the length a failed write is cut back to.
    FWhole = 0;
    FFileName = std::move(name);
    FFileDate = FClock();
    // A header line that fails fails the open with the descriptor still set; OpenNext then closes
    // it.
    for (const auto& l : Header)
      if (!WriteText(l)) return false;
    return true;
  }
  FErrorMessage = "no free file name for " + stem;
  return false;
}

bool TVEL_LogFile::WriteAll(std::string_view Bytes) {
  const size_t size = Bytes.size();
  // write may take part of the buffer; the loop resumes after the bytes taken and retries on
  // EINTR.
  while (!Bytes.empty()) {
    const ssize_t r = ::write(FFd, Bytes.data(), Bytes.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      FErrorMessage = fmt::format("cannot write {}: {}", FFileName, std::strerror(errno));
      // A full disk may have taken part of the line; a broken line would spoil the file for readers.
      if (::ftruncate(FFd, static_cast<off_t>(FWhole)) != 0)
        FErrorMessage += fmt::format("; its last line stays cut: {}", std::strerror(errno));
      else
        ::lseek(FFd, static_cast<off_t>(FWhole), SEEK_SET);
      return false;
    }
    Bytes.remove_prefix(static_cast<size_t>(r));
  }
  // Counted only once the whole line is out, so a cut-back leaves complete lines only.
  FWhole += static_cast<int64_t>(size);
  return true;
}

bool TVEL_LogFile::WriteText(std::string_view Text) {
  if (FFd < 0) return false;
  FBuf.assign(Text);
  FBuf += "\r\n";
  return WriteAll(FBuf);
}

bool TVEL_LogFile::WriteStamped(std::string_view Text) {
  if (FFd < 0) return false;
  char stamp[17];
  // Lines written before the file has a separator carry the 13-character stamp without
  // milliseconds.
  FBuf.assign(stamp, FormatStamp(stamp, FClock(), FDecimalSeparator));
  FBuf += Text;
  FBuf += "\r\n";
  return WriteAll(FBuf);
}

void TVEL_LogFile::Close() {
  if (FFd < 0) return;
  LogIt(0, fmt::format("TMultiSamplerDefinition[{}].Close: {}", FDefIndex, FFileName));
  ::fsync(FFd);
  struct stat st {};
  // Still holding the lock, so nobody else has begun writing into it. A file
  // that lost its name may share it with a stranger's file by now.
  if (::fstat(FFd, &st) == 0 && st.st_size == 0 && st.st_nlink > 0) ::unlink(FFileName.c_str());
  ::close(FFd);
  FFd = -1;
}

bool TVEL_LogFile::Removed() {
  struct stat st {};
  // A link count of 0 means the name was deleted while the descriptor stayed open.
  if (FFd < 0 || ::fstat(FFd, &st) != 0 || st.st_nlink > 0) return false;
  FErrorMessage = FFileName + " was removed";
  return true;
}

bool TVEL_LogFile::DayEnded() const {
  // Compares local days, so a file opened before midnight ends its day at midnight, not 24 hours
  // later.
  return FFd >= 0 && floor<days>(FClock()) > floor<days>(FFileDate);
}

// ---------------------------------------------------------------------------

TVEL_LogFileOutput::TVEL_LogFileOutput(TLocalClock Clock, TMessageEvent OnMessage)
    : FClock(std::move(Clock)), FOnMessage(std::move(OnMessage)) {}

TVEL_LogFileOutput::~TVEL_LogFileOutput() {
  for (auto& [dIndex, S] : FSlots)
    if (S.FWanted) TellLost(dIndex, S);
}

TVEL_LogFileOutput::TSlot* TVEL_LogFileOutput::Slot(int dIndex) {
  auto it = FSlots.find(dIndex);
  return it == FSlots.end() ? nullptr : &it->second;
}

void TVEL_LogFileOutput::Tell(int dIndex, TLogFileSeverity Severity, const std::string& Text) {
  if (FOnMessage) FOnMessage(dIndex, Severity, Text);
}

void TVEL_LogFileOutput::Warning(int dIndex, const std::string& Text) { Tell(dIndex, lfWarning, Text); }

bool TVEL_LogFileOutput::OpenNext(int dIndex, TSlot& S) {
  S.FLastTry = FClock();
  // A pending message such as "New Day" takes the message line; while failing with lines lost, the
  // loss text is applied last and so replaces it.
  std::vector<std::string> header = S.FPendingMessage.empty() ? S.FHeader : WithMessage(S.FHeader, S.FPendingMessage);
  if (S.FFailing && S.FLost > 0 && !header.empty())
    header = WithMessage(std::move(header), fmt::format("Log file could not be written, {} lines lost", S.FLost));
  if (!S.FFile->Open(header)) {
    S.FFile->Close();
    Fail(dIndex, S);
    return false;
  }
  S.FPendingMessage.clear();
  S.FLastCheck = S.FLastTry;
  return true;
}

void TVEL_LogFileOutput::Fail(int dIndex, TSlot& S) {
  S.FLastTry = FClock();
  // Told once per failing period; later failures only move the retry time.
  if (S.FFailing) return;
  S.FFailing = true;
  S.FLastTold = S.FLastTry;
  Tell(dIndex, lfError,
       fmt::format("Log {}: {}; trying again with the next line", dIndex + 1, S.FFile->FErrorMessage));
}

void TVEL_LogFileOutput::Lose(int dIndex, TSlot& S) {
  ++S.FLost;
  // A folder that never comes back must not keep the loss quiet until the end.
  if (FClock() - S.FLastTold >= std::chrono::minutes(1)) TellLost(dIndex, S);
}

void TVEL_LogFileOutput::TellLost(int dIndex, TSlot& S) {
  S.FLastTold = FClock();
  if (S.FFailing && S.FLost > 0)
    Tell(dIndex, lfError, fmt::format("Log {}: {} lines could not be written", dIndex + 1, S.FLost));
}

void TVEL_LogFileOutput::Recovered(int dIndex, TSlot& S) {
  // The lost count restarts at zero for the next failing period.
  Tell(dIndex, lfWarning,
       fmt::format("Log {}: writing {} again, {} lines could not be written", dIndex + 1, S.FFile->FFileName,
                   S.FLost));
  S.FFailing = false;
  S.FLost = 0;
}

void TVEL_LogFileOutput::NewFile(int dIndex, const TLogDefinition& Def, const std::vector<std::string>& Header) {
  // operator[] makes the slot on first use; its file object stays while the definition's file name
  // is unchanged and is remade otherwise.
  TSlot& S = FSlots[dIndex];
  if (!S.FFile || S.FFile->DefFileName() != Def.FileName())
    S.FFile = std::make_unique<TVEL_LogFile>(Def.FileName(), FClock, dIndex);
  S.FFile->Close();
  S.FHeader = Header;
  S.FWanted = true;
  // A failed open is not returned: WriteLine retries once a second has passed.
  OpenNext(dIndex, S);
}

void TVEL_LogFileOutput::WriteLine(int dIndex, const std::string& Line) {
  TSlot* S = Slot(dIndex);
  // Lines for a slot never opened or already closed are dropped without being counted.
  if (!S || !S->FWanted) return;
  if (!Put(dIndex, *S, Line)) {
    Lose(dIndex, *S);
    return;
  }
  // Told only once a line really went out, not when a file could merely be created.
  if (S->FFailing) Recovered(dIndex, *S);
}

bool TVEL_LogFileOutput::Put(int dIndex, TSlot& S, const std::string& Line) {
  TVEL_LogFile& F = *S.FFile;
  const TLocalTime now = FClock();
  // At most one attempt a second while the folder or disk is away.
  if (!F.IsOpen() && (now - S.FLastTry < std::chrono::seconds(1) || !OpenNext(dIndex, S))) return false;
  if (now - S.FLastCheck >= std::chrono::seconds(1)) {
    S.FLastCheck = now;
    // Writes into a removed file succeed and vanish; look once a second.
    if (F.Removed()) {
      F.Close();
      Fail(dIndex, S);
      return false;
    }
  }
  const char sep = SeparatorOf(Line);
  // A line whose separator differs from the file's starts a new file: a file begun with '.' that
  // gets "1,5" closes, and the next opens with "Floating point format changed" as its message.
  if (sep != 0 && F.FDecimalSeparator != 0 && sep != F.FDecimalSeparator) {
    // Keep the line: it begins the next file, whose header says why.
    F.Close();
    S.FPendingMessage = "Floating point format changed";
    if (!OpenNext(dIndex, S)) return false;
  }
  // After a reopen the file's separator is 0 again, so the changed one becomes the new file's.
  if (sep != 0 && F.FDecimalSeparator == 0) F.FDecimalSeparator = sep;
  if (!F.WriteStamped(Line)) {
    F.Close();
    Fail(dIndex, S);
    return false;
  }
  return true;
}

void TVEL_LogFileOutput::CloseFile(int dIndex, const std::string& /*Reason*/) {
  TSlot* S = Slot(dIndex);
  if (!S) return;
  if (S->FFile) S->FFile->Close();
  // Once per close: a folder that never comes back would otherwise leave the loss untold.
  if (S->FWanted) TellLost(dIndex, *S);
  S->FWanted = false;
}

bool TVEL_LogFileOutput::NewDay(int dIndex) {
  TSlot* S = Slot(dIndex);
  if (!S || !S->FFile || !S->FFile->DayEnded()) return false;
  LogIt(0, fmt::format("TMultiSamplerDefinition[{}].CheckNewFile True", dIndex));
  // The message is used when the next file of this slot opens.
  S->FPendingMessage = "New Day";
  return true;
}

std::string TVEL_LogFileOutput::FileName(int dIndex) const {
  auto it = FSlots.find(dIndex);
  return it == FSlots.end() || !it->second.FFile ? std::string() : it->second.FFile->FFileName;
}

int64_t TVEL_LogFileOutput::LostLines(int dIndex) const {
  auto it = FSlots.find(dIndex);
  return it == FSlots.end() ? 0 : it->second.FLost;
}
