// Shares of pooled HTTP transports, so that many XHTTP connections run as concurrent
// requests over a few HTTP/2 connections. Five limits drawn from the reuse settings decide
// when a pooled transport is handed out again, when a new one is made and when one retires.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/common/runtime/timer.h"
#include "kernel/transport/xhttp/config.h"
#include "kernel/transport/xhttp/transport.h"

namespace zelk::xhttp {

struct reuseEntry {
  RoundTripperPtr transport;
  std::atomic<int32_t> openUsage{0};
  std::atomic<int32_t> leftRequests{0};
  std::atomic<int32_t> reuseCount{0};
  int32_t maxReuseTimes = 0;
  TimePoint unreusableAt{};  // zero: never
  std::atomic<bool> closed{false};

  void release();
  void close();
  bool Expired(TimePoint now) const { return unreusableAt != TimePoint{} && now >= unreusableAt; }
};

class ReuseManager {
 public:
  // An absent record gives no manager.
  static Result<std::shared_ptr<ReuseManager>> New(const ReuseConfig* cfg, TransportMaker maker);

  // A share of a pooled transport; closing it gives the share back.
  RoundTripperPtr GetTransport();
  // Closes every entry, also those with open shares.
  Result<void> Close();

  size_t Entries() const;

 private:
  ReuseManager() = default;
  void cleanupLocked(TimePoint now);
  std::shared_ptr<reuseEntry> pickLocked();
  std::shared_ptr<reuseEntry> newEntryLocked(RoundTripperPtr transport, TimePoint now);

  int64_t max_concurrency_ = 0;
  int64_t max_connections_ = 0;
  Range c_max_reuse_times_, h_max_request_times_, h_max_reusable_secs_;
  TransportMaker maker_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<reuseEntry>> entries_;
};

}  // namespace zelk::xhttp
