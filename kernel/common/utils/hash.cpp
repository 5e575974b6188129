/*
 * Computes MD5 content hashes and converts them from and to hexadecimal text and raw bytes. Both
 * parsers check their input before they write to md5_, so a failed call keeps the old digest.
 */
#include "kernel/common/utils/hash.h"

#include <openssl/evp.h>

#include <algorithm>

#include "kernel/common/utils/hex.h"

namespace zelk::utils {

HashType MakeHash(std::span<const uint8_t> data) {
  HashType h;
  unsigned int len = 0;
  // MD5 is always available in the default provider; a failure leaves the zero ("unknown") hash.
  if (EVP_Digest(data.data(), data.size(), h.md5_.data(), &len, EVP_md5(), nullptr) != 1 || len != HashType::kSize) {
    h.md5_.fill(0);
  }
  return h;
}

std::string HashType::String() const { return EncodeHex(md5_); }

Result<void> HashType::UnmarshalText(std::string_view text) {
  // The division lets 33 digits through, as 33 / 2 = 16; DecodeHex then rejects the odd count, so
  // exactly 16 bytes reach the copy.
  if (text.size() / 2 != kSize) return Fail(Error("invalid hash length"));
  auto bytes = DecodeHex(text);
  if (!bytes) return Fail(bytes.error());
  std::copy(bytes->begin(), bytes->end(), md5_.begin());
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
