#include "kernel/listener/common/handshake.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kernel/common/runtime/timer.h"

namespace zelk::listener::handshake {
namespace {

std::atomic<int64_t> timeoutNs{std::chrono::nanoseconds(std::chrono::seconds(30)).count()};

// Connections in their handshake, oldest first, found by their innermost connection (the
// handlers see wrappers of the accepted one).
class Registry {
 public:
  // Registers (again) a connection whose handshake ends at `deadline`; true when the sweep
  // is to be started.
  bool Add(const netio::ConnPtr& inner, TimePoint deadline) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(inner.get()); it != index_.end()) order_.erase(it->second);
    order_.push_back(Entry{inner.get(), inner, deadline});
    index_[inner.get()] = std::prev(order_.end());
    return !std::exchange(sweeping_, true);
  }

  // Takes the connections whose deadline has passed. The order is the order of the
  // deadlines as long as the timeout stays the same; after a change, an entry waits at most
  // for the ones before it. Sets `next` to when the first one left is due; false (the sweep
  // stops) when none is left.
  bool TakeExpired(TimePoint now, std::vector<netio::ConnPtr>& out, TimePoint& next) {
    std::lock_guard lock(mu_);
    while (!order_.empty() && order_.front().deadline <= now) {
      Entry e = std::move(order_.front());
      order_.pop_front();
      index_.erase(e.key);
      if (auto c = e.conn.lock()) {
        closing_.insert(e.key);
        out.push_back(std::move(c));
      }
    }
    if (order_.empty()) {
      sweeping_ = false;
      return false;
    }
    next = order_.front().deadline;
    return true;
  }

  // False when the sweep or a shed has taken the connection to close it.
  bool Remove(const netio::Conn* key, const std::weak_ptr<netio::Conn>& which) {
    std::lock_guard lock(mu_);
    if (closing_.contains(key)) return false;
    auto it = index_.find(key);
    if (it == index_.end()) return true;
    // The address may have been reused by a newer connection; only the same one is removed.
    const auto& held = it->second->conn;
    if (held.owner_before(which) || which.owner_before(held)) return true;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }

  // The connections taken to be closed are closed now.
  void Closed(const std::vector<netio::ConnPtr>& conns) {
    std::lock_guard lock(mu_);
    for (const auto& c : conns) closing_.erase(c.get());
  }

  std::vector<netio::ConnPtr> TakeOldest(size_t n) {
    std::vector<netio::ConnPtr> out;
    std::lock_guard lock(mu_);
    while (out.size() < n && !order_.empty()) {
      Entry e = std::move(order_.front());
      order_.pop_front();
      index_.erase(e.key);
      if (auto c = e.conn.lock()) {
        closing_.insert(e.key);
        out.push_back(std::move(c));
      }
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
    TimePoint deadline;
  };
  std::mutex mu_;
  std::list<Entry> order_;
  std::unordered_map<const netio::Conn*, std::list<Entry>::iterator> index_;
  // Taken out by the sweep or a shed and not yet closed: a handshake that ends meanwhile has
  // lost its connection, and its handler must not hand it on.
  std::unordered_set<const netio::Conn*> closing_;
  bool sweeping_ = false;  // a sweep is scheduled
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// One sweep for all the connections in their handshake, on the process's timer thread,
// instead of a timer per connection: most handshakes end within milliseconds, and arming and
// cancelling a socket timer for each costs the reactor system calls. The sweep runs while any
// connection waits, at most every kSweepEvery (a quarter of a short test timeout), and closes
// those whose time is up; a connection is closed at most that much after its deadline.
constexpr Duration kSweepEvery = std::chrono::seconds(1);

void ScheduleSweep(TimePoint at);

void Sweep() {
  const TimePoint now = Clock::now();
  std::vector<netio::ConnPtr> expired;
  TimePoint next;
  const bool more = registry().TakeExpired(now, expired, next);
  // Closed outside the registry's lock: a close may run handlers that end other handshakes.
  for (auto& c : expired) (void)c->Close();
  registry().Closed(expired);
  if (more) {
    const auto grain = std::min<Duration>(kSweepEvery, std::chrono::duration_cast<Duration>(Timeout() / 4));
    ScheduleSweep(std::max(next, now + grain));
  }
}

void ScheduleSweep(TimePoint at) { (void)AfterFuncAt(at, Sweep); }

}  // namespace

std::chrono::nanoseconds Timeout() { return std::chrono::nanoseconds(timeoutNs.load()); }
void SetTimeout(std::chrono::nanoseconds d) { timeoutNs.store(d.count()); }

void Begin(const netio::ConnPtr& c) {
  const TimePoint deadline = Clock::now() + std::chrono::duration_cast<Duration>(Timeout());
  if (registry().Add(netio::Innermost(c), deadline)) ScheduleSweep(deadline);
}

bool End(const netio::ConnPtr& c) {
  auto inner = netio::Innermost(c);
  return registry().Remove(inner.get(), inner);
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
  registry().Closed(oldest);
  return oldest.size();
}

size_t Pending() { return registry().Size(); }

}  // namespace zelk::listener::handshake
