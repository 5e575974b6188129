// X25519, hybrid post-quantum and passphrase identities, and identity files.
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "kernel/common/hpke/hpke.h"
#include "kernel/common/mlkem/xwing.h"
#include "kernel/component/age/age.h"
#include "kernel/component/age/primitives.h"

namespace zelk::age {
namespace {

using detail::Key32;

// The labels tie a derived key to one kind of stanza. The X25519 one is the HKDF info, the hybrid
// one the HPKE info, and the scrypt one is put in front of the salt. Changing a byte makes
// existing files impossible to open.
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::string_view kHybridLabel = "age-encryption.org/mlkem768x25519";
constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";
// A fixed nonce is enough because each wrapping key is derived from the stanza's own share or salt
// and is meant to seal one file key.
constexpr std::array<uint8_t, 12> kZeroNonce{};

// Bech32 (BIP 173) without the length limit; gives the human-readable part in lower case.
Result<std::pair<std::string, std::string>> Bech32Decode(std::string_view s) {
  // A character's value is its position here: 'q' is 0, 'p' is 1 and 'l' is 31.
  static constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  bool lower = false, upper = false;
  std::string t(s);
  for (char& c : t) {
    if (c < 33 || c > 126) return Fail(Error("invalid character"));
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') {
      upper = true;
      // Everything below works on lower case, so the case mix has to be noted in this loop before
      // it is lost.
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (lower && upper) return Fail(Error("mixed case"));
  // The last '1' is the separator: the human-readable part may contain that digit, but the data
  // alphabet does not.
  const auto sep = t.rfind('1');
  // Asks for at least one character before the separator and six after it. Those six are the
  // checksum, and without them the resize further down would wrap below zero.
  if (sep == std::string::npos || sep < 1 || sep + 7 > t.size()) {
    return Fail(Error("separator '1' at invalid position"));
  }
  const std::string hrp = t.substr(0, sep);
  std::vector<uint8_t> values;
  for (char c : std::string_view(t).substr(sep + 1)) {
    const auto i = kCharset.find(c);
    if (i == std::string_view::npos) return Fail(Error("invalid character data part"));
    values.push_back(static_cast<uint8_t>(i));
  }
  // The remainder of the Bech32 checksum, kept in 30 bits. Each step shifts in a 5-bit value, and
  // every set bit among the five shifted out mixes in its generator constant.
  auto polymod = [](const std::vector<uint8_t>& v) {
    static constexpr uint32_t kGen[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    uint32_t chk = 1;
    for (uint8_t x : v) {
      const uint32_t top = chk >> 25;
      chk = (chk & 0x1ffffff) << 5 ^ x;
      for (int i = 0; i < 5; ++i) {
        if (top >> i & 1) chk ^= kGen[i];
      }
    }
    return chk;
  };
  // The checksum also covers the human-readable part, given as the high bits of each character, a
  // zero, then the low five bits: 'a' (97) adds 3 in front and 1 behind.
  std::vector<uint8_t> check;
  for (char c : hrp) check.push_back(static_cast<uint8_t>(c) >> 5);
  check.push_back(0);
  for (char c : hrp) check.push_back(static_cast<uint8_t>(c) & 31);
  check.insert(check.end(), values.begin(), values.end());
  if (polymod(check) != 1) return Fail(Error("invalid checksum"));
  values.resize(values.size() - 6);
  // 5-bit groups to bytes; leftover bits must be fewer than 5 and zero.
  std::string data;
  // acc is never masked. At most 12 of its low bits are still needed at a time, so what overflows
  // at the top has already been written out.
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t v : values) {
    acc = acc << 5 | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      data.push_back(static_cast<char>(acc >> bits & 0xff));
    }
  }
  // 32 bytes are 256 bits, sent as 52 groups of 5, or 260 bits; the 4 left over must be zero. Five
  // or more left over would mean a needless extra group. Without this check, several texts would
  // decode to the same key.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) return Fail(Error("invalid data padding"));
  return std::pair{hrp, data};
}

// The file key out of an opened stanza body (16 bytes, as the body's size was checked), which
// is wiped.
template <typename Bytes>
FileKey TakeFileKey(Bytes& opened) {
  // Copies 16 bytes without looking at the size, so callers must first have checked that the
  // sealed body was 32 bytes: 16 of key and 16 of tag.
  FileKey fk{};
  std::memcpy(fk.data(), opened.data(), fk.size());
  OPENSSL_cleanse(opened.data(), opened.size());
  return fk;
}

// The 32 secret bytes of a Bech32 secret key with the given human-readable part (lower case).
Result<Key32> DecodeSecretKey(std::string_view text, std::string_view hrp) {
  auto decoded = Bech32Decode(text);
  if (!decoded) return Failf("malformed secret key: {}", decoded.error());
  // The part before the separator does not include the '1', so the expected value ends in a
  // hyphen.
  if (decoded->first != hrp) {
    OPENSSL_cleanse(decoded->second.data(), decoded->second.size());
    return Failf("malformed secret key: unknown type {:?}", decoded->first);
  }
  if (decoded->second.size() != 32) {
    OPENSSL_cleanse(decoded->second.data(), decoded->second.size());
    return Fail(Error("malformed secret key: wrong length"));
  }
  Key32 secret{};
  std::memcpy(secret.data(), decoded->second.data(), 32);
  // The decoded string holds the secret too, so it is wiped on this path as on the two failures
  // above.
  OPENSSL_cleanse(decoded->second.data(), decoded->second.size());
  return secret;
}

// Keeps the public key beside the secret because each stanza's salt needs it; computing it once in
// the constructor avoids repeating that for every stanza.
class X25519Identity final : public Identity {
 public:
  explicit X25519Identity(const Key32& secret) : secret_(secret), ours_(detail::X25519Base(secret)) {}
  ~X25519Identity() override { OPENSSL_cleanse(secret_.data(), secret_.size()); }

  Result<std::optional<FileKey>> Unwrap(const std::vector<Stanza>& stanzas) const override {
    for (const Stanza& s : stanzas) {
      if (s.type != "X25519") continue;
      // Only stanzas of this type are checked for shape, so unknown kinds pass by. A malformed one
      // ends the whole search, even if a later stanza would have opened.
      if (s.args.size() != 1) return Fail(Error("invalid X25519 recipient block"));
      auto share = detail::DecodeRaw(s.args[0]);
      if (!share || share->size() != 32) return Fail(Error("invalid X25519 recipient block"));
      if (s.body.size() != 32) return Fail(Error("invalid X25519 recipient block"));
      Key32 theirs{};
      std::memcpy(theirs.data(), share->data(), 32);
      auto shared = detail::X25519(secret_, theirs);
      if (!shared) return Fail(Error("invalid X25519 recipient"));
      // The sender's share comes first and our public key second. In the other order the wrapping
      // key would differ and every stanza would look like someone else's.
      const std::string salt = *share + std::string(detail::AsText(ours_.data(), ours_.size()));
      Key32 wrap = detail::HKDF(detail::AsText(shared->data(), shared->size()), salt, kX25519Label);
      auto key = detail::Open(wrap, kZeroNonce, s.body);
      // The wiping comes before the result is looked at, so it covers the stanza that opened and
      // the one that did not.
      OPENSSL_cleanse(wrap.data(), wrap.size());
      OPENSSL_cleanse(shared->data(), shared->size());
      // The stanza does not say whose it is; a failed tag is the only sign, so this can't be
      // treated as an error.
      if (!key) continue;  // meant for another recipient
      return std::optional<FileKey>(TakeFileKey(*key));
    }
    return std::optional<FileKey>();
  }

 private:
  Key32 secret_;
  Key32 ours_;
};

// ML-KEM-768 + X25519: the file key sealed with HPKE base mode over X-Wing.
class HybridIdentity final : public Identity {
 public:
  explicit HybridIdentity(const Key32& seed) : key_(mlkem::XWingKey::FromSeed(seed)) {}

  Result<std::optional<FileKey>> Unwrap(const std::vector<Stanza>& stanzas) const override {
    static constexpr hpke::Suite kSuite{hpke::kKemXWing, hpke::kKdfHkdfSha256, hpke::kAeadChaCha20Poly1305};
    const auto info = std::span(reinterpret_cast<const uint8_t*>(kHybridLabel.data()), kHybridLabel.size());
    for (const Stanza& s : stanzas) {
      if (s.type != "mlkem768x25519") continue;
      if (s.args.size() != 1) return Fail(Error("invalid mlkem768x25519 recipient block"));
      auto enc = detail::DecodeRaw(s.args[0]);
      // Checks both sizes before any key work. The body is the 16-byte file key plus a 16-byte
      // tag.
      if (!enc || enc->size() != mlkem::kXWingCiphertextSize || s.body.size() != 32) {
        return Fail(Error("invalid mlkem768x25519 recipient block"));
      }
      auto shared = key_.Decapsulate(std::span(reinterpret_cast<const uint8_t*>(enc->data()), enc->size()));
      if (!shared) return Fail(Error("invalid mlkem768x25519 recipient"));
      // Decapsulation is already done, so the HPKE receiver context is built from its secret. The
      // suite and info must be the ones the sender used, or Open fails.
      auto ctx = hpke::SetupBaseRFromSecret(kSuite, *shared, info);
      OPENSSL_cleanse(shared->data(), shared->size());
      if (!ctx) return Fail(std::move(ctx.error()));
      auto key = ctx->Open({}, std::span(reinterpret_cast<const uint8_t*>(s.body.data()), s.body.size()));
      // A ciphertext made for another ML-KEM key still yields a secret, only a different one, so a
      // foreign stanza is noticed here and not at Decapsulate.
      if (!key) continue;  // meant for another recipient
      return std::optional<FileKey>(TakeFileKey(*key));
    }
    return std::optional<FileKey>();
  }

 private:
  mlkem::XWingKey key_;
};

// Unlike the two key identities, this one reports a body that does not open as an error, because
// the file has no other stanza that could fit.
class ScryptIdentity final : public Identity {
 public:
  ScryptIdentity(std::string passphrase, int max_log2) : passphrase_(std::move(passphrase)), max_log2_(max_log2) {}
  ~ScryptIdentity() override { OPENSSL_cleanse(passphrase_.data(), passphrase_.size()); }

  Result<std::optional<FileKey>> Unwrap(const std::vector<Stanza>& stanzas) const override {
    for (const Stanza& s : stanzas) {
      if (s.type != "scrypt") continue;
      // A passphrase-encrypted file has no other recipients, so nobody else could read it.
      if (stanzas.size() != 1) return Fail(Error("an scrypt recipient must be the only one"));
      if (s.args.size() != 2) return Fail(Error("invalid scrypt recipient block"));
      auto salt = detail::DecodeRaw(s.args[0]);
      if (!salt || salt->size() != 16) return Fail(Error("invalid scrypt recipient block"));
      const std::string& wf = s.args[1];
      int log2 = 0;
      auto [p, ec] = std::from_chars(wf.data(), wf.data() + wf.size(), log2);
      // Accepts one spelling for each number: "18x" stops short of the end, "018" has a leading
      // zero, and "0" and "-5" fail the test for a positive value. A number too big for int sets
      // ec.
      if (wf.empty() || ec != std::errc() || p != wf.data() + wf.size() || (wf.size() > 1 && wf[0] == '0') ||
          log2 <= 0) {
        return Fail(Error("invalid scrypt work factor"));
      }
      // The file picks its own cost, and each step up doubles it, so the limit has to be applied
      // before Scrypt runs. The default of 22 allows up to 2^22 = 4194304.
      if (log2 > max_log2_) {
        return Failf("scrypt work factor too large: {}", log2);
      }
      if (s.body.size() != 32) return Fail(Error("invalid scrypt recipient block"));
      auto wrap = detail::Scrypt(passphrase_, std::string(kScryptLabel) + *salt, log2);
      if (!wrap) return Fail(std::move(wrap.error()));
      auto key = detail::Open(*wrap, kZeroNonce, s.body);
      OPENSSL_cleanse(wrap->data(), wrap->size());
      // Decrypt stops at this error, so identities listed after this one are not tried.
      if (!key) return Fail(Error("incorrect passphrase"));
      FileKey fk{};
      std::memcpy(fk.data(), key->data(), fk.size());
      OPENSSL_cleanse(key->data(), key->size());
      return std::optional<FileKey>(fk);
    }
    return std::optional<FileKey>();
  }

 private:
  std::string passphrase_;
  int max_log2_;
};

}  // namespace

Result<IdentityPtr> ParseX25519Identity(std::string_view text) {
  auto secret = DecodeSecretKey(text, "age-secret-key-");
  if (!secret) return Fail(std::move(secret.error()));
  IdentityPtr id = std::make_shared<X25519Identity>(*secret);
  // The identity holds its own copy of the secret, so this one is no longer needed.
  OPENSSL_cleanse(secret->data(), secret->size());
  return id;
}

Result<IdentityPtr> ParseHybridIdentity(std::string_view text) {
  auto seed = DecodeSecretKey(text, "age-secret-key-pq-");
  if (!seed) return Fail(std::move(seed.error()));
  IdentityPtr id = std::make_shared<HybridIdentity>(*seed);
  OPENSSL_cleanse(seed->data(), seed->size());
  return id;
}

IdentityPtr NewScryptIdentity(std::string passphrase, int max_log2) {
  return std::make_shared<ScryptIdentity>(std::move(passphrase), max_log2);
}

Result<std::vector<IdentityPtr>> ParseIdentities(std::string_view text) {
  std::vector<IdentityPtr> out;
  int n = 0;
  while (!text.empty()) {
    std::string_view line = text;
    if (const auto lf = text.find('\n'); lf != std::string_view::npos) {
      line = text.substr(0, lf);
      text.remove_prefix(lf + 1);
    } else {
      text = {};
    }
    // Counts blank and comment lines as well, so the number in an error is the line's place in the
    // text.
    ++n;
    // Trailing blanks and the CR of a CRLF ending would otherwise reach the Bech32 decoder and be
    // refused as invalid characters.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.starts_with('#')) continue;
    // A line can't match both kinds, since the hybrid prefix has "PQ-" where the other has its
    // "1". Mixed-case prefixes match neither and are reported as an unknown type.
    const bool x25519 = line.starts_with("AGE-SECRET-KEY-1") || line.starts_with("age-secret-key-1");
    const bool hybrid = line.starts_with("AGE-SECRET-KEY-PQ-1") || line.starts_with("age-secret-key-pq-1");
    if (!x25519 && !hybrid) return Failf("error at line {}: unknown identity type", n);
    auto id = x25519 ? ParseX25519Identity(line) : ParseHybridIdentity(line);
    // One bad line fails the whole text, and the identities read before it are dropped.
    if (!id) return Failf("error at line {}: {}", n, id.error());
    out.push_back(std::move(*id));
  }
  if (out.empty()) return Fail(Error("no identities found"));
  return out;
}

}  // namespace zelk::age
