// The sensor text window fed by a running demo sensor session: one row per
// shown channel with its value and the unit the sensor names, the unit
// following the temperature option, hidden channels dropping out, and
// numbers of different form still lined up on the separator.

#include "ui/text/TextSensorWin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "foundation/App_Settings.h"
#include "foundation/VEL_Settings.h"
#include "sensors/VEL_SensorDM.h"
#include "sensors/VEL_SensorDevice.h"
#include "sensors/VEL_SensorSession.h"
#include "sessions/App_UiDispatcher.h"
#include "sessions/SessionTestSupport.h"
#include "ui/text/TextWin.h"

using namespace std::chrono_literals;

namespace {

// A sensor of three voltages whose values the test chooses.
class TFixedSensor final : public TVEL_BaseSensorDevice {
 public:
  explicit TFixedSensor(std::vector<double> values) : FFixed(std::move(values)) {
    FSignalTypeCount = 1;
    SetSignal(1, {"Voltage", "V", 0, 2, -1});
    for (size_t k = 1; k <= FFixed.size(); ++k) FChannelToSignal[k] = 1;
    FHighChannel = static_cast<int>(FFixed.size());
  }
  bool OpenConnection(const std::string&, std::string&) override { return true; }
  void CloseConnection() override {}
  TQZ_Result GetReport(std::vector<double>& values) override {
    values = FFixed;
    return QZ_No_Err;
  }

 private:
  std::vector<double> FFixed;
};

class TFixedSensorSession final : public TSensorSessionItem {
 public:
  TFixedSensorSession(TUiDispatcher& ui, std::vector<double> values)
      : TSensorSessionItem(-1, 0, ui), FFixed(std::move(values)) {}

 protected:
  std::shared_ptr<TVEL_BaseSensorDevice> MakeDevice(std::string&, std::string&) override {
    return std::make_shared<TFixedSensor>(FFixed);
  }

 private:
  std::vector<double> FFixed;
};

class TextSensorWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELSettings().SetDecSepWin('.');
    VELSettings().SetTempUnit(0);
  }
  void TearDown() override {
    FWindow.reset();
    if (FSession) FSession->CloseDevice();
    FSession.reset();
    VELSettings().SetDecSepWin('.');
    VELSettings().SetTempUnit(0);
  }

  // A demo sensor polled every 100 ms.
  void OpenDemo() {
    TAppSettings s;
    s.LoadFromBytes("S_OpenString=DemoSensor\r\nS_FriendlyName=Lab\r\nS_Interval=100\r\nS_Color=65280\r\n");
    FSession = std::make_unique<TSensorSessionItem>(-1, 0, FUi);
    FSession->ReadSettings(s, "S_");
    Open();
  }
  // The window first, as at start-up: the session opens after its windows are back.
  void Open() {
    FWindow = std::make_unique<TTextSensorChild>(nullptr, 1, FSession.get());
    FWindow->resize(360, 260);
    FWindow->show();
    ASSERT_EQ(FSession->OpenDevice(), "");
  }
  // Values of every channel have come, and the window showed them.
  void ShowValues(int channels) {
    const auto& dm = FSession->SensorDataManagement();
    ASSERT_TRUE(sessions_test::ServeUntil(FUi, [&] { return dm->ChannelCount() == channels; }, 20s));
    FWindow->UpdateDisplay(nullptr);
  }
  std::vector<std::string> Column(int col) const {
    std::vector<std::string> v;
    for (int r = 0; r < Grid().RowCount(); ++r) v.push_back(Grid().Cell(r, col));
    return v;
  }
  std::vector<std::string> Labels() const {
    std::vector<std::string> v;
    for (int r = 0; r < Grid().RowCount(); ++r) v.push_back(Grid().Row(r).Label);
    return v;
  }
  const TValueGrid& Grid() const { return FWindow->Grid(); }

  TQueuedUiDispatcher FUi;
  std::unique_ptr<TSensorSessionItem> FSession;
  std::unique_ptr<TTextSensorChild> FWindow;
};

using Strings = std::vector<std::string>;

TEST_F(TextSensorWindowTest, EachChannelShowsItsValueWithTwoDecimalsAndItsUnit) {
  OpenDemo();
  EXPECT_EQ(FWindow->ChildTitle(), "[A: Lab] Sensor Data");
  ASSERT_EQ(Grid().ColumnCount(), 2);
  EXPECT_EQ(Grid().Header(0), "Value");
  EXPECT_EQ(Grid().Header(1), "Unit");
  // Nothing came yet.
  EXPECT_TRUE(Grid().NoData());
  EXPECT_EQ(Grid().Cell(0, 0), "no data");

  ShowValues(4);
  EXPECT_EQ(Labels(), (Strings{"1", "2", "3", "4"}));
  EXPECT_EQ(Column(1), (Strings{"°C", "%", "V", "V"}));
  for (const std::string& v : Column(0)) EXPECT_TRUE(std::regex_match(v, std::regex(R"(\d+\.\d\d)"))) << v;
  // The row heads take the channel colours of the session.
  EXPECT_EQ(Grid().Row(0).Color, FSession->ChannelData().GetChannelColor(1));
}

TEST_F(TextSensorWindowTest, TheWindowsDecimalSeparatorIsUsed) {
  VELSettings().SetDecSepWin(',');
  OpenDemo();
  ShowValues(4);
  for (const std::string& v : Column(0)) EXPECT_TRUE(std::regex_match(v, std::regex(R"(\d+,\d\d)"))) << v;
}

TEST_F(TextSensorWindowTest, TheTemperatureUnitOptionRenamesTheTemperatureChannel) {
  OpenDemo();
  ShowValues(4);
  VELSettings().SetTempUnit(1);
  FSession->UpdateOptions(3);
  FWindow->UpdateOptions(3);
  EXPECT_EQ(Column(1), (Strings{"°F", "%", "V", "V"}));
}

TEST_F(TextSensorWindowTest, HiddenChannelsDropOutWithTheirUnits) {
  OpenDemo();
  ShowValues(4);
  FWindow->ChannelEnable(2, false);  // the channel dialog
  FWindow->UpdateDisplay(nullptr);
  EXPECT_EQ(Labels(), (Strings{"1", "3", "4"}));
  EXPECT_EQ(Column(1), (Strings{"°C", "V", "V"}));
  FWindow->RowHeadClicked(0);  // a click on channel 1's number
  FWindow->UpdateDisplay(nullptr);
  EXPECT_EQ(Labels(), (Strings{"3", "4"}));
  EXPECT_EQ(Column(1), (Strings{"V", "V"}));
  EXPECT_FALSE(Column(0)[0].empty());
}

TEST_F(TextSensorWindowTest, TheCornerShowsAndHidesTheChannelGrid) {
  OpenDemo();
  EXPECT_FALSE(FWindow->BottomShown());
  FWindow->ToggleBottomPanel();
  EXPECT_TRUE(FWindow->BottomShown());
  FWindow->ToggleBottomPanel();
  EXPECT_FALSE(FWindow->BottomShown());
}

TEST_F(TextSensorWindowTest, ValuesInExponentFormAndPlainOnesLineUpOnTheSeparator) {
  FSession = std::make_unique<TFixedSensorSession>(FUi, std::vector<double>{123456.0, -1.5, 20.0});
  FSession->SetOpenParams("fixed", -1, "", 0x00FF00);
  Open();
  ShowValues(3);
  // Right-aligned cells: blanks stand in for the decimals a value lacks.
  EXPECT_EQ(Column(0), (Strings{"1.2346E+005", "-1.50       ", "20.00       "}));
}

TEST_F(TextSensorWindowTest, AClosedWindowReadsNothingMore) {
  OpenDemo();
  ShowValues(4);
  FWindow->setAttribute(Qt::WA_DeleteOnClose, false);
  FWindow->close();
  EXPECT_EQ(FWindow->Session(), nullptr);
  FSession->CloseDevice();
  FSession.reset();
  FWindow->UpdateDisplay(nullptr);  // must not touch the gone session
  FWindow->UpdateOptions(3);
}

}  // namespace
