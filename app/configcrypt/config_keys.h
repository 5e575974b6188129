// The keys of the UI's data at rest, derived from the application secret that the UI shares
// with the core. The secret, the separator byte and the two labels are settings, not code:
// they come from the key file that the core reads too ("config-keys.json" beside the
// executable, or the file named by ZELKCLOUD_CONFIG_KEYS; core/configcrypt/config_keys.h
// documents its members). The keys are derived once per process, on first use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/common/crypto/crypto.h"
#include "app/common/error/error.h"

namespace zelk::app {

struct ConfigCryptKeys {
  ui::Key32 preference;  // SHA-256 of the secret: the preference cipher
  ui::Key32 disk;        // SHA-256 of secret || separator || disk label: the sealed document
  ui::Key32 diskXor;     // SHA-256 of secret || separator || XOR label: the file's XOR layer
  // secret || separator: the envelope key of a user is SHA-256 of it and the user's panel id,
  // derived for every decoding.
  std::string envelopeSeed;
  // The scrambled Base64 alphabet shared with the core (empty when the key file has none).
  std::string alphabet;

  ConfigCryptKeys() = default;
  ConfigCryptKeys(ConfigCryptKeys&&) = default;
  ConfigCryptKeys(const ConfigCryptKeys&) = delete;
  ~ConfigCryptKeys();

  // SHA-256 of the seed and the user's panel id.
  ui::Key32 EnvelopeKey(std::string_view userId) const;
};

// The keys, derived at the first call; a missing or malformed key file fails every call.
ui::Result<const ConfigCryptKeys*> configCryptKeys();
// The preference key alone.
ui::Result<ui::Key32> configEncryptionKey();

// Reads and checks a key file and derives its keys (exposed for tests).
ui::Result<ConfigCryptKeys> LoadConfigCryptKeys(const std::string& path);
// $ZELKCLOUD_CONFIG_KEYS, else config-keys.json beside the running executable.
std::string ConfigCryptKeysPath();

}  // namespace zelk::app
