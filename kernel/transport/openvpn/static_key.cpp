/*
 * Turns the text of key files into raw bytes and brings digest names to one spelling. Both
 * decoders strip the armour, join what is left into one string, decode it and check the size
 * before returning, so callers get either a complete key or an error.
 */
#include "kernel/transport/openvpn/static_key.h"

#include <algorithm>
#include <cctype>

#include "kernel/common/structure/scalar.h"
#include "kernel/common/utils/hex.h"
#include "kernel/common/utils/text.h"

namespace zelk::transport::openvpn {
namespace {

constexpr std::string_view kStaticBegin = "-----BEGIN OpenVPN Static key";  // the version word varies
constexpr std::string_view kStaticEnd = "-----END OpenVPN Static key";
constexpr std::string_view kV2Label = "OpenVPN tls-crypt-v2 client key";

}  // namespace

Result<Bytes> DecodeStaticKey(std::string_view text) {
  std::string hex;
  // The last line may lack a newline: find then gives npos, min cuts it to the text's size, and at
  // = size + 1 ends the loop.
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const auto line = utils::TrimSpace(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line.starts_with('#') || line.starts_with(kStaticBegin) || line.starts_with(kStaticEnd))
      continue;
    hex += line;
  }
  auto key = utils::DecodeHex(hex);
  if (!key) return Fail(std::move(key.error()));
  // Checked on the joined result, so line lengths don't matter: 512 hexadecimal digits make the
  // 256 bytes.
  if (key->size() != kStaticKeySize) return Failf("invalid static key length {}, expected 256 bytes", key->size());
  return std::move(*key);
}

Result<TLSCryptV2ClientKey> DecodeTLSCryptV2ClientKey(std::string_view text) {
  const Error invalid("invalid tls-crypt-v2 client PEM");
  const auto begin = text.find("-----BEGIN ");
  if (begin == std::string_view::npos) return Fail(invalid);
  // 11 is the length of "-----BEGIN "; the 5 added to labelEnd below skips the closing dashes.
  const auto labelAt = begin + 11;
  const auto labelEnd = text.find("-----", labelAt);
  if (labelEnd == std::string_view::npos) return Fail(invalid);
  const auto label = text.substr(labelAt, labelEnd - labelAt);
  if (label != kV2Label) return Fail(invalid);
  const std::string endMarker = "-----END " + std::string(label) + "-----";
  const auto bodyAt = labelEnd + 5;
  const auto end = text.find(endMarker, bodyAt);
  if (end == std::string_view::npos) return Fail(invalid);
  std::string b64;
  for (char c : text.substr(bodyAt, end - bodyAt))
    if (!std::isspace(static_cast<unsigned char>(c))) b64 += c;
  auto raw = structure::DecodeBase64(b64);
  if (!raw) return Fail(invalid);
  // Exactly 256 bytes is refused too, as it would leave the wrapped part empty.
  if (raw->size() <= kStaticKeySize) return Fail(Error("tls-crypt-v2 client PEM missing wrapped key"));
  TLSCryptV2ClientKey k;
  k.key.assign(raw->begin(), raw->begin() + kStaticKeySize);
  k.wrapped.assign(raw->begin() + kStaticKeySize, raw->end());
  return k;
}

std::string normalizeAuth(std::string_view auth) {
  std::string s(utils::TrimSpace(auth));
  // Taking unsigned char keeps toupper defined for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  if (s.empty()) return "SHA256";
  if (s == "SHA-1") return "SHA1";
  return s;
}

}  // namespace zelk::transport::openvpn
