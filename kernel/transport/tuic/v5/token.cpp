/*
 * Derives the authentication token from the connection's keying material exporter, with the raw 16
 * UUID bytes as label and the password as context, so it is bound to this connection.
 */
#include "kernel/transport/tuic/v5/token.h"

#include <algorithm>

namespace zelk::tuic::v5 {

Result<std::array<std::byte, 32>> GenToken(const quic::Connection& conn, std::span<const std::byte, 16> uuid,
                                           std::string_view password) {
  std::string_view label(reinterpret_cast<const char*>(uuid.data()), uuid.size());
  auto context = std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size());
  auto key = conn.ExportKeyingMaterial(label, context, 32);
  if (!key) return Fail(key.error());
  std::array<std::byte, 32> token{};
  // Keeps the copy below within the array's 32 bytes.
  if (key->size() != token.size()) return Fail(Errorf("tuic: exporter gave {} bytes", key->size()));
  std::transform(key->begin(), key->end(), token.begin(), [](uint8_t b) { return std::byte(b); });
  return token;
}

}  // namespace zelk::tuic::v5
