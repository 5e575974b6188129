// The common frame of this package's AEADs: the subkey kept inline (wiped on destruction) and
// the split of a sealed record into its body and its trailing 16-byte tag.
#pragma once

#include <openssl/crypto.h>

#include <cstring>

#include "kernel/transport/shadowsocks/shadowaead/cipher.h"

namespace zelk::shadowsocks::core::aead {

inline constexpr size_t kMaxKeySize = 48;

class SealedAEAD : public shadowaead::AEAD {
 public:
  explicit SealedAEAD(std::span<const std::byte> key) : key_len_(key.size()) {
    std::memcpy(key_, key.data(), key.size());
  }
  ~SealedAEAD() override { OPENSSL_cleanse(key_, sizeof key_); }
  SealedAEAD(const SealedAEAD&) = delete;
  SealedAEAD& operator=(const SealedAEAD&) = delete;

 protected:
  std::span<const std::byte> Key() const { return {key_, key_len_}; }
  static std::span<std::byte> Body(std::span<std::byte> sealed) {
    return sealed.first(sealed.size() - shadowaead::kTagSize);
  }
  static std::span<std::byte> TagOf(std::span<std::byte> sealed) { return sealed.last(shadowaead::kTagSize); }

 private:
  std::byte key_[kMaxKeySize];
  size_t key_len_;
};

}  // namespace zelk::shadowsocks::core::aead
