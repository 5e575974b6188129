// The two network namespaces of the fake-TCP tests: the test's own (RunInNetns) and a peer's
// behind a veth pair, where the server side is made (InNamedNetns). The firewall
// rules of either are read back with the tools.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/common/testing/command_output.h"

namespace zelk::hysteria::faketcp::testing {

inline constexpr const char* kOurAddress = "10.238.0.1";
inline constexpr const char* kPeerAddress = "10.238.0.2";

inline std::string PeerName() { return "hyft" + std::to_string(::getpid()); }

inline std::vector<std::string> PathSetup(const std::string& peer) {
  return {"ip link set lo up",
          "ip netns add " + peer,
          "ip link add hyftc type veth peer name hyfts",
          "ip link set hyfts netns " + peer,
          "ip addr add " + std::string(kOurAddress) + "/24 dev hyftc",
          "ip link set hyftc up",
          "ip netns exec " + peer + " ip addr add " + kPeerAddress + "/24 dev hyfts",
          "ip netns exec " + peer + " ip link set hyfts up",
          "ip netns exec " + peer + " ip link set lo up"};
}
inline std::vector<std::string> PathCleanup(const std::string& peer) { return {"ip netns del " + peer}; }

// The TTL (hop limit) rules of the OUTPUT chain, in our namespace or the peer's.
inline std::string TtlRules(const std::string& peer = "") {
  const std::string in = peer.empty() ? "" : "ip netns exec " + peer + " ";
  std::istringstream all(
      zelk::testing::CommandOutput(in + "iptables -S OUTPUT 2>/dev/null; " + in + "ip6tables -S OUTPUT 2>/dev/null"));
  std::string out, line;
  while (std::getline(all, line)) {
    if (line.find("--ttl-eq 1") != std::string::npos || line.find("--hl-eq 1") != std::string::npos) out += line + "\n";
  }
  return out;
}

// Polls until pred holds or the limit passes; whether it held.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace zelk::hysteria::faketcp::testing
