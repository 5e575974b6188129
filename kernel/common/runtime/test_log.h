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
    return static_cast<int>(Lines(level, text, false, wait).size());
  }
  // The lines so far whose text starts with `prefix` (for lines that carry a figure of the
  // moment), after the same wait as Count.
  std::vector<std::string> Starting(log::LogLevel level, const std::string& prefix,
                                    std::chrono::milliseconds wait = std::chrono::seconds(2)) {
    return Lines(level, prefix, true, wait);
  }

 private:
  std::vector<std::string> Lines(log::LogLevel level, const std::string& text, bool prefix,
                                 std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (Seen(level, text, prefix).empty() && std::chrono::steady_clock::now() < deadline) {
      if (auto e = sub_.ReceiveFor(std::chrono::milliseconds(20))) seen_.push_back(*e);
    }
    while (auto e = sub_.ReceiveFor(std::chrono::milliseconds(30))) seen_.push_back(*e);
    return Seen(level, text, prefix);
  }
  std::vector<std::string> Seen(log::LogLevel level, const std::string& text, bool prefix) const {
    std::vector<std::string> out;
    for (const auto& e : seen_)
      if (e.LogLevel == level && (prefix ? e.Payload.starts_with(text) : e.Payload == text)) out.push_back(e.Payload);
    return out;
  }

  std::vector<log::Event> seen_;
};

}  // namespace zelk::testing
