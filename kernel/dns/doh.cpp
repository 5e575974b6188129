/*
 * Answers DNS queries over HTTP by way of one cached transport that concurrent queries share.
 * ExchangeContext takes the transport from getClient, has exchangeHTTPS send the request and check
 * the reply, and calls resetClient when a failure calls for a new transport. client_mu_ guards the
 * cached pointer and the making of a transport but is not held during a request, so a query keeps
 * its own shared pointer while another query may replace the cached one.
 */
#include "kernel/dns/doh.h"

#include <algorithm>
#include <chrono>

#include "kernel/common/convert/base64.h"
#include "kernel/common/log/log.h"
#include "kernel/component/ca/ca.h"
#include "kernel/dns/clients.h"
#include "kernel/dns/doh_transport.h"
#include "kernel/dns/doq.h"
#include "kernel/dns/exchange.h"

namespace zelk::dns {
namespace {

using namespace std::chrono_literals;

// Connection, request and the whole body of one query.
constexpr Duration kDoHRequestTimeout = 5s;
// Allows three requests for one query, each with its own 5 s limit, so up to about 15 s unless the
// caller's context ends sooner.
constexpr int kDoHMaxRetries = 2;

// Sees errors already wrapped by exchangeHTTPS, so it depends on the wrapping to keep the cause's
// kind.
bool DoHWorthRetry(const Error& e) { return e.IsTimeout() || isQUICRetryError(e); }

bool ContainsVersion(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// Only stores its settings; the transport is made by the first query. addr serves as the reported
// address and as the label in logs and errors.
dnsOverHTTPS::dnsOverHTTPS(convert::URL url, std::string addr, std::vector<std::string> httpVersions,
                           UpstreamDialerPtr dialer, bool skipCertVerify, std::string nameCertVerify)
    : url_(std::move(url)),
      http_versions_(std::move(httpVersions)),
      dialer_(std::move(dialer)),
      addr_(std::move(addr)),
      skip_cert_verify_(skipCertVerify),
      name_cert_verify_(std::move(nameCertVerify)) {}

dnsOverHTTPS::~dnsOverHTTPS() { (void)Close(); }

// Leaves the closed transport in client_, where ResetConnection drops it.
Result<void> dnsOverHTTPS::Close() {
  std::lock_guard lock(client_mu_);
  if (client_) client_->Close();
  return {};
}

void dnsOverHTTPS::ResetConnection() {
  std::lock_guard lock(client_mu_);
  if (client_) client_->Close();
  client_.reset();
}

// Neither locks nor stores: getClient and resetClient call it with client_mu_ held and put the
// result in client_ themselves.
Result<std::shared_ptr<dohTransport>> dnsOverHTTPS::createClient() {
  auto wrap = [&](const Error& e) { return Failf("[{}] initializing http transport: {}", addr_, e); };
  // Plain HTTP takes a null TLS config, and the list of versions is not consulted.
  if (url_.scheme == "http") return std::make_shared<dohTransport>(url_, dialer_, nullptr);
  if (url_.scheme != "https") {
    return wrap(Errorf("scheme {} is not served by this upstream", url_.scheme));
  }
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->ServerName = url_.Hostname();
  cfg->InsecureSkipVerify = skip_cert_verify_;
  cfg->NextProtos = http_versions_;
  auto tls = ca::GetTLSConfig({.TLSConfig = cfg, .NameCertVerify = name_cert_verify_});
  if (!tls) return wrap(tls.error());
  // The list {http/1.1, h2} gives TCP only, adding h3 gives both, and {h3} alone gives HTTP/3
  // only.
  const bool http3 = ContainsVersion(http_versions_, "h3");
  const bool tcp = ContainsVersion(http_versions_, "http/1.1") || ContainsVersion(http_versions_, "h2");
  if (!http3) log::Debugln("[{}] using HTTP/2 for this upstream: HTTP3 support is not enabled", addr_);
  if (!http3 && !tcp) return wrap(Error("HTTP1/1 and HTTP2 are not supported by this upstream"));
  return std::make_shared<dohTransport>(url_, dialer_, *tls, http3, tcp);
}

// Holds the lock while creating, so that two first queries cannot make two transports. The flag
// tells ExchangeContext whether the transport was reused, which decides if a retry is allowed. A
// failed creation leaves nothing cached, and the next query tries again.
Result<std::pair<std::shared_ptr<dohTransport>, bool>> dnsOverHTTPS::getClient() {
  std::lock_guard lock(client_mu_);
  if (client_) return std::pair{client_, true};
  log::Debugln("creating a new http client");
  auto c = createClient();
  if (!c) return Fail(c.error());
  client_ = *c;
  return std::pair{client_, false};
}

// The old transport is dropped before the new one is made, so if that fails the cache stays empty
// and the next getClient starts over.
Result<std::shared_ptr<dohTransport>> dnsOverHTTPS::resetClient(const Error& cause) {
  std::lock_guard lock(client_mu_);
  if (client_) client_->Close();
  client_.reset();
  log::Debugln("re-creating the http client due to {}", cause.Message());
  auto c = createClient();
  if (!c) return Fail(c.error());
  client_ = *c;
  return client_;
}

// Takes the transport by shared pointer so that it outlives the suspension even if another query
// resets the cache meanwhile.
Task<Result<Msg>> dnsOverHTTPS::exchangeHTTPS(Context ctx, std::shared_ptr<dohTransport> t, Msg query) {
  auto wire = message::Pack(query);
  if (!wire) co_return Failf("packing message: {}", wire.error());
  const std::string_view bytes(reinterpret_cast<const char*>(wire->data()), wire->size());
  // An empty path becomes "/", since a request target cannot be empty. With path /dns-query the
  // target is /dns-query?dns= and the message in URL-safe base64 without padding, which needs no
  // escaping in a query string.
  std::string target = url_.raw_path.empty() ? "/" : url_.raw_path;
  target += "?dns=" + convert::EncodeBase64(bytes, convert::Alphabet::kURL, false);
  const std::string requestURL = url_.scheme + "://" + url_.host + target;
  auto [rctx, cancel] = WithTimeout(ctx, kDoHRequestTimeout);
  auto resp = co_await t->Get(rctx, target);
  cancel();
  if (!resp) co_return Failf("requesting {}: {}", requestURL, resp.error());
  // Looked at before the status, so a body cut short is reported as a read failure even when the
  // status is not 200.
  if (resp->readError) co_return Failf("reading {}: {}", requestURL, *resp->readError);
  if (resp->status != 200) {
    co_return Failf("expected status {}, got {} from {}", 200, resp->status, requestURL);
  }
  auto reply = message::Parse(std::as_bytes(std::span(resp->body)));
  if (!reply) {
    co_return Failf("unpacking response from {}: body is {}: {}", requestURL, resp->body, reply.error());
  }
  // ExchangeContext sent the query with ID 0, so a reply carrying another ID does not belong to
  // it.
  if (reply->header.id != 0) co_return Fail(Error("dns: id mismatch"));
  co_return std::move(*reply);
}

Task<Result<Msg>> dnsOverHTTPS::ExchangeContext(Context ctx, Msg query) {
  // The server sees ID 0 (cache-friendly); the caller gets its own ID back.
  const uint16_t id = query.header.id;
  query.header.id = 0;
  auto got = getClient();
  if (!got) co_return Failf("failed to init http client: {}", got.error());
  auto [t, cached] = *got;
  auto reply = co_await exchangeHTTPS(ctx, t, query);
  // A failure on a transport made for this very query is not retried, as a stale connection cannot
  // be the cause. For a reused one that keeps timing out: first request, reset, second, reset,
  // third, then the loop ends with the last error.
  for (int retries = 0; cached && !reply && DoHWorthRetry(reply.error()) && retries < kDoHMaxRetries; ++retries) {
    auto fresh = resetClient(reply.error());
    if (!fresh) co_return Failf("failed to reset http client: {}", fresh.error());
    reply = co_await exchangeHTTPS(ctx, *fresh, query);
  }
  if (!reply) {
    const Error err = reply.error();
    // Both conditions are needed: the 5 s request limit also yields a deadline error, but the
    // caller's context is then still live and the transport is replaced. When the caller gave up,
    // the transport is not to blame and stays cached for other queries.
    const bool callerEnded =
        ctx.Err().has_value() && (err.Is(ErrorKind::kCanceled) || err.Is(ErrorKind::kDeadlineExceeded));
    if (!callerEnded) {
      // Prepares a new transport for the next query; this one fails either way, with the outcome
      // of the reset added to its message.
      auto r = resetClient(err);
      co_return Failf("{} (resErr:{})", err, r ? std::string("<nil>") : r.error().Message());
    }
    co_return Fail(err);
  }
  reply->header.id = id;
  co_return reply;
}

// Fails only on a URL that cannot be parsed; an unsupported scheme comes to light at the first
// query, in createClient.
Result<ClientPtr> newDoHClient(const std::string& url, resolver::ResolverPtr r, bool preferH3,
                               const std::map<std::string, std::string>& params, api::ProxyAdapterPtr proxyAdapter,
                               const std::string& proxyName) {
  auto parsed = convert::ParseURL(url);
  if (!parsed) return Fail(parsed.error());
  std::vector<std::string> versions{"http/1.1", "h2"};
  if (preferH3) versions.push_back("h3");
  auto param = [&](const std::string& key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  };
  // Replaces the whole list, so it overrides preferH3 and leaves no TCP fallback. Only the exact
  // text "true" counts, and a missing key reads as empty.
  if (param("h3") == "true") versions = {"h3"};
  auto dialer = newUpstreamDialer(std::move(r), std::move(proxyAdapter), proxyName);
  return ClientPtr(std::make_shared<dnsOverHTTPS>(std::move(*parsed), url, std::move(versions), std::move(dialer),
                                                  param("skip-cert-verify") == "true", param("name-cert-verify")));
}

}  // namespace zelk::dns
