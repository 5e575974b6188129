#include "kernel/transport/openvpn/static_key.h"

#include <algorithm>
#include <cctype>

#include "kernel/common/structure/scalar.h"

namespace zelk::transport::openvpn {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kStaticBegin = "-----BEGIN OpenVPN Static key";  // the version word varies
constexpr std::string_view kStaticEnd = "-----END OpenVPN Static key";
constexpr std::string_view kV2Label = "OpenVPN tls-crypt-v2 client key";

}  // namespace

Result<Bytes> DecodeStaticKey(std::string_view text) {
  std::string hex;
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const auto line = Trim(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line.starts_with('#') || line.starts_with(kStaticBegin) || line.starts_with(kStaticEnd))
      continue;
    hex += line;
  }
  if (hex.size() % 2 != 0) return Fail(Error("encoding/hex: odd length hex string"));
  Bytes key;
  key.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      const char bad = hex[hi < 0 ? i : i + 1];
      return Failf("encoding/hex: invalid byte: U+{:04X} '{}'", static_cast<unsigned char>(bad), bad);
    }
    key.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (key.size() != kStaticKeySize) return Failf("invalid static key length {}, expected 256 bytes", key.size());
  return key;
}

Result<TLSCryptV2ClientKey> DecodeTLSCryptV2ClientKey(std::string_view text) {
  const Error invalid("invalid tls-crypt-v2 client PEM");
  const auto begin = text.find("-----BEGIN ");
  if (begin == std::string_view::npos) return Fail(invalid);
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
  if (raw->size() <= kStaticKeySize) return Fail(Error("tls-crypt-v2 client PEM missing wrapped key"));
  TLSCryptV2ClientKey k;
  k.key.assign(raw->begin(), raw->begin() + kStaticKeySize);
  k.wrapped.assign(raw->begin() + kStaticKeySize, raw->end());
  return k;
}

std::string normalizeAuth(std::string_view auth) {
  std::string s(Trim(auth));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  if (s.empty()) return "SHA256";
  if (s == "SHA-1") return "SHA1";
  return s;
}

}  // namespace zelk::transport::openvpn
