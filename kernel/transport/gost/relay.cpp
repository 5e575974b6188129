/*
 * Sets up a connection through the relay in layers: a TCP dial by the base dialer, then TLS if
 * wanted, then an smux stream if wanted, and last the request and response handshake on the
 * outermost layer. Both public dial methods check their arguments and go through Open, which hands
 * back a connection only after the relay has reported success. Each failing step closes what was
 * opened before it. The UDP path then wraps the connection to frame datagrams.
 */
#include "kernel/transport/gost/relay.h"

#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/context.h"
#include "kernel/transport/gost/mux_conn.h"
#include "kernel/transport/gost/packet_conn.h"
#include "kernel/transport/gost/protocol.h"
#include "kernel/transport/vmess/tls.h"

namespace zelk::gost {

std::shared_ptr<RelayDialer> NewRelayDialer(std::shared_ptr<api::Dialer> base, RelayOption option) {
  return std::make_shared<RelayDialer>(std::move(base), std::move(option));
}

std::string RelayDialer::serverName(std::string_view dialAddress) const {
  if (!option_.SNI.empty()) return option_.SNI;
  if (!option_.Server.empty()) return option_.Server;
  if (auto split = netio::SplitHostPort(dialAddress)) return split->first;
  return std::string(dialAddress);
}

netio::Task<Result<netio::ConnPtr>> RelayDialer::dialRelayServer(Context ctx, std::string target) const {
  std::string address;
  // A server setting wins over Forward for the address dialed, and half a setting is an error even
  // with Forward: port 80 without a server does not fall back to the target.
  if (!option_.Server.empty() || option_.Port > 0) {
    if (option_.Server.empty() || option_.Port <= 0) co_return Fail(Error("gost relay server and port are required"));
    address = netio::JoinHostPort(option_.Server, uint16_t(option_.Port));
  } else if (option_.Forward) {
    address = target;
  }
  if (address.empty()) co_return Fail(Error("gost relay server and port are required"));

  auto conn = co_await base_->DialContext(ctx, "tcp", address);
  if (!conn) co_return Fail(std::move(conn.error()));
  netio::ConnPtr c = std::move(*conn);
  if (option_.TLS) {
    vmess::TLSConfig cfg{.Host = serverName(address),
                         .SkipCertVerify = option_.SkipCertVerify,
                         .NameCertVerify = option_.NameCertVerify,
                         .FingerPrint = option_.Fingerprint,
                         .Certificate = option_.Certificate,
                         .PrivateKey = option_.PrivateKey,
                         .ClientFingerprint = option_.ClientFingerprint};
    // The plain connection stays in c until the handshake succeeds, so it can still be closed on
    // failure.
    auto secured = co_await vmess::StreamTLSConn(ctx, c, std::move(cfg));
    if (!secured) {
      (void)c->Close();
      co_return Fail(std::move(secured.error()));
    }
    c = std::move(*secured);
  }
  if (option_.Mux) {
    auto stream = NewMuxConn(c, co_await boost::asio::this_coro::executor);
    // No close is needed here, as NewMuxConn closes the connection itself when it fails.
    if (!stream) co_return Fail(std::move(stream.error()));
    c = std::move(*stream);
  }
  co_return c;
}

netio::Task<Result<netio::ConnPtr>> RelayDialer::Open(Context ctx, uint8_t command, std::string target,
                                                      uint16_t network) const {
  // The target is copied here because it is needed again for the request below, where it is moved
  // away.
  auto conn = co_await dialRelayServer(ctx, target);
  if (!conn) co_return conn;
  auto c = *conn;
  auto done = net::SetupContextForConn(ctx, c);
  Result<void> r = co_await writeRelayRequest(c, command, option_.Forward ? std::string() : std::move(target), network,
                                              option_.Username, option_.Password);
  if (r) r = co_await readRelayConnectResponse(c);
  // Runs on success and failure alike, before the connection is handed out. It receives a pointer
  // to r and may change it, so r is tested only afterwards.
  co_await done(&r);
  if (!r) {
    (void)c->Close();
    co_return Fail(std::move(r.error()));
  }
  co_return c;
}

netio::Task<Result<netio::ConnPtr>> RelayDialer::DialContext(Context ctx, std::string network, std::string address) {
  // Matches by prefix, so "tcp4" and "tcp6" pass too; the request carries the same network number
  // for them.
  if (!network.starts_with("tcp")) co_return Failf("gost relay only supports tcp dial, got {}", network);
  co_return co_await Open(std::move(ctx), kCmdConnect, std::move(address), kNetworkTCP);
}

netio::Task<Result<netio::PacketConnPtr>> RelayDialer::ListenPacket(Context ctx, std::string network, std::string,
                                                                    api::AddrPort rAddrPort) {
  if (!network.starts_with("udp")) co_return Failf("gost relay only supports udp packet dial, got {}", network);
  if (!rAddrPort.Addr) co_return Fail(Error("gost relay udp target address is required"));
  // The address serves twice: as text for the request's target, and then moved into the packet
  // connection as the one peer it accepts. The text must be taken before the move.
  auto raddr = netio::Addr::FromIP("udp", *rAddrPort.Addr, rAddrPort.Port);
  auto conn = co_await Open(std::move(ctx), kCmdConnect | kFlagUDP, raddr.String(), kNetworkUDP);
  if (!conn) co_return Fail(std::move(conn.error()));
  co_return netio::PacketConnPtr(std::make_shared<RelayPacketConn>(std::move(*conn), std::move(raddr)));
}

}  // namespace zelk::gost
