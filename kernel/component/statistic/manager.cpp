/*
 * Keeps the table of open trackers and the traffic counters, and turns bytes counted since the
 * last tick into rates. Trackers enter through Join and go through Leave, while their traffic
 * arrives through AddUploaded and AddDownloaded from any thread. Once a second the ticker's thread
 * calls Tick, which moves the temp counters into the blip counters read by Now and lets
 * ReleasePolicy decide whether to give memory back. Snapshot gathers totals and open records,
 * which MarshalJSON writes out.
 */
#include "kernel/component/statistic/manager.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "kernel/common/cpus/cpus.h"
#include "kernel/component/memory/memory.h"

namespace zelk::statistic {

atomic::TypedValue<TrackerHook> TrackerJoinHook;

Manager::Manager(int32_t pid) : pid_(pid) {}
Manager::Manager() : Manager(static_cast<int32_t>(::getpid())) {}

// The flag is set under the mutex that the ticker's wait holds, so the wake-up cannot fall between
// its test and its sleep. The join must come before the members go, because the thread uses them.
Manager::~Manager() {
  {
    std::lock_guard lock(ticker_mu_);
    stopping_ = true;
  }
  ticker_cv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void Manager::Join(const TrackerPtr& tracker) {
  if (!tracker) return;
  if (auto hook = TrackerJoinHook.Load()) hook(tracker);
  // An id that was already in the table is replaced and not counted again, which keeps open_ equal
  // to the number of entries.
  if (connections_.LoadAndStore(tracker->ID(), tracker).second) return;
  const int64_t open = open_.fetch_add(1, std::memory_order_relaxed) + 1;
  int64_t most = most_open_.load(std::memory_order_relaxed);
  // Raises the maximum without a lock: a failed exchange reloads most, and the loop ends once
  // another thread has stored a value at least as high.
  while (open > most && !most_open_.compare_exchange_weak(most, open, std::memory_order_relaxed)) {
  }
}

void Manager::Leave(const Tracker& tracker) {
  // The count falls only when an entry was really removed, so a second Leave for the same id
  // changes nothing.
  if (connections_.LoadAndDelete(tracker.ID()).second) open_.fetch_sub(1, std::memory_order_relaxed);
}

TrackerPtr Manager::Get(const std::string& id) const {
  auto [t, ok] = connections_.Load(id);
  return ok ? t.lock() : nullptr;
}

void Manager::Range(const std::function<bool(const TrackerPtr&)>& visitor) const {
  connections_.Range([&](const std::string&, const std::weak_ptr<Tracker>& w) {
    auto t = w.lock();
    // An expired entry is passed over with true, which keeps the walk going. The strong pointer t
    // keeps the tracker alive while the visitor closes it.
    return !t || visitor(t);
  });
}

void Manager::AddUploaded(int64_t n, bool proxy) {
  upload_temp_.Add(n);
  upload_total_.Add(n);
  if (proxy) {
    proxy_upload_temp_.Add(n);
    proxy_upload_total_.Add(n);
  }
}

void Manager::AddDownloaded(int64_t n, bool proxy) {
  download_temp_.Add(n);
  download_total_.Add(n);
  if (proxy) {
    proxy_download_temp_.Add(n);
    proxy_download_total_.Add(n);
  }
}

std::pair<int64_t, int64_t> Manager::Now() const { return {upload_blip_.Load(), download_blip_.Load()}; }

std::pair<int64_t, int64_t> Manager::Total() const { return {upload_total_.Load(), download_total_.Load()}; }

std::pair<int64_t, int64_t> Manager::NowTraffic(bool onlyProxy) const {
  if (onlyProxy) return {proxy_upload_blip_.Load(), proxy_download_blip_.Load()};
  return Now();
}

std::pair<int64_t, int64_t> Manager::TotalTraffic(bool onlyProxy) const {
  if (onlyProxy) return {proxy_upload_total_.Load(), proxy_download_total_.Load()};
  return Total();
}

uint64_t Manager::Memory() {
  if (auto stat = memory::GetMemoryInfo(pid_)) memory_.store(stat->RSS);
  return memory_.load();
}

Snapshot Manager::Snapshot() const {
  // Qualified because inside the class the plain name means this method.
  statistic::Snapshot s;
  Range([&](const TrackerPtr& t) {
    if (auto info = t->Info()) s.Connections.push_back(std::move(info));
    return true;
  });
  s.UploadTotal = upload_total_.Load();
  s.DownloadTotal = download_total_.Load();
  s.Memory = memory_.load();
  return s;
}

void Manager::ResetStatistic() {
  for (auto* c : {&upload_temp_, &download_temp_, &upload_blip_, &download_blip_, &upload_total_, &download_total_,
                  &proxy_upload_temp_, &proxy_download_temp_, &proxy_upload_blip_, &proxy_download_blip_,
                  &proxy_upload_total_, &proxy_download_total_}) {
    c->Store(0);
  }
}

bool ReleasePolicy::Observe(int64_t open, int64_t most) {
  // The tick after a fall releases without looking at its samples. For the samples 10000, 0, 0 the
  // first sets the peak, the second is below 2500 and sets due_, the third returns true.
  if (due_) {
    due_ = false;
    return true;
  }
  peak_ = std::max({peak_, open, most});
  if (peak_ < kMinBurst || open > peak_ / 4) return false;
  // The connections' memory is freed as their tasks end, some of it after they have left the
  // table: the release waits one tick more.
  peak_ = open;
  due_ = true;
  return false;
}

void Manager::Tick() {
  // Swap reads and zeroes in one step, so bytes added meanwhile count for the next period and none
  // are lost.
  upload_blip_.Store(upload_temp_.Swap(0));
  download_blip_.Store(download_temp_.Swap(0));
  proxy_upload_blip_.Store(proxy_upload_temp_.Swap(0));
  proxy_download_blip_.Store(proxy_download_temp_.Swap(0));
  const int64_t open = open_.load(std::memory_order_relaxed);
  // The next period's maximum starts from the connections still open, not from 0.
  const int64_t most = most_open_.exchange(open, std::memory_order_relaxed);
  if (release_.Observe(open, most)) {
    memory::ReleaseFreeMemory();
    releases_.fetch_add(1);
  }
}

void Manager::StartTicker() {
  std::lock_guard lock(ticker_mu_);
  if (ticker_.joinable() || stopping_) return;
  // A thread of its own: the step is four atomic exchanges, and a plain timed wait keeps the
  // period without an executor that must outlive the manager.
  ticker_ = std::thread([this] {
    RunOnProcessCpus();
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lk(ticker_mu_);
    for (;;) {
      // Stepping from the previous deadline, not from the current time, keeps the time Tick takes
      // from adding up as drift.
      next += std::chrono::seconds(1);
      // The mutex is free during the wait and held again during Tick, so the destructor cannot set
      // stopping_ halfway through a step.
      if (ticker_cv_.wait_until(lk, next, [this] { return stopping_; })) return;
      Tick();
    }
  });
}

const ManagerPtr& DefaultManager() {
  // Never destroyed: trackers of connections still open at exit keep using it.
  static const ManagerPtr* manager = [] {
    auto* m = new ManagerPtr(std::make_shared<Manager>());
    (*m)->StartTicker();
    return m;
  }();
  return *manager;
}

void to_json(nlohmann::ordered_json& j, const Snapshot& s) {
  j = nlohmann::ordered_json::object();
  j["downloadTotal"] = s.DownloadTotal;
  j["uploadTotal"] = s.UploadTotal;
  if (s.Connections.empty()) {
    j["connections"] = nullptr;
  } else {
    auto list = nlohmann::ordered_json::array();
    for (const auto& info : s.Connections) {
      nlohmann::ordered_json item;
      // Dereferenced without a test: Manager::Snapshot leaves out trackers whose Info is null.
      to_json(item, *info);
      list.push_back(std::move(item));
    }
    j["connections"] = std::move(list);
  }
  j["memory"] = s.Memory;
}

std::string MarshalJSON(const Snapshot& s) {
  nlohmann::ordered_json j;
  to_json(j, s);
  // Compact output; invalid UTF-8 is replaced with U+FFFD, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zelk::statistic
