#include "kernel/dns/doh_transport.h"

#include <boost/asio/this_coro.hpp>

#include "kernel/common/tls/client.h"
#include "kernel/transport/mux/h2_session.h"

namespace zelk::dns {
namespace {

using namespace std::chrono_literals;

// A health-check PING after this long without a frame from the server.
constexpr auto kDoHPingInterval = 30s;
constexpr size_t kDoHMaxBody = 65535 + 2;

Error DoHClosedError() { return Error("use of closed network connection", ErrorKind::kClosed); }

std::string DoHHostPort(const convert::URL& url) {
  if (!url.Port().empty()) return url.host;
  return netio::JoinHostPort(url.Hostname(), url.scheme == "http" ? "80" : "443");
}

}  // namespace

dohTransport::dohTransport(convert::URL url, tunnel::DNSDialerPtr dialer,
                           std::shared_ptr<const ca::TLSConfig> tls)
    : url_(std::move(url)), dialer_(std::move(dialer)), tls_(std::move(tls)) {}

dohTransport::~dohTransport() { Close(); }

void dohTransport::Close() {
  std::shared_ptr<mux::H2Session> s;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    s = std::move(session_);
  }
  if (s) s->Close();
}

netio::Task<Result<std::shared_ptr<mux::H2Session>>> dohTransport::dial(Context ctx) {
  auto raw = co_await dialer_->DialContext(ctx, "tcp", DoHHostPort(url_));
  if (!raw) co_return Fail(raw.error());
  // The caller's context bounds the handshake: ending it closes the socket.
  auto stop = ctx.AfterFunc([c = *raw] { (void)c->Close(); });
  auto plan = tls::StandardClientHello(*tls_);
  if (!plan) {
    stop();
    (void)(*raw)->Close();
    co_return Fail(plan.error());
  }
  auto conn = co_await tls::Client(*raw, tls_, std::move(*plan));
  stop();
  if (!conn) {
    (void)(*raw)->Close();
    if (auto err = ctx.Err()) co_return Fail(*err);
    co_return Fail(conn.error());
  }
  // Without ALPN the server is taken to speak HTTP/2 as we offered it.
  const std::string& proto = (*conn)->State().negotiated_protocol;
  if (!proto.empty() && proto != "h2") {
    (void)(*conn)->Close();
    co_return Failf("server chose {} but only h2 is spoken here", proto);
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
  co_return *session;
}

netio::Task<Result<std::shared_ptr<mux::H2Session>>> dohTransport::session(Context ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(DoHClosedError());
    if (session_ && !session_->Draining() && !session_->IsClosed()) co_return session_;
  }
  auto fresh = co_await dial(ctx);
  if (!fresh) co_return fresh;
  std::shared_ptr<mux::H2Session> loser;
  std::shared_ptr<mux::H2Session> use;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      loser = *fresh;
    } else if (session_ && !session_->Draining() && !session_->IsClosed()) {
      // Another request dialled meanwhile: share its connection.
      loser = *fresh;
      use = session_;
    } else {
      loser = std::move(session_);
      session_ = use = *fresh;
    }
  }
  if (loser) loser->Close();
  if (!use) co_return Fail(DoHClosedError());
  co_return use;
}

netio::Task<Result<dohResponse>> dohTransport::Get(Context ctx, std::string target) {
  auto s = co_await session(ctx);
  if (!s) co_return Fail(s.error());
  mux::Headers headers{{":method", "GET"},
                       {":scheme", "https"},
                       {":authority", url_.host},
                       {":path", std::move(target)},
                       {"accept", "application/dns-message"}};
  auto stream = (*s)->Request(headers);
  if (!stream) co_return Fail(stream.error());
  auto st = *stream;
  auto stop = ctx.AfterFunc([st] { (void)st->Close(); });
  (void)st->CloseWrite();
  dohResponse out;
  auto head = co_await st->Head();
  if (head) {
    const std::string* status = mux::FindHeader(*head, ":status");
    if (status) out.status = std::atoi(status->c_str());
  }
  Result<void> body_result;
  if (!head) {
    body_result = Fail(head.error());
  } else {
    std::byte chunk[4096];
    for (;;) {
      auto n = co_await st->Read(chunk);
      if (!n) {
        if (!n.error().Is(ErrorKind::kEof)) body_result = Fail(n.error());
        break;
      }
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
  if (!body_result) co_return Fail(body_result.error());
  co_return out;
}

}  // namespace zelk::dns
