#pragma once
// The stability window: the frequency stability of every channel (and linear
// combination) of one counter session that has data, as a log-log plot of
// the chosen deviation over tau with its 68.3 % bounds as error bars, one
// trace per channel in its colour, and as a table of the numbers with the
// noise type per point and each channel's samples and gaps.
//
// While it is open it is a user of its session's stability statistics (the
// data management feeds them only while someone wants them). It reads the
// table of the chosen statistic at most once every few display ticks and
// redraws only when the samples or gaps changed. "Save stability table"
// writes every statistic into the log root folder; a window that closes with
// data in it (its own close, its session's removal, the program's end)
// writes the same file.
//
// Threads: UI thread only; the report thread feeds the statistics under
// their own lock.

#include <QWidget>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QImage>

#include "ui/child/ChildWin.h"
#include "ui/stability/StabilityLogic.h"

class QComboBox;
class QStackedWidget;
class QTableWidget;
class QToolButton;
class QLabel;

// One trace of the plot: a channel's points in its colour.
struct TStabTrace {
  std::string Name;
  TColor Color = 0;
  int64_t Gaps = 0;
  std::vector<TVEL_StabPoint> Points;
};

// The log-log plot, painted into an image once per change.
class TStabPlot : public QWidget {
  Q_OBJECT

 public:
  explicit TStabPlot(QWidget* parent = nullptr);
  void SetData(std::vector<TStabTrace> traces, const std::string& statistic);
  void SetShowNoise(bool value);
  bool ShowNoise() const { return FShowNoise; }
  const std::vector<TStabTrace>& Traces() const { return FTraces; }
  // The last painted image (tests look at it).
  const QImage& Image() const { return FImage; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Render();

  std::vector<TStabTrace> FTraces;
  std::string FStatistic = "OADEV";
  bool FShowNoise = false;
  bool FDirty = true;
  QImage FImage;
};

class TStabilityChild : public TMDIChild {
  Q_OBJECT

 public:
  static constexpr int kComputeTicks = 5;  // display ticks between two readings (0.5 s)

  TStabilityChild(TChildHost* host, int tag, TSessionItem* session, QWidget* parent = nullptr);
  ~TStabilityChild() override;

  void UpdateDisplay(const TMessageList* messages) override;
  void UpdateSession(int base) override;
  void UpdateOptions(int what) override;
  void ReadSettings(TAppSettings& settings, const std::string& prefix) override;
  void SaveSettings(TAppSettings& settings, const std::string& prefix) override;

  TVEL_StabKind Kind() const { return FKind; }
  void SetKind(TVEL_StabKind kind);
  bool TableShown() const;
  void SetTableShown(bool value);
  // Writes every statistic into the log root folder as
  // "Stability_<letter>_<YYYYMMDD_HHMMSS>.csv"; the path written, or empty
  // with the error shown to the user.
  std::string SaveTable();
  // The folder SaveTable writes to: the host's log root folder (the
  // program's own settings' for a window without a host).
  std::string TableFolder() const;

  const TStabPlot& Plot() const { return *FPlot; }
  const QTableWidget& Table() const { return *FTable; }
  const std::vector<TStabTableLine>& TableLines() const { return FLines; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void Refresh(bool force);
  void ShowRows(const std::vector<TVEL_StabRow>& rows);
  void ReleaseUser();
  TColor SlotColor(int slot) const;

  std::shared_ptr<TVEL_DataManagement> FMy_DM;
  bool FUser = false;
  TVEL_StabKind FKind = TVEL_StabKind::Oadev;
  int FTicks = 0;
  uint64_t FVersion = 0;  // of the statistics last read
  TStabTableStamp FStamp;
  bool FShownOnce = false;
  std::chrono::steady_clock::time_point FStart;
  std::vector<TStabTableLine> FLines;
  std::array<int, kStabTableColumns> FColumnChars{};  // longest text per column so far

  QComboBox* FKindBox;
  QToolButton* FTableButton;
  QToolButton* FSaveButton;
  QLabel* FInfo;
  QStackedWidget* FStack;
  TStabPlot* FPlot;
  QTableWidget* FTable;
};
