// The keys of the mieru protocol. A user's static key comes from the password, the user name
// and the current 2-minute time slot (PBKDF2-HMAC-SHA256 over SHA-256 hashes); it seals only the
// two handshake segments. The session keys come from an X25519 exchange and both sides' salts
// through HKDF-SHA256, one per direction.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zelk::mieru {

using Bytes = std::vector<uint8_t>;
using WallClock = std::chrono::system_clock;

inline constexpr int64_t kSlotSeconds = 120;

inline int64_t UnixSeconds(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline constexpr int kPbkdf2Iterations = 64;

// SHA-256(password | 0x00 | username).
std::array<uint8_t, 32> HashPassword(std::string_view password, std::string_view username);
// Unix seconds rounded to the nearest slot.
int64_t RoundToSlot(int64_t unixSeconds);
// PBKDF2(hashed password, SHA-256 of the slot's 8 big-endian bytes, 64 rounds, 32 bytes).
std::array<uint8_t, 32> SlotKey(std::span<const uint8_t, 32> hashedPassword, int64_t slotSeconds);
// The slots a receiver tries for a time: the nearest, then one before and one after.
std::array<int64_t, 3> CandidateSlots(int64_t unixSeconds);

// The 4-byte lookup hint that ends the wire nonce: SHA-256(username | nonce[0, 16)).
std::array<uint8_t, 4> UserHint(std::string_view username, std::span<const uint8_t> nonce16);

struct SessionKeys {
  Bytes c2s, s2c;
};
// salt = SHA-256(static key | client salt | server salt); info "mieru-v2 c2s" / "mieru-v2 s2c"
// followed by the version and suite bytes.
SessionKeys DeriveSessionKeys(std::span<const uint8_t> shared, std::span<const uint8_t> staticKey,
                              std::span<const uint8_t> clientSalt, std::span<const uint8_t> serverSalt, uint8_t version,
                              uint8_t suite, size_t keyLen);

}  // namespace zelk::mieru
