// The HTTP client of a mekya client: HTTP/2 (one transport, or a pool used in turn) or
// HTTP/1.1, chosen per origin by what the TLS handshake of its connections negotiated. A
// connection that comes back with the other protocol marks the origin, and the request is
// tried again with the transport of that protocol. The transports are the XHTTP ones; their
// dials come here (one at a time) instead of dialling themselves.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/common/net/notify/notify.h"
#include "kernel/component/httputils/httputils.h"
#include "kernel/transport/xhttp/transport.h"

namespace zelk::mekya {

// One new connection to the server (TCP wrapped in the outbound's TLS layer).
using DialFunc = std::function<netio::Task<Result<netio::ConnPtr>>(Context ctx)>;

// "mekya: incorrect ALPN negotiated, try again": a dial found the other protocol.
Error ErrRetryALPN();
bool IsRetryALPN(const Error& e);

// HTTP/2 transports handed out in turn.
class roundTripperPool final : public xhttp::RoundTripper, public httputils::TransportCloser {
 public:
  explicit roundTripperPool(std::vector<xhttp::RoundTripperPtr> members) : round_trippers_(std::move(members)) {}
  netio::Task<Result<xhttp::Response>> RoundTrip(httputils::RequestContext rc, xhttp::Request req) override;
  Result<void> Close() override;
  size_t Next();

 private:
  std::mutex mu_;
  size_t next_ = 0;
  const std::vector<xhttp::RoundTripperPtr> round_trippers_;
};

class alpnAwareRoundTripper final : public xhttp::RoundTripper,
                                    public httputils::TransportCloser,
                                    public std::enable_shared_from_this<alpnAwareRoundTripper> {
 public:
  static constexpr int kMaxAttempts = 5;

  alpnAwareRoundTripper(DialFunc dial, int poolSize) : dial_(std::move(dial)), pool_size_(poolSize) {}

  // Only "https" ("mekya: unsupported url scheme %q", nothing dialled); up to five attempts
  // while dials find the other protocol, then "mekya: incorrect ALPN negotiated".
  netio::Task<Result<xhttp::Response>> RoundTrip(httputils::RequestContext rc, xhttp::Request req) override;
  // Closes both transports; dials fail from then on.
  Result<void> Close() override;

  bool shouldConnectWithH1(const std::string& origin);
  // A new connection; the retry error when the origin is known to speak the other protocol
  // or the new connection negotiated it (that connection is closed).
  netio::Task<Result<netio::ConnPtr>> dialTLSWithExpectedALPN(Context ctx, std::string origin, bool wantH2);

 private:
  struct Transports {
    xhttp::RoundTripperPtr h1, h2;
  };
  Transports TransportsFor(const std::string& origin);

  const DialFunc dial_;
  const int pool_size_;
  notify::AsyncMutex dialing_;  // one dial at a time
  std::mutex mu_;
  std::map<std::string, bool> connect_with_h1_;
  bool closed_ = false;
  std::map<std::string, Transports> transports_;
};

// "host:port" of a request URL (port 443 when none), IPv6 hosts in brackets.
std::string roundTripAddr(const xhttp::URL& url);

std::shared_ptr<alpnAwareRoundTripper> newRoundTripper(DialFunc dial, int poolSize);

}  // namespace zelk::mekya
