/*
 * Readies IP packets for a CONNECT-IP tunnel and checks those that come out of one. Outgoing
 * packets are changed in place: the version in the first half-byte picks the branch, the TTL or
 * hop limit drops by one, and IPv4 gets a new header checksum. The size and TTL checks all come
 * before the first write, so a refused packet is left as it was. For HTTP/3, a varint context ID
 * is put in front of a packet and taken off again; the decoded packet is a view into the payload
 * and must not outlive it.
 */
#include "kernel/transport/masque/packet.h"

#include <optional>

#include "kernel/transport/quic/wire/varint.h"

namespace zelk::masque {

uint16_t IPv4HeaderChecksum(std::span<const uint8_t> header) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < header.size(); i += 2) {
    if (i == 10) continue;  // the checksum field itself
    sum += uint32_t(header[i]) << 8 | header[i + 1];
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

Result<void> PrepareForProxy(std::span<uint8_t> p) {
  if (p.empty()) return {};
  switch (p[0] >> 4) {
    case 4: {
      if (p.size() < 20) return Fail(Error("connect-ip: IPv4 packet too short"));
      if (p[8] <= 1) return Failf("connect-ip: datagram TTL too small: {}", p[8]);
      // The low half-byte counts 32-bit words: 5 gives 20 bytes, 15 gives 60. Without the bounds
      // below, first() could reach past the packet.
      const size_t headerLen = size_t(p[0] & 0x0f) * 4;
      if (headerLen < 20 || headerLen > p.size()) return Fail(Error("connect-ip: IPv4 header longer than the packet"));
      // Lowered before the sum is taken, as the TTL is part of the header it covers.
      --p[8];
      const uint16_t sum = IPv4HeaderChecksum(p.first(headerLen));
      p[10] = static_cast<uint8_t>(sum >> 8);
      p[11] = static_cast<uint8_t>(sum);
      return {};
    }
    case 6:
      if (p.size() < 40) return Fail(Error("connect-ip: IPv6 packet too short"));
      if (p[7] <= 1) return Failf("connect-ip: datagram Hop Limit too small: {}", p[7]);
      --p[7];
      return {};
    default:
      return {};
  }
}

Result<void> CheckReceived(std::span<const uint8_t> p) {
  if (p.empty()) return Fail(Error("connect-ip: empty packet"));
  const int version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20) return Fail(Error("connect-ip: malformed datagram: too short"));
    return {};
  }
  if (version == 6) {
    if (p.size() < 40) return Fail(Error("connect-ip: malformed datagram: too short"));
    return {};
  }
  return Failf("connect-ip: unknown IP versions: {}", version);
}

std::vector<uint8_t> EncodeIPDatagram(std::span<const uint8_t> packet) {
  std::vector<uint8_t> out;
  out.reserve(packet.size() + 1);
  quic::wire::Writer w(out);
  w.Varint(kIPContextID);
  w.Append(packet);
  return out;
}

std::optional<std::span<const uint8_t>> DecodeIPDatagram(std::span<const uint8_t> payload) {
  quic::wire::Reader r(payload);
  uint64_t context = 0;
  if (!r.Varint(context) || context != kIPContextID) return std::nullopt;
  return r.Rest();
}

}  // namespace zelk::masque
