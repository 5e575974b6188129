// One DNS over HTTPS GET over an HTTP/1.1 connection (TLS, or plain for an "http" URL), with
// keep-alive so that the connection can serve the next query.
#pragma once

#include <optional>
#include <string>

#include "kernel/common/netio/conn.h"

namespace zelk::dns {

struct dohResponse {
  int status = 0;
  std::string body;
  // The head arrived but the body could not be read whole.
  std::optional<Error> readError;
};

// The largest body taken: two bytes of length and the largest DNS message.
inline constexpr size_t kDoHMaxBody = 65535 + 2;

struct http1Outcome {
  Result<dohResponse> response = Fail(Error("no response"));
  // The whole response was read and the server keeps the connection open.
  bool reusable = false;
  // The request failed before any byte of a response arrived: on a kept-alive connection
  // that the server closed meanwhile, the request may go again on another one.
  bool nothingReceived = false;
};

// Writes the GET of target with Host and the DNS media type accepted (no User-Agent, no
// compression asked for) and reads one response.
netio::Task<http1Outcome> http1Get(netio::ConnPtr conn, std::string host, std::string target);

}  // namespace zelk::dns
