#include "kernel/listener/common/handshake.h"

#include <atomic>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zelk::listener::handshake {
namespace {

std::atomic<int64_t> timeoutNs{std::chrono::nanoseconds(std::chrono::seconds(30)).count()};

// Connections in their handshake, oldest first, found by their innermost connection (the
// handlers see wrappers of the accepted one).
class Registry {
 public:
  void Add(const netio::ConnPtr& inner) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(inner.get()); it != index_.end()) order_.erase(it->second);
    order_.push_back(Entry{inner.get(), inner});
    index_[inner.get()] = std::prev(order_.end());
  }

  void Remove(const netio::Conn* key, const std::weak_ptr<netio::Conn>& which) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return;
    // The address may have been reused by a newer connection; only the same one is removed.
    const auto& held = it->second->conn;
    if (held.owner_before(which) || which.owner_before(held)) return;
    order_.erase(it->second);
    index_.erase(it);
  }

  std::vector<netio::ConnPtr> TakeOldest(size_t n) {
    std::vector<netio::ConnPtr> out;
    std::lock_guard lock(mu_);
    while (out.size() < n && !order_.empty()) {
      Entry e = std::move(order_.front());
      order_.pop_front();
      index_.erase(e.key);
      if (auto c = e.conn.lock()) out.push_back(std::move(c));
    }
    return out;
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return order_.size();
  }

 private:
  struct Entry {
    const netio::Conn* key;
    std::weak_ptr<netio::Conn> conn;
  };
  std::mutex mu_;
  std::list<Entry> order_;
  std::unordered_map<const netio::Conn*, std::list<Entry>::iterator> index_;
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

std::chrono::nanoseconds Timeout() { return std::chrono::nanoseconds(timeoutNs.load()); }
void SetTimeout(std::chrono::nanoseconds d) { timeoutNs.store(d.count()); }

void Begin(const netio::ConnPtr& c) {
  (void)c->SetReadDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(Timeout()));
  registry().Add(netio::Innermost(c));
}

void End(const netio::ConnPtr& c) {
  (void)c->SetReadDeadline(netio::kNoDeadline);
  auto inner = netio::Innermost(c);
  registry().Remove(inner.get(), inner);
}

Registration::Registration(const netio::ConnPtr& c) {
  auto inner = netio::Innermost(c);
  key_ = inner.get();
  conn_ = inner;
}

Registration::~Registration() {
  if (key_) registry().Remove(key_, conn_);
}

size_t ShedOldest(size_t n) {
  auto oldest = registry().TakeOldest(n);
  for (auto& c : oldest) (void)c->Close();
  return oldest.size();
}

size_t Pending() { return registry().Size(); }

}  // namespace zelk::listener::handshake
