// The message codec's side of the local DNS server: reading requests from a UDP socket or from
// the TCP connections of a listener (RFC 1035 4.2), one task per request (per connection for
// TCP, answered in order), and writing the replies. A message that does not parse, or that is
// not a query, is dropped with a debug line and the socket goes on serving.
#pragma once

#include <atomic>
#include <memory>

#include "kernel/common/netio/conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/dns/server/server.h"

namespace zelk::dns::server {

// A TCP connection without a request for this long is closed.
inline constexpr Duration kTCPIdleTimeout = std::chrono::seconds(8);

class udpServer : public std::enable_shared_from_this<udpServer> {
 public:
  udpServer(netio::PacketConnPtr conn, serverHandler handler) : conn_(std::move(conn)), handler_(std::move(handler)) {}
  // Runs on the socket's executor until Shutdown.
  netio::Task<void> Serve();
  void Shutdown();

 private:
  netio::Task<void> answer(std::vector<std::byte> request, netio::Addr from, boost::asio::any_io_executor socketEx);
  netio::Task<void> write(std::vector<std::byte> reply, netio::Addr to);

  netio::PacketConnPtr conn_;
  serverHandler handler_;
  std::atomic<bool> closed_{false};
};

class tcpServer : public std::enable_shared_from_this<tcpServer> {
 public:
  tcpServer(std::shared_ptr<netio::TcpListener> listener, serverHandler handler)
      : listener_(std::move(listener)), handler_(std::move(handler)) {}
  // Runs on the listener's executor until Shutdown.
  netio::Task<void> Serve();
  void Shutdown();

 private:
  netio::Task<void> serveConn(netio::ConnPtr conn);

  std::shared_ptr<netio::TcpListener> listener_;
  serverHandler handler_;
  std::atomic<bool> closed_{false};
};

// Parses one request; logs and gives nothing for what is not a query.
std::optional<message::Msg> ParseRequest(std::span<const std::byte> wire, const netio::Addr& from);

}  // namespace zelk::dns::server
