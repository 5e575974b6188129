/*
 * Checks sizes before reading: a length field of 00 1E calls for 32 + 2 + 30 = 64 bytes. The
 * digest is copied out, not compared.
 */
#include "kernel/transport/anytls/server.h"

#include <algorithm>

namespace zelk::anytls {

std::optional<ServerPreamble> ParsePreamble(std::span<const std::byte> first) {
  ServerPreamble p;
  if (first.size() < p.digest.size() + 2) return std::nullopt;
  std::copy_n(first.begin(), p.digest.size(), p.digest.begin());
  const size_t padding = size_t(uint8_t(first[32])) << 8 | uint8_t(first[33]);
  p.length = p.digest.size() + 2 + padding;
  if (first.size() < p.length) return std::nullopt;
  return p;
}

}  // namespace zelk::anytls
