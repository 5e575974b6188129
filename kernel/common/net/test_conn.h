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

// The coroutines' bodies are in test_conn.cpp: compiled once instead of in every test unit
// that includes this header.
netio::Task<void> Sleep(Duration d);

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

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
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
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
};

// Reads until end of stream or an error; returns the text read.
netio::Task<std::string> ReadAll(netio::Conn& c, size_t chunk = 1000);

}  // namespace zelk::net::testconn
