// Safe use of a socket's descriptor from outside the socket's own operations. A lease holds
// the descriptor open: a Close that comes meanwhile, from any thread, wakes the socket's
// pending operations at once but gives the descriptor back to the system (which would hand
// its number to the next open) only when the last lease is gone. Hold a lease for the length
// of the system calls that use it, never across a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace zelk::netio {

class HandleGuard;

class HandleLease {
 public:
  HandleLease() = default;
  HandleLease(HandleLease&& o) noexcept;
  HandleLease& operator=(HandleLease&& o) noexcept;
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  ~HandleLease();

  // The descriptor, or -1 when the connection has none (not a socket, or closed).
  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  friend class HandleGuard;
  HandleLease(int fd, std::shared_ptr<const HandleGuard> guard) : fd_(fd), guard_(std::move(guard)) {}
  void Reset();

  int fd_ = -1;
  std::shared_ptr<const HandleGuard> guard_;
};

// The lease count and closed state of one descriptor, for the socket connections.
class HandleGuard {
 public:
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;

  // Close has been called.
  bool IsClosed() const { return (state_.load(std::memory_order_acquire) & kClosed) != 0; }

 protected:
  explicit HandleGuard(int fd) : fd_(fd) {}
  virtual ~HandleGuard() = default;

  // A lease on the descriptor, or an empty one once Close has been called. `self` is this
  // object's owner: a lease keeps it alive.
  HandleLease Lease(std::shared_ptr<const HandleGuard> self) const;
  // Marks the descriptor closed. False when it already was. Otherwise `release_now` tells
  // whether no lease is out, so the caller releases the descriptor itself; else the last
  // lease calls ReleaseDescriptor.
  bool BeginClose(bool& release_now);
  // Gives the descriptor back to the system; runs once, after Close and the last lease.
  virtual void ReleaseDescriptor() const = 0;

 private:
  friend class HandleLease;
  void EndLease() const;

  static constexpr uint32_t kClosed = 1;
  static constexpr uint32_t kOneLease = 2;
  const int fd_;
  mutable std::atomic<uint32_t> state_{0};  // leases * kOneLease | kClosed
};

}  // namespace zelk::netio
