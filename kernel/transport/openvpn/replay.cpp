/*
 * Decides whether a control packet id is fresh, and collects the acknowledgement ids to send.
 * Check keeps slot 0 on the highest id and moves the window up as ids grow; reap first marks old
 * slots, so one lookup refuses both replays and expired ids. AckList moves ids from pending to
 * recent as Take hands them out.
 */
#include "kernel/transport/openvpn/replay.h"

#include <algorithm>

namespace zelk::transport::openvpn {

void ReplayWindow::reap(int64_t nowNs) {
  for (size_t i = 0; i < kSlots; ++i) {
    if (slots_[i] == kExpired) return;
    if (slots_[i] != 0 && slots_[i] + kExpireNs < nowNs) {
      // Older ids sit at higher indexes, so one expired slot condemns everything behind it, unseen
      // ids included. That is why the scan may stop at the first kExpired.
      std::fill(slots_.begin() + static_cast<long>(i), slots_.end(), kExpired);
      return;
    }
  }
}

Result<void> ReplayWindow::Check(uint32_t p, uint32_t t, int64_t nowNs) {
  if (p == 0) return Fail(Error("openvpn control replay: packet id 0"));
  if (!seen_ || t > time_) {
    slots_.fill(0);
    time_ = t;
    high_id_ = p;
    seen_ = true;
    slots_[0] = nowNs;
    return {};
  }
  if (t < time_) return Failf("openvpn control replay: timestamp backtrack {} < {}", t, time_);
  reap(nowNs);
  if (p > high_id_) {
    const uint32_t d = p - high_id_;
    if (d >= kSlots) {
      slots_.fill(0);
    } else {
      // Slot i must stay id high_id_ - i: going from 3 to 66 moves slot 0 to slot 63.
      std::move_backward(slots_.begin(), slots_.end() - d, slots_.end());
      std::fill(slots_.begin(), slots_.begin() + d, 0);
    }
    high_id_ = p;
    slots_[0] = nowNs;
    return {};
  }
  const uint32_t d = high_id_ - p;
  if (d >= kSlots) return Failf("openvpn control replay: stale packet id {}", p);
  if (slots_[d] != 0) return Failf("openvpn control replay: replayed or expired packet id {}", p);
  slots_[d] = nowNs;
  return {};
}

void AckList::Queue(uint32_t id) {
  if (std::find(pending_.begin(), pending_.end(), id) == pending_.end()) pending_.push_back(id);
}

std::vector<uint32_t> AckList::Take(size_t m) {
  const size_t n = std::min(m, pending_.size());
  // Walking backwards while inserting at the front leaves the oldest pending id first.
  for (size_t k = n; k-- > 0;) {
    const uint32_t id = pending_[k];
    if (auto it = std::find(recent_.begin(), recent_.end(), id); it != recent_.end()) recent_.erase(it);
    recent_.insert(recent_.begin(), id);
    if (recent_.size() > kRecent) recent_.pop_back();
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
  return std::vector<uint32_t>(recent_.begin(), recent_.begin() + static_cast<long>(std::min(m, recent_.size())));
}

}  // namespace zelk::transport::openvpn
