/*
 * Keeps each remembered nonce twice, in a set for lookup and in a queue by arrival for expiry, so
 * both must change together under the lock.
 */
#include "kernel/transport/mieru/replay.h"

namespace zelk::mieru {

bool ReplayWindow::Accept(const Nonce& nonce, std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  // With a 360-second window, a nonce accepted at 0 is forgotten from 360 on.
  while (!order_.empty() && order_.front().first + window_ <= now) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
  if (!seen_.insert(nonce).second) return false;
  order_.emplace_back(now, nonce);
  return true;
}

size_t ReplayWindow::Size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace zelk::mieru
