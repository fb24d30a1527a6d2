// The connection-string split, and opening through the flat interface with
// the string in a caller buffer: once zero-terminated, once filling the buffer
// without its zero byte. One source serves every input (sources are never
// removed). Nothing may reach a network or a device, so only strings whose
// split cannot open anything real are opened (see OpenIsHarmless).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/QZ_Source.h"
#include "engine/QZ_ZMTQ_Routinen.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "connection fuzz: %s\n", what);
  std::abort();
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool IsPortNumber(const std::string& s) {
  uint32_t n = 0;
  return TryStrToUInt(s, 65535, n);
}

// The simulator, or a string OpenConnection refuses on its format before any
// transport is tried. Today only DemoData opens at all; once the network,
// CAN, serial and file transports exist, everything else would connect, so
// this lets through only what stays harmless then: no port number for a
// server, no RAZAR address for CAN, no serial or file names at all.
bool OpenIsHarmless(const TConnectionParts& p) {
  if (p.Port == "DemoData") return true;
  const std::string port = Upper(p.Port);
  if (port == "CAN") return Upper(p.Rest.substr(0, 5)) != "RAZAR";
  if (port.starts_with("TCP:")) return !IsPortNumber(p.Rest);
  if (port.starts_with("ARCHIVE:")) {
    const size_t blank = p.Rest.find(' ');
    return blank == std::string::npos || !IsPortNumber(p.Rest.substr(0, blank));
  }
  if (IsIPv4Address(p.Port)) return !p.Rest.empty() && !IsPortNumber(p.Rest);
  return false;
}

int Source() {
  static const int id = [] {
    const int i = Multi_AddSource();
    // No exception logs beside the fuzzer binary.
    LogSetSaveEnabled(Multi_GetSource(i)->LogId(), false);
    return i;
  }();
  return id;
}

// Opens `capacity` bytes holding the input (and a zero byte if there is room).
int Open(int id, const std::string& input, size_t capacity) {
  std::vector<char> buffer(input.begin(), input.end());
  buffer.resize(capacity);
  const int r = Multi_OpenConnection(id, buffer.empty() ? nullptr : buffer.data(),
                                     static_cast<int>(capacity), false);
  Check(r == QZ_StatusOk || r == QZ_StatusFailed || r == QZ_StatusInvalidParameter,
        "unexpected status");
  if (r != QZ_StatusOk && capacity > 0)
    Check(std::memchr(buffer.data(), 0, capacity) != nullptr, "message without its zero byte");
  if (r == QZ_StatusOk) Multi_CloseConnection(id);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int id = Source();
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The interface reads up to the first zero byte.
  const std::string connection = input.substr(0, input.find('\0'));

  TConnectionParts parts;
  const bool split = Multi_GetSource(id)->SplitConnectionString(connection, parts);
  Check(parts.UserId == 255 || (parts.UserId >= 1 && parts.UserId <= 4), "user id out of range");
  // A string that does not split is refused before anything is opened.
  if (split && !OpenIsHarmless(parts)) return 0;

  const int terminated = Open(id, input, size + 1);
  Check(terminated != QZ_StatusInvalidParameter, "a zero-terminated string was refused");
  const int unterminated = Open(id, input, size);
  if (connection.size() == size)
    Check(unterminated == QZ_StatusInvalidParameter, "a string without its zero byte was taken");
  return 0;
}
