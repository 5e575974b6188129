#include "kernel/dns/doq.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/context/end_post.h"
#include "kernel/common/log/log.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/component/ca/ca.h"
#include "kernel/dns/exchange.h"
#include "kernel/transport/quic/connection.h"

namespace zelk::dns {
namespace {

namespace asio = boost::asio;

constexpr int kMaxRetries = 2;

// The reply bytes of one stream, or why there are none; streamFailed marks a stream that
// could not be opened, which a fresh connection may still carry.
struct StreamOutcome {
  Result<std::vector<std::byte>> reply = Fail(ErrCanceled());
  bool streamFailed = false;
};

// Fills p from the stream; EOF before the end is an error of its own.
Task<Result<void>> ReadFull(quic::Stream& s, std::span<std::byte> p) {
  size_t got = 0;
  while (got < p.size()) {
    auto n = co_await s.Read(p.subspan(got));
    if (!n) {
      if (n.error().Is(ErrorKind::kEof)) co_return Fail(Error("unexpected EOF", ErrorKind::kEof));
      co_return Fail(n.error());
    }
    got += *n;
  }
  co_return Result<void>{};
}

// Runs on the connection's strand: one query on a new stream, FIN after it (RFC 9250 §4.2).
Task<StreamOutcome> OnStream(Context ctx, std::shared_ptr<quic::Connection> conn, const std::vector<std::byte>& framed,
                             std::string addr) {
  auto stream = co_await conn->OpenStream(true);
  if (!stream) co_return StreamOutcome{.reply = Fail(stream.error()), .streamFailed = true};
  auto s = *stream;
  // The caller's end fails the pending read or write at once.
  EndPost stop(ctx, co_await asio::this_coro::executor, [weak = std::weak_ptr<quic::Stream>(s)] {
    if (auto s = weak.lock()) {
      s->CancelRead(dnsOverQUIC::kInternalError);
      s->CancelWrite(dnsOverQUIC::kInternalError);
    }
  });
  auto run = [&]() -> Task<Result<std::vector<std::byte>>> {
    if (auto w = co_await s->Write(framed); !w) co_return Failf("failed to write to a QUIC stream: {}", w.error());
    if (auto c = s->CloseWrite(); !c) co_return Failf("failed to write to a QUIC stream: {}", c.error());
    std::array<std::byte, 2> prefix{};
    if (auto r = co_await ReadFull(*s, prefix); !r)
      co_return Failf("reading response length from {}: {}", addr, r.error());
    const size_t length = std::to_integer<size_t>(prefix[0]) << 8 | std::to_integer<size_t>(prefix[1]);
    if (length == 0) co_return Failf("received empty response from {}", addr);
    std::vector<std::byte> reply(length);
    if (auto r = co_await ReadFull(*s, reply); !r) co_return Failf("reading response from {}: {}", addr, r.error());
    co_return reply;
  };
  StreamOutcome out{.reply = co_await run()};
  stop.Stop();
  if (!out.reply) {
    if (auto err = ctx.Err()) out.reply = Fail(*err);
    s->CancelRead(dnsOverQUIC::kInternalError);
  }
  co_return out;
}

// Ends the connection on its own strand, where its last reference is then dropped too.
void CloseOn(dnsOverQUIC::Cached c, uint64_t code) {
  auto strand = c.strand;
  asio::post(strand, [conn = std::move(c.conn), code] {
    if (auto r = conn->CloseWithError(code, ""); !r && !conn->CloseReason()) {
      log::Errorln("failed to close the conn: {}", r.error());
    }
  });
}

bool ContainsText(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

}  // namespace

bool isQUICRetryError(const Error& e) {
  const std::string& m = e.Message();
  return ContainsText(m, "quic: peer closed with application error 0x0:") ||
         ContainsText(m, "quic: peer closed with NO_ERROR") || ContainsText(m, "quic: connection idle for too long") ||
         ContainsText(m, "stateless reset");
}

Task<Result<std::shared_ptr<quic::Connection>>> dialQUICUpstream(Context ctx, const UpstreamDialerPtr& dialer,
                                                                 netio::Addr remote,
                                                                 std::shared_ptr<const ca::TLSConfig> tls) {
  auto pc = co_await dialer->ListenPacket(ctx, "udp", remote.String());
  if (!pc) co_return Fail(pc.error());
  // The handshake ends with the caller's context: closing the socket fails it. The action
  // does not own the socket, and the dial waits for one that has begun: the socket belongs
  // to this task's event loop, and holding it on the thread that ended the context while the
  // dial ends would make that thread its last owner, after the loop may have gone.
  auto stop = ctx.AfterFunc([weak = std::weak_ptr(*pc)] {
    if (auto conn = weak.lock()) (void)conn->Close();
  });
  auto conn = co_await quic::Dial(*pc, remote, std::move(tls));
  stop.StopAndWait();
  if (!conn) {
    (void)(*pc)->Close();
    if (auto err = ctx.Err()) co_return Fail(*err);
  }
  co_return conn;
}

dnsOverQUIC::dnsOverQUIC(std::string addr, UpstreamDialerPtr dialer, bool skipCertVerify, std::string nameCertVerify)
    : addr_(std::move(addr)),
      dialer_(std::move(dialer)),
      skip_cert_verify_(skipCertVerify),
      name_cert_verify_(std::move(nameCertVerify)) {}

dnsOverQUIC::~dnsOverQUIC() { (void)Close(); }

bool dnsOverQUIC::HasConnection() const {
  std::lock_guard lock(conn_mu_);
  return conn_.has_value();
}

Result<void> dnsOverQUIC::Close() {
  std::lock_guard lock(conn_mu_);
  if (conn_) CloseOn(*conn_, kNoError);
  return {};
}

void dnsOverQUIC::ResetConnection() {
  std::lock_guard lock(conn_mu_);
  if (conn_) CloseOn(std::move(*conn_), kNoError);
  conn_.reset();
}

void dnsOverQUIC::closeConnWithError(const std::optional<Error>& err) {
  std::lock_guard lock(conn_mu_);
  if (!conn_) return;
  CloseOn(std::move(*conn_), err ? kInternalError : kNoError);
  conn_.reset();
}

Task<Result<Msg>> dnsOverQUIC::ExchangeContext(Context ctx, Msg query) {
  // RFC 9250 §4.2.1: the server sees ID 0; the caller gets its own ID back.
  const uint16_t id = query.header.id;
  query.header.id = 0;
  // The codec refuses messages beyond the 65,535 bytes that the length prefix can say.
  auto wire = message::Pack(query);
  if (!wire) co_return Failf("failed to pack DNS message for DoQ: {}", wire.error());
  std::vector<std::byte> framed(2 + wire->size());
  framed[0] = static_cast<std::byte>(wire->size() >> 8);
  framed[1] = static_cast<std::byte>(wire->size());
  std::copy(wire->begin(), wire->end(), framed.begin() + 2);

  const bool hadConnection = HasConnection();
  auto reply = co_await exchange(ctx, framed);
  for (int retries = 0;
       !reply && hadConnection && isQUICRetryError(reply.error()) && !ctx.Err() && retries < kMaxRetries; ++retries) {
    log::Debugln("re-creating the QUIC connection and retrying due to {}", reply.error());
    closeConnWithError(reply.error());
    reply = co_await exchange(ctx, framed);
  }
  if (!reply) {
    closeConnWithError(reply.error());
    co_return Fail(reply.error());
  }
  reply->header.id = id;
  co_return reply;
}

Task<Result<Msg>> dnsOverQUIC::exchange(Context ctx, const std::vector<std::byte>& framed) {
  auto c = co_await getConnection(ctx, true);
  if (!c) co_return Fail(c.error());
  auto out = co_await asio::co_spawn(c->strand, OnStream(ctx, c->conn, framed, addr_), asio::use_awaitable);
  if (out.streamFailed) {
    c = co_await getConnection(ctx, false);
    if (!c) co_return Fail(c.error());
    out = co_await asio::co_spawn(c->strand, OnStream(ctx, c->conn, framed, addr_), asio::use_awaitable);
  }
  if (!out.reply) co_return Fail(out.reply.error());
  auto msg = message::Parse(*out.reply);
  if (!msg) co_return Failf("unpacking response from {}: {}", addr_, msg.error());
  co_return std::move(*msg);
}

Task<Result<dnsOverQUIC::Cached>> dnsOverQUIC::getConnection(Context ctx, bool useCached) {
  std::optional<Cached> stale;
  {
    std::lock_guard lock(conn_mu_);
    if (conn_ && useCached) co_return *conn_;
    if (conn_) stale = *conn_;
  }
  co_await open_mu_.Lock();
  AsyncLockGuard guard(&open_mu_);
  {
    // Another query may have opened one meanwhile.
    std::lock_guard lock(conn_mu_);
    const bool replaced = conn_ && (!stale || conn_->conn != stale->conn);
    if (replaced) co_return *conn_;
  }
  if (stale) CloseOn(*stale, kNoError);
  auto fresh = co_await openConnection(ctx);
  if (!fresh) co_return Fail(fresh.error());
  std::lock_guard lock(conn_mu_);
  if (conn_ && (!stale || conn_->conn != stale->conn)) CloseOn(*conn_, kNoError);
  conn_ = *fresh;
  co_return *fresh;
}

Task<Result<dnsOverQUIC::Cached>> dnsOverQUIC::openConnection(Context ctx) {
  // The dialer resolves the server (directly or through the proxy's resolution).
  auto probe = co_await dialer_->DialContext(ctx, "udp", addr_);
  if (!probe) co_return Failf("failed to open a QUIC connection: {}", probe.error());
  const netio::Addr remote = (*probe)->RemoteAddr();
  (void)(*probe)->Close();
  if (!remote.ip) co_return Failf("failed to open a QUIC connection: {} has no IP address", remote.String());

  auto cfg = std::make_shared<ca::TLSConfig>();
  if (auto hp = netio::SplitHostPort(addr_)) cfg->ServerName = hp->first;
  cfg->InsecureSkipVerify = skip_cert_verify_;
  cfg->NextProtos = {"doq"};
  auto tls = ca::GetTLSConfig({.TLSConfig = cfg, .NameCertVerify = name_cert_verify_});
  if (!tls) co_return Fail(tls.error());

  auto strand = NewStrandOf(co_await asio::this_coro::executor);
  auto dialed = co_await asio::co_spawn(
      strand,
      [](UpstreamDialerPtr dialer, Context ctx, netio::Addr remote,
         std::shared_ptr<const ca::TLSConfig> tls) -> Task<Result<std::shared_ptr<quic::Connection>>> {
        co_return co_await dialQUICUpstream(ctx, dialer, remote, std::move(tls));
      }(dialer_, ctx, remote, *tls),
      asio::use_awaitable);
  if (!dialed) co_return Failf("opening quic connection to {}: {}", addr_, dialed.error());
  co_return Cached{.conn = std::move(*dialed), .strand = std::move(strand)};
}

std::shared_ptr<dnsOverQUIC> newDoQ(const std::string& address, resolver::ResolverPtr r,
                                    const std::map<std::string, std::string>& params, api::ProxyAdapterPtr proxyAdapter,
                                    const std::string& proxyName) {
  auto param = [&](const char* key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  };
  return std::make_shared<dnsOverQUIC>(address, newUpstreamDialer(std::move(r), std::move(proxyAdapter), proxyName),
                                       param("skip-cert-verify") == "true", param("name-cert-verify"));
}

}  // namespace zelk::dns
