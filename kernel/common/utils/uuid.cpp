/*
 * Parses, prints and makes 16-byte UUIDs. Parsing strips one wrapper, reduces the text to 32
 * digits and decodes them in pairs. Both generators fill 16 bytes, one from random bytes and the
 * other from a SHA-1 digest, then stamp version and variant over them. Mapping free text tries the
 * parser first and hashes whatever it rejects, so equal texts give equal UUIDs.
 */
#include "kernel/common/utils/uuid.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "kernel/common/utils/random.h"

namespace zelk::utils {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills out from 32 hexadecimal digits, skipping the dashes of the 36-character form.
bool DecodeHex(std::string_view hex, std::array<uint8_t, UUID::kSize>& out) {
  if (hex.size() != 32) return false;
  for (size_t i = 0; i < UUID::kSize; ++i) {
    const int hi = HexValue(hex[2 * i]);
    const int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The digits '6' and 'b' give 6 << 4 | 11 = 0x6b.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

void SetVersion(std::array<uint8_t, UUID::kSize>& b, uint8_t version) {
  // Only the high half of byte 6 is replaced: for version 5, 0xF3 becomes 0x53.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | (version << 4));
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

}  // namespace

Result<UUID> UUID::FromString(std::string_view text) {
  std::string_view s = text;
  // The size test guards front() and back(), which are undefined on an empty view. Only one
  // wrapper comes off, so "{urn:uuid:...}" fails on its length.
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
  } else if (s.size() > 9 && (s.substr(0, 9) == "urn:uuid:")) {
    s = s.substr(9);
  }
  std::string hex;
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
      return Fail(Error("invalid UUID format"));
    }
    hex.reserve(32);
    for (size_t i = 0; i < s.size(); ++i) {
      // A dash anywhere else is copied too, and DecodeHex then rejects it as a non-digit.
      if (i != 8 && i != 13 && i != 18 && i != 23) hex += s[i];
    }
  } else if (s.size() == 32) {
    hex.assign(s);
  } else {
    return Failf("invalid UUID length: {}", text.size());
  }
  std::array<uint8_t, kSize> bytes{};
  if (!DecodeHex(hex, bytes)) return Fail(Error("invalid UUID format"));
  return UUID(bytes);
}

std::string UUID::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < kSize; ++i) {
    // Two digits per byte put the dashes after digits 8, 12, 16 and 20.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes_[i] >> 4];
    out += kDigits[bytes_[i] & 0x0F];
  }
  return out;
}

UUID NewUUIDV4() {
  std::array<uint8_t, UUID::kSize> b{};
  TakeIdBytes(b);
  SetVersion(b, 4);
  return UUID(b);
}

UUID NewUUIDV5(const UUID& ns, std::string_view name) {
  std::array<uint8_t, 20> digest{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, ns.Bytes().data(), ns.Bytes().size()) == 1 &&
                  EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest.data(), &len) == 1 && len == digest.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    // SHA-1 is part of the default provider; a failure here means a broken crypto library.
    std::fputs("uuid: SHA-1 unavailable\n", stderr);
    std::abort();
  }
  std::array<uint8_t, UUID::kSize> b{};
  // The last 4 of the 20 digest bytes are dropped.
  std::copy(digest.begin(), digest.begin() + UUID::kSize, b.begin());
  SetVersion(b, 5);
  return UUID(b);
}

UUID UUIDMap(std::string_view text) {
  if (auto u = UUID::FromString(text)) return *u;
  return NewUUIDV5(UUID(), text);
}

}  // namespace zelk::utils
