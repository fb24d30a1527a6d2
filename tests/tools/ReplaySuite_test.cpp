// The replay suite: every recording in tests/data/replay/ replayed by velmon
// must show what its .expected file beside it says. The first line of that
// file is the velmon command ("# velmon --session --fast {}", {} for the
// recording); the recording's path reads as {} in the output too. New
// recordings and reviewed outputs come from scripts/replay-suite.
//
// A session's messages reach the output through the UI thread, the
// measurements from the report thread: where a message falls among the
// measurements is not fixed, so each kind is compared in its own order.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ProcessTestSupport.h"
#include "support/ChildProcess.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> v;
  for (std::string w; in >> w;) v.push_back(w);
  return v;
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

// What velmon prints for the command line of an expected file.
std::string Replay(const std::string& commandLine, const std::string& recording) {
  std::vector<std::string> args = Words(commandLine.substr(std::string("# velmon").size()));
  for (std::string& a : args) ReplaceAll(a, "{}", recording);
  vel_test::TReadProcess velmon(VEL_VELMON_PATH, args);
  EXPECT_EQ(velmon.Wait(std::chrono::seconds(60)), 0) << velmon.Err();
  std::string text = velmon.Output().Join();
  ReplaceAll(text, recording, "{}");
  return commandLine + "\n" + text;
}

// The measurement lines (and the command line), then the messages, each in its order.
std::string MessagesLast(const std::string& text) {
  std::string lines, messages;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const bool message = line.find(" info: ") != std::string::npos ||
                         line.find(" warning: ") != std::string::npos ||
                         line.find(" error: ") != std::string::npos;
    (message ? messages : lines) += line + "\n";
  }
  return lines + messages;
}

}  // namespace

TEST(ReplaySuite, EveryRecordingShowsWhatItsExpectedOutputSays) {
  const fs::path dir = fs::path(VEL_TEST_DATA_DIR) / "replay";
  std::vector<fs::path> expected;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".expected") expected.push_back(e.path());
  std::sort(expected.begin(), expected.end());
  ASSERT_FALSE(expected.empty()) << "no recordings in " << dir;
  for (const fs::path& file : expected) {
    const std::string recording = fs::path(file).replace_extension().string();
    SCOPED_TRACE(fs::path(recording).filename().string());
    ASSERT_TRUE(fs::exists(recording));
    const std::string want = process_test::ReadFile(file);
    const std::string commandLine = want.substr(0, want.find('\n'));
    ASSERT_EQ(commandLine.rfind("# velmon ", 0), 0u) << "first line: the velmon command";
    EXPECT_EQ(MessagesLast(Replay(commandLine, recording)), MessagesLast(want))
        << "if the change is right, review the new output: scripts/replay-suite diff";
  }
}
