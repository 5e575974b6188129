/*
 * Keeps the lease count and the closed mark in one atomic word, so that either the closer or the
 * last lease, never both, releases the descriptor.
 */
#include "kernel/common/netio/handle_lease.h"

#include <utility>

namespace zelk::netio {

HandleLease::HandleLease(HandleLease&& o) noexcept : fd_(std::exchange(o.fd_, -1)), guard_(std::move(o.guard_)) {}

HandleLease& HandleLease::operator=(HandleLease&& o) noexcept {
  if (this != &o) {
    Reset();
    fd_ = std::exchange(o.fd_, -1);
    guard_ = std::move(o.guard_);
  }
  return *this;
}

HandleLease::~HandleLease() { Reset(); }

void HandleLease::Reset() {
  fd_ = -1;
  // Moving the guard out makes a second Reset harmless, and g keeps the guard alive through
  // EndLease.
  if (auto g = std::move(guard_)) g->EndLease();
}

HandleLease HandleGuard::Lease(std::shared_ptr<const HandleGuard> self) const {
  if (fd_ < 0) return {};
  uint32_t s = state_.load(std::memory_order_acquire);
  do {
    // A failed exchange reloads s, so a Close that slips in between is seen here.
    if (s & kClosed) return {};
  } while (!state_.compare_exchange_weak(s, s + kOneLease, std::memory_order_acq_rel));
  return HandleLease(fd_, std::move(self));
}

bool HandleGuard::BeginClose(bool& release_now) {
  uint32_t prev = state_.fetch_or(kClosed, std::memory_order_acq_rel);
  if (prev & kClosed) return false;
  release_now = prev == 0;
  return true;
}

void HandleGuard::EndLease() const {
  // The last lease after Close releases the descriptor.
  if (state_.fetch_sub(kOneLease, std::memory_order_acq_rel) == (kOneLease | kClosed)) {
    // With two leases and Close the state is 5: the first return leaves 3, the second finds 3 and
    // releases.
    ReleaseDescriptor();
  }
}

}  // namespace zelk::netio
