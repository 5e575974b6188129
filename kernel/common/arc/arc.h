// An adaptive replacement cache: c values split between entries used once lately (t1) and
// entries used more often (t2), the split steered by the keys of recently evicted entries
// (ghosts, in b1 and b2). Every lookup and every store is one request of the policy.
//
// Each entry carries an expiry that the cache stores and reports but never enforces; the
// caller compares it with the clock. One exclusive mutex per cache; nothing runs under it but
// the cache's own bookkeeping.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace zelk::arc {

using WallTime = std::chrono::system_clock::time_point;

struct ArcTestPeer;

struct SizeOption {
  int64_t n;
  template <class Cache>
  void operator()(Cache& c) const {
    c.c_ = n;
  }
};
inline SizeOption WithSize(int64_t n) { return {n}; }

// A capacity of 0 (no WithSize) or below never evicts: the cache grows without bound.
template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class ARC {
 public:
  template <class... Options>
  explicit ARC(Options&&... options) {
    (std::forward<Options>(options)(*this), ...);
  }
  ARC(const ARC&) = delete;
  ARC& operator=(const ARC&) = delete;

  // (value, true) when the key holds a value; a ghost is a miss that still counts as a request.
  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lock(mutex_);
    auto* e = get(key);
    if (!e) return {V{}, false};
    return {e->value, true};
  }

  // As Get, with the stored expiry; (V{}, WallTime{}, false) on a miss. The expiry is not
  // compared with the clock.
  std::tuple<V, WallTime, bool> GetWithExpire(const K& key) {
    std::lock_guard lock(mutex_);
    auto* e = get(key);
    if (!e) return {V{}, WallTime{}, false};
    return {e->value, WallTime(std::chrono::seconds(e->expires)), true};
  }

  // Stores with the epoch as the expiry.
  void Set(const K& key, V value) {
    std::lock_guard lock(mutex_);
    setWithExpire(key, std::move(value), 0);
  }

  void SetWithExpire(const K& key, V value, WallTime expires) {
    std::lock_guard lock(mutex_);
    setWithExpire(key, std::move(value), std::chrono::floor<std::chrono::seconds>(expires.time_since_epoch()).count());
  }

  // Number of entries that hold a value (ghosts not counted).
  int64_t Len() {
    std::lock_guard lock(mutex_);
    return len_;
  }

  // Empties the cache; the capacity stays, the split target goes back to 0.
  void Clear() {
    std::lock_guard lock(mutex_);
    p_ = 0;
    for (auto& l : lists_) l.clear();
    len_ = 0;
    cache_.clear();
  }

 private:
  friend struct SizeOption;
  friend struct ArcTestPeer;

  enum ListId : uint8_t { kT1, kB1, kT2, kB2, kNone };
  struct Entry;
  using List = std::list<Entry*>;  // front: most recently used

  struct Entry {
    K key;
    V value{};
    ListId ll = kNone;
    typename List::iterator el{};
    bool ghost = false;
    int64_t expires = 0;  // whole seconds since the Unix epoch
  };

  List& list(ListId id) { return lists_[id]; }
  int64_t size(ListId id) const { return static_cast<int64_t>(lists_[id].size()); }

  Entry* get(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    Entry* e = &it->second;
    req(e);
    return e->ghost ? nullptr : e;
  }

  void setWithExpire(const K& key, V value, int64_t expires) {
    if (auto it = cache_.find(key); it != cache_.end()) {
      Entry* e = &it->second;
      if (e->ghost) ++len_;
      e->value = std::move(value);
      e->ghost = false;
      e->expires = expires;
      req(e);
      return;
    }
    // Filed before the request step; that step never looks the new key up, so this is the
    // same as filing it afterwards.
    Entry* e = &cache_.try_emplace(key).first->second;
    e->key = key;
    e->value = std::move(value);
    e->expires = expires;
    ++len_;
    req(e);
  }

  void req(Entry* e) {
    switch (e->ll) {
      case kT1:
      case kT2:
        setMRU(e, kT2);
        return;
      case kB1: {
        const int64_t d = size(kB2) > size(kB1) ? size(kB2) / size(kB1) : 1;
        p_ = std::min(p_ + d, c_);
        replace(e);
        setMRU(e, kT2);
        return;
      }
      case kB2: {
        const int64_t d = size(kB1) > size(kB2) ? size(kB1) / size(kB2) : 1;
        p_ = std::max<int64_t>(p_ - d, 0);
        replace(e);
        setMRU(e, kT2);
        return;
      }
      case kNone:
        break;
    }
    const int64_t recent = size(kT1) + size(kB1);
    if (recent == c_) {
      if (size(kT1) < c_) {
        delLRU(kB1);
        replace(e);
      } else {
        delLRU(kT1);
      }
    } else if (recent < c_) {
      const int64_t total = recent + size(kT2) + size(kB2);
      if (total >= c_) {
        if (total == 2 * c_) delLRU(kB2);
        replace(e);
      }
    }
    setMRU(e, kT1);
  }

  void replace(const Entry* requested) {
    const bool fromT1 = !list(kT1).empty() && (size(kT1) > p_ || (requested->ll == kB2 && size(kT1) == p_));
    const ListId from = fromT1 ? kT1 : kT2;
    if (list(from).empty()) return;  // nothing holds a value to give up
    Entry* victim = list(from).back();
    if (!victim->ghost) --len_;
    victim->value = V{};
    victim->ghost = true;
    setMRU(victim, fromT1 ? kB1 : kB2);
  }

  void delLRU(ListId id) {
    auto& l = list(id);
    if (l.empty()) return;
    Entry* victim = l.back();
    l.pop_back();
    if (!victim->ghost) --len_;
    cache_.erase(victim->key);
  }

  void setMRU(Entry* e, ListId id) {
    if (e->ll != kNone) list(e->ll).erase(e->el);
    auto& l = list(id);
    l.push_front(e);
    e->ll = id;
    e->el = l.begin();
  }

  int64_t p_ = 0;
  int64_t c_ = 0;
  List lists_[4];
  std::mutex mutex_;
  int64_t len_ = 0;
  std::unordered_map<K, Entry, Hash, KeyEqual> cache_;  // node-based: entries never move
};

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>, class... Options>
ARC<K, V, Hash, KeyEqual> New(Options&&... options) {
  return ARC<K, V, Hash, KeyEqual>(std::forward<Options>(options)...);
}

}  // namespace zelk::arc
