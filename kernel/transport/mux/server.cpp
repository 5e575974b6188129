/*
 * Runs the server side of a multiplexed connection: it reads the session header, applies its
 * options, starts the session and then accepts streams until that fails. Each accepted stream gets
 * a detached coroutine that reads its request and passes both to the handler, so a slow handler
 * does not delay the next accept. Read deadlines cover the header and the request only and are
 * lifted before frames or payload are read.
 */
#include "kernel/transport/mux/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/log/log.h"
#include "kernel/transport/mux/brutal.h"
#include "kernel/transport/mux/padding.h"
#include "kernel/transport/mux/session.h"

namespace zelk::mux {
namespace {

// A client that sends no session header in this time is not one.
constexpr auto kHeaderTimeout = std::chrono::seconds(10);

// The coroutine is detached, so it owns its arguments; the session parameter is otherwise unused
// and holds a reference until the handler returns.
netio::Task<void> ServeStream(SessionPtr session, netio::ConnPtr stream, StreamHandler handler) {
  (void)stream->SetReadDeadline(Clock::now() + kHeaderTimeout);
  auto request = co_await ReadStreamRequest(stream);
  (void)stream->SetReadDeadline(netio::kNoDeadline);
  if (!request) {
    log::Debugln("[Mux] bad stream request: {}", request.error().Message());
    (void)stream->Close();
    co_return;
  }
  co_await handler(std::move(*request), std::move(stream));
}

}  // namespace

netio::Task<Result<SessionHeader>> ServeConn(netio::ConnPtr conn, StreamHandler handler) {
  (void)conn->SetReadDeadline(Clock::now() + kHeaderTimeout);
  auto header = co_await ReadSessionHeader(conn);
  (void)conn->SetReadDeadline(netio::kNoDeadline);
  if (!header) {
    (void)conn->Close();
    co_return Fail(header.error());
  }
  // The client's receive rate is what this side sends at.
  if (header->brutal) TrySetBrutal(conn, header->receive_bps);
  // Wrapped only after the header was read, since the header itself travels unpadded. The rate was
  // set before this, on the connection as it was passed in.
  if (header->padding) conn = NewPaddingConn(conn);
  auto executor = co_await boost::asio::this_coro::executor;
  auto session = co_await Start(conn, header->protocol, Role::kServer);
  if (!session) {
    (void)conn->Close();
    co_return Fail(session.error());
  }
  for (;;) {
    auto stream = co_await (*session)->Accept();
    // A failed Accept is the normal way out, and the header is then returned as success.
    if (!stream) break;
    boost::asio::co_spawn(boost::asio::make_strand(executor), ServeStream(*session, *stream, handler),
                          boost::asio::detached);
  }
  co_return *header;
}

netio::Task<Result<void>> AcceptStream(netio::ConnPtr stream) {
  auto r = co_await stream->Write(EncodeStreamStatus(std::nullopt));
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

// The result of the write is ignored because the stream is closed either way.
netio::Task<void> RejectStream(netio::ConnPtr stream, std::string error) {
  (void)co_await stream->Write(EncodeStreamStatus(error));
  (void)stream->Close();
}

}  // namespace zelk::mux
