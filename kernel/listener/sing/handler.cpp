/*
 * Gives inbound traffic its metadata and hands it to the tunnel, unpacking carriers on the way.
 * HandleSocket starts from a target in SOCKS form, NewConnection from a parsed address; both send
 * marker host names to ParseSpecialFqdn. That opens the multiplexed or UDP over TCP session and
 * feeds the inner flows back through NewConnection and NewPacketConnection, so a marker inside a
 * session is unpacked as well. The coroutines hold a reference to the handler, since a session can
 * outlast its caller's.
 */
#include "kernel/listener/sing/handler.h"

#include <boost/asio/this_coro.hpp>

#include "kernel/common/log/log.h"
#include "kernel/listener/inbound/metadata.h"
#include "kernel/listener/sing/packet.h"
#include "kernel/transport/mux/client.h"
#include "kernel/transport/mux/client_stream.h"
#include "kernel/transport/mux/server.h"
#include "kernel/transport/socks5/addr.h"
#include "kernel/transport/uot/addr.h"
#include "kernel/transport/uot/conn.h"
#include "kernel/transport/vmess/codec/mux_server.h"
#include "kernel/transport/vmess/codec/packet_addr.h"

namespace zelk::listener::sing {
namespace {

// The address of an IP destination or source as the metadata's raw address; none for a name.
std::optional<netio::Addr> RawAddr(const netio::Addr& a, std::string_view network) {
  if (!a.ip) return std::nullopt;
  return netio::Addr::FromIP(std::string(network), api::Unmap(*a.ip), a.port);
}

}  // namespace

// The handler has to be owned by a shared_ptr from the start, because its coroutines call
// shared_from_this.
std::shared_ptr<ListenerHandler> ListenerHandler::New(ListenerConfig config) {
  return std::shared_ptr<ListenerHandler>(new ListenerHandler(std::move(config), utils::NewUUIDV4()));
}

// The copy keeps id_ and the other settings; only the type shown in metadata and logs changes.
std::shared_ptr<ListenerHandler> ListenerHandler::TypeMutation(api::Type type) const {
  ListenerConfig c = config_;
  c.Type = type;
  return std::shared_ptr<ListenerHandler>(new ListenerHandler(std::move(c), id_));
}

// The packet-address host is not listed: it marks the form of a packet flow, not a carrier stream,
// and NewPacketConnection deals with it.
bool ListenerHandler::IsSpecialFqdn(std::string_view host) {
  return host == mux::kMarkerHost || host == vmess::codec::kMuxCoolHost || uot::VersionOfMarker(host) != 0;
}

// These are the ordinary ends of a flow, such as a timeout or a close by either side, and
// NewPacketConnection returns success for them.
bool ShouldIgnorePacketError(const Error& e) {
  return e.IsTimeout() || e.Is(ErrorKind::kClosed) || e.Is(ErrorKind::kClosedPipe) || e.Is(ErrorKind::kEof) ||
         e.Is(ErrorKind::kCanceled);
}

void ListenerHandler::NewError(const Error& error) const {
  log::Warnln("{} listener get error: {}", api::String(config_.Type), error.Message());
}

api::MetadataPtr ListenerHandler::MetadataOf(api::NetWork network, const netio::Addr& source,
                                             const netio::Addr& destination, const netio::Addr& in,
                                             const ConnInfo& info) const {
  auto m = std::make_shared<api::Metadata>();
  m->NetWork = network;
  m->Type = config_.Type;
  const std::string_view net = network == api::NetWork::UDP ? "udp" : "tcp";
  m->RawSrcAddr = RawAddr(source, net);
  // The loop check pairs the source with the raw destination, and a loop meets this listener,
  // never the target the client names: a stream to an IP target has where its connection
  // arrived, as for the plain listeners (on loopback a client's port often equals one of our
  // own streams' to that target). A name has none; the check then takes the inbound address.
  const bool arrival = network == api::NetWork::TCP && destination.ip && in.IsValid();
  // For example, a stream to an IP target on port 443 that arrived on our port 1080 gets the
  // arrival address with 1080 as raw destination, while WithDstAddr below still records the target
  // with 443.
  m->RawDstAddr = RawAddr(arrival ? in : destination, net);
  inbound::WithDstAddr(destination)(*m);
  inbound::WithSrcAddr(source)(*m);
  if (in.IsValid()) inbound::WithInAddr(in)(*m);
  // The order sets precedence: where the listener's additions, the connection's additions and the
  // user write the same field, the later one stands.
  inbound::ApplyAdditions(*m, config_.Additions);
  inbound::ApplyAdditions(*m, info.Additions);
  if (!info.User.empty()) inbound::WithInUser(info.User)(*m);
  return m;
}

netio::Task<Result<void>> ListenerHandler::NewConnection(netio::ConnPtr conn, netio::Addr source,
                                                         netio::Addr destination, ConnInfo info) {
  auto self = shared_from_this();
  // A marker is not a real destination, so it has to be caught before metadata is built and the
  // tunnel tries to reach it.
  if (IsSpecialFqdn(destination.fqdn)) {
    co_return co_await ParseSpecialFqdn(std::move(conn), std::move(source), std::move(destination), std::move(info));
  }
  auto m = MetadataOf(api::NetWork::TCP, source, destination, conn->LocalAddr(), info);
  co_await config_.Tunnel->HandleTCPConn(std::move(conn), std::move(m));
  // The tunnel's call yields no result, so success here says only that it has finished, not that
  // the target was reached.
  co_return Result<void>{};
}

netio::Task<Result<void>> ListenerHandler::ParseSpecialFqdn(netio::ConnPtr conn, netio::Addr source,
                                                            netio::Addr destination, ConnInfo info) {
  auto self = shared_from_this();
  if (destination.fqdn == mux::kMarkerHost) {
    // The results of the inner flows are discarded on purpose: one failed stream must not end the
    // session that carries the others. A stream that cannot be accepted is likewise closed alone.
    auto served = co_await mux::ServeConn(
        conn, [self, source, info](mux::StreamRequest request, netio::ConnPtr stream) -> netio::Task<void> {
          if (!co_await mux::AcceptStream(stream)) {
            (void)stream->Close();
            co_return;
          }
          if (request.udp) {
            auto pc = packet::NewEnhancePacketConn(mux::NewStreamPacketConn(stream, request.destination));
            (void)co_await self->NewPacketConnection(std::move(pc), source, request.destination, info);
          } else {
            (void)co_await self->NewConnection(std::move(stream), source, request.destination, info);
          }
        });
    if (!served) co_return Fail(served.error());
    co_return Result<void>{};
  }
  if (destination.fqdn == vmess::codec::kMuxCoolHost) {
    vmess::codec::MuxHandlers handlers;
    handlers.stream = [self, source, info](netio::ConnPtr stream, netio::Addr to) -> netio::Task<void> {
      (void)co_await self->NewConnection(std::move(stream), source, std::move(to), info);
    };
    handlers.packets = [self, source, info](packet::EnhancePacketConnPtr flow, netio::Addr to) -> netio::Task<void> {
      (void)co_await self->NewPacketConnection(std::move(flow), source, std::move(to), info);
    };
    co_return co_await vmess::codec::ServeMux(std::move(conn), std::move(handlers));
  }
  if (const int version = uot::VersionOfMarker(destination.fqdn); version != 0) {
    auto pc = co_await uot::Conn::Accept(conn, version);
    if (!pc) {
      (void)conn->Close();
      co_return Fail(pc.error());
    }
    // Copied out first, because the next call moves *pc and the order in which arguments are
    // evaluated is not fixed.
    const netio::Addr to = (*pc)->Destination();
    co_return co_await NewPacketConnection(std::move(*pc), std::move(source), to, std::move(info));
  }
  // Both callers test IsSpecialFqdn first, so this is reached only if that test and the branches
  // above disagree. A new marker has to be added in both places.
  co_return Fail(Error("not special fqdn"));
}

netio::Task<Result<void>> ListenerHandler::NewPacketConnection(packet::EnhancePacketConnPtr conn, netio::Addr source,
                                                               netio::Addr destination, ConnInfo info) {
  auto self = shared_from_this();
  // The wrapper replaces conn before the reply slot is made, so that replies go out through it
  // too.
  if (destination.fqdn == vmess::codec::kPacketAddrHost) {
    conn = std::make_shared<vmess::codec::PacketAddrPacketConn>(std::move(conn));
  }
  // One key per flow: two flows of one client never share a NAT entry.
  const netio::Addr key = netio::Addr::FromFqdn(std::string(api::String(config_.Type)), utils::NewUUIDV4().String(), 0);
  auto slot =
      std::make_shared<ReplySlot>(packet::NewThreadSafePacketConn(conn), co_await boost::asio::this_coro::executor);
  const netio::Addr in = conn->LocalAddr();
  Result<void> out;
  for (;;) {
    // Here one connection is one flow, so the first read error ends it, unlike the loop of a
    // shared UDP socket that skips bad datagrams.
    auto d = co_await conn->WaitReadFrom();
    if (!d) {
      if (!ShouldIgnorePacketError(d.error())) out = Fail(d.error());
      break;
    }
    auto p = std::make_shared<Packet>(slot, key, in, std::move(d->data));
    // d->from is the target of this datagram and is passed as the destination, so one flow can
    // reach several targets. The destination parameter serves only to recognise the packet-address
    // form.
    config_.Tunnel->HandleUDPPacket(p, MetadataOf(api::NetWork::UDP, source, d->from, in, info));
  }
  // The tunnel may still hold packets that share the slot, so it is cleared before the connection
  // under it is closed.
  slot->Clear();
  (void)conn->Close();
  co_return out;
}

netio::Task<void> ListenerHandler::HandleSocket(std::span<const std::byte> target, netio::ConnPtr conn,
                                                inbound::Additions additions) {
  auto self = shared_from_this();
  // Only the listener's additions go in here. The connection's own are applied further down for a
  // plain target, or travel in ConnInfo to each inner flow of a carrier.
  auto [c, metadata] = inbound::NewSocket(target, std::move(conn), config_.Type, config_.Additions);
  if (IsSpecialFqdn(metadata->Host)) {
    auto destination = netio::Addr::FromFqdn("tcp", metadata->Host, metadata->DstPort);
    const netio::Addr source = c->RemoteAddr();
    // c is passed as a copy of the pointer, which leaves it usable for the close when the session
    // fails.
    auto r = co_await ParseSpecialFqdn(c, source, std::move(destination), ConnInfo{std::move(additions), {}});
    if (!r) (void)c->Close();
    co_return;
  }
  inbound::ApplyAdditions(*metadata, additions);
  co_await config_.Tunnel->HandleTCPConn(std::move(c), std::move(metadata));
}

}  // namespace zelk::listener::sing
