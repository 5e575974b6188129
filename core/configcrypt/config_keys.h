// The key material shared by the UI's writer of the configuration file at rest and the core's
// reader: the 32-byte configuration secret, the separator byte and the two labels the disk
// and XOR keys are derived with, the legacy XOR key and the obfuscated base64 alphabet. They
// are settings, not code: a JSON key file ("config-keys.json" beside the executable, or the
// file named by ZELKCLOUD_CONFIG_KEYS), read afresh whenever the secret is needed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelk::core {

// Zeroes a buffer in place in a way the compiler cannot drop.
void secureZero(void* p, size_t n);
inline void secureZero(std::vector<uint8_t>& b) { secureZero(b.data(), b.size()); }
inline void secureZero(std::string& b) { secureZero(b.data(), b.size()); }

struct ConfigKeys {
  std::vector<uint8_t> secret;  // 32 bytes
  uint8_t separator = 0;
  std::string disk_label;               // 11 ASCII bytes
  std::string xor_label;                // 10 ASCII bytes
  std::vector<uint8_t> legacy_xor_key;  // 35 bytes
  std::string alphabet;                 // 64 characters, the obfuscated base64 alphabet
  ~ConfigKeys();
};

// The key file's path: $ZELKCLOUD_CONFIG_KEYS, else config-keys.json beside the executable.
std::string ConfigKeysPath();
// Reads and checks the key file; nullopt when it is missing or malformed.
std::optional<ConfigKeys> LoadConfigKeys();

}  // namespace zelk::core
