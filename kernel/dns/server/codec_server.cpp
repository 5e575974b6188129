/*
 * Takes DNS requests from a UDP socket or TCP connections, drops those from peers that are not
 * allowed, and passes parsed queries to the handler, whose bytes go back to the sender. For UDP
 * the read loop stays on the socket's executor while each datagram is answered on a strand of its
 * own. For TCP each connection gets one coroutine that reads and answers frame by frame. Tasks are
 * detached and hold the server through shared_from_this, so it has to be owned by a shared_ptr.
 * Shutdown sets closed_ before it closes the socket, which lets a loop woken by the failure tell
 * the end from a passing error.
 */
#include "kernel/dns/server/codec_server.h"
#include "kernel/dns/server/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/log/log.h"
#include "kernel/common/runtime/runtime.h"

namespace zelk::dns::server {
namespace asio = boost::asio;

namespace {

// A failing accept or read that is not the end is retried after this pause, so a lasting
// failure (out of descriptors) does not spin.
constexpr auto kRetryPause = std::chrono::milliseconds(10);

// The timer runs on the awaiting coroutine's executor, so the pause suspends that coroutine
// without blocking a thread.
netio::Task<void> Pause() {
  asio::steady_timer t(co_await asio::this_coro::executor, kRetryPause);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

std::optional<message::Msg> ParseRequest(std::span<const std::byte> wire, const netio::Addr& from) {
  auto msg = message::Parse(wire);
  if (!msg) {
    log::Debugln("[DNS Server] drop invalid message from {}: {}", from.String(), msg.error());
    return std::nullopt;
  }
  // A response is never answered: two servers replying to each other's replies would not stop.
  if (msg->header.response) {
    log::Debugln("[DNS Server] drop invalid message from {}: {}", from.String(), "not a query");
    return std::nullopt;
  }
  return std::move(*msg);
}

netio::Task<void> udpServer::Serve() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::byte> buffer(message::kMaxMsgSize);
  while (!closed_.load()) {
    auto r = co_await conn_->ReadFrom(buffer);
    if (!r) {
      if (closed_.load()) break;
      co_await Pause();
      continue;
    }
    // The buffer is reused by the next read while this request may still be in work, so the
    // answering task gets its own copy of the r->n bytes received.
    std::vector<std::byte> request(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(r->n));
    // Each request on a strand of its own; only the reply's write comes back to the socket's.
    asio::co_spawn(NewStrandOf(ex), answer(std::move(request), std::move(r->from), ex), asio::detached);
  }
}

netio::Task<void> udpServer::answer(std::vector<std::byte> request, netio::Addr from, asio::any_io_executor socketEx) {
  auto self = shared_from_this();
  // Checked before parsing, so a peer that is not allowed costs neither the parse nor a log line.
  if (!PeerAllowed(from)) co_return;
  auto msg = ParseRequest(request, from);
  if (!msg) co_return;
  auto reply = co_await handler_.ServeDNS(std::move(*msg));
  if (reply.empty()) co_return;
  // Back on the socket's executor, so that this write does not run on another thread beside the
  // read loop's use of the socket.
  asio::co_spawn(socketEx, write(std::move(reply), std::move(from)), asio::detached);
}

netio::Task<void> udpServer::write(std::vector<std::byte> reply, netio::Addr to) {
  auto self = shared_from_this();
  // Shutdown may have come while the handler was working.
  if (closed_.load()) co_return;
  if (auto w = co_await conn_->WriteTo(reply, to); !w) {
    log::Debugln("[DNS Server] write reply to {} failed: {}", to.String(), w.error());
  }
}

void udpServer::Shutdown() {
  closed_.store(true);
  (void)conn_->Close();
}

netio::Task<void> tcpServer::Serve() {
  auto self = shared_from_this();
  while (!closed_.load()) {
    auto a = co_await listener_->Accept();
    if (!a) {
      if (closed_.load()) break;
      co_await Pause();
      continue;
    }
    // An executor that comes with the connection is used as it is. Otherwise a new strand keeps a
    // slow connection from holding up the accept loop.
    auto ex = a->executor ? a->executor : NewStrandOf(co_await asio::this_coro::executor);
    asio::co_spawn(ex, serveConn(std::move(a->conn)), asio::detached);
  }
}

netio::Task<void> tcpServer::serveConn(netio::ConnPtr conn) {
  auto self = shared_from_this();
  const netio::Addr from = conn->RemoteAddr();
  if (!PeerAllowed(from)) {
    (void)conn->Close();
    co_return;
  }
  std::vector<std::byte> frame;
  for (;;) {
    (void)conn->SetReadDeadline(Clock::now() + kTCPIdleTimeout);
    // The deadline set above covers the prefix and the body together. It is lifted before the
    // handler runs, so a slow lookup does not count as idle time.
    std::byte prefix[2];
    if (!co_await netio::ReadFull(*conn, prefix)) break;
    // The length comes high byte first: 0x01 0x2C gives 1 * 256 + 44 = 300.
    const size_t len = (static_cast<size_t>(prefix[0]) << 8) | static_cast<size_t>(prefix[1]);
    frame.resize(len);
    if (!co_await netio::ReadFull(*conn, frame)) break;
    (void)conn->SetReadDeadline(TimePoint{});
    auto msg = ParseRequest(frame, from);
    if (!msg) continue;  // the frame was read whole, so the next one starts right after it
    auto reply = co_await handler_.ServeDNS(std::move(*msg));
    if (reply.empty()) continue;
    // Prefix and reply go out in one write. For 300 bytes the prefix is 0x01 0x2C.
    std::vector<std::byte> out;
    out.reserve(reply.size() + 2);
    out.push_back(static_cast<std::byte>(reply.size() >> 8));
    out.push_back(static_cast<std::byte>(reply.size()));
    out.insert(out.end(), reply.begin(), reply.end());
    if (!co_await conn->Write(out)) break;
  }
  (void)conn->Close();
}

// Ends only the accept loop. Connections already accepted go on until a read or write fails, which
// the idle deadline brings about for a silent client.
void tcpServer::Shutdown() {
  closed_.store(true);
  (void)listener_->Close();
}

}  // namespace zelk::dns::server
