// The server side of the HTTP/2 transports: a connection served as HTTP/2 (prior knowledge),
// each request handed to a handler in a task of its own. Handlers chain: one that does not
// take a request passes it to the handler installed before it, the last answers not found.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/common/netio/conn.h"
#include "kernel/transport/mux/h2_session.h"

namespace zelk::transport::http {

// Serves one proxied connection (the inbound's connection handler); the stream ends when it
// returns.
using ConnHandler = std::function<netio::Task<void>(netio::ConnPtr conn)>;

struct H2Request {
  mux::H2StreamPtr stream;                                // answer with Respond; the body is its reads
  mux::Headers headers;                                   // pseudo-headers first
  const std::string& Field(std::string_view name) const;  // empty when absent
};

class H2Handler {
 public:
  virtual ~H2Handler() = default;
  // Answers and serves the request; the stream is closed when this returns.
  virtual netio::Task<void> Serve(H2Request req) = 0;
};

using H2HandlerPtr = std::shared_ptr<H2Handler>;

// Answers every request with 404 and an empty body.
H2HandlerPtr NotFoundHandler();

// The "h2" network's inbound side: a request whose path is cfg.Path (and whose authority is
// one of cfg.Hosts, when any are set) is answered 200 and handed to `handler` as a connection
// (request body in, response body out); any other request goes to `next` (not found when
// null).
struct H2ServerConfig {
  std::vector<std::string> Hosts;
  std::string Path;
};
H2HandlerPtr NewH2StreamHandler(H2ServerConfig cfg, ConnHandler handler, H2HandlerPtr next = nullptr);

// Serves HTTP/2 on conn until the connection ends; requests run on strands of their own.
netio::Task<Result<void>> ServeHTTP2(netio::ConnPtr conn, H2HandlerPtr handler);

}  // namespace zelk::transport::http
