// A running HMAC-SHA1: its value can be taken at any moment while it keeps taking input,
// which the ShadowTLS hash codes and record tags need (each covers everything fed so far).
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zelk::shadowtls {

class Hmac {
 public:
  static constexpr size_t kSize = 20;

  explicit Hmac(std::string_view key);
  ~Hmac();
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  void Write(std::span<const uint8_t> data);
  void Write(std::span<const std::byte> data) {
    Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // The value over everything written since the last Reset; the HMAC runs on.
  std::array<uint8_t, kSize> Sum() const;
  // Back to the keyed start, as if nothing had been written.
  void Reset();

 private:
  EVP_MD_CTX* start_;  // the inner hash after the padded key
  EVP_MD_CTX* inner_;
  EVP_MD_CTX* outer_start_;  // the outer hash after the padded key
  EVP_MD_CTX* scratch_;
};

}  // namespace zelk::shadowtls
