// The VMess request and response headers. The request's command part is version 1, the body
// IV and key, the response check byte, the options, padding length and security, a reserved
// byte, the command, the port and address (absent for the multiplexing command), padding and
// an FNV-1a checksum. It travels either sealed by the AEAD header (an encrypted auth id, the
// sealed length, a nonce, the sealed command part) or, with alter ids, behind an HMAC-MD5 of
// the timestamp and encrypted with AES-128-CFB.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"
#include "kernel/common/utils/uuid.h"
#include "kernel/transport/vmess/codec/crypto.h"

namespace zelk::vmess::codec {

enum class Security : uint8_t { kLegacy = 1, kAes128Gcm = 3, kChacha20Poly1305 = 4, kNone = 5 };

inline constexpr uint8_t CommandTCP = 1;
inline constexpr uint8_t CommandUDP = 2;
inline constexpr uint8_t CommandMux = 3;

inline constexpr uint8_t OptionChunkStream = 0x01;
inline constexpr uint8_t OptionChunkMasking = 0x04;
inline constexpr uint8_t OptionGlobalPadding = 0x08;
inline constexpr uint8_t OptionAuthenticatedLength = 0x10;

// Address types of the header (and of the multiplexing frames).
inline constexpr uint8_t AtypIPv4 = 1;
inline constexpr uint8_t AtypDomain = 2;
inline constexpr uint8_t AtypIPv6 = 3;

// The timestamps a server accepts around its own clock, in seconds.
inline constexpr int64_t kTimeWindow = 120;
inline constexpr size_t kAuthIDSize = 16;
// The AEAD header before its sealed command part: auth id, sealed length, nonce.
inline constexpr size_t kAEADHeaderPrefix = 16 + 18 + 8;

// A user: the id, its command key and (legacy) the alter ids derived from it.
struct User {
  utils::UUID id;
  Key16 cmd_key{};
  std::vector<utils::UUID> alter_ids;
};
User NewUser(const utils::UUID& id, int alter_ids);

struct RequestHeader {
  Key16 body_iv{};
  Key16 body_key{};
  uint8_t response_auth = 0;
  uint8_t option = 0;
  Security security = Security::kAes128Gcm;
  uint8_t command = CommandTCP;
  netio::Addr dst;  // ignored for CommandMux
};

// The command part with `padding` random bytes and its checksum.
std::vector<std::byte> EncodeCommand(const RequestHeader& h, size_t padding);
// Parses a whole command part (checksum included); "vmess: ..." errors.
Result<RequestHeader> DecodeCommand(Bytes b);
// The command part's length from its first 41 bytes (version up to the address type byte and,
// for a domain, its length byte); none when those bytes announce no valid header.
std::optional<size_t> CommandLength(Bytes head);
inline constexpr size_t kCommandHead = 1 + 16 + 16 + 1 + 1 + 1 + 1 + 1 + 2 + 1 + 1;

// AEAD form: auth id at `now`, then the sealed length, the nonce and the sealed command.
std::vector<std::byte> SealAEADHeader(const Key16& cmd_key, Bytes command, int64_t now);
// Opens the auth id of a server's user; the timestamp when it decrypts with a valid checksum.
std::optional<int64_t> OpenAuthID(const Key16& cmd_key, const std::byte auth[16]);
// Opens the 18 sealed length bytes; the command part's length.
Result<size_t> OpenAEADLength(const Key16& cmd_key, const std::byte auth[16], const std::byte nonce[8],
                              std::span<std::byte> sealed_len);
// Opens the sealed command part in place (its last 16 bytes are the tag).
Result<void> OpenAEADCommand(const Key16& cmd_key, const std::byte auth[16], const std::byte nonce[8],
                             std::span<std::byte> sealed);

// Legacy form: HMAC-MD5 of the timestamp under the chosen id, then the command part in
// AES-128-CFB (key: the command key, IV: MD5 of the timestamp four times).
std::vector<std::byte> SealLegacyHeader(const User& user, const utils::UUID& id, Bytes command, int64_t timestamp);
Key16 LegacyHash(const utils::UUID& id, int64_t timestamp);
CfbStream LegacyHeaderDecrypter(const Key16& cmd_key, int64_t timestamp);

// The keys of the response direction.
struct ResponseKeys {
  Key16 key{};
  Key16 iv{};
};
ResponseKeys ResponseKeysFor(const RequestHeader& h, bool aead);

// The response header: the check byte, options, a command (0 none) and its data.
inline constexpr size_t kResponseHead = 4;
// AEAD: the sealed length (18 bytes) then the sealed header; legacy: the 4 bytes in CFB
// (the caller continues that CFB stream into the body).
std::vector<std::byte> SealAEADResponse(const ResponseKeys& k, Bytes header);
Result<size_t> OpenAEADResponseLength(const ResponseKeys& k, std::span<std::byte> sealed_len);
Result<void> OpenAEADResponse(const ResponseKeys& k, std::span<std::byte> sealed);

}  // namespace zelk::vmess::codec
