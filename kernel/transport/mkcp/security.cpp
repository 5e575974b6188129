#include "kernel/transport/mkcp/security.h"

#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "kernel/transport/mkcp/wire.h"
#include "kernel/transport/shadowsocks/shadowaead/aead_evp.h"

namespace zelk::mkcp {
namespace {

// Plain pointer loops here and below: every datagram passes them byte by byte, and the
// unoptimised test build would spend a third of a transfer in span iterator calls.
uint32_t Fnv1a(std::span<const std::byte> in) {
  uint32_t h = 2166136261u;
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  for (const auto* end = p + in.size(); p != end; ++p) h = (h ^ *p) * 16777619u;
  return h;
}

// Undoes the chaining of Seal in place: every byte from the fifth on is xored with the
// (still chained) byte four before it. Back to front, a block at a time, so that each block
// reads only bytes not yet undone; a byte loop would make this half the cost of a datagram.
void Unchain(uint8_t* p, size_t n) {
  constexpr size_t kBlock = 32;
  size_t i = n;
  for (; i >= kBlock + 4; i -= kBlock) {
    uint8_t plain[kBlock], before[kBlock];
    std::memcpy(plain, p + i - kBlock, kBlock);
    std::memcpy(before, p + i - kBlock - 4, kBlock);
    for (size_t k = 0; k < kBlock; ++k) plain[k] ^= before[k];
    std::memcpy(p + i - kBlock, plain, kBlock);
  }
  for (; i-- > 4;) p[i] ^= p[i - 4];
}

// The chained checksum: hash and length in front, every byte from the fifth on xored with
// the already chained byte four before it.
class SimpleAuthenticator final : public Security {
 public:
  size_t NonceSize() const override { return 0; }
  size_t Prefix() const override { return 6; }
  size_t Suffix() const override { return 0; }

  void Seal(std::span<const std::byte>, std::span<std::byte> b) const override {
    const size_t len = b.size() - 6;
    wire::Put16(b.data() + 4, uint16_t(len));
    const uint32_t h = Fnv1a(b.subspan(4));
    wire::Put32(b.data(), h);
    auto* p = reinterpret_cast<uint8_t*>(b.data());
    for (size_t i = 4, n = b.size(); i < n; ++i) p[i] ^= p[i - 4];
  }

  Result<std::span<std::byte>> Open(std::span<const std::byte>, std::span<std::byte> c) const override {
    Unchain(reinterpret_cast<uint8_t*>(c.data()), c.size());
    if (c.size() < 6) return Fail(ErrInvalidAuth());
    if (Fnv1a(c.subspan(4)) != wire::Get32(c.data()) || wire::Get16(c.data() + 4) != c.size() - 6)
      return Fail(ErrInvalidAuth());
    return c.subspan(6);
  }
};

class GcmAuthenticator final : public Security {
 public:
  explicit GcmAuthenticator(shadowaead::AEADPtr aead) : aead_(std::move(aead)) {}
  size_t NonceSize() const override { return 12; }
  size_t Prefix() const override { return 0; }
  size_t Suffix() const override { return shadowaead::kTagSize; }

  void Seal(std::span<const std::byte> nonce, std::span<std::byte> body) const override {
    std::lock_guard lock(mu_);
    aead_->Seal(nonce, body);
  }

  Result<std::span<std::byte>> Open(std::span<const std::byte> nonce, std::span<std::byte> body) const override {
    if (body.size() < Suffix()) return Fail(ErrInvalidAuth());
    std::lock_guard lock(mu_);
    if (!aead_->Open(nonce, body)) return Fail(ErrInvalidAuth());
    return body.first(body.size() - Suffix());
  }

 private:
  // One cipher context: the connections of a listener may seal on several threads.
  mutable std::mutex mu_;
  shadowaead::AEADPtr aead_;
};

}  // namespace

Error ErrInvalidAuth() { return Error("mkcp: invalid auth"); }

Result<SecurityPtr> NewSecurity(const Config& cfg) {
  if (cfg.Seed.empty()) return SecurityPtr(std::make_shared<SimpleAuthenticator>());
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest;
  SHA256(reinterpret_cast<const unsigned char*>(cfg.Seed.data()), cfg.Seed.size(), digest.data());
  auto aead = shadowaead::NewAEAD(shadowaead::AeadKind::kAesGcm, std::as_bytes(std::span(digest).first(16)));
  if (!aead) return Fail(std::move(aead.error()));
  return SecurityPtr(std::make_shared<GcmAuthenticator>(std::move(*aead)));
}

}  // namespace zelk::mkcp
