/*
 * Checks, edits and builds IP packets in place around one piece of arithmetic: Sum gathers 16-bit
 * words, Fold brings the carries back in, and a finished checksum is the inverse. Parse fills a
 * Packet whose offsets and addresses Rewrite and EchoReply rely on without validating again, so it
 * has to return Drop::None first. Rewrite moves existing checksums by the difference, while
 * EchoReply and the builders sum afresh. A partial checksum passes through Parse and Rewrite under
 * the same flag and is finished by CompleteChecksum.
 */
#include "kernel/tun/packet.h"

#include <bit>
#include <cstring>

namespace zelk::tun {
namespace {

inline uint16_t Get16(std::span<const std::byte> b, size_t at) {
  return static_cast<uint16_t>(std::to_integer<uint16_t>(b[at]) << 8 | std::to_integer<uint16_t>(b[at + 1]));
}
inline void Put16(std::span<std::byte> b, size_t at, uint16_t v) {
  b[at] = std::byte(v >> 8);
  b[at + 1] = std::byte(v & 0xff);
}
inline uint8_t Get8(std::span<const std::byte> b, size_t at) { return std::to_integer<uint8_t>(b[at]); }

void ReadIP(std::span<const std::byte> b, size_t at, bool v6, IP& ip) {
  ip.v6 = v6;
  // Clears the 12 bytes an IPv4 address leaves unused: the defaulted == compares all 16, and a
  // reused Packet may still hold an IPv6 address.
  ip.b = {};
  std::memcpy(ip.b.data(), b.data() + at, v6 ? 16 : 4);
}
void WriteIP(std::span<std::byte> b, size_t at, const IP& ip) {
  std::memcpy(b.data() + at, ip.b.data(), ip.v6 ? 16 : 4);
}

uint32_t SumIP(const IP& ip, uint32_t s) {
  auto bytes = ip.Bytes();
  for (size_t i = 0; i < bytes.size(); i += 2) s += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  return s;
}

// The pseudo-header sum of a transport segment.
uint32_t PseudoSum(const IP& src, const IP& dst, uint8_t proto, size_t len) {
  uint32_t s = SumIP(src, 0);
  s = SumIP(dst, s);
  s += proto;
  s += static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff);
  return s;
}

// RFC 1624 incremental update: the checksum field at `at` changes from old words to new.
void Adjust(std::span<std::byte> b, size_t at, uint32_t oldSum, uint32_t newSum) {
  // Works on the uninverted sum and takes the old words out by adding their complement. With a
  // field of 0x1234, an old sum of 1 and a new sum of 3, 0xedcb + 0xfffe + 3 folds to 0xedcd and
  // is stored as 0x1232.
  uint32_t c = static_cast<uint16_t>(~Get16(b, at));
  c += static_cast<uint16_t>(~Fold(oldSum));
  c += Fold(newSum);
  uint16_t v = static_cast<uint16_t>(~Fold(c));
  Put16(b, at, v);
}

}  // namespace

netio::IPAddr IP::Addr() const {
  if (v6) {
    boost::asio::ip::address_v6::bytes_type a;
    std::memcpy(a.data(), b.data(), 16);
    return boost::asio::ip::address_v6(a);
  }
  boost::asio::ip::address_v4::bytes_type a;
  std::memcpy(a.data(), b.data(), 4);
  return boost::asio::ip::address_v4(a);
}

IP IP::From(const netio::IPAddr& a) {
  IP ip;
  if (a.is_v4()) {
    auto v = a.to_v4().to_bytes();
    std::memcpy(ip.b.data(), v.data(), 4);
  } else {
    ip.v6 = true;
    auto v = a.to_v6().to_bytes();
    std::memcpy(ip.b.data(), v.data(), 16);
  }
  return ip;
}

// A mapped IPv6 source is unwrapped for an IPv4 client, but a plain IPv4 source is refused for an
// IPv6 client rather than mapped. A source without an IP fails first.
Result<IP> ReplySource(const netio::Addr& from, const IP& client) {
  if (!from.ip) return Fail(Error("reply source is not an IP address"));
  IP src = IP::From(*from.ip);
  if (src.v6 == client.v6) return src;
  if (from.ip->is_v6() && from.ip->to_v6().is_v4_mapped() && !client.v6)
    return IP::From(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, from.ip->to_v6()));
  return Fail(Error("reply source family differs from the client's"));
}

uint32_t Sum(std::span<const std::byte> b, uint32_t s) {
  size_t i = 0;
  const size_t n = b.size();
  // Eight bytes per step: the carries of four 16-bit words fit a 64-bit accumulator.
  uint64_t wide = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, b.data() + i, 8);
    wide += (w & 0xffffffffu) + (w >> 32);
  }
  // Fold the native-order partial sums back to big-endian 16-bit words.
  while (wide >> 32) wide = (wide & 0xffffffffu) + (wide >> 32);
  uint32_t w32 = static_cast<uint32_t>(wide);
  uint32_t part = (w32 & 0xffff) + (w32 >> 16);
  while (part >> 16) part = (part & 0xffff) + (part >> 16);
  // A one's-complement sum taken in swapped byte order is the byte-swapped sum, so one swap at the
  // end is enough: bytes 00 01 load as 0x0100 on a little-endian machine and come out as 0x0001.
  if constexpr (std::endian::native == std::endian::little) part = static_cast<uint16_t>(part << 8 | part >> 8);
  s += part;
  for (; i + 1 < n; i += 2) s += Get16(b, i);
  if (i < n) s += static_cast<uint32_t>(Get8(b, i)) << 8;
  return s;
}

uint16_t Fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// Lengths are checked before the bytes they cover are read, and the order of the tests decides
// which Drop a packet with several faults gets. The output is filled along the way, so after a
// refusal its fields are only partly set.
Drop Parse(std::span<std::byte> bytes, Packet& p, bool partial) {
  if (bytes.empty()) return Drop::Short;
  const uint8_t version = Get8(bytes, 0) >> 4;
  size_t ihl = 0;
  if (version == 4) {
    if (bytes.size() < 20) return Drop::Short;
    ihl = static_cast<size_t>(Get8(bytes, 0) & 0x0f) * 4;
    const size_t total = Get16(bytes, 2);
    if (ihl < 20 || total < ihl || total > bytes.size()) return Drop::Length;
    // A sum that includes its own correct checksum folds to 0xffff.
    if (Fold(Sum(bytes.first(ihl))) != 0xffff) return Drop::Checksum;
    const uint16_t frag = Get16(bytes, 6);
    // The last fragment has the more-fragments bit clear, so the offset is tested as well;
    // don't-fragment, 0x4000, passes.
    if ((frag & 0x2000) != 0 || (frag & 0x1fff) != 0) return Drop::Fragment;
    p.bytes = bytes.first(total);
    p.proto = Get8(bytes, 9);
    p.ttl = Get8(bytes, 8);
    ReadIP(bytes, 12, false, p.src);
    ReadIP(bytes, 16, false, p.dst);
  } else if (version == 6) {
    if (bytes.size() < 40) return Drop::Short;
    ihl = 40;
    const size_t total = 40 + static_cast<size_t>(Get16(bytes, 4));
    if (total > bytes.size()) return Drop::Length;
    p.bytes = bytes.first(total);
    // Extension headers (a fragment header among them) are not served.
    p.proto = Get8(bytes, 6);
    if (p.proto == 44) return Drop::Fragment;
    p.ttl = Get8(bytes, 7);
    ReadIP(bytes, 8, true, p.src);
    ReadIP(bytes, 24, true, p.dst);
  } else {
    return Drop::Version;
  }
  p.l4 = ihl;
  auto seg = p.bytes.subspan(ihl);
  const uint32_t pseudo = PseudoSum(p.src, p.dst, p.proto, seg.size());
  p.srcPort = p.dstPort = 0;
  p.tcpFlags = p.icmpType = 0;
  switch (p.proto) {
    case kProtoTCP: {
      if (seg.size() < 20) return Drop::Short;
      const size_t off = static_cast<size_t>(Get8(seg, 12) >> 4) * 4;
      if (off < 20 || off > seg.size()) return Drop::Length;
      if (!partial && Fold(Sum(seg, pseudo)) != 0xffff) return Drop::Checksum;
      p.srcPort = Get16(seg, 0);
      p.dstPort = Get16(seg, 2);
      p.tcpFlags = Get8(seg, 13);
      p.payload = ihl + off;
      return Drop::None;
    }
    case kProtoUDP: {
      if (seg.size() < 8) return Drop::Short;
      const size_t len = Get16(seg, 4);
      if (len < 8 || len != seg.size()) return Drop::Length;
      const uint16_t ck = Get16(seg, 6);
      if (!partial) {
        if (!(ck == 0 && !p.V6()) && Fold(Sum(seg, pseudo)) != 0xffff) return Drop::Checksum;
        if (ck == 0 && p.V6()) return Drop::Checksum;
      }
      p.srcPort = Get16(seg, 0);
      p.dstPort = Get16(seg, 2);
      p.payload = ihl + 8;
      return Drop::None;
    }
    case kProtoICMP:
    case kProtoICMPv6: {
      // Refuses ICMP inside IPv6 and ICMPv6 inside IPv4: the two sides are equal in just those
      // cases.
      if ((p.proto == kProtoICMP) == p.V6()) return Drop::Protocol;
      if (seg.size() < 8) return Drop::Short;
      const uint32_t initial = p.V6() ? pseudo : 0;
      if (Fold(Sum(seg, initial)) != 0xffff) return Drop::Checksum;
      p.icmpType = Get8(seg, 0);
      p.srcPort = p.dstPort = Get16(seg, 4);
      p.payload = ihl + 8;
      return Drop::None;
    }
    default:
      return Drop::Protocol;
  }
}

void Rewrite(Packet& p, const IP& src, uint16_t srcPort, const IP& dst, uint16_t dstPort, bool partial) {
  auto b = p.bytes;
  const bool v6 = p.V6();
  // The old sums come from p, not from the bytes, so p has to match the packet. Storing the new
  // values in p at the end keeps a second Rewrite right.
  const uint32_t oldAddr = SumIP(p.dst, SumIP(p.src, 0));
  const uint32_t newAddr = SumIP(dst, SumIP(src, 0));
  if (!v6) {
    Adjust(b, 10, oldAddr, newAddr);
    WriteIP(b, 12, src);
    WriteIP(b, 16, dst);
  } else {
    WriteIP(b, 8, src);
    WriteIP(b, 24, dst);
  }
  const size_t ck = p.l4 + (p.proto == kProtoTCP ? 16 : 6);
  // A zero IPv4 UDP field means the sender gave no checksum; adjusting it would turn it into a
  // wrong one.
  const bool noUdpChecksum = p.proto == kProtoUDP && !v6 && Get16(b, ck) == 0;
  // Ports stay out of this sum: the pseudo-header does not contain them, and CompleteChecksum
  // picks up the new ones from the segment.
  if (partial) {
    // The field is the pseudo-header sum itself, not its complement: it moves the other way.
    Put16(b, ck, Fold(Get16(b, ck) + static_cast<uint32_t>(static_cast<uint16_t>(~Fold(oldAddr))) + Fold(newAddr)));
  } else if (!noUdpChecksum) {
    Adjust(b, ck, oldAddr + p.srcPort + p.dstPort, newAddr + srcPort + dstPort);
    // A UDP checksum that comes out as zero is sent as all ones.
    if (p.proto == kProtoUDP && Get16(b, ck) == 0) Put16(b, ck, 0xffff);
  }
  Put16(b, p.l4, srcPort);
  Put16(b, p.l4 + 2, dstPort);
  p.src = src;
  p.dst = dst;
  p.srcPort = srcPort;
  p.dstPort = dstPort;
}

bool CompleteChecksum(std::span<std::byte> packet, size_t start, size_t offset) {
  if (start >= packet.size() || offset + 2 > packet.size() - start) return false;
  // The sum includes the field itself, which holds the pseudo-header sum; clearing it first would
  // lose the addresses from the checksum.
  uint16_t v = static_cast<uint16_t>(~Fold(Sum(packet.subspan(start))));
  Put16(packet, start + offset, v == 0 ? 0xffff : v);
  return true;
}

void EchoReply(Packet& p) {
  auto b = p.bytes;
  std::swap(p.src, p.dst);
  if (!p.V6()) {
    WriteIP(b, 12, p.src);
    WriteIP(b, 16, p.dst);
    b[8] = std::byte{64};
    Put16(b, 10, 0);
    Put16(b, 10, static_cast<uint16_t>(~Fold(Sum(b.first(p.l4)))));
    b[p.l4] = std::byte{0};  // echo reply
  } else {
    WriteIP(b, 8, p.src);
    WriteIP(b, 24, p.dst);
    b[7] = std::byte{64};
    b[p.l4] = std::byte{129};
  }
  auto seg = b.subspan(p.l4);
  // Summed only after the type byte is set, since the checksum covers it; identifier, sequence and
  // payload stay as the sender wrote them.
  Put16(seg, 2, 0);
  const uint32_t initial = p.V6() ? PseudoSum(p.src, p.dst, p.proto, seg.size()) : 0;
  Put16(seg, 2, static_cast<uint16_t>(~Fold(Sum(seg, initial))));
  p.icmpType = std::to_integer<uint8_t>(b[p.l4]);
}

uint32_t PseudoHeaderSum(const IP& src, const IP& dst, uint8_t proto, size_t len) {
  return PseudoSum(src, dst, proto, len);
}

// The family comes from src, so dst must share it. The IPv4 length field includes the header and
// the IPv6 one does not: 100 transport bytes give 120 and 100. Either value must fit 16 bits.
size_t WriteIPHeader(std::span<std::byte> b, uint8_t proto, size_t l4Len, const IP& src, const IP& dst) {
  if (!src.v6) {
    const size_t total = 20 + l4Len;
    b[0] = std::byte{0x45};
    b[1] = std::byte{0};
    Put16(b, 2, static_cast<uint16_t>(total));
    Put16(b, 4, 0);
    Put16(b, 6, 0x4000);  // don't fragment
    b[8] = std::byte{64};
    b[9] = std::byte{proto};
    Put16(b, 10, 0);
    WriteIP(b, 12, src);
    WriteIP(b, 16, dst);
    Put16(b, 10, static_cast<uint16_t>(~Fold(Sum(b.first(20)))));
    return 20;
  }
  Put16(b, 0, 0x6000);
  Put16(b, 2, 0);
  Put16(b, 4, static_cast<uint16_t>(l4Len));
  b[6] = std::byte{proto};
  b[7] = std::byte{64};
  WriteIP(b, 8, src);
  WriteIP(b, 24, dst);
  return 40;
}

std::span<std::byte> BuildUDP(std::span<std::byte> buf, size_t payloadLen, const IP& src, uint16_t srcPort,
                              const IP& dst, uint16_t dstPort) {
  const size_t ihl = src.v6 ? 40 : 20;
  // The packet begins at the start of buf, so the payload has to sit exactly ihl + 8 bytes in: 28
  // for IPv4, 48 for IPv6.
  auto b = buf.first(ihl + 8 + payloadLen);
  WriteIPHeader(b, kProtoUDP, 8 + payloadLen, src, dst);
  auto seg = b.subspan(ihl);
  Put16(seg, 0, srcPort);
  Put16(seg, 2, dstPort);
  Put16(seg, 4, static_cast<uint16_t>(8 + payloadLen));
  Put16(seg, 6, 0);
  uint16_t ck = static_cast<uint16_t>(~Fold(Sum(seg, PseudoSum(src, dst, kProtoUDP, seg.size()))));
  // Zero would read as no checksum over IPv4, and Parse refuses it over IPv6; 0xffff is the same
  // value in one's-complement arithmetic.
  Put16(seg, 6, ck == 0 ? 0xffff : ck);
  return b;
}

}  // namespace zelk::tun
