/*
 * Issues and checks the tokens that authorise a tunnel request. New hashes a label and the trimmed
 * key text into a 32-byte key. Token packs the issue time and the tag from Sign into 24 bytes and
 * encodes them; Verify unpacks them, checks the time against the allowed skew and calls Sign again
 * with the time found in the token. Both ends must therefore pass the same mode, method and path,
 * and nothing is remembered between calls.
 */
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_auth.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "kernel/common/convert/base64.h"
#include "kernel/common/utils/text.h"
#include "kernel/transport/sudoku/obfs/sudoku/labels.h"
#include "kernel/transport/sudoku/obfs/sudoku/text.h"

namespace zelk::sudoku::httpmask {
namespace {

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Big-endian, filled from the last byte backwards: 0x0102 leaves 1 in p[6], 2 in p[7] and zeros
// before them.
void PutBE64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) { return LowerASCII(a) == LowerASCII(b); }

}  // namespace

std::optional<TunnelAuth> TunnelAuth::New(std::string_view key, std::chrono::seconds skew) {
  const std::string_view k = utils::TrimSpace(key);
  if (k.empty()) return std::nullopt;
  TunnelAuth a;
  // The label goes in front of the key text, so the HMAC key differs from a plain hash of the same
  // text.
  std::string in(kTunnelTokenLabel);
  in.append(k);
  SHA256(reinterpret_cast<const uint8_t*>(in.data()), in.size(), a.key_.data());
  a.skew_ = skew.count() > 0 ? skew.count() : 60;
  return a;
}

std::array<uint8_t, 16> TunnelAuth::Sign(std::string_view mode, std::string_view method, std::string_view path,
                                         int64_t issued) const {
  // Method and path are normalised here, so " get " and "GET" give the same tag and a blank method
  // counts as GET. The mode is signed exactly as given.
  std::string m = std::string(utils::TrimSpace(method));
  for (char& c : m) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (m.empty()) m = "GET";
  std::string in;
  // The zero byte after each field keeps the boundaries distinct: "ab" then "c" does not sign like
  // "a" then "bc".
  in.append(mode).push_back('\0');
  in.append(m).push_back('\0');
  in.append(utils::TrimSpace(path)).push_back('\0');
  uint8_t ts[8];
  PutBE64(ts, uint64_t(issued));
  in.append(reinterpret_cast<const char*>(ts), 8);
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), key_.data(), int(key_.size()), reinterpret_cast<const uint8_t*>(in.data()), in.size(), mac, &len);
  std::array<uint8_t, 16> tag;
  // SHA-256 yields 32 bytes, of which only the first 16 travel in the token.
  std::copy_n(mac, 16, tag.begin());
  return tag;
}

std::string TunnelAuth::Token(std::string_view mode, std::string_view method, std::string_view path,
                              std::chrono::system_clock::time_point now) const {
  const int64_t issued = UnixSeconds(now);
  // Eight bytes of time and sixteen of tag; 24 bytes encode to exactly 32 characters.
  uint8_t raw[24];
  PutBE64(raw, uint64_t(issued));
  const auto tag = Sign(mode, method, path, issued);
  std::copy(tag.begin(), tag.end(), raw + 8);
  return convert::EncodeBase64(std::string_view(reinterpret_cast<const char*>(raw), 24), convert::Alphabet::kURL,
                               false);
}

bool TunnelAuth::Verify(std::string_view value, std::string_view mode, std::string_view method, std::string_view path,
                        std::chrono::system_clock::time_point now) const {
  std::string_view v = utils::TrimSpace(value);
  if (v.empty()) return false;
  // The scheme word is optional and matched in any case. A lone "bearer" is too short to be
  // stripped and is then rejected as a token.
  if (v.size() > 7 && EqualFoldASCII(v.substr(0, 7), "bearer ")) v = utils::TrimSpace(v.substr(7));
  if (v.empty()) return false;
  auto raw = convert::DecodeBase64(v, convert::Alphabet::kURL, false);
  // The exact length must be established before the time and the tag are read at fixed offsets
  // below.
  if (!raw || raw->size() != 24) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(raw->data());
  uint64_t issued = 0;
  for (int i = 0; i < 8; ++i) issued = issued << 8 | p[i];
  const int64_t d = UnixSeconds(now) - int64_t(issued);
  // The window is inclusive and runs both ways, for clocks that are ahead or behind: with a skew
  // of 60, a difference of 60 passes and 61 fails.
  if (d > skew_ || d < -skew_) return false;
  const auto tag = Sign(mode, method, path, int64_t(issued));
  // The comparison takes the same time wherever the first difference lies, so timing does not
  // reveal how much of a tag matched.
  return CRYPTO_memcmp(tag.data(), p + 8, 16) == 0;
}

bool VerifyTunnelToken(const std::optional<TunnelAuth>& auth, std::string_view value, std::string_view mode,
                       std::string_view method, std::string_view path, std::chrono::system_clock::time_point now) {
  return !auth || auth->Verify(value, mode, method, path, now);
}

}  // namespace zelk::sudoku::httpmask
