// The UDP side of a SOCKS5 association: datagrams to and from the server's relay in the SOCKS5
// UDP framing over a local socket, and the control connection whose end ends the association.
#pragma once

#include "kernel/common/netio/conn.h"

namespace zelk::outbound {

class socksPacketConn final : public netio::PacketConn {
 public:
  socksPacketConn(netio::PacketConnPtr pc, netio::Addr rAddr, netio::ConnPtr tcpConn)
      : pc_(std::move(pc)), r_addr_(std::move(rAddr)), tcp_conn_(std::move(tcpConn)) {}

  // One datagram from any sender; its payload is moved to the front of p and reported as
  // coming from the address in its header.
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  // Sends p framed for `to` to the relay; the payload's length on success.
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;
  // The control connection first, then the socket, whose result is returned.
  Result<void> Close() override;
  netio::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }

  const netio::Addr& RelayAddr() const { return r_addr_; }

 private:
  netio::PacketConnPtr pc_;
  netio::Addr r_addr_;
  netio::ConnPtr tcp_conn_;
};

// Reads and drops whatever the server sends on the control connection until it ends, then
// closes the control connection and the socket. One such task runs per association.
netio::Task<void> KeepAssociation(netio::ConnPtr tcpConn, netio::PacketConnPtr pc);

}  // namespace zelk::outbound
