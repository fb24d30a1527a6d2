#pragma once
// What the tests of whole programs share: a temporary folder removed with
// everything in it, and a file read whole.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/TempDir.h"

namespace process_test {

using vel_test::TTempDir;

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace process_test
