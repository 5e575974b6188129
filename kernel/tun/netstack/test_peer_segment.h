// Test support: TCP segments from a hand-made IPv4 peer, 10.7.0.1:40000, to a stack's
// 10.7.0.2:80, with valid checksums.
#pragma once

#include <cstring>
#include <span>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/endian/conversion.hpp>

#include "kernel/tun/packet.h"

namespace zelk::tun::netstack::handmade {

// Builds whole IPv4 TCP segments for tests: WriteIPHeader supplies the IP header, the TCP fields
// are stored by hand, and the checksum goes in last, over everything behind the IP header.
// Sequence, acknowledgement, flags and window are taken as given, so a test can send any
// combination.
inline constexpr uint16_t kPeerPort = 40000, kStackPort = 80;

inline std::vector<std::byte> PeerSegment(uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window,
                                          std::span<const std::byte> payload = {}) {
  const IP src = IP::From(boost::asio::ip::make_address("10.7.0.1"));
  const IP dst = IP::From(boost::asio::ip::make_address("10.7.0.2"));
  const size_t tcpLen = 20 + payload.size();
  std::vector<std::byte> p(20 + tcpLen);
  WriteIPHeader(p, kProtoTCP, tcpLen, src, dst);
  auto* t = reinterpret_cast<unsigned char*>(p.data() + 20);
  boost::endian::store_big_u16(t, kPeerPort);
  boost::endian::store_big_u16(t + 2, kStackPort);
  boost::endian::store_big_u32(t + 4, seq);
  boost::endian::store_big_u32(t + 8, ack);
  t[12] = 5 << 4;
  t[13] = flags;
  boost::endian::store_big_u16(t + 14, window);
  if (!payload.empty()) std::memcpy(t + 20, payload.data(), payload.size());
  // The vector starts zeroed, so the checksum field counts as zero here; summing before the other
  // fields and the payload are in place would give a wrong value.
  const uint32_t sum = Sum(std::span(p).subspan(20), PseudoHeaderSum(src, dst, kProtoTCP, tcpLen));
  boost::endian::store_big_u16(t + 16, static_cast<uint16_t>(~Fold(sum)));
  return p;
}

}  // namespace zelk::tun::netstack::handmade
