// Test support: record connections keyed without a handshake, as a matched pair.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kernel/common/net/test_conn.h"
#include "kernel/transport/vless/encryption/common_conn.h"

namespace zelk::vless::encryption::testsupport {

using net::testconn::AsBytes;
using net::testconn::AsString;

inline std::vector<std::byte> Bytes(std::string_view s) {
  auto b = AsBytes(s);
  return {b.begin(), b.end()};
}

inline std::vector<std::byte> Pattern(size_t n) {
  std::vector<std::byte> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = std::byte(i * 31 + 5);
  return b;
}

// Side a sends what side b receives and the other way round.
inline std::shared_ptr<CommonConn> Keyed(netio::ConnPtr conn, bool side_a, bool use_aes = true) {
  auto c = std::make_shared<CommonConn>(std::move(conn), use_aes);
  c->UnitedKey = Pattern(96);
  auto ab = Bytes("a to b"), ba = Bytes("b to a");
  c->AEAD = NewAEAD(side_a ? ab : ba, c->UnitedKey, use_aes);
  c->PeerAEAD = NewAEAD(side_a ? ba : ab, c->UnitedKey, use_aes);
  return c;
}

}  // namespace zelk::vless::encryption::testsupport
