#include "kernel/common/utils/hash.h"

#include <openssl/evp.h>

#include <algorithm>

namespace zelk::utils {

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

HashType MakeHash(std::span<const uint8_t> data) {
  HashType h;
  unsigned int len = 0;
  // MD5 is always available in the default provider; a failure leaves the zero ("unknown") hash.
  if (EVP_Digest(data.data(), data.size(), h.md5_.data(), &len, EVP_md5(), nullptr) != 1 ||
      len != HashType::kSize) {
    h.md5_.fill(0);
  }
  return h;
}

std::string HashType::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(kSize * 2, '0');
  for (size_t i = 0; i < kSize; ++i) {
    out[2 * i] = kDigits[md5_[i] >> 4];
    out[2 * i + 1] = kDigits[md5_[i] & 0x0F];
  }
  return out;
}

Result<void> HashType::UnmarshalText(std::string_view text) {
  if (text.size() / 2 != kSize) return Fail(Error("invalid hash length"));
  std::array<uint8_t, kSize> out{};
  for (size_t i = 0; i < text.size(); ++i) {
    const int v = HexValue(text[i]);
    if (v < 0) {
      return Failf("encoding/hex: invalid byte: U+{:04X} {}", static_cast<unsigned char>(text[i]),
                   fmt::format("'{}'", text[i]));
    }
  }
  if (text.size() % 2 != 0) return Fail(Error("encoding/hex: odd length hex string"));
  for (size_t i = 0; i < kSize; ++i) {
    out[i] = static_cast<uint8_t>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
  }
  md5_ = out;
  return {};
}

Result<void> HashType::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != kSize) return Fail(Error("invalid hash length"));
  std::copy(data.begin(), data.end(), md5_.begin());
  return {};
}

bool HashType::IsValid() const {
  return std::any_of(md5_.begin(), md5_.end(), [](uint8_t b) { return b != 0; });
}

}  // namespace zelk::utils
