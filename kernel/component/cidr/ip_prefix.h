// An address block written as "address/length". IPv4 and IPv6 are kept apart: an IPv4-mapped
// IPv6 address stays an IPv6 address.
#pragma once

#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"

namespace zelk::cidr {

using IPAddr = netio::IPAddr;

struct IpPrefix {
  IPAddr Addr;
  // Bits of the network part; a value outside 0 to the family's width has no range.
  int Bits = 0;

  // 32 for IPv4, 128 for IPv6.
  int Width() const { return Addr.is_v4() ? 32 : 128; }
  bool IsValid() const { return Bits >= 0 && Bits <= Width(); }
  // "10.0.0.0/8", "2001:db8::/32"; the address as given, host bits included.
  std::string String() const;
  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

// Reads "address/length" in the standard IPv4 and IPv6 text forms. Refused: a missing "/", an
// address that does not parse or carries a zone, a length that is not a plain decimal number
// or exceeds the family's width.
Result<IpPrefix> ParsePrefix(std::string_view text);

}  // namespace zelk::cidr
