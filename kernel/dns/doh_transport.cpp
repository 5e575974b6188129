/*
 * Sends DNS queries as HTTP GETs over HTTP/3, HTTP/2 or HTTP/1.1, keeping connections between
 * requests. Get first settles whether HTTP/3 is used; otherwise tcpGet takes the shared HTTP/2
 * session, then an idle HTTP/1.1 connection, and dials when there is neither. A dialled session
 * goes through adopt before h2Get uses it, while http1On hands a reusable connection to putIdle.
 * The session, its request count, the idle queue and closed_ are shared under mu_, which is not
 * held across a co_await. Connections opened while Close runs are caught by checks of closed_
 * before they are stored.
 */
#include "kernel/dns/doh_transport.h"

#include <cstdlib>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "kernel/common/log/log.h"
#include "kernel/component/tls/engine/client.h"
#include "kernel/dns/doh_http3.h"
#include "kernel/dns/doh_probe.h"
#include "kernel/transport/mux/h2_session.h"

namespace zelk::dns {
namespace {

using namespace std::chrono_literals;

// A health-check PING after this long without a frame from the server.
constexpr auto kDoHPingInterval = 30s;

Error DoHClosedError() { return Error("use of closed network connection", ErrorKind::kClosed); }

std::string DoHHostPort(const convert::URL& url) {
  if (!url.Port().empty()) return url.host;
  return netio::JoinHostPort(url.Hostname(), url.scheme == "http" ? "80" : "443");
}

bool DoHSessionUsable(const std::shared_ptr<mux::H2Session>& s) { return s && !s->Draining() && !s->IsClosed(); }

}  // namespace

// http3_allowed_ tests the member tls_, not the parameter, which has been moved from by then; this
// relies on tls_ being declared before http3_allowed_. Without TLS settings the http3 flag has no
// effect.
dohTransport::dohTransport(convert::URL url, UpstreamDialerPtr dialer, std::shared_ptr<const ca::TLSConfig> tls,
                           bool http3, bool tcp)
    : url_(std::move(url)),
      dialer_(std::move(dialer)),
      tls_(std::move(tls)),
      http3_allowed_(http3 && tls_),
      tcp_allowed_(tcp) {}

dohTransport::~dohTransport() { Close(); }

// Takes the connections out under mu_ and closes them after releasing it. http3_ is copied, not
// moved, because chooseHTTP3 reads it under choose_mu_ alone and goes on returning it. A second
// call finds no session and no idle connections.
void dohTransport::Close() {
  std::shared_ptr<mux::H2Session> s;
  std::deque<Idle> idle;
  std::shared_ptr<dohHTTP3Transport> h3;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    s = std::move(session_);
    idle.swap(idle_);
    h3 = http3_;
  }
  if (h3) h3->Close();
  if (s) s->Close();
  for (auto& i : idle) (void)i.conn->Close();
}

// The caller must hold mu_. A draining or closed session counts as absent, which makes tcpGet look
// for another connection.
std::shared_ptr<mux::H2Session> dohTransport::liveSessionLocked() const {
  return DoHSessionUsable(session_) ? session_ : nullptr;
}

netio::Task<Result<dohTransport::Dialled>> dohTransport::dial(Context ctx) {
  auto raw = co_await dialer_->DialContext(ctx, "tcp", DoHHostPort(url_));
  if (!raw) co_return Fail(raw.error());
  if (!tls_) co_return Dialled{.http1 = *raw};
  // The caller's context bounds the handshake: ending it closes the socket.
  const AfterFuncGuard stop(ctx.AfterFunc([c = *raw] { (void)c->Close(); }));
  auto plan = tls::StandardClientHello(*tls_);
  if (!plan) {
    // Disarms the context's callback before this path closes the socket itself.
    stop();
    (void)(*raw)->Close();
    co_return Fail(plan.error());
  }
  auto conn = co_await tls::Client(*raw, tls_, std::move(*plan));
  stop();
  if (!conn) {
    (void)(*raw)->Close();
    // When the context ended, its callback closed the socket and the handshake error is just a
    // consequence, so the context's own error is reported.
    if (auto err = ctx.Err()) co_return Fail(*err);
    co_return Fail(conn.error());
  }
  // A server that negotiates nothing speaks HTTP/1.1.
  const std::string proto = (*conn)->State().negotiated_protocol;
  if (proto.empty() || proto == "http/1.1") co_return Dialled{.http1 = *conn};
  if (proto != "h2") {
    (void)(*conn)->Close();
    co_return Failf("server chose {:?}, which is not spoken over TLS here", proto);
  }
  mux::H2Options options;
  options.auto_respond = false;
  options.require_ok = false;
  options.label = "doh";
  options.ping_interval = kDoHPingInterval;
  auto ex = co_await boost::asio::this_coro::executor;
  auto session = mux::StartHttp2(*conn, mux::Role::kClient, options, ex);
  if (!session) {
    (void)(*conn)->Close();
    co_return Fail(session.error());
  }
  co_return Dialled{.session = *session};
}

// Returns the session to use, or null when the transport was closed during the dial. If two
// requests dial at once, the first installs its session, and the second gets that one back while
// its own is closed. Closing happens after mu_ is released.
std::shared_ptr<mux::H2Session> dohTransport::adopt(std::shared_ptr<mux::H2Session> fresh) {
  std::shared_ptr<mux::H2Session> loser;
  std::shared_ptr<mux::H2Session> use;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      loser = std::move(fresh);
    } else if (auto live = liveSessionLocked()) {
      // Another request dialled meanwhile: share its connection.
      loser = std::move(fresh);
      use = std::move(live);
    } else {
      loser = std::move(session_);
      session_ = use = std::move(fresh);
      session_requests_ = 0;
      session_idle_since_ = Clock::now();
    }
  }
  if (loser) loser->Close();
  return use;
}

void dohTransport::putIdle(netio::ConnPtr conn) {
  std::deque<Idle> evicted;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      evicted.push_back(Idle{std::move(conn), {}});
    } else {
      // Makes room before adding: with four connections waiting, the front one, idle longest, is
      // evicted and the new one becomes the fourth.
      while (idle_.size() >= kMaxIdleHTTP1) {
        evicted.push_back(std::move(idle_.front()));
        idle_.pop_front();
      }
      idle_.push_back(Idle{std::move(conn), Clock::now()});
    }
  }
  for (auto& e : evicted) (void)e.conn->Close();
}

// choose_mu_ is held throughout the probe, so requests arriving together wait for one result
// instead of probing in parallel. A null pointer means TCP is to be used; an error means that no
// version is left.
netio::Task<Result<std::shared_ptr<dohHTTP3Transport>>> dohTransport::chooseHTTP3(Context ctx) {
  co_await choose_mu_.Lock();
  AsyncLockGuard guard(&choose_mu_);
  if (chosen_) co_return http3_;
  chosen_ = true;
  auto remote = co_await probeH3(ctx, dialer_, url_, tls_, tcp_allowed_);
  if (!remote) {
    log::Debugln("[{}] using HTTP/2 for this upstream: {}", url_.scheme + "://" + url_.host + url_.raw_path,
                 remote.error());
    if (!tcp_allowed_) {
      chosen_ = false;  // nothing else to use: the next request probes again
      co_return Failf("{}: HTTP1/1 and HTTP2 are not supported by this upstream", remote.error());
    }
    co_return std::shared_ptr<dohHTTP3Transport>();
  }
  log::Debugln("[{}] using HTTP/3 for this upstream: QUIC was faster", url_.scheme + "://" + url_.host + url_.raw_path);
  auto h3 = std::make_shared<dohHTTP3Transport>(url_, dialer_, tls_, *remote);
  std::lock_guard lock(mu_);
  if (closed_) h3->Close();
  http3_ = h3;
  co_return h3;
}

netio::Task<Result<dohResponse>> dohTransport::Get(Context ctx, std::string target) {
  if (http3_allowed_) {
    auto h3 = co_await chooseHTTP3(ctx);
    if (!h3) co_return Fail(h3.error());
    if (*h3) co_return co_await (*h3)->Get(std::move(ctx), std::move(target));
  }
  co_return co_await tcpGet(std::move(ctx), std::move(target));
}

netio::Task<Result<dohResponse>> dohTransport::tcpGet(Context ctx, std::string target) {
  for (;;) {
    std::shared_ptr<mux::H2Session> s;
    netio::ConnPtr idle;
    std::vector<netio::ConnPtr> expired;
    std::shared_ptr<mux::H2Session> expiredSession;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Fail(DoHClosedError());
      const auto now = Clock::now();
      // A session expires when no request is counted on it and 300 s have passed since the last
      // one ended, so a long-running request keeps it open.
      if (session_ && session_requests_ == 0 && now - session_idle_since_ >= kIdleTimeout) {
        expiredSession = std::move(session_);
      }
      // Entries are added at the back with the current time, so the front is the oldest. With idle
      // times of 310, 305 and 20 s, the first two are removed and the loop stops at the third.
      while (!idle_.empty() && now - idle_.front().since >= kIdleTimeout) {
        expired.push_back(std::move(idle_.front().conn));
        idle_.pop_front();
      }
      s = liveSessionLocked();
      if (!s && !idle_.empty()) {
        idle = std::move(idle_.back().conn);
        idle_.pop_back();
      }
    }
    if (expiredSession) expiredSession->Close();
    for (auto& c : expired) (void)c->Close();
    if (s) co_return co_await h2Get(std::move(ctx), std::move(s), std::move(target));
    if (!idle) break;
    // ctx and target are passed as copies because a retry needs them again. The connection is
    // moved out, and http1On either returns it to the pool or closes it.
    auto out = co_await http1On(ctx, std::move(idle), target);
    // A kept-alive connection the server closed meanwhile costs one attempt.
    if (!out.response && out.nothingReceived && !ctx.Err()) continue;
    co_return std::move(out.response);
  }
  auto dialled = co_await dial(ctx);
  if (!dialled) co_return Fail(dialled.error());
  if (dialled->session) {
    auto s = adopt(std::move(dialled->session));
    if (!s) co_return Fail(DoHClosedError());
    co_return co_await h2Get(std::move(ctx), std::move(s), std::move(target));
  }
  auto out = co_await http1On(std::move(ctx), std::move(dialled->http1), std::move(target));
  co_return std::move(out.response);
}

netio::Task<http1Outcome> dohTransport::http1On(Context ctx, netio::ConnPtr conn, std::string target) {
  const AfterFuncGuard stop(ctx.AfterFunc([conn] { (void)conn->Close(); }));
  auto out = co_await http1Get(conn, url_.host, std::move(target));
  stop();
  // The callback may have closed the connection even though a response arrived, so an ended
  // context both replaces the result and keeps the connection out of the pool.
  if (auto err = ctx.Err()) {
    out.response = Fail(*err);
    out.reusable = false;
  }
  if (out.reusable && out.response) {
    putIdle(std::move(conn));
  } else {
    (void)conn->Close();
  }
  co_return out;
}

netio::Task<Result<dohResponse>> dohTransport::h2Get(Context ctx, std::shared_ptr<mux::H2Session> s,
                                                     std::string target) {
  {
    std::lock_guard lock(mu_);
    if (s == session_) ++session_requests_;
  }
  // Undoes the count on every way out of the coroutine. With two requests running the count goes
  // 2, 1, 0, and idle time starts at the second one's end. If session_ was replaced meanwhile, s
  // no longer matches and the new session's count is left alone.
  struct Done {
    dohTransport* t;
    const std::shared_ptr<mux::H2Session>& s;
    ~Done() {
      std::lock_guard lock(t->mu_);
      if (s == t->session_ && --t->session_requests_ == 0) t->session_idle_since_ = Clock::now();
    }
  } done{this, s};
  mux::Headers headers{{":method", "GET"},
                       {":scheme", "https"},
                       {":authority", url_.host},
                       {":path", std::move(target)},
                       {"accept", "application/dns-message"}};
  auto stream = s->Request(headers);
  if (!stream) co_return Fail(stream.error());
  auto st = *stream;
  // Ending the context closes this stream, not the session, which other requests may be using.
  const AfterFuncGuard stop(ctx.AfterFunc([st] { (void)st->Close(); }));
  (void)st->CloseWrite();
  dohResponse out;
  auto head = co_await st->Head();
  if (head) {
    const std::string* status = mux::FindHeader(*head, ":status");
    if (status) out.status = std::atoi(status->c_str());
  }
  Result<void> body_result;
  if (head) {
    std::byte chunk[4096];
    for (;;) {
      auto n = co_await st->Read(chunk);
      if (!n) {
        if (!n.error().Is(ErrorKind::kEof)) body_result = Fail(n.error());
        break;
      }
      // Checked before appending, so the body kept in memory does not exceed kDoHMaxBody.
      if (out.body.size() + *n > kDoHMaxBody) {
        body_result = Failf("response body larger than {} bytes", kDoHMaxBody);
        break;
      }
      out.body.append(reinterpret_cast<const char*>(chunk), *n);
    }
  }
  stop();
  (void)st->Close();
  if (auto err = ctx.Err()) co_return Fail(*err);
  if (!head) co_return Fail(head.error());
  // A failed body read does not fail the call: the caller gets the status and the bytes read so
  // far, with the error beside them.
  if (!body_result) out.readError = body_result.error();
  co_return out;
}

}  // namespace zelk::dns
