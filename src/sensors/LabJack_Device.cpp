/*
 * Loads the LabJack LJM shared library at run time and drives one analog input device through it.
 * The library's handle, resolved functions, name and last load error live in one static record
 * behind a mutex; loading and freeing replace the record, and every device call copies the
 * function table through Api(), which throws ELabJackException while nothing is loaded. A device
 * opens by identifier, IPv4 address or the library's demo device, reads all its inputs in one
 * batched call per report, and closes its handle on destruction. Failures become the device's
 * error message and a log line; only unexpected exceptions get full exception logging.
 */
#include "sensors/LabJack_Device.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "foundation/QZ_SharedLibrary.h"
#include "foundation/QZ_Utils.h"
#include "foundation/VEL_Settings.h"

namespace {

// The vendor library's functions we use; each returns its error code, 0 = none.
using TLJM_ListAll = int (*)(int DeviceType, int ConnectionType, int* NumFound, int* aDeviceTypes,
                             int* aConnectionTypes, int* aSerialNumbers, int* aIPAddresses);
using TLJM_Open = int (*)(int DeviceType, int ConnectionType, const char* Identifier, int* Handle);
using TLJM_Close = int (*)(int Handle);
using TLJM_eReadAddress = int (*)(int Handle, int Address, int Type, double* Value);
using TLJM_eReadAddresses = int (*)(int Handle, int NumFrames, const int* aAddresses, const int* aTypes,
                                    double* aValues, int* ErrorAddress);
// Writes at most 256 bytes.
using TLJM_ErrorToString = int (*)(int ErrorCode, char* ErrorString);
using TLJM_eReadName = int (*)(int Handle, const char* Name, double* Value);

// All null until a load resolves every function; ReleaseLocked returns the table to this empty
// state.
struct TLjmApi {
  TLJM_ListAll ListAll = nullptr;
  TLJM_Open Open = nullptr;
  TLJM_Close Close = nullptr;
  TLJM_eReadAddress eReadAddress = nullptr;
  TLJM_eReadAddresses eReadAddresses = nullptr;
  TLJM_ErrorToString ErrorToString = nullptr;
  TLJM_eReadName eReadName = nullptr;
};

// Device and connection types of the library's calls.
constexpr int kDeviceAny = 0;
constexpr int kDeviceT4 = 4;
constexpr int kConnectionAny = 0;
constexpr int kConnectionUsb = 1;
constexpr int kConnectionTcp = 3;
constexpr const char* kDemoIdentifier = "-2";  // the library's simulated device
constexpr int kDataTypeFloat32 = 3;
// Matches the 256-byte limit of LJM_ErrorToString noted above.
constexpr size_t kErrorTextSize = 256;

// Calls while the library is missing end in this. A missing library is a
// state, not a fault: it is logged as an error line, since LogException would
// leave an exception file behind on every poll.
class ELabJackException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Written by load and free (UI thread, no device in use), read by every
// device call: the lock keeps both sides apart.
struct TLibrary {
  std::mutex Lock;
  void* Handle = nullptr;
  std::string Path;
  // Starts as the default library so messages can name it before any load.
  std::string Name = kLabJackDefaultLibrary;
  std::string LoadError;
  TLjmApi Api;
};

TLibrary& Library() {
  // Constructed on first use, so the mutex exists before any caller locks it.
  static TLibrary library;
  return library;
}

// Caller holds the lock; handle and table are reset together so Api() finds either a loaded
// library with its table or neither.
void ReleaseLocked(TLibrary& lib) {
  if (lib.Handle) dlclose(lib.Handle);
  lib.Handle = nullptr;
  lib.Api = TLjmApi{};
}

// The functions, or ELabJackException while the library is not loaded.
TLjmApi Api() {
  TLibrary& lib = Library();
  std::lock_guard g(lib.Lock);
  if (!lib.Handle) throw ELabJackException("Library " + lib.Name + " not loaded");
  // A copy is returned so the lock is held only for the copy, not for the device call that
  // follows.
  return lib.Api;
}

std::string ErrorText(const TLjmApi& api, int code) {
  // The buffer is zeroed and its last byte forced to a terminator, so a string the library leaves
  // unterminated still ends inside the array. An empty text falls back to the code, e.g. code 5
  // gives "error 5".
  char text[kErrorTextSize] = {};
  api.ErrorToString(code, text);
  text[kErrorTextSize - 1] = '\0';
  std::string result(text, strnlen(text, kErrorTextSize));
  return result.empty() ? "error " + std::to_string(code) : result;
}

}  // namespace

// --- library -----------------------------------------------------------------------------

bool LabJack_LoadLibrary(const std::string& path) {
  // An empty path means the default library.
  const std::string file = path.empty() ? std::string(kLabJackDefaultLibrary) : path;
  TLibrary& lib = Library();
  std::lock_guard g(lib.Lock);
  // The same file already loaded is kept as it is; any other request first releases the current
  // library, so a failed load leaves none loaded, with Path and Name naming the failed file and
  // LoadError telling why.
  if (lib.Handle && lib.Path == file) return true;
  ReleaseLocked(lib);
  lib.Path = file;
  lib.Name = std::filesystem::path(file).filename().string();
  lib.LoadError.clear();
  // RTLD_NOW resolves the library's references at load, so a broken dependency fails here rather
  // than in a later device call.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    lib.LoadError = why ? why : "cannot load " + file;
    return false;
  }
  TLjmApi api;
  std::string missing;
  QZ_ResolveSymbol(handle, "LJM_ListAll", api.ListAll, missing);
  QZ_ResolveSymbol(handle, "LJM_Open", api.Open, missing);
  QZ_ResolveSymbol(handle, "LJM_Close", api.Close, missing);
  QZ_ResolveSymbol(handle, "LJM_eReadAddress", api.eReadAddress, missing);
  QZ_ResolveSymbol(handle, "LJM_eReadAddresses", api.eReadAddresses, missing);
  QZ_ResolveSymbol(handle, "LJM_ErrorToString", api.ErrorToString, missing);
  QZ_ResolveSymbol(handle, "LJM_eReadName", api.eReadName, missing);
  // Every one of the seven functions must resolve; otherwise the handle is closed again and
  // nothing is stored.
  if (!missing.empty()) {
    dlclose(handle);
    lib.LoadError = "Function " + missing + " not found in " + file;
    return false;
  }
  lib.Handle = handle;
  lib.Api = api;
  return true;
}

bool LabJack_LoadConfiguredLibrary() { return LabJack_LoadLibrary(VELSettings().LabJackLibrary()); }

void LabJack_FreeLibrary() {
  TLibrary& lib = Library();
  std::lock_guard g(lib.Lock);
  ReleaseLocked(lib);
}

bool LabJack_LibraryLoaded() {
  TLibrary& lib = Library();
  std::lock_guard g(lib.Lock);
  return lib.Handle != nullptr;
}

std::string LabJack_LibraryName() {
  TLibrary& lib = Library();
  std::lock_guard g(lib.Lock);
  return lib.Name;
}

std::string LabJack_LoadError() {
  TLibrary& lib = Library();
  std::lock_guard g(lib.Lock);
  return lib.LoadError;
}

bool LabJack_ListDevices(TLabJackInfo& info) {
  // Reset first, so a failed listing leaves no devices and a missing library shows as error -1.
  info = TLabJackInfo{};
  try {
    const TLjmApi api = Api();
    int found = 0;
    // Lists T4 devices over any connection into the fixed arrays of info.
    const int error = api.ListAll(kDeviceT4, kConnectionAny, &found, info.DeviceTypes.data(),
                                  info.ConnectionTypes.data(), info.SerialNumbers.data(), info.IPAddresses.data());
    if (error != 0) {
      info.Error = error;
      info.ErrorMessage = "Enumerating LabJack devices failed: " + ErrorText(api, error);
      return false;
    }
    // The arrays hold 128; a larger count would send a reader beyond them.
    info.NumFound = std::clamp(found, 0, kLabJackMaxDevices);
    return true;
  } catch (const std::exception& e) {
    info.Error = -1;
    info.ErrorMessage = std::string("Enumerating LabJack devices failed: ") + e.what();
    return false;
  }
}

// --- device ------------------------------------------------------------------------------

TLabJack_Device::TLabJack_Device() {
  // One signal type, voltage; channels count from 1, and each input channel i+1 maps to signal 1.
  FHighestRate = 13;
  FLowestRate = 2;
  FSignalTypeCount = 1;
  SetSignal(1, {"Voltage", "V", 0.0, 2, -1});
  for (int i = 0; i < kInputs; ++i) {
    // Each 32-bit float input spans two register addresses, hence the step of 2.
    FAddresses[static_cast<size_t>(i)] = 2 * i;  // AIN0..AIN7
    FDataTypes[static_cast<size_t>(i)] = kDataTypeFloat32;
    FChannelToSignal[static_cast<size_t>(i + 1)] = 1;
  }
  FHighChannel = kInputs;
}

TLabJack_Device::~TLabJack_Device() { CloseConnection(); }

bool TLabJack_Device::OpenConnection(const std::string& connectionString, std::string& errorText) {
  // Any earlier connection is closed first; the string is kept for the close messages.
  CloseConnection();
  LogIt(FLogId, "TLabJack_Device.OpenConnection " + connectionString);
  FOpenString = connectionString;
  std::string message;
  try {
    const TLjmApi api = Api();
    int handle = -1;
    // "DemoSensor" opens the library's simulated device with any type and connection; an IPv4
    // address opens a T4 over TCP; anything else opens a T4 over USB with the string as
    // identifier.
    const int error =
        connectionString == "DemoSensor"
            ? api.Open(kDeviceAny, kConnectionAny, kDemoIdentifier, &handle)
            : api.Open(kDeviceT4, IsIPv4Address(connectionString) ? kConnectionTcp : kConnectionUsb,
                       connectionString.c_str(), &handle);
    if (error == 0) {
      FHandle = handle;
      errorText.clear();
      return true;
    }
    message = "Open LabJack device failed: " + ErrorText(api, error);
    LogError(FLogId, "TLabJack_Device.OpenConnection " + message);
  } catch (const ELabJackException& e) {
    message = "Open " + connectionString + " failed: " + e.what();
    LogError(FLogId, "TLabJack_Device.OpenConnection " + message);
  } catch (const std::exception& e) {
    message = "Open " + connectionString + " failed: " + e.what();
    LogException(FLogId, "TLabJack_Device.OpenConnection", &e);
  }
  // Every failure path ends here with no handle and the same message in the device and in
  // errorText.
  FHandle = -1;
  SetErrorMessage(message);
  errorText = message;
  return false;
}

void TLabJack_Device::CloseConnection() {
  if (FHandle == -1) return;
  LogIt(FLogId, "TLabJack_Device.CloseConnection");
  const int handle = FHandle;
  // The handle is cleared before the call, so a failing close or an exception never leaves a stale
  // handle and a second call returns at once.
  FHandle = -1;
  try {
    const TLjmApi api = Api();
    const int error = api.Close(handle);
    if (error == 0) return;
    const std::string message = "Close LabJack device failed: " + ErrorText(api, error);
    SetErrorMessage(message);
    LogError(FLogId, "TLabJack_Device.CloseConnection " + message);
  } catch (const ELabJackException& e) {
    SetErrorMessage("Close " + FOpenString + " failed: " + e.what());
    LogError(FLogId, "TLabJack_Device.CloseConnection " + ErrorMessage());
  } catch (const std::exception& e) {
    SetErrorMessage("Close " + FOpenString + " failed: " + e.what());
    LogException(FLogId, "TLabJack_Device.CloseConnection", &e);
  }
}

TQZ_Result TLabJack_Device::GetReport(std::vector<double>& values) {
  values.clear();
  std::string message;
  try {
    const TLjmApi api = Api();
    std::array<double, kInputs> raw{};
    int errorAddress = -1;
    if (FLowLevelLog) LogIt(FLogId, "TLabJack_Device.GetReport VOR read");
    // One batched read of every input with its address and data type; errorAddress stays -1 unless
    // the library names a failing address.
    const int error =
        api.eReadAddresses(FHandle, kInputs, FAddresses.data(), FDataTypes.data(), raw.data(), &errorAddress);
    if (FLowLevelLog) LogIt(FLogId, "TLabJack_Device.GetReport NACH read");
    if (error == 0) {
      values.assign(raw.begin(), raw.end());
      if (FReportLog) LogValues(values, 10);
      return QZ_No_Err;
    }
    message = "Reading from LabJack device failed: " + ErrorText(api, error) +
              ", error address=" + std::to_string(errorAddress);
    LogError(FLogId, "TLabJack_Device.GetReport " + message);
  } catch (const ELabJackException& e) {
    message = std::string("Reading from LabJack device failed: ") + e.what();
    LogError(FLogId, "TLabJack_Device.GetReport " + message);
  } catch (const std::exception& e) {
    message = std::string("Reading from LabJack device failed: ") + e.what();
    LogException(FLogId, "TLabJack_Device.GetReport", &e);
  }
  // On any failure values is left empty and the caller gets QZ_System_Err with the message stored
  // on the device.
  values.clear();
  SetErrorMessage(message);
  return QZ_System_Err;
}
