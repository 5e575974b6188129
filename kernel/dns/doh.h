// DNS over HTTPS upstream (RFC 8484): each query is an HTTP GET carrying the message in the
// "dns" query parameter, over HTTP/3 when allowed and its QUIC handshake beats TLS (or "h3" is
// the only version allowed), else over HTTP/2 or HTTP/1.1 as the server picks from the offered
// versions (plain HTTP/1.1 for an "http" URL). One cached HTTP client serves every query; it is
// made anew after a failure, and a query on a reused client that timed out, or whose QUIC
// connection the server closed or let go idle, is retried on a fresh one.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/common/convert/url.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/dns/client.h"
#include "kernel/dns/upstream_dialer.h"

namespace zelk::dns {

class dohTransport;

class dnsOverHTTPS final : public dnsClient {
 public:
  dnsOverHTTPS(convert::URL url, std::string addr, std::vector<std::string> httpVersions, UpstreamDialerPtr dialer,
               bool skipCertVerify, std::string nameCertVerify);
  ~dnsOverHTTPS() override;

  std::string Address() const override { return addr_; }
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override;
  // Closes and forgets the cached client; the next query makes a new one.
  void ResetConnection() override;
  // Closes the cached client's connections for good.
  Result<void> Close();

  const std::vector<std::string>& HTTPVersions() const { return http_versions_; }
  bool SkipCertVerify() const { return skip_cert_verify_; }

 private:
  // The cached transport (made when none is cached) and whether it was cached already.
  Result<std::pair<std::shared_ptr<dohTransport>, bool>> getClient();
  Result<std::shared_ptr<dohTransport>> resetClient(const Error& cause);
  Result<std::shared_ptr<dohTransport>> createClient();
  Task<Result<Msg>> exchangeHTTPS(Context ctx, std::shared_ptr<dohTransport> t, Msg query);

  std::mutex client_mu_;
  std::shared_ptr<dohTransport> client_;  // under client_mu_
  const convert::URL url_;
  const std::vector<std::string> http_versions_;
  const UpstreamDialerPtr dialer_;
  const std::string addr_;
  const bool skip_cert_verify_;
  const std::string name_cert_verify_;
};

// url: scheme, host with port and path, as the configuration rebuilt it.
Result<ClientPtr> newDoHClient(const std::string& url, resolver::ResolverPtr r, bool preferH3,
                               const std::map<std::string, std::string>& params, api::ProxyAdapterPtr proxyAdapter,
                               const std::string& proxyName);

}  // namespace zelk::dns
