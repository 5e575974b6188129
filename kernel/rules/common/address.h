// The address side of IP rules: which address a rule tests, resolving the destination host
// only when the rule may and the address is still missing.
#pragma once

#include <array>
#include <cstdint>

#include "kernel/api/metadata.h"
#include "kernel/api/rule.h"

namespace zelk::rules::common {

// Asks the tunnel for the destination address when the rule tests the destination, may
// resolve, and the address is not known yet.
inline bool ShouldResolve(const api::Metadata& metadata, const api::RuleMatchHelper& helper, bool source,
                          bool noResolve) {
  return !source && !noResolve && helper.ResolveIP && !metadata.DstIP.has_value();
}

inline const api::IP& TestedAddress(const api::Metadata& metadata, bool source) {
  return source ? metadata.SrcIP : metadata.DstIP;
}

// An address as 4 or 16 bytes in network order.
struct IPBytes {
  std::array<uint8_t, 16> bytes{};
  uint8_t len = 0;  // 4 or 16
};
IPBytes ToBytes(const netio::IPAddr& ip);

// Private (IPv4 private ranges, fc00::/7), unspecified, loopback, multicast or link-local.
bool IsLocalAddress(const netio::IPAddr& ip);

}  // namespace zelk::rules::common
