// What the reliable control channel keeps per session besides its messages: the replay window
// of protected packets (64 packet ids within one net time, each remembered for 15 seconds)
// and the acknowledgements, new ones first and recent ones repeated until newer ones push
// them out.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::transport::openvpn {

class ReplayWindow {
 public:
  static constexpr size_t kSlots = 64;
  static constexpr int64_t kExpireNs = 15'000'000'000;
  // Accepts packet id p stamped with net time t at nowNs (Unix nanoseconds), or says why not:
  // "openvpn control replay: packet id 0", "... timestamp backtrack %d < %d", "... stale packet
  // id %d", "... replayed or expired packet id %d".
  Result<void> Check(uint32_t p, uint32_t t, int64_t nowNs);

 private:
  static constexpr int64_t kExpired = 1;  // 0 is "not seen", anything else a receive time
  void reap(int64_t nowNs);

  uint32_t time_ = 0;
  uint32_t high_id_ = 0;
  std::array<int64_t, kSlots> slots_{};  // slot i is packet id high_id_ - i
  bool seen_ = false;
};

class AckList {
 public:
  static constexpr size_t kRecent = 8;
  // Queues a received message's id (once).
  void Queue(uint32_t id);
  size_t Pending() const { return pending_.size(); }
  // Up to m ids for one packet: up to m pending ones, oldest first, moved to the front of the
  // recent ones, then recent ones acknowledged before.
  std::vector<uint32_t> Take(size_t m);
  void Clear() {
    pending_.clear();
    recent_.clear();
  }

 private:
  std::vector<uint32_t> pending_, recent_;
};

}  // namespace zelk::transport::openvpn
