// The chain of long-term keys both ends share, and the relay block of the hello that binds a
// connection to it: per key the client's X25519 public key or ML-KEM-768 ciphertext, between
// consecutive keys the next key's hash masked with a keystream of the previous shared secret.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::vless::encryption {

inline constexpr size_t kX25519Size = 32;
inline constexpr size_t kMlkemPublicSize = 1184;
inline constexpr size_t kMlkemCiphertextSize = 1088;
inline constexpr size_t kMlkemSeedSize = 64;
inline constexpr size_t kHashSize = 32;
inline constexpr size_t kIVSize = 16;

enum class XorModes : uint32_t { kNative = 0, kXorPub = 1, kRandom = 2 };

// One key of the chain as both ends know it.
struct ChainKey {
  bool x25519 = false;
  std::vector<std::byte> public_bytes;    // 32 or 1184 bytes
  std::array<std::byte, kHashSize> hash;  // BLAKE3 of public_bytes
  std::vector<std::byte> private_bytes;   // server only: X25519 key or ML-KEM decapsulation key
};

struct KeyChain {
  std::vector<ChainKey> keys;
  size_t relays_length = 0;  // R
  void Add(ChainKey k);
  void Finish() { relays_length -= kHashSize; }
};

// Client: writes the relay block for `iv` into out (R bytes); gives the chain secret.
Result<std::vector<std::byte>> BuildRelays(const KeyChain& chain, uint32_t xor_mode,
                                           std::span<const std::byte, kIVSize> iv, std::span<std::byte> out);
// Server: undoes the masking of the relay block in place and gives the chain secret.
Result<std::vector<std::byte>> OpenRelays(const KeyChain& chain, uint32_t xor_mode,
                                          std::span<const std::byte, kIVSize> iv, std::span<std::byte> relays);

// Unpadded base64url, as the settings carry keys; nullopt on any other text.
std::optional<std::vector<std::byte>> DecodeKeyText(std::string_view text);
std::string EncodeKeyText(std::span<const std::byte> bytes);

// Empty or "none": the `encryption` or `decryption` setting that turns the layer off.
inline bool SettingIsOff(std::string_view setting) { return setting.empty() || setting == "none"; }

// The settings' shared shape: "mlkem768x25519plus.<mode>.<third>.<keys and padding...>".
struct SettingParts {
  uint32_t xor_mode = 0;
  std::string_view third;
  std::vector<std::vector<std::byte>> keys;  // decoded key segments in order
  std::string padding;                       // the shorter segments joined with "."
};
// False when the setting has the wrong shape, mode or key text; key lengths are the caller's.
bool SplitSetting(std::string_view setting, SettingParts& out);

}  // namespace zelk::vless::encryption
