/*
 * Connects a client to its QUIC connection and runs the protocol's client side on it. For a live
 * connection the start callback launches coroutines on its strand: one sends the token and, for
 * UDP, another receives packets in the configured relay mode. They hold the client weakly, report
 * failures to keeper_ and pass packets on by association ID. DialContext opens a relay with a
 * Connect and has its Response checked, while ListenPacket opens an association.
 */
#include "kernel/transport/tuic/v4/client.h"

#include "kernel/common/log/log.h"
#include "kernel/common/net/adapters.h"
#include "kernel/common/utils/random.h"
#include "kernel/transport/tuic/types/on_strand.h"

namespace zelk::tuic::v4 {

using types::QuicLive;

struct Client::Receivers {
  // The option comes as a shared pointer of its own, since the client may be gone while this
  // coroutine still runs.
  static netio::Task<void> SendAuthentication(std::weak_ptr<Client> weak, QuicLive live,
                                              std::shared_ptr<const ClientOption> option) {
    std::vector<std::byte> bytes;
    Authenticate{option->Token}.WriteTo(bytes);
    Result<void> r;
    auto s = co_await live.conn->OpenStream(false);
    if (!s) {
      r = Fail(s.error());
    } else {
      // The sending side is ended whether or not the write worked; `r` keeps the write's result
      // for the report below.
      r = co_await (*s)->Write(bytes);
      (void)(*s)->CloseWrite();
    }
    // Defer is called on success too, then with no error.
    if (auto c = weak.lock()) c->keeper_->Defer(live, r ? std::nullopt : std::optional(r.error()));
  }

  // A packet that failed to decode is dropped here without ending the connection or the receive
  // loop.
  static void Deliver(const std::shared_ptr<Client>& c, Result<Packet> p) {
    if (p) c->Deliver(p->ASSOC_ID, std::move(*p));
  }

  static netio::Task<void> HandleMessages(std::weak_ptr<Client> weak, QuicLive live) {
    for (;;) {
      auto d = co_await live.conn->ReceiveDatagram();
      // Locked only after the wait, and released at the end of each round, so an idle receive loop
      // does not keep the client alive.
      auto c = weak.lock();
      if (!c) co_return;
      if (!d) {
        c->keeper_->Defer(live, d.error());
        co_return;
      }
      ByteReader r(std::as_bytes(std::span(*d)));
      Deliver(c, v4::ReadPacket(r));
    }
  }

  static netio::Task<void> HandleUniStreams(std::weak_ptr<Client> weak, QuicLive live) {
    for (;;) {
      auto s = co_await live.conn->AcceptStream(false);
      auto c = weak.lock();
      if (!c) co_return;
      if (!s) {
        c->keeper_->Defer(live, s.error());
        co_return;
      }
      // Each stream gets its own coroutine, so a slow one does not hold up the accept loop. The
      // lambda takes parameters instead of captures: parameters are copied into the coroutine
      // frame, while captures would die with the temporary lambda at the end of this statement.
      types::Detach(
          live.strand,
          [](std::weak_ptr<Client> weak, QuicLive live, std::shared_ptr<quic::Stream> s) -> netio::Task<void> {
            auto conn = types::NewQuicStreamConn(live, std::move(s));
            net::BufferedReader reader(conn);
            auto head = co_await ReadCommandHead(reader);
            // Stands for "no packet": a stream with a bad head or another command keeps this
            // error, and Deliver drops it.
            Result<Packet> p = Fail(ErrEOF());
            if (head && head->TYPE == CommandType::Packet) p = co_await ReadPacketWithHead(*head, reader);
            (void)conn->Close();
            if (auto c = weak.lock()) Deliver(c, std::move(p));
          }(weak, live, std::move(*s)));
    }
  }
};

std::shared_ptr<Client> Client::New(std::shared_ptr<const ClientOption> option, bool udp, types::DialFunc dial) {
  auto c = std::make_shared<Client>(std::move(option));
  std::weak_ptr<Client> weak = c;
  // Captures the client weakly because the callback is handed to that same client; a strong
  // pointer could make it keep itself alive.
  auto started = [weak, option = c->option_, udp](const QuicLive& live) {
    types::Detach(live.strand, Receivers::SendAuthentication(weak, live, option));
    // A client for TCP has nothing to receive: relays are answered on their own streams.
    if (!udp) return;
    if (option->UdpRelayMode == types::UdpRelayMode::Datagram) {
      types::Detach(live.strand, Receivers::HandleMessages(weak, live));
    } else {
      types::Detach(live.strand, Receivers::HandleUniStreams(weak, live));
    }
  };
  c->Keep(std::move(dial), c->option_->MaxOpenStreams, std::move(started), weak);
  log::Debugln("New TuicV4 Client at {}", static_cast<const void*>(c.get()));
  return c;
}

Client::Client(std::shared_ptr<const ClientOption> option) : option_(std::move(option)) {}

Client::~Client() { log::Debugln("Close TuicV4 Client at {}", static_cast<const void*>(this)); }

namespace {

// The server's Response: within the request time when there is one; 0xFF is a refusal.
netio::Task<Result<void>> CheckResponse(std::shared_ptr<net::BufferedConn> conn, std::chrono::milliseconds timeout) {
  // The deadline is for the Response alone and is cleared on success, so that it does not cut off
  // later reads of the relay. A timeout of zero or less sets none.
  if (timeout.count() > 0) (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + timeout);
  auto r = co_await ReadResponse(*conn->Reader());
  if (!r) {
    (void)conn->Close();
    co_return Fail(r.error());
  }
  if (r->RESULT == Response::Failed) {
    (void)conn->Close();
    co_return Fail(Error("connect failed"));
  }
  (void)conn->SetReadDeadline(netio::kNoDeadline);
  co_return Result<void>{};
}

}  // namespace

netio::Task<Result<netio::ConnPtr>> Client::DialContext(Context ctx, api::MetadataPtr metadata) {
  // Capturing `metadata` by reference works because it lives in this coroutine's frame, which
  // stays while OpenRelay is awaited.
  auto relay = co_await OpenRelay(ctx, shared_from_this(), [&metadata]() -> Result<std::vector<std::byte>> {
    auto addr = v5::NewAddress(*metadata);
    if (!addr) return Fail(addr.error());
    std::vector<std::byte> head;
    Connect{*addr}.WriteTo(head);
    return head;
  });
  if (!relay) co_return Fail(relay.error());
  auto conn = net::NewBufferedConn(std::move(relay->conn));
  const auto timeout = option_->RequestTimeout;
  // With fast open the caller gets its connection before the server has answered, so a refusal or
  // timeout shows up later, on the connection itself, and not as a failed dial.
  if (option_->FastOpen) {
    co_return net::NewEarlyConn(conn, [conn, timeout] { return CheckResponse(conn, timeout); });
  }
  if (auto ok = co_await CheckResponse(conn, timeout); !ok) co_return Fail(ok.error());
  co_return conn;
}

netio::Task<Result<netio::PacketConnPtr>> Client::ListenPacket(Context ctx, api::MetadataPtr) {
  auto a = co_await OpenAssociation(ctx, shared_from_this(), [] { return static_cast<uint32_t>(utils::FastRandom()); });
  if (!a) co_return Fail(a.error());
  co_return AssociationConn<QuicStreamPacketConn, PacketConnOptions>(std::move(*a), *option_);
}

}  // namespace zelk::tuic::v4
