#include "kernel/listener/common/handshake.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kernel/common/runtime/timer.h"

namespace zelk::listener::handshake {
namespace {

std::atomic<int64_t> timeoutNs{std::chrono::nanoseconds(std::chrono::seconds(30)).count()};

// Connections in their handshake, in the order of their deadlines, found by their innermost
// connection (the handlers see wrappers of the accepted one). With one timeout that is also
// the order of their arrival; after a change of the timeout, an entry with a nearer deadline
// goes before the older ones with a farther deadline, and is not held up behind them.
class Registry {
 public:
  // Registers (again) a connection whose handshake ends at `deadline`. True when a sweep is
  // to be scheduled at `deadline` (none is, or the scheduled one comes after it); `sweep` is
  // then the number that sweep is to carry.
  bool Add(const netio::ConnPtr& inner, TimePoint deadline, uint64_t& sweep) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(inner.get()); it != index_.end()) {
      order_.erase(it->second);
      it->second = order_.emplace_hint(order_.end(), deadline, Entry{inner.get(), inner});
    } else {
      index_.emplace(inner.get(), order_.emplace_hint(order_.end(), deadline, Entry{inner.get(), inner}));
    }
    if (sweep_at_ && *sweep_at_ <= deadline) return false;
    sweep_at_ = deadline;
    sweep = ++sweep_;
    return true;
  }

  // Takes the connections whose deadline has passed, for the sweep numbered `sweep`; a sweep
  // that an earlier one has replaced takes nothing and stops. Sets `next` to when the first
  // one left is due; false (the sweep stops) when none is left.
  bool TakeExpired(uint64_t sweep, TimePoint now, Duration grain, std::vector<netio::ConnPtr>& out,
                   TimePoint& next) {
    std::lock_guard lock(mu_);
    if (sweep != sweep_) return false;
    while (!order_.empty() && order_.begin()->first <= now) TakeFirst(out);
    if (order_.empty()) {
      sweep_at_.reset();
      return false;
    }
    next = std::max(order_.begin()->first, now + grain);
    sweep_at_ = next;
    return true;
  }

  // False when the sweep or a shed has taken the connection to close it.
  bool Remove(const netio::Conn* key, const std::weak_ptr<netio::Conn>& which) {
    std::lock_guard lock(mu_);
    if (closing_.contains(key)) return false;
    auto it = index_.find(key);
    if (it == index_.end()) return true;
    // The address may have been reused by a newer connection; only the same one is removed.
    const auto& held = it->second->second.conn;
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

  // The n nearest their deadline: with one timeout, the oldest.
  std::vector<netio::ConnPtr> TakeOldest(size_t n) {
    std::vector<netio::ConnPtr> out;
    std::lock_guard lock(mu_);
    while (out.size() < n && !order_.empty()) TakeFirst(out);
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
  using Order = std::multimap<TimePoint, Entry>;

  // With mu_ held: takes the first entry out, to be closed when its connection is still there.
  void TakeFirst(std::vector<netio::ConnPtr>& out) {
    auto first = order_.begin();
    index_.erase(first->second.key);
    if (auto c = first->second.conn.lock()) {
      closing_.insert(first->second.key);
      out.push_back(std::move(c));
    }
    order_.erase(first);
  }

  std::mutex mu_;
  // Equal deadlines keep their order of registration: new entries go in at the end.
  Order order_;
  std::unordered_map<const netio::Conn*, Order::iterator> index_;
  // Taken out by the sweep or a shed and not yet closed: a handshake that ends meanwhile has
  // lost its connection, and its handler must not hand it on.
  std::unordered_set<const netio::Conn*> closing_;
  std::optional<TimePoint> sweep_at_;  // when the scheduled sweep runs (none: no sweep)
  uint64_t sweep_ = 0;                 // the number of the sweep in charge; others stop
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

void Sweep(uint64_t sweep) {
  const TimePoint now = Clock::now();
  std::vector<netio::ConnPtr> expired;
  TimePoint next;
  const auto grain = std::min<Duration>(kSweepEvery, std::chrono::duration_cast<Duration>(Timeout() / 4));
  const bool more = registry().TakeExpired(sweep, now, grain, expired, next);
  // Closed outside the registry's lock: a close may run handlers that end other handshakes.
  for (auto& c : expired) (void)c->Close();
  registry().Closed(expired);
  if (more) (void)AfterFuncAt(next, [sweep] { Sweep(sweep); });
}

}  // namespace

std::chrono::nanoseconds Timeout() { return std::chrono::nanoseconds(timeoutNs.load()); }
void SetTimeout(std::chrono::nanoseconds d) { timeoutNs.store(d.count()); }

void Begin(const netio::ConnPtr& c) {
  const TimePoint deadline = Clock::now() + std::chrono::duration_cast<Duration>(Timeout());
  uint64_t sweep = 0;
  if (registry().Add(netio::Innermost(c), deadline, sweep)) (void)AfterFuncAt(deadline, [sweep] { Sweep(sweep); });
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
