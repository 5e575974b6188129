// The SOCKS address form (RFC 1928 5): a type byte (1 IPv4, 3 domain name, 4 IPv6), the
// address (4 bytes; a length byte and the name; 16 bytes), then the port big-endian. Inbounds
// carry every target in this form until the metadata is built, and the UDP relay frames
// datagrams with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"

namespace zelk::socks5 {

inline constexpr uint8_t AtypIPv4 = 1;
inline constexpr uint8_t AtypDomainName = 3;
inline constexpr uint8_t AtypIPv6 = 4;

// Holds as many bytes as its type byte announces; empty means no address.
using Addr = std::vector<std::byte>;

// "host:port" to SOCKS form: an IP literal gives type 1 (also an IPv4-mapped IPv6 literal) or
// 4; another host type 3 when shorter than 256 bytes. None when the text does not split or
// the port is not a decimal 0-65535.
std::optional<Addr> ParseAddr(std::string_view hostport);
// A network address to SOCKS form: an address with an IP gives type 1 (IPv4 and IPv4-mapped)
// or 4; anything else ParseAddr of its text. None for an absent address.
std::optional<Addr> ParseAddrToSocksAddr(const netio::Addr& addr);
// Type 1 for an IPv4 address, type 4 with the 16 bytes otherwise (an IPv4-mapped address
// stays type 4; no address gives 16 zero bytes).
Addr AddrFromStdAddrPort(const std::optional<netio::IPAddr>& ip, uint16_t port);

// The address's "host:port" text; "" for a malformed address.
std::string String(std::span<const std::byte> addr);
// The length of the SOCKS address at the front of b; none when b is too short or the type
// byte is unknown.
std::optional<size_t> SplitAddrLen(std::span<const std::byte> b);

// A SOCKS5 reply code used as an error: "SOCKS error: <code>".
enum class ReplyCode : uint8_t {
  Succeeded = 0,
  GeneralFailure = 1,
  CommandNotSupported = 7,
  AddressNotSupported = 8,
};
Error ReplyError(uint8_t code);

// One SOCKS5 UDP datagram (RFC 1928 7) split into target and payload, both views into it.
struct UDPPacket {
  std::span<const std::byte> addr;
  std::span<const std::byte> payload;
};
// "insufficient length of packet", "reserved fields should be zero", "discarding fragmented
// payload", "failed to read UDP header".
Result<UDPPacket> DecodeUDPPacket(std::span<const std::byte> packet);
// 00 00 00, the address, the payload; "address is invalid" for an empty address.
Result<std::vector<std::byte>> EncodeUDPPacket(std::span<const std::byte> addr, std::span<const std::byte> payload);

}  // namespace zelk::socks5
