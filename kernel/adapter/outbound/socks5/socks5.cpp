/*
 * Reaches destinations through a SOCKS5 server over a dialed connection, wrapped in TLS first when
 * configured. NewSocks5 prepares the TLS settings and builds the adapter. A TCP dial runs
 * StreamConnContext, which asks for CONNECT and returns the secured connection as the tunnel. UDP
 * keeps the handshake connection as a control channel and exchanges datagrams with the relay
 * through a separate local socket.
 */
#include "kernel/adapter/outbound/socks5/socks5.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/adapter/outbound/conn.h"
#include "kernel/adapter/outbound/plainproxy/plainproxy.h"
#include "kernel/adapter/outbound/socks5/packet_conn.h"
#include "kernel/adapter/outbound/util.h"
#include "kernel/common/net/context.h"
#include "kernel/transport/socks5/handshake.h"
#include "kernel/transport/socks5/read.h"

namespace zelk::outbound {
namespace {

// The username alone decides: a password without one is ignored, and a username with an empty
// password still authenticates.
std::optional<socks5::User> Credentials(const std::string& user, const std::string& pass) {
  if (user.empty()) return std::nullopt;
  return socks5::User{user, pass};
}

}  // namespace

// The parameter option is moved into option_ first, so the later initializers read option_; this
// relies on option_ being declared before them.
Socks5::Socks5(BaseOption base, Socks5Option option, std::shared_ptr<const ca::TLSConfig> tlsConfig)
    : Base(std::move(base)),
      option_(std::move(option)),
      user_(option_.UserName),
      pass_(option_.Password),
      tls_(option_.TLS),
      tls_config_(std::move(tlsConfig)) {
  dialer_ = option_.NewDialer(DialOptions());
}

Result<std::shared_ptr<Socks5>> NewSocks5(Socks5Option option) {
  // Done before the adapter exists, so unusable TLS settings fail construction rather than the
  // first dial.
  auto tlsConfig = plainproxy::TLSConfigOf(option, option.Server);
  if (!tlsConfig) return Fail(std::move(tlsConfig.error()));
  auto base =
      plainproxy::MakeBaseOption(option, option.Name, option.Server, option.Port, api::AdapterType::Socks5, option.UDP);
  return std::make_shared<Socks5>(std::move(base), std::move(option), std::move(*tlsConfig));
}

api::ProxyInfo Socks5::ProxyInfo() const { return plainproxy::ProxyInfoOf(*this, option_); }

netio::Task<Result<netio::ConnPtr>> Socks5::SecureConn(Context ctx, netio::ConnPtr c) {
  if (!tls_) co_return c;
  co_return co_await plainproxy::ClientTLS(std::move(ctx), std::move(c), tls_config_, addr_);
}

netio::Task<Result<netio::ConnPtr>> Socks5::StreamConnContext(Context ctx, netio::ConnPtr c,
                                                              api::MetadataPtr metadata) {
  auto secured = co_await SecureConn(ctx, std::move(c));
  if (!secured) co_return secured;
  auto done = net::SetupContextForConn(ctx, *secured);
  auto bound = co_await socks5::ClientHandshake(*secured, serializesSocksAddr(*metadata), socks5::kCmdConnect,
                                                Credentials(user_, pass_));
  // Runs before the result is examined. It gets bound by pointer, so a handshake broken by the
  // deadline can report the context's error instead of the read's.
  co_await done(&bound);
  if (!bound) co_return Fail(std::move(bound.error()));
  co_return secured;
}

netio::Task<Result<api::ConnPtr>> Socks5::DialContext(Context ctx, api::MetadataPtr metadata) {
  // The callback captures this without owning it, so the adapter has to outlive the dial.
  return plainproxy::Dial(std::move(ctx), std::move(metadata), *this, dialer_,
                          [this](Context ctx, netio::ConnPtr c, api::MetadataPtr metadata) {
                            return StreamConnContext(std::move(ctx), std::move(c), std::move(metadata));
                          });
}

netio::Task<Result<api::PacketConnPtr>> Socks5::ListenPacketContext(Context ctx, api::MetadataPtr metadata) {
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(std::move(r.error()));
  auto raw = co_await dialer_->DialContext(ctx, "tcp", addr_);
  if (!raw) co_return Failf("{} connect error: {}", addr_, raw.error());
  // Every failure from here on closes the control connection.
  auto fail = [&raw](Error e) -> Result<api::PacketConnPtr> {
    (void)(*raw)->Close();
    return Fail(std::move(e));
  };
  // Passes a copy of *raw, so fail() can still close the connection when TLS fails.
  auto c = co_await SecureConn(ctx, *raw);
  if (!c) co_return fail(std::move(c.error()));

  auto done = net::SetupContextForConn(ctx, *c);
  auto bound =
      co_await socks5::ClientHandshake(*c, socks5::AddrFromStdAddrPort(netio::IPAddr(boost::asio::ip::address_v4()), 0),
                                       socks5::kCmdUDPAssociate, Credentials(user_, pass_));
  co_await done(&bound);
  if (!bound) co_return fail(Errorf("client hanshake error: {}", bound.error()));

  auto relay = socks5::UDPAddr(*bound);
  if (!relay) co_return fail(Error("invalid UDP bind address"));
  if (relay->ip->is_unspecified()) {
    auto server = co_await resolveUDPAddr(ctx, "udp", addr_, api::DNSPrefer::IPv4Prefer);
    if (!server) co_return fail(std::move(server.error()));
    relay->ip = server->ip;
  }

  api::AddrPort target{api::Unmap(*relay->ip), relay->port};
  auto pc = co_await dialer_->ListenPacket(ctx, "udp", "", target);
  if (!pc) co_return fail(std::move(pc.error()));

  auto ex = co_await boost::asio::this_coro::executor;
  // Takes its own copies of both connections, so it must be started before the next line moves
  // them away.
  boost::asio::co_spawn(ex, KeepAssociation(*c, *pc), boost::asio::detached);
  auto conn = std::make_shared<socksPacketConn>(std::move(*pc), std::move(*relay), std::move(*c));
  co_return NewPacketConn(std::move(conn), *this);
}

}  // namespace zelk::outbound
