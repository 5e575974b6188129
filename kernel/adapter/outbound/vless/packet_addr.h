// The packet-address mode over a VLESS stream: the VLESS datagram connection (length-prefixed
// datagrams to the marker host) with every datagram carrying its own peer in the
// packet-address encoding, so one stream serves datagrams of any peer.
#pragma once

#include "kernel/common/net/packet/packet.h"
#include "kernel/common/net/wrapped.h"

namespace zelk::outbound::vless {

// Wraps the datagram connection of the stream; LocalAddr is `bound`.
class PacketAddrConn final : public net::WrappedPacketConn {
 public:
  PacketAddrConn(packet::EnhancePacketConnPtr pc, netio::Addr bound)
      : WrappedPacketConn(std::move(pc)), bound_(std::move(bound)) {}

  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;
  // A datagram longer than p fails with "short buffer".
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  netio::Task<Result<Datagram>> WaitReadFrom() override;
  netio::Addr LocalAddr() const override { return bound_; }

 private:
  netio::Addr bound_;
};

}  // namespace zelk::outbound::vless
