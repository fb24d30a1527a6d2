#pragma once
// The tests' own reading of the archive's .dat files, independent of the
// program's loader: records of a 20-byte little-endian header (start, end,
// data length) and data made of entries (a length byte and that many bytes).

#include <string>
#include <vector>

namespace vel_test {

struct TArchiveRecord {
  double Start = 0, End = 0;
  std::vector<std::string> Entries;  // each with its length byte
};

// The records of a file. `fault` is left empty for a file of whole records
// whose data lengths are the sums of their whole entries; otherwise it says
// what is wrong, and the records before the fault are returned.
std::vector<TArchiveRecord> ReadArchiveFile(const std::string& path, std::string& fault);

}  // namespace vel_test
