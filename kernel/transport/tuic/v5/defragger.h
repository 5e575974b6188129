// Puts fragmented UDP payloads back together. Fragments are kept per PKT_ID for ten seconds
// after the last one of that id arrived; the pieces of a packet that never completes are then
// forgotten, and a late fragment starts afresh. Safe for concurrent feeders: the cache has its
// own lock, and each packet's fragments are gathered under a lock of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kernel/common/lru/lru.h"
#include "kernel/transport/tuic/v5/command.h"

namespace zelk::tuic::v5 {

template <class Clock = lru::CoarseWallClock>
class BasicDeFragger {
 public:
  static constexpr int64_t kMaxAgeSeconds = 10;

  // The whole packet: p itself when it is not a fragment, the joined packet (with the first
  // fragment's address, FRAG_TOTAL 1, FRAG_ID 0) once its last fragment came. None while
  // fragments are missing, and for a fragment out of range or already received.
  std::optional<Packet> Feed(Packet p) {
    if (p.FRAG_TOTAL < 2) return p;
    if (p.FRAG_ID >= p.FRAG_TOTAL) return std::nullopt;
    auto bag = bags_.GetOrStore(p.PKT_ID, [] { return std::make_shared<Bag>(); }).first;
    std::lock_guard lock(bag->mu);
    if (bag->frags.size() != p.FRAG_TOTAL) {
      // A new packet, or another one that took this id: start over.
      bag->frags.assign(p.FRAG_TOTAL, std::nullopt);
      bag->frags[p.FRAG_ID] = std::move(p);
      bag->count = 1;
      return std::nullopt;
    }
    auto& slot = bag->frags[p.FRAG_ID];
    if (slot) return std::nullopt;
    const uint16_t id = p.PKT_ID;
    slot = std::move(p);
    if (++bag->count < bag->frags.size()) return std::nullopt;

    size_t size = 0;
    for (const auto& f : bag->frags) size += f->DATA.size();
    Packet whole = std::move(*bag->frags[0]);
    whole.DATA.reserve(size);
    for (size_t i = 1; i < bag->frags.size(); ++i)
      whole.DATA.insert(whole.DATA.end(), bag->frags[i]->DATA.begin(), bag->frags[i]->DATA.end());
    whole.FRAG_TOTAL = 1;
    whole.FRAG_ID = 0;
    bag->frags.clear();
    bag->count = 0;
    bags_.Delete(id);
    return whole;
  }

 private:
  struct Bag {
    std::mutex mu;
    std::vector<std::optional<Packet>> frags;
    size_t count = 0;
  };

  lru::LruCache<uint16_t, std::shared_ptr<Bag>, std::hash<uint16_t>, std::equal_to<uint16_t>, Clock> bags_{
      lru::WithAge(kMaxAgeSeconds), lru::WithUpdateAgeOnGet()};
};

using DeFragger = BasicDeFragger<>;

}  // namespace zelk::tuic::v5
