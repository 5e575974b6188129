// The address field of TUIC version 5 commands: a type byte (0 domain name, 1 IPv4, 2 IPv6,
// 0xFF none), the address bytes (a domain keeps its length byte in front of the name), then
// the port big-endian. Later fragments of a UDP packet carry type 0xFF alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/api/metadata.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"
#include "kernel/transport/socks5/addr.h"
#include "kernel/transport/tuic/v5/byte_reader.h"

namespace zelk::tuic::v5 {

inline constexpr uint8_t AddressTypeDomain = 0;
inline constexpr uint8_t AddressTypeIPv4 = 1;
inline constexpr uint8_t AddressTypeIPv6 = 2;
inline constexpr uint8_t AddressTypeNone = 0xFF;

struct Address {
  uint8_t TYPE = AddressTypeNone;
  // As on the wire: for a domain the length byte, then the name.
  std::vector<std::byte> ADDR;
  uint16_t PORT = 0;

  // ADDR's length + 3, whatever the type (type 0xFF encodes to one byte all the same).
  size_t BytesLen() const { return ADDR.size() + 3; }
  // The type byte; unless it is 0xFF, ADDR as held and the port.
  void WriteTo(std::vector<std::byte>& out) const;
  // "name:port" (a name with a colon in brackets) for a domain; otherwise by ADDR's length:
  // "a.b.c.d:port", "[v6]:port", or "invalid AddrPort".
  std::string String() const;
  // The SOCKS form: type 3, 1, 4 (0 for another type), ADDR as held, the port.
  socks5::Addr SocksAddr() const;
  // A UDP address of ADDR's bytes as an IP (none unless they are 4 or 16) and the port.
  netio::Addr UDPAddr() const;

  friend bool operator==(const Address&, const Address&) = default;
};

// Reads the type, its address bytes (none for a type it does not know) and, unless the type
// is 0xFF, the port. The reader's "EOF" or "unexpected EOF" when the bytes end early.
Result<Address> ReadAddress(ByteReader& r);
// With `port_always` the port follows type 0xFF as well (the form of version 4).
Result<Address> ReadAddressPortAlways(ByteReader& r, bool port_always);

// The destination of a connection: its host name when it has one (or no valid IP), else its
// IPv4 or IPv6 address. A name of 256 bytes or more does not fit the length byte and fails.
Result<Address> NewAddress(const api::Metadata& m);
// IPv4 (also IPv4-mapped IPv6) as type 1, IPv6 as type 2; no IP gives type 2 without bytes.
Address NewAddressAddrPort(const std::optional<netio::IPAddr>& ip, uint16_t port);
// An address with an IP as NewAddressAddrPort, else its text: an IP literal with port, or a
// host name and port as a domain; the metadata's error when the text does not split.
Result<Address> NewAddressNetAddr(const netio::Addr& a);

}  // namespace zelk::tuic::v5
