// Test support: a listen configuration that opens plain sockets on "ip:port" addresses, without
// the inbound settings (mark, Fast Open, keep-alive) the kernel's own adds: what the server is
// tested for is which sockets it opens, keeps and closes.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "kernel/api/listener.h"
#include "kernel/common/netio/addr.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"

namespace zelk::dns::server::testing {

class PlainListenConfig final : public api::InboundListenConfig {
 public:
  explicit PlainListenConfig(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  Result<std::shared_ptr<netio::TcpListener>> Listen(const Context&, const std::string& network,
                                                     const std::string& address) override {
    auto at = netio::ParseAddrPort(network, address);
    if (!at) return Fail(Error("listen " + network + " " + address + ": not an ip:port address"));
    return netio::ListenTCP(ex_, *at);
  }

  Result<netio::PacketConnPtr> ListenPacket(const Context&, const std::string& network,
                                            const std::string& address) override {
    auto at = netio::ParseAddrPort(network, address);
    if (!at) return Fail(Error("listen " + network + " " + address + ": not an ip:port address"));
    boost::asio::ip::udp::socket sock(ex_);
    const boost::asio::ip::udp::endpoint ep(*at->ip, at->port);
    boost::system::error_code ec;
    sock.open(ep.protocol(), ec);
    if (!ec) sock.bind(ep, ec);
    if (ec) return Fail(Error("listen " + network + " " + address + ": " + ec.message()));
    return netio::NewUdpConn(std::move(sock));
  }

 private:
  boost::asio::any_io_executor ex_;
};

}  // namespace zelk::dns::server::testing
