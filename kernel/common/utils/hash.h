// The content hash of downloaded resources and geo databases: an MD5 digest, used only to tell
// whether content changed (never for security). The all-zero value means "no hash known".
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kernel/common/errors/error.h"

namespace zelk::utils {

class HashType {
 public:
  static constexpr size_t kSize = 16;

  HashType() = default;

  bool Equal(const HashType& other) const { return md5_ == other.md5_; }
  // A new 16-byte copy.
  std::vector<uint8_t> Bytes() const { return {md5_.begin(), md5_.end()}; }
  // 32 lower-case hexadecimal digits.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Hexadecimal text of 32 digits: "invalid hash length" when len/2 != 16, otherwise the
  // hexadecimal decoding error. Leaves the digest unchanged on failure.
  Result<void> UnmarshalText(std::string_view text);
  std::vector<uint8_t> MarshalBinary() const { return Bytes(); }
  // Exactly 16 bytes, else "invalid hash length".
  Result<void> UnmarshalBinary(std::span<const uint8_t> data);
  static constexpr size_t Len() { return kSize; }
  bool IsValid() const;

  const std::array<uint8_t, kSize>& Digest() const { return md5_; }

  friend bool operator==(const HashType&, const HashType&) = default;

 private:
  friend HashType MakeHash(std::span<const uint8_t> data);
  std::array<uint8_t, kSize> md5_{};
};

// The MD5 digest of the bytes.
HashType MakeHash(std::span<const uint8_t> data);
inline HashType MakeHash(std::string_view data) {
  return MakeHash(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace zelk::utils

template <>
struct fmt::formatter<zelk::utils::HashType> : fmt::formatter<std::string_view> {
  auto format(const zelk::utils::HashType& h, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(h.String(), ctx);
  }
};
