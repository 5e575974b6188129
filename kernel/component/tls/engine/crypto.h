// The primitives of the engine over libcrypto: cipher suite parameters, the transcript hash,
// HKDF with TLS labels, the TLS 1.2 PRF, and the record AEADs (sealed and opened in place).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "kernel/common/aesgcm/aesgcm.h"
#include "kernel/common/errors/error.h"
#include "kernel/component/tls/engine/keyshare.h"
#include "kernel/component/tls/engine/wire.h"

namespace zelk::tls {

enum class KeyExchange : uint8_t { kAny, kEcdheRsa, kEcdheEcdsa };

struct SuiteInfo {
  uint16_t id = 0;
  bool tls13 = false;
  bool chacha = false;
  size_t key_len = 0;  // AEAD key
  const EVP_MD* (*md)() = nullptr;
  KeyExchange kx = KeyExchange::kAny;  // TLS 1.2 only
};
// Null for suites the engine does not implement.
const SuiteInfo* LookupSuite(uint16_t id);

// True when the AES-GCM suites run on hardware AES here (a hello puts them first then).
bool HasAesHardware();

// Constant-time equality of two byte strings (their lengths are not secret).
bool SecretEqual(ByteView a, ByteView b);

class Transcript {
 public:
  Transcript();
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;
  // Buffers until the hash is known (the hello messages come before the suite is chosen).
  void Add(ByteView message);
  void SetHash(const EVP_MD* md);
  // The hash of everything added so far.
  Bytes Sum() const;
  // The hash under md of everything added so far followed by extra (empty when the hash is
  // already set to another one).
  Bytes SumWith(const EVP_MD* md, ByteView extra) const;
  const EVP_MD* Md() const { return md_; }
  // Replaces what was added so far, before the hash is set (false once it is).
  bool ReplaceBuffered(ByteView message);
  // Replaces the ClientHello1 prefix by its message_hash after a HelloRetryRequest.
  void RestartForRetry();

 private:
  const EVP_MD* md_ = nullptr;
  EVP_MD_CTX* ctx_ = nullptr;
  Bytes pending_;
};

Bytes Hash(const EVP_MD* md, ByteView data);
Bytes Hmac(const EVP_MD* md, ByteView key, ByteView data);
SecretBytes HkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm);
SecretBytes HkdfExpandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context, size_t length);
// TLS 1.2 PRF over the suite's hash.
SecretBytes Prf12(const EVP_MD* md, ByteView secret, std::string_view label, ByteView seed, size_t length);

inline constexpr size_t kTagSize = 16;

// One direction's record protection.
class RecordCipher {
 public:
  // TLS 1.3: the fixed IV is 12 bytes. TLS 1.2: GCM takes a 4-byte salt (the nonce carries
  // 8 explicit bytes on the wire), ChaCha20-Poly1305 a 12-byte IV.
  static Result<std::unique_ptr<RecordCipher>> New(const SuiteInfo& suite, ByteView key, ByteView iv, bool encrypt);
  ~RecordCipher();
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  bool Tls13() const { return tls13_; }
  // Bytes in front of the ciphertext (the TLS 1.2 GCM explicit nonce) and behind it (tag).
  size_t ExplicitNonceSize() const { return explicit_nonce_; }
  size_t Overhead() const { return explicit_nonce_ + kTagSize; }

  // Encrypts `in` into `out` (which may be the same place) followed by the optional one-byte
  // trailer (TLS 1.3's inner content type, at out + in.size()), and writes the tag; `aad` is
  // authenticated. For TLS 1.2 GCM the explicit nonce (the sequence number) is written to
  // `explicit_nonce` (8 bytes).
  bool Seal(ByteView aad, ByteView in, uint8_t* out, const uint8_t* trailer, uint8_t* tag, uint8_t* explicit_nonce);
  // Decrypts in place and checks the tag; false on any failure.
  bool Open(ByteView aad, std::span<uint8_t> data, const uint8_t* tag, const uint8_t* explicit_nonce);
  uint64_t Sequence() const { return seq_; }

 private:
  RecordCipher() = default;
  void Nonce(uint8_t out[12], const uint8_t* explicit_nonce) const;

  EVP_CIPHER_CTX* ctx_ = nullptr;
  // AES-GCM by the CPU's VAES code where it has it (ctx_ is not made then).
  std::unique_ptr<aesgcm::Key> fast_;
  uint8_t iv_[12] = {};
  bool tls13_ = false;
  size_t explicit_nonce_ = 0;
  uint64_t seq_ = 0;
};

}  // namespace zelk::tls
