/*
 * Shows the newest value and unit of each enabled channel of one sensor session in a TValueGrid.
 * The constructor takes the sensor's data management when the session is a sensor session, and
 * builds the first rows through UpdateSession. Each UpdateDisplay tick rebuilds the rows if the
 * channel choice changed and rewrites the units if the device changed. It then writes the padded
 * values and refits the font when FSizeChanged is set. Rows come from ShowChannelRows, which
 * clears the grid's cells, so WriteUnits must follow every rebuild.
 */
#include "ui/text/TextSensorWin.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QString>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "foundation/LogUnit.h"
#include "foundation/VEL_Settings.h"
#include "sensors/VEL_SensorDM.h"
#include "sensors/VEL_SensorDevice.h"
#include "sensors/VEL_SensorSession.h"
#include "sessions/App_Sessions.h"
#include "ui/channels/QZ_Channels.h"
#include "ui/text/TextWin.h"

namespace {

constexpr int kValueColumn = 0;
constexpr int kUnitColumn = 1;

// Counts QString characters rather than UTF-8 bytes: "°C" is three bytes but two characters.
int DisplayLength(const std::string& text) { return static_cast<int>(QString::fromStdString(text).size()); }

}  // namespace

TTextSensorChild::TTextSensorChild(TChildHost* host, int tag, TSessionItem* session, QWidget* parent)
    : TMDIChild(host, tag, session, parent), FGrid(new TValueGrid), FGridPanel(new QWidget) {
  setObjectName(QString::fromStdString(fmt::format("TextSensor_{}", tag)));
  // Without a sensor session FMy_DM stays empty, so RebuildRows and UpdateDisplay return at once
  // and the grid keeps its no-data state.
  if (const TSensorSessionItem* sensor = Sensor()) FMy_DM = sensor->SensorDataManagement();
  QVBoxLayout* layout = CreateBody(true);
  layout->addWidget(FGrid, 1);

  auto* panelLayout = new QHBoxLayout(FGridPanel);
  panelLayout->setContentsMargins(3, 3, 3, 3);
  auto* channels = new TQZ_Channels;
  channels->SetOrientation(coHorizontal);
  channels->SetCellSize(14);
  panelLayout->addWidget(channels, 1);
  FChannels[0] = channels;
  layout->addWidget(FGridPanel);
  FGridPanel->hide();
  channels->SetOnChannelEnabled([this](TQZ_Channels*, int, bool) { RebuildRows(true); });

  FGrid->SetColumns({kValueHeader, kUnitHeader}, {false, false});
  FGrid->OnCornerClicked = [this] { ToggleBottomPanel(); };
  FGrid->OnRowHeadClicked = [this](int row) { RowHeadClicked(row); };

  setMinimumSize(220, 81);
  // The font grows with the width: narrow enough that four channels show whole.
  resize(240, 260);
  LogIt(LogId(), fmt::format("{}.CreateChild {}", TextTag(), session ? session->FriendlyName() : ""));
  // Sets the title and builds the first rows before the first tick.
  UpdateSession(1);
}

std::string TTextSensorChild::TextTag() const { return fmt::format("TTextSensorChild[{}]", Tag()); }

TSensorSessionItem* TTextSensorChild::Sensor() const { return dynamic_cast<TSensorSessionItem*>(Session()); }

bool TTextSensorChild::BottomShown() const { return !FGridPanel->isHidden(); }

void TTextSensorChild::ChannelEnable(int channel, bool value) {
  if (FChannels[0]) FChannels[0]->SetChannelEnabled(channel, value);
}

void TTextSensorChild::ChannelCount() { RebuildRows(false); }

void TTextSensorChild::UpdateSession(int base) {
  if (const TSessionItem* s = Session())
    LogIt(LogId(), fmt::format("{}.UpdateSession:  Color={:08X}, Friendly={}", TextTag(), s->Color(), s->FriendlyName()));
  TMDIChild::UpdateSession(base);
  SetChildTitle(SessionTitle(Session()) + " " + kViewText);
  RebuildRows(true);
}

void TTextSensorChild::UpdateOptions(int what) {
  // The temperature unit: the sensor names its temperature channels anew.
  if (what == 3) WriteUnits();
}

void TTextSensorChild::ReadSettings(TAppSettings& settings, const std::string& prefix) {
  TMDIChild::ReadSettings(settings, prefix);
  RebuildRows(true);
  FSizeChanged = true;
}

void TTextSensorChild::RebuildRows(bool force) {
  if (!FMy_DM) return;
  const int count = FMy_DM->ChannelCount();
  // A count outside 1..kSensorChannels leaves the current rows as they are.
  if (count < 1 || count > kSensorChannels) return;
  // Forced on the first build, so rows are laid out even when the computed list equals the empty
  // FRowList; otherwise an unchanged list returns here without touching the grid.
  if (!ShowChannelRows(count, *FChannels[0], *FGrid, FRowList, force || !FRowsInitialized)) return;
  FRowsInitialized = true;
  FSizeChanged = true;
  // New rows start empty: the units are written at once, the values at the next tick.
  WriteUnits();
}

void TTextSensorChild::WriteUnits() {
  const TSensorSessionItem* sensor = Sensor();
  const TVEL_BaseSensorDevice* device = sensor ? sensor->Device().get() : nullptr;
  // Recorded before the early return, so UpdateDisplay's device check compares against this
  // device.
  FUnitDevice = device;
  if (!FRowsInitialized) return;
  // Starts at the header's length, 4 for "Unit", so units such as "%" leave FUnitLength at its
  // initial 4.
  int longest = static_cast<int>(std::strlen(kUnitHeader));
  for (size_t r = 0; r < FRowList.size(); ++r) {
    const std::string unit = device ? device->GetChannelUnitName(FRowList[r].Number) : std::string();
    longest = std::max(longest, DisplayLength(unit));
    FGrid->SetCell(static_cast<int>(r), kUnitColumn, unit);
  }
  if (longest != FUnitLength) {
    FUnitLength = longest;
    FSizeChanged = true;
  }
}

void TTextSensorChild::UpdateDisplay(const TMessageList*) {
  if (!FMy_DM) return;
  try {
    RebuildRows(false);
    if (!FRowsInitialized) return;
    // A reopened session polls a device of its own, which may name its channels otherwise.
    if (const TSensorSessionItem* sensor = Sensor(); sensor && sensor->Device().get() != FUnitDevice) WriteUnits();
    const std::vector<double> values = FMy_DM->GetTextValues();
    const char sep = VELSettings().FormatSettingsWin().DecimalSeparator;
    std::vector<std::string> texts(FRowList.size());
    for (size_t r = 0; r < FRowList.size(); ++r) {
      const size_t k = static_cast<size_t>(FRowList[r].Number);
      // Channel numbers are one-based: channel 3 reads values[2], and a channel beyond the
      // delivered values stays empty.
      if (k <= values.size()) texts[r] = VEL_SensorValueText(values[k - 1], sep);
      if (!texts[r].empty()) FStats.Add(texts[r]);
    }
    // Padded once every value of the tick is counted, so that the separators line up at once.
    for (size_t r = 0; r < FRowList.size(); ++r) {
      std::string& text = texts[r];
      // Appends FStats.Digits() minus DecimalsOf(text) spaces, at least none: with Digits() 3 and
      // DecimalsOf giving 1, two spaces follow the text.
      if (!text.empty()) text.append(static_cast<size_t>(std::max(0, FStats.Digits() - DecimalsOf(text))), ' ');
      FGrid->SetCell(static_cast<int>(r), kValueColumn, text);
    }
    if (FStats.TakeGrown()) FSizeChanged = true;
    if (FSizeChanged) DoSizeChanged();
  } catch (const std::exception& e) {
    LogException(LogId(), TextTag() + ".UpdateDisplay failed", &e);
    throw;
  }
}

void TTextSensorChild::DoSizeChanged() {
  try {
    // Fits to two columns, the longest value text and the longest unit; FSizeChanged is cleared
    // only after the fit succeeds, so a failure is retried next tick.
    const int size = FGrid->FitFont({FStats.MaxTextLength(), FUnitLength});
    LogIt(LogId(), fmt::format("{}.DoSizeChanged CaptionFontSize={}", TextTag(), HeaderFontSize(size)));
    FSizeChanged = false;
  } catch (const std::exception& e) {
    LogException(LogId(), TextTag() + ".DoSizeChanged failed", &e);
    throw;
  }
}

void TTextSensorChild::ToggleBottomPanel() {
  // Flips the panel; the corner then shows "-" while it is open and "+" while closed.
  FGridPanel->setVisible(FGridPanel->isHidden());
  FGrid->SetCorner(BottomShown() ? "-" : "+");
  FSizeChanged = true;
}

void TTextSensorChild::RowHeadClicked(int row) {
  if (row < 0 || row >= static_cast<int>(FRowList.size())) return;
  FChannels[0]->SetChannelEnabled(FRowList[static_cast<size_t>(row)].Number, false);
  RebuildRows(true);
}

void TTextSensorChild::resizeEvent(QResizeEvent* event) {
  TMDIChild::resizeEvent(event);
  FSizeChanged = true;
}

void TTextSensorChild::closeEvent(QCloseEvent* event) {
  // Dropping the data management first makes any later UpdateDisplay or RebuildRows return at
  // once.
  FMy_DM.reset();
  TMDIChild::closeEvent(event);
}
