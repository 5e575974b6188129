/*
 * Derives the keys and the user hint, all from SHA-256. HashPassword feeds SlotKey, whose result
 * seals the handshake and is then mixed into DeriveSessionKeys, so the session keys depend on the
 * password as well as on the key exchange. Both sides must build each hash input byte for byte
 * alike, or nothing opens.
 */
#include "kernel/transport/mieru/keys.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cmath>
#include <string>

#include "kernel/common/hpke/primitives.h"

namespace zelk::mieru {

std::array<uint8_t, 32> HashPassword(std::string_view password, std::string_view username) {
  std::string in(password);
  // The zero byte marks where the password ends; without it password "ab" with user "c" would hash
  // the same bytes as "a" with "bc".
  in.push_back('\0');
  in.append(username);
  std::array<uint8_t, 32> out{};
  SHA256(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out.data());
  return out;
}

int64_t RoundToSlot(int64_t unixSeconds) {
  // The double remainder keeps the offset in 0 to 119 for negative times too. For 1000 the offset
  // is 40, so the result is 960; for 1020 it is 60, exactly half, which rounds up to 1080.
  const int64_t floor = unixSeconds - ((unixSeconds % kSlotSeconds) + kSlotSeconds) % kSlotSeconds;
  return unixSeconds - floor >= kSlotSeconds / 2 ? floor + kSlotSeconds : floor;
}

std::array<uint8_t, 32> SlotKey(std::span<const uint8_t, 32> hashedPassword, int64_t slotSeconds) {
  uint8_t be[8];
  const auto v = static_cast<uint64_t>(slotSeconds);
  for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  uint8_t salt[32];
  SHA256(be, sizeof be, salt);
  std::array<uint8_t, 32> key{};
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(hashedPassword.data()), static_cast<int>(hashedPassword.size()), salt,
                    sizeof salt, kPbkdf2Iterations, EVP_sha256(), static_cast<int>(key.size()), key.data());
  return key;
}

std::array<int64_t, 3> CandidateSlots(int64_t unixSeconds) {
  const int64_t nearest = RoundToSlot(unixSeconds);
  // The nearest slot goes first because each further one costs a receiver another key derivation:
  // 1000 gives 960, 840, 1080.
  return {nearest, nearest - kSlotSeconds, nearest + kSlotSeconds};
}

std::array<uint8_t, 4> UserHint(std::string_view username, std::span<const uint8_t> nonce16) {
  std::string in(username);
  in.append(reinterpret_cast<const char*>(nonce16.data()), nonce16.size());
  uint8_t digest[32];
  SHA256(reinterpret_cast<const uint8_t*>(in.data()), in.size(), digest);
  return {digest[0], digest[1], digest[2], digest[3]};
}

SessionKeys DeriveSessionKeys(std::span<const uint8_t> shared, std::span<const uint8_t> staticKey,
                              std::span<const uint8_t> clientSalt, std::span<const uint8_t> serverSalt, uint8_t version,
                              uint8_t suite, size_t keyLen) {
  // The order is fixed, client salt before server salt, whichever side is calling.
  Bytes saltIn(staticKey.begin(), staticKey.end());
  saltIn.insert(saltIn.end(), clientSalt.begin(), clientSalt.end());
  saltIn.insert(saltIn.end(), serverSalt.begin(), serverSalt.end());
  uint8_t salt[32];
  SHA256(saltIn.data(), saltIn.size(), salt);
  using namespace hpke::detail;
  const auto prk = Extract(Hash::kSha256, salt, {shared});
  // Version and suite go into the expansion, so two sides that disagree on either get different
  // keys.
  const uint8_t tail[2] = {version, suite};
  const std::string_view c2s = "mieru-v2 c2s", s2c = "mieru-v2 s2c";
  auto label = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  const Bytes lc = label(c2s), ls = label(s2c);
  return {Expand(Hash::kSha256, prk, {lc, tail}, keyLen), Expand(Hash::kSha256, prk, {ls, tail}, keyLen)};
}

}  // namespace zelk::mieru
