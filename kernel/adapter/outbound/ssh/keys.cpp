#include "kernel/adapter/outbound/ssh/keys.h"

#include <fstream>
#include <sstream>

#include <libssh/libssh.h>

#include "kernel/api/path.h"
#include "kernel/common/convert/base64.h"

namespace zelk::outbound::ssh {

Result<PrivateKey> LoadPrivateKey(const std::string& text, const std::string& passphrase) {
  std::string pem = text;
  if (text.find("PRIVATE KEY") == std::string::npos) {
    auto path = api::Path().Resolve(text);
    if (!api::Path().IsSafePath(path)) return Fail(api::Path().ErrNotSafePath(path));
    std::ifstream in(path, std::ios::binary);
    if (!in) return Failf("open {}: no such file or directory", path);
    std::ostringstream all;
    all << in.rdbuf();
    if (in.bad()) return Failf("read {}: input/output error", path);
    pem = all.str();
  }
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(pem.c_str(), passphrase.empty() ? nullptr : passphrase.c_str(), nullptr,
                                         nullptr, &key);
  if (rc != SSH_OK || key == nullptr) {
    return Fail(Error(passphrase.empty() ? "ssh: cannot decode private key (encrypted keys need a passphrase)"
                                         : "ssh: cannot decode private key (wrong passphrase or malformed key)"));
  }
  return PrivateKey(key, &ssh_key_free);
}

std::string WireKeyType(std::string_view blob) {
  if (blob.size() < 4) return {};
  size_t n = size_t(uint8_t(blob[0])) << 24 | size_t(uint8_t(blob[1])) << 16 | size_t(uint8_t(blob[2])) << 8 |
             uint8_t(blob[3]);
  if (n > blob.size() - 4) return {};
  return std::string(blob.substr(4, n));
}

Result<std::string> ParseHostKey(const std::string& line) {
  std::istringstream in(line);
  std::string type, b64;
  in >> type >> b64;
  if (type.empty() || b64.empty()) return Failf("parse host key :{}", "missing key type or key data");
  ssh_key key = nullptr;
  auto kt = ssh_key_type_from_name(type.c_str());
  if (kt == SSH_KEYTYPE_UNKNOWN) return Failf("parse host key :unknown key type {}", type);
  if (ssh_pki_import_pubkey_base64(b64.c_str(), kt, &key) != SSH_OK || key == nullptr) {
    return Failf("parse host key :invalid {} key data", type);
  }
  ssh_key_free(key);
  auto blob = convert::DecodeBase64(b64, convert::Alphabet::kStd, true);
  if (!blob || WireKeyType(*blob) != type) return Failf("parse host key :key data is not a {} key", type);
  return std::move(*blob);
}

std::string DrawClientVersion(std::mt19937_64& rng) {
  bool seven = std::uniform_int_distribution<int>(0, 1)(rng) == 0;
  int digit = std::uniform_int_distribution<int>(0, seven ? 9 : 8)(rng);
  return fmt::format("SSH-2.0-OpenSSH_{}.{}", seven ? 7 : 8, digit);
}

}  // namespace zelk::outbound::ssh
