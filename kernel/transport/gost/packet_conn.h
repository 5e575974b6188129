// One UDP association over a relay connection: datagrams go both ways as a length u16 and
// the bytes. Bound to the one target it was opened for.
#pragma once

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/netio/conn.h"

namespace zelk::gost {

class RelayPacketConn final : public netio::PacketConn {
 public:
  RelayPacketConn(netio::ConnPtr conn, netio::Addr raddr) : conn_(std::move(conn)), raddr_(std::move(raddr)) {}

  // One datagram; a longer one than p is cut to p's size and its rest dropped. From is the
  // bound target. One reader at a time.
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  // Fails for another address than the bound one (a missing address is the bound one).
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;

  Result<void> Close() override { return conn_->Close(); }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

  const netio::Addr& raddr() const { return raddr_; }

 private:
  netio::ConnPtr conn_;
  netio::Addr raddr_;
  notify::AsyncMutex wmu_;  // a length and its payload go out together
};

}  // namespace zelk::gost
