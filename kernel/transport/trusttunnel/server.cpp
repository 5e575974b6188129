/*
 * Accepts tunnel requests over TLS on TCP and over QUIC, and turns authenticated CONNECT requests
 * into flows for the configured handler. Two accept loops spawn a coroutine per connection; the
 * HTTP/1.1, HTTP/2 and HTTP/3 paths reduce their requests to one common struct and pass it to a
 * single routine that checks credentials, answers and dispatches. The coroutines share the state
 * by shared_ptr, so it outlives the service object while one of them still runs. Its mutex covers
 * the closed flag, the HTTP/3 listener and the bookkeeping of served connections, and closing sets
 * the flag so that a connection registered later ends at once.
 */
#include "kernel/transport/trusttunnel/server.h"

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <list>
#include <mutex>
#include <optional>

#include "kernel/common/log/log.h"
#include "kernel/common/net/buffered.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/transport/http/h2_server.h"
#include "kernel/transport/hysteria2/stream_conn.h"
#include "kernel/transport/quic/congestion/selection.h"
#include "kernel/transport/quic/http3/server.h"
#include "kernel/transport/quic/listener.h"
#include "kernel/transport/quic/wire/frame.h"
#include "kernel/transport/trusttunnel/flow.h"
#include "kernel/transport/trusttunnel/h3_stream.h"
#include "kernel/transport/trusttunnel/idle.h"
#include "kernel/transport/ws/http_head.h"

namespace zelk::trusttunnel {

namespace asio = boost::asio;
using transport::http::H2Request;

// options is written in the constructor, before a task can be spawned, and is only read
// afterwards, which is why it needs no lock.
struct Service::State {
  ServiceOptions options;
  std::shared_ptr<netio::TcpListener> listener;
  std::mutex mu;
  std::shared_ptr<quic::Listener> h3;  // under mu
  bool closed = false;                 // under mu
  std::list<netio::ConnPtr> conns;     // under mu: the TCP connections being served
  size_t h3_conns = 0;                 // under mu: the HTTP/3 connections being served
};

namespace {

// These 24 bytes open a client's side of HTTP/2; ServeConn peeks this many and compares them
// whole.
constexpr std::string_view kHTTP2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Turns ::ffff:a.b.c.d, the form in which a dual-stack socket shows an IPv4 peer, into a.b.c.d.
// Names without an IP and real IPv6 addresses come back unchanged, and the port stays in each
// case.
netio::Addr Unmapped(netio::Addr a) {
  if (a.ip && a.ip->is_v6() && a.ip->to_v6().is_v4_mapped()) {
    a.ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.ip->to_v6());
  }
  return a;
}

// Only logs: the caller has already sent the refusing status.
void BadRequest(const netio::Addr& from, std::string_view why) {
  log::Errorln("process connection from {}: {}", from.String(), why);
}

// One tunnel request, whichever HTTP version carried it.
struct Incoming {
  std::string method, authority, authorization;
  netio::Addr source;
  // Sends the status before any body byte.
  std::function<netio::Task<Result<void>>(int status)> respond;
  netio::ConnPtr flow;  // request body in, response body out
};

// Checks credentials, then method, then authority, so a peer without valid credentials gets 407
// whatever it asked for. It returns when the flow is over, and callers treat the return as the end
// of the request.
netio::Task<void> ServeRequest(std::shared_ptr<Service::State> state, Incoming in) {
  const netio::Addr source = Unmapped(in.source);
  auto user = Verify(state->options.Users, in.authorization);
  if (!user) {
    (void)co_await in.respond(407);
    BadRequest(source, "authorization failed");
    co_return;
  }
  if (in.method != "CONNECT") {
    (void)co_await in.respond(405);
    BadRequest(source, "unexpected HTTP method " + in.method);
    co_return;
  }
  const std::string& authority = in.authority;
  log::Debugln("[{}] request from {}", *user, source.String());
  log::Debugln("[{}] request to {}", *user, authority);
  auto& handler = *state->options.Handler;
  // Handled ahead of the common 200 below, because this authority can still be refused with a
  // status of its own.
  if (authority == kICMPAuthority) {
    if (!handler.ServesICMP()) {
      (void)co_await in.respond(501);
      co_return;
    }
    if (!co_await in.respond(200)) co_return;
    co_return co_await handler.NewICMPConnection(std::make_shared<ICMPConn>(in.flow), source, *user);
  }
  // A failed answer means there is no one to serve, so the handler is not called. After this 200 a
  // failure can only show as the flow ending, as no second status can follow.
  if (!co_await in.respond(200)) co_return;
  if (authority == kCheckAuthority) co_return;
  if (authority == kUDPAuthority) {
    // The handler wants a destination up front, and only the first record names it. The record is
    // then moved into the packet connection so that its payload is not dropped.
    auto first = co_await ReadClientRecord(*in.flow);
    if (!first) {
      log::Errorln("read first packet of {}: {}", source.String(), first.error());
      co_return;
    }
    const netio::Addr destination = Unmapped(first->addr);
    co_return co_await handler.NewPacketConnection(std::make_shared<ServerPacketConn>(in.flow, std::move(*first)),
                                                   source, destination, *user);
  }
  co_await handler.NewConnection(in.flow, source, AuthorityAddr(authority, "tcp"), *user);
}

// One instance serves the requests of a whole HTTP/2 connection, so it holds only what they share;
// what belongs to one request lives in the frame of Serve.
class Requests final : public transport::http::H2Handler {
 public:
  Requests(std::shared_ptr<Service::State> state, std::shared_ptr<IdleCloser> idle)
      : state_(std::move(state)), idle_(std::move(idle)) {}

  netio::Task<void> Serve(H2Request req) override {
    // Marks the connection as in use until this coroutine ends, so a long tunnel is not taken for
    // idleness.
    IdleCloser::Flow live(idle_);
    auto stream = req.stream;
    Incoming in{req.Field(":method"),
                req.Field(":authority"),
                req.Field("proxy-authorization"),
                stream->RemoteAddr(),
                [stream](int status) -> netio::Task<Result<void>> { co_return stream->Respond(status, {}); },
                stream};
    co_await ServeRequest(state_, std::move(in));
  }

 private:
  std::shared_ptr<Service::State> state_;
  std::shared_ptr<IdleCloser> idle_;
};

// c is a reference and must outlive the task; the lambda in ServeHTTP1 holds the connection by
// shared_ptr for that.
netio::Task<Result<void>> RespondHTTP1(netio::Conn& c, int status) {
  // A 2xx answer to CONNECT carries no length: the tunnel follows it.
  ws::Header fields;
  // The zero length tells the client that a refusal has no body, so its next request can follow on
  // the same connection.
  if (status != 200) fields["Content-Length"] = {"0"};
  const std::string head = ws::WriteResponseHead(status, fields);
  if (auto w = co_await c.Write(std::as_bytes(std::span(head))); !w) co_return Fail(w.error());
  co_return Result<void>{};
}

// HTTP/1.1: a CONNECT answered with 200 turns the connection into its flow; other answers
// leave it for the next request.
netio::Task<void> ServeHTTP1(std::shared_ptr<Service::State> state, net::BufferedConnPtr conn,
                             std::shared_ptr<IdleCloser> idle) {
  for (;;) {
    auto head = co_await ws::ReadRequestHead(*conn);
    if (!head) co_return;
    // Created only after a head has arrived: waiting for the next request counts as idle time.
    IdleCloser::Flow live(idle);
    const bool connect = head->method == "CONNECT";
    // The authority form of a CONNECT's target names the flow, as the Host line would.
    std::string authority = connect && !head->target.empty() && head->target[0] != '/' ? head->target : head->host;
    // Worked out here because authority is moved away below.
    const bool check = authority == kCheckAuthority;
    // Shared with the lambda, so the status can still be read after the request has been moved
    // into ServeRequest.
    auto answered = std::make_shared<int>(0);
    Incoming in{head->method,
                std::move(authority),
                ws::HeaderGet(head->header, "Proxy-Authorization"),
                conn->RemoteAddr(),
                [conn, answered](int status) {
                  *answered = status;
                  return RespondHTTP1(*conn, status);
                },
                conn};
    co_await ServeRequest(state, std::move(in));
    // After a 200 the bytes belonged to the tunnel, so no further head can be read, except after
    // the check, which carries nothing. A CONNECT refused with 407 therefore loops, while another
    // method ends the connection: a body it may carry was not read and would be taken for the next
    // head.
    if (!connect || (*answered == 200 && !check)) co_return;
  }
}

// Keeps a served connection in the state's list, for Close to end it.
class Served {
 public:
  // Tests closed under the lock that Close holds while it sets the flag and copies the list. A
  // connection is thus either in that copy or closed here, never missed by both.
  Served(std::shared_ptr<Service::State> state, netio::ConnPtr conn) : state_(std::move(state)) {
    std::lock_guard lock(state_->mu);
    if (state_->closed) {
      (void)conn->Close();
      return;
    }
    // A list iterator stays valid while other connections come and go, so the destructor can erase
    // its own entry without a search.
    at_ = state_->conns.insert(state_->conns.end(), std::move(conn));
  }
  ~Served() {
    std::lock_guard lock(state_->mu);
    if (at_) state_->conns.erase(*at_);
  }
  // A copy would erase the same entry twice.
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

 private:
  std::shared_ptr<Service::State> state_;
  std::optional<std::list<netio::ConnPtr>::iterator> at_;
};

netio::Task<void> ServeConn(std::shared_ptr<Service::State> state, netio::ConnPtr raw,
                            std::shared_ptr<const tls::ServerConfig> tls) {
  // Registered before the handshake, so Close also reaches a peer that stalls in it.
  Served served(state, raw);
  // The idle timer covers the handshake too, so its callback closes raw: the TLS connection does
  // not exist yet.
  auto idle =
      IdleCloser::Start(co_await asio::this_coro::executor, state->options.IdleTimeout, [raw] { (void)raw->Close(); });
  auto secured = co_await tls::Server(raw, tls);
  if (!secured) {
    idle->Stop();
    (void)raw->Close();
    co_return;
  }
  auto conn = net::NewBufferedConn(*secured);
  // HTTP/2 with prior knowledge is told by its preface; anything else is read as HTTP/1.1.
  auto peeked = co_await conn->Peek(kHTTP2Preface.size());
  // Peeked bytes stay in the buffer, so the chosen server reads from the very first byte. A failed
  // peek counts as not HTTP/2 and leaves the HTTP/1.1 reader to meet the error.
  const bool h2 = !peeked.error && std::string_view(reinterpret_cast<const char*>(peeked.bytes.data()),
                                                    peeked.bytes.size()) == kHTTP2Preface;
  if (h2) {
    (void)co_await transport::http::ServeHTTP2(conn, std::make_shared<Requests>(state, idle));
  } else {
    co_await ServeHTTP1(state, conn, idle);
  }
  idle->Stop();
  (void)conn->Close();
}

netio::Task<void> Accept(std::shared_ptr<Service::State> state, std::shared_ptr<const tls::ServerConfig> tls) {
  // Close takes the pointer out of the state; this copy keeps the listener alive for the pending
  // Accept.
  auto listener = state->listener;
  for (;;) {
    auto a = co_await listener->Accept();
    if (!a) co_return;  // the listener closed
    // Detached, so a slow handshake does not hold up the next accept.
    asio::co_spawn(a->executor, ServeConn(state, std::move(a->conn), tls), asio::detached);
  }
}

// Bounds silence on the QUIC connection itself, whereas IdleTimeout bounds the time without a
// request in progress.
constexpr auto kH3IdleTimeout = std::chrono::seconds(74);

netio::Task<void> ServeH3Request(std::shared_ptr<Service::State> state, std::shared_ptr<H3Stream> flow,
                                 std::shared_ptr<IdleCloser> idle) {
  // Unlike in HTTP/1.1 this comes before the head is read, since an open stream already means a
  // request is under way.
  IdleCloser::Flow live(idle);
  auto head = co_await flow->ReadHead();
  if (!head) {
    (void)flow->Close();
    co_return;
  }
  const std::string* auth = head->Field("proxy-authorization");
  Incoming in{std::move(head->method),
              std::move(head->authority),
              auth ? *auth : std::string(),
              flow->RemoteAddr(),
              [flow](int status) { return flow->Respond(status); },
              flow};
  co_await ServeRequest(state, std::move(in));
  (void)flow->Close();
}

// Counts an HTTP/3 connection among the served ones while it lasts.
class ServedH3 {
 public:
  // Keeps a count and no handle, unlike Served: closing the QUIC listener is what ends these
  // connections.
  explicit ServedH3(std::shared_ptr<Service::State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mu);
    ++state_->h3_conns;
  }
  ~ServedH3() {
    std::lock_guard lock(state_->mu);
    --state_->h3_conns;
  }
  ServedH3(const ServedH3&) = delete;
  ServedH3& operator=(const ServedH3&) = delete;

 private:
  std::shared_ptr<Service::State> state_;
};

netio::Task<void> ServeH3Conn(std::shared_ptr<Service::State> state, std::shared_ptr<quic::Connection> conn) {
  ServedH3 served(state);
  auto strand = co_await asio::this_coro::executor;
  const auto& o = state->options;
  // Chosen before the HTTP/3 session starts, so what the session sends already goes under the
  // configured controller.
  quic::congestion::SetCongestionController(*conn, o.QUICCongestionControl, o.QUICCwnd, o.QUICBBRProfile);
  if (!co_await quic::http3::StartServerSession(conn)) co_return;
  // The close is posted to the QUIC strand, so it does not depend on where the callback runs. The
  // weak pointer keeps a waiting timer from holding a finished connection alive.
  auto idle = IdleCloser::Start(strand, o.IdleTimeout, [strand, weak = std::weak_ptr<quic::Connection>(conn)] {
    asio::post(strand, [weak] {
      if (auto c = weak.lock()) (void)c->CloseWithError(quic::http3::error::kNoError, "");
    });
  });
  for (;;) {
    auto s = co_await conn->AcceptStream(true);
    if (!s) break;
    auto flow = std::make_shared<H3Stream>(
        std::make_shared<hysteria2::StrandStreamConn<quic::Stream>>(strand, *s, conn->LocalAddr(), conn->RemoteAddr()));
    // The flow runs off the QUIC strand; its reads and writes hop back to it.
    asio::co_spawn(NewStrandOf(strand), ServeH3Request(state, std::move(flow), idle), asio::detached);
  }
  // Request coroutines may still be unwinding here; they hold their own references to idle and to
  // their streams.
  idle->Stop();
}

netio::Task<void> AcceptH3(std::shared_ptr<Service::State> state, std::shared_ptr<quic::Listener> listener) {
  auto strand = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await listener->Accept();
    if (!c) co_return;
    asio::co_spawn(strand, ServeH3Conn(state, std::move(*c)), asio::detached);
  }
}

}  // namespace

// A header that does not parse, an unknown user and a wrong password all give nullopt, so the 407
// does not tell them apart.
std::optional<std::string> Verify(const std::map<std::string, std::string>& users, std::string_view header) {
  auto creds = ParseBasicAuth(header);
  if (!creds) return std::nullopt;
  auto it = users.find(creds->user);
  if (it == users.end()) return std::nullopt;
  const std::string& want = it->second;
  // The sizes must match first, as CRYPTO_memcmp reads want.size() bytes from both buffers. It
  // does not stop at the first difference, so its timing does not show how much of a password was
  // right.
  if (want.size() != creds->password.size() || CRYPTO_memcmp(want.data(), creds->password.data(), want.size()) != 0) {
    return std::nullopt;
  }
  return creds->user;
}

netio::Addr AuthorityAddr(std::string_view authority, std::string network) {
  auto hp = netio::SplitHostPort(authority);
  std::string host = hp ? hp->first : std::string(authority);
  uint16_t port = 0;
  if (hp) {
    const unsigned long p = std::strtoul(hp->second.c_str(), nullptr, 10);
    // A port out of range becomes 0 instead of wrapping: "host.test:70000" gives 0, where a bare
    // cast would give 4464. Text that is not a number also gives 0.
    port = p <= 65535 ? uint16_t(p) : 0;
  }
  if (auto ip = netio::ParseIP(host)) return Unmapped(netio::Addr::FromIP(std::move(network), *ip, port));
  return netio::Addr::FromFqdn(std::move(network), std::move(host), port);
}

Service::Service(ServiceOptions options) : state_(std::make_shared<State>()) { state_->options = std::move(options); }

Service::~Service() { (void)Close(); }

Result<void> Service::Start(const boost::asio::any_io_executor& ex, std::shared_ptr<netio::TcpListener> listener,
                            std::shared_ptr<const tls::ServerConfig> tls) {
  // Set before the spawn, because the accept loop takes the listener from the state when it
  // starts.
  state_->listener = std::move(listener);
  asio::co_spawn(NewStrandOf(ex), Accept(state_, std::move(tls)), asio::detached);
  return {};
}

netio::Task<Result<void>> Service::StartHTTP3(netio::PacketConnPtr pc, std::shared_ptr<const tls::ServerConfig> tls) {
  // A copy, since the protocol list is replaced and the caller's configuration is const and
  // shared.
  auto h3tls = std::make_shared<tls::ServerConfig>(*tls);
  h3tls->alpn = {"h3"};
  quic::Config config;
  config.version = quic::wire::kVersion1;
  config.versions = {quic::wire::kVersion1};
  config.idle_timeout = kH3IdleTimeout;
  // Streams without a practical bound: the most a limit can say.
  config.max_incoming_bidi_streams = quic::wire::kMaxStreams;
  config.early_data = true;
  auto l = co_await quic::Listener::Listen(std::move(pc), std::move(h3tls), config);
  if (!l) co_return Fail(l.error());
  auto strand = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(state_->mu);
    // Close may have run while Listen was suspended. It found no listener to close then, so this
    // one is closed here.
    if (state_->closed) {
      (void)(*l)->Close();
      co_return Fail(ErrNetClosing());
    }
    state_->h3 = *l;
  }
  asio::co_spawn(strand, AcceptH3(state_, *l), asio::detached);
  co_return Result<void>{};
}

netio::Addr Service::HTTP3Addr() const {
  std::lock_guard lock(state_->mu);
  // Gives an empty address before StartHTTP3 has succeeded and again after Close.
  return state_->h3 ? state_->h3->Addr() : netio::Addr{};
}

// Includes TCP connections still in their TLS handshake, as they are registered before it.
size_t Service::Connections() const {
  std::lock_guard lock(state_->mu);
  return state_->conns.size() + state_->h3_conns;
}

Result<void> Service::Close() {
  // Handles are gathered under the lock and closed after it is released: the destructors of Served
  // and ServedH3 take the same non-recursive mutex.
  std::shared_ptr<quic::Listener> h3;
  std::list<netio::ConnPtr> conns;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    h3 = std::move(state_->h3);
    // Copied, not moved: each Served holds an iterator into the state's list and will erase its
    // entry through it. The HTTP/3 listener above is moved, so a second Close does not close it
    // again.
    conns = state_->conns;
  }
  // Their serving tasks end on their own strands and leave the list then.
  for (auto& c : conns) (void)c->Close();
  // Its connections are told of the end before its socket closes.
  if (h3) (void)h3->Close();
  if (state_->listener) return std::exchange(state_->listener, nullptr)->Close();
  return {};
}

}  // namespace zelk::trusttunnel
