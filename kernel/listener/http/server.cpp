#include "kernel/listener/http/server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/buffered.h"
#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/net/relay.h"
#include "kernel/common/netio/reset_close.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/runtime/timer.h"
#include "kernel/component/http/tls_client.h"
#include "kernel/listener/common/handshake.h"
#include "kernel/listener/http/authenticate.h"
#include "kernel/listener/http/headers.h"
#include "kernel/listener/inbound/metadata.h"
#include "kernel/transport/socks5/addr.h"

namespace zelk::listener::http {

namespace asio = boost::asio;

namespace {

constexpr size_t kMaxIdleConns = 100;
// An upstream that does not finish its TLS handshake in this time gets the request a 502.
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);

std::atomic<int64_t> expectContinueNs{std::chrono::nanoseconds(std::chrono::seconds(1)).count()};

bool ExpectsContinue(const Request& req) {
  std::string v = req.header.Get("Expect");
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v.find("100-continue") != std::string::npos;
}

std::span<const std::byte> BytesOf(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::atomic<int64_t> upstreamIdleNs{std::chrono::nanoseconds(std::chrono::seconds(90)).count()};

// One upstream connection of the pool: the stream the request goes out on and the buffered
// reader its responses come from. While pooled, a timer closes it once it has been idle for
// the idle time; `idle` decides between that timer and a request that takes it.
struct Upstream {
  netio::ConnPtr conn;
  net::BufferedConnPtr reader;
  std::shared_ptr<std::atomic<bool>> idle;
  TimerHandle closer;
};

// The state of one client connection, shared with its background peek and dial tasks.
struct ConnState {
  api::TunnelPtr tunnel;
  net::BufferedConnPtr client;
  inbound::Additions additions;  // the listener's
  std::string user;              // the current request's, which wins over the additions' own
  notify::AsyncMutex lock;       // orders request reads against the background peek
  bool gone = false;             // the client went away during a request
  netio::ConnPtr inflight;       // the upstream of the request in flight
  std::map<std::string, std::vector<Upstream>> idle;
  size_t idleCount = 0;

  void CloseIdle() {
    for (auto& [key, list] : idle) {
      for (auto& u : list) {
        u.closer.Stop();
        (void)u.conn->Close();
      }
    }
    idle.clear();
    idleCount = 0;
  }
};
using StatePtr = std::shared_ptr<ConnState>;

// A tunnel connection to `target`, as a pipe whose far end the tunnel serves in a task of
// its own, with the additions as they are now (so with the current request's user).
netio::Task<Result<netio::ConnPtr>> DialThroughTunnel(StatePtr st, socks5::Addr target) {
  auto [left, right] = deadline::Pipe();
  auto [conn, metadata] = inbound::NewHTTP(target, *st->client, right, st->additions);
  metadata->InUser = st->user;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(NewStrandOf(ex), st->tunnel->HandleTCPConn(conn, metadata), asio::detached);
  co_return left;
}

// Only the tcp networks; the address must have a SOCKS form.
netio::Task<Result<netio::ConnPtr>> dial(StatePtr st, std::string network, std::string address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return Fail(Error("unsupported network " + network));
  }
  auto target = socks5::ParseAddr(address);
  if (!target) co_return Fail(socks5::ReplyError(static_cast<uint8_t>(socks5::ReplyCode::AddressNotSupported)));
  co_return co_await DialThroughTunnel(st, std::move(*target));
}

// Arms the background peek once: a client that goes away while its request is in flight
// aborts the upstream exchange.
void ArmPeek(const StatePtr& st, bool& armed, const asio::any_io_executor& ex) {
  if (armed) return;
  armed = true;
  asio::co_spawn(
      ex,
      [](StatePtr st) -> netio::Task<void> {
        if (!co_await st->lock.Lock()) co_return;
        notify::AsyncMutex::Guard guard(&st->lock);
        auto pr = co_await st->client->Peek(1);
        if (pr.bytes.empty()) {
          st->gone = true;
          if (st->inflight) (void)st->inflight->Close();
        }
      }(st),
      asio::detached);
}

std::string DefaultPort(const std::string& scheme) { return scheme == "https" ? "443" : "80"; }

// host:port of a URL authority, with the scheme's port when it has none.
std::string AuthorityAddress(const std::string& authority, const std::string& scheme) {
  if (auto hp = netio::SplitHostPort(authority)) {
    return netio::JoinHostPort(hp->first, hp->second.empty() ? DefaultPort(scheme) : hp->second);
  }
  std::string host = authority;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return netio::JoinHostPort(host, DefaultPort(scheme));
}

netio::Task<Result<Upstream>> TakeUpstream(StatePtr st, std::string key, std::string scheme, std::string address,
                                           std::string serverName) {
  for (auto it = st->idle.find(key); it != st->idle.end() && !it->second.empty();) {
    Upstream u = std::move(it->second.back());
    it->second.pop_back();
    --st->idleCount;
    if (u.idle && !u.idle->exchange(false)) continue;  // its idle time ran out: closed
    u.closer.Stop();
    co_return u;
  }
  auto conn = co_await dial(st, "tcp", address);
  if (!conn) co_return Fail(conn.error());
  netio::ConnPtr c = *conn;
  if (scheme == "https") {
    (void)c->SetDeadline(Clock::now() + kTLSHandshakeTimeout);
    auto tls = co_await zelk::http::TlsClient(c, serverName, {});
    if (!tls) {
      (void)c->Close();
      co_return Fail(tls.error());
    }
    (void)c->SetDeadline(netio::kNoDeadline);
    c = *tls;
  }
  co_return Upstream{c, net::NewBufferedConn(c), nullptr, {}};
}

void GiveBack(ConnState& st, const std::string& key, Upstream u) {
  if (st.idleCount >= kMaxIdleConns) {
    (void)u.conn->Close();
    return;
  }
  u.idle = std::make_shared<std::atomic<bool>>(true);
  u.closer = AfterFunc(std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(upstreamIdleNs.load())),
                       [idle = u.idle, c = u.conn] {
                         if (idle->exchange(false)) (void)c->Close();
                       });
  st.idle[key].push_back(std::move(u));
  ++st.idleCount;
}

struct Exchange {
  Response resp;
  Upstream upstream;
  std::string key;
  bool bodySent = true;  // false: the upstream answered before the client's body was asked for
};

// A request with "Expect: 100-continue": the upstream has the expect-continue time to answer
// its head. A 100 Continue, or silence, lets the body go: the client is told to send it. A
// final answer comes back without it (so the upstream connection and the client's end with it).
netio::Task<Result<std::optional<Response>>> AwaitContinue(StatePtr st, Upstream& up, const Request& req) {
  (void)up.conn->SetReadDeadline(Clock::now() + std::chrono::nanoseconds(expectContinueNs.load()));
  auto first = co_await up.reader->Peek(1);
  (void)up.conn->SetReadDeadline(netio::kNoDeadline);
  if (!first.bytes.empty()) {
    auto answer = co_await ReadResponse(*up.reader, req.method == "HEAD", true);
    if (!answer) co_return Fail(answer.error());
    if (answer->status != 100) {
      answer->close = true;
      co_return std::optional<Response>(std::move(*answer));
    }
  } else if (first.error && !first.error->IsTimeout()) {
    co_return Fail(*first.error);
  }
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  if (auto w = co_await st->client->Write(BytesOf(kContinue)); !w) co_return Fail(w.error());
  co_return std::optional<Response>();
}

// Sends the request (its body relayed in its framing) and reads the response head.
netio::Task<Result<Exchange>> RoundTrip(StatePtr st, Request& req) {
  auto ex = co_await asio::this_coro::executor;
  std::string address = AuthorityAddress(req.urlHost, req.scheme);
  std::string serverName = netio::SplitHostPort(address) ? netio::SplitHostPort(address)->first : address;
  std::string key = req.scheme + "://" + address;
  auto up = co_await TakeUpstream(st, key, req.scheme, address, serverName);
  if (!up) co_return Fail(up.error());
  st->inflight = up->conn;
  req.header.Set("Host", req.host);
  bool armed = false;
  std::string head = WriteRequestHead(req);
  if (req.framing.None()) ArmPeek(st, armed, ex);
  auto w = co_await up->conn->Write(BytesOf(head));
  if (w && !req.framing.None() && ExpectsContinue(req)) {
    auto early = co_await AwaitContinue(st, *up, req);
    if (!early) {
      (void)up->conn->Close();
      co_return Fail(early.error());
    }
    if (*early) co_return Exchange{std::move(**early), std::move(*up), std::move(key), false};
  }
  if (w && !req.framing.None()) {
    auto body = co_await RelayBody(*st->client, *up->conn, req.framing);
    if (!body) {
      (void)up->conn->Close();
      co_return Fail(body.error());
    }
    ArmPeek(st, armed, ex);
  }
  if (!w) {
    (void)up->conn->Close();
    co_return Fail(w.error());
  }
  auto resp = co_await ReadResponse(*up->reader, req.method == "HEAD");
  if (!resp) {
    (void)up->conn->Close();
    co_return Fail(resp.error());
  }
  co_return Exchange{std::move(*resp), std::move(*up), std::move(key)};
}

// Keep-alive marking of a response on its way to the client.
void MarkKeepAlive(Response& resp, bool keepAlive) {
  if (!keepAlive) {
    resp.close = true;
  } else if (resp.framing.length && *resp.framing.length > 0) {
    resp.close = false;
  }
  if (resp.close) {
    resp.header.Set("Connection", "close");
  } else {
    resp.header.Set("Proxy-Connection", "keep-alive");
    resp.header.Set("Connection", "keep-alive");
    resp.header.Set("Keep-Alive", "timeout=4");
  }
}

// An upgrade (WebSocket and the like): the request goes out over a tunnel connection of its
// own; a 101 answer joins both sides, any other answer is passed on and the connection ends.
netio::Task<void> handleUpgrade(StatePtr st, Request req) {
  removeProxyHeaders(req.header);
  removeExtraHTTPHostPort(req);
  std::string address = req.host;
  if (!netio::SplitHostPort(address)) address = AuthorityAddress(address, "http");
  auto target = socks5::ParseAddr(address);
  if (!target) co_return;
  auto conn = co_await DialThroughTunnel(st, std::move(*target));
  if (!conn) co_return;
  netio::ConnPtr up = *conn;
  auto reader = net::NewBufferedConn(up);
  req.header.Set("Host", req.host);
  if (!co_await up->Write(BytesOf(WriteRequestHead(req)))) {
    (void)up->Close();
    co_return;
  }
  if (!req.framing.None() && !co_await RelayBody(*st->client, *up, req.framing)) {
    (void)up->Close();
    co_return;
  }
  auto resp = co_await ReadResponse(*reader, false);
  if (!resp) {
    (void)up->Close();
    co_return;
  }
  removeProxyHeaders(resp->header);
  if (!co_await st->client->Write(BytesOf(WriteResponseHead(*resp)))) {
    (void)up->Close();
    co_return;
  }
  if (resp->status == 101) {
    co_await net::Relay(st->client, reader);
  } else if (!co_await RelayBody(*reader, *st->client, resp->framing)) {
    netio::CloseWithReset(st->client);
  }
  (void)up->Close();
}

// What a CONNECT hands to the tunnel once its answer is written.
struct Connected {
  netio::ConnPtr conn;
  api::MetadataPtr metadata;
};

// Serves the client's requests until the connection ends or one is a CONNECT. In a frame of
// its own, which ends before the tunnel relays the CONNECT: a tunnel, which may last, holds
// none of the request loop's state.
netio::Task<std::optional<Connected>> ServeRequests(StatePtr st, auth::AuthStorePtr store) {
  auto authenticator = store ? store->Authenticator() : nullptr;
  bool trusted = !authenticator;
  std::string lastUser;

  for (bool first = true;; first = false) {
    // A kept-alive client has the same time for its next request as for its first (the
    // background peek of the last request may still be waiting for its first byte).
    if (!first) handshake::Begin(st->client);
    if (!co_await st->lock.Lock()) break;
    auto req = co_await [](StatePtr s) -> netio::Task<Result<Request>> {
      notify::AsyncMutex::Guard guard(&s->lock);
      co_return co_await ReadRequest(*s->client);
    }(st);
    if (!req || st->gone) break;
    if (!handshake::End(st->client)) break;
    req->remoteAddr = st->client->RemoteAddr().String();
    bool keepAlive = wantsKeepAlive(*req);

    auto outcome = authenticate(*req, authenticator);
    if (!outcome.refusal) trusted = true;
    st->user = outcome.user;

    std::optional<Response> local;
    if (!trusted) local = std::move(outcome.refusal);

    if (!local && req->method == "CONNECT") {
      std::string established =
          fmt::format("HTTP/{}.{} {:03d} {}\r\n\r\n", req->major, req->minor, 200, "Connection established");
      if (!co_await st->client->Write(BytesOf(established))) break;
      st->CloseIdle();
      // Bytes the client sent behind the request head stay buffered and reach the tunnel
      // first; with none, the relay works on the client socket itself.
      auto [c, metadata] =
          inbound::NewHTTPS(req->urlHost.empty() ? req->target : req->urlHost, st->client, st->additions);
      metadata->InUser = st->user;
      co_return Connected{std::move(c), std::move(metadata)};
    }
    if (!local && isUpgradeRequest(*req)) {
      st->CloseIdle();
      co_await handleUpgrade(st, std::move(*req));
      (void)st->client->Close();
      co_return std::nullopt;
    }
    if (!local && outcome.user != lastUser) {
      st->CloseIdle();  // a pooled upstream connection never serves another user
      lastUser = outcome.user;
    }

    std::optional<Exchange> exchange;
    bool bodyUnread = !req->framing.None();
    if (!local) {
      removeHopByHopHeaders(req->header);
      removeExtraHTTPHostPort(*req);
      if (req->scheme.empty() || req->urlHost.empty()) {
        local = LocalResponse(*req, 400);
      } else {
        bodyUnread = false;
        auto r = co_await RoundTrip(st, *req);
        st->inflight = nullptr;
        if (!r) {
          local = LocalResponse(*req, 502);
        } else {
          bodyUnread = !r->bodySent;
          exchange = std::move(*r);
        }
      }
    }

    Response& resp = local ? *local : exchange->resp;
    bool upstreamClose = !exchange || resp.close;
    if (exchange) removeHopByHopHeaders(resp.header);
    MarkKeepAlive(resp, keepAlive);
    // A body left unread cannot be skipped reliably: the connection ends with this answer.
    if (bodyUnread && !resp.close) {
      resp.close = true;
      MarkKeepAlive(resp, false);
    }
    if (!co_await st->client->Write(BytesOf(WriteResponseHead(resp)))) break;
    if (exchange) {
      auto body = co_await RelayBody(*exchange->upstream.reader, *st->client, resp.framing);
      if (!body) {
        (void)exchange->upstream.conn->Close();
        // A body cut on the way (the upstream reset) must not end like a whole one.
        netio::CloseWithReset(st->client);
        break;
      }
      if (upstreamClose || resp.framing.untilEOF) {
        (void)exchange->upstream.conn->Close();
      } else {
        GiveBack(*st, exchange->key, std::move(exchange->upstream));
      }
    }
    if (resp.close) break;
  }
  st->CloseIdle();
  (void)st->client->Close();
  co_return std::nullopt;
}

}  // namespace

void SetUpstreamIdleTimeout(std::chrono::nanoseconds d) { upstreamIdleNs.store(d.count()); }
void SetExpectContinueTimeout(std::chrono::nanoseconds d) { expectContinueNs.store(d.count()); }

netio::Task<void> HandleConn(netio::ConnPtr conn, api::TunnelPtr tunnel, auth::AuthStorePtr store,
                             inbound::Additions additions) {
  auto st = std::make_shared<ConnState>();
  st->tunnel = tunnel;
  st->client = net::NewBufferedConn(std::move(conn));
  st->additions = std::move(additions);
  auto connected = co_await ServeRequests(st, std::move(store));
  if (!connected) co_return;
  // The request loop's state (the pool's map, the lock, the additions) is not the tunnel's:
  // an idle CONNECT tunnel, which may last for hours, keeps none of it.
  st.reset();
  co_await tunnel->HandleTCPConn(std::move(connected->conn), std::move(connected->metadata));
}

}  // namespace zelk::listener::http
