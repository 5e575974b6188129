// UUIDs: random version 4 for ids of connections, contexts and health checks; name-based
// version 5 (SHA-1) for VLESS users given as free text.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kernel/common/errors/error.h"

namespace zelk::utils {

// 16 bytes in the order their hexadecimal digits appear in the text form.
class UUID {
 public:
  static constexpr size_t kSize = 16;

  constexpr UUID() = default;
  constexpr explicit UUID(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}

  // Accepts the 36-character 8-4-4-4-12 form and the 32-digit form, either inside "{...}" or
  // after "urn:uuid:"; digits in either case. Fails with "invalid UUID length: N" or
  // "invalid UUID format".
  static Result<UUID> FromString(std::string_view text);

  // The canonical lower-case 8-4-4-4-12 form.
  std::string String() const;
  const std::array<uint8_t, kSize>& Bytes() const { return bytes_; }
  uint8_t Version() const { return bytes_[6] >> 4; }
  bool IsNil() const { return *this == UUID(); }

  friend constexpr auto operator<=>(const UUID&, const UUID&) = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// A random version-4 UUID from the system's cryptographic random source.
UUID NewUUIDV4();
// The name-based version-5 UUID: SHA-1 over the namespace bytes and the name.
UUID NewUUIDV5(const UUID& ns, std::string_view name);
// The UUID the text spells when it is one, else NewUUIDV5 of the text in the all-zero namespace.
UUID UUIDMap(std::string_view text);

}  // namespace zelk::utils

template <>
struct fmt::formatter<zelk::utils::UUID> : fmt::formatter<std::string_view> {
  auto format(const zelk::utils::UUID& u, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(u.String(), ctx);
  }
};

template <>
struct std::hash<zelk::utils::UUID> {
  size_t operator()(const zelk::utils::UUID& u) const noexcept {
    uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) {
      a = (a << 8) | u.Bytes()[i];
      b = (b << 8) | u.Bytes()[8 + i];
    }
    return static_cast<size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
  }
};
