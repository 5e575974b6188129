// What a CONNECT-IP endpoint checks and changes in the IP packets it carries (RFC 9484 section
// 7): a forwarded packet has its TTL or hop limit lowered right before it enters the tunnel
// (the IPv4 header checksum computed again, RFC 791), and a received packet must at least hold
// its fixed header. In HTTP/3 datagrams a packet follows its context ID (0 for IP packets).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::masque {

// In place. An empty packet passes unchanged. "connect-ip: IPv4 packet too short"; "connect-ip:
// datagram TTL too small: %d"; "connect-ip: IPv6 packet too short"; "connect-ip: datagram Hop
// Limit too small: %d"; an IPv4 header length beyond the packet is "connect-ip: IPv4 header
// longer than the packet"; another version passes unchanged.
Result<void> PrepareForProxy(std::span<uint8_t> packet);

// "connect-ip: empty packet"; "connect-ip: malformed datagram: too short"; "connect-ip: unknown
// IP versions: %d".
Result<void> CheckReceived(std::span<const uint8_t> packet);

// The IPv4 header checksum (RFC 791) over the header with its checksum field taken as zero.
uint16_t IPv4HeaderChecksum(std::span<const uint8_t> header);

inline constexpr uint64_t kIPContextID = 0;
// The HTTP datagram payload of an IP packet: its context ID, then the packet.
std::vector<uint8_t> EncodeIPDatagram(std::span<const uint8_t> packet);
// The packet of a payload whose context ID is 0; none for another context (dropped) or a
// payload too short for its context ID.
std::optional<std::span<const uint8_t>> DecodeIPDatagram(std::span<const uint8_t> payload);

}  // namespace zelk::masque
