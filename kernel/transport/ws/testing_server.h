// Test support: our server side on a raw connection, answering the request it reads.
#pragma once

#include "kernel/common/net/buffered.h"
#include "kernel/transport/ws/server.h"

namespace zelk::ws::wstest {

struct Accepted {
  RequestHead request;
  netio::ConnPtr conn;
};

inline netio::Task<Result<Accepted>> Accept(netio::ConnPtr raw) {
  auto bc = net::NewBufferedConn(std::move(raw));
  auto req = co_await ReadRequestHead(*bc);
  if (!req) co_return Fail(std::move(req.error()));
  ConnResponseWriter w(bc);
  auto conn = co_await StreamUpgradedWebsocketConn(w, *req);
  if (!conn) co_return Fail(std::move(conn.error()));
  co_return Accepted{std::move(*req), std::move(*conn)};
}

}  // namespace zelk::ws::wstest
