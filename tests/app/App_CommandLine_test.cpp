/*
 * Checks ParseAppCommandLine and AppUsageText against tables of argument lists. It covers accepted
 * lines with the options and connections they should give, rejected lines with their exact
 * one-line error, the limit of 26 connections, how -h and --help override everything else, and
 * that the usage text matches the parser. Each table row runs under a SCOPED_TRACE of its quoted
 * arguments, so a failure names the line that caused it. Every call parses its own vector, and the
 * tests share no state.
 */
#include "app/App_CommandLine.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// Wraps each argument in single quotes and joins them with spaces, so empty arguments and
// arguments with spaces stay visible in a trace: {"--ini", "a b", ""} gives "'--ini' 'a b' ''".
std::string Joined(const Args& args) {
  std::string s;
  for (const std::string& a : args) s += (s.empty() ? "" : " ") + ("'" + a + "'");
  return s;
}

// One accepted command line and what it should parse to. A quitAfter of -1 is the result expected
// when no --quit-after is given. menu defaults to empty, so most rows can leave it out.
struct GoodCase {
  Args args;
  std::string ini;
  double quitAfter;
  std::string screenshot;
  Args connections;
  std::string menu = "";
};

TEST(AppCommandLine, AcceptedLinesGiveTheirOptionsAndConnections) {
  const GoodCase cases[] = {
      {{}, "", -1, "", {}},
      {{"--ini", "/x/a.ini"}, "/x/a.ini", -1, "", {}},
      {{"--ini=/x/a=b.ini"}, "/x/a=b.ini", -1, "", {}},
      {{"--quit-after", "4"}, "", 4, "", {}},
      {{"--quit-after=0.25"}, "", 0.25, "", {}},
      {{"--quit-after", "0"}, "", 0, "", {}},
      {{"--quit-after", "1e1"}, "", 10, "", {}},
      {{"--quit-after", "2", "--screenshot", "shot.png"}, "", 2, "shot.png", {}},
      {{"--screenshot=/tmp/A.PNG", "--quit-after=1"}, "", 1, "/tmp/A.PNG", {}},
      {{"--quit-after=1", "--screenshot=a.png", "--screenshot-menu", "Source>Rate"}, "", 1, "a.png", {}, "Source>Rate"},
      {{"DemoData"}, "", -1, "", {"DemoData"}},
      {{"TCP:127.0.0.1:5025", "--ini", "s.ini", "/dev/ttyUSB0", "127.0.0.1", "rec.txt"},
       "s.ini",
       -1,
       "",
       {"TCP:127.0.0.1:5025", "/dev/ttyUSB0", "127.0.0.1", "rec.txt"}},
      // After "--" everything is a connection, even what looks like an option.
      {{"--", "--ini", "-weird", "--"}, "", -1, "", {"--ini", "-weird", "--"}},
      // The value is taken whole, even when it starts with '-'.
      {{"--ini", "-dash.ini"}, "-dash.ini", -1, "", {}},
      // Given twice, the last one counts.
      {{"--ini", "a.ini", "--ini=b.ini"}, "b.ini", -1, "", {}},
  };
  // Every row is checked in full, including the fields the row does not set. So an option that
  // leaks into another field fails here too.
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    const TAppCommandLineResult r = ParseAppCommandLine(c.args);
    // ASSERT returns from the whole test, so one bad parse also skips the remaining rows. The
    // checks below never read the options of a result that is not Ok.
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.Error, "");
    EXPECT_FALSE(r.Options.Help);
    EXPECT_EQ(r.Options.IniFile, c.ini);
    // Exact comparison of doubles holds because every expected value (4, 0.25, 0, 10, 2, 1) is
    // exactly representable. For example, "1e1" must come out as exactly 10.
    EXPECT_EQ(r.Options.QuitAfterSeconds, c.quitAfter);
    EXPECT_EQ(r.Options.ScreenshotFile, c.screenshot);
    EXPECT_EQ(r.Options.Connections, c.connections);
    EXPECT_EQ(r.Options.ScreenshotMenu, c.menu);
  }
}

TEST(AppCommandLine, BadUsageGivesOneLineSayingWhatIsWrong) {
  const std::string longest(255, 'x');
  const struct {
    Args args;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"-"}, "unknown option '-'"},
      {{"--ini2=a"}, "unknown option '--ini2=a'"},
      {{"-h=1"}, "unknown option '-h=1'"},
      {{"DemoData", "--quit"}, "unknown option '--quit'"},
      {{"--ini"}, "option --ini needs a value"},
      {{"--ini="}, "option --ini needs a value"},
      {{"--quit-after"}, "option --quit-after needs a value"},
      {{"--screenshot"}, "option --screenshot needs a value"},
      {{"--help=yes"}, "option --help takes no value"},
      {{"--quit-after", "-1"}, "invalid number of seconds '-1'"},
      {{"--quit-after", "+1"}, "invalid number of seconds '+1'"},
      {{"--quit-after", "4s"}, "invalid number of seconds '4s'"},
      {{"--quit-after", " 4"}, "invalid number of seconds ' 4'"},
      {{"--quit-after", "1,5"}, "invalid number of seconds '1,5'"},
      {{"--quit-after", "inf"}, "invalid number of seconds 'inf'"},
      {{"--quit-after", "nan"}, "invalid number of seconds 'nan'"},
      {{"--quit-after", "1e999"}, "invalid number of seconds '1e999'"},
      {{"--quit-after", "0x10"}, "invalid number of seconds '0x10'"},
      {{"--quit-after=1", "--screenshot", "shot.jpg"}, "screenshot file must end in .png: 'shot.jpg'"},
      {{"--quit-after=1", "--screenshot", "shot.png.txt"},
       "screenshot file must end in .png: 'shot.png.txt'"},
      {{"--quit-after=1", "--screenshot", ".png"}, "screenshot file must end in .png: '.png'"},
      {{"--screenshot", "shot.png"}, "--screenshot needs --quit-after"},
      {{"--quit-after=1", "--screenshot-menu", "Source"}, "--screenshot-menu needs --screenshot"},
      {{""}, "empty connection string"},
      {{longest + "y"}, "connection string too long: 256 bytes, at most 255"},
      {{"--", std::string(1000, 'z')}, "connection string too long: 1000 bytes, at most 255"},
  };
  // Only Ok and the error text are compared. The options of a failed parse are not examined.
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    const TAppCommandLineResult r = ParseAppCommandLine(c.args);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Error, c.error);
  }
  EXPECT_TRUE(ParseAppCommandLine({longest}).Ok) << "255 bytes still fit";
}

TEST(AppCommandLine, TwentySixConnectionsAreTheMostOnePerSessionLetter) {
  Args args;
  // The strings end in "50A" to "50Z", which are not port numbers. Since the full set still parses
  // Ok, the parser counts connections here without checking what each string holds.
  for (char letter = 'A'; letter <= 'Z'; ++letter) args.push_back(std::string("TCP:127.0.0.1:50") + letter);
  const TAppCommandLineResult full = ParseAppCommandLine(args);
  ASSERT_TRUE(full.Ok) << full.Error;
  EXPECT_EQ(full.Options.Connections, args);

  // A 27th connection, of any kind, is one past the limit.
  args.push_back("DemoData");
  const TAppCommandLineResult tooMany = ParseAppCommandLine(args);
  EXPECT_FALSE(tooMany.Ok);
  EXPECT_EQ(tooMany.Error, "at most 26 connections");
}

TEST(AppCommandLine, HelpWinsOverEverythingAfterIt) {
  // The last list puts -h after a --screenshot that has no --quit-after. Alone that line fails
  // (see the bad-usage table), so asking for help skips the checks between options.
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"DemoData", "--help", "--bogus"},
                           Args{"--screenshot", "a.png", "-h"}}) {
    SCOPED_TRACE(Joined(args));
    const TAppCommandLineResult r = ParseAppCommandLine(args);
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_TRUE(r.Options.Help);
  }
  // Behind "--" it is a connection string like any other.
  const TAppCommandLineResult r = ParseAppCommandLine({"--", "--help"});
  ASSERT_TRUE(r.Ok);
  EXPECT_FALSE(r.Options.Help);
  EXPECT_EQ(r.Options.Connections, Args{"--help"});
}

// The help text and the parser must not drift apart: every option the text
// shows is one the parser takes, and the text fits a terminal.
TEST(AppCommandLine, UsageTextNamesOnlyOptionsTheParserTakesAndFitsEightyColumns) {
  const std::string text = AppUsageText();
  // rfind with position 0 tests "starts with": the text must open with the synopsis line.
  ASSERT_EQ(text.rfind("usage: VEL_App ", 0), 0u);
  std::istringstream lines(text);
  std::string line;
  int optionsSeen = 0;
  while (std::getline(lines, line)) {
    // Only lines starting with "usage:" may be longer than 80 columns. Every other line must fit a
    // terminal.
    if (line.rfind("usage:", 0) != 0) {  // the synopsis may run on
      EXPECT_LE(line.size(), 80u) << line;
    }
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      // Strips the list and bracket punctuation around words such as "[--ini" or "seconds),",
      // leaving the bare option to look up.
      while (!word.empty() && (word.back() == ',' || word.back() == ']' || word.back() == ')'))
        word.pop_back();
      while (!word.empty() && (word.front() == '[' || word.front() == '(')) word.erase(0, 1);
      // Any word of two or more characters that starts with '-' counts as an option, including
      // "--" and short forms such as "-h".
      if (word.size() < 2 || word[0] != '-') continue;
      ++optionsSeen;
      Args args{word};
      // Each option gets the companions it needs to parse alone: --ini and --quit-after get a
      // value, --screenshot gets --quit-after and a .png file, and --screenshot-menu gets the
      // whole chain. Any other option must parse on its own.
      if (word == "--ini" || word == "--quit-after") args.push_back("1");
      if (word == "--screenshot") args = {"--quit-after", "1", word, "a.png"};
      if (word == "--screenshot-menu") args = {"--quit-after", "1", "--screenshot", "a.png", word, "Source"};
      const TAppCommandLineResult r = ParseAppCommandLine(args);
      EXPECT_TRUE(r.Ok) << word << ": " << r.Error;
    }
  }
  // Without this, a usage text with no options would pass the loop without testing anything.
  EXPECT_GT(optionsSeen, 0);
}

}  // namespace
