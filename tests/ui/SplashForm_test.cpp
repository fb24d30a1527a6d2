// The progress note: shown around its text, replaced, hidden with its log
// lines, left alone off the UI thread, and on screen while the UI thread waits
// for a slow data server.

#include "ui/dialogs/SplashForm.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QScreen>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/App_QtUiDispatcher.h"
#include "engine/QZ_ZMTQ_Routinen.h"
#include "foundation/QZ_Utils.h"
#include "sessions/SessionTestSupport.h"
#include "support/LoopbackSockets.h"

namespace {

using namespace std::chrono_literals;
using sessions_test::TLogCapture;
using vel_test::TFd;

// The four lines HideSplash is expected to log as it takes a note down, checked in this order by
// InOrder. FreeSplash on its own is expected to write none of them.
const std::vector<std::string> kHideLines = {"HideSplash: FormSplash.Hide", "HideSplash: FormSplash.Close",
                                             "HideSplash: FormSplash.Free", "HideSplash: END"};

// Counts top-level widgets that are splash notes, hidden or not. One after a second ShowSplash
// means the note was replaced rather than duplicated; zero after a hide means no note widget
// remains at top level.
int CountNotes() {
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) n += dynamic_cast<TFormSplash*>(w) ? 1 : 0;
  return n;
}

// Each line once, in this order.
bool InOrder(const std::string& log, const std::vector<std::string>& lines) {
  // Each search starts just past the previous match. For {"a","b"}, the log "a x b" passes, while
  // "b a" fails because "b" is only found before "a".
  size_t at = 0;
  for (const std::string& line : lines) {
    at = log.find(line, at);
    if (at == std::string::npos) return false;
    at += line.size();
  }
  return true;
}

// Counts the paint events that reach a note, so that a test sees whether it
// was painted before the caller went on to block.
class TNotePaints : public QObject {
 public:
  // A filter on the application object sees events for every object, so notes created after this
  // point are counted too.
  TNotePaints() { QCoreApplication::instance()->installEventFilter(this); }
  // Taken off again so the filter does not outlive the fixture that holds it.
  ~TNotePaints() override { QCoreApplication::instance()->removeEventFilter(this); }
  int Count = 0;

 protected:
  bool eventFilter(QObject* target, QEvent* event) override {
    // Only paint events aimed at a splash note count. Count never resets, so tests compare it
    // before and after a call.
    if (event->type() == QEvent::Paint && dynamic_cast<TFormSplash*>(target)) ++Count;
    // Returning false lets every event go on to its target: the filter only counts, never
    // swallows.
    return false;
  }
};

class SplashFormTest : public ::testing::Test {
 protected:
  // The splash hooks log under this capture's id, so each test reads only its own lines.
  void SetUp() override { InstallSplashHooks(Log.Id()); }
  // Any note a test left up is freed first. The hooks are then reset to a default set, so a
  // wrapper installed by RecordNotes cannot reach the next test.
  void TearDown() override {
    TFormSplash::FreeSplash();
    UiHooks() = TQZ_UiHooks();
  }

  TLogCapture Log;
  // Built with the fixture, so paints from a test's very first ShowSplash are counted.
  TNotePaints Paints;
};

TEST_F(SplashFormTest, NoteWrapsItsTextReplacesItAndGoesWithItsLogLines) {
  ::ShowSplash("Connecting");
  TFormSplash* note = TFormSplash::Current();
  ASSERT_NE(note, nullptr);
  EXPECT_TRUE(note->isVisible());
  EXPECT_GT(Paints.Count, 0);  // painted before the caller goes on
  EXPECT_TRUE(note->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(note->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(note->palette().color(QPalette::Window), QColor(0xA6, 0xCA, 0xF0));

  // Longer than the first text, so the same note must grow to fit it rather than a new note
  // appearing.
  const std::string longer = "Connecting to TCP-Server 127.0.0.70:5025. Please wait...";
  ::ShowSplash(longer);
  EXPECT_EQ(TFormSplash::Current(), note);
  EXPECT_EQ(CountNotes(), 1);
  EXPECT_EQ(note->Text().toStdString(), longer);
  const QLabel* label = note->findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  // The label is at least as wide as its text in its own font, so nothing is clipped.
  EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(note->Text()));
  EXPECT_GT(label->x(), 0);
  // Equal margins on both sides. For example, a label at x = 10 that is 200 wide gives a note 220
  // wide; the height follows the same rule.
  EXPECT_EQ(note->width(), 2 * label->x() + label->width());
  EXPECT_EQ(note->height(), 2 * label->y() + label->height());
  const QWidget* active = QApplication::activeWindow();
  // The note is expected centred on the active window, or on the primary screen's free area when
  // there is none; two pixels of Manhattan distance allow for rounding.
  const QRect area = active ? active->frameGeometry() : QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_LE((note->geometry().center() - area.center()).manhattanLength(), 2);

  ::HideSplash();
  EXPECT_EQ(TFormSplash::Current(), nullptr);
  EXPECT_EQ(CountNotes(), 0);
  const std::string log = Log.Text();
  EXPECT_TRUE(InOrder(log, kHideLines)) << log;

  ::HideSplash();  // nothing shown: nothing to do
  ::FreeSplash();
  // Neither the second hide nor the free adds a line when no note is up.
  EXPECT_EQ(Log.Text(), log);
}

TEST_F(SplashFormTest, FreeingAtTheEndWritesNoLog) {
  ::ShowSplash("Disconnecting from remote server. Please wait...");
  ASSERT_NE(TFormSplash::Current(), nullptr);
  ::FreeSplash();
  EXPECT_EQ(TFormSplash::Current(), nullptr);
  EXPECT_EQ(CountNotes(), 0);
  // Freeing takes the note down without any HideSplash line, unlike HideSplash.
  EXPECT_EQ(Log.Text().find("HideSplash"), std::string::npos);
}

TEST_F(SplashFormTest, CallsFromAnotherThreadLeaveTheNoteAlone) {
  ::ShowSplash("shown here");
  TFormSplash* note = TFormSplash::Current();
  ASSERT_NE(note, nullptr);
  // The thread is joined before any check, so all three calls have returned before the note is
  // looked at.
  std::thread([] {
    ::ShowSplash("shown there");
    ::HideSplash();
    ::FreeSplash();
  }).join();
  EXPECT_EQ(TFormSplash::Current(), note);
  EXPECT_EQ(CountNotes(), 1);
  EXPECT_TRUE(note->isVisible());
  EXPECT_EQ(note->Text(), QStringLiteral("shown here"));
  const std::string log = Log.Text();
  // The refused show is logged with its text; the refused hide and free leave no HideSplash line
  // at all.
  EXPECT_NE(log.find("ShowSplash: not on the UI thread: shown there"), std::string::npos) << log;
  EXPECT_EQ(log.find("HideSplash"), std::string::npos) << log;
}

// --- a data server slow to answer ------------------------------------------------------------

// Takes the requests of a TCP data receiver on 127.0.0.71 and answers each
// line after a while: CONNECT with `connectAnswer` (an empty one closes the
// connection unanswered), anything else with "OK".
class TSlowDataServer {
 public:
  static constexpr const char* kIp = "127.0.0.71";
  // How long each answer is held back. The tests expect an open to take at least this long.
  static constexpr auto kSlowness = 300ms;

  // If bind or listen fails, the constructor returns with Port still 0 and no serving thread; the
  // tests stop on ASSERT_NE(server.Port, 0).
  explicit TSlowDataServer(std::string connectAnswer) : FConnectAnswer(std::move(connectAnswer)) {
    FListener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Port 0 lets the system choose a free port, which getsockname then reads back.
    sockaddr_in a = vel_test::Endpoint(kIp, 0);
    if (::bind(FListener.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListener.fd, 4) != 0)
      return;
    socklen_t len = sizeof a;
    ::getsockname(FListener.fd, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
    // Started only once Port is known. FThread is declared last, so it is destroyed first: the
    // jthread requests a stop and joins before the listener and request list it uses go away.
    FThread = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }

  // Returns a copy taken under the lock, since the serving thread may still be appending.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(FLock);
    return FRequests;
  }

  uint16_t Port = 0;

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      // Waits in 50 ms steps, so a stop request is noticed within about that long even with no
      // client.
      if (!vel_test::Readable(FListener.fd, 50ms)) continue;
      TFd peer(::accept4(FListener.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (peer.fd < 0) continue;
      std::string line;
      char c = 0;
      // Reads one byte at a time until a newline arrives, 2 s pass in silence, or a read fails.
      // The stored line keeps its newline if one came.
      while (line.find('\n') == std::string::npos && vel_test::Readable(peer.fd, 2s) && ::read(peer.fd, &c, 1) == 1)
        line += c;
      {
        std::lock_guard lock(FLock);
        FRequests.push_back(line);
      }
      std::this_thread::sleep_for(kSlowness);  // the slowness under test, not a wait for anything
      // Only a request beginning with CONNECT gets the configured answer; any other, such as
      // DISCONN, gets "OK".
      const std::string answer = line.starts_with("CONNECT") ? FConnectAnswer : "OK";
      if (answer.empty()) continue;  // hung up unanswered
      const std::string out = answer + "\r\n";
      [[maybe_unused]] const ssize_t n = ::write(peer.fd, out.data(), out.size());
    }
  }

  std::string FConnectAnswer;
  TFd FListener;
  mutable std::mutex FLock;
  std::vector<std::string> FRequests;
  std::jthread FThread;
};

// Taken right after each ShowSplash returns: whether the note was visible, whether it was painted
// during the call, and its text.
struct TShownNote {
  bool Visible = false;
  bool Painted = false;
  std::string Text;
};

// ConnectAnswer is what the server sends back to CONNECT; Opens says whether the open should
// report QZ_StatusOk.
struct TSlowServerCase {
  const char* Name;
  const char* ConnectAnswer;
  bool Opens;
};
// gtest prints a parameter through this, so failures name the case.
void PrintTo(const TSlowServerCase& c, std::ostream* os) { *os << c.Name; }

class SplashFormSlowServer : public SplashFormTest, public ::testing::WithParamInterface<TSlowServerCase> {
 protected:
  // What is on screen right after each note was put up.
  void RecordNotes() {
    auto real = UiHooks().ShowSplash;
    // Wraps the hook already installed by SetUp. The real show runs first and the state is sampled
    // only afterwards, so a note that got no paint during the call records Painted as false.
    UiHooks().ShowSplash = [this, real](const std::string& text) {
      const int paints = Paints.Count;
      real(text);
      const TFormSplash* note = TFormSplash::Current();
      Shown.push_back({note && note->isVisible(), Paints.Count > paints,
                       note ? note->Text().toStdString() : std::string()});
    };
  }

  bool NoteVisible() const { return TFormSplash::Current() && TFormSplash::Current()->isVisible(); }

  std::vector<TShownNote> Shown;
};

TEST_P(SplashFormSlowServer, NoteIsOnScreenWhileTheUiThreadWaitsAndGoesAfterwards) {
  TSlowDataServer server(GetParam().ConnectAnswer);
  ASSERT_NE(server.Port, 0);
  RecordNotes();
  const std::string address = std::string(TSlowDataServer::kIp) + ":" + std::to_string(server.Port);

  const int id = Multi_AddSource();
  char buf[QZ_TextBufferSize];
  std::snprintf(buf, sizeof buf, "TCP:%s", address.c_str());
  const auto started = std::chrono::steady_clock::now();
  // Runs on the test's own thread and blocks until the server's delayed answer comes or the server
  // hangs up.
  const int status = Multi_OpenConnection(id, buf, sizeof buf, true);
  EXPECT_GE(std::chrono::steady_clock::now() - started, TSlowDataServer::kSlowness);
  EXPECT_EQ(status == QZ_StatusOk, GetParam().Opens) << buf;
  // Exactly one note is put up for the open, whatever the server answers.
  ASSERT_EQ(Shown.size(), 1u);
  EXPECT_TRUE(Shown[0].Visible);
  EXPECT_TRUE(Shown[0].Painted);
  EXPECT_EQ(Shown[0].Text, "Connecting to TCP-Server " + address + ". Please wait...");
  // Gone again by the time the open returns, whether it was accepted or not.
  EXPECT_FALSE(NoteVisible());
  EXPECT_EQ(CountNotes(), 0);

  Multi_CloseConnection(id);
  EXPECT_FALSE(NoteVisible());
  EXPECT_EQ(CountNotes(), 0);
  // A refused or hung-up open has nothing to disconnect, so no second note and no DISCONN request
  // are expected.
  if (GetParam().Opens) {
    ASSERT_EQ(Shown.size(), 2u);
    EXPECT_TRUE(Shown[1].Visible);
    EXPECT_TRUE(Shown[1].Painted);
    EXPECT_EQ(Shown[1].Text, "Disconnecting from remote server. Please wait...");
    const std::vector<std::string> requests = server.Requests();
    // The first request is the CONNECT; the second must be the disconnect.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[1].starts_with("DISCONN")) << requests[1];
  } else {
    EXPECT_EQ(Shown.size(), 1u);
  }
  EXPECT_TRUE(InOrder(Log.Text(), kHideLines));
}

// "OK" opens, "BUSY" is refused, and an empty answer makes the server hang up unanswered. Each
// case's Name becomes its test suffix.
INSTANTIATE_TEST_SUITE_P(Answers, SplashFormSlowServer,
                         ::testing::Values(TSlowServerCase{"Accepted", "OK", true},
                                           TSlowServerCase{"Refused", "BUSY", false},
                                           TSlowServerCase{"HungUp", "", false}),
                         [](const auto& info) { return std::string(info.param.Name); });


// A session opens its source beside the UI thread, which serves the
// dispatcher's calls while it waits: the note is put up and taken down there.
TEST_F(SplashFormTest, AnOpenBesideTheUiThreadHasItsNoteShownThere) {
  TQtUiDispatcher ui;
  // With a dispatcher, calls from other threads are handed to the UI thread; the log check below
  // expects no "not on the UI thread" line.
  InstallSplashHooks(Log.Id(), &ui);
  TSlowDataServer server("OK");
  ASSERT_NE(server.Port, 0);
  const std::string address = std::string(TSlowDataServer::kIp) + ":" + std::to_string(server.Port);
  const int id = Multi_AddSource();
  char buf[QZ_TextBufferSize];
  std::snprintf(buf, sizeof buf, "TCP:%s", address.c_str());

  std::atomic<bool> done{false};
  // Written by the opener thread and read only after join, which orders the write before the read.
  int status = QZ_StatusFailed;
  std::thread opener([&] {
    status = Multi_OpenConnection(id, buf, sizeof buf, true);
    done = true;
    ui.PostToUiThread([] {});
  });
  std::string seen;
  // The UI thread serves dispatched calls in slices of up to 50 ms and samples the note between
  // them; seen keeps the last visible text.
  while (!done) {
    ui.ServePendingCalls(std::chrono::milliseconds(50));
    if (const TFormSplash* note = TFormSplash::Current(); note && note->isVisible()) seen = note->Text().toStdString();
  }
  opener.join();
  // One zero-wait pass runs any calls still queued when the loop ended, before the checks.
  ui.ServePendingCalls(std::chrono::milliseconds(0));
  EXPECT_EQ(status, QZ_StatusOk) << buf;
  EXPECT_EQ(seen, "Connecting to TCP-Server " + address + ". Please wait...");
  EXPECT_EQ(CountNotes(), 0) << "taken down once the open is over";
  EXPECT_EQ(Log.Text().find("not on the UI thread"), std::string::npos);
  Multi_CloseConnection(id);
  EXPECT_EQ(CountNotes(), 0);
}

}  // namespace
