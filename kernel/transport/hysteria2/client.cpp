/*
 * Carries TCP streams and UDP sessions to a server over one authenticated QUIC connection. A dial
 * moves to the client's strand, where GetSession returns the live session or has Connect make one:
 * dial, authenticate over HTTP/3, set the congestion control, start the datagram loop. OpenTCP
 * then opens a stream and waits for the server's answer; OpenUDP registers a queue that the
 * datagram loop fills and UdpConn reads. The session, its UDP map and the queues are used on that
 * strand instead of under a lock, so work coming from elsewhere has to be posted or spawned there.
 */
#include "kernel/transport/hysteria2/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "kernel/common/runtime/lazy_strand.h"
#include "kernel/common/utils/random.h"
#include "kernel/transport/hysteria2/protocol.h"
#include "kernel/transport/hysteria2/realm_client.h"
#include "kernel/transport/hysteria2/stream_conn.h"
#include "kernel/transport/quic/congestion/brutal.h"
#include "kernel/transport/quic/core.h"
#include "kernel/transport/quic/http3/client.h"

namespace zelk::hysteria2 {

namespace asio = boost::asio;

Error ErrAuthFailed(int status) { return Errorf("hysteria2: authentication failed, status code: {}", status); }

namespace {

constexpr size_t kMaxQueuedPackets = 128;

// The packet dialer under QUIC: the socket of each attempt gets port hopping, then
// obfuscation, as configured.
class WrappingDialer final : public api::Dialer {
 public:
  WrappingDialer(std::shared_ptr<api::Dialer> inner, std::optional<HopOptions> hop, std::optional<ObfsOptions> obfs)
      : inner_(std::move(inner)), hop_(std::move(hop)), obfs_(std::move(obfs)) {}
  netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    return inner_->DialContext(std::move(ctx), std::move(network), std::move(address));
  }
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                         api::AddrPort to) override {
    auto pc = co_await inner_->ListenPacket(std::move(ctx), std::move(network), std::move(address), to);
    if (!pc) co_return Fail(pc.error());
    netio::PacketConnPtr out = *pc;
    if (hop_ && to.Addr) out = NewHopPacketConn(std::move(out), netio::Addr::FromIP("udp", *to.Addr, to.Port), *hop_);
    if (obfs_) out = NewObfsPacketConn(std::move(out), *obfs_);
    co_return out;
  }

 private:
  std::shared_ptr<api::Dialer> inner_;
  std::optional<HopOptions> hop_;
  std::optional<ObfsOptions> obfs_;
};

// The packet dialer of a connection to a realm's server: its one socket is the one the
// punch went through, handed over once (obfuscation put over it as configured).
class PunchedSocketDialer final : public api::Dialer {
 public:
  PunchedSocketDialer(netio::PacketConnPtr socket, std::optional<ObfsOptions> obfs)
      : socket_(std::move(socket)), obfs_(std::move(obfs)) {}
  netio::Task<Result<netio::ConnPtr>> DialContext(Context, std::string, std::string) override {
    co_return Fail(Error("hysteria2: a realm connection opens no stream socket"));
  }
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context, std::string, std::string, api::AddrPort) override {
    if (!socket_) co_return Fail(Error("hysteria2: the punched socket is taken"));
    // The move leaves socket_ null, so a second call fails above and two connections can't share
    // the socket.
    netio::PacketConnPtr out = std::move(socket_);
    if (obfs_) out = NewObfsPacketConn(std::move(out), *obfs_);
    co_return out;
  }

 private:
  netio::PacketConnPtr socket_;
  std::optional<ObfsOptions> obfs_;
};

// A UDP session's state, on the connection's strand.
struct UdpState {
  // Holds whole messages only; fragments stay in the defragger until Feed returns a complete one.
  std::deque<UDPMessage> queue;
  Defragger defragger;
  quic::Waiters waiters;
  bool closed = false;
};

// A connection and the UDP sessions on it, by id. Each UdpConn and the receive loop share
// ownership, so a session can outlive its place in live_ after a newer one has replaced it.
struct Session {
  std::shared_ptr<quic::Connection> conn;
  std::shared_ptr<quic::http3::Client> h3;
  bool udp = false;
  std::map<uint32_t, std::shared_ptr<UdpState>> udp_sessions;
  std::optional<Error> Ended() const { return conn->CloseReason(); }
};

// Tries an IP address with port first, then a host name with port. The port must be digits to the
// end and fit 16 bits: "host:443" gives 443, while "host:70000" and "host:44x" give nullopt.
std::optional<netio::Addr> ParseReplyAddress(const std::string& text) {
  if (auto a = netio::ParseAddrPort("udp", text)) return a;
  auto hp = netio::SplitHostPort(text);
  if (!hp) return std::nullopt;
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  if (ec != std::errc() || end != hp->second.data() + hp->second.size()) return std::nullopt;
  return netio::Addr::FromFqdn("udp", hp->first, port);
}

}  // namespace

// Shared by the Client and the coroutines of its dials, so a dial in progress keeps it alive after
// the Client is gone. The private members have no lock and belong to the strand.
class ClientState : public std::enable_shared_from_this<ClientState> {
 public:
  explicit ClientState(ClientConfig c) : config(std::move(c)) {
    packet_dialer = std::make_shared<WrappingDialer>(config.packet_dialer, config.hop, config.obfs);
  }

  ClientConfig config;
  std::shared_ptr<api::Dialer> packet_dialer;
  // Atomic because Client::Close sets it from the caller's thread while dials read it on the
  // strand.
  std::atomic<bool> closed{false};
  std::atomic<uint32_t> next_session_id{1};

  LazyStrand strand;

  // On the strand: the live session, connecting when there is none. Dials that arrive while
  // a connection is being made, or within kFailureHold after it failed, share its outcome,
  // its failure included, so a dead server costs one handshake for all of them.
  netio::Task<Result<std::shared_ptr<Session>>> GetSession(Context ctx) {
    if (connecting_) {
      // The count tells the awaited outcome from an older one: a waiter that saw 4 and now finds 5
      // with no live session returns the stored error instead of dialing again. Otherwise it goes
      // on to the checks below.
      const uint64_t attempt = attempts_;
      while (connecting_) co_await waiters_.Wait(co_await asio::this_coro::executor);
      if (attempts_ != attempt && !live_ && last_error_) co_return Fail(*last_error_);
    }
    if (closed) co_return Fail(Error("hysteria2: client closed"));
    // An ended session stays in live_ until it is replaced or the client closes, so each dial has
    // to ask whether it still runs.
    if (live_ && !live_->Ended()) co_return live_;
    if (last_error_ && std::chrono::steady_clock::now() - last_failure_ < kFailureHold) co_return Fail(*last_error_);
    // Nothing suspends between the last test of connecting_ and this line, so two dials on the
    // strand can't both start a connection.
    connecting_ = true;
    auto s = co_await Connect(std::move(ctx));
    ++attempts_;
    connecting_ = false;
    waiters_.NotifyAll();
    if (!s) {
      last_error_ = s.error();
      last_failure_ = std::chrono::steady_clock::now();
      co_return Fail(s.error());
    }
    last_error_.reset();
    // Close may have come during the handshake, when live_ did not hold this connection yet, so it
    // is ended here instead of being stored.
    if (closed) {
      (void)(*s)->conn->CloseWithError(0, "client closed");
      co_return Fail(Error("hysteria2: client closed"));
    }
    live_ = *s;
    co_return live_;
  }

  // On the strand.
  void CloseLive(std::string reason) {
    if (live_) (void)live_->conn->CloseWithError(0, std::move(reason));
    live_.reset();
  }

 private:
  netio::Task<Result<tuic::common::DialedQuic>> DialServer(Context ctx) {
    if (!config.realm) co_return co_await config.dial_quic(ctx, config.server, packet_dialer);
    auto reached = co_await ReachRealmServer(ctx, *config.realm, config.packet_dialer);
    if (!reached) co_return Fail(reached.error());
    auto dialer = std::make_shared<PunchedSocketDialer>(reached->socket, config.obfs);
    auto dialed = co_await config.dial_quic(ctx, reached->server.String(), dialer);
    // The dialer was given a copy of the pointer, so reached still holds the socket and can close
    // it when the dial fails.
    if (!dialed) (void)reached->socket->Close();
    co_return dialed;
  }

  // Turns a new QUIC connection into a session. Failures after the dial go through fail, which
  // closes the connection, so no half-authenticated one is left open.
  netio::Task<Result<std::shared_ptr<Session>>> Connect(Context ctx) {
    auto dialed = co_await DialServer(ctx);
    if (!dialed) co_return Fail(dialed.error());
    auto conn = dialed->conn;
    auto fail = [&](Error e) -> Result<std::shared_ptr<Session>> {
      (void)conn->CloseWithError(0, "");
      return Fail(std::move(e));
    };
    // The context's end aborts the authentication too.
    auto stop = ctx.AfterFunc([weak = std::weak_ptr(conn), ex = co_await asio::this_coro::executor] {
      asio::post(ex, [weak] {
        if (auto c = weak.lock()) (void)c->CloseWithError(0, "context ended");
      });
    });
    auto h3 = co_await quic::http3::Client::New(conn);
    if (!h3) {
      stop();
      co_return fail(h3.error());
    }
    quic::http3::Request req{
        .method = std::string(kAuthMethod),
        .authority = std::string(kAuthAuthority),
        .path = std::string(kAuthPath),
        .headers = AuthRequestFields({config.auth, config.down_bps}, PaddingText(kAuthRequestPadding))};
    auto rs = co_await (*h3)->OpenRequest(std::move(req));
    Result<quic::http3::Response> resp = Fail(Error("hysteria2: no answer"));
    if (rs) {
      (void)(*rs)->CloseWrite();
      resp = co_await (*rs)->ReadResponse();
    }
    // The context covers the authentication only. Left armed, the end of one dial's context would
    // close a connection that other dials share.
    stop();
    if (!rs) co_return fail(rs.error());
    // When the context has ended, the read probably failed because of the close posted above, so
    // the context's error is the one reported.
    if (!resp) co_return fail(ctx.Err() ? *ctx.Err() : resp.error());
    (*rs)->Cancel(quic::http3::error::kNoError);  // a body, if any, is not needed
    if (resp->status != kStatusAuthOK) co_return fail(ErrAuthFailed(resp->status));
    auto info = ParseAuthResponse(resp->headers);
    if (!info) co_return fail(info.error());
    // With up_bps at 1000000, a server rate of 0 gives 1000000, a rate of 400000 gives 400000, and
    // "auto" gives 0. An up_bps of 0 also comes out as 0 and leaves the choice to use_bbr.
    const uint64_t rate = info->rx_auto ? 0 : info->rx == 0 ? config.up_bps : std::min(config.up_bps, info->rx);
    if (rate > 0) {
      conn->SetCongestionController(quic::congestion::NewBrutalSender(static_cast<int64_t>(rate)));
    } else if (config.use_bbr) {
      config.use_bbr(*conn);
    }
    auto s = std::make_shared<Session>(Session{conn, *h3, info->udp, {}});
    // The loop runs detached and owns a reference to the session, which therefore lives at least
    // until the connection ends.
    asio::co_spawn(co_await asio::this_coro::executor, ReceiveDatagrams(s), asio::detached);
    co_return s;
  }

  static netio::Task<void> ReceiveDatagrams(std::shared_ptr<Session> s) {
    for (;;) {
      auto d = co_await s->conn->ReceiveDatagram();
      if (!d) break;
      auto m = ParseUDPMessage(*d);
      // A message that does not parse, or whose session is unknown or closed, is dropped without
      // ending the loop, which serves the other sessions too.
      if (!m) continue;
      auto it = s->udp_sessions.find(m->session_id);
      if (it == s->udp_sessions.end()) continue;
      // No suspension follows until the loop comes round again, so Close can't erase the entry
      // while this reference is in use.
      auto& st = *it->second;
      auto whole = st.defragger.Feed(std::move(*m));
      if (!whole) continue;
      // A slow reader loses its oldest message instead of holding up the loop: with 128 waiting,
      // the 129th pushes out the first.
      if (st.queue.size() >= kMaxQueuedPackets) st.queue.pop_front();
      st.queue.push_back(std::move(*whole));
      st.waiters.NotifyAll();
    }
    // The connection ended: every session's reader learns it.
    for (auto& [id, st] : s->udp_sessions) st->waiters.NotifyAll();
  }

  std::shared_ptr<Session> live_;
  bool connecting_ = false;
  // Counts finished attempts, failed or not, for the waiters in GetSession to compare.
  uint64_t attempts_ = 0;
  // Empty until a failure and again after a success; last_failure_ has meaning only while this is
  // set.
  std::optional<Error> last_error_;
  std::chrono::steady_clock::time_point last_failure_;
  quic::Waiters waiters_;
};

namespace {

// A UDP session over the connection's datagrams.
class UdpConn final : public netio::PacketConn {
 public:
  UdpConn(asio::any_io_executor strand, std::shared_ptr<Session> s, uint32_t id, std::shared_ptr<UdpState> st,
          size_t mtu)
      : strand_(std::move(strand)),
        s_(std::move(s)),
        id_(id),
        st_(std::move(st)),
        mtu_(mtu),
        local_(s_->conn->LocalAddr()) {}
  ~UdpConn() override {
    (void)Close();
    // The references are let go on the strand, since the last one may take the session and its
    // connection with it. Close has to come first because it copies both pointers.
    asio::post(strand_, [s = std::move(s_), st = std::move(st_)] {});
  }

  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    // The coroutine gets its own references, so the state outlives this object while a read waits.
    // The memory behind p remains the caller's and must last until the read returns.
    co_return co_await asio::co_spawn(strand_, ReadOnStrand(s_, st_, p), asio::use_awaitable);
  }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
    UDPMessage m;
    m.session_id = id_;
    // The cast keeps the low 16 bits, so the id after 65535 is 0.
    m.packet_id = static_cast<uint16_t>(packet_id_.fetch_add(1, std::memory_order_relaxed));
    m.address = to.String();
    m.payload.assign(reinterpret_cast<const uint8_t*>(p.data()), reinterpret_cast<const uint8_t*>(p.data()) + p.size());
    auto frags = FragmentUDPMessage(m, mtu_);
    co_return co_await asio::co_spawn(strand_, SendOnStrand(s_, st_, std::move(frags), p.size()), asio::use_awaitable);
  }
  Result<void> Close() override {
    if (closed_.exchange(true)) return {};
    // Captures copies and not this: the destructor calls Close as well, and the object may be gone
    // when the handler runs. closed is set before the wake-up so that a waiting reader finds it
    // and returns.
    asio::post(strand_, [s = s_, st = st_, id = id_] {
      st->closed = true;
      st->waiters.NotifyAll();
      s->udp_sessions.erase(id);
    });
    return {};
  }
  // Taken on the strand when the session was made: callers on other strands must not reach
  // into the connection.
  netio::Addr LocalAddr() const override { return local_; }
  // Deadlines have no effect here: a waiting read ends with a message, with Close or with the
  // connection.
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }

 private:
  static netio::Task<Result<ReadResult>> ReadOnStrand(std::shared_ptr<Session> s, std::shared_ptr<UdpState> st,
                                                      std::span<std::byte> p) {
    auto ex = co_await asio::this_coro::executor;
    // The queue is looked at before the end conditions, so messages that had already arrived are
    // still delivered after a close. The test repeats after each wake-up because another reader
    // may have taken the message.
    while (st->queue.empty()) {
      if (st->closed) co_return Fail(ErrNetClosing());
      if (auto e = s->Ended()) co_return Fail(*e);
      co_await st->waiters.Wait(ex);
    }
    UDPMessage m = std::move(st->queue.front());
    st->queue.pop_front();
    auto from = ParseReplyAddress(m.address);
    // A short buffer truncates: of a 1000-byte payload, a 600-byte buffer gets the first 600 and
    // the rest is lost.
    const size_t n = std::min(p.size(), m.payload.size());
    std::memcpy(p.data(), m.payload.data(), n);
    // A source address that can't be parsed becomes an empty Addr; the payload is delivered all
    // the same.
    co_return ReadResult{n, from.value_or(netio::Addr{})};
  }
  static netio::Task<Result<size_t>> SendOnStrand(std::shared_ptr<Session> s, std::shared_ptr<UdpState> st,
                                                  std::vector<UDPMessage> frags, size_t n) {
    if (st->closed) co_return Fail(ErrNetClosing());
    if (auto e = s->Ended()) co_return Fail(*e);
    for (const auto& f : frags) {
      auto bytes = EncodeUDPMessage(f);
      // An unreliable relay: a datagram the path cannot take is lost like any other.
      (void)s->conn->SendDatagram(std::as_bytes(std::span(bytes)));
    }
    co_return n;
  }

  asio::any_io_executor strand_;
  std::shared_ptr<Session> s_;
  const uint32_t id_;
  std::shared_ptr<UdpState> st_;
  const size_t mtu_;
  const netio::Addr local_;
  std::atomic<uint32_t> packet_id_{0};
  std::atomic<bool> closed_{false};
};

struct OpenedStream {
  std::shared_ptr<quic::Stream> stream;
  // Stream data that arrived together with the server's answer; it must be read before anything
  // further from the stream.
  std::vector<uint8_t> read_ahead;
  netio::Addr local, remote;
};

netio::Task<Result<OpenedStream>> OpenTCP(std::shared_ptr<ClientState> c, Context ctx, std::string address) {
  auto s = co_await c->GetSession(ctx);
  if (!s) co_return Fail(s.error());
  auto session = *s;
  auto stream = co_await session->conn->OpenStream(true);
  if (!stream) co_return Fail(stream.error());
  auto head = EncodeTCPRequest(
      address, kTCPRequestPadding.min + utils::RandomBelow(kTCPRequestPadding.max - kTCPRequestPadding.min));
  auto st = *stream;
  // The context's end cancels this stream only, because the connection under it belongs to other
  // dials too.
  auto stop = ctx.AfterFunc([weak = std::weak_ptr(st), ex = co_await asio::this_coro::executor] {
    asio::post(ex, [weak] {
      if (auto x = weak.lock()) {
        x->CancelRead(0);
        x->CancelWrite(0);
      }
    });
  });
  // Disarms the context callback, drops both directions of the stream, and prefers the context's
  // error, since its cancellation may be what made the stream fail.
  auto finish = [&](Error e) -> Result<OpenedStream> {
    stop();
    st->CancelRead(0);
    st->CancelWrite(0);
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(std::move(e));
  };
  if (auto w = co_await st->Write(std::as_bytes(std::span(head))); !w) co_return finish(w.error());
  std::vector<uint8_t> buf;
  std::byte chunk[4096];
  for (;;) {
    // The whole buffer is parsed again after each read; an empty result means that more bytes are
    // needed, an error that the answer is malformed.
    auto parsed = ParseTCPResponse(buf);
    if (!parsed) co_return finish(parsed.error());
    if (*parsed) {
      // The answer is complete, so the context of the dial no longer governs the stream, which may
      // live on after it.
      stop();
      if (!(*parsed)->value.ok) {
        st->CancelRead(0);
        st->CancelWrite(0);
        co_return Fail(Error("hysteria2: the server refused the connection: " + (*parsed)->value.message));
      }
      // If 50 bytes came in and the answer took 20, the 30 left over are handed on as read_ahead.
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>((*parsed)->consumed));
      co_return OpenedStream{st, std::move(buf), session->conn->LocalAddr(), session->conn->RemoteAddr()};
    }
    auto n = co_await st->Read(chunk);
    if (!n)
      co_return finish(n.error().Is(ErrorKind::kEof) ? Error("hysteria2: the stream ended before its answer")
                                                     : n.error());
    auto* b = reinterpret_cast<const uint8_t*>(chunk);
    buf.insert(buf.end(), b, b + *n);
  }
}

netio::Task<Result<netio::PacketConnPtr>> OpenUDP(std::shared_ptr<ClientState> c, Context ctx) {
  auto s = co_await c->GetSession(ctx);
  if (!s) co_return Fail(s.error());
  if (!(*s)->udp) co_return Fail(Error("hysteria2: the server does not relay UDP"));
  const uint32_t id = c->next_session_id.fetch_add(1);
  auto st = std::make_shared<UdpState>();
  (*s)->udp_sessions[id] = st;
  // This coroutine runs on the client's strand, so its executor is what UdpConn needs to send its
  // work back there.
  co_return std::make_shared<UdpConn>(co_await asio::this_coro::executor, *s, id, st, c->config.udp_mtu);
}

}  // namespace

Client::Client(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
Client::~Client() { (void)Close("client closed"); }

// Checks the configuration without touching the network; the first dial makes the connection.
Result<std::shared_ptr<Client>> Client::New(ClientConfig config) {
  if (!config.dial_quic || !config.packet_dialer) return Fail(Error("hysteria2: no QUIC dial function"));
  if (config.realm && config.hop) return Fail(Error("realm and port hopping are mutually exclusive"));
  if (config.udp_mtu == 0) config.udp_mtu = kDefaultUDPMTU;
  return std::make_shared<Client>(std::make_shared<ClientState>(std::move(config)));
}

netio::Task<Result<netio::ConnPtr>> Client::DialTCP(Context ctx, std::string address) {
  auto strand = state_->strand.Get(co_await asio::this_coro::executor);
  auto opened =
      co_await asio::co_spawn(strand, OpenTCP(state_, std::move(ctx), std::move(address)), asio::use_awaitable);
  if (!opened) co_return Fail(opened.error());
  // The connection is given the strand along with the stream, because the stream lives there while
  // its user may run elsewhere.
  co_return NewStreamConn(strand, std::move(opened->stream), std::move(opened->local), std::move(opened->remote),
                          std::move(opened->read_ahead));
}

netio::Task<Result<netio::PacketConnPtr>> Client::ListenUDP(Context ctx) {
  auto strand = state_->strand.Get(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, OpenUDP(state_, std::move(ctx)), asio::use_awaitable);
}

Result<void> Client::Close(std::string reason) {
  // Only the first call acts, so the destructor's own call does not replace the reason of an
  // earlier Close.
  if (state_->closed.exchange(true)) return {};
  // The strand is first requested by a dial, so without one there is no connection to end, and the
  // closed flag alone makes later dials fail. The handler holds the state because the Client may
  // be destroyed before it runs.
  if (auto strand = state_->strand.IfAny()) {
    asio::post(*strand, [st = state_, reason = std::move(reason)]() mutable { st->CloseLive(std::move(reason)); });
  }
  return {};
}

}  // namespace zelk::hysteria2
