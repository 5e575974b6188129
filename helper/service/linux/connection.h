// One admitted connection of the helper's server, and the limits both protocols share.
#pragma once

#include <atomic>
#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

namespace zelk::helper_linux {

using LocalStream = boost::beast::basic_stream<boost::asio::local::stream_protocol, boost::asio::any_io_executor>;

// The helper sets no limit on the protocol's own bodies, but a root service should not buffer
// whatever a client sends: the largest real request is a few hundred bytes.
inline constexpr uint64_t kMaxBody = 1 << 20;
inline constexpr uint32_t kMaxHeader = 16 * 1024;
// A client that does not take its reply cannot hold the shutdown drain forever.
inline constexpr std::chrono::seconds kWriteTimeout{30};

// Lives on its own strand; every member is touched only there.
struct Connection {
  explicit Connection(LocalStream s) : stream(std::move(s)) {}
  LocalStream stream;
  // HTTP/1.1: waiting for the first byte of a request (read by the accept loop at the cap).
  std::atomic<bool> idle{false};
  // When it last began to wait (steady clock, nanoseconds): only a connection that has waited
  // a while is taken for a silent one, not one whose first bytes are still unread.
  std::atomic<int64_t> idle_since{0};
  bool closing = false;  // shutdown asked: no further request
  uint64_t seq = 0;      // accept order, under the server's lock
  bool shed = false;     // closed to make room at the cap, under the server's lock
  // Set while the connection speaks HTTP/2: announces the shutdown to the peer.
  std::function<void()> drain;
};

}  // namespace zelk::helper_linux
