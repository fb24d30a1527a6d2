/*
 * Reads the whole file into memory and splits it into records: a 20-byte header (two 8-byte
 * doubles, then a 4-byte signed data length) and that many data bytes cut into length-prefixed
 * entries. The first bad header, length or entry sets `fault`, and only the records already
 * complete are returned.
 */
#include "support/ArchiveFiles.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vel_test {

std::vector<TArchiveRecord> ReadArchiveFile(const std::string& path, std::string& fault) {
  fault.clear();
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    fault = path + ": cannot be read";
    return {};
  }
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string b = ss.str();
  std::vector<TArchiveRecord> out;
  size_t at = 0;
  while (at < b.size()) {
    if (b.size() - at < 20) {
      fault = path + ": header cut at " + std::to_string(at);
      break;
    }
    TArchiveRecord r;
    int32_t len;
    std::memcpy(&r.Start, b.data() + at, 8);
    std::memcpy(&r.End, b.data() + at + 8, 8);
    std::memcpy(&len, b.data() + at + 16, 4);
    at += 20;
    // A negative length, or one longer than the bytes left, stops reading.
    if (len < 0 || static_cast<size_t>(len) > b.size() - at) {
      fault = path + ": bad data length " + std::to_string(len);
      break;
    }
    const size_t end = at + static_cast<size_t>(len);
    while (at < end) {
      // A length byte of 5 makes a 6-byte entry, the length byte included.
      const size_t n = 1 + static_cast<uint8_t>(b[at]);
      if (n > end - at) {
        fault = path + ": entry runs past its record at " + std::to_string(at);
        return out;
      }
      r.Entries.push_back(b.substr(at, n));
      at += n;
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vel_test
