/*
 * Runs the client's side of each QUIC connection: authentication, receiving packets, opening
 * relays and associations. New gives the base class a callback that detaches the tasks for a
 * connection on that connection's strand. Those tasks pass decoded packets to Deliver by
 * association id and report failures to keeper_ together with the connection they belong to.
 * DialContext and ListenPacket call shared_from_this, so a client must be owned by a shared_ptr,
 * as New arranges.
 */
#include "kernel/transport/tuic/v5/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/log/log.h"
#include "kernel/common/net/buffered.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/utils/random.h"
#include "kernel/transport/tuic/types/on_strand.h"
#include "kernel/transport/tuic/v5/packet_conn.h"
#include "kernel/transport/tuic/v5/stream_read.h"
#include "kernel/transport/tuic/v5/token.h"

namespace zelk::tuic::v5 {

namespace asio = boost::asio;
using types::QuicLive;

// Nested in Client so that these static coroutines can reach its non-public members. Each takes a
// weak pointer and locks it only after an await, so a task waiting on the network does not keep
// the client alive.
struct Client::Receivers {
  // Authenticate on a unidirectional stream of its own, the token from this connection's
  // exporter.
  static netio::Task<void> SendAuthentication(std::weak_ptr<Client> weak, QuicLive live,
                                              std::shared_ptr<const ClientOption> option) {
    Result<void> r;
    // A token failure skips the stream and ends up in r, so that all three ways to fail share the
    // one report below.
    if (auto token = GenToken(*live.conn, option->Uuid, option->Password); !token) {
      r = Fail(token.error());
    } else {
      Authenticate a{.UUID = option->Uuid, .TOKEN = *token};
      std::vector<std::byte> bytes;
      // Exactly 50 bytes: 2 of head, 16 of UUID, 32 of token.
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
    // Reported on success too, with no error; if the client is gone there is nobody to tell.
    if (auto c = weak.lock()) c->keeper_->Defer(live, r ? std::nullopt : std::optional(r.error()));
  }

  // The server's datagrams: packets of the associations (in datagram mode), heartbeats.
  static netio::Task<void> HandleMessages(std::weak_ptr<Client> weak, QuicLive live, bool deliver) {
    // Runs even when deliver is false: datagrams are then still taken off the connection, and its
    // receive error still reaches keeper_.
    for (;;) {
      auto d = co_await live.conn->ReceiveDatagram();
      auto c = weak.lock();
      if (!c) co_return;
      if (!d) {
        c->keeper_->Defer(live, d.error());
        co_return;
      }
      ByteReader r(std::as_bytes(std::span(*d)));
      auto head = ReadCommandHead(r);
      if (!head || head->TYPE != CommandType::Packet) continue;  // heartbeats and the rest: nothing to do
      auto p = ReadPacketWithHead(*head, r);
      // A datagram that does not decode is dropped alone; the connection and this loop go on.
      if (!p || !deliver) continue;
      c->Deliver(p->ASSOC_ID, std::move(*p));
    }
  }

  // The server's unidirectional streams (stream mode): one Packet each.
  static netio::Task<void> HandleUniStreams(std::weak_ptr<Client> weak, QuicLive live) {
    for (;;) {
      auto s = co_await live.conn->AcceptStream(false);
      auto c = weak.lock();
      if (!c) co_return;
      if (!s) {
        c->keeper_->Defer(live, s.error());
        co_return;
      }
      // A task per stream, so that a stream whose packet arrives slowly does not hold up accepting
      // the next.
      types::Detach(live.strand, HandleUniStream(weak, live, std::move(*s)));
    }
  }

  static netio::Task<void> HandleUniStream(std::weak_ptr<Client> weak, QuicLive live, std::shared_ptr<quic::Stream> s) {
    auto conn = types::NewQuicStreamConn(live, s);
    net::BufferedReader reader(conn);
    auto head = co_await ReadCommandHead(reader);
    // Only a placeholder: if the head is missing or of another type, the check below returns
    // before this error could be reported.
    Result<Packet> p = Fail(ErrEOF());
    if (head && head->TYPE == CommandType::Packet) p = co_await ReadPacketWithHead(*head, reader);
    (void)conn->Close();
    auto c = weak.lock();
    if (!c || !head || head->TYPE != CommandType::Packet) co_return;
    // Unlike a malformed datagram, a Packet cut short on its stream is reported to keeper_.
    if (!p) {
      c->keeper_->Defer(live, p.error());
      co_return;
    }
    c->Deliver(p->ASSOC_ID, std::move(*p));
  }
};

std::shared_ptr<Client> Client::New(std::shared_ptr<const ClientOption> option, bool udp, types::DialFunc dial) {
  auto c = std::make_shared<Client>(std::move(option));
  // The callback captures this weak pointer; a strong one, kept by the client itself, would form a
  // cycle and the client would never be destroyed.
  std::weak_ptr<Client> weak = c;
  auto started = [weak, option = c->option_, udp](const QuicLive& live) {
    types::Detach(live.strand, Receivers::SendAuthentication(weak, live, option));
    // A TCP client, or one in datagram mode, accepts no unidirectional streams; HandleMessages
    // starts in every case, with delivery on only for UDP in datagram mode.
    if (udp && option->UdpRelayMode == types::UdpRelayMode::Stream) {
      types::Detach(live.strand, Receivers::HandleUniStreams(weak, live));
    }
    types::Detach(live.strand,
                  Receivers::HandleMessages(weak, live, udp && option->UdpRelayMode == types::UdpRelayMode::Datagram));
  };
  c->Keep(std::move(dial), c->option_->MaxOpenStreams, std::move(started), weak);
  log::Debugln("New TuicV5 Client at {}", static_cast<const void*>(c.get()));
  return c;
}

Client::Client(std::shared_ptr<const ClientOption> option) : option_(std::move(option)) {}

Client::~Client() { log::Debugln("Close TuicV5 Client at {}", static_cast<const void*>(this)); }

netio::Task<Result<netio::ConnPtr>> Client::DialContext(Context ctx, api::MetadataPtr metadata) {
  // Connect goes first; no answer is awaited, the relayed bytes follow it.
  auto relay = co_await OpenRelay(ctx, shared_from_this(), [&metadata]() -> Result<std::vector<std::byte>> {
    // The lambda may refer to metadata because it is a parameter of this coroutine and lives in
    // its frame until OpenRelay has been awaited.
    auto addr = NewAddress(*metadata);
    if (!addr) return Fail(addr.error());
    std::vector<std::byte> head;
    Connect{*addr}.WriteTo(head);
    return head;
  });
  if (!relay) co_return Fail(relay.error());
  co_return std::move(relay->conn);
}

// The metadata goes unused, since every first fragment or whole packet names its own destination.
// The id comes from a callback that draws a new random number at each call.
netio::Task<Result<netio::PacketConnPtr>> Client::ListenPacket(Context ctx, api::MetadataPtr) {
  auto a = co_await OpenAssociation(ctx, shared_from_this(),
                                    [] { return static_cast<uint16_t>(utils::FastRandomBelow(65535)); });
  if (!a) co_return Fail(a.error());
  co_return AssociationConn<QuicStreamPacketConn, PacketConnOptions>(std::move(*a), *option_);
}

}  // namespace zelk::tuic::v5
