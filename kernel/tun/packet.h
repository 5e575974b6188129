// IP packets as the TUN device carries them (no link header): a validating parser that gives
// a view of the IPv4 or IPv6 header and the TCP, UDP or ICMP header behind it, the in-place
// rewrites of the system stack's address translation (addresses and ports with incremental
// checksum updates), and builders for the packets the stack answers with. Everything works on
// the caller's bytes; nothing is copied or allocated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"

namespace zelk::tun {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

inline constexpr uint8_t kTCPFin = 0x01;
inline constexpr uint8_t kTCPSyn = 0x02;
inline constexpr uint8_t kTCPRst = 0x04;
inline constexpr uint8_t kTCPAck = 0x10;

// An IP address in network order: 4 or 16 bytes.
struct IP {
  std::array<uint8_t, 16> b{};
  bool v6 = false;
  std::span<const uint8_t> Bytes() const { return {b.data(), v6 ? 16u : 4u}; }
  netio::IPAddr Addr() const;
  static IP From(const netio::IPAddr& a);
  friend bool operator==(const IP&, const IP&) = default;
};

// Why a packet was refused (for counters and tests).
enum class Drop : uint8_t {
  None,
  Short,     // shorter than its headers
  Version,   // neither IPv4 nor IPv6
  Length,    // header or total length does not fit the bytes
  Checksum,  // a header or payload checksum is wrong
  Fragment,  // a fragment: the stack takes whole datagrams only
  Protocol,  // a transport the stack does not serve
};

// A parsed packet: offsets into the bytes it was parsed from.
struct Packet {
  std::span<std::byte> bytes;  // the whole IP packet (its total length, not the read size)
  IP src, dst;
  uint8_t proto = 0;
  size_t l4 = 0;                      // offset of the transport header
  size_t payload = 0;                 // offset of the transport payload
  uint16_t srcPort = 0, dstPort = 0;  // TCP/UDP ports; ICMP echo: both the identifier
  uint8_t tcpFlags = 0;
  uint8_t icmpType = 0;
  uint8_t ttl = 0;

  bool V6() const { return src.v6; }
  std::span<std::byte> Payload() const { return bytes.subspan(payload); }
};

// Parses and validates one packet: versions 4 and 6, lengths, the IPv4 header checksum, no
// fragments, TCP, UDP (a zero IPv4 UDP checksum means none) and ICMP echo with their checksums.
// A packet that passes can be rewritten and answered without further checks. With
// `partialChecksum` (a GSO device's header said so) the transport checksum field holds only
// the pseudo-header sum, which the kernel completes, and is not checked.
Drop Parse(std::span<std::byte> bytes, Packet& out, bool partialChecksum = false);

// The one's-complement sum of the bytes (big-endian words), not yet folded or inverted.
uint32_t Sum(std::span<const std::byte> b, uint32_t initial = 0);
uint16_t Fold(uint32_t sum);

// The source of a UDP reply to `client`, from the address the answer came from: the same
// family as the client's, an IPv4 answer to an IPv6 client only in mapped form.
Result<IP> ReplySource(const netio::Addr& from, const IP& client);

// Rewrites the source and destination (address and port) of a parsed TCP or UDP packet in
// place, updating the IP and transport checksums incrementally. The family must not change.
// A partial checksum (see Parse) follows the pseudo-header's addresses only.
void Rewrite(Packet& p, const IP& src, uint16_t srcPort, const IP& dst, uint16_t dstPort, bool partialChecksum = false);

// Completes a partial transport checksum: the one's complement of the sum from `start` to
// the end, stored at start + offset. False when those offsets do not fit the packet.
bool CompleteChecksum(std::span<std::byte> packet, size_t start, size_t offset);

inline bool IsEchoRequest(const Packet& p) {
  return p.V6() ? p.proto == kProtoICMPv6 && p.icmpType == 128 : p.proto == kProtoICMP && p.icmpType == 8;
}

// Turns a parsed ICMP echo request into its reply in place (addresses swapped).
void EchoReply(Packet& p);

// Writes the IPv4 (no options, don't fragment) or IPv6 header of a packet whose transport part
// of l4Len bytes follows it; returns the header's length.
size_t WriteIPHeader(std::span<std::byte> b, uint8_t proto, size_t l4Len, const IP& src, const IP& dst);
// The pseudo-header sum of a transport segment of len bytes, not yet folded.
uint32_t PseudoHeaderSum(const IP& src, const IP& dst, uint8_t proto, size_t len);

// Builds an IPv4 or IPv6 UDP packet around a payload that already sits at `headroom` bytes
// into `buf` (headroom must be at least UDPHeadroom(v6)); returns the packet's bytes.
inline constexpr size_t UDPHeadroom(bool v6) { return (v6 ? 40 : 20) + 8; }
std::span<std::byte> BuildUDP(std::span<std::byte> buf, size_t payloadLen, const IP& src, uint16_t srcPort,
                              const IP& dst, uint16_t dstPort);

}  // namespace zelk::tun
