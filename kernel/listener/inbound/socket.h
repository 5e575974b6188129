// Listening sockets opened by hand, so that socket options can be set before bind (routing
// mark, transparent proxying) and the protocol chosen (multipath TCP). Shared by ListenConfig
// and the transparent listeners.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/component/keepalive/keepalive.h"

namespace zelk::listener::inbound {

struct SocketOptions {
  // Runs on the new socket before bind; its error fails the call.
  std::function<Result<void>(int fd)> control;
  bool mptcp = false;  // a multipath TCP socket when the system has one, else plain TCP
  bool tfo = false;    // TCP_FASTOPEN after bind
  // Applied to the listening socket, whose accepted connections inherit it.
  std::optional<keepalive::Settings> keepAlive;
};

// network "tcp", "tcp4" or "tcp6"; address "host:port" with an IP literal or empty host.
Result<std::shared_ptr<netio::TcpListener>> ListenTCPSocket(const boost::asio::any_io_executor& ex,
                                                            const std::string& network, const std::string& address,
                                                            const SocketOptions& options);
// One listening socket per executor, all bound to the address with SO_REUSEPORT: the system
// spreads new connections over them by their addresses, and each socket's connections stay on
// its executor's thread. A port that another socket holds fails as for ListenTCPSocket (the
// address is first bound without SO_REUSEPORT, which also picks port 0's free port).
Result<std::vector<std::shared_ptr<netio::TcpListener>>> ListenTCPSockets(
    const std::vector<boost::asio::any_io_executor>& executors, const std::string& network, const std::string& address,
    const SocketOptions& options);
// network "udp", "udp4" or "udp6"; the socket lives on ex.
Result<netio::PacketConnPtr> ListenUDPSocket(const boost::asio::any_io_executor& ex, const std::string& network,
                                             const std::string& address, const SocketOptions& options);

// One UDP socket per executor (the socket lives on it), all bound to the address with
// SO_REUSEPORT: the system gives each sender's datagrams to one of them by the sender's
// address, the same one while the group stays as it is. The first socket picks port 0's port.
Result<std::vector<netio::PacketConnPtr>> ListenUDPSockets(const std::vector<boost::asio::any_io_executor>& executors,
                                                           const std::string& network, const std::string& address,
                                                           const SocketOptions& options);

// True when the address's host part is an IPv4 address (so IPv6 options are not needed).
bool IsIPv4Host(const std::string& address);

}  // namespace zelk::listener::inbound
