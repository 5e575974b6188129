// The HTTP/1.1 client of the tunnel's session modes: where the requests go (URL host, Host
// header, dialled address, TLS name), and one request per connection over the caller's
// dialer, TLS for "https". The server answers every session request on a connection of its
// own and closes it, so no connection is kept for a next request.
#pragma once

#include <memory>
#include <string>

#include "kernel/common/context/context.h"
#include "kernel/transport/sudoku/obfs/httpmask/http_body.h"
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
  tunnelHTTPClient(httpDialTarget target, DialFunc dial) : target_(std::move(target)), dial_(std::move(dial)) {}
  // Sends the request and returns once the reply head is in; the context bounds the whole
  // exchange, body included, until the body is closed. Failures to connect are dial errors.
  netio::Task<Result<HTTPResponse>> Do(Context ctx, HTTPRequest req);
  const httpDialTarget& Target() const { return target_; }

 private:
  httpDialTarget target_;
  DialFunc dial_;
};

Result<std::pair<std::shared_ptr<tunnelHTTPClient>, httpClientTarget>> newHTTPClient(std::string_view serverAddress,
                                                                                     bool tls,
                                                                                     std::string_view hostOverride,
                                                                                     DialFunc dial);

}  // namespace zelk::sudoku::httpmask
