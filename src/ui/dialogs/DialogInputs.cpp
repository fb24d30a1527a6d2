/*
 * Turns the local-server port edit's text into a port and back, and collects the machine's
 * reachable IPv4 addresses from the system's interface list. It also reads glibc's allocator
 * figures and formats byte counts for the memory form. The free functions keep no state between
 * calls. Each TMemoryValue carries its own running minimum, maximum and direction, so every
 * statistic needs its own instance, fed its readings in order.
 */
#include "ui/dialogs/DialogInputs.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/QZ_Utils.h"

// Trimming comes first, so " +8080 " yields 8080. Whenever TryStrToUInt fails against the bound
// 65535 (a '-' sign, letters, 70000), the result is 0, the value the header treats as automatic.
uint16_t LocalServerPortFromText(const std::string& text) {
  const std::string trimmed = TrimText(text);
  std::string_view t = trimmed;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  uint32_t v = 0;
  return TryStrToUInt(t, 65535, v) ? static_cast<uint16_t>(v) : 0;
}

std::string LocalServerPortText(uint16_t port) { return port == 0 ? "auto" : std::to_string(port); }

TLocalAddresses LocalIPv4Addresses() {
  TLocalAddresses out;
  ifaddrs* list = nullptr;
  // On failure no list was allocated, so there is nothing to free and Addresses stays empty beside
  // the errno text.
  if (::getifaddrs(&list) != 0) {
    out.Error = std::string("network interfaces unreadable: ") + std::strerror(errno);
    return out;
  }
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    // 127.0.0.0/8 can sit on other interfaces too; no other machine reaches it.
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    // An address found on several interfaces is kept once, at the position of its first interface.
    if (std::find(out.Addresses.begin(), out.Addresses.end(), text) == out.Addresses.end())
      out.Addresses.emplace_back(text);
  }
  ::freeifaddrs(list);
  // Error is set only when nothing was collected, so a non-empty list never carries an error text.
  if (out.Addresses.empty()) out.Error = "no network address";
  return out;
}

std::string LocalAddressesText(const TLocalAddresses& addresses) {
  if (addresses.Addresses.empty()) return addresses.Error;
  std::string text;
  for (const std::string& a : addresses.Addresses) text += (text.empty() ? "" : ", ") + a;
  return text;
}

std::string MemorySizeText(uint64_t bytes) {
  // Fixed separators: the form is a developer's view and reads the same everywhere.
  static const TFormatSettings kFormat{'.', ','};
  std::string size;
  if (bytes <= 1024)
    size = std::to_string(bytes) + " Bytes";
  else if (bytes <= 1048576)
    size = FormatNumber2(static_cast<double>(bytes) / 1024.0, kFormat) + " KB";
  else
    size = FormatNumber2(static_cast<double>(bytes) / 1048576.0, kFormat) + " MB";
  // Worked example: 1536 is above 1024, giving 1536 / 1024.0 = 1.5 and the text "1536 = 1.50 KB".
  return std::to_string(bytes) + " = " + size;
}

void TMemoryValue::Update(uint64_t v) {
  // An extreme is reached by arriving at it; a value that stays there does not light it again.
  const bool moved = !HasValue || v != Current;
  Direction = !HasValue || v == Current ? 0 : (v < Current ? -1 : 1);
  Current = v;
  HasValue = true;
  // Zero marks Min and Max as unset, so a reading of 0 never becomes either. Trace 5, 3, 5, 5: Min
  // ends at 3 and Max at 5. The third Update sets MaxReached because it moved onto 5. The fourth
  // sets neither flag because moved is false.
  if (v != 0 && (Min == 0 || v < Min)) Min = v;
  if (v != 0 && v > Max) Max = v;
  MinReached = moved && Min != 0 && v == Min;
  MaxReached = moved && Max != 0 && v == Max;
}

TMemoryStats ReadMemoryStats() {
  const struct mallinfo2 m = ::mallinfo2();
  TMemoryStats s;
  // An allocator put in glibc's place (a memory checker's, for one) leaves
  // glibc's figures at zero: nothing is reported then.
  if (m.arena == 0 && m.hblkhd == 0 && m.uordblks == 0) return s;
  s.Allocated[mgSmall] = {0, false};
  s.Reserved[mgSmall] = {m.fsmblks, true};
  s.Allocated[mgMedium] = {m.uordblks, true};
  // The check keeps the unsigned subtraction from wrapping; if fsmblks exceeds arena the medium
  // reserve reads 0.
  s.Reserved[mgMedium] = {m.arena >= m.fsmblks ? m.arena - m.fsmblks : 0, true};
  s.Allocated[mgLarge] = {m.hblkhd, true};
  s.Reserved[mgLarge] = {m.hblkhd, true};
  s.Allocated[mgAll] = {m.uordblks + m.hblkhd, true};
  s.Reserved[mgAll] = {m.arena + m.hblkhd, true};
  return s;
}
