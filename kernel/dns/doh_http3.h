// The HTTP/3 side of a DNS over HTTPS upstream (RFC 9114 over the kernel's QUIC stack): one
// QUIC connection, on a strand of its own, carries every request while it is open; a new one
// is dialled only when none is. Every connection goes to the address resolved when the
// transport was made, whatever the URL's host resolves to later.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/convert/url.h"
#include "kernel/common/runtime/semaphore.h"
#include "kernel/component/ca/tls_config.h"
#include "kernel/dns/doh_http1.h"
#include "kernel/dns/upstream_dialer.h"

namespace zelk::quic {
class Connection;
namespace http3 {
class Client;
}
}  // namespace zelk::quic

namespace zelk::dns {

// A QUIC connection to remote through a socket of the dialer, with the URL's host as the
// server name; on the caller's strand, which the connection then belongs to.
netio::Task<Result<std::shared_ptr<quic::Connection>>> dialDoHQuic(Context ctx, const UpstreamDialerPtr& dialer,
                                                                   netio::Addr remote, const convert::URL& url,
                                                                   std::shared_ptr<const ca::TLSConfig> tls);

class dohHTTP3Transport {
 public:
  // tls: the upstream's settings; the QUIC handshake offers "h3" only.
  dohHTTP3Transport(convert::URL url, UpstreamDialerPtr dialer, std::shared_ptr<const ca::TLSConfig> tls,
                    netio::Addr remote);
  ~dohHTTP3Transport();

  // GET of target with the DNS media type accepted; the whole body. The caller's end
  // closes the connection, which fails the request at once.
  netio::Task<Result<dohResponse>> Get(Context ctx, std::string target);
  // Ends the connection; later requests fail with "use of closed network connection".
  void Close();

  struct Live {
    std::shared_ptr<quic::Connection> conn;
    std::shared_ptr<quic::http3::Client> client;
    boost::asio::any_io_executor strand;
  };

 private:
  // The open connection, or a new one when there is none or it is `ended`.
  netio::Task<Result<Live>> connection(Context ctx, std::shared_ptr<quic::Connection> ended);

  const convert::URL url_;
  const UpstreamDialerPtr dialer_;
  const std::shared_ptr<const ca::TLSConfig> tls_;
  const netio::Addr remote_;
  AsyncMutex dial_mu_;  // one connection is dialled at a time
  std::mutex mu_;
  std::optional<Live> live_;  // under mu_
  bool closed_ = false;       // under mu_
};

}  // namespace zelk::dns
