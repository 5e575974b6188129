// The ECHConfigList of Encrypted Client Hello: the published list of a server's ECH
// configurations, as DNS HTTPS records and the ECH keys format carry it. Only version 0xfe0d
// is understood; records of other versions are skipped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::ech::echparser {

inline constexpr uint16_t kVersion = 0xfe0d;

struct ECHCipher {
  uint16_t KDFID = 0;
  uint16_t AEADID = 0;
  friend bool operator==(const ECHCipher&, const ECHCipher&) = default;
};

struct ECHExtension {
  uint16_t Type = 0;
  std::vector<uint8_t> Data;
  friend bool operator==(const ECHExtension&, const ECHExtension&) = default;
};

struct ECHConfig {
  // The record's bytes, header included (4 + Length bytes).
  std::vector<uint8_t> raw;
  uint16_t Version = 0;
  uint16_t Length = 0;
  uint8_t ConfigID = 0;
  uint16_t KemID = 0;
  std::vector<uint8_t> PublicKey;
  std::vector<ECHCipher> SymmetricCipherSuite;
  uint8_t MaxNameLength = 0;
  std::vector<uint8_t> PublicName;
  std::vector<ECHExtension> Extensions;
};

// A record that does not parse, naming the field where reading stopped (may be empty).
struct EchConfigErr {
  std::string field;
  // "tls: malformed ECHConfig", or "tls: malformed ECHConfig, invalid <field> field".
  std::string Message() const;
  Error ToError() const;
};

// The kept (version 0xfe0d) records of a list. Errors: "tls: malformed ECHConfigList" for a
// list shorter than its 2-byte length or whose length differs from the bytes that follow, and
// the EchConfigErr texts for a record.
Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> data);

struct ParsedECHConfig {
  bool skip = false;  // a version other than 0xfe0d
  ECHConfig config;   // empty when skipped
};
// One record from the start of data; fields are read from there onward, so a record may not
// be cut off at its declared length (the list parser still steps by that length).
Result<ParsedECHConfig> ParseECHConfig(std::span<const uint8_t> data);

// The wire form of a version 0xfe0d record from its fields (the length recomputed), and a list
// of such records with its 2-byte length. Fails with "tls: ECHConfig too large" when a field
// or the whole does not fit its length prefix.
Result<std::vector<uint8_t>> MarshalECHConfig(const ECHConfig& config);
Result<std::vector<uint8_t>> MarshalECHConfigList(std::span<const ECHConfig> configs);

}  // namespace zelk::ech::echparser
