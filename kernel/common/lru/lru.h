// A bounded map that remembers the order of use: at most maxSize entries (0 = unbounded),
// entries that expire a whole number of seconds after they were stored, and a stale mode that
// keeps expired entries for callers that judge an old answer themselves. Expiry is lazy: there
// is no background task; lookups and stores drop what has run out.
//
// One exclusive mutex per cache, also for lookups (they reorder and may renew or drop).
// Constructors, compute functions and the eviction callback run under that mutex: they must
// not touch the same cache. An exception from one of them leaves the cache consistent and
// reaches the caller.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace zelk::lru {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

template <class K, class V>
using EvictCallback = std::function<void(const K& key, const V& value)>;

// The settings an option changes; options are applied in the order given.
template <class K, class V>
struct Settings {
  int64_t maxAge = 0;   // seconds; <= 0: no expiry by age
  int64_t maxSize = 0;  // <= 0: no bound
  bool updateAgeOnGet = false;
  bool staleReturn = false;
  EvictCallback<K, V> onEvict;
};

struct SizeOption {
  int64_t n;
  template <class K, class V>
  void operator()(Settings<K, V>& s) const {
    s.maxSize = n;
  }
};
struct AgeOption {
  int64_t seconds;
  template <class K, class V>
  void operator()(Settings<K, V>& s) const {
    s.maxAge = seconds;
  }
};
struct UpdateAgeOnGetOption {
  template <class K, class V>
  void operator()(Settings<K, V>& s) const {
    s.updateAgeOnGet = true;
  }
};
struct StaleOption {
  bool stale;
  template <class K, class V>
  void operator()(Settings<K, V>& s) const {
    s.staleReturn = stale;
  }
};
template <class F>
struct EvictOption {
  F fn;
  template <class K, class V>
  void operator()(Settings<K, V>& s) const {
    s.onEvict = fn;
  }
};

inline SizeOption WithSize(int64_t n) { return {n}; }
inline AgeOption WithAge(int64_t seconds) { return {seconds}; }
inline UpdateAgeOnGetOption WithUpdateAgeOnGet() { return {}; }
inline StaleOption WithStale(bool stale) { return {stale}; }
template <class F>
EvictOption<F> WithEvict(F fn) {
  return {std::move(fn)};
}

// The wall clock at the resolution of the kernel's tick: expiry counts whole seconds, and this
// reads in a few nanoseconds where the precise clock costs many times that.
struct CoarseWallClock {
  static WallTime now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return WallTime(std::chrono::duration_cast<WallClock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                    std::chrono::nanoseconds(ts.tv_nsec)));
  }
};

// Clock is anything with a static now() giving a WallTime (tests substitute a fake one).
template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>, class Clock = CoarseWallClock>
class LruCache {
 public:
  template <class... Options>
  explicit LruCache(Options&&... options) {
    (std::forward<Options>(options)(settings_), ...);
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // (value, true) for a live entry, else (V{}, false).
  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lock(mu_);
    Now now;
    auto* e = get(key, now);
    if (!e) return {V{}, false};
    return {e->value, true};
  }

  // (value, expiry, true) on a hit; (V{}, WallTime{}, false) on a miss. An entry stored by Set
  // without a maximum age reports the epoch.
  std::tuple<V, WallTime, bool> GetWithExpire(const K& key) {
    std::lock_guard lock(mu_);
    Now now;
    auto* e = get(key, now);
    if (!e) return {V{}, WallTime{}, false};
    return {e->value, WallTime(std::chrono::seconds(e->expires)), true};
  }

  // Whether the key is filed, expired or not; no reordering, no renewal.
  bool Exist(const K& key) {
    std::lock_guard lock(mu_);
    return cache_.contains(key);
  }

  void Set(const K& key, V value) {
    std::lock_guard lock(mu_);
    Now now;
    setWithExpire(key, std::move(value), defaultExpires(now), now);
  }

  // Stores with the given expiry, truncated to whole seconds.
  void SetWithExpire(const K& key, V value, WallTime expires) {
    std::lock_guard lock(mu_);
    Now now;
    setWithExpire(key, std::move(value), UnixSeconds(expires), now);
  }

  // (value, true) for a live entry; otherwise stores constructor() as Set does and returns
  // (that value, false). The constructor runs under the lock.
  template <class F>
  std::pair<V, bool> GetOrStore(const K& key, F&& constructor) {
    std::lock_guard lock(mu_);
    Now now;
    if (auto* e = get(key, now)) return {e->value, true};
    V value = std::forward<F>(constructor)();
    setWithExpire(key, value, defaultExpires(now), now);
    return {std::move(value), false};
  }

  // fn(current or V{}, loaded) -> (new value, delete). Delete removes a live entry (with the
  // eviction callback) and returns (V{}, false); otherwise the new value is stored as Set does
  // and returned with true. fn runs under the lock.
  template <class F>
  std::pair<V, bool> Compute(const K& key, F&& fn) {
    std::lock_guard lock(mu_);
    Now now;
    Node* e = get(key, now);
    auto [value, remove] = e ? std::forward<F>(fn)(std::as_const(e->value), true) : std::forward<F>(fn)(V{}, false);
    if (remove) {
      // fn may not use this cache, so the entry it saw is still filed.
      if (e) deleteElement(e);
      return {V{}, false};
    }
    setWithExpire(key, value, defaultExpires(now), now);
    return {std::move(value), true};
  }

  void Delete(const K& key) {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) deleteElement(&it->second);
  }

  // Empties the cache without calling the eviction callback; the settings stay.
  void Clear() {
    std::lock_guard lock(mu_);
    clearLocked();
  }

  // Replaces the destination's contents by copies of this cache's entries in the same order
  // of use; the destination keeps its settings and its bound is not applied; no callback runs.
  void CloneTo(LruCache& dst) {
    if (&dst == this) return;  // would lock the same mutex twice
    // Both locks at once, so two caches cloned into each other cannot deadlock.
    std::scoped_lock lock(mu_, dst.mu_);
    dst.clearLocked();
    dst.cache_.reserve(cache_.size());
    for (Link* l = lru_.next; l != &lru_; l = l->next) {
      const Node* n = static_cast<const Node*>(l);
      auto it = dst.cache_.try_emplace(*n->key, n->value, n->expires).first;
      it->second.key = &it->first;
      dst.linkBack(&it->second);
    }
  }

  static int64_t UnixSeconds(WallTime t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  }

 private:
  // The order of use is a ring through the entries themselves, threaded through the map's
  // nodes (which never move): one allocation per entry, no second lookup to reorder.
  struct Link {
    Link* prev;
    Link* next;
  };
  struct Node : Link {
    Node(V v, int64_t e) : value(std::move(v)), expires(e) {}
    const K* key = nullptr;  // the map's own copy
    V value;
    int64_t expires;  // whole seconds since the Unix epoch
  };
  using Map = std::unordered_map<K, Node, Hash, KeyEqual>;

  // Reads the clock at most once per operation, and only if asked.
  struct Now {
    int64_t seconds = 0;
    bool read = false;
    int64_t Get() {
      if (!read) {
        seconds = UnixSeconds(Clock::now());
        read = true;
      }
      return seconds;
    }
  };

  int64_t defaultExpires(Now& now) const { return settings_.maxAge > 0 ? now.Get() + settings_.maxAge : 0; }

  static void unlink(Link* l) {
    l->prev->next = l->next;
    l->next->prev = l->prev;
  }
  void linkBack(Link* l) {
    l->prev = lru_.prev;
    l->next = &lru_;
    lru_.prev->next = l;
    lru_.prev = l;
  }
  void moveToBack(Node* n) {
    if (n->next == &lru_) return;
    unlink(n);
    linkBack(n);
  }
  Node* front() { return lru_.next == &lru_ ? nullptr : static_cast<Node*>(lru_.next); }

  void clearLocked() {
    cache_.clear();
    lru_.prev = lru_.next = &lru_;
  }

  Node* get(const K& key, Now& now) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    Node* n = &it->second;
    if (!settings_.staleReturn && settings_.maxAge > 0 && now.Get() >= n->expires) {
      deleteElement(n);
      maybeDeleteOldest(now);
      return nullptr;
    }
    moveToBack(n);
    if (settings_.maxAge > 0 && settings_.updateAgeOnGet) n->expires = now.Get() + settings_.maxAge;
    return n;
  }

  void setWithExpire(const K& key, V value, int64_t expires, Now& now) {
    auto [it, inserted] = cache_.try_emplace(key, std::move(value), expires);
    Node* n = &it->second;
    if (!inserted) {
      moveToBack(n);
      n->value = std::move(value);  // try_emplace left it alone
      n->expires = expires;
    } else {
      n->key = &it->first;
      linkBack(n);
      if (settings_.maxSize > 0 && static_cast<int64_t>(cache_.size()) > settings_.maxSize) {
        deleteElement(front());
      }
    }
    maybeDeleteOldest(now);
  }

  void maybeDeleteOldest(Now& now) {
    if (settings_.staleReturn || settings_.maxAge <= 0) return;
    const int64_t t = now.Get();
    for (Node* n = front(); n && n->expires <= t; n = front()) deleteElement(n);
  }

  // Unlinks and unfiles first, then tells the callback, so a throwing callback leaves the
  // cache sound.
  void deleteElement(Node* n) {
    unlink(n);
    auto gone = cache_.extract(cache_.find(*n->key));
    if (settings_.onEvict) settings_.onEvict(gone.key(), gone.mapped().value);
  }

  Settings<K, V> settings_;
  std::mutex mu_;
  Map cache_;
  Link lru_{&lru_, &lru_};  // next: least recently used; prev: most recently used
};

// New<K, V>(WithSize(n), WithAge(s), ...): an empty cache with the options applied in order.
template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>, class Clock = CoarseWallClock,
          class... Options>
LruCache<K, V, Hash, KeyEqual, Clock> New(Options&&... options) {
  return LruCache<K, V, Hash, KeyEqual, Clock>(std::forward<Options>(options)...);
}

}  // namespace zelk::lru
