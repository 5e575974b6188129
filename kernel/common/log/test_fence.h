// Test support: the log lines a subscription has been handed up to now. The fan-out hands lines
// on in order from a thread of its own, however late that thread runs, so a line logged now
// comes after every line logged before it: reading up to such a line takes exactly those.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/common/log/log.h"

namespace zelk::log::testing {

// The lines of `sub` logged before this call (debug level: published, not printed).
inline std::vector<std::string> LinesUpToNow(Subscription& sub, std::chrono::seconds limit = std::chrono::seconds(30)) {
  static std::atomic<int> fences{0};
  const std::string fence = "log fence " + std::to_string(fences.fetch_add(1));
  Debugln("{}", fence);
  std::vector<std::string> got;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto e = sub.ReceiveFor(std::chrono::milliseconds(100));
    if (!e) continue;
    if (e->Payload == fence) return got;
    got.push_back(e->Payload);
  }
  ADD_FAILURE() << "the log line " << fence << " did not come";
  return got;
}

}  // namespace zelk::log::testing
