// The layer rules of docs/architecture.md, checked on every #include of the
// program's sources: the table in the document is the one place they live.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path kRoot = VEL_SOURCE_DIR;

// Folder -> what it may include, from the table rows "| `a/` `b/` | `x/` `y/z.h` |".
std::map<std::string, std::vector<std::string>> ReadRules() {
  std::map<std::string, std::vector<std::string>> rules;
  std::ifstream doc(kRoot / "docs" / "architecture.md");
  const std::regex row(R"(^\| *(`[^|]*`) *\| *([^|]*)\|)");
  const std::regex tick("`([^`]+)`");
  std::string line;
  while (std::getline(doc, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    std::vector<std::string> allowed;
    const std::string right = m[2];
    for (auto it = std::sregex_iterator(right.begin(), right.end(), tick); it != std::sregex_iterator(); ++it)
      allowed.push_back((*it)[1]);
    const std::string left = m[1];
    for (auto it = std::sregex_iterator(left.begin(), left.end(), tick); it != std::sregex_iterator(); ++it)
      rules[(*it)[1]] = allowed;
  }
  return rules;
}

struct TInclude {
  std::string File;  // relative to the source root
  std::string Folder;  // "ui/", "tools/"
  std::string Target;  // as written
  bool Qt = false;
};

std::vector<TInclude> ReadIncludes() {
  std::vector<TInclude> out;
  const std::regex own(R"re(^\s*#\s*include\s*"([^"]+)")re");
  const std::regex qt(R"re(^\s*#\s*include\s*<(Q[A-Za-z]+|Qt[A-Za-z]+/[^>]+)>)re");
  for (const char* top : {"src", "tools"}) {
    for (const auto& e : fs::recursive_directory_iterator(kRoot / top)) {
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
      const fs::path rel = fs::relative(e.path(), kRoot / top);
      const std::string folder = std::string(top) == "tools" ? "tools/" : rel.begin()->string() + "/";
      std::ifstream f(e.path());
      std::string line;
      while (std::getline(f, line)) {
        std::smatch m;
        if (std::regex_search(line, m, own))
          out.push_back({std::string(top) + "/" + rel.string(), folder, m[1], false});
        else if (std::regex_search(line, m, qt))
          out.push_back({std::string(top) + "/" + rel.string(), folder, m[1], true});
      }
    }
  }
  return out;
}

bool Allowed(const TInclude& inc, const std::vector<std::string>& rules) {
  if (inc.Qt) return inc.Folder == "ui/" || inc.Folder == "app/";
  if (inc.Target.find('/') == std::string::npos) return true;  // beside the file
  if (inc.Target.starts_with(inc.Folder)) return true;
  // A tool's files name each other from the tools folder ("velmon/...", "testcounter/...").
  if (inc.Folder == "tools/") {
    const std::string tool = fs::path(inc.File).begin()->string() == "tools"
                                 ? std::next(fs::path(inc.File).begin())->string() + "/"
                                 : std::string();
    if (!tool.empty() && inc.Target.starts_with(tool)) return true;
  }
  for (const std::string& r : rules)
    if (r.back() == '/' ? inc.Target.starts_with(r) : inc.Target == r) return true;
  return false;
}

}  // namespace

TEST(LayerRules, EveryIncludeIsOneTheTableAllows) {
  const auto rules = ReadRules();
  ASSERT_TRUE(rules.count("foundation/") && rules.count("ui/") && rules.count("tools/"))
      << "the table of docs/architecture.md was not found";
  std::set<std::string> folders;
  for (const auto& e : fs::directory_iterator(kRoot / "src"))
    if (e.is_directory()) folders.insert(e.path().filename().string() + "/");
  for (const std::string& f : folders) EXPECT_TRUE(rules.count(f)) << f << " has no row in the table";

  const std::vector<TInclude> includes = ReadIncludes();
  EXPECT_GT(includes.size(), 500u) << "the sources were not found under " << kRoot;
  for (const TInclude& inc : includes) {
    const auto r = rules.find(inc.Folder);
    if (r == rules.end()) continue;  // said above
    EXPECT_TRUE(Allowed(inc, r->second)) << inc.File << " includes " << inc.Target;
  }
}

// The check itself: a table that allows less than the sources need fails.
TEST(LayerRules, AnIncludeTheTableDoesNotAllowIsCaught) {
  EXPECT_FALSE(Allowed({"src/sessions/X.cpp", "sessions/", "devices/QZ_BaseDevice.h"},
                       {"foundation/", "devices/QZ_CounterInterface.h"}));
  EXPECT_FALSE(Allowed({"src/ui/X.cpp", "ui/", "app/App_Paths.h"}, {"foundation/", "sessions/"}));
  EXPECT_FALSE(Allowed({"src/logging/X.cpp", "logging/", "QWidget", true}, {"foundation/"}));
  EXPECT_TRUE(Allowed({"src/sessions/X.cpp", "sessions/", "devices/QZ_CounterInterface.h"},
                      {"foundation/", "devices/QZ_CounterInterface.h"}));
  EXPECT_TRUE(Allowed({"src/ui/main/X.cpp", "ui/", "ui/plot/QZ_Plot.h"}, {}));
}

// A thread inherits the vector registers' state of its starter, and after the
// window library's drawing that state made every plain SSE instruction of a
// report thread pay a penalty (twice the CPU). So every thread the program's
// own sources start calls QZ_ThreadBegins first.
TEST(LayerRules, EveryThreadStartsWithQZThreadBegins) {
  const std::regex start(R"(std::j?thread\s*(\w+\s*)?\(\s*\[[^\]]*\]\s*(\([^)]*\))?\s*\{)");
  int threads = 0;
  for (const auto& e : fs::recursive_directory_iterator(kRoot / "src")) {
    if (!e.is_regular_file() || e.path().extension() != ".cpp") continue;
    std::ifstream f(e.path());
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), start); it != std::sregex_iterator(); ++it) {
      ++threads;
      const size_t body = static_cast<size_t>(it->position() + it->length());
      const size_t first = text.find_first_not_of(" \t\r\n", body);
      EXPECT_EQ(text.compare(first, 18, "QZ_ThreadBegins();"), 0)
          << fs::relative(e.path(), kRoot).string() << ": a thread at offset " << it->position()
          << " does not begin with QZ_ThreadBegins()";
    }
  }
  EXPECT_GE(threads, 8) << "the thread starts were not found under " << kRoot;
}
