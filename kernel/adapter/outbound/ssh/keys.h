// The key material of the SSH outbound, parsed once when the adapter is built: the client's
// private key, the pinned server host keys in their wire form, and the client version text.
#pragma once

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernel/common/errors/error.h"

struct ssh_key_struct;

namespace zelk::outbound::ssh {

using PrivateKey = std::shared_ptr<ssh_key_struct>;

// `text` is the key in PEM (it contains "PRIVATE KEY") or the path of a key file, resolved
// against the home directory and refused outside the safe paths.
Result<PrivateKey> LoadPrivateKey(const std::string& text, const std::string& passphrase);

// One authorized-keys line ("type base64 [comment]") as the key's wire form; the error
// begins "parse host key :".
Result<std::string> ParseHostKey(const std::string& line);

// "SSH-2.0-OpenSSH_" then "7." and a digit 0-9 or "8." and a digit 0-8, both families
// equally likely.
std::string DrawClientVersion(std::mt19937_64& rng);

// The wire form's key type name (its first string), "" when malformed.
std::string WireKeyType(std::string_view blob);

}  // namespace zelk::outbound::ssh
