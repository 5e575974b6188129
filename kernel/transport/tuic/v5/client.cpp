#include "kernel/transport/tuic/v5/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/buffered.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/utils/random.h"
#include "kernel/log/log.h"
#include "kernel/transport/tuic/types/on_strand.h"
#include "kernel/transport/tuic/v5/packet_conn.h"
#include "kernel/transport/tuic/v5/stream_read.h"
#include "kernel/transport/tuic/v5/token.h"

namespace zelk::tuic::v5 {

namespace asio = boost::asio;
using types::QuicLive;

struct Client::Receivers {
  // Authenticate on a unidirectional stream of its own, the token from this connection's
  // exporter.
  static netio::Task<void> SendAuthentication(std::weak_ptr<Client> weak, QuicLive live,
                                              std::shared_ptr<const ClientOption> option) {
    Result<void> r;
    if (auto token = GenToken(*live.conn, option->Uuid, option->Password); !token) {
      r = Fail(token.error());
    } else {
      Authenticate a{.UUID = option->Uuid, .TOKEN = *token};
      std::vector<std::byte> bytes;
      bytes.reserve(Authenticate::BytesLen);
      a.WriteTo(bytes);
      auto s = co_await live.conn->OpenStream(false);
      if (!s) {
        r = Fail(s.error());
      } else {
        r = co_await (*s)->Write(bytes);
        (void)(*s)->CloseWrite();
      }
    }
    if (auto c = weak.lock()) c->DeferQuicConn(live, r ? std::nullopt : std::optional(r.error()));
  }

  // The server's datagrams: packets of the associations (in datagram mode), heartbeats.
  static netio::Task<void> HandleMessages(std::weak_ptr<Client> weak, QuicLive live, bool deliver) {
    for (;;) {
      auto d = co_await live.conn->ReceiveDatagram();
      auto c = weak.lock();
      if (!c) co_return;
      if (!d) {
        c->DeferQuicConn(live, d.error());
        co_return;
      }
      ByteReader r(std::as_bytes(std::span(*d)));
      auto head = ReadCommandHead(r);
      if (!head || head->TYPE != CommandType::Packet) continue;  // heartbeats and the rest: nothing to do
      auto p = ReadPacketWithHead(*head, r);
      if (!p || !deliver) continue;
      if (auto in = c->FindInput(p->ASSOC_ID)) in->Push(std::move(*p));
    }
  }

  // The server's unidirectional streams (stream mode): one Packet each.
  static netio::Task<void> HandleUniStreams(std::weak_ptr<Client> weak, QuicLive live) {
    for (;;) {
      auto s = co_await live.conn->AcceptStream(false);
      auto c = weak.lock();
      if (!c) co_return;
      if (!s) {
        c->DeferQuicConn(live, s.error());
        co_return;
      }
      types::Detach(live.strand, HandleUniStream(weak, live, std::move(*s)));
    }
  }

  static netio::Task<void> HandleUniStream(std::weak_ptr<Client> weak, QuicLive live, std::shared_ptr<quic::Stream> s) {
    auto conn = types::NewQuicStreamConn(live, s);
    net::BufferedReader reader(conn);
    auto head = co_await ReadCommandHead(reader);
    Result<Packet> p = Fail(ErrEOF());
    if (head && head->TYPE == CommandType::Packet) p = co_await ReadPacketWithHead(*head, reader);
    (void)conn->Close();
    auto c = weak.lock();
    if (!c || !head || head->TYPE != CommandType::Packet) co_return;
    if (!p) {
      c->DeferQuicConn(live, p.error());
      co_return;
    }
    if (auto in = c->FindInput(p->ASSOC_ID)) in->Push(std::move(*p));
  }
};

std::shared_ptr<Client> Client::New(std::shared_ptr<const ClientOption> option, bool udp, types::DialFunc dial) {
  auto c = std::make_shared<Client>(std::move(option), udp, std::move(dial));
  log::Debugln("New TuicV5 Client at {}", static_cast<const void*>(c.get()));
  return c;
}

Client::Client(std::shared_ptr<const ClientOption> option, bool udp, types::DialFunc dial)
    : option_(std::move(option)), udp_(udp), dial_(std::move(dial)) {
  SetLastVisited(std::chrono::steady_clock::now());
}

Client::~Client() {
  log::Debugln("Close TuicV5 Client at {}", static_cast<const void*>(this));
  ForceClose(std::nullopt, types::kClientClosed);
}

std::chrono::steady_clock::time_point Client::LastVisited() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_visited_.load()));
}

void Client::SetLastVisited(std::chrono::steady_clock::time_point t) {
  last_visited_.store(t.time_since_epoch().count());
}

netio::Task<Result<QuicLive>> Client::GetQuicConn(Context ctx) {
  {
    std::lock_guard lock(mu_);
    if (live_) co_return *live_;
  }
  // Callers that come while a dial runs share its outcome, a failure too: a dead server costs
  // one handshake time-out for all of them, not one each in turn.
  auto [live, err, shared] = co_await dialing_.Do("", [this, ctx]() { return DialNew(ctx); });
  if (err) co_return Fail(*err);
  co_return live;
}

netio::Task<Result<QuicLive>> Client::DialNew(Context ctx) {
  {
    std::lock_guard lock(mu_);
    if (live_) co_return *live_;
  }
  auto strand = NewStrandOf(co_await asio::this_coro::executor);
  auto conn = co_await types::OnStrand(strand, dial_(ctx));
  if (!conn) co_return Fail(conn.error());
  QuicLive live{*conn, strand};
  std::weak_ptr<Client> weak = weak_from_this();
  types::Detach(strand, Receivers::SendAuthentication(weak, live, option_));
  if (udp_ && option_->UdpRelayMode == types::UdpRelayMode::Stream) {
    types::Detach(strand, Receivers::HandleUniStreams(weak, live));
  }
  types::Detach(strand, Receivers::HandleMessages(weak, live, udp_ && option_->UdpRelayMode == types::UdpRelayMode::Datagram));
  std::lock_guard lock(mu_);
  live_ = live;
  open_streams_.store(0);
  co_return live;
}

Result<void> Client::TakeStream() {
  if (open_streams_.fetch_add(1) + 1 >= option_->MaxOpenStreams) {
    open_streams_.fetch_sub(1);
    return Fail(types::ErrTooManyOpenStreams());
  }
  return {};
}

void Client::ReleaseLater(QuicLive live) {
  auto strand = live.strand;
  // The timer does not keep the client: once its last holder let go, its connection is gone.
  types::Detach(strand, [](std::weak_ptr<Client> weak, QuicLive live) -> netio::Task<void> {
    asio::steady_timer t(live.strand, kReleaseDelay);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    auto self = weak.lock();
    if (!self) co_return;
    if (self->open_streams_.fetch_sub(1) - 1 == 0 && self->closed_.load()) {
      self->ForceClose(live, types::kClientClosed);
    }
  }(weak_from_this(), std::move(live)));
}

void Client::DeferQuicConn(const QuicLive& live, const std::optional<Error>& err) {
  if (!err) return;
  // A network error: the connection ended (idle time-out, the peer's close, a reset path) or
  // an operation timed out. Others (a bad address, a refused size) leave it in place.
  asio::post(live.strand, [weak = weak_from_this(), live, err = *err] {
    if (!live.conn->CloseReason() && !err.IsTimeout()) return;
    if (auto c = weak.lock()) c->ForceClose(live, err.Message());
  });
}

void Client::ForceClose(std::optional<QuicLive> which, const std::string& reason) {
  std::unordered_map<uint16_t, std::shared_ptr<Inbox>> inputs;
  {
    std::lock_guard lock(mu_);
    if (live_ && (!which || live_->conn == which->conn)) which = std::exchange(live_, std::nullopt);
    inputs.swap(inputs_);
  }
  if (which) types::CloseOn(std::move(*which), types::kCloseClient, reason);
  for (auto& [id, in] : inputs) in->Close();
}

std::shared_ptr<Inbox> Client::FindInput(uint16_t id) {
  std::lock_guard lock(mu_);
  auto it = inputs_.find(id);
  return it == inputs_.end() ? nullptr : it->second;
}

void Client::DropInput(uint16_t id) {
  std::lock_guard lock(mu_);
  inputs_.erase(id);
}

void Client::Close() {
  closed_.store(true);
  if (open_streams_.load() == 0) ForceClose(std::nullopt, types::kClientClosed);
}

namespace {
netio::Task<Result<std::shared_ptr<quic::Stream>>> OpenBidi(QuicLive live) { co_return co_await live.conn->OpenStream(true); }
}  // namespace

netio::Task<Result<netio::ConnPtr>> Client::DialContext(Context ctx, api::MetadataPtr metadata) {
  auto self = shared_from_this();
  auto live = co_await GetQuicConn(ctx);
  if (!live) co_return Fail(live.error());
  if (auto t = TakeStream(); !t) co_return Fail(t.error());
  std::vector<std::byte> head;
  auto addr = NewAddress(*metadata);
  if (!addr) {
    open_streams_.fetch_sub(1);
    co_return Fail(addr.error());
  }
  Connect{*addr}.WriteTo(head);
  auto s = co_await types::OnStrand(live->strand, OpenBidi(*live));
  if (!s) {
    open_streams_.fetch_sub(1);
    DeferQuicConn(*live, s.error());
    co_return Fail(s.error());
  }
  auto conn = types::NewQuicStreamConn(*live, std::move(*s), [self, live = *live] { self->ReleaseLater(live); });
  // Connect goes first; no answer is awaited, the relayed bytes follow it.
  if (auto w = co_await conn->Write(head); !w) {
    (void)conn->Close();
    DeferQuicConn(*live, w.error());
    co_return Fail(w.error());
  }
  co_return conn;
}

netio::Task<Result<netio::PacketConnPtr>> Client::ListenPacket(Context ctx, api::MetadataPtr) {
  auto self = shared_from_this();
  auto live = co_await GetQuicConn(ctx);
  if (!live) co_return Fail(live.error());
  if (auto t = TakeStream(); !t) co_return Fail(t.error());
  auto input = std::make_shared<Inbox>();
  uint16_t id = 0;
  {
    std::lock_guard lock(mu_);
    do {
      id = static_cast<uint16_t>(utils::FastRandomBelow(65535));
    } while (!inputs_.emplace(id, input).second);
  }
  std::weak_ptr<Client> weak = self;
  PacketConnOptions o{
      .conn_id = id,
      .live = *live,
      .input = input,
      .mode = option_->UdpRelayMode,
      .max_udp_relay_packet_size = option_->MaxUdpRelayPacketSize,
      .defer_quic_conn =
          [weak](const QuicLive& l, const std::optional<Error>& e) {
            if (auto c = weak.lock()) c->DeferQuicConn(l, e);
          },
      .close_defer =
          [self, id, live = *live] {
            self->DropInput(id);
            self->ReleaseLater(live);
          },
  };
  co_return std::make_shared<QuicStreamPacketConn>(std::move(o));
}

}  // namespace zelk::tuic::v5
