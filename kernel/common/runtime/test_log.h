// Test support: watches the kernel log for a line, or counts the lines of one test.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/log/log.h"

namespace zelk::testing {

// A log subscription for the life of the object.
class LogSubscribed {
 public:
  LogSubscribed() : sub_(log::Subscribe()) {}
  ~LogSubscribed() { log::UnSubscribe(sub_); }
  LogSubscribed(const LogSubscribed&) = delete;
  LogSubscribed& operator=(const LogSubscribed&) = delete;

 protected:
  log::Subscription sub_;
};

// Drains the log until it unsubscribes.
class LogWatch : public LogSubscribed {
 public:
  // Waits up to `within` for an error-level event whose text contains `text`.
  bool SawError(std::string_view text, std::chrono::milliseconds within = std::chrono::seconds(5)) {
    return Saw(log::LogLevel::Error, text, within);
  }
  // The same for any level; each call takes the events up to the one it found.
  bool Saw(log::LogLevel level, std::string_view text, std::chrono::milliseconds within = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      auto e = sub_.ReceiveFor(std::chrono::milliseconds(50));
      if (e && e->LogLevel == level && e->Payload.find(text) != e->Payload.npos) return true;
    }
    return false;
  }
};

// Collects the log lines of one test.
class LogLines : public LogSubscribed {
 public:
  // Lines arrive on the log's own thread: waits up to `wait` until the line was seen, then
  // lets stragglers in for a moment before counting its occurrences so far.
  int Count(log::LogLevel level, const std::string& text, std::chrono::milliseconds wait = std::chrono::seconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (CountSeen(level, text) == 0 && std::chrono::steady_clock::now() < deadline) {
      if (auto e = sub_.ReceiveFor(std::chrono::milliseconds(20))) seen_.push_back(*e);
    }
    while (auto e = sub_.ReceiveFor(std::chrono::milliseconds(30))) seen_.push_back(*e);
    return CountSeen(level, text);
  }

 private:
  int CountSeen(log::LogLevel level, const std::string& text) const {
    int n = 0;
    for (const auto& e : seen_) n += e.LogLevel == level && e.Payload == text;
    return n;
  }

  std::vector<log::Event> seen_;
};

}  // namespace zelk::testing
