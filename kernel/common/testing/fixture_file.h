// Reads test fixture files of "name = value" lines, one case per block separated by blank
// lines ('#' starts a comment line). Values are kept as text; Hex decodes a hex value.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelk::testing {

using FixtureCase = std::map<std::string, std::string>;

inline std::vector<FixtureCase> ReadFixtureFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open fixture " + path);
  std::vector<FixtureCase> cases(1);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) {
      if (!cases.back().empty()) cases.emplace_back();
      continue;
    }
    if (line[0] == '#') continue;
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) throw std::runtime_error("bad fixture line: " + line);
    cases.back()[line.substr(0, eq)] = line.substr(eq + 3);
  }
  if (cases.back().empty()) cases.pop_back();
  return cases;
}

inline std::vector<uint8_t> Hex(const std::string& text) {
  if (text.size() % 2 != 0) throw std::runtime_error("odd hex length");
  std::vector<uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace zelk::testing
