/*
 * Starts the SOCKS listeners: the TCP side hands LocalListener the SOCKS handler and default name,
 * while the UDP side runs its own read loop here. Each datagram is decoded, wrapped as a packet
 * that can answer its sender, and passed to the tunnel. The UDP socket's state is shared by the
 * UDPListener and the loop, so the loop can end after the listener object is gone.
 */
#include "kernel/listener/socks/socks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/log/log.h"
#include "kernel/common/net/packet/packet.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/sockopt/sockopt.h"
#include "kernel/listener/inbound/listen.h"
#include "kernel/listener/inbound/metadata.h"
#include "kernel/listener/socks/handle.h"
#include "kernel/listener/socks/packet.h"
#include "kernel/transport/socks5/addr.h"

namespace zelk::listener::socks {

namespace asio = boost::asio;

Result<ListenerPtr> New(const asio::any_io_executor& ex, const std::string& addr, api::TunnelPtr tunnel,
                        inbound::Additions additions) {
  return Listener::ListenLegacy(ex, addr, std::move(tunnel), std::move(additions), "SOCKS", handleSocks);
}

Result<ListenerPtr> NewWithConfig(const asio::any_io_executor& ex, api::InboundListenConfig& lc, api::TunnelPtr tunnel,
                                  inbound::Additions additions, const config::AuthServer& config) {
  return LocalListener::Listen(ex, lc, std::move(tunnel), std::move(additions), config, "SOCKS", handleSocks);
}

struct UDPListener::State {
  asio::any_io_executor strand;  // the read task's, and the replies'
  ::zelk::packet::EnhancePacketConnPtr pc;
  // The socket itself, for Address and Close; `pc` wraps the same socket for reading and for the
  // replies.
  netio::PacketConnPtr raw;
  std::atomic<bool> closed{false};
  api::TunnelPtr tunnel;
  inbound::Additions additions;
};

namespace {

netio::Task<void> ReadLoop(std::shared_ptr<UDPListener::State> st) {
  for (;;) {
    auto d = co_await st->pc->WaitReadFrom();
    if (!d) {
      // Without this check the loop would go on reading a closed socket.
      if (st->closed.load()) co_return;
      continue;
    }
    auto bytes = d->data.Bytes();
    auto decoded = socks5::DecodeUDPPacket(bytes);
    if (!decoded) continue;  // dropped; the buffer goes back with `d`
    auto target = decoded->addr;
    // The decoded payload is a view into the receive buffer, so the buffer moves into the packet
    // with it and lives until the packet drops it.
    auto pkt = std::make_shared<packet>(st->pc, st->strand, d->from, std::move(d->data), decoded->payload);
    auto [p, metadata] = inbound::NewPacket(target, pkt, api::Type::Socks5, st->additions);
    st->tunnel->HandleUDPPacket(std::move(p), std::move(metadata));
  }
}

}  // namespace

Result<UDPListenerPtr> NewUDP(const asio::any_io_executor& ex, const std::string& addr, api::TunnelPtr tunnel,
                              inbound::Additions additions) {
  inbound::ListenConfig lc(ex, 0);
  return NewUDPWithConfig(ex, lc, std::move(tunnel), std::move(additions), LegacyConfig(addr));
}

Result<UDPListenerPtr> NewUDPWithConfig(const asio::any_io_executor& ex, api::InboundListenConfig& lc,
                                        api::TunnelPtr tunnel, inbound::Additions additions,
                                        const config::AuthServer& config) {
  if (additions.empty()) additions = inbound::DefaultAdditions("SOCKS");
  auto pc = lc.ListenPacket(Context::Background(), "udp", config.Listen);
  if (!pc) return Fail(pc.error());
  // A failure here only costs a warning; the socket is used all the same.
  if (auto r = sockopt::UDPReuseaddr(**pc); !r) {
    log::Warnln("Failed to Reuse UDP Address: {}", r.error());
  }
  auto st = std::make_shared<UDPListener::State>();
  st->raw = *pc;
  // The leading :: is needed because plain `packet` names the datagram class in this namespace.
  st->pc = ::zelk::packet::NewEnhancePacketConn(*pc);
  st->tunnel = std::move(tunnel);
  st->additions = std::move(additions);
  st->strand = NewStrandOf(ex);
  // Started last: the loop reads `pc`, `tunnel`, `additions` and `strand` from the state without a
  // lock.
  asio::co_spawn(st->strand, ReadLoop(st), asio::detached);
  return std::make_shared<UDPListener>(st, config.Listen);
}

UDPListener::~UDPListener() { (void)Close(); }

std::string UDPListener::Address() const { return state_->raw->LocalAddr().String(); }

Result<void> UDPListener::Close() {
  // Set before the socket closes, so that the read which then fails finds the flag and ends
  // ReadLoop.
  state_->closed.store(true);
  return state_->raw->Close();
}

}  // namespace zelk::listener::socks
