/*
 * Accepts QUIC connections and passes their traffic to handlers for TUIC versions 4 and 5.
 * Server::New starts the listener and prepares version 4 if there are tokens and version 5 if
 * there are users; Serve then builds the handlers anew for each connection. Three detached loops
 * per connection take one-way streams, two-way streams and datagrams, and the first byte of each
 * item selects the handler. All of this is started on the executor that Serve runs on.
 */
#include "kernel/transport/tuic/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/utils/uuid.h"
#include "kernel/transport/quic/congestion/selection.h"
#include "kernel/transport/tuic/types/on_strand.h"
#include "kernel/transport/tuic/v4/server_handler.h"
#include "kernel/transport/tuic/v5/server_handler.h"

namespace zelk::tuic {

namespace asio = boost::asio;
using types::QuicLive;
using types::ServerHandler;

struct Server::State {
  ServerOption option;
  std::shared_ptr<const v4::ServerOption> v4;
  std::shared_ptr<const v5::ServerOption> v5;
  std::shared_ptr<quic::Listener> listener;
};

namespace {

struct Handlers {
  std::shared_ptr<ServerHandler> v4, v5;

  // Null for an unknown version and also for a known one that is not configured: with tokens but
  // no users, byte 5 finds no handler. Callers have to check.
  ServerHandler* For(uint8_t version) const { return version == 5 ? v5.get() : version == 4 ? v4.get() : nullptr; }
};

netio::Task<void> ServeUniStreams(QuicLive live, Handlers h) {
  for (;;) {
    auto s = co_await live.conn->AcceptStream(false);
    if (!s) co_return;
    // Each stream gets its own coroutine, so one that sends nothing does not hold up the next
    // accept.
    types::Detach(live.strand, [](QuicLive live, Handlers h, std::shared_ptr<quic::Stream> s) -> netio::Task<void> {
      auto conn = types::NewQuicStreamConn(live, std::move(s));
      auto reader = std::make_shared<net::BufferedReader>(conn);
      // The byte is only peeked, so the handler still finds the version at the front of the
      // reader.
      auto first = co_await reader->Peek(1);
      if (!first.error && !first.bytes.empty()) {
        if (auto* handler = h.For(uint8_t(first.bytes[0]))) (void)co_await handler->HandleUniStream(reader);
      }
      (void)conn->Close();  // reading of the stream ends here
    }(live, h, std::move(*s)));
  }
}

netio::Task<void> ServeStreams(QuicLive live, Handlers h) {
  for (;;) {
    auto s = co_await live.conn->AcceptStream(true);
    if (!s) co_return;
    types::Detach(live.strand, [](QuicLive live, Handlers h, std::shared_ptr<quic::Stream> s) -> netio::Task<void> {
      // The handler must get this buffered connection and not the bare stream, since the peek may
      // already have pulled bytes into the buffer.
      auto conn = net::NewBufferedConn(types::NewQuicStreamConn(live, std::move(s)));
      auto first = co_await conn->Peek(1);
      if (first.error || first.bytes.empty()) {
        (void)conn->Close();
        co_return;
      }
      // A version without a handler leaves the stream unserved.
      if (auto* handler = h.For(uint8_t(first.bytes[0]))) (void)co_await handler->HandleStream(conn);
    }(live, h, std::move(*s)));
  }
}

netio::Task<void> ServeDatagrams(QuicLive live, Handlers h) {
  for (;;) {
    auto d = co_await live.conn->ReceiveDatagram();
    if (!d) co_return;
    // An empty datagram has no version byte to look at.
    if (d->empty()) continue;
    // Awaited here and not detached, so datagrams are handled one at a time in the order received.
    // The version is read before the buffer is moved away.
    if (auto* handler = h.For((*d)[0])) (void)co_await handler->HandleMessage(std::move(*d));
  }
}

netio::Task<void> Handle(QuicLive live, Handlers h, std::chrono::milliseconds auth_timeout) {
  types::Detach(live.strand, ServeUniStreams(live, h));
  types::Detach(live.strand, ServeStreams(live, h));
  types::Detach(live.strand, ServeDatagrams(live, h));
  // Accept hands out connections whose handshake completed: the authentication time starts now.
  asio::steady_timer t(live.strand, auth_timeout);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  // One version is enough: a client that authenticated with version 5 leaves the version 4 handler
  // unauthenticated for good. Only when neither succeeded are the handlers told of the timeout.
  if ((h.v4 && h.v4->AuthOk()) || (h.v5 && h.v5->AuthOk())) co_return;
  if (h.v4) h.v4->HandleTimeout();
  if (h.v5) h.v5->HandleTimeout();
}

}  // namespace

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
Server::~Server() { (void)Close(); }

netio::Task<Result<std::shared_ptr<Server>>> Server::New(ServerOption option, netio::PacketConnPtr pc) {
  auto state = std::make_shared<State>();
  auto listener = co_await quic::Listener::Listen(std::move(pc), option.TlsConfig, option.QuicConfig);
  if (!listener) co_return Fail(listener.error());
  state->listener = std::move(*listener);
  if (!option.Tokens.empty()) {
    state->v4 = std::make_shared<const v4::ServerOption>(v4::ServerOption{
        .HandleTcpFn = option.HandleTcpFn,
        .HandleUdpFn = option.HandleUdpFn,
        .Tokens = option.Tokens,
        .MaxUdpRelayPacketSize = option.MaxUdpRelayPacketSize,
    });
  }
  if (!option.Users.empty()) {
    state->v5 = std::make_shared<const v5::ServerOption>(v5::ServerOption{
        .HandleTcpFn = option.HandleTcpFn,
        .HandleUdpFn = option.HandleUdpFn,
        .Users = option.Users,
        .MaxUdpRelayPacketSize = std::min(option.MaxUdpRelayPacketSize, v5::MaxRelayPayloadV5),
    });
  }
  // Moved last, because the version settings above are copied out of `option`.
  state->option = std::move(option);
  co_return std::make_shared<Server>(std::move(state));
}

netio::Task<Result<void>> Server::Serve() {
  // A copy of its own keeps the listener and settings alive for this coroutine even if the Server
  // is destroyed while Accept waits.
  auto state = state_;
  auto strand = co_await asio::this_coro::executor;
  for (;;) {
    auto conn = co_await state->listener->Accept();
    if (!conn) co_return Fail(conn.error());
    // Done before the handlers exist, so the chosen controller is in place before any stream is
    // served.
    quic::congestion::SetCongestionController(**conn, state->option.CongestionController, state->option.CWND,
                                              state->option.BBRProfile);
    QuicLive live{*conn, strand};
    Handlers h;
    // Both handlers of a connection share one identifier.
    const std::string uuid = utils::NewUUIDV4().String();
    if (state->v4) h.v4 = v4::NewServerHandler(state->v4, live, uuid);
    if (state->v5) h.v5 = v5::NewServerHandler(state->v5, live, uuid);
    types::Detach(strand, Handle(live, h, state->option.AuthenticationTimeout));
  }
}

Result<void> Server::Close() {
  // The destructor calls this as well, so after an explicit Close the listener is closed a second
  // time; its result is dropped.
  if (state_->listener) (void)state_->listener->Close();
  return {};
}

netio::Addr Server::Addr() const { return state_->listener->Addr(); }

}  // namespace zelk::tuic
