// The packet-address encoding: a UDP request to the marker host on port 443, each datagram
// carrying its real peer in front of the payload: port (big-endian), an address type
// (1 IPv4, 2 IPv6, 3 domain name) and the address.
#pragma once

#include "kernel/transport/vmess/codec/client.h"

namespace zelk::vmess::codec {

inline constexpr std::string_view kPacketAddrHost = "sp.packet-addr.v2fly.arpa";
inline constexpr uint16_t kPacketAddrPort = 443;
netio::Addr PacketAddrDestination();

Result<std::vector<std::byte>> EncodePacketAddr(const netio::Addr& to, std::span<const std::byte> payload);
// The peer and the payload's offset inside the datagram.
Result<std::pair<netio::Addr, size_t>> DecodePacketAddr(std::span<const std::byte> datagram);

class PacketAddrConn final : public StreamPacketConn {
 public:
  explicit PacketAddrConn(std::shared_ptr<Conn> conn) : StreamPacketConn(conn), conn_(std::move(conn)) {}
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  netio::Task<Result<Datagram>> WaitReadFrom() override;

 private:
  std::shared_ptr<Conn> conn_;
};

// The same encoding over any datagram flow whose datagrams carry it (a server's end of a UDP
// request to the marker host): reads report each datagram's own peer, writes name theirs.
class PacketAddrPacketConn final : public packet::EnhancePacketConn {
 public:
  explicit PacketAddrPacketConn(packet::EnhancePacketConnPtr inner) : inner_(std::move(inner)) {}
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  // "packetaddr: invalid datagram" for one without a valid address in front.
  netio::Task<Result<Datagram>> WaitReadFrom() override;
  Result<void> Close() override { return inner_->Close(); }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

 private:
  packet::EnhancePacketConnPtr inner_;
};

}  // namespace zelk::vmess::codec
