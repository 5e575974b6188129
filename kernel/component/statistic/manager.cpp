#include "kernel/component/statistic/manager.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "kernel/component/memory/memory.h"

namespace zelk::statistic {

atomic::TypedValue<TrackerHook> TrackerJoinHook;

Manager::Manager(int32_t pid) : pid_(pid) {}
Manager::Manager() : Manager(static_cast<int32_t>(::getpid())) {}

Manager::~Manager() {
  {
    std::lock_guard lock(tickerMu_);
    stopping_ = true;
  }
  tickerCv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void Manager::Join(const TrackerPtr& tracker) {
  if (!tracker) return;
  if (auto hook = TrackerJoinHook.Load()) hook(tracker);
  connections_.Store(tracker->ID(), tracker);
}

void Manager::Leave(const Tracker& tracker) { connections_.Delete(tracker.ID()); }

TrackerPtr Manager::Get(const std::string& id) const {
  auto [t, ok] = connections_.Load(id);
  return ok ? t.lock() : nullptr;
}

void Manager::Range(const std::function<bool(const TrackerPtr&)>& visitor) const {
  connections_.Range([&](const std::string&, const std::weak_ptr<Tracker>& w) {
    auto t = w.lock();
    return !t || visitor(t);
  });
}

void Manager::AddUploaded(int64_t n, bool proxy) {
  uploadTemp_.Add(n);
  uploadTotal_.Add(n);
  if (proxy) {
    proxyUploadTemp_.Add(n);
    proxyUploadTotal_.Add(n);
  }
}

void Manager::AddDownloaded(int64_t n, bool proxy) {
  downloadTemp_.Add(n);
  downloadTotal_.Add(n);
  if (proxy) {
    proxyDownloadTemp_.Add(n);
    proxyDownloadTotal_.Add(n);
  }
}

std::pair<int64_t, int64_t> Manager::Now() const {
  return {uploadBlip_.Load(), downloadBlip_.Load()};
}

std::pair<int64_t, int64_t> Manager::Total() const {
  return {uploadTotal_.Load(), downloadTotal_.Load()};
}

std::pair<int64_t, int64_t> Manager::NowTraffic(bool onlyProxy) const {
  if (onlyProxy) return {proxyUploadBlip_.Load(), proxyDownloadBlip_.Load()};
  return Now();
}

std::pair<int64_t, int64_t> Manager::TotalTraffic(bool onlyProxy) const {
  if (onlyProxy) return {proxyUploadTotal_.Load(), proxyDownloadTotal_.Load()};
  return Total();
}

uint64_t Manager::Memory() {
  if (auto stat = memory::GetMemoryInfo(pid_)) memory_.store(stat->RSS);
  return memory_.load();
}

Snapshot Manager::Snapshot() const {
  statistic::Snapshot s;
  Range([&](const TrackerPtr& t) {
    if (auto info = t->Info()) s.Connections.push_back(std::move(info));
    return true;
  });
  s.UploadTotal = uploadTotal_.Load();
  s.DownloadTotal = downloadTotal_.Load();
  s.Memory = memory_.load();
  return s;
}

void Manager::ResetStatistic() {
  for (auto* c : {&uploadTemp_, &downloadTemp_, &uploadBlip_, &downloadBlip_, &uploadTotal_,
                  &downloadTotal_, &proxyUploadTemp_, &proxyDownloadTemp_, &proxyUploadBlip_,
                  &proxyDownloadBlip_, &proxyUploadTotal_, &proxyDownloadTotal_}) {
    c->Store(0);
  }
}

bool ReleasePolicy::Observe(int64_t open) {
  if (due_) {
    due_ = false;
    return true;
  }
  peak_ = std::max(peak_, open);
  if (peak_ < kMinBurst || open > peak_ / 4) return false;
  // The connections' memory is freed as their tasks end, some of it after they have left the
  // table: the release waits one tick more.
  peak_ = open;
  due_ = true;
  return false;
}

void Manager::Tick() {
  uploadBlip_.Store(uploadTemp_.Swap(0));
  downloadBlip_.Store(downloadTemp_.Swap(0));
  proxyUploadBlip_.Store(proxyUploadTemp_.Swap(0));
  proxyDownloadBlip_.Store(proxyDownloadTemp_.Swap(0));
  if (release_.Observe(connections_.Size())) {
    memory::ReleaseFreeMemory();
    releases_.fetch_add(1);
  }
}

void Manager::StartTicker() {
  std::lock_guard lock(tickerMu_);
  if (ticker_.joinable() || stopping_) return;
  // A thread of its own: the step is four atomic exchanges, and a plain timed wait keeps the
  // period without an executor that must outlive the manager.
  ticker_ = std::thread([this] {
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lk(tickerMu_);
    for (;;) {
      next += std::chrono::seconds(1);
      if (tickerCv_.wait_until(lk, next, [this] { return stopping_; })) return;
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
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zelk::statistic
