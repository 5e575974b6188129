// The HTTP/1.1 client of the tunnel's session modes: where the requests go (URL host, Host
// header, dialled address, TLS name), and one request per connection, TLS for "https". The
// server answers every session request on a connection of its own and closes it, so no
// connection is kept for a next request; connections come from the client's pre-dialling
// dialer (preconnect.h), parked ones first.
#pragma once

#include <memory>
#include <string>

#include "kernel/common/context/context.h"
#include "kernel/transport/sudoku/obfs/httpmask/http_body.h"
#include "kernel/transport/sudoku/obfs/httpmask/preconnect.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel.h"

namespace zelk::sudoku::httpmask {

using httpDialTarget = TunnelDialTarget;  // scheme "http" or "https"
// The server address must have a port.
Result<httpDialTarget> normalizeHTTPDialTarget(std::string_view serverAddress, bool tls, std::string_view hostOverride);

struct httpClientTarget {
  std::string scheme, urlHost, headerHost;
};

struct HTTPRequest {
  std::string method;
  std::string url;  // scheme://host/path?query
  std::string host;
  ws::Header header;
  std::string body;
};

struct HTTPResponse {
  int status = 0;
  std::string statusText;  // "200 OK"
  ws::Header header;
  std::shared_ptr<HTTPBody> body;  // closing it ends the exchange
};

class tunnelHTTPClient {
 public:
  tunnelHTTPClient(httpDialTarget target, std::shared_ptr<preconnectDialer> dialer)
      : target_(std::move(target)), dialer_(std::move(dialer)) {}
  // Sends the request and returns once the reply head is in; the context bounds the whole
  // exchange, body included, until the body is closed. Failures to connect are dial errors.
  netio::Task<Result<HTTPResponse>> Do(Context ctx, HTTPRequest req);
  const httpDialTarget& Target() const { return target_; }
  const std::shared_ptr<preconnectDialer>& dialer() const { return dialer_; }
  // Closes the parked connections; close also stops parking any for good.
  void close() { dialer_->close(); }
  void clearIdle() { dialer_->clearIdle(); }

 private:
  httpDialTarget target_;
  std::shared_ptr<preconnectDialer> dialer_;
};

Result<std::pair<std::shared_ptr<tunnelHTTPClient>, httpClientTarget>> newHTTPClient(std::string_view serverAddress,
                                                                                     bool tls,
                                                                                     std::string_view hostOverride,
                                                                                     DialFunc dial);
// The same over the given limiter of pre-dialled connections.
Result<std::pair<std::shared_ptr<tunnelHTTPClient>, httpClientTarget>> newHTTPClient(
    std::string_view serverAddress, bool tls, std::string_view hostOverride, DialFunc dial,
    std::shared_ptr<preconnectLimiter> limiter);

}  // namespace zelk::sudoku::httpmask
