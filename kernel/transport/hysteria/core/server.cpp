/*
 * Serves Hysteria clients over QUIC. Server::Listen stacks the packet layers and starts the
 * listener; AcceptLoop then runs one Serve coroutine per connection, which must finish the hello
 * on the first stream before it takes requests or datagrams. Each later stream becomes a TCP relay
 * or holds a UDP session open. The coroutines of a connection share one Conn: UdpSession enters a
 * socket in its map, Datagrams finds it there by session id to send outward, and Replies carries
 * answers back. They are detached, so each takes shared pointers to the state and the Conn to keep
 * both alive.
 */
#include "kernel/transport/hysteria/core/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>

#include "kernel/common/net/relay.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/transport/hysteria/core/stream_head.h"
#include "kernel/transport/hysteria/faketcp/conn.h"
#include "kernel/transport/hysteria/obfs/obfs_conn.h"
#include "kernel/transport/hysteria2/multi_packet_conn.h"
#include "kernel/transport/hysteria2/start_quic_server.h"
#include "kernel/transport/hysteria2/stream_conn.h"
#include "kernel/transport/quic/congestion/brutal.h"
#include "kernel/transport/quic/listener.h"

namespace zelk::hysteria {

namespace asio = boost::asio;

namespace {

// How long a refused client has to read the answer before the server closes the connection itself.
constexpr auto kRefusedLinger = std::chrono::seconds(3);

// An IP literal is used as it stands, without a lookup; for a name the first result is taken. The
// strings are passed by value because the coroutine still needs them after it suspends.
netio::Task<Result<netio::Addr>> Resolve(std::string network, std::string host, uint16_t port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) co_return netio::Addr::FromIP(network, ip, port);
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] =
      co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (rec || results.empty()) co_return Failf("hysteria: cannot resolve {}: {}", host, rec.message());
  auto ep = results.begin()->endpoint();
  co_return netio::Addr::FromIP(network, ep.address(), ep.port());
}

// Binds to port 0, so the system picks a free port. The socket is IPv4 only. A failure is returned
// as nullptr, which UdpSession turns into a refusal.
netio::PacketConnPtr OpenUDP(const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  asio::ip::udp::socket s(ex);
  s.open(asio::ip::udp::v4(), ec);
  if (!ec) s.bind({asio::ip::address_v4::any(), 0}, ec);
  if (ec) return nullptr;
  return netio::NewUdpConn(std::move(s));
}

}  // namespace

class ServerState : public std::enable_shared_from_this<ServerState>,
                    public hysteria2::QuicServerState<ServerConfig, ServerStats> {
 public:
  struct Conn {
    std::shared_ptr<quic::Connection> conn;
    // Keyed by the session id that the server response gave to the client and that its datagrams
    // carry.
    std::map<uint32_t, netio::PacketConnPtr> udp;
    uint32_t next_session = 0;
    // Of the connection, not of a session: the client reassembles in one slot per connection
    // and drops fragments of the message id it completed last.
    uint16_t next_msg = 0;
  };

  netio::Task<void> AcceptLoop(std::shared_ptr<ServerState> self) {
    for (;;) {
      auto c = co_await listener->Accept();
      if (!c) co_return;
      ++stats.connections;
      asio::co_spawn(ex, Serve(self, std::make_shared<Conn>(Conn{*c, {}, 0})), asio::detached);
    }
  }

 private:
  netio::Task<void> Serve(std::shared_ptr<ServerState> self, std::shared_ptr<Conn> c) {
    auto control = co_await c->conn->AcceptStream(true);
    if (!control) co_return;
    auto hello = co_await ReadHead<ClientHello>(*control, &ParseClientHello);
    if (!hello) {
      (void)c->conn->CloseWithError(1, "protocol error");
      co_return;
    }
    // Without an authenticate callback no client is accepted.
    const bool ok = config.authenticate && config.authenticate(hello->value.auth);
    // A recv_bps of 0 in the config sets no cap. A client that offers to send 50 is told 20 under
    // a cap of 20, and 50 without one.
    const uint64_t recv = config.recv_bps ? std::min(config.recv_bps, hello->value.send_bps) : hello->value.send_bps;
    auto answer = EncodeServerHello({ok, config.send_bps, recv, ok ? "" : "wrong password"});
    (void)co_await (*control)->Write(std::as_bytes(std::span(*answer)));
    if (!ok) {
      ++stats.auth_refused;
      // The client closes once it read the refusal; a close sent with it could overtake it.
      (void)(*control)->CloseWrite();
      asio::steady_timer t(ex, kRefusedLinger);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)c->conn->CloseWithError(2, "auth error");
      co_return;
    }
    ++stats.authenticated;
    // Takes the smaller of what the client can receive and what the server may send, with 0
    // meaning no limit: 100 and 40 give 40, 100 and 0 give 100, 0 and 40 give 40. If both are 0,
    // the connection keeps the congestion controller it has.
    uint64_t rate = hello->value.recv_bps;
    if (config.send_bps > 0 && (rate == 0 || config.send_bps < rate)) rate = config.send_bps;
    if (rate > 0) c->conn->SetCongestionController(quic::congestion::NewBrutalSender(static_cast<int64_t>(rate)));
    // Started only after authentication, so no datagram is forwarded for a client that was
    // refused.
    asio::co_spawn(ex, Datagrams(self, c), asio::detached);
    for (;;) {
      auto s = co_await c->conn->AcceptStream(true);
      if (!s) break;
      asio::co_spawn(ex, Stream(self, c, *s), asio::detached);
    }
    // Reached when no more streams can be accepted. Replies holds its own pointer to each socket,
    // so emptying the map would not close them.
    for (auto& [id, pc] : c->udp) (void)pc->Close();
    c->udp.clear();
  }

  netio::Task<void> Stream(std::shared_ptr<ServerState> self, std::shared_ptr<Conn> c,
                           std::shared_ptr<quic::Stream> s) {
    auto req = co_await ReadHead<ClientRequest>(s, &ParseClientRequest);
    if (!req) {
      s->CancelRead(0);
      s->CancelWrite(0);
      co_return;
    }
    if (req->value.udp) {
      co_await UdpSession(self, c, s);
      co_return;
    }
    auto to = co_await Resolve("tcp", req->value.host, req->value.port);
    // A failed lookup and a failed dial end in one Result, so both are answered below with their
    // own error text.
    Result<netio::ConnPtr> target = to ? co_await netio::DialTCP(*to) : Result<netio::ConnPtr>(Fail(to.error()));
    if (!target) {
      ++stats.tcp_refused;
      auto head = EncodeServerResponse({false, 0, target.error().Message()});
      (void)co_await s->Write(std::as_bytes(std::span(*head)));
      (void)s->CloseWrite();
      co_return;
    }
    ++stats.tcp_streams;
    auto head = EncodeServerResponse({true, 0, ""});
    // The response has to precede any relayed byte, as the client reads it as the head of the
    // stream. If it cannot be written, the target just opened is closed here because no relay will
    // do it.
    if (!co_await s->Write(std::as_bytes(std::span(*head)))) {
      (void)(*target)->Close();
      co_return;
    }
    // ReadHead may have read past the request; those bytes go along in `rest`, or the start of the
    // client's data would be lost.
    co_await net::Relay(
        hysteria2::NewStreamConn(ex, s, c->conn->LocalAddr(), c->conn->RemoteAddr(), std::move(req->rest)), *target);
  }

  // The session lives while its stream does.
  netio::Task<void> UdpSession(std::shared_ptr<ServerState> self, std::shared_ptr<Conn> c,
                               std::shared_ptr<quic::Stream> s) {
    auto pc = OpenUDP(ex);
    // Counts up before use, so the first session is 1. An id is used up even when no socket could
    // be opened.
    const uint32_t id = ++c->next_session;
    auto head = EncodeServerResponse({pc != nullptr, id, pc ? "" : "no UDP socket"});
    (void)co_await s->Write(std::as_bytes(std::span(*head)));
    if (!pc) co_return;
    ++stats.udp_sessions;
    c->udp[id] = pc;
    asio::co_spawn(ex, Replies(self, c, id, pc), asio::detached);
    std::byte scratch[1024];
    // What the client sends here is discarded; the loop only waits for the stream to end.
    while (co_await s->Read(scratch)) {
    }
    // Serve may have emptied the map already, and the comparison makes sure that only this
    // session's own entry is erased.
    if (auto it = c->udp.find(id); it != c->udp.end() && it->second == pc) c->udp.erase(it);
    (void)pc->Close();
    (void)s->CloseWrite();
  }

  netio::Task<void> Datagrams(std::shared_ptr<ServerState> self, std::shared_ptr<Conn> c) {
    // One slot for all sessions of the connection, so fragments of two messages that arrive
    // interleaved displace each other.
    Defragger defragger;
    for (;;) {
      auto d = co_await c->conn->ReceiveDatagram();
      if (!d) break;
      auto m = Unpack(*d);
      if (!m) continue;
      if (m->frag_count > 1) ++stats.udp_fragments;
      auto whole = defragger.Feed(std::move(*m));
      if (!whole) continue;
      auto it = c->udp.find(whole->session_id);
      if (it == c->udp.end()) continue;
      ++stats.udp_datagrams;
      // Copied before the lookup suspends: the session may end meanwhile and its map entry, with
      // the iterator, be gone.
      auto pc = it->second;
      auto to = co_await Resolve("udp", whole->host, whole->port);
      if (!to) continue;
      (void)co_await pc->WriteTo(std::as_bytes(whole->data), *to);
    }
  }

  netio::Task<void> Replies(std::shared_ptr<ServerState> self, std::shared_ptr<Conn> c, uint32_t id,
                            netio::PacketConnPtr pc) {
    // Larger than the biggest UDP payload, so no reply is cut short.
    std::vector<std::byte> buf(65536);
    for (;;) {
      (void)pc->SetReadDeadline(Clock::now() + config.udp_idle_timeout);
      auto r = co_await pc->ReadFrom(buf);
      if (!r) break;
      UDPMessage m;
      m.session_id = id;
      m.host = r->from.Host();
      m.port = r->from.port;
      // Views the read buffer, which the next ReadFrom overwrites. Pack copies the bytes within
      // this round.
      m.data = ByteView(reinterpret_cast<const uint8_t*>(buf.data()), r->n);
      const size_t max = c->conn->MaxDatagramPayload();
      // Only a message that will be split gets an id. The counter skips 0, the id of whole
      // messages, when it wraps: 65535 is followed by 1.
      if (m.Size() > max) m.msg_id = ++c->next_msg == 0 ? ++c->next_msg : c->next_msg;
      auto frags = FragUDPMessage(m, max);
      // A reply that cannot be split to fit is dropped, and the session goes on.
      if (!frags) continue;
      for (const auto& f : *frags) {
        auto bytes = f.Pack();
        (void)c->conn->SendDatagram(std::as_bytes(std::span(bytes)));
      }
    }
    (void)pc->Close();
  }
};

// The base class is initialized first, so the listener is read before `state` is moved from.
Server::Server(std::shared_ptr<ServerState> state) : QuicServer(state->listener), state_(std::move(state)) {}

netio::Task<Result<std::shared_ptr<Server>>> Server::Listen(std::vector<netio::PacketConnPtr> sockets,
                                                            ServerConfig config) {
  if (config.faketcp) {
    // Each socket given only supplies its address here: it is closed first, and a faketcp listener
    // on the same address takes its place.
    for (auto& s : sockets) {
      const auto at = s->LocalAddr();
      (void)s->Close();
      auto tcp = faketcp::Listen(co_await asio::this_coro::executor, at);
      if (!tcp) co_return Fail(tcp.error());
      s = *tcp;
    }
  }
  auto pc = co_await hysteria2::NewMultiPacketConn(std::move(sockets));
  if (!pc) co_return Fail(pc.error());
  netio::PacketConnPtr under = *pc;
  // The WeChat layer is handed the optional obfs setting itself, so the two are never stacked as
  // separate layers.
  if (config.wechat) {
    under = NewWeChatPacketConn(std::move(under), config.obfs);
  } else if (config.obfs) {
    under = NewObfsPacketConn(std::move(under), *config.obfs);
  }
  // UDP sessions travel in QUIC datagrams, and a QUIC endpoint that announces 0 for this parameter
  // declares that it accepts none.
  if (config.quic.max_datagram_frame_size == 0) config.quic.max_datagram_frame_size = 65535;
  co_return co_await hysteria2::StartQuicServer<Server, ServerState>(std::move(under), std::move(config));
}

// The reference points into the shared state and must not be used after the Server and the running
// coroutines have let go of it.
const ServerStats& Server::Stats() const { return state_->stats; }

}  // namespace zelk::hysteria
