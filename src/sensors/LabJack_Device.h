#pragma once
// The analogue-input box T4: its eight analog inputs read through the vendor
// library, which is loaded at run time (it is not part of the system).
//
// Library: the program loads it at start (LabJack_LoadLibrary with the
// LabJackLibrary setting) and frees it at its end; nothing loads it lazily.
// Load and free run on the UI thread while no device is in use; devices on
// report threads only read the loaded table. While it is not loaded every
// device call fails with "Library <file name> not loaded".
//
// Threads: OpenConnection and CloseConnection run on the UI thread, GetReport
// on the session's report thread; the session never runs them together.

#include <array>
#include <string>
#include <vector>

#include "sensors/VEL_SensorDevice.h"

// The file name dlopen looks for when no other is configured.
inline constexpr const char* kLabJackDefaultLibrary = "libLabJackM.so";

// Loads the library (a file name found as dlopen finds libraries, or a path).
// All functions the devices use must be there, else it is released again and
// counts as not loaded (the reason in LabJack_LoadError). A library already
// loaded from the same name stays; another one is released first.
bool LabJack_LoadLibrary(const std::string& path);
// The same with the LabJackLibrary setting.
bool LabJack_LoadConfiguredLibrary();
void LabJack_FreeLibrary();
bool LabJack_LibraryLoaded();
// The file name of the library last asked for (the default before any load).
std::string LabJack_LibraryName();
// Why the last load failed; empty after a load that worked.
std::string LabJack_LoadError();

inline constexpr int kLabJackMaxDevices = 128;

// What a search for T4 boxes found (the connection dialog lists them).
struct TLabJackInfo {
  int Error = 0;  // the library's error code, 0 = none, -1 = the library is not loaded
  std::string ErrorMessage;
  int NumFound = 0;  // 0..128
  std::array<int, kLabJackMaxDevices> DeviceTypes{};
  std::array<int, kLabJackMaxDevices> ConnectionTypes{};
  std::array<int, kLabJackMaxDevices> SerialNumbers{};
  std::array<int, kLabJackMaxDevices> IPAddresses{};
};

// T4 boxes on any connection; false with Error and ErrorMessage set.
bool LabJack_ListDevices(TLabJackInfo& info);

class TLabJack_Device final : public TVEL_BaseSensorDevice {
 public:
  TLabJack_Device();
  ~TLabJack_Device() override;

  // "DemoSensor" (the library's demo device), a dotted IPv4 address (TCP) or
  // another identifier such as a serial number (USB).
  bool OpenConnection(const std::string& connectionString, std::string& errorText) override;
  void CloseConnection() override;
  TQZ_Result GetReport(std::vector<double>& values) override;

  bool IsOpen() const { return FHandle != -1; }

 private:
  static constexpr int kInputs = 8;

  std::string FOpenString;
  int FHandle = -1;
  std::array<int, kInputs> FAddresses{};
  std::array<int, kInputs> FDataTypes{};
};
