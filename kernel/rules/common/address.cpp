/*
 * Converts addresses to raw bytes and sorts local addresses from public ones. Only the local test
 * unwraps IPv4-mapped addresses; ToBytes leaves them at 16 bytes.
 */
#include "kernel/rules/common/address.h"

namespace zelk::rules::common {

IPBytes ToBytes(const netio::IPAddr& ip) {
  IPBytes out;
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
    out.len = 4;
  } else {
    out.bytes = ip.to_v6().to_bytes();
    out.len = 16;
  }
  return out;
}

bool IsLocalAddress(const netio::IPAddr& addr) {
  // A mapped IPv4 address is judged as the IPv4 address it carries.
  const netio::IPAddr ip = api::Unmap(addr);
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    // The mask covers 172.16 to 172.31: for 172.20, 20 & 0xf0 is 16, while 32 & 0xf0 is 32 and
    // fails.
    const bool privateRange = b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
    const bool linkLocal = b[0] == 169 && b[1] == 254;
    return privateRange || linkLocal || ip.is_unspecified() || ip.is_loopback() || ip.is_multicast();
  }
  const auto v6 = ip.to_v6();
  const auto b = v6.to_bytes();
  const bool uniqueLocal = (b[0] & 0xfe) == 0xfc;
  return uniqueLocal || v6.is_unspecified() || v6.is_loopback() || v6.is_multicast() || v6.is_link_local();
}

}  // namespace zelk::rules::common
