// The accepted connection while the server reads a ClientHello: every byte read is kept, so a
// client that turns out not to be ours can be relayed to the real site from its first byte,
// and a write marks the point after which that is no longer possible.
#pragma once

#include <vector>

#include "kernel/common/netio/conn.h"

namespace zelk::jls {

class HandshakeRecorderConn final : public netio::Conn {
 public:
  explicit HandshakeRecorderConn(netio::ConnPtr conn) : conn_(std::move(conn)) {}

  // Ends recording; the bytes recorded so far.
  std::vector<std::byte> Stop();
  bool Wrote() const { return wrote_; }

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  Result<void> Close() override { return conn_->Close(); }
  Result<void> CloseWrite() override { return conn_->CloseWrite(); }
  bool SupportsCloseWrite() const override { return conn_->SupportsCloseWrite(); }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  netio::ConnPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return !recording_; }
  bool WriterReplaceable() const override { return !recording_; }

 private:
  netio::ConnPtr conn_;
  std::vector<std::byte> buffer_;
  bool recording_ = true;
  bool wrote_ = false;
};

}  // namespace zelk::jls
