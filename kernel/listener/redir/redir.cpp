/*
 * Each accepted stream is asked which destination it had before the firewall rewrote it, and the
 * answer becomes the target handed to the tunnel. New binds the socket and starts the accept loop,
 * which runs handleRedir for each connection. handleRedir calls parserPacket, then builds the
 * metadata and passes stream and metadata on. The lookup works on the connection itself, so it has
 * to come before the connection is moved into NewSocket.
 */
#include "kernel/listener/redir/redir.h"

#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "kernel/api/metadata.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/component/keepalive/keepalive.h"
#include "kernel/listener/inbound/metadata.h"
#include "kernel/listener/inbound/socket.h"

namespace zelk::listener::redir {
namespace {

netio::Task<void> handleRedir(api::TunnelPtr tunnel, std::shared_ptr<const inbound::Additions> additions,
                              netio::ConnPtr conn) {
  auto target = parserPacket(conn);
  // Without a destination there is nothing to dial, so the client is closed without an answer.
  if (!target) {
    (void)conn->Close();
    co_return;
  }
  keepalive::TCPKeepAlive(conn);
  auto [c, metadata] = inbound::NewSocket(*target, std::move(conn), api::Type::Redir, *additions);
  // The original destination is where the stream was sent; the loopback detector matches it.
  if (metadata->DstIP) metadata->RawDstAddr = netio::Addr::FromIP("tcp", *metadata->DstIP, metadata->DstPort);
  co_await tunnel->HandleTCPConn(std::move(c), std::move(metadata));
}

}  // namespace

Result<socks5::Addr> parserPacket(const netio::ConnPtr& conn) {
  if (!netio::AsTcpConn(conn)) return Fail(Error("only work with TCP connection"));
  auto lease = conn->NativeHandle();
  if (!lease) return Fail(Error(std::strerror(EINVAL), ErrorKind::kInvalidArgument));
  const auto local = conn->LocalAddr();
  // The family selects both the socket option and the structure it fills. An IPv4-mapped local
  // address is unmapped first and so counts as IPv4; a connection without a local IP takes the
  // IPv6 path.
  const bool v4 = local.ip && api::Unmap(*local.ip).is_v4();
  if (v4) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockopt(lease.Get(), SOL_IP, SO_ORIGINAL_DST, &sa, &len) != 0) return Fail(Error(std::strerror(errno)));
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &sa.sin_addr, 4);
    // The address bytes are already in network order on both sides and are copied as they stand.
    // Only the port is converted: bytes 0x00 0x50 become 80.
    return socks5::AddrFromStdAddrPort(netio::IPAddr(boost::asio::ip::address_v4(b)), ntohs(sa.sin_port));
  }
  sockaddr_in6 sa{};
  socklen_t len = sizeof sa;
  if (::getsockopt(lease.Get(), SOL_IPV6, IP6T_SO_ORIGINAL_DST, &sa, &len) != 0)
    return Fail(Error(std::strerror(errno)));
  boost::asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &sa.sin6_addr, 16);
  return socks5::AddrFromStdAddrPort(netio::IPAddr(boost::asio::ip::address_v6(b)), ntohs(sa.sin6_port));
}

Result<std::shared_ptr<Listener>> New(const boost::asio::any_io_executor& ex, const std::string& addr,
                                      api::TunnelPtr tunnel, inbound::Additions additions) {
  if (additions.empty()) additions = inbound::DefaultAdditions("REDIR");
  auto l = inbound::ListenTCPSocket(ex, "tcp", addr, {});
  if (!l) return Fail(l.error());
  auto out = std::make_shared<Listener>(*l, addr);
  auto shared = std::make_shared<const inbound::Additions>(std::move(additions));
  // The captures are copies and handleRedir takes its parameters by value, so each coroutine keeps
  // the tunnel and additions alive by itself.
  listener::common::StartAcceptLoop(ex, *l, out->Closed(), [tunnel, shared](netio::ConnPtr conn) {
    return handleRedir(tunnel, shared, std::move(conn));
  });
  return out;
}

}  // namespace zelk::listener::redir
