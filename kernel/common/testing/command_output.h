// Test support: what a shell command prints on standard output, for checks of real peers'
// command-line clients (openssl s_client, curl).
#pragma once

#include <cstdio>
#include <string>

namespace zelk::testing {

inline std::string CommandOutput(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace zelk::testing
