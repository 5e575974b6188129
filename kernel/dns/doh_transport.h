// The HTTP side of a DNS over HTTPS upstream: one HTTP/2 connection over TLS, dialled through
// the DNS dialer on first use and shared by every request until it fails or is closed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kernel/common/context/context.h"
#include "kernel/common/convert/url.h"
#include "kernel/component/ca/tls_config.h"
#include "kernel/tunnel/dns_dialer.h"

namespace zelk::mux {
class H2Session;
}

namespace zelk::dns {

struct dohResponse {
  int status = 0;
  std::string body;
};

class dohTransport {
 public:
  dohTransport(convert::URL url, tunnel::DNSDialerPtr dialer,
               std::shared_ptr<const ca::TLSConfig> tls);
  ~dohTransport();

  // GET of target (path and query) with the DNS media type accepted; the whole body.
  netio::Task<Result<dohResponse>> Get(Context ctx, std::string target);
  // Ends the connection; later requests fail with "use of closed network connection".
  void Close();

 private:
  netio::Task<Result<std::shared_ptr<mux::H2Session>>> session(Context ctx);
  netio::Task<Result<std::shared_ptr<mux::H2Session>>> dial(Context ctx);

  const convert::URL url_;
  const tunnel::DNSDialerPtr dialer_;
  const std::shared_ptr<const ca::TLSConfig> tls_;
  std::mutex mu_;
  std::shared_ptr<mux::H2Session> session_;  // under mu_
  bool closed_ = false;                      // under mu_
};

}  // namespace zelk::dns
