// Bytes put on one connection by two tasks: the writing task and the reading task's handshake
// step (random_head's flush, tls1.2_ticket_auth's finishing records). Whoever queues bytes
// while no write is in flight becomes the sender and writes until the queue is empty, so the
// bytes leave in the order they were queued and never in two overlapping writes, and neither
// task waits for the other. `mu` is held only between suspension points.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/common/netio/conn.h"

namespace zelk::ssr::obfs {

class SendQueue {
 public:
  std::mutex mu;

  // Under mu: appends bytes; true when the caller must now call Drain (nothing in flight).
  bool QueueLocked(std::span<const std::byte> b);
  // Under mu: appends without taking the sender's turn.
  void AppendLocked(std::span<const std::byte> b) { queued_.insert(queued_.end(), b.begin(), b.end()); }
  bool InFlightLocked() const { return in_flight_; }
  bool ClaimLocked();

  // Writes what is queued until nothing is left; `on_idle` runs under mu when the queue is
  // found empty (nothing queued, nothing in flight). The first write error ends the turn.
  netio::Task<Result<void>> Drain(netio::ConnPtr c, std::function<void()> on_idle);

  // Drain from a task of its own on ex, for the reading task once it has queued the held
  // bytes: it must go on reading, or a peer that answers what it receives fills both
  // directions while this side writes and the two stall. `owner` keeps the queue alive; a
  // failed write shows on the connection's next write.
  void SpawnDrain(const boost::asio::any_io_executor& ex, netio::ConnPtr c, std::shared_ptr<const void> owner,
                  std::function<void()> on_idle);

 private:
  std::vector<std::byte> queued_;
  bool in_flight_ = false;
};

}  // namespace zelk::ssr::obfs
