// The early form of a Shadowsocks client stream: holds the request header until the first
// write and sends it in front of that write's bytes. Reads pass straight through, and once
// the header is out the copy loop may write past this wrapper too.
#pragma once

#include <atomic>

#include "kernel/common/net/wrapped.h"
#include "kernel/transport/socks5/addr.h"

namespace zelk::outbound::shadowsocks {

class RequestConn final : public net::WrappedConn {
 public:
  RequestConn(netio::ConnPtr conn, socks5::Addr header) : WrappedConn(std::move(conn)), header_(std::move(header)) {}

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return conn_->Read(p); }
  netio::Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return conn_->ReadBuffer(b); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override;

  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return sent_.load(std::memory_order_acquire); }
  bool NeedHandshake() const override { return !sent_.load(std::memory_order_acquire); }

 private:
  socks5::Addr header_;
  std::atomic<bool> sent_{false};
};

}  // namespace zelk::outbound::shadowsocks
