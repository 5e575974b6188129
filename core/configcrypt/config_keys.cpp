/*
 * Finds the key file, parses its JSON and yields a fully checked set of keys or nothing. The file
 * text, the JSON strings and the hex copies of the two secrets are overwritten after use, and a
 * ConfigKeys wipes its own secrets when it is destroyed. The file is read anew on each load, so a
 * caller that needs a key often keeps what it derived.
 */
#include "core/configcrypt/config_keys.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace zelk::core {

void secureZero(void* p, size_t n) {
  // Volatile writes keep the compiler from dropping the wipe of memory that is not read again.
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
}

ConfigKeys::~ConfigKeys() {
  secureZero(secret);
  secureZero(legacy_xor_key);
}

namespace {

bool Hex(const std::string& text, size_t want, std::vector<uint8_t>& out) {
  // The length must match exactly. Each digit pair makes a byte: "3f" gives 3 << 4 | 15, which is
  // 63.
  if (text.size() != want * 2) return false;
  out.assign(want, 0);
  for (size_t i = 0; i < want; ++i) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(text[2 * i]), lo = nib(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

std::string ConfigKeysPath() {
  // An empty variable counts as unset.
  if (const char* p = std::getenv("ZELKCLOUD_CONFIG_KEYS"); p && *p) return p;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "config-keys.json";
  return (exe.parent_path() / "config-keys.json").string();
}

std::optional<ConfigKeys> LoadConfigKeys() {
  std::ifstream in(ConfigKeysPath(), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // With exceptions off, malformed JSON gives a discarded value, which the object test below turns
  // into nothing.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  secureZero(text);
  if (!doc.is_object()) return std::nullopt;
  auto str = [&](const char* k) -> std::string {
    auto it = doc.find(k);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  ConfigKeys keys;
  std::vector<uint8_t> sep;
  std::string secret_hex = str("secret"), legacy_hex = str("legacyXorKey");
  bool ok =
      Hex(secret_hex, 32, keys.secret) && Hex(str("separator"), 1, sep) && Hex(legacy_hex, 35, keys.legacy_xor_key);
  keys.disk_label = str("diskLabel");
  keys.xor_label = str("xorLabel");
  keys.alphabet = str("alphabet");
  secureZero(secret_hex);
  secureZero(legacy_hex);
  for (auto& [k, v] : doc.items()) {
    if (v.is_string()) secureZero(v.get_ref<std::string&>());
  }
  if (!ok || keys.disk_label.size() != 11 || keys.xor_label.size() != 10 || keys.alphabet.size() != 64) {
    return std::nullopt;
  }
  // sep holds its one byte here, since ok requires that its hex was read.
  keys.separator = sep[0];
  return keys;
}

}  // namespace zelk::core
