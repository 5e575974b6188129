// Test support: an in-memory stream that returns scripted chunks and records writes.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/netio/conn.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/common/utils/bytes.h"

namespace zelk::net::testconn {

using testing::TcpPair;

using utils::AsBytes;
using utils::AsString;

inline netio::Task<void> Sleep(Duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Reads return the next chunk (cut to the reader's buffer), then end of stream.
class ScriptConn : public netio::Conn {
 public:
  explicit ScriptConn(std::deque<std::string> chunks = {}) : chunks(std::move(chunks)) {}
  std::deque<std::string> chunks;
  std::string written;
  int reads = 0;
  size_t largestRead = 0;  // the largest buffer a read was handed
  bool closed = false;
  bool need_handshake = false;

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    ++reads;
    largestRead = std::max(largestRead, p.size());
    if (closed) co_return Fail(ErrNetClosing());
    if (chunks.empty()) co_return Fail(ErrEOF());
    auto& c = chunks.front();
    size_t n = std::min(p.size(), c.size());
    std::memcpy(p.data(), c.data(), n);
    c.erase(0, n);
    if (c.empty()) chunks.pop_front();
    co_return n;
  }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    if (closed) co_return Fail(ErrNetClosing());
    written += AsString(p);
    co_return p.size();
  }
  Result<void> Close() override {
    closed = true;
    return {};
  }
  netio::Addr LocalAddr() const override { return {}; }
  netio::Addr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }
  bool NeedHandshake() const override { return need_handshake; }
};

// A ScriptConn that also keeps each write on its own, for tests of framing layers that
// promise one inner write per record.
class WritesConn : public ScriptConn {
 public:
  using ScriptConn::ScriptConn;
  std::vector<std::string> writes;
  std::vector<size_t> Sizes() const {
    std::vector<size_t> sizes;
    for (auto& w : writes) sizes.push_back(w.size());
    return sizes;
  }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    writes.push_back(AsString(p));
    return ScriptConn::Write(p);
  }
};

// Reads until end of stream or an error; returns the text read.
inline netio::Task<std::string> ReadAll(netio::Conn& c, size_t chunk = 1000) {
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
