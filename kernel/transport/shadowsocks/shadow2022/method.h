// The Shadowsocks 2022 methods ("2022-blake3-*"): base64 pre-shared keys of the method's key
// size, BLAKE3 session subkeys from key || salt, and the state a server keeps across its
// connections (the salts it has seen inside the time window). A method object is shared by
// every connection of the proxy or listener that made it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/transport/shadowsocks/shadowaead/cipher.h"

struct evp_cipher_ctx_st;  // libcrypto's EVP_CIPHER_CTX

namespace zelk::shadow2022 {

enum class Family { kAesGcm, kAesCcm, kChacha20Poly1305, kChacha8Poly1305 };

inline constexpr size_t kMaxChunkPayload = 0xFFFF;
inline constexpr int64_t kTimeWindow = 30;    // seconds a header's timestamp may be off
inline constexpr int64_t kSaltLifetime = 60;  // seconds a server remembers a salt
inline constexpr size_t kMaxPadding = 900;
inline constexpr uint8_t kClientType = 0, kServerType = 1;

// Unix seconds; the kernel clock (NTP-corrected) by default, a fixed clock in tests.
using Clock = std::function<int64_t()>;

// The errors that end one connection or drop one packet.
Error ErrBadTimestamp();   // "shadowsocks 2022: timestamp outside the time window"
Error ErrReplayedSalt();   // "shadowsocks 2022: salt already seen"
Error ErrBadHeaderType();  // "shadowsocks 2022: unexpected header type"
Error ErrBadHeader();      // "shadowsocks 2022: malformed header"

class Method {
 public:
  // keys: the identity keys of the server chain in order, the user key last (the session
  // key); one key for a single-user server.
  Method(Family family, size_t key_size, std::vector<std::vector<std::byte>> keys, Clock clock);

  // From the configured password ("key" or "identity:...:user", each base64 of key_size
  // bytes), or from raw key bytes when key is not empty.
  static Result<std::shared_ptr<const Method>> New(Family family, size_t key_size, std::span<const std::byte> key,
                                                   std::string_view password, Clock clock = {});

  Family family() const { return family_; }
  bool Aes() const { return family_ == Family::kAesGcm || family_ == Family::kAesCcm; }
  size_t KeySize() const { return key_size_; }
  size_t SaltSize() const { return key_size_; }
  std::span<const std::byte> Key() const { return keys_.back(); }
  // The identity keys in front of the user key (empty for a single key).
  std::span<const std::vector<std::byte>> IdentityKeys() const { return std::span(keys_).first(keys_.size() - 1); }
  int64_t Now() const;

  // The AEAD of one direction of a stream, or of one packet session: the subkey is
  // derive_key("shadowsocks 2022 session subkey", key || salt).
  Result<shadowaead::AEADPtr> SessionAEAD(std::span<const std::byte> key, std::span<const std::byte> salt) const;
  // The AEAD keyed with the key itself: the ChaCha packets (24-byte nonces).
  Result<shadowaead::AEADPtr> PacketAEAD() const;

  // A server's replay check: true the first time a salt is seen within its lifetime.
  bool RememberSalt(std::span<const std::byte> salt) const;

 private:
  Family family_;
  size_t key_size_;
  std::vector<std::vector<std::byte>> keys_;
  Clock clock_;

  mutable std::mutex salts_mu_;
  mutable std::unordered_map<std::string, int64_t> salts_;  // salt -> expiry
  mutable int64_t next_purge_ = 0;
};

using MethodPtr = std::shared_ptr<const Method>;

// One AES key for single 16-byte blocks (the packets' separate header and the identity
// headers): contexts keyed once, used by one owner at a time.
class AesBlock {
 public:
  explicit AesBlock(std::span<const std::byte> key);
  ~AesBlock();
  AesBlock(const AesBlock&) = delete;
  AesBlock& operator=(const AesBlock&) = delete;
  bool Ok() const { return ok_; }
  void Encrypt(const std::byte in[16], std::byte out[16]);
  void Decrypt(const std::byte in[16], std::byte out[16]);

 private:
  ::evp_cipher_ctx_st* enc_;
  ::evp_cipher_ctx_st* dec_;
  bool ok_ = false;
};

// The identity headers a client puts in front of its request (TCP) or behind the separate
// header (UDP): per identity key, AES(subkey, BLAKE3(next key)[0, 16) ^ mask). For TCP the
// subkey is derive_key("shadowsocks 2022 identity subkey", key || salt) and mask zero; for
// UDP the subkey is the key and mask the plain separate header. 16 bytes per identity key.
void WriteIdentityHeaders(const Method& m, std::span<const std::byte> salt, const std::byte* mask, std::byte* out);

// Whether |t - now| is within the time window.
bool FreshTimestamp(int64_t t, int64_t now);

void PutBE64(std::byte* p, uint64_t v);
uint64_t GetBE64(const std::byte* p);

}  // namespace zelk::shadow2022
