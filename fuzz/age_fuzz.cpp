// The age reader: the input is both read as an age file (binary and armoured) and, as
// plaintext, sealed by a small encoder here to a fixed test key. Checked beyond "no crash":
//  - whatever was sealed decrypts back to the input, armoured or not;
//  - a sealed file with one byte changed (at a place taken from the input) is refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/common/convert/base64.h"
#include "kernel/component/age/age.h"
#include "kernel/component/age/primitives.h"

namespace {

namespace detail = zelk::age::detail;

// A key made for this fuzz target only.
constexpr std::string_view kIdentity = "AGE-SECRET-KEY-1Q90Y6NSZQQ2GDQ54TMSQLDSWR4YQHWKRKMCL8ZDC6NH6XUCNN3GSTT64WS";
// The hybrid identity that the seeds hybrid.age, hybrid_armored and mixed.age were sealed to, so
// that mutations of them reach its stanza's unwrapping.
constexpr std::string_view kHybridIdentity =
    "AGE-SECRET-KEY-PQ-1R46JG646A05S99AHL5ZYY3Y30JZNJ7Y49VSNNCLNPJ60DUAN0VMSRRJXX2";
constexpr detail::Key32 kSecret = {0x01, 0x5e, 0x4d, 0x4e, 0x02, 0x00, 0x14, 0x86, 0x82, 0x95, 0x5e,
                                   0xe0, 0x0f, 0xb6, 0x0e, 0x1d, 0x48, 0x0b, 0xba, 0xc3, 0xb6, 0xf1,
                                   0xf3, 0x89, 0xb8, 0xd4, 0xef, 0xa3, 0x73, 0x13, 0x9c, 0x51};

std::string Seal(std::string_view plain) {
  const std::string file_key(16, '\x2a');
  detail::Key32 eph{};
  for (std::size_t i = 0; i < eph.size(); ++i) eph[i] = static_cast<uint8_t>(i * 13 + 1);
  const detail::Key32 share = detail::X25519Base(eph);
  const detail::Key32 ours = detail::X25519Base(kSecret);
  const detail::Key32 shared = *detail::X25519(eph, ours);
  const std::string salt = std::string(detail::AsText(share.data(), 32)) + std::string(detail::AsText(ours.data(), 32));
  const detail::Key32 wrap = detail::HKDF(detail::AsText(shared.data(), 32), salt, "age-encryption.org/v1/X25519");
  const std::string body = detail::Seal(wrap, {}, file_key);
  std::string header = "age-encryption.org/v1\n-> X25519 " + detail::EncodeRaw(detail::AsText(share.data(), 32)) +
                       "\n" + detail::EncodeRaw(body) + "\n---";
  const detail::Key32 mac = detail::HMACSHA256(detail::HKDF(file_key, "", "header"), header);
  header += " " + detail::EncodeRaw(detail::AsText(mac.data(), 32)) + "\n";
  const std::string nonce(16, '\x07');
  const detail::Key32 key = detail::HKDF(file_key, nonce, "payload");
  std::string out = header + nonce;
  constexpr std::size_t kChunk = 64 * 1024;
  uint64_t counter = 0;
  std::size_t at = 0;
  do {
    const std::size_t take = std::min(kChunk, plain.size() - at);
    std::array<uint8_t, 12> n{};
    for (int i = 0; i < 8; ++i) n[10 - i] = static_cast<uint8_t>(counter >> (8 * i));
    if (at + take == plain.size()) n[11] = 1;
    out += detail::Seal(key, n, plain.substr(at, take));
    at += take;
    ++counter;
  } while (at < plain.size());
  return out;
}

std::string Armor(std::string_view file) {
  const std::string b64 = zelk::convert::EncodeBase64(file, zelk::convert::Alphabet::kStd, true);
  std::string out = "-----BEGIN AGE ENCRYPTED FILE-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END AGE ENCRYPTED FILE-----\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto ids = *zelk::age::ParseIdentities(kIdentity);
  // Passphrases with a small work factor limit, so a fuzzed stanza cannot ask for much work.
  static const std::vector<zelk::age::IdentityPtr> with_passphrase = {
      ids[0], *zelk::age::ParseHybridIdentity(kHybridIdentity), zelk::age::NewScryptIdentity("fuzz", 4)};
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  (void)zelk::age::Decrypt(input, with_passphrase);
  (void)zelk::age::DecryptBytes(input, {std::string(kIdentity), std::string(kHybridIdentity)});

  const std::string sealed = Seal(input);
  auto back = zelk::age::Decrypt(sealed, ids);
  ZELK_FUZZ_CHECK(back.has_value() && *back == input, "a sealed file decrypts back");
  auto armored = zelk::age::DecryptBytes(Armor(sealed), {std::string(kIdentity)});
  ZELK_FUZZ_CHECK(armored.has_value() && *armored == input, "an armoured file decrypts back");
  if (size > 0) {
    std::string damaged = sealed;
    damaged[(data[0] * 131u + size) % damaged.size()] ^= static_cast<char>(1 + data[size - 1] % 255);
    ZELK_FUZZ_CHECK(!zelk::age::Decrypt(damaged, ids).has_value(), "a damaged file is refused");
  }
  return 0;
}
