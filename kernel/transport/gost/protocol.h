// The gost relay wire format (integers big-endian):
//   request:  version u8 = 1, command u8 (connect 0x01, with the UDP flag 0x80), features
//             length u16, features;
//   feature:  type u8, data length u16, data: user auth (1: name length u8, name, password
//             length u8, password), address (2: type u8 (1 IPv4, 3 domain with a length u8,
//             4 IPv6), address, port u16), network (4: u16, 0 TCP, 1 UDP);
//   response: version u8 = 1, status u8 (0 success), features length u16, features;
//   UDP:      every datagram is its length u16 and its bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/netio/conn.h"

namespace zelk::gost {

inline constexpr uint8_t kRelayVersion = 1;
inline constexpr uint8_t kCmdConnect = 0x01;
inline constexpr uint8_t kFlagUDP = 0x80;

enum FeatureType : uint8_t { kFeatureUserAuth = 1, kFeatureAddr = 2, kFeatureNetwork = 4 };
enum AddrType : uint8_t { kAddrIPv4 = 1, kAddrDomain = 3, kAddrIPv6 = 4 };
enum RelayNetwork : uint16_t { kNetworkTCP = 0, kNetworkUDP = 1 };

enum RelayStatus : uint8_t {
  kStatusOK = 0,
  kStatusBadRequest = 1,
  kStatusUnauthorized = 2,
  kStatusForbidden = 3,
  kStatusTimeout = 4,
  kStatusServiceUnavailable = 5,
  kStatusHostUnreachable = 6,
  kStatusNetworkUnreachable = 7,
  kStatusInternalServerError = 8,
};

// "bad request", "unauthorized", ...; "unknown" for a status without a name.
std::string_view StatusName(uint8_t status);

// type, data length, data; "gost relay feature payload too large" above 65,535 bytes.
Result<std::vector<std::byte>> encodeRelayFeature(uint8_t type, std::span<const std::byte> data);
// The address feature's data for "host:port".
Result<std::vector<std::byte>> encodeRelayAddr(std::string_view address);

// The request: header in one write, then each feature in its own (user auth when a name or
// password is set, the address when target is not empty, the network).
netio::Task<Result<void>> writeRelayRequest(netio::ConnPtr w, uint8_t command, std::string target, uint16_t network,
                                            std::string username, std::string password);
// Reads the response and skips its features; an error unless the status is success.
netio::Task<Result<void>> readRelayConnectResponse(netio::ConnPtr r);

}  // namespace zelk::gost
