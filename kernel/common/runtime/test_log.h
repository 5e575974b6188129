// Test support: watches the kernel log for an error line.
#pragma once

#include <chrono>
#include <string_view>

#include "kernel/log/log.h"

namespace zelk::testing {

// Subscribed for the life of the object; drains until it unsubscribes.
class LogWatch {
 public:
  LogWatch() : sub_(log::Subscribe()) {}
  ~LogWatch() { log::UnSubscribe(sub_); }
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  // Waits up to `within` for an error-level event whose text contains `text`.
  bool SawError(std::string_view text, std::chrono::milliseconds within = std::chrono::seconds(5)) {
    return Saw(log::LogLevel::Error, text, within);
  }
  // The same for any level; each call takes the events up to the one it found.
  bool Saw(log::LogLevel level, std::string_view text,
           std::chrono::milliseconds within = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      auto e = sub_.ReceiveFor(std::chrono::milliseconds(50));
      if (e && e->LogLevel == level && e->Payload.find(text) != e->Payload.npos) return true;
    }
    return false;
  }

 private:
  log::Subscription sub_;
};

}  // namespace zelk::testing
