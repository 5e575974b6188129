// DNS over TLS: one query at a time per connection, framed like DNS over TCP. Connections
// that answered well stay open for reuse (at most 8 idle per upstream, the most recently
// returned first). Each connection lives on a strand of its own, so any caller's task may
// take an idle one; any number of exchanges run at once, each on its own connection.
#pragma once

#include <deque>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/component/resolver/resolver.h"
#include "kernel/dns/client.h"
#include "kernel/dns/upstream_dialer.h"

namespace zelk::dns {

class dnsOverTLS final : public dnsClient, public std::enable_shared_from_this<dnsOverTLS> {
 public:
  static constexpr size_t kMaxIdle = 8;

  dnsOverTLS(std::string host, std::string port, UpstreamDialerPtr dialer, bool skipCertVerify,
             std::string nameCertVerify, bool disableReuse);
  ~dnsOverTLS() override;

  std::string Address() const override;
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override;
  // Closes every idle connection.
  void ResetConnection() override;
  Result<void> Close();

  // Idle connections now queued, for tests and log lines.
  size_t IdleCount() const;

 private:
  struct Idle {
    netio::ConnPtr conn;
    boost::asio::any_io_executor strand;
  };
  Task<Result<Msg>> exchange(Context ctx, Msg query, boost::asio::any_io_executor ex);
  Task<Result<netio::ConnPtr>> open(Context ctx);
  void putBack(Idle idle);

  std::string port_;
  std::string host_;
  UpstreamDialerPtr dialer_;
  bool skip_cert_verify_;
  std::string name_cert_verify_;
  bool disable_reuse_;
  mutable std::mutex access_;
  std::deque<Idle> connections_;
};

// address "host:port"; params "skip-cert-verify", "name-cert-verify", "disable-reuse".
std::shared_ptr<dnsOverTLS> newDoTClient(const std::string& address, resolver::ResolverPtr r,
                                         const std::map<std::string, std::string>& params,
                                         api::ProxyAdapterPtr proxyAdapter, const std::string& proxyName);

}  // namespace zelk::dns
