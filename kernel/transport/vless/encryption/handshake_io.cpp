/*
 * Joins byte strings, waits on a timer, and sends a handshake message as a series of writes with
 * pauses between them. WritePieces walks the drawn lengths and gaps by one index, takes its pauses
 * from SleepFor, and gives up at the first failed write.
 */
#include "kernel/transport/vless/encryption/handshake_io.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::vless::encryption {

std::vector<std::byte> Concat(std::span<const std::byte> a, std::span<const std::byte> b) {
  std::vector<std::byte> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

netio::Task<void> SleepFor(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

netio::Task<Result<void>> WritePieces(netio::Conn& conn, std::span<const std::byte> msg, size_t head,
                                      const PaddingDraw& pad) {
  size_t off = 0;
  for (size_t i = 0; i < pad.lens.size(); ++i) {
    size_t n = size_t(pad.lens[i]) + (i == 0 ? head : 0);
    // Clamped to what is left of msg: with 10 bytes left, a drawn 50 writes 10 and later pieces
    // write nothing.
    n = std::min(n, msg.size() - off);
    if (n > 0) {
      auto w = co_await conn.Write(msg.subspan(off, n));
      if (!w) co_return Fail(w.error());
      off += n;
    }
    // A piece that drew 0 bytes still takes its pause.
    if (i < pad.gaps.size()) co_await SleepFor(pad.gaps[i]);
  }
  if (off < msg.size()) {
    auto w = co_await conn.Write(msg.subspan(off));
    if (!w) co_return Fail(w.error());
  }
  co_return Result<void>{};
}

}  // namespace zelk::vless::encryption
