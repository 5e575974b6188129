/*
 * Sends HTTPS requests over HTTP/1.1 or HTTP/2, picked per origin by what earlier TLS handshakes
 * negotiated. RoundTrip derives the origin from the URL, fetches that origin's pair of transports
 * and uses one, whose dials come back to dialTLSWithExpectedALPN. A dial that negotiates the other
 * protocol records it under mu_ and fails with the retry error, which makes RoundTrip choose
 * again. The round tripper must be owned by a shared_ptr, because the dial callbacks reach it
 * through a weak one.
 */
#include "kernel/transport/mekya/round_tripper.h"

#include <fmt/format.h>

#include "kernel/common/utils/text.h"
#include "kernel/component/tls/uconn.h"

namespace zelk::mekya {
namespace {

constexpr std::string_view kRetryALPN = "mekya: incorrect ALPN negotiated, try again";

netio::Task<Result<netio::ConnPtr>> AsIs(Context, netio::ConnPtr conn, bool) { co_return conn; }

}  // namespace

Error ErrRetryALPN() { return Error(std::string(kRetryALPN)); }

// Matches the whole message and searches the causes recursively, so the error is still found after
// a transport has wrapped it.
bool IsRetryALPN(const Error& e) {
  if (e.Message() == kRetryALPN) return true;
  for (const auto& cause : e.Causes())
    if (IsRetryALPN(*cause)) return true;
  return false;
}

// Needs at least one member, since the turn is taken modulo their number; TransportsFor builds a
// pool only for two or more.
size_t roundTripperPool::Next() {
  std::lock_guard lock(mu_);
  const size_t i = next_;
  next_ = (next_ + 1) % round_trippers_.size();
  return i;
}

netio::Task<Result<xhttp::Response>> roundTripperPool::RoundTrip(httputils::RequestContext rc, xhttp::Request req) {
  co_return co_await round_trippers_[Next()]->RoundTrip(std::move(rc), std::move(req));
}

Result<void> roundTripperPool::Close() {
  for (const auto& t : round_trippers_) httputils::CloseTransport(t);
  return {};
}

std::string roundTripAddr(const xhttp::URL& url) {
  std::string_view h = url.Host;
  if (auto at = h.rfind('@'); at != std::string_view::npos) h.remove_prefix(at + 1);
  std::string host(h), port;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close != std::string_view::npos) {
      host = h.substr(1, close - 1);
      if (h.size() > close + 1 && h[close + 1] == ':') port = h.substr(close + 2);
    }
  } else if (auto colon = h.find(':'); colon != std::string_view::npos && h.rfind(':') == colon) {
    // Exactly one colon splits host and port. A bare "::1" has more, stays whole and becomes
    // "[::1]:443" below.
    host = h.substr(0, colon);
    port = h.substr(colon + 1);
  }
  if (port.empty()) port = "443";
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::shared_ptr<alpnAwareRoundTripper> newRoundTripper(DialFunc dial, int poolSize) {
  return std::make_shared<alpnAwareRoundTripper>(std::move(dial), poolSize);
}

alpnAwareRoundTripper::Transports alpnAwareRoundTripper::TransportsFor(const std::string& origin) {
  std::lock_guard lock(mu_);
  auto& t = transports_[origin];
  // h1 is set together with h2 under the lock, so it also marks the entry as built.
  if (t.h1) return t;
  // The transports are owned by this object and keep these callbacks, so a strong pointer here
  // would be a cycle that is never freed.
  std::weak_ptr<alpnAwareRoundTripper> weak = weak_from_this();
  auto dialFor = [weak, origin](bool wantH2) {
    return [weak, origin, wantH2](Context ctx) -> netio::Task<Result<netio::ConnPtr>> {
      auto self = weak.lock();
      if (!self) co_return Fail(ErrNetClosing());
      co_return co_await self->dialTLSWithExpectedALPN(std::move(ctx), origin, wantH2);
    };
  };
  // Compression stays off: the XHTTP transports never ask for it. No pings: a busy session
  // keeps its connection in use.
  t.h1 = xhttp::NewH1Transport(dialFor(false), AsIs);
  if (pool_size_ < 2) {
    t.h2 = xhttp::NewH2Transport(dialFor(true), AsIs, std::chrono::milliseconds(0));
  } else {
    std::vector<xhttp::RoundTripperPtr> members;
    for (int i = 0; i < pool_size_; ++i)
      members.push_back(xhttp::NewH2Transport(dialFor(true), AsIs, std::chrono::milliseconds(0)));
    t.h2 = std::make_shared<roundTripperPool>(std::move(members));
  }
  return t;
}

bool alpnAwareRoundTripper::shouldConnectWithH1(const std::string& origin) {
  std::lock_guard lock(mu_);
  auto it = connect_with_h1_.find(origin);
  return it != connect_with_h1_.end() && it->second;
}

netio::Task<Result<xhttp::Response>> alpnAwareRoundTripper::RoundTrip(httputils::RequestContext rc,
                                                                      xhttp::Request req) {
  if (req.Url.Scheme != "https")
    co_return Fail(Error(fmt::format("mekya: unsupported url scheme {}", utils::Quote(req.Url.Scheme))));
  const std::string origin = roundTripAddr(req.Url);
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(ErrNetClosing());
  }
  auto transports = TransportsFor(origin);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // An origin not yet recorded starts with HTTP/2. If it speaks only HTTP/1.1, attempt 0 records
    // that and attempt 1 takes h1. rc and req are passed as copies so that they are intact for the
    // next attempt.
    auto& t = shouldConnectWithH1(origin) ? transports.h1 : transports.h2;
    auto resp = co_await t->RoundTrip(rc, req);
    if (resp || !IsRetryALPN(resp.error())) co_return resp;
  }
  co_return Fail(Error("mekya: incorrect ALPN negotiated"));
}

netio::Task<Result<netio::ConnPtr>> alpnAwareRoundTripper::dialTLSWithExpectedALPN(Context ctx, std::string origin,
                                                                                   bool wantH2) {
  // Dials wait here in turn, so a later one sees in connect_with_h1_ what the one before it
  // learnt.
  if (!co_await dialing_.Lock()) co_return Fail(ErrCanceled());
  notify::AsyncMutex::Guard guard(&dialing_);
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(ErrNetClosing());
    auto known = connect_with_h1_.find(origin);
    // The left side means "known as HTTP/1.1", so equality means the caller wants the wrong
    // protocol. With true recorded, wantH2 true is sent back and wantH2 false goes on to dial.
    if ((known != connect_with_h1_.end() && known->second) == wantH2) co_return Fail(ErrRetryALPN());
  }
  auto conn = co_await dial_(std::move(ctx));
  if (!conn) co_return conn;
  const auto state = tlsclient::GetTLSConnectionState(*conn);
  const bool h2 = state.NegotiatedProtocol == "h2";
  // Without a completed handshake there is no result to compare, and the connection is passed on
  // as it is.
  if (state.HandshakeComplete && h2 != wantH2) {
    // The connection belongs to the strand of the transport that dialled it, and the other
    // transport runs its connections elsewhere: it dials its own.
    (void)(*conn)->Close();
    std::lock_guard lock(mu_);
    connect_with_h1_[origin] = !h2;
    co_return Fail(ErrRetryALPN());
  }
  co_return conn;
}

Result<void> alpnAwareRoundTripper::Close() {
  std::map<std::string, Transports> transports;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    // Moved out so that the transports are closed without holding mu_, which their dials also
    // take.
    transports = std::move(transports_);
  }
  for (auto& [origin, t] : transports) {
    httputils::CloseTransport(t.h1);
    httputils::CloseTransport(t.h2);
  }
  return {};
}

}  // namespace zelk::mekya
