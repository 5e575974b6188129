// A proxy for tests whose URL test waits a little and records what it was asked.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/api/adapters.h"

namespace zelk::adapter::provider::testing {

// One log is shared by several proxies, so its counters span all their URL tests. The mutex guards
// the two vectors, while the counters are atomic and are updated without it.
struct TestLog {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> tests;  // (proxy, url)
  // Entry i belongs to the same call as tests[i], because URLTest appends to both under one lock.
  std::vector<api::StatusRanges> expected;
  std::atomic<int> running{0};
  // The largest value running has reached, which shows how many tests overlapped.
  std::atomic<int> peak{0};

  size_t Count() {
    std::lock_guard lock(mu);
    return tests.size();
  }
  size_t CountFor(const std::string& url) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& t : tests) n += t.second == url;
    return n;
  }
  std::vector<std::string> ProxiesFor(const std::string& url) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& t : tests) {
      if (t.second == url) out.push_back(t.first);
    }
    return out;
  }
};

// Stands in for a real proxy without any network: dialing fails, while a URL test succeeds with a
// delay of 1 whatever the URL or expected range. Liveness and last delay are constants too, so
// they do not reflect earlier tests.
class TestProxy final : public api::Proxy {
 public:
  TestProxy(std::string name, std::shared_ptr<TestLog> log,
            std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : name_(std::move(name)), log_(std::move(log)), delay_(delay) {}

  std::string Addr() const override { return ""; }
  Result<void> Close() override { return {}; }
  netio::Task<Result<api::ConnPtr>> DialContext(Context, api::MetadataPtr) override {
    co_return Fail(Error("not dialable"));
  }
  bool IsL3Protocol(const api::Metadata&) override { return false; }
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context, api::MetadataPtr) override {
    co_return Fail(Error("not dialable"));
  }
  Result<std::string> MarshalJSON() const override { return std::string("{\"name\":\"") + name_ + "\"}"; }
  std::string Name() const override { return name_; }
  api::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  api::AdapterType Type() const override { return api::AdapterType::Socks5; }
  api::ProxyPtr Unwrap(const api::Metadata&, bool) override { return nullptr; }
  api::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<api::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, api::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(const std::string&) const override { return 1; }
  netio::Task<Result<uint16_t>> URLTest(Context ctx, std::string url, api::StatusRanges expected) override {
    int now = ++log_->running;
    int peak = log_->peak.load();
    // Raises peak without a lock. A failed exchange reloads the local peak, so with now at 3 and
    // another call storing 4 in between, the loop ends and leaves the 4 in place.
    while (now > peak && !log_->peak.compare_exchange_weak(peak, now)) {
    }
    {
      // The block releases the lock before the coroutine can suspend below; held across the wait,
      // it would block other tests and the log's readers.
      std::lock_guard lock(log_->mu);
      log_->tests.emplace_back(name_, url);
      log_->expected.push_back(expected);
    }
    // A context that is already done skips the wait, yet the call has been recorded. Once started,
    // the wait does not watch the context.
    if (delay_.count() > 0 && !ctx.Done()) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, delay_);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    // Lowered only after the wait, so calls that overlap during their delay are counted together.
    --log_->running;
    co_return uint16_t{1};
  }

 private:
  std::string name_;
  std::shared_ptr<TestLog> log_;
  std::chrono::milliseconds delay_;
};

inline std::vector<api::ProxyPtr> MakeProxies(const std::vector<std::string>& names,
                                              const std::shared_ptr<TestLog>& log,
                                              std::chrono::milliseconds delay = {}) {
  std::vector<api::ProxyPtr> out;
  for (const auto& n : names) out.push_back(std::make_shared<TestProxy>(n, log, delay));
  return out;
}

}  // namespace zelk::adapter::provider::testing
