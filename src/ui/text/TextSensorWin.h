#pragma once
// The sensor text window: the newest value of every shown channel of one
// sensor session with the unit the sensor gives it ("°C", "%", "V"), in the
// same painted table as the counter text windows, numbers aligned on the
// window's decimal separator and the font fitted to the width. The corner
// cell shows and hides the channel grid below; a row's number hides that
// channel.
//
// Threads: UI thread only; the sensor data management guards its values.

#include <memory>
#include <string>
#include <vector>

#include "ui/child/ChildWin.h"
#include "ui/text/TextLayout.h"

class TSensorSessionItem;
class TValueGrid;
class TVEL_BaseSensorDevice;
class TVEL_SensorDM;

class TTextSensorChild : public TMDIChild {
  Q_OBJECT

 public:
  static constexpr const char* kViewText = "Sensor Data";
  static constexpr const char* kValueHeader = "Value";
  static constexpr const char* kUnitHeader = "Unit";

  // `session` should be a sensor session; any other leaves the table empty.
  TTextSensorChild(TChildHost* host, int tag, TSessionItem* session, QWidget* parent = nullptr);

  // From the channel dialog.
  void ChannelEnable(int channel, bool value);

  void ChannelCount() override;
  void ReadSettings(TAppSettings& settings, const std::string& prefix) override;
  void UpdateDisplay(const TMessageList* messages) override;
  void UpdateOptions(int what) override;
  void UpdateSession(int base) override;

  const TValueGrid& Grid() const { return *FGrid; }
  bool BottomShown() const;
  // The corner click: the channel grid below the table, or not.
  void ToggleBottomPanel();
  // A click on a row's number: that channel is switched off.
  void RowHeadClicked(int row);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  TSensorSessionItem* Sensor() const;
  void RebuildRows(bool force);
  // The unit column from the sensor's device, as it names its channels now.
  void WriteUnits();
  void DoSizeChanged();
  std::string TextTag() const;

  std::shared_ptr<TVEL_SensorDM> FMy_DM;
  TColumnStats FStats;
  int FUnitLength = 4;  // widest unit, at least as wide as its header
  std::vector<TTextRow> FRowList;
  bool FRowsInitialized = false;
  bool FSizeChanged = true;
  // The device the units were read from: a reopened session has a new one.
  const TVEL_BaseSensorDevice* FUnitDevice = nullptr;
  TValueGrid* FGrid;
  QWidget* FGridPanel;
};
