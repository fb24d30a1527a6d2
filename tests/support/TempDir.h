#pragma once
// A fresh folder under /tmp for one test or benchmark, removed with
// everything in it when the object goes.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vel_test {

class TTempDir {
 public:
  // The folder is /tmp/<prefix>_XXXXXX; the prefix tells whose it is when one is left behind.
  explicit TTempDir(const std::string& prefix = "vel_test") : path(Make(prefix)), FPath(path) {}
  ~TTempDir() {
    if (path.empty()) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::remove_all(FPath, ec);
    if (!ec) return;
    // Some tests take away write rights; give them back to the owner and try again.
    std::error_code ignored;
    fs::permissions(FPath, fs::perms::owner_all, fs::perm_options::add, ignored);
    ec.clear();
    for (fs::recursive_directory_iterator it(FPath, ec), end; !ec && it != end; it.increment(ec))
      if (!it->is_symlink(ignored))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(FPath, ignored);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  // The folder, empty when it could not be made.
  const std::string path;
  const std::filesystem::path& Path() const { return FPath; }

 private:
  static std::string Make(const std::string& prefix) {
    std::string name = "/tmp/" + prefix + "_XXXXXX";
    return ::mkdtemp(name.data()) ? name : std::string();
  }

  std::filesystem::path FPath;
};

}  // namespace vel_test
