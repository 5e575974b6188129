// TCP segments as the fake-TCP transport sees them (RFC 9293 section 3.1): decoded from what a
// raw IP socket of protocol TCP captures (an IPv4 socket delivers the IP header in front, an
// IPv6 one does not), and built as a 20-byte header without options whose checksum covers
// the pseudo-header of the addresses (RFC 9293 section 3.1, RFC 8200 section 8.1).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kernel/common/netio/addr.h"

namespace zelk::hysteria::faketcp {

inline constexpr uint8_t kFin = 0x01;
inline constexpr uint8_t kSyn = 0x02;
inline constexpr uint8_t kRst = 0x04;
inline constexpr uint8_t kPsh = 0x08;
inline constexpr uint8_t kAck = 0x10;

inline constexpr size_t kHeaderSize = 20;
inline constexpr uint8_t kProtocolTCP = 6;

struct Segment {
  uint16_t src_port = 0, dst_port = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  std::span<const uint8_t> payload;  // a view into the captured packet
};

// The segment in a captured packet; nothing for a packet that is not one whole TCP segment
// (another protocol, an IPv4 fragment, lengths that do not fit).
std::optional<Segment> DecodeCaptured(std::span<const uint8_t> packet, bool ipv4);

// The header of s (its payload field is ignored) with the checksum over the pseudo-header of
// src and dst (both IPv4, an IPv4-mapped IPv6 address counting as IPv4, or both IPv6) and
// the payload.
std::array<uint8_t, kHeaderSize> EncodeHeader(const Segment& s, const netio::IPAddr& src, const netio::IPAddr& dst,
                                              std::span<const uint8_t> payload);

// True when the checksum of the segment (header and payload, as sent) is right for the
// addresses: what a receiving TCP checks.
bool ChecksumValid(std::span<const uint8_t> segment, const netio::IPAddr& src, const netio::IPAddr& dst);

}  // namespace zelk::hysteria::faketcp
