/*
 * Reads requests from one client connection in a loop, turns the target into a route and calls the
 * matching method of the shared server state. Most replies go out at once. A connect call first
 * waits on a timer that the state can cancel through a waker, and an event stream takes the
 * connection over until the session or the client ends. Timers are touched on the connection's own
 * executor, so wakers coming from other threads post their cancel there.
 */
#include "kernel/listener/hysteria2_realm/http.h"

#include <fmt/format.h>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/convert/url.h"
#include "kernel/common/log/log.h"
#include "kernel/common/net/buffered.h"
#include "kernel/listener/http/message.h"

namespace zelk::hysteria2_realm {
namespace {

namespace asio = boost::asio;
using Timer = asio::steady_timer;

// Atomic because connection tasks may read it on other threads while it is being set. It is loaded
// before each request head, so a change applies from the next head on.
std::atomic<int64_t> headerReadTimeoutNs{std::chrono::nanoseconds(std::chrono::seconds(10)).count()};

// A view without ownership: the text must stay alive until the write that uses it has finished.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Splits without dropping empty parts: "/v1/home/" gives "v1", "home" and "", so a trailing slash
// makes a third segment and matches no route. The parts are views into the path.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

enum class Route { kNone, kRealm, kEvents, kHeartbeat, kConnect, kConnectResponse };

// For kRealm the method stays empty, since that route takes two methods and serveConn checks them
// itself.
struct Match {
  Route route = Route::kNone;
  const char* method = "";
  std::string id;
  std::string nonce;
};

// A segment that cannot be unescaped is used as it stands, and the later check of the realm name
// or nonce decides on it.
std::string Unescaped(std::string_view segment) {
  auto v = convert::PathUnescape(segment);
  return v ? *v : std::string(segment);
}

// A path segment bound to a parameter must not be empty.
Match Resolve(std::string_view target) {
  // The query is cut off first: "/v1/home/connects/ab?x=1" resolves to kConnectResponse with id
  // "home" and nonce "ab". Splitting comes before unescaping, so an escaped slash inside an id
  // does not add a segment.
  auto path = target.substr(0, target.find('?'));
  auto segs = Segments(path);
  Match m;
  if (segs.size() < 2 || segs[0] != "v1" || segs[1].empty()) return m;
  m.id = Unescaped(segs[1]);
  if (segs.size() == 2) {
    m.route = Route::kRealm;
  } else if (segs.size() == 3 && segs[2] == "events") {
    m.route = Route::kEvents;
    m.method = "GET";
  } else if (segs.size() == 3 && segs[2] == "heartbeat") {
    m.route = Route::kHeartbeat;
    m.method = "POST";
  } else if (segs.size() == 3 && segs[2] == "connect") {
    m.route = Route::kConnect;
    m.method = "POST";
  } else if (segs.size() == 4 && segs[2] == "connects" && !segs[3].empty()) {
    m.route = Route::kConnectResponse;
    m.method = "POST";
    m.nonce = Unescaped(segs[3]);
  }
  return m;
}

// An empty content type or an absent length leaves its header out, which a 204 reply needs because
// it has no body.
std::string Head(int status, std::string_view contentType, std::optional<size_t> length, bool close) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, listener::http::StatusText(status));
  if (!contentType.empty()) head += fmt::format("Content-Type: {}\r\n", contentType);
  if (length) head += fmt::format("Content-Length: {}\r\n", *length);
  if (close) head += "Connection: close\r\n";
  return head + "\r\n";
}

// Head and body leave in one write. False means that the write failed and the connection is of no
// further use.
netio::Task<bool> Send(netio::Conn& conn, const Reply& r, bool close) {
  std::string out = Head(r.status, r.status == 204 ? "" : "application/json",
                         r.status == 204 ? std::nullopt : std::optional<size_t>(r.body.size()), close);
  out += r.body;
  co_return (co_await conn.Write(Bytes(out))).has_value();
}

// Wakes a waiting task from any thread by cancelling its timer on the task's executor.
std::function<void()> Waker(const std::shared_ptr<Timer>& timer) {
  // Holding the timer weakly lets a waker outlive its task: once the timer is gone, a late call
  // does nothing. It is looked up again inside the posted handler, as it may go away in between.
  return [weak = std::weak_ptr<Timer>(timer)] {
    if (auto t = weak.lock())
      asio::post(t->get_executor(), [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
  };
}

// Ends the stream's wait when the client sends anything or goes away.
netio::Task<void> WatchClient(std::shared_ptr<net::BufferedConn> conn, std::shared_ptr<bool> gone,
                              std::shared_ptr<Timer> timer) {
  std::byte b[1];
  (void)co_await conn->Read(b);
  *gone = true;
  // Data, end of stream and an error all count as gone, so the result of the read is not looked
  // at. This task is detached and may outlast the stream loop, which is why it shares ownership of
  // what it touches.
  timer->cancel();
}

// Writes the session's events as chunks of one endless response. Each round drains the queue,
// writes what it got, and then sleeps on a timer that has no real expiry, so that a cancel is what
// ends the sleep.
netio::Task<void> StreamEvents(std::shared_ptr<net::BufferedConn> conn, server& srv, const SessionPtr& s,
                               const Call& c) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<Timer>(ex, Timer::time_point::max());
  auto gone = std::make_shared<bool>(false);
  // Registered before the first takeEvents, so an event queued while the response head is being
  // written is found by that call.
  auto waker = srv.addWaker(s, Waker(timer));
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: "
      "keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n";
  (void)co_await conn->Write(Bytes(head));
  asio::co_spawn(ex, WatchClient(conn, gone, timer), asio::detached);
  std::vector<sessionEvent> events;
  for (;;) {
    events.clear();
    bool live = srv.takeEvents(s, events);
    // Events are written before `live` is looked at, so those queued ahead of the session's end
    // still reach the client. The chunk size is hexadecimal: a text of 39 bytes is announced as
    // 27.
    for (const auto& e : events) {
      auto text = formatEvent(e);
      (void)co_await conn->Write(Bytes(fmt::format("{:x}\r\n{}\r\n", text.size(), text)));
    }
    // The zero-length chunk ends the body properly, so the client can tell a finished session from
    // a broken connection.
    if (!live) {
      log::Debugln("[RealmServer] events closed realm={} session={} remote={}", c.realm, s->id, c.remote);
      (void)co_await conn->Write(Bytes("0\r\n\r\n"));
      break;
    }
    if (*gone) {
      log::Debugln("[RealmServer] events disconnected realm={} session={} remote={}", c.realm, s->id, c.remote);
      break;
    }
    // A waker posts its cancel to this strand, so it cannot run before the wait has begun.
    timer->expires_at(Timer::time_point::max());
    (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  srv.removeWaker(s, waker);
  timer->cancel();
}

// Waits for the answer to an attempt, at most kConnectWait. When armAttempt returns false the
// outcome is already in the slot, and there is nothing to wait for.
netio::Task<Reply> WaitConnect(server& srv, const ConnectAttempt& a) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<Timer>(ex, kConnectWait);
  bool armed = srv.armAttempt(a, Waker(timer));
  WaitEnd end = WaitEnd::kAnswered;
  if (armed) {
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // A cancelled wait is reported as kAnswered even if the session ended; finishConnect reads the
    // slot to tell the two apart.
    end = ec ? WaitEnd::kAnswered : WaitEnd::kTimedOut;
  }
  co_return srv.finishConnect(a, end);
}

// The body as the routes see it: at most kBodyLimit bytes; a longer one is marked cut.
netio::Task<Result<void>> ReadBody(net::BufferedConn& conn, const listener::http::Framing& f, Call& c) {
  if (f.chunked) {
    c.bodyTooLong = true;  // not read: the connection ends after the reply
    co_return Result<void>{};
  }
  if (!f.length || *f.length == 0) co_return Result<void>{};
  // A body of exactly 4096 bytes is still read, one of 4097 is not. Handlers that need JSON then
  // reply "invalid json".
  if (*f.length > kBodyLimit) {
    c.bodyTooLong = true;
    co_return Result<void>{};
  }
  c.body.resize(*f.length);
  co_return co_await netio::ReadFull(conn, std::as_writable_bytes(std::span(c.body.data(), c.body.size())));
}

}  // namespace

void setHeaderReadTimeout(std::chrono::nanoseconds d) { headerReadTimeoutNs.store(d.count()); }

netio::Task<void> serveConn(netio::ConnPtr raw, std::shared_ptr<server> srv) {
  std::shared_ptr<net::BufferedConn> conn = net::NewBufferedConn(raw);
  std::string remoteAddr = raw->RemoteAddr().String();
  for (;;) {
    // An idle client and one that sends its head slowly both lose the connection.
    (void)conn->SetReadDeadline(Clock::now() + std::chrono::nanoseconds(headerReadTimeoutNs.load()));
    auto req = co_await listener::http::ReadRequest(*conn);
    (void)conn->SetReadDeadline(netio::kNoDeadline);
    if (!req) break;
    Call c;
    c.authorization = req->header.Get("Authorization");
    // This address is what the per-IP limit counts. Without a configured proxy header, the
    // connection's own address decides.
    c.remote = clientIP(srv->proxyHeader().empty() ? "" : req->header.Get(srv->proxyHeader()), remoteAddr);
    if (!(co_await ReadBody(*conn, req->framing, c))) break;
    // A body left unread leaves the connection out of step: it ends after this reply.
    bool close = c.bodyTooLong || req->header.Get("Connection") == "close" || req->minor == 0;

    auto m = Resolve(req->target);
    c.realm = m.id;
    auto now = Clock::now();
    Reply reply;
    // An unknown path is answered before a wrong method, and both before the handler looks at the
    // realm name or a token.
    if (m.route == Route::kNone) {
      reply = writeErr(404, "not_found", "unknown path");
    } else if (m.route == Route::kRealm ? (req->method != "POST" && req->method != "DELETE")
                                        : req->method != m.method) {
      reply = writeErr(405, "bad_request", "method not allowed");
    } else if (m.route == Route::kRealm) {
      reply = req->method == "POST" ? srv->registerRealm(c, now) : srv->deregister(c, now);
    } else if (m.route == Route::kHeartbeat) {
      reply = srv->heartbeat(c, now);
    } else if (m.route == Route::kConnectResponse) {
      reply = srv->connectResponse(c, m.nonce, now);
    } else if (m.route == Route::kConnect) {
      auto started = srv->beginConnect(c, now);
      // An attempt means that the registered side was notified, so this connection is held until
      // there is an answer, the session ends or the wait runs out. Otherwise the variant holds a
      // finished error reply.
      if (auto* a = std::get_if<ConnectAttempt>(&started)) {
        reply = co_await WaitConnect(*srv, *a);
      } else {
        reply = std::get<Reply>(std::move(started));
      }
    } else {
      auto opened = srv->openEvents(c, now);
      // The stream has written its own response head and body, so no reply follows and the
      // connection cannot take another request.
      if (auto* s = std::get_if<SessionPtr>(&opened)) {
        co_await StreamEvents(conn, *srv, *s, c);
        break;
      }
      reply = std::get<Reply>(std::move(opened));
    }
    if (!(co_await Send(*conn, reply, close)) || close) break;
  }
  (void)conn->Close();
}

}  // namespace zelk::hysteria2_realm
