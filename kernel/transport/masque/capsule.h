// The capsule protocol (RFC 9297 section 3) and the CONNECT-IP capsules (RFC 9484 section 4.7).
// Every capsule is Type (varint) | Length (varint) | Value; on a request stream capsules follow
// one another in the DATA bytes and may be cut anywhere. Unknown types are skipped by readers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"
#include "kernel/common/netio/conn.h"

namespace zelk::masque {

using Bytes = std::vector<uint8_t>;

enum class CapsuleType : uint64_t {
  Datagram = 0x00,
  AddressAssign = 0x01,
  AddressRequest = 0x02,
  RouteAdvertisement = 0x03,
};

struct Capsule {
  uint64_t type = 0;
  Bytes value;
};

// Type, length and value, both integers in their shortest form.
Bytes EncodeCapsule(uint64_t type, std::span<const uint8_t> value);

// The capsules at the front of b and how many bytes they took; a capsule cut short at the end
// is left for more input. "capsule length exceeds %d bytes" past the limit.
struct ParsedCapsules {
  std::vector<Capsule> capsules;
  size_t consumed = 0;
};
Result<ParsedCapsules> ParseCapsules(std::span<const uint8_t> b, size_t maxLength);

// One capsule read from a stream; the end of the stream inside a capsule is "malformed capsule:
// stream ended inside it" (end of input only between capsules).
netio::Task<Result<Capsule>> ReadCapsule(netio::Conn& c, size_t maxLength);

// ADDRESS_ASSIGN and ADDRESS_REQUEST entries.
struct AssignedAddress {
  uint64_t requestID = 0;
  netio::IPAddr address;
  uint8_t prefixLength = 0;
  friend bool operator==(const AssignedAddress&, const AssignedAddress&) = default;
};
// ROUTE_ADVERTISEMENT ranges.
struct IPRange {
  netio::IPAddr start, end;
  uint8_t protocol = 0;  // 0: every protocol
  friend bool operator==(const IPRange&, const IPRange&) = default;
};

Bytes EncodeAddresses(const std::vector<AssignedAddress>& a);
// "malformed address capsule: ..." for a bad version, a short entry, a prefix longer than the
// address or host bits under the prefix; for requests, a zero request ID or no entry.
Result<std::vector<AssignedAddress>> DecodeAddressAssign(std::span<const uint8_t> v);
Result<std::vector<AssignedAddress>> DecodeAddressRequest(std::span<const uint8_t> v);

Bytes EncodeRoutes(const std::vector<IPRange>& r);
// "malformed route advertisement: ..." for a bad version, a short range, start above end, or
// ranges out of order (by version, then protocol, then increasing and apart) or a protocol-0
// range overlapping a protocol's range.
Result<std::vector<IPRange>> DecodeRouteAdvertisement(std::span<const uint8_t> v);

// The routes of a full tunnel: every IPv4 and every IPv6 address, every protocol.
std::vector<IPRange> FullTunnelRoutes();

}  // namespace zelk::masque
