// Shadowsocks datagrams over a cipher's packet layer: each write sends the destination's
// SOCKS form and the payload to the server; each read strips the source the server put in
// front. Datagrams from anyone but the server are dropped.
#pragma once

#include "kernel/common/net/wrapped.h"

namespace zelk::outbound::shadowsocks {

class PacketConn final : public net::WrappedPacketConn {
 public:
  PacketConn(packet::EnhancePacketConnPtr pc, netio::Addr server)
      : WrappedPacketConn(std::move(pc)), server_(std::move(server)) {}

  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  netio::Task<Result<Datagram>> WaitReadFrom() override;
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;

 private:
  netio::Addr server_;
};

}  // namespace zelk::outbound::shadowsocks
