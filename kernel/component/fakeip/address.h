// Address arithmetic of the pools: an address of either family as a 128-bit number (an IPv4
// address in the low 32 bits), so a pool steps through its range with plain additions.
#pragma once

#include "kernel/component/fakeip/store.h"

namespace zelk::fakeip::detail {

using U128 = unsigned __int128;

inline U128 ToNumber(const IPAddr& ip) {
  if (ip.is_v4()) return ip.to_v4().to_uint();
  U128 n = 0;
  for (auto b : ip.to_v6().to_bytes()) n = (n << 8) | b;
  return n;
}

inline IPAddr FromNumber(U128 n, bool v4) {
  if (v4) return boost::asio::ip::address_v4(static_cast<uint32_t>(n));
  boost::asio::ip::address_v6::bytes_type b;
  for (int i = 15; i >= 0; --i, n >>= 8) b[static_cast<size_t>(i)] = static_cast<uint8_t>(n);
  return boost::asio::ip::address_v6(b);
}

inline int Width(const IPAddr& ip) { return ip.is_v4() ? 32 : 128; }

// The bits of a prefix of the given length, in an address of the given width.
inline U128 HostMask(int bits, int width) {
  const int host = width - bits;
  return host >= 128 ? ~U128{0} : ((U128{1} << host) - 1);
}

}  // namespace zelk::fakeip::detail
