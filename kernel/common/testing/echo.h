// Test support: the far end of a peer test, sending back what it reads until the stream ends;
// and the round trip of a message through a proxied connection to such an end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/common/netio/conn.h"
#include "kernel/common/netio/tcp.h"

namespace zelk::testing {

inline netio::Task<void> Echo(netio::ConnPtr c) {
  std::vector<std::byte> buf(32768);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n || !co_await c->Write(std::span(buf).first(*n))) break;
  }
  (void)c->Close();
}

// Writes msg into conn, echoes at the connection that target accepts next (the proxy's dial to
// it), and reads as many bytes back: what came back, or the error of the step that failed.
inline netio::Task<Result<std::string>> EchoThrough(netio::Conn& conn, netio::TcpListener& target,
                                                    std::string_view msg) {
  if (auto w = co_await conn.Write(std::as_bytes(std::span(msg))); !w) co_return Fail(w.error());
  auto accepted = co_await target.Accept();
  if (!accepted) co_return Fail(accepted.error());
  boost::asio::co_spawn(accepted->executor, Echo(accepted->conn), boost::asio::detached);
  std::string back(msg.size(), '\0');
  if (auto r = co_await netio::ReadFull(conn, std::as_writable_bytes(std::span(back))); !r) co_return Fail(r.error());
  co_return back;
}

}  // namespace zelk::testing
