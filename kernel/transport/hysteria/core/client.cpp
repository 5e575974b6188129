/*
 * Turns dials into streams and UDP sessions of a shared, authenticated QUIC connection. A dial
 * hops onto the client's strand, where GetSession returns the live session or has Connect build
 * one; OpenRequest or OpenFast then opens a stream and sends the request. TCP streams are handed
 * out as stream connections, while for UDP ReceiveDatagrams sorts incoming messages by session id
 * into queues that UdpConn reads. The session, its map, the defragmenter and the queues have no
 * lock, so UdpConn and Client post or spawn their work onto the strand.
 */
#include "kernel/transport/hysteria/core/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "kernel/common/net/wrapped.h"
#include "kernel/common/runtime/lazy_strand.h"
#include "kernel/common/utils/random.h"
#include "kernel/transport/hysteria/core/stream_head.h"
#include "kernel/transport/hysteria/faketcp/conn.h"
#include "kernel/transport/hysteria/obfs/obfs_conn.h"
#include "kernel/transport/hysteria2/hop_conn.h"
#include "kernel/transport/hysteria2/stream_conn.h"
#include "kernel/transport/quic/congestion/brutal.h"
#include "kernel/transport/quic/core.h"

namespace zelk::hysteria {

namespace asio = boost::asio;

// Matches exactly, so "UDP" is refused. The empty name passes and acts as plain UDP, because
// WrappingDialer tests for the two other names alone.
Result<void> CheckProtocol(const std::string& protocol) {
  if (protocol.empty() || protocol == "udp" || protocol == "wechat-video" || protocol == "faketcp") return {};
  return Failf("unsupported protocol: {}", protocol);
}

namespace {

// The packet dialer under QUIC: each attempt's socket gets hopping, the disguise and
// obfuscation, as configured; fake TCP replaces the socket (the outbound's dialer is not used).
class WrappingDialer final : public api::Dialer {
 public:
  explicit WrappingDialer(const ClientConfig& c)
      : inner_(c.packet_dialer),
        wechat_(c.protocol == "wechat-video"),
        faketcp_(c.protocol == "faketcp"),
        obfs_(c.obfs) {
    // Port hopping belongs to plain UDP; with "wechat-video" or "faketcp" the configured ports are
    // ignored.
    if (!wechat_ && !faketcp_ && !c.hop_ports.empty())
      hop_ = hysteria2::HopOptions{c.hop_ports, c.hop_interval, c.hop_interval};
  }
  netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    return inner_->DialContext(std::move(ctx), std::move(network), std::move(address));
  }
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                         api::AddrPort to) override {
    if (faketcp_) {
      if (!to.Addr) co_return Fail(Error("faketcp: the server address is not resolved"));
      auto tcp = co_await faketcp::Dial("tcp", netio::JoinHostPort(to.Addr->to_string(), to.Port));
      if (!tcp) co_return Fail(tcp.error());
      netio::PacketConnPtr out = *tcp;
      if (obfs_) out = NewObfsPacketConn(std::move(out), *obfs_);
      co_return out;
    }
    auto pc = co_await inner_->ListenPacket(std::move(ctx), std::move(network), std::move(address), to);
    if (!pc) co_return Fail(pc.error());
    netio::PacketConnPtr out = *pc;
    if (hop_ && to.Addr)
      out = hysteria2::NewHopPacketConn(std::move(out), netio::Addr::FromIP("udp", *to.Addr, to.Port), *hop_);
    if (wechat_) {
      out = NewWeChatPacketConn(std::move(out), obfs_);
    } else if (obfs_) {
      out = NewObfsPacketConn(std::move(out), *obfs_);
    }
    co_return out;
  }

 private:
  std::shared_ptr<api::Dialer> inner_;
  const bool wechat_;
  const bool faketcp_;
  const std::optional<XPlus> obfs_;
  std::optional<hysteria2::HopOptions> hop_;
};

// Shared by the UdpConn and the session's map, so a datagram or a close can reach a pending read.
// One waiter list serves both: a woken reader looks again at queue, closed and the connection to
// learn why.
struct UdpState {
  std::deque<UDPMessage> queue;
  quic::Waiters waiters;
  bool closed = false;
};

// What belongs to one authenticated connection. The receive loop and the UDP conns hold their own
// references, so the object can outlive its replacement in ClientState, and ids and fragments of
// two connections do not mix.
struct Session {
  std::shared_ptr<quic::Connection> conn;
  std::shared_ptr<quic::Stream> control;  // open for the connection's life
  std::map<uint32_t, std::shared_ptr<UdpState>> udp_sessions;
  Defragger defragger;
  std::optional<Error> Ended() const { return conn->CloseReason(); }
};

}  // namespace

class ClientState : public std::enable_shared_from_this<ClientState> {
 public:
  // The initializer reads the member config, since c has been moved from; config must stay
  // declared above packet_dialer, as members are initialised in declaration order.
  explicit ClientState(ClientConfig c)
      : config(std::move(c)), packet_dialer(std::make_shared<WrappingDialer>(config)) {}

  ClientConfig config;
  std::shared_ptr<api::Dialer> packet_dialer;
  std::atomic<bool> closed{false};

  LazyStrand strand;

  // On the strand: the live session, connecting when there is none; dials arriving during a
  // connect wait for it and share its outcome.
  netio::Task<Result<std::shared_ptr<Session>>> GetSession(Context ctx) {
    while (connecting_) co_await waiters_.Wait(co_await asio::this_coro::executor);
    // Reached with no connect in progress. From here to the setting of connecting_ nothing
    // suspends, so two dials cannot both start a connection.
    if (closed) co_return Fail(Error("closed"));
    if (live_ && !live_->Ended()) co_return live_;
    connecting_ = true;
    auto s = co_await Connect(std::move(ctx));
    // Cleared before the wake-up, or the waiters would go back to sleep. Nothing from here to the
    // assignment of live_ may suspend: a woken dial could find no session and connect again. After
    // a failed connect, a woken dial makes an attempt of its own.
    connecting_ = false;
    waiters_.NotifyAll();
    if (!s) co_return Fail(s.error());
    // Close may have run while Connect was suspended, when live_ did not yet hold this connection;
    // it has to be closed here or it would stay open.
    if (closed) {
      (void)(*s)->conn->CloseWithError(0, "");
      co_return Fail(Error("closed"));
    }
    live_ = *s;
    co_return live_;
  }

  // On the strand: a stream of the live session; a session whose stream cannot open is
  // replaced once.
  netio::Task<Result<std::pair<std::shared_ptr<Session>, std::shared_ptr<quic::Stream>>>> OpenStream(Context ctx) {
    // If the first OpenStream fails because the connection ended, the second round gets a fresh
    // session from GetSession. A failure on a connection still open returns at once, since another
    // round would meet the same session; a second failure is final.
    for (int attempt = 0;; ++attempt) {
      auto s = co_await GetSession(ctx);
      if (!s) co_return Fail(s.error());
      auto stream = co_await (*s)->conn->OpenStream(true);
      if (stream) co_return std::pair(*s, *stream);
      if (attempt == 1 || !(*s)->Ended()) co_return Fail(stream.error());
    }
  }

  void CloseLive() {
    if (live_) (void)live_->conn->CloseWithError(0, "");
    live_.reset();
  }

 private:
  // Hands out a session after the server has accepted the hello, so callers can open streams
  // without checking for that. The close codes tell the cases apart: 1 for a failed exchange, 2
  // for a refusal, 0 for an ordinary end.
  netio::Task<Result<std::shared_ptr<Session>>> Connect(Context ctx) {
    auto dialed = co_await config.dial_quic(ctx, config.server, packet_dialer);
    if (!dialed) co_return Fail(dialed.error());
    auto conn = dialed->conn;
    auto protocolError = [&](Error e) -> Result<std::shared_ptr<Session>> {
      (void)conn->CloseWithError(1, "protocol error");
      return Fail(std::move(e));
    };
    auto control = co_await conn->OpenStream(true);
    if (!control) co_return protocolError(control.error());
    auto hello = EncodeClientHello({config.send_bps, config.recv_bps, config.auth});
    if (!hello) co_return protocolError(hello.error());
    auto answer = co_await WriteThenRead<ServerHello>(ctx, *control, *hello, &ParseServerHello);
    if (!answer) co_return protocolError(answer.error());
    if (!answer->value.ok) {
      (void)conn->CloseWithError(2, "auth error");
      co_return Fail(Errorf("auth error: {}", answer->value.message));
    }
    // A zero rate leaves the connection's own congestion controller in place.
    if (answer->value.recv_bps > 0) {
      conn->SetCongestionController(quic::congestion::NewBrutalSender(static_cast<int64_t>(answer->value.recv_bps)));
    }
    auto s = std::make_shared<Session>(Session{conn, *control, {}, {}});
    // Spawned on the current executor, the strand, so the loop shares udp_sessions with dials and
    // closes without a lock; it holds the session until the connection ends.
    asio::co_spawn(co_await asio::this_coro::executor, ReceiveDatagrams(s), asio::detached);
    co_return s;
  }

  // Drops rather than waits: unreadable messages, unknown ids and full queues are skipped, as one
  // slow reader must not hold up the other sessions. With 1024 messages queued, the next one is
  // lost and the queued ones stay.
  static netio::Task<void> ReceiveDatagrams(std::shared_ptr<Session> s) {
    for (;;) {
      auto d = co_await s->conn->ReceiveDatagram();
      if (!d) break;
      auto m = Unpack(*d);
      if (!m) continue;
      auto whole = s->defragger.Feed(std::move(*m));
      if (!whole) continue;
      auto it = s->udp_sessions.find(whole->session_id);
      if (it == s->udp_sessions.end() || it->second->queue.size() >= kUDPQueueSize) continue;
      // A reassembled message brings its own bytes, a single-datagram one points into d. Since
      // data is made to view owned, the move into the queue must leave owned's buffer where it is.
      if (whole->owned.empty()) {
        // A view into the datagram, which ends here.
        whole->owned.assign(whole->data.begin(), whole->data.end());
        whole->data = whole->owned;
      }
      it->second->queue.push_back(std::move(*whole));
      it->second->waiters.NotifyAll();
    }
    // The connection is gone: readers are woken to find Ended() set, or they would go on waiting.
    for (auto& [id, st] : s->udp_sessions) st->waiters.NotifyAll();
  }

  std::shared_ptr<Session> live_;
  bool connecting_ = false;
  quic::Waiters waiters_;
};

namespace {

std::optional<netio::Addr> AddrOf(const std::string& host, uint16_t port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return netio::Addr::FromIP("udp", ip, port);
  return netio::Addr::FromFqdn("udp", host, port);
}

// A UDP session: datagrams on the connection, the session's stream held until the server ends it.
class UdpConn final : public netio::PacketConn {
 public:
  UdpConn(asio::any_io_executor strand, std::shared_ptr<Session> s, std::shared_ptr<quic::Stream> stream, uint32_t id,
          std::shared_ptr<UdpState> st)
      : strand_(std::move(strand)),
        s_(std::move(s)),
        stream_(std::move(stream)),
        id_(id),
        st_(std::move(st)),
        local_(s_->conn->LocalAddr()) {}
  // Close goes first because it copies the pointers that the second post moves away. That post
  // lets the conn's references go on the strand, where session and stream are used.
  ~UdpConn() override {
    (void)Close();
    asio::post(strand_, [s = std::move(s_), stream = std::move(stream_), st = std::move(st_)] {});
  }

  // The spawned coroutine gets its own references to session and state, so these outlast a conn
  // dropped meanwhile; p must stay valid until the read completes.
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    co_return co_await asio::co_spawn(strand_, ReadOnStrand(s_, st_, p), asio::use_awaitable);
  }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
    UDPMessage m;
    m.session_id = id_;
    m.host = to.Host();
    m.port = to.port;
    m.data = ByteView(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    co_return co_await asio::co_spawn(strand_, SendOnStrand(s_, st_, std::move(m)), asio::use_awaitable);
  }
  Result<void> Close() override {
    // The first call wins; Hold, the destructor and the user may all get here. The posted work
    // wakes pending reads, and with the id erased ReceiveDatagrams drops later datagrams for this
    // session.
    if (closed_.exchange(true)) return {};
    asio::post(strand_, [s = s_, st = st_, stream = stream_, id = id_] {
      st->closed = true;
      st->waiters.NotifyAll();
      s->udp_sessions.erase(id);
      stream->CancelRead(0);
      (void)stream->CloseWrite();
    });
    return {};
  }
  netio::Addr LocalAddr() const override { return local_; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }

 private:
  static netio::Task<Result<ReadResult>> ReadOnStrand(std::shared_ptr<Session> s, std::shared_ptr<UdpState> st,
                                                      std::span<std::byte> p) {
    auto ex = co_await asio::this_coro::executor;
    // The queue is checked before closed and Ended(), so messages that had arrived are still
    // handed out after the session ends.
    while (st->queue.empty()) {
      if (st->closed) co_return Fail(Error("closed"));
      if (auto e = s->Ended()) co_return Fail(*e);
      co_await st->waiters.Wait(ex);
    }
    UDPMessage m = std::move(st->queue.front());
    st->queue.pop_front();
    // One message per read: with 3000 bytes queued and room for 1500, the caller gets 1500 and the
    // rest is gone.
    const size_t n = std::min(p.size(), m.data.size());
    std::memcpy(p.data(), m.data.data(), n);
    co_return ReadResult{n, AddrOf(m.host, m.port).value_or(netio::Addr{})};
  }
  static netio::Task<Result<size_t>> SendOnStrand(std::shared_ptr<Session> s, std::shared_ptr<UdpState> st,
                                                  UDPMessage m) {
    if (st->closed) co_return Fail(Error("closed"));
    if (auto e = s->Ended()) co_return Fail(*e);
    const size_t n = m.data.size();
    const size_t max = s->conn->MaxDatagramPayload();
    // A message too big for one datagram needs an id that ties its fragments together: 1 plus 0 to
    // 65534 gives 1 to 65535, so 0 is never drawn.
    if (m.Size() > max) m.msg_id = static_cast<uint16_t>(1 + utils::RandomBelow(65535));
    auto frags = FragUDPMessage(m, max);
    if (!frags) co_return Fail(frags.error());
    for (const auto& f : *frags) {
      auto bytes = f.Pack();
      if (auto r = s->conn->SendDatagram(std::as_bytes(std::span(bytes))); !r) co_return Fail(r.error());
    }
    co_return n;
  }

  asio::any_io_executor strand_;
  std::shared_ptr<Session> s_;
  std::shared_ptr<quic::Stream> stream_;
  const uint32_t id_;
  std::shared_ptr<UdpState> st_;
  const netio::Addr local_;
  std::atomic<bool> closed_{false};
};

// The server ends a UDP session by ending its stream.
netio::Task<void> Hold(std::shared_ptr<quic::Stream> stream, std::weak_ptr<UdpConn> conn) {
  // Whatever arrives is discarded; just the end of the stream counts. The weak reference keeps
  // this loop from holding a UdpConn that its user has dropped.
  std::byte scratch[1024];
  while (co_await stream->Read(scratch)) {
  }
  if (auto c = conn.lock()) (void)c->Close();
}

// read_ahead holds bytes that came in behind the response; with fast open it and response stay at
// their defaults, as nothing has been read yet.
struct OpenedStream {
  std::shared_ptr<quic::Stream> stream;
  Bytes read_ahead;
  std::shared_ptr<Session> session;
  ServerResponse response;
};

// With fast open: the server's response is read before the first data.
class FastOpenConn final : public net::WrappedConn {
 public:
  using WrappedConn::WrappedConn;
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    if (!established_) {
      std::byte chunk[512];
      for (;;) {
        // An empty result means the response is incomplete, so more is read and parsing starts
        // again from the first byte of head_.
        auto parsed = ParseServerResponse(head_);
        if (!parsed) co_return Fail(parsed.error());
        if (*parsed) {
          established_ = true;
          if (!(*parsed)->value.ok) {
            (void)conn_->Close();
            co_return Fail(Errorf("connection rejected: {}", (*parsed)->value.message));
          }
          // Removes the response and keeps what followed: with 20 bytes read and 5 consumed, 15
          // bytes of data remain and are served before the stream is read again.
          head_.erase(head_.begin(), head_.begin() + static_cast<std::ptrdiff_t>((*parsed)->consumed));
          break;
        }
        auto n = co_await conn_->Read(chunk);
        if (!n) {
          (void)conn_->Close();
          co_return Fail(n.error());
        }
        head_.insert(head_.end(), reinterpret_cast<uint8_t*>(chunk), reinterpret_cast<uint8_t*>(chunk) + *n);
      }
    }
    if (!head_.empty()) {
      const size_t n = std::min(p.size(), head_.size());
      std::memcpy(p.data(), head_.data(), n);
      head_.erase(head_.begin(), head_.begin() + static_cast<std::ptrdiff_t>(n));
      co_return n;
    }
    co_return co_await conn_->Read(p);
  }
  // Does not wait for the response: the request went out in OpenFast, so data may follow it
  // straight away.
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return conn_->Write(p); }

 private:
  bool established_ = false;
  Bytes head_;  // the response as far as read, then the data that came with it
};

// Fast open: the stream with its request sent, nothing read.
netio::Task<Result<OpenedStream>> OpenFast(std::shared_ptr<ClientState> c, Context ctx, ClientRequest request) {
  auto opened = co_await c->OpenStream(ctx);
  if (!opened) co_return Fail(opened.error());
  auto [session, stream] = *opened;
  auto head = EncodeClientRequest(request);
  if (!head) co_return Fail(head.error());
  if (auto w = co_await stream->Write(std::as_bytes(std::span(*head))); !w) {
    stream->CancelRead(0);
    (void)stream->CloseWrite();
    co_return Fail(w.error());
  }
  co_return OpenedStream{stream, {}, session, {}};
}

// Sends the request and waits for the verdict. UDP dials come here even with fast open, because
// their session id arrives in the response. A refusal closes this stream and leaves the connection
// to the others.
netio::Task<Result<OpenedStream>> OpenRequest(std::shared_ptr<ClientState> c, Context ctx, ClientRequest request) {
  auto opened = co_await c->OpenStream(ctx);
  if (!opened) co_return Fail(opened.error());
  auto [session, stream] = *opened;
  auto head = EncodeClientRequest(request);
  if (!head) co_return Fail(head.error());
  auto answer = co_await WriteThenRead<ServerResponse>(ctx, stream, *head, &ParseServerResponse);
  auto closeStream = [&] {
    stream->CancelRead(0);
    (void)stream->CloseWrite();
  };
  if (!answer) {
    closeStream();
    co_return Fail(answer.error());
  }
  if (!answer->value.ok) {
    closeStream();
    co_return Fail(Errorf("connection rejected: {}", answer->value.message));
  }
  co_return OpenedStream{stream, std::move(answer->rest), session, std::move(answer->value)};
}

}  // namespace

Client::Client(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
// Dropping the last reference to a Client ends its connection, including streams still in use.
Client::~Client() { (void)Close(); }

Result<std::shared_ptr<Client>> Client::New(ClientConfig config) {
  if (!config.dial_quic || !config.packet_dialer) return Fail(Error("hysteria: no QUIC dial function"));
  if (auto r = CheckProtocol(config.protocol); !r) return Fail(r.error());
  if (config.hop_interval.count() <= 0) config.hop_interval = std::chrono::seconds(10);
  return std::make_shared<Client>(std::make_shared<ClientState>(std::move(config)));
}

netio::Task<Result<netio::ConnPtr>> Client::DialTCP(Context ctx, std::string host, uint16_t port) {
  auto strand = state_->strand.Get(co_await asio::this_coro::executor);
  const bool fast = state_->config.fast_open;
  ClientRequest request{false, std::move(host), port};
  auto opened = co_await asio::co_spawn(strand,
                                        fast ? OpenFast(state_, std::move(ctx), std::move(request))
                                             : OpenRequest(state_, std::move(ctx), std::move(request)),
                                        asio::use_awaitable);
  if (!opened) co_return Fail(opened.error());
  // The connection belongs to the strand, so its addresses are fetched there and not from the
  // caller's executor.
  auto local = co_await asio::co_spawn(
      strand,
      [](std::shared_ptr<Session> s) -> netio::Task<std::pair<netio::Addr, netio::Addr>> {
        co_return std::pair(s->conn->LocalAddr(), s->conn->RemoteAddr());
      }(opened->session),
      asio::use_awaitable);
  auto conn = hysteria2::NewStreamConn(strand, std::move(opened->stream), std::move(local.first),
                                       std::move(local.second), std::move(opened->read_ahead));
  if (fast) co_return netio::ConnPtr(std::make_shared<FastOpenConn>(std::move(conn)));
  co_return conn;
}

netio::Task<Result<netio::PacketConnPtr>> Client::DialUDP(Context ctx) {
  auto strand = state_->strand.Get(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand,
      [](std::shared_ptr<ClientState> c, Context ctx) -> netio::Task<Result<netio::PacketConnPtr>> {
        auto opened = co_await OpenRequest(c, std::move(ctx), {true, "", 0});
        if (!opened) co_return Fail(opened.error());
        auto st = std::make_shared<UdpState>();
        const uint32_t id = opened->response.udp_session_id;
        // Registered before the caller gets the conn, so replies are queued from the first send
        // on; datagrams with an unregistered id are dropped.
        opened->session->udp_sessions[id] = st;
        auto conn =
            std::make_shared<UdpConn>(co_await asio::this_coro::executor, opened->session, opened->stream, id, st);
        asio::co_spawn(co_await asio::this_coro::executor, Hold(opened->stream, conn), asio::detached);
        co_return netio::PacketConnPtr(conn);
      }(state_, std::move(ctx)),
      asio::use_awaitable);
}

Result<void> Client::Close() {
  // The flag is set before the close is posted: a Connect still running is caught by GetSession's
  // second check, while CloseLive deals with an established session. The lambda holds the state,
  // which lets the destructor call this.
  if (state_->closed.exchange(true)) return {};
  if (auto strand = state_->strand.IfAny()) asio::post(*strand, [st = state_] { st->CloseLive(); });
  return {};
}

}  // namespace zelk::hysteria
