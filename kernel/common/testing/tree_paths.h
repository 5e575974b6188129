// Where a test finds the files of the source tree and the programs of its build: looked up when
// the test runs, in the build's test-paths.txt (cmake/ZelkPackage.cmake writes it), so that no
// compiled test holds a path of its checkout. Every checkout then shares the compiled tests, and
// the tests of many packages compile in one unit.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelk::testing {

// The folder of the running test program.
inline const std::filesystem::path& TestProgramDir() {
  static const std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return dir;
}

// The build tree that holds the running program: the nearest folder above it with a
// CMakeCache.txt.
inline const std::filesystem::path& BuildRoot() {
  static const std::filesystem::path root = [] {
    for (std::filesystem::path dir = TestProgramDir();; dir = dir.parent_path()) {
      if (std::filesystem::exists(dir / "CMakeCache.txt")) return dir;
      if (dir == dir.parent_path()) {
        throw std::runtime_error("no build tree (CMakeCache.txt) above " + TestProgramDir().string());
      }
    }
  }();
  return root;
}

// The build's "<name> <path>" lines: "source" names the source tree, every other name a program.
inline const std::map<std::string, std::string, std::less<>>& TreePaths() {
  static const auto paths = [] {
    const std::filesystem::path file = BuildRoot() / "test-paths.txt";
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::map<std::string, std::string, std::less<>> lines;
    std::string line;
    while (std::getline(in, line)) {
      const auto space = line.find(' ');
      if (space != std::string::npos) lines.emplace(line.substr(0, space), line.substr(space + 1));
    }
    return lines;
  }();
  return paths;
}

inline const std::string& TreePath(std::string_view name) {
  const auto& paths = TreePaths();
  const auto it = paths.find(name);
  if (it == paths.end()) {
    throw std::runtime_error(std::string(name) + " is not in " + (BuildRoot() / "test-paths.txt").string() +
                             " (zelk_test_programs in the package's CMakeLists.txt names it)");
  }
  return it->second;
}

// A file of the source tree, by its path below the tree's root.
inline std::string SourcePath(std::string_view below_root) {
  return TreePath("source") + "/" + std::string(below_root);
}

// The file a program target of the build was linked to.
inline const std::string& ProgramPath(std::string_view target) { return TreePath(target); }

}  // namespace zelk::testing
