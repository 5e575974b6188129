/*
 * Computes HMAC-SHA1 from four OpenSSL digest contexts. The constructor hashes the padded key once
 * into an inner and an outer start state; Write extends the running inner hash, and Reset copies
 * the start state back over it.
 */
#include "kernel/transport/shadowtls/hmac.h"

#include <openssl/evp.h>

#include <algorithm>

namespace zelk::shadowtls {
namespace {

constexpr size_t kBlock = 64;  // SHA-1's block size (RFC 2104)

void StartPadded(EVP_MD_CTX* ctx, const std::array<uint8_t, kBlock>& key, uint8_t pad) {
  std::array<uint8_t, kBlock> padded;
  for (size_t i = 0; i < kBlock; ++i) padded[i] = key[i] ^ pad;
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, padded.data(), padded.size());
}

}  // namespace

Hmac::Hmac(std::string_view key)
    : start_(EVP_MD_CTX_new()), inner_(EVP_MD_CTX_new()), outer_start_(EVP_MD_CTX_new()), scratch_(EVP_MD_CTX_new()) {
  // The zero fill pads short keys to 64 bytes. A longer key is replaced by its 20-byte SHA-1
  // digest, followed by 44 zeros.
  std::array<uint8_t, kBlock> block{};
  if (key.size() > kBlock) {
    unsigned n = 0;
    EVP_Digest(key.data(), key.size(), block.data(), &n, EVP_sha1(), nullptr);
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  StartPadded(start_, block, 0x36);
  StartPadded(outer_start_, block, 0x5c);
  EVP_MD_CTX_copy_ex(inner_, start_);
}

Hmac::~Hmac() {
  EVP_MD_CTX_free(start_);
  EVP_MD_CTX_free(inner_);
  EVP_MD_CTX_free(outer_start_);
  EVP_MD_CTX_free(scratch_);
}

void Hmac::Write(std::span<const uint8_t> data) {
  if (!data.empty()) EVP_DigestUpdate(inner_, data.data(), data.size());
}

std::array<uint8_t, Hmac::kSize> Hmac::Sum() const {
  std::array<uint8_t, kSize> inner{};
  std::array<uint8_t, kSize> out{};
  unsigned n = 0;
  // Finalizing ends a context, so a copy is finished and inner_ can go on. As scratch_ is shared,
  // calls on one object must not overlap.
  EVP_MD_CTX_copy_ex(scratch_, inner_);
  EVP_DigestFinal_ex(scratch_, inner.data(), &n);
  EVP_MD_CTX_copy_ex(scratch_, outer_start_);
  EVP_DigestUpdate(scratch_, inner.data(), inner.size());
  EVP_DigestFinal_ex(scratch_, out.data(), &n);
  return out;
}

void Hmac::Reset() { EVP_MD_CTX_copy_ex(inner_, start_); }

}  // namespace zelk::shadowtls
