// UDP over a mieru session (a UDP ASSOCIATE request): each datagram is framed as
//   0x00 | length (2, big-endian) | one SOCKS5 UDP datagram (RFC 1928 7) | 0xFF
// FramedPacketConn carries the SOCKS5 datagrams as they are (the server's handler decodes
// them; they all come from the session's peer); AssociatePacketConn is the client's packet
// connection over it, adding and removing the SOCKS5 header. Any number of writers, one reader.
#pragma once

#include <memory>

#include "kernel/common/netio/conn.h"
#include "kernel/common/runtime/semaphore.h"

namespace zelk::mieru {

inline constexpr size_t kMaxFramedDatagram = 65535;

class FramedPacketConn final : public netio::PacketConn {
 public:
  explicit FramedPacketConn(netio::ConnPtr conn) : conn_(std::move(conn)) {}
  // One SOCKS5 datagram, from the session's remote address. "mieru: bad datagram frame" for
  // markers that are not 0x00 and 0xFF; a short buffer for a datagram longer than p.
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  // "mieru: datagram of %d bytes is too long" above 65,535 bytes; `to` is not used.
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;
  Result<void> Close() override { return conn_->Close(); }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  netio::ConnPtr conn_;
  AsyncMutex write_mu_;
};

class AssociatePacketConn final : public netio::PacketConn {
 public:
  explicit AssociatePacketConn(netio::ConnPtr conn) : framed_(std::make_shared<FramedPacketConn>(std::move(conn))) {}
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;
  Result<void> Close() override { return framed_->Close(); }
  netio::Addr LocalAddr() const override { return framed_->LocalAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return framed_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return framed_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return framed_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<FramedPacketConn> framed_;
  std::vector<std::byte> buf_ = std::vector<std::byte>(kMaxFramedDatagram);
};

}  // namespace zelk::mieru
