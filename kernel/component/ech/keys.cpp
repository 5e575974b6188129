/*
 * Converts the server's ECH keys between memory and one PEM block. Loading finds the block,
 * decodes its base64 and splits the bytes into pairs of length-prefixed private key and config;
 * marshalling does the reverse. Temporary buffers holding the raw key records are wiped in
 * loadECHKey and MarshalECHKeys, and each key wipes its private part when destroyed.
 */
#include "kernel/component/ech/keys.h"

#include <openssl/crypto.h>

#include "kernel/common/convert/base64.h"

namespace zelk::ech {
namespace {

constexpr std::string_view kBlockType = "ECH KEYS";

// One PEM block of the text: the text before it is skipped, as PEM readers do; the END line
// and its line break belong to the block. Gives the block's type, its bytes and what follows.
struct PemBlock {
  std::string type;
  std::string bytes;
  // Points into the caller's text, so it must not outlive it.
  std::string_view rest;
};

// Only the first BEGIN marker at the start of a line is tried. If that block is malformed the
// result is nullopt, even when a good block follows.
std::optional<PemBlock> DecodePem(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  std::size_t at = 0;
  while (true) {
    at = text.find(kBegin, at);
    if (at == std::string_view::npos) return std::nullopt;
    if (at == 0 || text[at - 1] == '\n') break;  // a BEGIN line starts a line
    at += kBegin.size();
  }
  const std::size_t type_at = at + kBegin.size();
  const std::size_t line_end = text.find('\n', type_at);
  if (line_end == std::string_view::npos) return std::nullopt;
  std::string_view head = text.substr(type_at, line_end - type_at);
  // Accepts CRLF files; otherwise the carriage return would hide the closing dashes.
  if (!head.empty() && head.back() == '\r') head.remove_suffix(1);
  if (head.size() < kDashes.size() || !head.ends_with(kDashes)) return std::nullopt;
  PemBlock block;
  block.type = std::string(head.substr(0, head.size() - kDashes.size()));
  const std::string end_line = std::string(kEnd) + block.type + std::string(kDashes);
  const std::size_t body_at = line_end + 1;
  // The search starts just after a line break, so the look back at end_at - 1 stays inside the
  // text, even for an empty body.
  std::size_t end_at = text.find(end_line, body_at);
  // The END line must start a line too.
  while (end_at != std::string_view::npos && text[end_at - 1] != '\n') {
    end_at = text.find(end_line, end_at + 1);
  }
  if (end_at == std::string_view::npos) return std::nullopt;
  std::string body;
  for (char c : text.substr(body_at, end_at - body_at)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body.push_back(c);
  }
  if (body.find(':') != std::string::npos) return std::nullopt;  // headers are not part of this format
  auto bytes = convert::DecodeBase64(body, convert::Alphabet::kStd, true);
  if (!bytes) return std::nullopt;
  block.bytes = std::move(*bytes);
  std::size_t after = end_at + end_line.size();
  // The rest of the END line, its line break included.
  while (after < text.size() && (text[after] == ' ' || text[after] == '\t' || text[after] == '\r')) ++after;
  // Takes one line break only. A further blank line, or other text after the END dashes, stays in
  // rest and makes loadECHKey refuse the input.
  if (after < text.size() && text[after] == '\n') ++after;
  block.rest = text.substr(after);
  return block;
}

// Reads a big-endian two-byte length and that many bytes: 00 20 means 32 bytes, so data must hold
// 34 and moves on by 34. On failure data and out are unchanged. A zero length succeeds with empty
// output.
bool ReadPrefixed(std::span<const uint8_t>& data, std::vector<uint8_t>& out) {
  if (data.size() < 2) return false;
  const std::size_t n = static_cast<std::size_t>((data[0] << 8) | data[1]);
  if (data.size() < 2 + n) return false;
  out.assign(data.begin() + 2, data.begin() + 2 + static_cast<long>(n));
  data = data.subspan(2 + n);
  return true;
}

// Writes the length big-endian, so 300 bytes start with 01 2C. The input must not exceed 65535
// bytes, the most that two bytes can express.
void PutPrefixed(std::string& out, std::span<const uint8_t> bytes) {
  out.push_back(static_cast<char>(bytes.size() >> 8));
  out.push_back(static_cast<char>(bytes.size()));
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

EncryptedClientHelloKey::~EncryptedClientHelloKey() {
  // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimized
  // away. A moved-from key has an empty vector and nothing to wipe.
  if (!PrivateKey.empty()) OPENSSL_cleanse(PrivateKey.data(), PrivateKey.size());
}

Result<ECHKeys> UnmarshalECHKeys(std::span<const uint8_t> data) {
  if (data.empty()) return Fail(Error("empty ECH keys", ErrorKind::kInvalidArgument));
  ECHKeys keys;
  // Each pass consumes at least the two length prefixes, four bytes, so the loop ends. A truncated
  // last record fails the whole call, and no partial list is returned.
  while (!data.empty()) {
    EncryptedClientHelloKey key;
    if (!ReadPrefixed(data, key.PrivateKey))
      return Fail(Error("error parsing private key", ErrorKind::kInvalidArgument));
    if (!ReadPrefixed(data, key.Config)) return Fail(Error("error parsing config", ErrorKind::kInvalidArgument));
    keys.push_back(std::move(key));
  }
  return keys;
}

Result<ECHKeys> loadECHKey(std::string_view text) {
  auto block = DecodePem(text);
  // Text before the block is tolerated, but text after it is not.
  if (!block || block->type != kBlockType || !block->rest.empty()) {
    return Fail(Error("invalid ECH keys pem", ErrorKind::kInvalidArgument));
  }
  auto keys = UnmarshalECHKeys(std::span(reinterpret_cast<const uint8_t*>(block->bytes.data()), block->bytes.size()));
  // The wipe comes after parsing, which reads these bytes through a span, and before the error
  // check, so a failed parse is wiped too.
  OPENSSL_cleanse(block->bytes.data(), block->bytes.size());
  if (!keys) return Fail(Errorf("parse ECH keys: {}", keys.error()));
  return keys;
}

std::string MarshalECHKeys(const ECHKeys& keys) {
  std::string raw;
  for (const auto& k : keys) {
    // The private key goes first, matching the read order in UnmarshalECHKeys.
    PutPrefixed(raw, k.PrivateKey);
    PutPrefixed(raw, k.Config);
  }
  const std::string b64 = convert::EncodeBase64(raw, convert::Alphabet::kStd, true);
  OPENSSL_cleanse(raw.data(), raw.size());
  std::string out = "-----BEGIN ECH KEYS-----\n";
  // Wraps at 64 characters: a 100-character string gives lines of 64 and 36.
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END ECH KEYS-----\n";
}

}  // namespace zelk::ech
