// The handshake phase of the local proxy connections (HTTP, SOCKS, mixed): from accept to a
// complete request or SOCKS handshake. A client that stays silent, or sends its request a byte
// at a time, would otherwise hold a descriptor and a task for ever: a sweep closes it once the
// handshake timeout has passed (within a second), and when the process runs out of descriptors the
// oldest connections still in their handshake are closed first, so that new clients can be
// accepted. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "kernel/common/netio/conn.h"

namespace zelk::listener::handshake {

// 30 s unless changed.
std::chrono::nanoseconds Timeout();
// Changes the timeout for connections accepted from now on (tests use short values).
void SetTimeout(std::chrono::nanoseconds d);

// Registers a connection as in its handshake, to be closed at the timeout. Called again for a
// registered connection (a kept-alive HTTP client waiting for its next request), it gives it
// the whole timeout again and the connection counts as the newest.
void Begin(const netio::ConnPtr& c);
// The handshake is complete: unregisters the connection. False when its time ran out just
// before (the sweep is closing it): the caller drops the connection instead of handing it on.
[[nodiscard]] bool End(const netio::ConnPtr& c);

// Unregisters the connection when destroyed, unless it ended its handshake already: the
// accept loop holds one for as long as the connection's task runs.
class Registration {
 public:
  explicit Registration(const netio::ConnPtr& c);
  ~Registration();
  Registration(Registration&& o) noexcept : key_(std::exchange(o.key_, nullptr)), conn_(std::move(o.conn_)) {}
  Registration& operator=(Registration&&) = delete;

 private:
  const netio::Conn* key_ = nullptr;
  std::weak_ptr<netio::Conn> conn_;
};

// Closes up to n of the connections still in their handshake, the oldest first; how many.
size_t ShedOldest(size_t n);
// How many connections are in their handshake.
size_t Pending();

}  // namespace zelk::listener::handshake
