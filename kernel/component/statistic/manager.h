// The process-wide connection statistics: the open tracked connections by id, traffic
// counters (all traffic, and traffic that did not leave through DIRECT) as totals and as the
// rate of the last second, and the process's resident memory. Counters are atomic so that
// every relay direction of every connection adds at once while the ticker moves them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kernel/common/atomic/typed.h"
#include "kernel/common/xsync/map.h"
#include "kernel/component/statistic/tracker.h"

namespace zelk::statistic {

// The new-connection hook: called with every tracker that joins a manager, in the task that
// creates it and before it is stored; it must not wait for the manager. None at start; the
// core installs one that pushes a "request" event.
using TrackerHook = std::function<void(const TrackerPtr&)>;
extern atomic::TypedValue<TrackerHook> TrackerJoinHook;

struct Snapshot {
  int64_t DownloadTotal = 0;
  int64_t UploadTotal = 0;
  std::vector<TrackerInfoPtr> Connections;
  uint64_t Memory = 0;
};

// {"downloadTotal", "uploadTotal", "connections" (null when none), "memory"}.
void to_json(nlohmann::ordered_json& j, const Snapshot& s);
std::string MarshalJSON(const Snapshot& s);

// When memory that a burst of connections freed is worth handing back to the system: the tick
// after the open connections, sampled at each tick, have fallen to a quarter of their peak
// since the last release, that peak being at least kMinBurst.
class ReleasePolicy {
 public:
  static constexpr int64_t kMinBurst = 256;
  // The open connections of this tick and the most that were open at once since the last one
  // (a burst may open and close between two ticks); true when memory should be released now.
  bool Observe(int64_t open, int64_t most = 0);

 private:
  int64_t peak_ = 0;
  bool due_ = false;
};

class Manager {
 public:
  // pid: the process whose memory Memory reports.
  explicit Manager(int32_t pid);
  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Join(const TrackerPtr& tracker);
  void Leave(const Tracker& tracker);
  // nullptr when no open connection has the id.
  TrackerPtr Get(const std::string& id) const;
  // Visits the open trackers until the visitor returns false; the visitor may close them.
  void Range(const std::function<bool(const TrackerPtr&)>& visitor) const;

  // Adds n to the direction's temp and total counters and, unless the chain's first name is
  // DIRECT, to its proxy counters.
  void PushUploaded(std::string_view firstChain, int64_t n) { AddUploaded(n, firstChain != "DIRECT"); }
  void PushDownloaded(std::string_view firstChain, int64_t n) { AddDownloaded(n, firstChain != "DIRECT"); }
  // The same with the DIRECT test already made (the trackers' hot path).
  void AddUploaded(int64_t n, bool proxy);
  void AddDownloaded(int64_t n, bool proxy);

  // (upload, download) of the last tick period: bytes per second.
  std::pair<int64_t, int64_t> Now() const;
  std::pair<int64_t, int64_t> Total() const;
  // The proxy-only pairs when onlyProxy, else Now and Total.
  std::pair<int64_t, int64_t> NowTraffic(bool onlyProxy) const;
  std::pair<int64_t, int64_t> TotalTraffic(bool onlyProxy) const;

  // Reads the process's resident memory; keeps the last value when that fails.
  uint64_t Memory();
  // Totals, open connections and the memory last read (not read again).
  statistic::Snapshot Snapshot() const;
  // Zeroes all twelve counters; open trackers keep their own.
  void ResetStatistic();

  // One step of the ticker: each temp counter becomes its rate and starts again from 0; after
  // a burst of connections has ended, free memory goes back to the system (on the ticker's
  // thread, never an I/O thread).
  void Tick();
  // How many times Tick released memory.
  int64_t Releases() const { return releases_.load(); }
  // Starts the 1 s ticker for the life of the manager (idempotent).
  void StartTicker();

 private:
  // Weak: a deleted entry lives on until the map reclaims it (after later operations of the
  // thread that deleted it), and held strongly it kept a closed connection's tracker, metadata
  // and connections alive; after a burst of 9,000 connections that pinned tens of megabytes.
  xsync::Map<std::string, std::weak_ptr<Tracker>> connections_;
  // The entries of connections_, and the most there were at once since the last tick.
  std::atomic<int64_t> open_{0};
  std::atomic<int64_t> most_open_{0};
  atomic::Int64 upload_temp_, download_temp_, upload_blip_, download_blip_, upload_total_, download_total_;
  atomic::Int64 proxy_upload_temp_, proxy_download_temp_, proxy_upload_blip_, proxy_download_blip_, proxy_upload_total_,
      proxy_download_total_;
  int32_t pid_;
  std::atomic<uint64_t> memory_{0};
  ReleasePolicy release_;  // the ticker's only
  std::atomic<int64_t> releases_{0};

  std::mutex ticker_mu_;
  std::condition_variable ticker_cv_;
  bool stopping_ = false;
  std::thread ticker_;
};

// The one process-wide manager, created with its running ticker on first use and kept until
// the process exits.
const ManagerPtr& DefaultManager();

}  // namespace zelk::statistic
