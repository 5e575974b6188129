// Key shares: one (group, private key) a client offers or a server answers with. The caller may
// choose the private key (a REALITY client derives its authentication key from it); the hybrid
// X25519MLKEM768 share takes its ML-KEM half through the small KEM interfaces below.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <openssl/types.h>

#include "kernel/common/errors/error.h"
#include "kernel/component/tls/engine/wire.h"

namespace zelk::tls {

// A secret that is wiped when it goes.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes b) : bytes_(std::move(b)) {}
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  ByteView View() const { return bytes_; }
  uint8_t* Data() { return bytes_.data(); }
  size_t Size() const { return bytes_.size(); }
  bool Empty() const { return bytes_.empty(); }

 private:
  Bytes bytes_;
};

class KeyShare {
 public:
  virtual ~KeyShare() = default;
  virtual uint16_t Group() const = 0;
  // The key_exchange bytes sent in the key_share extension.
  virtual ByteView Public() const = 0;
  // The shared secret from the peer's key_exchange bytes.
  virtual Result<SecretBytes> Agree(ByteView peer) = 0;
};

// An ECDHE share over X25519, P-256 or P-384. With an empty private key one is generated;
// otherwise it is the raw scalar (32 bytes for X25519, the big-endian scalar for the curves).
class EcdheShare final : public KeyShare {
 public:
  static Result<std::unique_ptr<EcdheShare>> New(uint16_t group, ByteView private_key = {});
  ~EcdheShare() override;
  uint16_t Group() const override { return group_; }
  ByteView Public() const override { return public_; }
  Result<SecretBytes> Agree(ByteView peer) override;
  // The raw private key (for callers that derive keys of their own from it).
  Result<SecretBytes> PrivateKey() const;

 private:
  EcdheShare() = default;
  uint16_t group_ = 0;
  EVP_PKEY* key_ = nullptr;
  Bytes public_;
};

bool IsEcdheGroup(uint16_t group);

// The ML-KEM-768 half of a client's hybrid share.
class KemDecapsulator {
 public:
  virtual ~KemDecapsulator() = default;
  virtual ByteView EncapsulationKey() const = 0;  // 1,184 bytes
  virtual Result<SecretBytes> Decapsulate(ByteView ciphertext) = 0;
};
// A server's ML-KEM-768 encapsulation: (ciphertext, shared secret) for the client's key.
using KemEncapsulate = std::function<Result<std::pair<Bytes, SecretBytes>>(ByteView key)>;

inline constexpr size_t kMlKem768EncapsulationKeySize = 1184;
inline constexpr size_t kMlKem768CiphertextSize = 1088;

// The client's X25519MLKEM768 share: key_exchange is the ML-KEM key then the X25519 key; the
// secret is the ML-KEM secret then the X25519 secret.
Result<std::unique_ptr<KeyShare>> NewHybridShare(std::unique_ptr<KemDecapsulator> kem,
                                                 std::unique_ptr<EcdheShare> x25519);

// The server's answer to a client share: its own key_exchange bytes and the shared secret.
struct ServerShare {
  Bytes key_exchange;
  SecretBytes secret;
};
// Answers an ECDHE share, or a hybrid one when encapsulate is given.
Result<ServerShare> AnswerShare(uint16_t group, ByteView client_key, const KemEncapsulate& encapsulate);

}  // namespace zelk::tls
