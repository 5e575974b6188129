// Reading files in the published age encryption format (version 1): the ASCII armour, the
// header with its recipient stanzas and MAC, and the chunked ChaCha20-Poly1305 payload.
// Identities: X25519 and hybrid post-quantum (ML-KEM-768 + X25519) secret keys from identity
// files, and passphrases (scrypt stanzas).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::age {

// One recipient stanza of the header: "-> type args..." and its base64 body, decoded.
struct Stanza {
  std::string type;
  std::vector<std::string> args;
  std::string body;
};

using FileKey = std::array<uint8_t, 16>;

// Something that may unwrap the file key from the header's stanzas.
class Identity {
 public:
  virtual ~Identity() = default;
  // The file key; nullopt when none of the stanzas is for this identity; an error when a
  // stanza meant for this kind is malformed.
  virtual Result<std::optional<FileKey>> Unwrap(const std::vector<Stanza>& stanzas) const = 0;
};
using IdentityPtr = std::shared_ptr<const Identity>;

// "AGE-SECRET-KEY-1..." (Bech32). Errors name what is malformed.
Result<IdentityPtr> ParseX25519Identity(std::string_view text);
// "AGE-SECRET-KEY-PQ-1..." (Bech32 over the 32-byte X-Wing seed), for "mlkem768x25519" stanzas.
Result<IdentityPtr> ParseHybridIdentity(std::string_view text);
// A passphrase for scrypt stanzas; work factors above 2^max_log2 are refused.
IdentityPtr NewScryptIdentity(std::string passphrase, int max_log2 = 22);

// An identity file: one identity per line, blank lines and lines starting with "#" skipped.
// Fails with "no identities found" when it holds none, "error at line %d: %w" on a bad one.
Result<std::vector<IdentityPtr>> ParseIdentities(std::string_view text);

// Whether the data starts with the armour's begin line.
bool IsArmored(std::string_view data);
// The binary age file inside the armour.
Result<std::string> Dearmor(std::string_view data);

// A binary age file with the given identities into its plaintext.
// "no identities specified", "no identity matched any of the recipients", "bad header MAC",
// and the header and payload errors.
Result<std::string> Decrypt(std::string_view file, const std::vector<IdentityPtr>& identities);

// Content that is not armoured comes back unchanged; armoured content is decrypted with the
// identities of every key text (each an identity file).
Result<std::string> DecryptBytes(std::string_view data, const std::vector<std::string>& keys);

}  // namespace zelk::age
