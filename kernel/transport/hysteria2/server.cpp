/*
 * Runs the server end of the proxy protocol on top of QUIC connections. Each accepted connection
 * gets one loop for its streams and one for its datagrams, and they share a Conn that holds the
 * login result and the UDP sessions. A stream carries either an HTTP/3 request, which may be the
 * login, or a TCP proxy request, which is refused before the login; datagrams are dropped until
 * then too. Targets are dialled from here or handed to the handlers in the config. UDP replies
 * that come from another strand move to the state's executor before they touch a connection.
 */
#include "kernel/transport/hysteria2/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>

#include <fmt/format.h>

#include "kernel/common/net/relay.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/utils/random.h"
#include "kernel/transport/hysteria2/multi_packet_conn.h"
#include "kernel/transport/hysteria2/protocol.h"
#include "kernel/transport/hysteria2/start_quic_server.h"
#include "kernel/transport/hysteria2/stream_conn.h"
#include "kernel/transport/quic/congestion/brutal.h"
#include "kernel/transport/quic/congestion/selection.h"
#include "kernel/transport/quic/listener.h"
#include "kernel/transport/tuic/types/server_udp_packet.h"

namespace zelk::hysteria2 {

namespace asio = boost::asio;

namespace {

constexpr size_t kSweepSessionsAbove = 256;

// host:port to an address, names resolved by the system.
netio::Task<Result<netio::Addr>> ResolveTarget(std::string network, std::string address) {
  // A literal IP needs no lookup. The test of ip is there because an address can hold a name
  // instead.
  if (auto a = netio::ParseAddrPort(network, address); a && a->ip) co_return *a;
  auto hp = netio::SplitHostPort(address);
  if (!hp) co_return Failf("hysteria2: invalid address {:?}", address);
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(hp->first, hp->second, asio::as_tuple(asio::use_awaitable));
  if (ec || results.empty()) co_return Failf("hysteria2: cannot resolve {}: {}", hp->first, ec.message());
  auto ep = results.begin()->endpoint();
  co_return netio::Addr::FromIP(network, ep.address(), ep.port());
}

netio::Task<Result<netio::ConnPtr>> DirectTCP(std::string address) {
  auto to = co_await ResolveTarget("tcp", address);
  if (!to) co_return Fail(to.error());
  co_return co_await netio::DialTCP(*to);
}

// One IPv6 socket with v6_only off reaches both families. If a step fails, as on a host without
// IPv6, a fresh IPv4 socket takes its place. Port 0 lets the system choose a free port for each
// session.
netio::Task<Result<netio::PacketConnPtr>> DirectUDP() {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  asio::ip::udp::socket s(ex);
  s.open(asio::ip::udp::v6(), ec);
  if (!ec) s.set_option(asio::ip::v6_only(false), ec);
  if (!ec) s.bind({asio::ip::address_v6::any(), 0}, ec);
  if (ec) {
    s = asio::ip::udp::socket(ex);
    s.open(asio::ip::udp::v4(), ec);
    if (!ec) s.bind({asio::ip::address_v4::any(), 0}, ec);
  }
  if (ec) co_return Failf("hysteria2: UDP socket: {}", ec.message());
  co_return netio::NewUdpConn(std::move(s));
}

// An IPv4 destination for a dual-stack socket.
netio::Addr ForSocket(netio::Addr a, const netio::PacketConn& pc) {
  auto local = pc.LocalAddr();
  // A dual-stack IPv6 socket takes IPv4 targets in mapped form: a.b.c.d becomes ::ffff:a.b.c.d. If
  // the socket fell back to IPv4, the address stays as it is.
  if (a.ip && a.ip->is_v4() && local.ip && local.ip->is_v6()) {
    a.ip = asio::ip::make_address_v6(asio::ip::v4_mapped, a.ip->to_v4());
  }
  return a;
}
// The reverse of ForSocket, for addresses sent to the client, which then sees a.b.c.d and not the
// mapped form that a dual-stack socket reports.
netio::Addr Unmapped(netio::Addr a) {
  if (a.ip && a.ip->is_v6() && a.ip->to_v6().is_v4_mapped())
    a.ip = asio::ip::make_address_v4(asio::ip::v4_mapped, a.ip->to_v6());
  return a;
}

}  // namespace

class ServerState : public std::enable_shared_from_this<ServerState>,
                    public QuicServerState<ServerConfig, ServerStats> {
 public:
  struct UdpSession {
    netio::PacketConnPtr socket;  // none when the inbound's handle_udp takes the datagrams
    Defragger defragger;
    uint16_t next_packet_id = 0;
    Clock::time_point last_used{};  // sessions of the inbound's handler only
  };
  struct Conn {
    std::shared_ptr<quic::Connection> conn;
    // Set by a successful login and not cleared again; streams and datagrams both test it.
    bool authenticated = false;
    std::map<uint32_t, std::shared_ptr<UdpSession>> udp;
    std::string user;
    uint64_t id = 0;  // names the connection's UDP sessions as sources
  };
  uint64_t next_conn_id = 0;

  // The coroutines take self by value, so the state lives until the last of them ends. The loop
  // itself ends when Accept fails.
  netio::Task<void> AcceptLoop(std::shared_ptr<ServerState> self) {
    for (;;) {
      auto c = co_await listener->Accept();
      if (!c) co_return;
      ++stats.connections;
      asio::co_spawn(ex, Serve(self, std::make_shared<Conn>(Conn{*c, false, {}, {}, ++next_conn_id})), asio::detached);
    }
  }

 private:
  netio::Task<void> Serve(std::shared_ptr<ServerState> self, std::shared_ptr<Conn> c) {
    if (!co_await quic::http3::StartServerSession(c->conn)) co_return;
    asio::co_spawn(ex, Datagrams(self, c), asio::detached);
    for (;;) {
      auto s = co_await c->conn->AcceptStream(true);
      if (!s) co_return;
      asio::co_spawn(ex, Stream(self, c, *s), asio::detached);
    }
  }

  // Reads until the leading varint is complete, which may take several reads, and lets it choose
  // the protocol. The bytes read so far stay in buf, because they may already contain the start of
  // what follows.
  netio::Task<void> Stream(std::shared_ptr<ServerState> self, std::shared_ptr<Conn> c,
                           std::shared_ptr<quic::Stream> s) {
    std::vector<uint8_t> buf;
    std::byte chunk[4096];
    uint64_t type = 0;
    size_t type_len = 0;
    for (;;) {
      quic::wire::Reader r(buf);
      if (r.Varint(type)) {
        type_len = r.Pos();
        break;
      }
      auto n = co_await s->Read(chunk);
      if (!n) co_return;
      auto* b = reinterpret_cast<const uint8_t*>(chunk);
      buf.insert(buf.end(), b, b + *n);
    }
    if (type == kTCPRequestType) {
      if (!c->authenticated) {
        ++stats.early_proxy_requests;
        s->CancelRead(quic::http3::error::kRequestCancelled);
        s->CancelWrite(quic::http3::error::kRequestCancelled);
        co_return;
      }
      // The TCP parser gets its body without the type, whereas ReadRequestHead below is given the
      // buffer with the type still in it.
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(type_len));
      co_await Proxy(self, c, s, std::move(buf));
      co_return;
    }
    auto req = co_await quic::http3::ReadRequestHead(s, std::move(buf));
    if (!req) {
      s->CancelRead(quic::http3::error::kMessageError);
      s->CancelWrite(quic::http3::error::kMessageError);
      co_return;
    }
    // A login is looked at only while the connection has none. Other requests, a refused or
    // repeated login included, get the masquerade answer, and without an authenticate function no
    // one is admitted.
    if (!c->authenticated && req->method == kAuthMethod && req->path == kAuthPath) {
      auto auth = ParseAuthRequest(req->headers);
      auto user = config.authenticate ? config.authenticate(auth.auth) : std::nullopt;
      if (user) {
        c->authenticated = true;
        c->user = std::move(*user);
        ++stats.authenticated;
        SetCongestion(*c->conn, auth.rx);
        AuthResponse resp{.udp = config.udp, .rx = config.rx_bps, .rx_auto = config.rx_auto};
        (void)co_await quic::http3::WriteResponse(s, kStatusAuthOK,
                                                  AuthResponseFields(resp, PaddingText(kAuthResponsePadding)), "");
        co_return;
      }
      ++stats.auth_refused;
    }
    ++stats.masqueraded;
    MasqueradeResponse m = config.masquerade_async ? co_await config.masquerade_async(*req)
                           : config.masquerade     ? config.masquerade(*req)
                                                   : MasqueradeResponse{};
    (void)co_await quic::http3::WriteResponse(s, m.status, std::move(m.headers), std::move(m.body));
  }

  // The client's stated rate is capped by ours: 100 from the client with tx_bps 60 gives 60, and
  // with tx_bps 0, which sets no cap, 100. If the rate comes out as 0, because the client named
  // none or rx_auto is on, the configured controller is used instead of a fixed rate.
  void SetCongestion(quic::Connection& conn, uint64_t client_rx) {
    uint64_t rate = config.rx_auto ? 0 : client_rx;
    if (rate > 0 && config.tx_bps > 0) rate = std::min(rate, config.tx_bps);
    if (rate > 0) {
      conn.SetCongestionController(quic::congestion::NewBrutalSender(static_cast<int64_t>(rate)));
    } else {
      quic::congestion::SetCongestionController(conn, config.congestion, config.cwnd, config.bbr_profile);
    }
  }

  // ParseTCPRequestBody has three outcomes: an error cancels the stream, an empty value asks for
  // more bytes, and a request is served. What follows the request in buf is the client's first
  // payload; it is passed on with the new stream connection, or it would be lost.
  netio::Task<void> Proxy(std::shared_ptr<ServerState> self, std::shared_ptr<Conn> c, std::shared_ptr<quic::Stream> s,
                          std::vector<uint8_t> buf) {
    std::byte chunk[4096];
    for (;;) {
      auto parsed = ParseTCPRequestBody(buf);
      if (!parsed) {
        s->CancelRead(0);
        s->CancelWrite(0);
        co_return;
      }
      if (*parsed) {
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>((*parsed)->consumed));
        if (config.handle_tcp) {
          co_await HandOver(c, s, (*parsed)->value, std::move(buf));
          co_return;
        }
        // The dial comes before the response, so the client learns of a failure together with its
        // reason.
        auto target = co_await (config.dial_tcp ? config.dial_tcp((*parsed)->value) : DirectTCP((*parsed)->value));
        const auto pad =
            kTCPResponsePadding.min + utils::RandomBelow(kTCPResponsePadding.max - kTCPResponsePadding.min);
        if (!target) {
          ++stats.tcp_refused;
          auto head = EncodeTCPResponse({false, target.error().Message()}, pad);
          (void)co_await s->Write(std::as_bytes(std::span(head)));
          (void)s->CloseWrite();
          // Only the client's remaining data is refused. The write side was closed in the normal
          // way, so that the error text can still arrive.
          s->CancelRead(0);
          co_return;
        }
        ++stats.tcp_streams;
        auto head = EncodeTCPResponse({true, ""}, pad);
        // The target is already open but not yet in the relay's hands, so a failed write has to
        // close it here.
        if (!co_await s->Write(std::as_bytes(std::span(head)))) {
          (void)(*target)->Close();
          co_return;
        }
        auto local = c->conn->LocalAddr(), remote = c->conn->RemoteAddr();
        co_await net::Relay(NewStreamConn(ex, s, local, remote, std::move(buf)), *target);
        co_return;
      }
      auto n = co_await s->Read(chunk);
      if (!n) co_return;
      auto* b = reinterpret_cast<const uint8_t*>(chunk);
      buf.insert(buf.end(), b, b + *n);
    }
  }

  // The inbound's handler dials; the stream is answered OK before it does.
  netio::Task<void> HandOver(std::shared_ptr<Conn> c, std::shared_ptr<quic::Stream> s, std::string target,
                             std::vector<uint8_t> rest) {
    const auto pad = kTCPResponsePadding.min + utils::RandomBelow(kTCPResponsePadding.max - kTCPResponsePadding.min);
    auto head = EncodeTCPResponse({true, ""}, pad);
    if (!co_await s->Write(std::as_bytes(std::span(head)))) co_return;
    ++stats.tcp_streams;
    config.handle_tcp(NewStreamConn(ex, s, c->conn->LocalAddr(), c->conn->RemoteAddr(), std::move(rest)),
                      std::move(target), c->user);
  }

  // Replies of one session on its connection, cut at the UDP MTU; from any strand.
  class SessionReply final : public netio::PacketConn {
   public:
    // HandUdp makes one of these for each whole packet. It holds the session itself, so a reply
    // still works after a sweep has removed the session from the map. The local address is read
    // once here, so that LocalAddr need not touch the connection from another strand.
    SessionReply(std::shared_ptr<ServerState> state, std::shared_ptr<Conn> c, uint32_t id,
                 std::shared_ptr<UdpSession> session)
        : state_(std::move(state)),
          c_(std::move(c)),
          id_(id),
          session_(std::move(session)),
          local_(c_->conn->LocalAddr()) {}
    netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte>) override {
      co_return Fail(Error("hysteria2: a session reply is written only"));
    }
    // The packet is copied into a message and sent from the state's executor, where the packet
    // counter and the connection are used. If a fragment fails, the rest are not sent and the
    // error is returned. On success the caller gets the size of its payload, not of the encoded
    // datagrams.
    netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
      UDPMessage m;
      m.session_id = id_;
      m.address = Unmapped(to).String();
      auto* b = reinterpret_cast<const uint8_t*>(p.data());
      m.payload.assign(b, b + p.size());
      const size_t n = p.size();
      auto sent = co_await asio::co_spawn(
          state_->ex,
          [](std::shared_ptr<ServerState> st, std::shared_ptr<Conn> c, std::shared_ptr<UdpSession> u,
             UDPMessage m) -> netio::Task<Result<void>> {
            m.packet_id = u->next_packet_id++;
            for (const auto& f : FragmentUDPMessage(m, st->config.udp_mtu)) {
              auto bytes = EncodeUDPMessage(f);
              if (auto r = c->conn->SendDatagram(std::as_bytes(std::span(bytes))); !r) co_return r;
            }
            co_return Result<void>{};
          }(state_, c_, session_, std::move(m)),
          asio::use_awaitable);
      if (!sent) co_return Fail(sent.error());
      co_return n;
    }
    // Leaves the session alone, because other packets of it may still be answered.
    Result<void> Close() override { return {}; }
    netio::Addr LocalAddr() const override { return local_; }
    Result<void> SetReadDeadline(TimePoint) override { return {}; }
    Result<void> SetWriteDeadline(TimePoint) override { return {}; }

   private:
    std::shared_ptr<ServerState> state_;
    std::shared_ptr<Conn> c_;
    const uint32_t id_;
    std::shared_ptr<UdpSession> session_;
    const netio::Addr local_;
  };

  // Takes a connection's datagrams one by one: find or open the session, reassemble, resolve,
  // send. The address is resolved for each whole packet, so one session can reach many targets. A
  // datagram that fails at some step is dropped and the loop goes on; it ends when the connection
  // yields no more.
  netio::Task<void> Datagrams(std::shared_ptr<ServerState> self, std::shared_ptr<Conn> c) {
    for (;;) {
      auto d = co_await c->conn->ReceiveDatagram();
      if (!d) break;
      if (!c->authenticated || !config.udp) continue;  // dropped, as the protocol asks
      auto m = ParseUDPMessage(*d);
      if (!m) continue;
      ++stats.udp_datagrams;
      if (config.handle_udp) {
        HandUdp(self, c, std::move(*m));
        continue;
      }
      // A reference into std::map stays valid across the awaits, even when other sessions are
      // erased meanwhile.
      auto& slot = c->udp[m->session_id];
      if (!slot) {
        auto sock = co_await (config.listen_udp ? config.listen_udp() : DirectUDP());
        if (!sock) {
          // Leaves no null entry behind: the cleanup below follows every pointer, and the next
          // datagram with this ID tries again.
          c->udp.erase(m->session_id);
          continue;
        }
        slot = std::make_shared<UdpSession>(UdpSession{*sock, {}, 0});
        ++stats.udp_sessions;
        asio::co_spawn(ex, UdpReplies(self, c, m->session_id, slot), asio::detached);
      }
      // A copy, since UdpReplies may time out and erase the entry while the awaits below are
      // suspended.
      auto session = slot;
      auto whole = session->defragger.Feed(std::move(*m));
      if (!whole) continue;
      auto to = co_await ResolveTarget("udp", whole->address);
      if (!to) continue;
      (void)co_await session->socket->WriteTo(std::as_bytes(std::span(whole->payload)),
                                              ForSocket(*to, *session->socket));
    }
    // Closing the sockets ends the reads in UdpReplies, which would otherwise wait for their
    // timeout.
    for (auto& [id, u] : c->udp) {
      if (u->socket) (void)u->socket->Close();
    }
    c->udp.clear();
  }

  // Sessions of the inbound's handler live as long as their connection: the tunnel's NAT
  // entry keyed by the session's source name times them out.
  void HandUdp(const std::shared_ptr<ServerState>& self, const std::shared_ptr<Conn>& c, UDPMessage m) {
    const uint32_t id = m.session_id;
    const auto now = Clock::now();
    // The sweep runs only when a new ID arrives while 256 or more sessions exist. If none has been
    // idle long enough, the map simply grows.
    if (!c->udp.contains(id) && c->udp.size() >= kSweepSessionsAbove) {
      // Clients never say a session ended: the idle ones go once there are many.
      std::erase_if(c->udp, [&](const auto& e) { return now - e.second->last_used > config.udp_idle_timeout; });
    }
    auto& slot = c->udp[id];
    if (!slot) {
      slot = std::make_shared<UdpSession>();
      ++stats.udp_sessions;
    }
    slot->last_used = now;
    auto session = slot;
    auto whole = session->defragger.Feed(std::move(m));
    if (!whole) return;
    // Session 7 of connection 3 gets the name hysteria2-3-7. Session IDs come from the client, so
    // two connections may both use 7; the connection's number keeps them apart.
    auto source = netio::Addr::FromFqdn("udp", fmt::format("hysteria2-{}-{}", c->id, id), 0);
    auto* b = reinterpret_cast<const std::byte*>(whole->payload.data());
    auto packet = std::make_shared<tuic::types::ServerUdpPacket>(std::make_shared<SessionReply>(self, c, id, session),
                                                                 std::vector<std::byte>(b, b + whole->payload.size()),
                                                                 std::move(source), c->conn->LocalAddr());
    config.handle_udp(std::move(whole->address), std::move(packet), c->user);
  }

  // Carries replies back until none has come for udp_idle_timeout, as the deadline is set anew
  // before each read. A closed socket ends the loop in the same way.
  netio::Task<void> UdpReplies(std::shared_ptr<ServerState> self, std::shared_ptr<Conn> c, uint32_t id,
                               std::shared_ptr<UdpSession> u) {
    std::vector<std::byte> buf(65536);
    for (;;) {
      (void)u->socket->SetReadDeadline(Clock::now() + config.udp_idle_timeout);
      auto r = co_await u->socket->ReadFrom(buf);
      if (!r) break;
      UDPMessage m;
      m.session_id = id;
      m.packet_id = u->next_packet_id++;
      m.address = Unmapped(r->from).String();
      auto* b = reinterpret_cast<const uint8_t*>(buf.data());
      m.payload.assign(b, b + r->n);
      for (const auto& f : FragmentUDPMessage(m, config.udp_mtu)) {
        auto bytes = EncodeUDPMessage(f);
        (void)c->conn->SendDatagram(std::as_bytes(std::span(bytes)));
      }
    }
    // Idle (or closed): a later datagram of this ID opens a new session.
    if (auto it = c->udp.find(id); it != c->udp.end() && it->second == u) c->udp.erase(it);
    (void)u->socket->Close();
  }
};

// The base is built before state_, so listener is read while the parameter still holds the state.
Server::Server(std::shared_ptr<ServerState> state) : QuicServer(state->listener), state_(std::move(state)) {}

// Builds the layers from the sockets up: several sockets become one, which is wrapped once more if
// obfs is set, and QUIC runs on top.
netio::Task<Result<std::shared_ptr<Server>>> Server::Listen(std::vector<netio::PacketConnPtr> sockets,
                                                            ServerConfig config) {
  auto pc = co_await NewMultiPacketConn(std::move(sockets));
  if (!pc) co_return Fail(pc.error());
  netio::PacketConnPtr under = *pc;
  if (config.obfs) under = NewObfsPacketConn(std::move(under), *config.obfs);
  // UDP proxying travels in QUIC datagrams, so an unset frame size becomes 65535; a size given in
  // the config is kept.
  if (config.udp && config.quic.max_datagram_frame_size == 0) config.quic.max_datagram_frame_size = 65535;
  co_return co_await StartQuicServer<Server, ServerState>(std::move(under), std::move(config));
}

const ServerStats& Server::Stats() const { return state_->stats; }

}  // namespace zelk::hysteria2
