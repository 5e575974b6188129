// Measures a provider's proxies: each proxy's URL test against the provider's own test URL and
// against every URL that groups using the provider registered (each with its accepted
// statuses and an optional name filter). Periodic while it has an interval (optionally only
// while the provider is in use), and on demand; at most 10 tests run at once per check.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kernel/api/adapters.h"
#include "kernel/common/context/context.h"
#include "kernel/common/singledo/singledo.h"

namespace zelk::adapter::provider {

using api::ProxyPtr;
using api::StatusRanges;

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  // Concurrent URL tests of one check.
  static constexpr size_t kMaxConcurrent = 10;

  HealthCheck(std::vector<ProxyPtr> proxies, std::string url, std::chrono::milliseconds timeout,
              std::chrono::seconds interval, bool lazy, StatusRanges expectedStatus);
  ~HealthCheck();
  HealthCheck(const HealthCheck&) = delete;
  HealthCheck& operator=(const HealthCheck&) = delete;

  // The periodic loop; returns when the checker is closed.
  netio::Task<void> Process();
  // One check of every URL; returns when it is done.
  netio::Task<void> Check();
  void Touch();
  // A group's test URL (interval in seconds); the own URL and empty URLs are ignored.
  void RegisterHealthCheckTask(std::string url, StatusRanges expectedStatus, std::string filter, unsigned interval);
  // Ends the loop and the tests in flight.
  void Close();

  const std::string& Url() const { return url_; }
  std::chrono::seconds Interval() const;
  bool Lazy() const { return lazy_; }
  const StatusRanges& ExpectedStatus() const { return expected_status_; }
  std::chrono::milliseconds Timeout() const { return timeout_; }
  // The provider hands over each new list.
  void SetProxies(std::vector<ProxyPtr> proxies);
  std::vector<ProxyPtr> Proxies() const;

 private:
  struct ExtraOption {
    StatusRanges expectedStatus;
    std::set<std::string> filters;
  };
  struct TaskGroup;

  netio::Task<void> CheckBody();
  netio::Task<void> Execute(std::shared_ptr<TaskGroup> group, std::string url, std::string id, StatusRanges expected,
                            std::set<std::string> filters);
  bool TouchedWithin(std::chrono::seconds interval) const;

  Context ctx_;
  CancelFunc cancel_;
  const std::string url_;
  const bool lazy_;
  const StatusRanges expected_status_;
  const std::chrono::milliseconds timeout_;

  mutable std::mutex mu_;  // guards extra_ and interval_
  std::map<std::string, ExtraOption> extra_;
  std::chrono::seconds interval_;

  mutable std::mutex proxies_mu_;
  std::vector<ProxyPtr> proxies_;

  std::atomic<int64_t> last_touch_{0};  // steady-clock nanoseconds; 0: never
  singledo::Single<bool> single_do_{std::chrono::seconds(1)};
};
using HealthCheckPtr = std::shared_ptr<HealthCheck>;

// timeout in milliseconds (0: 5000), interval in seconds. Without a URL the interval is 0 and
// every status is accepted, whatever was passed.
HealthCheckPtr NewHealthCheck(std::vector<ProxyPtr> proxies, std::string url, uint32_t timeout, unsigned interval,
                              bool lazy, StatusRanges expectedStatus);

}  // namespace zelk::adapter::provider
