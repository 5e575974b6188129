// Test support: warnings logged while a test runs, and matching a strategy against a host or
// an address without a tunnel.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/log/log.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/rules/provider/strategy.h"

namespace zelk::rules::provider::testing {

class LogRecorder {
 public:
  LogRecorder() : sub_(log::Subscribe()) {}
  ~LogRecorder() { log::UnSubscribe(sub_); }
  // The first warning published since the recorder began that contains `part` (waiting up to
  // two seconds for the log fan-out); "" when none came.
  std::string WaitWarning(std::string_view part) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      for (const auto& w : warnings_) {
        if (w.find(part) != std::string::npos) return w;
      }
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= left.zero()) return "";
      auto e = sub_.ReceiveFor(std::chrono::duration_cast<std::chrono::milliseconds>(left));
      if (!e) return "";
      if (e->LogLevel == log::LogLevel::Warning) warnings_.push_back(e->Payload);
    }
  }

 private:
  log::Subscription sub_;
  std::vector<std::string> warnings_;
};

// The helper must outlive the match; a temporary would not.
inline const api::RuleMatchHelper kNoHelper;

template <class S>
bool RunMatch(S& s, api::Metadata& m, const api::RuleMatchHelper& h = kNoHelper) {
  return zelk::testing::RunTask([&]() { return s.Match(m, h); });
}

inline bool MatchHost(const RuleStrategy& s, std::string host) {
  api::Metadata m;
  m.Host = std::move(host);
  return RunMatch(s, m);
}

inline bool MatchIp(const RuleStrategy& s, const std::string& ip) {
  api::Metadata m;
  m.DstIP = *netio::ParseIP(ip);
  return RunMatch(s, m);
}

}  // namespace zelk::rules::provider::testing
