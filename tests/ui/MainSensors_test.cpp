// The main window with sensor sessions: a first start on the demo sensor
// opens a sensor session with its text window, which the display timer
// fills; the session and its window come back at the next start; and a
// sensor that needs a counter is closed when no counter has run for the
// check timer's interval.

#include "ui/ConnectionDialogAnswers.h"
#include "ui/MainTestSupport.h"
#include "ui/main/Main.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMenu>
#include <QTimer>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/App_QtUiDispatcher.h"
#include "foundation/App_Settings.h"
#include "foundation/QZ_Utils.h"
#include "foundation/VEL_Settings.h"
#include "sensors/VEL_SensorDevice.h"
#include "sensors/VEL_SensorSession.h"
#include "sessions/VEL_Sessions.h"
#include "ui/text/TextSensorWin.h"
#include "ui/text/TextWin.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A sensor that needs a counter beside it, as the network sensors do, but
// polls the demo device: it runs without any instrument.
class TNeedySensor final : public TSensorSessionItem {
 public:
  using TSensorSessionItem::TSensorSessionItem;

 protected:
  std::shared_ptr<TVEL_BaseSensorDevice> MakeDevice(std::string&, std::string&) override {
    FNeedsZMT = true;
    return std::make_shared<TVEL_DemoSensorDevice>();
  }
};

constexpr const char* kNeedySensor = "NeedySensor";

class TSensorMainForm : public TMainForm {
 public:
  TSensorMainForm(TVELSettings& settings, TUiDispatcher& ui, TMainOptions options)
      : TMainForm(settings, ui, std::move(options)), FUiRef(ui) {}

 protected:
  std::unique_ptr<TSessionItem> CreateSession(int sIndex, const std::string& connection) override {
    if (connection == kNeedySensor) return std::make_unique<TNeedySensor>(MainLogId(), sIndex, FUiRef, this);
    return TMainForm::CreateSession(sIndex, connection);
  }

 private:
  TUiDispatcher& FUiRef;
};

// Runs the event loop (timers, the sessions' calls) until `done`.
template <class Pred>
bool RunUntil(Pred done, std::chrono::milliseconds timeout = 20s) {
  if (done()) return true;
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  poll.start(10);
  QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
  loop.exec();
  return done();
}

QStringList Texts(const QMenu* m) {
  QStringList t;
  for (const QAction* a : m->actions()) t << (a->isSeparator() ? QStringLiteral("-") : a->text());
  return t;
}

class MainSensorTest : public TMainFormFixture<TSensorMainForm> {
 protected:
  MainSensorTest() : TMainFormFixture("vel_main_sensor_test_") {}
  void CloseForm() {
    FForm->close();
    ProcessEvents();
  }
  TAppSettings Saved() const {
    std::ifstream in(FIni, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    TAppSettings a;
    a.LoadFromBytes(s.str());
    return a;
  }
  int MessagesWith(const std::string& text) const {
    const auto& items = FForm->Messages().Items();
    return static_cast<int>(
        std::count_if(items.begin(), items.end(), [&](const TMessageItem& m) { return m.Text == text; }));
  }
};

TEST_F(MainSensorTest, AFirstStartOnTheDemoSensorShowsItsValuesAndComesBackAtTheNextStart) {
  TSensorMainForm& f = Start({"DemoSensor"});
  TSensorSessionItem* sensor = f.GetSensorSession(0);
  ASSERT_NE(sensor, nullptr);
  EXPECT_EQ(f.GetQZSession(0), nullptr);
  EXPECT_TRUE(sensor->IsRunning());
  EXPECT_EQ(f.InfoChild(0), nullptr) << "the info panel is a counter's";
  EXPECT_FALSE(f.CheckTimer().isActive()) << "the demo sensor needs no counter";
  // A sensor has no mode, scrambler or counter inputs.
  EXPECT_EQ(Texts(f.SourceMenu()), (QStringList{"&Rate", "-", "Channel Colors/Names...", "-", "&Change Source...",
                                                "&New Source..."}));
  EXPECT_FALSE(f.ActionMenu()->menuAction()->isEnabled());

  ASSERT_EQ(Windows(vkMessages).size(), 1u);
  ASSERT_EQ(Windows(vkTextSensor).size(), 1u);
  auto* text = dynamic_cast<TTextSensorChild*>(Windows(vkTextSensor).front());
  ASSERT_NE(text, nullptr);
  // The display timer fills it.
  ASSERT_TRUE(RunUntil([&] { return text->Grid().RowCount() == 4 && !text->Grid().Cell(3, 0).empty(); }));
  EXPECT_EQ(text->Grid().Cell(0, 1), "°C");
  // The rate menu reaches the sensor.
  f.FindAction("Rate200ms")->trigger();
  EXPECT_TRUE(RunUntil([&] { return sensor->GetIntervalMs() == 200; }));

  // The counter windows are not for a sensor, nor the sensor window for a counter.
  EXPECT_EQ(f.CreateView(vkTextPhase, sensor), nullptr);
  const int counter = f.SourceNewExecute("DemoData");
  ASSERT_EQ(counter, 1);
  ASSERT_NE(f.GetQZSession(counter), nullptr);
  EXPECT_EQ(f.CreateView(vkTextSensor, f.GetSession(counter)), nullptr);
  f.RemoveSession(counter);

  CloseForm();
  TAppSettings s = Saved();
  EXPECT_EQ(s.GetValue("Session_0_SessionType", int32_t{-1}), stSnmpSensor);
  EXPECT_EQ(s.GetValue("Session_0_OpenString", ""), "DemoSensor");
  EXPECT_EQ(s.GetValue("View_2_Id", int32_t{-1}), vkTextSensor);

  // The stored type wins over what a first start would choose.
  TSensorMainForm& again = Start();
  ASSERT_NE(again.GetSensorSession(0), nullptr);
  EXPECT_TRUE(again.GetSensorSession(0)->IsRunning());
  EXPECT_EQ(Windows(vkTextSensor).size(), 1u);
}

TEST_F(MainSensorTest, ASensorWithoutACounterIsClosedWhenTheCheckTimerEnds) {
  TSensorMainForm& f = Start({kNeedySensor});
  TSensorSessionItem* sensor = f.GetSensorSession(0);
  ASSERT_NE(sensor, nullptr);
  ASSERT_TRUE(sensor->IsRunning());
  ASSERT_TRUE(sensor->NeedsZMT());
  EXPECT_TRUE(f.CheckTimer().isActive()) << "started at start-up";
  EXPECT_EQ(f.CheckTimer().interval(), 60000);

  f.SetCheckIntervalMs(50);
  ASSERT_TRUE(RunUntil([&] { return !sensor->IsRunning(); }));
  EXPECT_TRUE(sensor->ZMTmissing());
  EXPECT_EQ(MessagesWith("Disconnect (missing ZMT)"), 1);
  EXPECT_FALSE(f.CheckTimer().isActive());
}

TEST_F(MainSensorTest, ARunningCounterKeepsTheSensorOpenAndStopsTheCheckTimer) {
  TSensorMainForm& f = Start({"DemoData", kNeedySensor});
  TQZSessionItem* counter = f.GetQZSession(0);
  TSensorSessionItem* sensor = f.GetSensorSession(1);
  ASSERT_TRUE(counter && sensor);
  ASSERT_TRUE(counter->IsRunning() && sensor->IsRunning());
  EXPECT_FALSE(f.CheckTimer().isActive());

  // The counter stops: the sensor waits; asked again while it waits, it has waited the interval.
  counter->CloseDevice();
  EXPECT_FALSE(f.CheckSensorConnections());
  EXPECT_TRUE(f.CheckTimer().isActive());
  EXPECT_TRUE(f.CheckSensorConnections());

  // Opened by the user again: the timer stops at once.
  EXPECT_EQ(f.OpenDevice(counter, false), "");
  EXPECT_FALSE(f.CheckTimer().isActive());

  // Stopped again, and back without the user (no check at opening) before the timer ends:
  // the timer finds the counter and closes nothing.
  counter->CloseDevice();
  EXPECT_FALSE(f.CheckSensorConnections());
  EXPECT_EQ(f.OpenDevice(counter, true), "");
  ASSERT_TRUE(f.CheckTimer().isActive());
  f.SetCheckIntervalMs(50);
  ASSERT_TRUE(RunUntil([&] { return !f.CheckTimer().isActive(); }));
  EXPECT_TRUE(sensor->IsRunning());
  EXPECT_EQ(MessagesWith("Disconnect (missing ZMT)"), 0);
}

}  // namespace
