// QUIC packet protection (RFC 9001 section 5): packet keys from a TLS traffic secret under the
// version's labels (RFC 9369 section 3.3.2), the AEAD that seals a payload with the packet
// number as nonce, header protection with AES or ChaCha20, Initial secrets from the client's
// destination connection ID (RFC 9001 section 5.2), key update (section 6) and the Retry
// integrity tag (section 5.8).
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>

#include "kernel/common/errors/error.h"
#include "kernel/component/tls/engine/crypto.h"
#include "kernel/transport/quic/wire/header.h"

namespace zelk::quic::crypto {

using tls::SecretBytes;
using wire::Bytes;
using wire::ByteView;

inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kSampleSize = 16;

// The AEAD of one direction and key generation.
class PacketAead {
 public:
  static Result<std::unique_ptr<PacketAead>> New(const tls::SuiteInfo& suite, ByteView key, ByteView iv);
  ~PacketAead();
  PacketAead(const PacketAead&) = delete;
  PacketAead& operator=(const PacketAead&) = delete;

  // Encrypts `payload` in place with the header as associated data and writes the tag.
  bool Seal(uint64_t pn, ByteView header, std::span<uint8_t> payload, uint8_t tag[kAeadTagSize]);
  // Decrypts in place; false when the tag does not match.
  bool Open(uint64_t pn, ByteView header, std::span<uint8_t> payload, const uint8_t tag[kAeadTagSize]);

 private:
  PacketAead() = default;
  void Nonce(uint64_t pn, uint8_t out[12]) const;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  const EVP_CIPHER* cipher_ = nullptr;
  uint8_t iv_[12] = {};
};

// Header protection of one direction (RFC 9001 section 5.4); it stays through key updates.
class HeaderProtection {
 public:
  static Result<std::unique_ptr<HeaderProtection>> New(const tls::SuiteInfo& suite, ByteView hp_key);
  ~HeaderProtection();
  HeaderProtection(const HeaderProtection&) = delete;
  HeaderProtection& operator=(const HeaderProtection&) = delete;
  // The five mask bytes for a 16-byte sample.
  bool Mask(const uint8_t sample[kSampleSize], uint8_t mask[5]);

 private:
  HeaderProtection() = default;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool chacha_ = false;
  uint8_t key_[32] = {};
};

// Everything one direction of one encryption level needs.
struct DirectionKeys {
  const tls::SuiteInfo* suite = nullptr;
  uint32_t version = wire::kVersion1;
  SecretBytes secret;  // the traffic secret of the current key generation
  std::unique_ptr<PacketAead> aead;
  std::shared_ptr<HeaderProtection> hp;  // shared by the key generations
};

// Keys from a traffic secret under the version's labels ("quic key" / "quicv2 key"...).
Result<DirectionKeys> KeysFromSecret(const tls::SuiteInfo& suite, uint32_t version, ByteView secret);
// The next key generation: secret and AEAD updated with "quic ku", header protection kept
// (RFC 9001 section 6.1).
Result<DirectionKeys> NextGeneration(const DirectionKeys& current);

struct InitialKeys {
  DirectionKeys client;
  DirectionKeys server;
};
// Initial secrets for the client's first destination connection ID (RFC 9001 section 5.2,
// RFC 9369 section 3.3.1).
Result<InitialKeys> DeriveInitialKeys(uint32_t version, ByteView client_dcid);

// Seals the packet that starts at `packet_start` of `out` in place: the header ends after the
// pn_len-byte packet number at pn_offset and the payload runs to the end of `out`. Appends the
// tag and applies header protection. The packet number and payload together must cover the
// 4 bytes before the sample (RFC 9001 section 5.4.2); callers pad to make sure.
Result<void> SealPacket(Bytes& out, size_t packet_start, size_t pn_offset, size_t pn_len, uint64_t pn,
                        DirectionKeys& keys);

struct HeaderFields {
  uint8_t first = 0;  // the first byte, unmasked
  size_t pn_len = 0;
  uint64_t pn = 0;  // full packet number
  size_t header_len = 0;
  bool KeyPhase() const { return first & 0x04; }
};
// Removes header protection in place (`packet` is this packet only, pn_offset from
// ParseHeader). Fails when the packet is too short for the sample.
Result<HeaderFields> RemoveHeaderProtection(std::span<uint8_t> packet, size_t pn_offset, int64_t largest_pn,
                                            HeaderProtection& hp);
// Opens the payload in place after the header; the plaintext is returned (the tag cut off).
Result<std::span<uint8_t>> OpenPayload(std::span<uint8_t> packet, const HeaderFields& h, PacketAead& aead);

// The Retry integrity tag over the original destination connection ID and the Retry packet
// without its tag (RFC 9001 section 5.8, RFC 9369 section 3.3.3).
Result<std::array<uint8_t, kAeadTagSize>> RetryIntegrityTag(uint32_t version, ByteView original_dcid,
                                                            ByteView retry_without_tag);
bool RetryTagValid(uint32_t version, ByteView original_dcid, ByteView retry_packet);

}  // namespace zelk::quic::crypto
