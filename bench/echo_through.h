// Writes total bytes into a connection whose far end echoes, and reads as many back: the
// stream benchmarks' load, in both directions at once.
#pragma once

#include <cstddef>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/netio/conn.h"

namespace zelk::bench {

inline netio::Task<void> EchoThrough(netio::ConnPtr c, size_t total) {
  boost::asio::co_spawn(
      co_await boost::asio::this_coro::executor,
      [](netio::ConnPtr w, size_t total) -> netio::Task<void> {
        std::vector<std::byte> chunk(32 * 1024, std::byte{7});
        for (size_t sent = 0; sent < total; sent += chunk.size())
          if (!co_await w->Write(chunk)) break;
      }(c, total),
      boost::asio::detached);
  std::vector<std::byte> buf(64 * 1024);
  for (size_t got = 0; got < total;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    got += *n;
  }
}

}  // namespace zelk::bench
