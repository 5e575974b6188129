// The server's ECH keys and their text form: one PEM block "ECH KEYS" whose bytes are records
// of a 2-byte-length HPKE private key followed by a 2-byte-length ECHConfig.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::ech {

struct EncryptedClientHelloKey {
  std::vector<uint8_t> Config;      // one ECHConfig, header included
  std::vector<uint8_t> PrivateKey;  // the HPKE private key of the configuration; wiped
  bool SendAsRetry = false;         // always false for keys loaded here

  EncryptedClientHelloKey() = default;
  EncryptedClientHelloKey(EncryptedClientHelloKey&&) = default;
  EncryptedClientHelloKey& operator=(EncryptedClientHelloKey&&) = default;
  EncryptedClientHelloKey(const EncryptedClientHelloKey&) = default;
  EncryptedClientHelloKey& operator=(const EncryptedClientHelloKey&) = default;
  ~EncryptedClientHelloKey();
};
using ECHKeys = std::vector<EncryptedClientHelloKey>;

// The record sequence. Errors: "empty ECH keys", "error parsing private key", "error parsing
// config".
Result<ECHKeys> UnmarshalECHKeys(std::span<const uint8_t> data);
// The PEM wrapper: "invalid ECH keys pem" without a block, with another block type or with
// anything after the block; "parse ECH keys: <error>" around UnmarshalECHKeys's error.
Result<ECHKeys> loadECHKey(std::string_view text);

// The text form of keys (one "ECH KEYS" block).
std::string MarshalECHKeys(const ECHKeys& keys);

}  // namespace zelk::ech
