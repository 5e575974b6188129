/*
 * Plays a scripted peer for tests: reads drain a queue of chunks, writes append to one string, and
 * ReadAll pulls text through the plain Conn interface. Once closed, a read fails before the queue
 * is looked at, so leftover chunks are not delivered.
 */
#include "kernel/common/net/test_conn.h"

namespace zelk::net::testconn {

netio::Task<void> Sleep(Duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

netio::Task<Result<size_t>> ScriptConn::Read(std::span<std::byte> p) {
  ++reads;
  largestRead = std::max(largestRead, p.size());
  if (closed) co_return Fail(ErrNetClosing());
  if (chunks.empty()) co_return Fail(ErrEOF());
  auto& c = chunks.front();
  size_t n = std::min(p.size(), c.size());
  std::memcpy(p.data(), c.data(), n);
  c.erase(0, n);
  // With chunk "abcde" and a 3-byte buffer, reads return 3, then 2, and only then is the chunk
  // dropped.
  if (c.empty()) chunks.pop_front();
  co_return n;
}

netio::Task<Result<size_t>> ScriptConn::Write(std::span<const std::byte> p) {
  if (closed) co_return Fail(ErrNetClosing());
  written += AsString(p);
  co_return p.size();
}

netio::Task<Result<size_t>> WritesConn::Write(std::span<const std::byte> p) {
  // Recorded at the call itself, before the returned task is awaited, even when closed.
  writes.push_back(AsString(p));
  return ScriptConn::Write(p);
}

netio::Task<std::string> ReadAll(netio::Conn& c, size_t chunk) {
  std::string out;
  std::vector<std::byte> buf(chunk);
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) break;
    out += AsString(std::span(buf).first(*n));
  }
  co_return out;
}

}  // namespace zelk::net::testconn
