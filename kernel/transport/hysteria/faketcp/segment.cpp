/*
 * Turns captured bytes into segment fields, and segment fields into a TCP header, keeping no state
 * between calls. Decoding checks each length before it reads or slices by it, and leaves the
 * checksum unexamined. Building and verifying share one running sum: the pseudo-header goes in
 * first, then the TCP bytes, and the folded result is either complemented and stored or compared
 * with 0xFFFF.
 */
#include "kernel/transport/hysteria/faketcp/segment.h"

#include "kernel/api/metadata.h"

namespace zelk::hysteria::faketcp {
namespace {

constexpr size_t kIPv4MinHeader = 20;
constexpr uint16_t kIPv4MoreFragments = 0x2000;
// Don't Fragment (0x4000) lies outside both masks, so a whole datagram that carries it still
// decodes.
constexpr uint16_t kIPv4OffsetMask = 0x1FFF;

// No bounds check here: the caller has to make sure that at + 1 is inside the span.
uint16_t Get16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, uint16_t(v >> 16));
  Put16(p + 2, uint16_t(v));
}

// The one's-complement sum of 16-bit words (RFC 1071), not yet folded; an odd last byte is
// padded with zero. `odd` carries whether an earlier span ended in the middle of a word.
struct Sum {
  // Carries pile up in the upper bits, so adding needs no folding on the way.
  uint64_t acc = 0;
  bool odd = false;
  void Add(std::span<const uint8_t> b) {
    size_t i = 0;
    // Completes the word the last span left half full: {0x12} then {0x34} adds 0x1200 and 0x34,
    // the same 0x1234 as one span would.
    if (odd && !b.empty()) {
      acc += b[0];
      i = 1;
      odd = false;
    }
    for (; i + 1 < b.size(); i += 2) acc += uint32_t(b[i]) << 8 | b[i + 1];
    if (i < b.size()) {
      acc += uint32_t(b[i]) << 8;
      odd = true;
    }
  }
  uint16_t Folded() const {
    // One pass can leave a new carry, hence the loop: 0x1FFFF gives 0x10000, then 1.
    uint64_t s = acc;
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint16_t>(s);
  }
};

// The pseudo-header's share of the sum: addresses, protocol and TCP length.
void AddPseudoHeader(Sum& sum, const netio::IPAddr& src, const netio::IPAddr& dst, size_t tcp_len) {
  const auto s = api::Unmap(src), d = api::Unmap(dst);
  if (s.is_v4() && d.is_v4()) {
    const auto a = s.to_v4().to_bytes(), b = d.to_v4().to_bytes();
    sum.Add(a);
    sum.Add(b);
    const uint8_t rest[4] = {0, kProtocolTCP, uint8_t(tcp_len >> 8), uint8_t(tcp_len)};
    sum.Add(rest);
    return;
  }
  // With mixed families the IPv4 side is mapped, because to_v6() throws on an IPv4 address.
  const auto a =
      (s.is_v6() ? s.to_v6() : boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, s.to_v4())).to_bytes();
  const auto b =
      (d.is_v6() ? d.to_v6() : boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, d.to_v4())).to_bytes();
  sum.Add(a);
  sum.Add(b);
  const uint8_t rest[8] = {
      uint8_t(tcp_len >> 24), uint8_t(tcp_len >> 16), uint8_t(tcp_len >> 8), uint8_t(tcp_len), 0, 0, 0, kProtocolTCP};
  sum.Add(rest);
}

}  // namespace

std::optional<Segment> DecodeCaptured(std::span<const uint8_t> packet, bool ipv4) {
  if (ipv4) {
    if (packet.size() < kIPv4MinHeader || packet[0] >> 4 != 4) return std::nullopt;
    const size_t ihl = size_t(packet[0] & 0x0F) * 4;
    const size_t total = Get16(packet, 2);
    // total < ihl has to be refused before the subtraction below, which would wrap around.
    if (ihl < kIPv4MinHeader || total < ihl || total > packet.size() || packet[9] != kProtocolTCP) return std::nullopt;
    // Only a whole datagram carries the whole segment.
    if (Get16(packet, 6) & (kIPv4MoreFragments | kIPv4OffsetMask)) return std::nullopt;
    packet = packet.subspan(ihl, total - ihl);
  }
  if (packet.size() < kHeaderSize) return std::nullopt;
  // The high nibble counts 32-bit words: 0x80 means 32 header bytes, so a 39-byte segment has 7 of
  // payload.
  const size_t offset = size_t(packet[12] >> 4) * 4;
  if (offset < kHeaderSize || offset > packet.size()) return std::nullopt;
  Segment s;
  s.src_port = Get16(packet, 0);
  s.dst_port = Get16(packet, 2);
  s.seq = Get32(packet, 4);
  s.ack = Get32(packet, 8);
  s.flags = packet[13];
  s.window = Get16(packet, 14);
  s.payload = packet.subspan(offset);
  return s;
}

std::array<uint8_t, kHeaderSize> EncodeHeader(const Segment& s, const netio::IPAddr& src, const netio::IPAddr& dst,
                                              std::span<const uint8_t> payload) {
  std::array<uint8_t, kHeaderSize> h{};
  Put16(&h[0], s.src_port);
  Put16(&h[2], s.dst_port);
  Put32(&h[4], s.seq);
  Put32(&h[8], s.ack);
  h[12] = uint8_t((kHeaderSize / 4) << 4);
  h[13] = s.flags;
  Put16(&h[14], s.window);
  // The checksum bytes of h must still be zero while it is summed, so they are filled last.
  Sum sum;
  AddPseudoHeader(sum, src, dst, kHeaderSize + payload.size());
  sum.Add(h);
  sum.Add(payload);
  Put16(&h[16], static_cast<uint16_t>(~sum.Folded()));
  return h;
}

bool ChecksumValid(std::span<const uint8_t> segment, const netio::IPAddr& src, const netio::IPAddr& dst) {
  if (segment.size() < kHeaderSize) return false;
  Sum sum;
  AddPseudoHeader(sum, src, dst, segment.size());
  sum.Add(segment);
  // The stored complement brings the sum to all ones: 0xD471 + 0x2B8E = 0xFFFF.
  return sum.Folded() == 0xFFFF;
}

}  // namespace zelk::hysteria::faketcp
