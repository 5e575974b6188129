// The HTTP side of a DNS over HTTPS upstream. Over TLS the server picks the version from the
// offered application protocols: "h2" gives one HTTP/2 connection that every request shares;
// otherwise (and always for an "http" URL) HTTP/1.1 with keep-alive, one request at a time per
// connection and idle connections kept for the next requests. Connections idle for 300 s are
// not used again.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kernel/common/context/context.h"
#include "kernel/common/convert/url.h"
#include "kernel/common/runtime/semaphore.h"
#include "kernel/component/ca/tls_config.h"
#include "kernel/dns/doh_http1.h"
#include "kernel/dns/upstream_dialer.h"

namespace zelk::mux {
class H2Session;
}

namespace zelk::dns {

class dohHTTP3Transport;

class dohTransport {
 public:
  static constexpr size_t kMaxIdleHTTP1 = 4;
  static constexpr auto kIdleTimeout = std::chrono::seconds(300);

  // tls: the settings of an "https" URL, offering the allowed versions; null for plain HTTP/1.1.
  // http3: HTTP/3 is allowed (chosen by doh_probe.h on the first request); tcp: HTTP/1.1 or
  // HTTP/2 is.
  dohTransport(convert::URL url, UpstreamDialerPtr dialer, std::shared_ptr<const ca::TLSConfig> tls, bool http3 = false,
               bool tcp = true);
  ~dohTransport();

  // GET of target (path and query) with the DNS media type accepted; the whole body.
  netio::Task<Result<dohResponse>> Get(Context ctx, std::string target);
  // Ends every connection; later requests fail with "use of closed network connection".
  void Close();

 private:
  struct Dialled {
    netio::ConnPtr http1;                     // HTTP/1.1 was chosen
    std::shared_ptr<mux::H2Session> session;  // HTTP/2 was chosen
  };
  struct Idle {
    netio::ConnPtr conn;
    TimePoint since;
  };
  netio::Task<Result<dohResponse>> tcpGet(Context ctx, std::string target);
  // The HTTP/3 transport when the probe chose it, else null; decided once.
  netio::Task<Result<std::shared_ptr<dohHTTP3Transport>>> chooseHTTP3(Context ctx);
  netio::Task<Result<Dialled>> dial(Context ctx);
  netio::Task<Result<dohResponse>> h2Get(Context ctx, std::shared_ptr<mux::H2Session> s, std::string target);
  netio::Task<http1Outcome> http1On(Context ctx, netio::ConnPtr conn, std::string target);
  // The shared HTTP/2 session: the one already there when it is usable, else fresh.
  std::shared_ptr<mux::H2Session> adopt(std::shared_ptr<mux::H2Session> fresh);
  void putIdle(netio::ConnPtr conn);
  std::shared_ptr<mux::H2Session> liveSessionLocked() const;

  const convert::URL url_;
  const UpstreamDialerPtr dialer_;
  const std::shared_ptr<const ca::TLSConfig> tls_;
  const bool http3_allowed_;
  const bool tcp_allowed_;
  AsyncMutex choose_mu_;
  bool chosen_ = false;                       // under choose_mu_
  std::shared_ptr<dohHTTP3Transport> http3_;  // set once under choose_mu_, also read under mu_
  std::mutex mu_;
  // Everything below is under mu_.
  std::shared_ptr<mux::H2Session> session_;
  int session_requests_ = 0;  // requests now on session_; a new session starts at 0
  TimePoint session_idle_since_{};
  std::deque<Idle> idle_;  // HTTP/1.1 connections, the most recently used at the back
  bool closed_ = false;
};

}  // namespace zelk::dns
