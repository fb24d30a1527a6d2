// A stand-in for the analogue-input box's vendor library: the functions the
// device loads, with plain C signatures, plus a few FakeLJM_* controls that
// tests find with dlsym. Built twice: whole, and without LJM_eReadName so
// that the loader has a function to miss.
//
// Opens: the demo identifier "-2", the serial number "470012345" and the
// address "127.0.0.1"; anything else is not found.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

// Our own error codes and their texts.
constexpr int kDeviceNotFound = 1001;
constexpr int kReadFailed = 1002;
constexpr int kInvalidHandle = 1003;
constexpr int kListFailed = 1004;
constexpr int kErrorAddress = 4;  // the read failure names the third input
constexpr int kListSize = 128;

struct TState {
  std::mutex Lock;
  std::string Fail;  // "Open,Read,Close,List": the calls that fail
  int NumFound = 2;
  double Values[8] = {0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0};
  int LastDeviceType = -1, LastConnectionType = -1;
  std::string LastIdentifier;
  int LastFrames = 0;
  int LastAddresses[8] = {};
  int LastTypes[8] = {};
  std::set<int> Open;
  int NextHandle = 1;
  int Closes = 0;
};

TState& State() {
  static TState state;
  return state;
}

bool Fails(TState& s, const char* call) {
  const std::string list = "," + s.Fail + ",";
  return list.find("," + std::string(call) + ",") != std::string::npos;
}

}  // namespace

extern "C" {

int LJM_ListAll(int, int, int* NumFound, int* aDeviceTypes, int* aConnectionTypes, int* aSerialNumbers,
                int* aIPAddresses) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  if (Fails(s, "List")) return kListFailed;
  *NumFound = s.NumFound;
  // Never more than the caller's arrays hold, whatever count is reported.
  for (int i = 0; i < std::min(s.NumFound, kListSize); ++i) {
    aDeviceTypes[i] = 4;
    aConnectionTypes[i] = i % 2 ? 3 : 1;
    aSerialNumbers[i] = 470012345 + i;
    aIPAddresses[i] = i % 2 ? 0x7F000001 : 0;
  }
  return 0;
}

int LJM_Open(int DeviceType, int ConnectionType, const char* Identifier, int* Handle) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  s.LastDeviceType = DeviceType;
  s.LastConnectionType = ConnectionType;
  s.LastIdentifier = Identifier ? Identifier : "";
  const bool known = s.LastIdentifier == "-2" || s.LastIdentifier == "470012345" || s.LastIdentifier == "127.0.0.1";
  if (Fails(s, "Open") || !known) return kDeviceNotFound;
  *Handle = s.NextHandle++;
  s.Open.insert(*Handle);
  return 0;
}

int LJM_Close(int Handle) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  ++s.Closes;
  const bool known = s.Open.erase(Handle) > 0;
  return Fails(s, "Close") || !known ? kInvalidHandle : 0;
}

int LJM_eReadAddress(int Handle, int Address, int, double* Value) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  if (!s.Open.count(Handle) || Address < 0 || Address > 14) return kInvalidHandle;
  *Value = s.Values[Address / 2];
  return 0;
}

int LJM_eReadAddresses(int Handle, int NumFrames, const int* aAddresses, const int* aTypes, double* aValues,
                       int* ErrorAddress) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  s.LastFrames = NumFrames;
  for (int i = 0; i < std::min(NumFrames, 8); ++i) {
    s.LastAddresses[i] = aAddresses[i];
    s.LastTypes[i] = aTypes[i];
  }
  if (!s.Open.count(Handle)) return kInvalidHandle;
  if (Fails(s, "Read")) {
    *ErrorAddress = kErrorAddress;
    return kReadFailed;
  }
  for (int i = 0; i < NumFrames; ++i) aValues[i] = s.Values[std::clamp(aAddresses[i] / 2, 0, 7)];
  return 0;
}

int LJM_ErrorToString(int ErrorCode, char* ErrorString) {
  const char* text = ErrorCode == kDeviceNotFound ? "LJME_DEVICE_NOT_FOUND"
                     : ErrorCode == kReadFailed   ? "LJME_READ_FAILED"
                     : ErrorCode == kInvalidHandle ? "LJME_INVALID_HANDLE"
                     : ErrorCode == kListFailed   ? "LJME_LIST_FAILED"
                                                  : "LJME_UNKNOWN_ERROR";
  std::strcpy(ErrorString, text);
  return 0;
}

#ifndef FAKE_LJM_WITHOUT_READNAME
int LJM_eReadName(int Handle, const char* Name, double* Value) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  if (!s.Open.count(Handle) || !Name || std::strncmp(Name, "AIN", 3) != 0) return kInvalidHandle;
  *Value = s.Values[std::clamp(Name[3] - '0', 0, 7)];
  return 0;
}
#endif

// --- controls ------------------------------------------------------------------

// Back to the start: nothing fails, two boxes found, values 0.5 .. 4.0, nothing open.
void FakeLJM_Reset() {
  TState& s = State();
  std::lock_guard g(s.Lock);
  s.Fail.clear();
  s.NumFound = 2;
  for (int i = 0; i < 8; ++i) s.Values[i] = 0.5 * (i + 1);
  s.LastDeviceType = s.LastConnectionType = -1;
  s.LastIdentifier.clear();
  s.LastFrames = 0;
  s.Open.clear();
  s.Closes = 0;
}

// "Open,Read,Close,List" or a part of it; empty: nothing fails.
void FakeLJM_SetFail(const char* calls) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  s.Fail = calls ? calls : "";
}

// The count LJM_ListAll reports (it fills at most 128 entries).
void FakeLJM_SetNumFound(int n) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  s.NumFound = n;
}

void FakeLJM_SetValues(const double* values) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  std::copy(values, values + 8, s.Values);
}

// The last LJM_Open's arguments; the identifier cut to fit `size`.
void FakeLJM_LastOpen(int* deviceType, int* connectionType, char* identifier, int size) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  *deviceType = s.LastDeviceType;
  *connectionType = s.LastConnectionType;
  if (size > 0) {
    const size_t n = std::min(s.LastIdentifier.size(), static_cast<size_t>(size - 1));
    std::memcpy(identifier, s.LastIdentifier.data(), n);
    identifier[n] = '\0';
  }
}

// The last LJM_eReadAddresses' frame count, addresses and types (8 each).
int FakeLJM_LastRead(int* addresses, int* types) {
  TState& s = State();
  std::lock_guard g(s.Lock);
  std::copy(s.LastAddresses, s.LastAddresses + 8, addresses);
  std::copy(s.LastTypes, s.LastTypes + 8, types);
  return s.LastFrames;
}

// Handles open now, and LJM_Close calls since the reset.
int FakeLJM_OpenCount() {
  TState& s = State();
  std::lock_guard g(s.Lock);
  return static_cast<int>(s.Open.size());
}
int FakeLJM_CloseCount() {
  TState& s = State();
  std::lock_guard g(s.Lock);
  return s.Closes;
}

}  // extern "C"
