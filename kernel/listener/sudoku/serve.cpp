/*
 * Carries one accepted connection through the stages of the Sudoku server inside a single
 * coroutine. ServeConn sends it through the HTTP-mask server, the handshake and the session
 * message, and goes on with the connection object the previous stage returned. The session type
 * then picks the path: datagrams for the tunnel, a stream loop, or one TCP stream for the handler.
 * Clients turned away by the mask or by a suspicious handshake go to the fallback if one is set
 * and can be dialled.
 */
#include "kernel/listener/sudoku/serve.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/log/log.h"
#include "kernel/common/net/relay.h"
#include "kernel/common/utils/uuid.h"
#include "kernel/listener/inbound/metadata.h"
#include "kernel/listener/inner/inner.h"
#include "kernel/listener/sing/packet.h"
#include "kernel/transport/socks5/addr.h"
#include "kernel/transport/sudoku/address.h"
#include "kernel/transport/sudoku/handshake.h"
#include "kernel/transport/sudoku/multiplex.h"
#include "kernel/transport/sudoku/obfs/httpmask/prebuffered.h"

namespace zelk::listener::sudoku {

namespace {

// The bytes a recorded client sent must reach the fallback within this, or the client is dropped.
constexpr auto kFallbackReplayTimeout = std::chrono::seconds(3);

// One datagram of a UDP-over-TCP session. Replies go back as frames on the session's stream,
// written on the strand that reads it; after the session they fail.
class UoTPacket final : public api::UDPPacket {
 public:
  UoTPacket(std::vector<std::byte> payload, std::shared_ptr<sing::ReplySlot> writer, netio::Addr rAddr)
      : payload_(std::move(payload)), writer_(std::move(writer)), r_addr_(std::move(rAddr)) {}
  std::span<const std::byte> Data() const override { return payload_; }
  netio::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, netio::Addr addr) override {
    // The pointer is held by value from here on, so the write has its own hold on the packet
    // connection; a null one means the session has already cleared the slot.
    auto w = writer_->Writer();
    if (!w) co_return Fail(Error("writeBack to closed connection", ErrorKind::kClosed));
    // The bytes stay the caller's while it awaits the write.
    co_return co_await boost::asio::co_spawn(writer_->Strand(), WriteTo(std::move(w), b, std::move(addr)),
                                             boost::asio::use_awaitable);
  }
  // The session's made-up address, not the client's: the tunnel keys its NAT entry on it.
  netio::Addr LocalAddr() const override { return r_addr_; }
  // Swapping with an empty vector frees the memory at once, where clear() would keep the capacity;
  // Data() is empty afterwards.
  void Drop() override { std::vector<std::byte>().swap(payload_); }

 private:
  // Static with its pointer and address by value, so the coroutine frame owns them and needs
  // nothing from the packet object while it runs on the strand.
  static netio::Task<Result<size_t>> WriteTo(packet::EnhancePacketConnPtr w, std::span<const std::byte> b,
                                             netio::Addr to) {
    co_return co_await w->WriteTo(b, to);
  }
  std::vector<std::byte> payload_;
  std::shared_ptr<sing::ReplySlot> writer_;
  netio::Addr r_addr_;
};

// Reads datagrams one after another until the stream ends or fails. All packets of the session
// share one reply slot, so a single Clear() cuts off the replies of every packet the tunnel still
// holds.
netio::Task<void> ServeUoT(StatePtr st, netio::ConnPtr conn) {
  auto writer = std::make_shared<sing::ReplySlot>(packet::NewThreadSafePacketConn(proto::NewUoTPacketConn(conn)),
                                                  co_await boost::asio::this_coro::executor);
  const netio::Addr remote = conn->RemoteAddr();
  // A session address of its own: every session gets its own NAT entry, even two of one client.
  const netio::Addr session = netio::Addr::FromFqdn("Sudoku", utils::NewUUIDV4().String(), 0);
  for (;;) {
    auto d = co_await proto::ReadDatagram(conn.get());
    if (!d) {
      // End of stream is the normal way for a session to finish, so only other errors are logged;
      // both leave the loop.
      if (!d.error().Is(ErrorKind::kEof)) log::Debugln("[Sudoku][UoT] session closed: {}", d.error());
      break;
    }
    auto target = socks5::ParseAddr(d->address);
    // A bad target costs only its own datagram; the session reads on.
    if (!target) {
      log::Debugln("[Sudoku][UoT] drop invalid target: {}", d->address);
      continue;
    }
    auto packet = std::make_shared<UoTPacket>(std::move(d->payload), writer, session);
    auto [p, metadata] = zelk::listener::inbound::NewPacket(*target, packet, api::Type::Sudoku, st->additions);
    // Rules and logs see the client; the NAT entry stays the session's.
    metadata->RawSrcAddr = remote;
    // NewPacket was given the packet with the session address, so the client's address has to be
    // set after it. The additions are then applied again, to have the last word over this change.
    zelk::listener::inbound::WithSrcAddr(remote)(*metadata);
    zelk::listener::inbound::ApplyAdditions(*metadata, st->additions);
    st->tunnel->HandleUDPPacket(std::move(p), std::move(metadata));
  }
  // Packets may outlive this coroutine inside the tunnel. From here their WriteBack fails with
  // kClosed instead of writing to a finished session.
  writer->Clear();
  (void)conn->Close();
}

// Accepts streams until AcceptTCP fails. Each stream runs as its own detached task, so a
// long-lived one does not hold up the next accept.
netio::Task<void> ServeMux(StatePtr st, netio::ConnPtr conn) {
  auto server = co_await proto::AcceptMultiplexServer(conn);
  if (!server) {
    (void)conn->Close();
    co_return;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto a = co_await (*server)->AcceptTCP();
    if (!a) break;
    auto target = socks5::ParseAddr(a->target);
    // Only this stream is closed; its siblings and the multiplexed connection carry on.
    if (!target) {
      (void)a->conn->Close();
      continue;
    }
    boost::asio::co_spawn(ex, st->handler->HandleSocket(*target, std::move(a->conn), st->additions),
                          boost::asio::detached);
  }
  (*server)->Close();
}

// The fallback through the tunnel as an inner connection; none when it cannot be dialled.
Result<netio::ConnPtr> DialFallback(const StatePtr& st) {
  return inner::HandleTcp(st->ex, st->tunnel, st->fallback, "");
}

// Replays what the handshake already consumed, then relays both ways. Without the replay the
// fallback would miss the start of the client's request. The write deadline covers the replay
// alone and is lifted before the relay, which would otherwise see its writes fail after 3 seconds.
netio::Task<void> RelayToFallback(std::span<const std::byte> recorded, netio::ConnPtr client, netio::ConnPtr fallback) {
  if (!recorded.empty()) {
    (void)fallback->SetWriteDeadline(Clock::now() + kFallbackReplayTimeout);
    if (!co_await fallback->Write(recorded)) {
      (void)fallback->Close();
      (void)client->Close();
      co_return;
    }
    (void)fallback->SetWriteDeadline(netio::kNoDeadline);
  }
  co_await net::Relay(std::move(client), std::move(fallback));
}

}  // namespace

netio::Task<void> ServeConn(StatePtr st, netio::ConnPtr conn) {
  // Taken as text now, because conn is replaced below and the log lines still need the client's
  // address.
  const std::string remote = conn->RemoteAddr().String();
  log::Debugln("[Sudoku] accepted {}", remote);
  auto wrapped = co_await st->tunnelSrv->WrapConn(conn);
  if (wrapped.err) {
    (void)conn->Close();
    co_return;
  }
  // The mask server has dealt with the connection itself, so it is not closed here either.
  if (wrapped.handled) co_return;
  conn = std::move(wrapped.conn);
  // A local copy in either case: the handshake gets its address, and this frame keeps it alive
  // across the await while the shared state stays untouched.
  const proto::ProtocolConfig cfg = wrapped.cfg ? std::move(*wrapped.cfg) : st->protoConf;

  if (!st->fallback.empty()) {
    auto* pre = dynamic_cast<proto::httpmask::PreBufferedConn*>(conn.get());
    // No separate replay here, unlike after a failed handshake: the prebuffered connection itself
    // yields the bytes already read, so a plain relay is enough.
    if (pre != nullptr && pre->IsHTTPMaskRejected()) {
      auto f = DialFallback(st);
      if (!f) {
        (void)conn->Close();
        co_return;
      }
      co_await net::Relay(std::move(conn), std::move(*f));
      co_return;
    }
  }

  auto hs = co_await proto::ServerHandshake(conn, &cfg);
  if (!hs) {
    proto::HandshakeFailure& failure = hs.error();
    // A suspicious failure counts only with a connection to hand on. With no fallback, or one that
    // cannot be dialled, control falls through to the closes below.
    if (failure.suspicious && failure.conn) {
      log::Warnln("[Sudoku] suspicious handshake from {}: {}", remote, failure.err);
      if (!st->fallback.empty()) {
        if (auto f = DialFallback(st)) {
          // The recorded bytes belong to hs in this coroutine's frame, so they stay valid while
          // the relay is awaited.
          co_await RelayToFallback(failure.consumed, failure.conn, std::move(*f));
          co_return;
        }
      }
    } else {
      log::Debugln("[Sudoku] handshake failed from {}: {}", remote, failure.err);
    }
    (void)conn->Close();
    if (failure.conn) (void)failure.conn->Close();
    co_return;
  }

  auto session = co_await proto::ReadServerSession(hs->conn, &hs->meta);
  if (!session) {
    log::Warnln("[Sudoku] read session failed from {}: {}", remote, session.error());
    (void)hs->conn->Close();
    co_return;
  }
  // Datagram and multiplexed sessions name a target per datagram or stream, so session->Target is
  // parsed only after the switch, for TCP.
  switch (session->Type) {
    case proto::SessionType::UoT:
      co_await ServeUoT(st, std::move(session->Conn));
      co_return;
    case proto::SessionType::Multiplex:
      co_await ServeMux(st, std::move(session->Conn));
      co_return;
    case proto::SessionType::TCP:
      break;
  }
  auto target = socks5::ParseAddr(session->Target);
  if (!target) {
    log::Warnln("[Sudoku] invalid target from {}: {:?}", remote, session->Target);
    (void)session->Conn->Close();
    co_return;
  }
  co_await st->handler->HandleSocket(*target, std::move(session->Conn), st->additions);
}

}  // namespace zelk::listener::sudoku
