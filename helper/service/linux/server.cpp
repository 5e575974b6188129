/*
 * Accepts connections on a Unix socket for one owner and answers their requests through the shared
 * routes. AcceptLoop runs on its own strand, checks the peer and hands each descriptor to Admit,
 * which applies the connection cap and spawns Serve on a strand of the connection's own. Serve
 * looks at the first bytes, then either hands over to ServeHttp2 or loops over HTTP/1 requests.
 * Flags touched by one strand are changed by posting to it, while the set and counters seen by all
 * of them sit under a mutex. Call Bind, then Start, then Shutdown; WaitDrained returns once loop
 * and connections are gone.
 */
#include "helper/service/linux/server.h"

#include "helper/service/linux/connection.h"
#include "helper/service/linux/http2_connection.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

namespace zelk::helper_linux {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Local = net::local::stream_protocol;

constexpr std::chrono::seconds kAcceptPause{1};
// At the cap, a connection that has waited this long for a request may be closed to make room.
constexpr std::chrono::seconds kShedAfterIdle{1};
constexpr int kBacklog = 1024;

// A client that speaks HTTP/2 with prior knowledge opens with this preface.
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// kGone means the read failed before the bytes could settle which protocol the client speaks.
enum class Opening { kHttp1, kHttp2, kGone };

// Asks the kernel who opened the other end, so nothing the client sends takes part in the
// decision. A failed query or a short answer counts as not the owner.
bool PeerIsOwner(int fd, uint32_t owner_uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return len == sizeof(ucred) && cred.uid == owner_uid;
}

// A reply as it goes on the wire: its status line and fields, then the body. Every reply is
// one write of a string, the write the HTTP/2 side makes too, so the unit does not compile
// Beast's serializer and its write operations for each kind of message.
std::string WireText(const http::response_header<>& res, std::string_view body) {
  http::fields::writer head(res, res.version(), res.result_int());
  std::string wire = beast::buffers_to_string(head.get());
  wire.append(body);
  return wire;
}

}  // namespace

// Coroutines and posted handlers hold this by shared_ptr, so it stays valid for those still queued
// when HelperServer lets go of it.
struct HelperServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(Runtime& rt, ServerConfig cfg, std::shared_ptr<hub::HelperRoutes> r, std::shared_ptr<hub::MessageLog> l)
      : runtime(rt),
        config(std::move(cfg)),
        routes(std::move(r)),
        log(std::move(l)),
        accept_strand(rt.MakeStrand()),
        pause(accept_strand) {}

  // Held by reference: the runtime must outlive the accept loop, since Admit takes a new strand
  // from it for each connection.
  Runtime& runtime;
  ServerConfig config;
  std::shared_ptr<hub::HelperRoutes> routes;
  std::shared_ptr<hub::MessageLog> log;
  net::any_io_executor accept_strand;

  // Owned by the accept strand.
  std::optional<Local::acceptor> acceptor;
  net::steady_timer pause;
  // Set when an accept failed; the next turn of AcceptLoop then sleeps on the timer before it
  // tries again.
  bool pause_pending = false;
  bool stopping = false;
  // Accepts keep failing: the run of failures is logged once.
  bool accept_failing = false;

  // Guards the connection set, the two counters, accepting and shutdown_requested, which are used
  // from several strands and from callers' threads.
  std::mutex mu;
  std::condition_variable drained;
  // A shed connection stays here until its coroutine ends, so the set can briefly hold more
  // entries than live_connections counts.
  std::set<std::shared_ptr<Connection>> connections;
  size_t live_connections = 0;  // connections not being shed
  uint64_t accepted = 0;
  // Under mu: closes the oldest connection waiting for a request; false when there is none.
  bool ShedOldestIdle();
  bool accepting = false;
  bool shutdown_requested = false;

  net::awaitable<void> AcceptLoop();
  void Admit(int fd);
  net::awaitable<void> Serve(std::shared_ptr<Connection> c);
  net::awaitable<Opening> ReadOpening(Connection& c, beast::flat_buffer& buf);
  void Finished(const std::shared_ptr<Connection>& c);
};

// Tries to accept first and waits for readability only when nothing is pending. Errors of both
// waits are ignored on purpose: Shutdown ends them by closing the acceptor or cancelling the
// timer, and the check of stopping at the top of the loop then decides.
net::awaitable<void> HelperServer::Impl::AcceptLoop() {
  boost::system::error_code ec;
  for (;;) {
    if (pause_pending) {
      co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
      pause_pending = false;
    }
    // This must come before the acceptor is used, because once stopping is set the acceptor has
    // been closed on this same strand.
    if (stopping) break;
    const int listen_fd = acceptor->native_handle();
    int fd = config.limits.accept ? config.limits.accept(listen_fd)
                                  : ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        co_await acceptor->async_wait(Local::acceptor::wait_read, net::redirect_error(net::use_awaitable, ec));
        continue;
      }
      if (!accept_failing) {
        log->log_message("Helper could not accept a connection: " + hub::OsErrorText(err));
        accept_failing = true;
      }
      // On an error such as EMFILE the client stays queued and the socket stays readable, so
      // retrying without a pause would spin.
      pause.expires_after(kAcceptPause);
      pause_pending = true;
      continue;
    }
    accept_failing = false;
    // Strangers are closed before a byte is read or written, and nothing is logged.
    if (!PeerIsOwner(fd, config.owner.uid)) {
      ::close(fd);
      continue;
    }
    Admit(fd);
  }
  std::lock_guard lock(mu);
  accepting = false;
  drained.notify_all();
}

// Takes over the descriptor. Once assign succeeds the socket owns it, so the early returns under
// the lock close the connection just by dropping conn.
void HelperServer::Impl::Admit(int fd) {
  auto strand = runtime.MakeStrand();
  Local::socket socket(strand);
  boost::system::error_code ec;
  socket.assign(Local(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto conn = std::make_shared<Connection>(LocalStream(std::move(socket)));
  {
    std::lock_guard lock(mu);
    // Shutdown sets the flag and copies the set under the same lock, so a connection is either in
    // that copy or turned away here; none slips between.
    if (shutdown_requested) return;  // accepted in the instant of the shutdown: closed
    // At the cap the oldest connection that waits for a request makes room: silent clients
    // must not keep the owner's own requests out. With none waiting, the new one is closed.
    if (live_connections >= config.limits.max_connections && !ShedOldestIdle()) return;
    // With a cap of 256 and 256 live, shedding one brings the count to 255 and this admission
    // brings it back to 256.
    conn->seq = ++accepted;
    ++live_connections;
    connections.insert(conn);
  }
  // The completion handler runs however Serve ends, by return or by exception, so the entry is
  // removed either way. Its self also keeps the Impl alive while Serve runs.
  net::co_spawn(strand, Serve(conn), [self = shared_from_this(), conn](std::exception_ptr) { self->Finished(conn); });
}

// Must be called with mu held. Oldest means accepted first, not idle longest: of two candidates,
// seq 5 idle for 2 seconds is chosen over seq 12 idle for 20 seconds. One idle for half a second
// is passed over.
bool HelperServer::Impl::ShedOldestIdle() {
  const int64_t waitedSince = (std::chrono::steady_clock::now() - kShedAfterIdle).time_since_epoch().count();
  std::shared_ptr<Connection> oldest;
  for (const auto& c : connections) {
    if (!c->shed && c->idle && c->idle_since <= waitedSince && (!oldest || c->seq < oldest->seq)) oldest = c;
  }
  if (!oldest) return false;
  // The slot is given back now, before the connection has closed; the shed mark keeps Finished
  // from subtracting it a second time.
  oldest->shed = true;
  --live_connections;
  // The socket may be touched only on its own strand. A request can arrive before this runs; idle
  // is then false, the read is left alone, and closing makes the reply to that request the last
  // one.
  net::post(oldest->stream.get_executor(), [oldest] {
    oldest->closing = true;
    boost::system::error_code ec;
    if (oldest->idle) oldest->stream.socket().cancel(ec);
  });
  return true;
}

void HelperServer::Impl::Finished(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu);
  if (connections.erase(c) && !c->shed) --live_connections;
  drained.notify_all();
}

// Reads until the bytes either leave the HTTP/2 preface or complete it.
net::awaitable<Opening> HelperServer::Impl::ReadOpening(Connection& c, beast::flat_buffer& buf) {
  boost::system::error_code ec;
  for (;;) {
    // Compares only as many bytes as both sides have. "PRI" matches over 3 bytes, so more is read;
    // "POST" differs from "PRI " and means HTTP/1. Nothing is consumed from buf, so whichever
    // protocol follows sees the stream from its first byte.
    std::string_view have(static_cast<const char*>(buf.data().data()), buf.size());
    size_t n = std::min(have.size(), kHttp2Preface.size());
    if (have.substr(0, n) != kHttp2Preface.substr(0, n)) co_return Opening::kHttp1;
    if (n == kHttp2Preface.size()) co_return Opening::kHttp2;
    // The deadline Serve set before the call still applies, so a client that sends the preface
    // byte by byte gains no extra time.
    size_t got = co_await c.stream.async_read_some(buf.prepare(4096), net::redirect_error(net::use_awaitable, ec));
    buf.commit(got);
    if (ec) co_return Opening::kGone;
  }
}

// Serves one connection until the client leaves, an error occurs or closing is set. The steps
// report failure through the shared ec, which must be checked before the next operation overwrites
// it.
net::awaitable<void> HelperServer::Impl::Serve(std::shared_ptr<Connection> c) {
  boost::system::error_code ec;
  beast::flat_buffer buf;
  bool first = true;
  auto send = [&](http::response<http::string_body>& res, bool head) -> net::awaitable<void> {
    c->stream.expires_after(kWriteTimeout);
    // A HEAD reply leaves out the body but keeps the Content-Length that to_wire computed from it.
    std::string wire = WireText(res.base(), head ? std::string_view() : std::string_view(res.body()));
    co_await net::async_write(c->stream, net::buffer(wire), net::redirect_error(net::use_awaitable, ec));
  };
  auto to_wire = [](hub::HttpResponse h, unsigned version, bool keep) {
    http::response<http::string_body> res(static_cast<http::status>(h.status), version);
    for (auto& [name, value] : h.headers) res.set(name, value);
    res.body() = std::move(h.body);
    res.keep_alive(keep);
    // Content-Length is derived from the body, so this has to follow the move of the body into
    // res.
    res.prepare_payload();
    return res;
  };

  for (;;) {
    // Bytes already in buf belong to a further request; it is still read and answered, with keep
    // false, before the connection closes.
    if (buf.size() == 0 && c->closing) break;
    // The whole next request must arrive within the idle time, counted from the accept or
    // from the last reply.
    c->stream.expires_after(config.limits.idle_timeout);
    // Only a wait with nothing received counts as idle. A client halfway through a request is
    // therefore not cancelled by shedding or shutdown, only by the deadline.
    if (buf.size() == 0) {
      // Stored before idle is set, so that ShedOldestIdle does not judge this wait by the time of
      // an earlier one.
      c->idle_since = std::chrono::steady_clock::now().time_since_epoch().count();
      c->idle = true;
      size_t got = co_await c->stream.async_read_some(buf.prepare(4096), net::redirect_error(net::use_awaitable, ec));
      c->idle = false;
      buf.commit(got);
      if (ec) break;
    }
    if (first) {
      first = false;
      Opening opening = co_await ReadOpening(*c, buf);
      if (opening == Opening::kGone) break;
      if (opening == Opening::kHttp2) {
        // The deadline set above would otherwise stay on the stream; the idle time is passed to
        // ServeHttp2 instead, along with the bytes already read, preface included.
        c->stream.expires_never();
        std::string received(static_cast<const char*>(buf.data().data()), buf.size());
        co_await ServeHttp2(c, std::move(received), routes, config.limits.idle_timeout);
        co_return;
      }
    }

    // A parser handles one message, so each request gets a new one. A body over its limit leads to
    // the 413 below, and a header over its limit to the 400.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    parser.header_limit(kMaxHeader);
    co_await http::async_read_header(c->stream, buf, parser, net::redirect_error(net::use_awaitable, ec));
    if (!ec) {
      auto& head = parser.get();
      // An HTTP/1.0 client cannot take an interim reply: its expectation is ignored (RFC 9110).
      if (head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue")) {
        // The client may hold its body back until it sees this, so it goes out between reading the
        // header and reading the body. It skips to_wire because an interim reply has no body or
        // Content-Length.
        http::response_header<> cont;
        cont.result(http::status::continue_);
        cont.version(11);
        std::string wire = WireText(cont, {});
        co_await net::async_write(c->stream, net::buffer(wire), net::redirect_error(net::use_awaitable, ec));
      }
      // A request without a body is complete after its header and needs no second read.
      if (!ec && !parser.is_done()) {
        co_await http::async_read(c->stream, buf, parser, net::redirect_error(net::use_awaitable, ec));
      }
    }
    if (ec) {
      // A client that went away or stalled gets nothing; a request that cannot be read gets
      // one error reply, then the connection closes.
      if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
          ec == net::error::operation_aborted || ec.category() == boost::system::system_category() ||
          ec == net::error::eof) {
        break;
      }
      auto reply = ec == http::error::body_limit ? hub::error_response("invalidRequest", "request body too large", 413)
                                                 : hub::error_response("invalidRequest", "malformed HTTP request", 400);
      // The request may have failed before its version was parsed, so the reply uses HTTP/1.1. It
      // always closes, as the start of a next request can no longer be found in the stream.
      auto res = to_wire(std::move(reply), 11, false);
      co_await send(res, false);
      break;
    }
    // The idle time ends with a complete request, so a slow route does not use it up; send sets a
    // separate deadline for the reply.
    c->stream.expires_never();

    auto& req = parser.get();
    hub::HttpRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    if (auto it = req.find(http::field::content_type); it != req.end()) {
      request.content_type = std::string(it->value());
    }
    // Only the body is moved out; the method, version and keep-alive below are still read from the
    // parser's header.
    request.body = std::move(req.body());
    const bool head = req.method() == http::verb::head;
    const unsigned version = req.version();
    const bool wants_keep_alive = req.keep_alive();

    hub::HttpResponse reply = co_await routes->Handle(std::move(request));
    // Read after the route has finished, so a shutdown or shedding that began meanwhile still
    // turns this reply into the last one.
    const bool keep = wants_keep_alive && !c->closing;
    auto res = to_wire(std::move(reply), version, keep);
    co_await send(res, head);
    if (ec || !keep) break;
  }
  c->stream.socket().shutdown(Local::socket::shutdown_send, ec);
  c->stream.socket().close(ec);
}

HelperServer::HelperServer(Runtime& runtime, ServerConfig config, std::shared_ptr<hub::HelperRoutes> routes,
                           std::shared_ptr<hub::MessageLog> log)
    : impl_(std::make_shared<Impl>(runtime, std::move(config), std::move(routes), std::move(log))) {}

// Blocks until the strands have finished, so the runtime must still be running and this must not
// be called from a handler on one of them.
HelperServer::~HelperServer() {
  Shutdown();
  WaitDrained();
}

hub::HelperResult<void> HelperServer::Bind() {
  const std::string& path = impl_->config.socket_path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) {
    return hub::HelperFail(hub::HelperError::FromErrno(errno).Context("remove stale " + path));
  }
  auto bind_error = [&](int err) { return hub::HelperFail(hub::HelperError::FromErrno(err).Context("bind " + path)); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, which the zeroed addr supplies: with the 108
  // bytes Linux gives sun_path, 107 characters fit and 108 are refused.
  if (path.size() >= sizeof addr.sun_path) return bind_error(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return bind_error(errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, kBacklog) != 0) {
    // Saved first, because close can overwrite errno.
    int err = errno;
    ::close(fd);
    return bind_error(err);
  }
  boost::system::error_code ec;
  impl_->acceptor.emplace(impl_->accept_strand);
  impl_->acceptor->assign(Local(), fd, ec);
  if (ec) {
    ::close(fd);
    impl_->acceptor.reset();
    return bind_error(ec.value());
  }
  if (::chmod(path.c_str(), 0660) != 0) {
    int err = errno;
    impl_->acceptor->close(ec);
    // Without an acceptor Start returns at once, so a socket whose mode could not be set is not
    // served.
    impl_->acceptor.reset();
    return hub::HelperFail(hub::HelperError::FromErrno(err).Context("secure " + path));
  }
  return {};
}

void HelperServer::Start() {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->acceptor || impl_->accepting || impl_->shutdown_requested) return;
    // Set before the coroutine is spawned, so a WaitDrained that follows at once already counts
    // the loop as running.
    impl_->accepting = true;
  }
  auto self = impl_;
  // AcceptLoop clears accepting when it returns normally; this covers an exit by exception, which
  // would otherwise leave WaitDrained blocked.
  net::co_spawn(impl_->accept_strand, self->AcceptLoop(), [self](std::exception_ptr) {
    std::lock_guard lock(self->mu);
    self->accepting = false;
    self->drained.notify_all();
  });
}

void HelperServer::Shutdown() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shutdown_requested) return;
    impl_->shutdown_requested = true;
    open.assign(impl_->connections.begin(), impl_->connections.end());
  }
  auto self = impl_;
  // The acceptor, the timer and stopping belong to the accept strand, so they are changed there.
  // Closing ends a wait for clients, cancelling ends a pause.
  net::post(impl_->accept_strand, [self] {
    self->stopping = true;
    boost::system::error_code ec;
    if (self->acceptor) self->acceptor->close(ec);
    self->pause.cancel();
  });
  for (auto& c : open) {
    net::post(c->stream.get_executor(), [c] {
      // A busy connection without a drain function gets only this flag: Serve finishes the request
      // in hand, replies with keep false and leaves its loop.
      c->closing = true;
      boost::system::error_code ec;
      if (c->drain) {
        c->drain();
      } else if (c->idle) {
        c->stream.socket().cancel(ec);
      }
    });
  }
}

void HelperServer::WaitDrained() {
  std::unique_lock lock(impl_->mu);
  impl_->drained.wait(lock,
                      [&] { return impl_->shutdown_requested && !impl_->accepting && impl_->connections.empty(); });
}

}  // namespace zelk::helper_linux
