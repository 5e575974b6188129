// Fuzz support for the readers of a server's handshake: the input arrives in pieces of a size
// the input picks, as a peer's stream may deliver it.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::fuzz {

// What `read` (a coroutine on a connection, giving a Result) read from the input, and the
// bytes it left on the stream; nothing when it failed.
template <class Read>
auto ReadInPieces(std::string_view in, size_t piece, Read read) {
  using Value = typename std::remove_cvref_t<decltype(read(std::declval<netio::Conn&>()))>::value_type::value_type;
  std::deque<std::string> pieces;
  for (size_t p = 0; p < in.size(); p += piece) pieces.emplace_back(in.substr(p, piece));
  auto conn = std::make_shared<net::testconn::ScriptConn>(std::move(pieces));
  std::pair<std::optional<Value>, std::string> out;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto r = co_await read(*conn);
    if (!r) co_return;
    out.first = std::move(*r);
    out.second = co_await net::testconn::ReadAll(*conn);
  });
  return out;
}

}  // namespace zelk::fuzz
