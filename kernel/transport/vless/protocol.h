// The VLESS request and response headers. A request is version 0, the 16-byte user id, the
// addons (a length byte and their encoding), the command, then (except for a multiplexed
// channel) the port big-endian, an address type and the address. A response is version 0 and
// an addons length byte followed by that many bytes, which are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/utils/uuid.h"
#include "kernel/transport/socks5/addr.h"
#include "kernel/transport/vless/addons.h"

namespace zelk::vless {

inline constexpr uint8_t Version = 0;

inline constexpr uint8_t CommandTCP = 1;
inline constexpr uint8_t CommandUDP = 2;
inline constexpr uint8_t CommandMux = 3;

// Address types of the request (not those of the SOCKS form).
inline constexpr uint8_t AtypIPv4 = 1;
inline constexpr uint8_t AtypDomainName = 2;
inline constexpr uint8_t AtypIPv6 = 3;

// The largest datagram the 16-bit length of the UDP framing can carry.
inline constexpr size_t kMaxDatagram = 65535;

struct DstAddr {
  bool UDP = false;
  uint8_t AddrType = 0;
  // IPv4: 4 bytes; domain: a length byte and the name; IPv6: 16 bytes.
  std::vector<std::byte> Addr;
  uint16_t Port = 0;
  // A multiplexed UDP channel: no address is sent.
  bool Mux = false;

  friend bool operator==(const DstAddr&, const DstAddr&) = default;
};

// From and to the SOCKS address form (types 1, 3, 4 there). Fails with "address is invalid"
// for a malformed address.
Result<DstAddr> DstAddrFromSocks(std::span<const std::byte> addr, bool udp);
socks5::Addr ToSocksAddr(const DstAddr& dst);

uint8_t RequestCommand(const DstAddr& dst);
// The header's length before the payload; addons is the encoded addons (at most 255 bytes).
size_t RequestHeaderLen(const DstAddr& dst, size_t addons_len);
// Writes the header into out (exactly RequestHeaderLen bytes).
void PutRequestHeader(std::span<std::byte> out, const utils::UUID& id, std::span<const std::byte> addons,
                      const DstAddr& dst);

}  // namespace zelk::vless
