/*
 * Turns the key file into the set of keys that the configuration reader and writer use.
 * LoadConfigCryptKeys parses and checks the JSON, decodes the hexadecimal members and hashes the
 * secret with each label. configCryptKeys runs that once for the process and hands out a pointer
 * to the shared result, so the environment variable that names the file must be set before the
 * first call. Buffers that hold the secret are overwritten as soon as the step that needs them is
 * done.
 */
#include "app/configcrypt/config_keys.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/common/json/json_parse.h"
#include "app/common/json/json_reader.h"
#include "app/platform/platform.h"

namespace zelk::app {
namespace {

// Hexadecimal text of exactly `bytes` bytes.
std::optional<std::string> Unhex(const std::string& text, size_t bytes) {
  // The exact length is required first, which also refuses an odd number of digits and keeps i / 2
  // inside out.
  if (text.size() != bytes * 2) return std::nullopt;
  std::string out(bytes, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) return std::nullopt;
    // Two digits fill one byte, high half first: "4f" stores 4, then 4 << 4 | 15 = 0x4f.
    out[i / 2] = static_cast<char>(out[i / 2] << 4 | v);
  }
  return out;
}

ui::Key32 Derive(const std::string& secret, char separator, const std::string& label) {
  std::string material = secret + separator + label;
  ui::Key32 k = ui::Sha256(material);
  ui::SecureZero(material);
  return k;
}

}  // namespace

// The seed begins with the secret itself, not a hash of it, so it is wiped along with the object.
ConfigCryptKeys::~ConfigCryptKeys() { ui::SecureZero(envelopeSeed); }

ui::Key32 ConfigCryptKeys::EnvelopeKey(std::string_view userId) const {
  // The seed already ends with the separator byte, so this has the same layout as Derive. The id
  // is hashed exactly as given; a caller must trim it first, or the key differs.
  std::string material = envelopeSeed + std::string(userId);
  ui::Key32 k = ui::Sha256(material);
  ui::SecureZero(material);
  return k;
}

std::string ConfigCryptKeysPath() {
  // A variable that is set but empty counts as not set.
  if (const char* p = std::getenv("ZELKCLOUD_CONFIG_KEYS"); p && *p) return p;
  return executableDir() + "/config-keys.json";
}

ui::Result<ConfigCryptKeys> LoadConfigCryptKeys(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ui::Fail(ui::Error::FromErrno("open key file " + path, errno));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  auto doc = ui::ParseJsonOrDiscarded(text);
  ui::SecureZero(text);
  if (!doc.is_object()) return ui::Fail(ui::Error::Format("key file " + path + ": not a JSON object"));
  ui::JsonReader r(doc, "key file");
  std::string secretHex = r.String("secret"), separatorHex = r.String("separator");
  std::string diskLabel = r.String("diskLabel"), xorLabel = r.String("xorLabel");
  std::string alphabet = r.OptString("alphabet").value_or("");
  auto secret = Unhex(secretHex, 32);
  auto separator = Unhex(separatorHex, 1);
  ui::SecureZero(secretHex);
  // Wipes the strings held in the parsed document too. This has to follow the reads above, which
  // copied the members out.
  for (auto& [name, value] : doc.items()) {
    if (value.is_string()) ui::SecureZero(value.get_ref<std::string&>());
  }
  // All checks are joined into one error that names the expected sizes. Beyond this point both
  // optionals hold a value, and separator has exactly one byte.
  if (!r.ok() || !secret || !separator || diskLabel.size() != 11 || xorLabel.size() != 10 ||
      !(alphabet.empty() || alphabet.size() == 64)) {
    if (secret) ui::SecureZero(*secret);
    return ui::Fail(ui::Error::Format("key file " + path +
                                      ": needs a 32-byte hex secret, a 1-byte hex separator, an 11-byte "
                                      "diskLabel, a 10-byte xorLabel and at most a 64-character alphabet"));
  }
  ConfigCryptKeys keys;
  keys.preference = ui::Sha256(*secret);
  keys.disk = Derive(*secret, (*separator)[0], diskLabel);
  keys.diskXor = Derive(*secret, (*separator)[0], xorLabel);
  keys.envelopeSeed = *secret + (*separator)[0];
  keys.alphabet = std::move(alphabet);
  ui::SecureZero(*secret);
  return keys;
}

ui::Result<const ConfigCryptKeys*> configCryptKeys() {
  // A static local is initialised once, even with several threads calling. A failure is kept as
  // well: adding the key file later has no effect until the process restarts.
  static const ui::Result<ConfigCryptKeys> keys = LoadConfigCryptKeys(ConfigCryptKeysPath());
  if (!keys) return ui::Fail(keys.error());
  // Points into the static above, so the caller does not own it and may keep it while the process
  // runs.
  return &*keys;
}

ui::Result<ui::Key32> configEncryptionKey() {
  auto keys = configCryptKeys();
  if (!keys) return ui::Fail(keys.error());
  return (*keys)->preference;
}

}  // namespace zelk::app
