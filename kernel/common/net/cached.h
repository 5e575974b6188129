// A connection with a cached prefix: bytes already taken from the stream (while
// authenticating a client, or early data from a header) are read again before the wrapped
// connection's stream. Everything else goes straight to the wrapped connection.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "kernel/common/netio/conn.h"

namespace zelk::net {

class CachedConn final : public netio::Conn {
 public:
  CachedConn(netio::ConnPtr conn, std::vector<std::byte> data);

  // The prefix first (as much as fits), without touching the wrapped connection.
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  // Also serves the prefix first, so buffer-based reads never skip it.
  netio::Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override { return conn_->WriteBuffer(std::move(b)); }
  Result<void> Close() override { return conn_->Close(); }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

  netio::ConnPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return off_ == data_.size(); }
  bool WriterReplaceable() const override { return true; }
  // The rest of the prefix as an unmanaged buffer of exactly its size; nothing when empty.
  std::optional<buf::Buffer> ReadCached() override;

 private:
  size_t TakePrefix(std::span<std::byte> p);

  netio::ConnPtr conn_;
  std::vector<std::byte> data_;
  size_t off_ = 0;  // data_[off_..] is still to be read
};

std::shared_ptr<CachedConn> NewCachedConn(netio::ConnPtr conn, std::span<const std::byte> data);

}  // namespace zelk::net
