// DNS over QUIC upstream (RFC 9250): every query to one server shares one cached QUIC
// connection with ALPN "doq", each query on a bidirectional stream of its own carrying the
// message with message ID 0 behind a two-byte length prefix, the sending side closed after it.
// The connection lives on a strand of its own, so any caller's task may use it. A query that
// fails on a connection which existed before it started, because the server closed that
// connection gracefully or it went idle, is retried on a new connection (at most twice); any
// failed query discards the cached connection.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/runtime/semaphore.h"
#include "kernel/component/ca/tls_config.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/dns/client.h"
#include "kernel/dns/upstream_dialer.h"

namespace zelk::quic {
class Connection;
}

namespace zelk::dns {

// Whether a failure on a QUIC connection deserves one more attempt on a new one: the peer
// closed it with application or transport code 0, it went idle, or it was reset statelessly.
bool isQUICRetryError(const Error& e);

// A QUIC connection to remote over a socket of the dialer, with the TLS settings as they are
// (server name, ALPN); the connection owns the socket. On the caller's strand, which the
// connection then belongs to; the caller's end fails the handshake.
Task<Result<std::shared_ptr<quic::Connection>>> dialQUICUpstream(Context ctx, const UpstreamDialerPtr& dialer,
                                                                 netio::Addr remote,
                                                                 std::shared_ptr<const ca::TLSConfig> tls);

class dnsOverQUIC final : public dnsClient, public std::enable_shared_from_this<dnsOverQUIC> {
 public:
  // RFC 9250 section 4.3: DOQ_NO_ERROR and DOQ_INTERNAL_ERROR.
  static constexpr uint64_t kNoError = 0;
  static constexpr uint64_t kInternalError = 1;

  dnsOverQUIC(std::string addr, UpstreamDialerPtr dialer, bool skipCertVerify, std::string nameCertVerify);
  ~dnsOverQUIC() override;

  std::string Address() const override { return addr_; }
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override;
  // Closes the cached connection with DOQ_NO_ERROR and forgets it.
  void ResetConnection() override;
  Result<void> Close();

  // Whether a connection is cached now, for tests and log lines.
  bool HasConnection() const;

  struct Cached {
    std::shared_ptr<quic::Connection> conn;
    boost::asio::any_io_executor strand;  // the connection's own
  };

 private:
  Task<Result<Msg>> exchange(Context ctx, const std::vector<std::byte>& framed);
  Task<Result<Cached>> getConnection(Context ctx, bool useCached);
  Task<Result<Cached>> openConnection(Context ctx);
  void closeConnWithError(const std::optional<Error>& err);

  const std::string addr_;
  const UpstreamDialerPtr dialer_;
  const bool skip_cert_verify_;
  const std::string name_cert_verify_;
  mutable std::mutex conn_mu_;
  std::optional<Cached> conn_;  // under conn_mu_
  AsyncMutex open_mu_;          // one connection is opened at a time
};

// address "host:port"; params "skip-cert-verify", "name-cert-verify".
std::shared_ptr<dnsOverQUIC> newDoQ(const std::string& address, resolver::ResolverPtr r,
                                    const std::map<std::string, std::string>& params, api::ProxyAdapterPtr proxyAdapter,
                                    const std::string& proxyName);

}  // namespace zelk::dns
