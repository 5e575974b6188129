// The fake-TCP packet connection of Hysteria (version 1), Linux only: every datagram of the
// QUIC connection above it rides as the payload of one TCP segment of a real, established TCP
// connection, so that a network that blocks or slows UDP sees an ordinary TCP flow. The
// kernel makes the connection with its own handshake; then its segments get TTL (hop limit) 1
// and a firewall rule (drop_rule.h) keeps them in the host, while ours, with the sequence and
// acknowledgment numbers the peer expects, go out of a raw IP socket that also captures the
// peer's. Needs the privileges for raw sockets and the firewall.
//
// Reads and writes come from the strand that dialled or listened (the QUIC connection's or
// listener's); Close and the deadline setters from anywhere. A read copies one captured
// payload (the rest of a longer one is lost); a write to a peer whose segments were never
// captured sends nothing and reports success, as a lost datagram would.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/netio/conn.h"

namespace zelk::hysteria::faketcp {

inline constexpr size_t kCaptureBufferSize = 2048;
inline constexpr auto kFlowIdleLimit = std::chrono::minutes(1);
inline constexpr auto kSweepPeriod = std::chrono::minutes(1);
inline constexpr int kLiveTTL = 1;
inline constexpr int kGivenBackTTL = 64;

class TCPConn : public netio::PacketConn {
 public:
  // Receive or send buffer of every raw socket, in order; the first error.
  virtual Result<void> SetReadBuffer(int bytes) = 0;
  virtual Result<void> SetWriteBuffer(int bytes) = 0;
  // The IPv4 type-of-service byte (dscp << 2), or the IPv6 traffic class (dscp).
  virtual Result<void> SetDSCP(int dscp) = 0;
  // The raw socket's descriptor, valid until Close; "no handles" when there is none.
  virtual Result<int> SyscallConn() const = 0;
};

// The client's connection to `address` ("ip:port", or a name resolved for TCP): bound to the
// address of the kernel-wide outbound interface when one is set or found. `network` is
// "tcp", "tcp4" or "tcp6".
netio::Task<Result<std::shared_ptr<TCPConn>>> Dial(std::string network, std::string address);

// The server's: a TCP listener on `at` (port 0: a free one) whose connections carry the
// datagrams of their peers; the listener's address is LocalAddr(). Runs the firewall tools
// in the calling thread (so that they act in its network namespace): for our test and
// benchmark servers, at start.
Result<std::shared_ptr<TCPConn>> Listen(const boost::asio::any_io_executor& ex, const netio::Addr& at);

}  // namespace zelk::hysteria::faketcp
