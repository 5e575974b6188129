/*
 * Puts a datagram's real peer in front of its payload and takes it off again, so that one flow to
 * a fixed marker destination can serve many peers. Both connection classes write through
 * EncodePacketAddr and read through DecodePacketAddr; they differ in the carrier, chunks of a
 * stream for one and datagrams of an inner flow for the other. In each, ReadFrom is WaitReadFrom
 * plus a copy into the caller's buffer.
 */
#include "kernel/transport/vmess/codec/packet_addr.h"

#include <cstring>

namespace zelk::vmess::codec {

netio::Addr PacketAddrDestination() {
  return netio::Addr::FromFqdn("udp", std::string(kPacketAddrHost), kPacketAddrPort);
}

// An IP takes precedence over a name when both are set. A name must have 1 to 255 bytes, since its
// length travels in a single byte.
Result<std::vector<std::byte>> EncodePacketAddr(const netio::Addr& to, std::span<const std::byte> payload) {
  if (!to.ip && (to.fqdn.empty() || to.fqdn.size() > 255)) return Fail(Error("packetaddr: invalid address"));
  // Counts the address bytes after the port and type: "dns.example" needs 1 + 11 = 12, so its
  // payload starts at 3 + 12 = 15.
  size_t addr = to.ip ? (to.ip->is_v4() ? 4 : 16) : 1 + to.fqdn.size();
  std::vector<std::byte> b(3 + addr + payload.size());
  b[0] = std::byte(to.port >> 8);
  b[1] = std::byte(to.port);
  if (to.ip && to.ip->is_v4()) {
    b[2] = std::byte{1};
    auto a = to.ip->to_v4().to_bytes();
    std::memcpy(b.data() + 3, a.data(), 4);
  } else if (to.ip) {
    b[2] = std::byte{2};
    auto a = to.ip->to_v6().to_bytes();
    std::memcpy(b.data() + 3, a.data(), 16);
  } else {
    b[2] = std::byte{3};
    b[3] = std::byte(to.fqdn.size());
    std::memcpy(b.data() + 4, to.fqdn.data(), to.fqdn.size());
  }
  if (!payload.empty()) std::memcpy(b.data() + 3 + addr, payload.data(), payload.size());
  return b;
}

// Every length is checked before the bytes it covers are read, so a truncated datagram gives an
// error. Port bytes 0x14 0xE9 decode to 20 * 256 + 233 = 5353.
Result<std::pair<netio::Addr, size_t>> DecodePacketAddr(std::span<const std::byte> d) {
  auto bad = [] { return Fail(Error("packetaddr: invalid datagram")); };
  if (d.size() < 3) return bad();
  uint16_t port = uint16_t(uint16_t(d[0]) << 8 | uint16_t(d[1]));
  switch (uint8_t(d[2])) {
    case 1: {
      if (d.size() < 7) return bad();
      boost::asio::ip::address_v4::bytes_type v4;
      std::memcpy(v4.data(), d.data() + 3, 4);
      return std::pair{netio::Addr::FromIP("udp", boost::asio::ip::address_v4(v4), port), size_t(7)};
    }
    case 2: {
      if (d.size() < 19) return bad();
      boost::asio::ip::address_v6::bytes_type v6;
      std::memcpy(v6.data(), d.data() + 3, 16);
      return std::pair{netio::Addr::FromIP("udp", boost::asio::ip::address_v6(v6), port), size_t(19)};
    }
    case 3: {
      // The first test must come first, as it guarantees that the length byte read by the second
      // one exists.
      if (d.size() < 4 || d.size() < 4 + size_t(d[3])) return bad();
      std::string host(reinterpret_cast<const char*>(d.data() + 4), size_t(d[3]));
      return std::pair{netio::Addr::FromFqdn("udp", std::move(host), port), 4 + size_t(d[3])};
    }
    default:
      return bad();
  }
}

// Reports the payload's size without the added header, so callers see the count they passed in.
netio::Task<Result<size_t>> PacketAddrConn::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  auto d = EncodePacketAddr(to, p);
  if (!d) co_return Fail(d.error());
  if (auto w = co_await conn_->WriteChunk(*d); !w) co_return Fail(w.error());
  co_return p.size();
}

netio::Task<Result<packet::EnhancePacketConn::Datagram>> PacketAddrConn::WaitReadFrom() {
  auto b = co_await conn_->ReadChunk();
  if (!b) co_return Fail(b.error());
  auto peer = DecodePacketAddr(b->Bytes());
  if (!peer) co_return Fail(peer.error());
  // Moves the buffer's start past the address, leaving just the payload without copying it. The
  // decoded peer owns its bytes and does not depend on the buffer.
  if (auto e = b->Advance(peer->second); !e) co_return Fail(e.error());
  co_return Datagram{std::move(*b), std::move(peer->first)};
}

netio::Task<Result<netio::PacketConn::ReadResult>> PacketAddrConn::ReadFrom(std::span<std::byte> p) {
  auto d = co_await WaitReadFrom();
  if (!d) co_return Fail(d.error());
  size_t n = d->data.Len();
  // A datagram that does not fit is an error, not a truncated read, and it has already been
  // consumed by then.
  if (n > p.size()) co_return Fail(ErrShortBuffer());
  std::memcpy(p.data(), d->data.Bytes().data(), n);
  co_return ReadResult{n, std::move(d->from)};
}

netio::Task<Result<size_t>> PacketAddrPacketConn::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  auto d = EncodePacketAddr(to, p);
  if (!d) co_return Fail(d.error());
  // The inner flow sees only the marker destination; the real one travels inside the datagram.
  if (auto w = co_await inner_->WriteTo(*d, PacketAddrDestination()); !w) co_return Fail(w.error());
  co_return p.size();
}

netio::Task<Result<packet::EnhancePacketConn::Datagram>> PacketAddrPacketConn::WaitReadFrom() {
  auto d = co_await inner_->WaitReadFrom();
  if (!d) co_return Fail(d.error());
  // A null buffer is decoded as an empty span, which fails the minimum length of 3 and yields the
  // invalid datagram error.
  auto peer = DecodePacketAddr(d->data.IsNull() ? std::span<const std::byte>() : d->data.Bytes());
  if (!peer) co_return Fail(peer.error());
  if (auto e = d->data.Advance(peer->second); !e) co_return Fail(e.error());
  // The inner flow's own source address is dropped in favour of the decoded peer.
  co_return Datagram{std::move(d->data), std::move(peer->first)};
}

netio::Task<Result<netio::PacketConn::ReadResult>> PacketAddrPacketConn::ReadFrom(std::span<std::byte> p) {
  auto d = co_await WaitReadFrom();
  if (!d) co_return Fail(d.error());
  // A datagram with no payload reads as zero bytes and still reports its peer.
  const size_t n = d->data.IsNull() ? 0 : d->data.Len();
  if (n > p.size()) co_return Fail(ErrShortBuffer());
  if (n) std::memcpy(p.data(), d->data.Bytes().data(), n);
  co_return ReadResult{n, std::move(d->from)};
}

}  // namespace zelk::vmess::codec
