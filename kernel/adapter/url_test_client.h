// The HTTP client of URL tests: HEAD requests over the one connection the test dialled,
// HTTP/1.1 with keep-alive, TLS for https, a time-out per request and no redirects (a
// redirect response is the answer).
#pragma once

#include <chrono>
#include <string>

#include "kernel/adapter/test_url.h"
#include "kernel/adapter/url_test_tls.h"
#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"

namespace zelk::adapter {

struct HeadClientOptions {
  // Bounds each request, handshake included.
  Duration request_timeout = std::chrono::seconds(30);
  Duration tls_handshake_timeout = std::chrono::seconds(10);
  // Required for https URLs.
  TlsContextPtr tls;
};

class HeadClient {
 public:
  HeadClient(netio::ConnPtr conn, TestURL url, HeadClientOptions options);

  // One HEAD exchange; the response's status code. The first call for an https URL runs the
  // TLS handshake. Fails with `Head "<url>": <cause>`; after a failure the connection is
  // not used again, and a response asking to close it ends it.
  netio::Task<Result<unsigned>> Head(Context ctx);

 private:
  netio::Task<Result<unsigned>> Exchange(Context request);
  netio::Task<Result<void>> Handshake(Context request);

  netio::ConnPtr conn_;    // the dialled connection
  netio::ConnPtr stream_;  // conn_, or TLS over it once the handshake is done
  TestURL url_;
  HeadClientOptions options_;
  std::string pending_;  // bytes received beyond the last response
};

}  // namespace zelk::adapter
