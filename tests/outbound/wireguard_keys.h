// WireGuard key pairs from the wireguard-tools binary, for the tests and benchmarks that run
// wireguard-go as the peer.
#pragma once

#include <string>

#include "kernel/common/testing/command_output.h"

namespace zelk::testing {

inline constexpr const char* kWgTool = "/usr/bin/wg";

inline std::string TrimLine(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct WgKeyPair {
  std::string priv, pub;
};

// Empty keys when the tool is missing (a public key is 44 characters otherwise).
inline WgKeyPair NewWgKeys() {
  WgKeyPair k;
  k.priv = TrimLine(CommandOutput(std::string(kWgTool) + " genkey"));
  k.pub = TrimLine(CommandOutput("echo " + k.priv + " | " + kWgTool + " pubkey"));
  return k;
}

}  // namespace zelk::testing
