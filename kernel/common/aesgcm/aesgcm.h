// AES-GCM by the VAES and AVX-512 code of Intel's multi-buffer crypto library, about three
// times OpenSSL 3.0's AES-NI code on CPUs that have those instructions (OpenSSL 3.0 has no such
// path). Where this build lacks the library or the CPU the instructions, no key is made and
// callers keep to OpenSSL's cipher. The output is AES-GCM's own (12-byte nonce, 16-byte tag):
// the two interoperate byte for byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace zelk::aesgcm {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// True when keys can be made (the library is built in and the CPU has VAES, VPCLMULQDQ and
// AVX-512).
bool Available();

// The expanded key of one direction; its calls may run on any thread, one at a time per
// message (a key holds no message state).
class Key {
 public:
  // Null when !Available() or the key is neither 16 nor 32 bytes long.
  static std::unique_ptr<Key> New(std::span<const uint8_t> key);
  ~Key();
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // Encrypts `in` into `out` (which may be in's place) and `tail` right behind it (at
  // out + in.size(); TLS 1.3's inner content type), authenticating `aad`, and writes the tag.
  void Seal(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> aad, std::span<const uint8_t> in,
            uint8_t* out, std::span<const uint8_t> tail, uint8_t* tag) const;
  // Decrypts `in` into `out` (which may be in's place) and checks its tag; false when the tag
  // does not match (what was written is then garbage and must not be used).
  [[nodiscard]] bool Open(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> aad,
                          std::span<const uint8_t> in, uint8_t* out, const uint8_t* tag) const;

 private:
  Key() = default;
  bool wide_ = false;  // a 32-byte key
  // The library's expanded round keys and hash-key powers (1,008 bytes, 64-byte aligned).
  alignas(64) std::array<uint8_t, 1024> data_{};
};

}  // namespace zelk::aesgcm
