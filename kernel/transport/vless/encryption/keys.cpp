/*
 * Builds and opens the masked relay block of a hello, and reads the setting text that carries the
 * keys. BuildRelays on the client and OpenRelays on the server walk the same KeyChain in the same
 * order with the same IV, and each secret masks the next key's hash and the start of the next
 * key's section. Both sides thus reach the same last secret, so a change to one walk needs its
 * mirror in the other. The chain is filled by Add and closed by Finish before either runs.
 */
#include "kernel/transport/vless/encryption/keys.h"

#include <cstring>

#include "kernel/common/blake3/blake3.h"
#include "kernel/common/convert/base64.h"
#include "kernel/common/mlkem/mlkem.h"
#include "kernel/common/x25519/x25519.h"
#include "kernel/transport/vless/encryption/aead.h"

namespace zelk::vless::encryption {

namespace {

Error ErrLowOrder() { return Error("crypto/ecdh: bad X25519 remote ECDH input: low order point"); }

std::vector<std::byte> ToBytes(std::span<const uint8_t> s) {
  auto b = std::as_bytes(s);
  return {b.begin(), b.end()};
}

std::span<const uint8_t> AsU8(std::span<const std::byte> s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

size_t MaterialSize(const ChainKey& k) { return k.x25519 ? kX25519Size : kMlkemCiphertextSize; }

}  // namespace

// Counts a hash after every key, and Finish takes the last one off again: ML-KEM then X25519 gives
// 1120 + 64 - 32 = 1152. Finish must run once, after at least one Add, because the unsigned length
// would wrap below 0.
void KeyChain::Add(ChainKey k) {
  auto h = blake3::Hash(k.public_bytes, kHashSize);
  std::memcpy(k.hash.data(), h.data(), kHashSize);
  relays_length += MaterialSize(k) + kHashSize;
  keys.push_back(std::move(k));
}

Result<std::vector<std::byte>> BuildRelays(const KeyChain& chain, uint32_t xor_mode,
                                           std::span<const std::byte, kIVSize> iv, std::span<std::byte> out) {
  CTRPtr prev;
  size_t pos = 0;
  for (size_t j = 0; j < chain.keys.size(); ++j) {
    const ChainKey& k = chain.keys[j];
    std::vector<std::byte> secret;
    std::span<std::byte> m = out.subspan(pos, MaterialSize(k));
    if (k.x25519) {
      // A new key pair for each section and connection, so the secret differs each time although
      // the server's key stays the same.
      auto priv = x25519::GeneratePrivate();
      auto pub = x25519::PublicKey(priv);
      auto shared = x25519::Shared(priv, AsU8(k.public_bytes));
      if (!shared) return Fail(ErrLowOrder());
      std::memcpy(m.data(), pub.data(), kX25519Size);
      secret = ToBytes(*shared);
    } else {
      auto enc = mlkem::Encapsulate(AsU8(k.public_bytes));
      if (!enc) return Fail(enc.error());
      std::memcpy(m.data(), enc->Ciphertext.data(), kMlkemCiphertextSize);
      secret = ToBytes(enc->Secret);
    }
    // The mask is keyed by the server's public key and the IV, both of which the server has, so it
    // can be removed before any secret is known. Modes 1 and 2 act alike here.
    if (xor_mode != 0) NewCTR(k.public_bytes, iv)->XORKeyStream(m);
    // prev has already masked this key's hash, so these 32 bytes take the following stretch of its
    // keystream. OpenRelays has to use the stream in the same order.
    if (prev) prev->XORKeyStream(m.first(kHashSize));
    // The last key has no hash after it, which is why the block is exactly relays_length bytes
    // long.
    if (j + 1 == chain.keys.size()) return secret;
    prev = NewCTR(secret, iv);
    std::span<std::byte> h = out.subspan(pos + m.size(), kHashSize);
    std::memcpy(h.data(), chain.keys[j + 1].hash.data(), kHashSize);
    prev->XORKeyStream(h);
    pos += m.size() + kHashSize;
  }
  return Fail(Error("empty key chain"));
}

Result<std::vector<std::byte>> OpenRelays(const KeyChain& chain, uint32_t xor_mode,
                                          std::span<const std::byte, kIVSize> iv, std::span<std::byte> relays) {
  CTRPtr prev;
  size_t pos = 0;
  for (size_t j = 0; j < chain.keys.size(); ++j) {
    const ChainKey& k = chain.keys[j];
    std::span<std::byte> m = relays.subspan(pos, MaterialSize(k));
    // Both masks are XORs, so their order does not matter, but both must be off before m is read
    // as a key or ciphertext.
    if (prev) prev->XORKeyStream(m.first(kHashSize));
    if (xor_mode != 0) NewCTR(k.public_bytes, iv)->XORKeyStream(m);
    std::vector<std::byte> secret;
    if (k.x25519) {
      // X25519 ignores this bit, so without the check two different encodings would lead to the
      // same secret.
      if ((uint8_t(m[31]) & 0x80) != 0) {
        return Fail(Error("the highest bit of the last byte of the peer-sent X25519 public key is not 0"));
      }
      x25519::Key priv;
      std::memcpy(priv.data(), k.private_bytes.data(), priv.size());
      auto shared = x25519::Shared(priv, AsU8(m));
      if (!shared) return Fail(ErrLowOrder());
      secret = ToBytes(*shared);
    } else {
      // ML-KEM answers an altered ciphertext with a different secret rather than an error, so the
      // damage shows only in the hash check below or when sealed data is opened.
      auto s = mlkem::Decapsulate(AsU8(k.private_bytes), AsU8(m));
      if (!s) return Fail(s.error());
      secret = ToBytes(*s);
    }
    if (j + 1 == chain.keys.size()) return secret;
    prev = NewCTR(secret, iv);
    std::span<std::byte> h = relays.subspan(pos + m.size(), kHashSize);
    prev->XORKeyStream(h);
    // A match shows that both ends derived the same secret and mean the same next key. A mismatch
    // stops the walk before that key is used.
    if (std::memcmp(h.data(), chain.keys[j + 1].hash.data(), kHashSize) != 0) {
      std::string text = "[";
      for (size_t i = 0; i < kHashSize; ++i) text += (i ? " " : "") + std::to_string(uint8_t(h[i]));
      return Failf("unexpected hash32: {}]", text);
    }
    pos += m.size() + kHashSize;
  }
  return Fail(Error("uninitialized"));
}

std::optional<std::vector<std::byte>> DecodeKeyText(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  auto s = convert::DecodeBase64(text, convert::Alphabet::kURL, false);
  if (!s) return std::nullopt;
  auto b = std::as_bytes(std::span(s->data(), s->size()));
  return std::vector<std::byte>(b.begin(), b.end());
}

std::string EncodeKeyText(std::span<const std::byte> bytes) {
  return convert::EncodeBase64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                               convert::Alphabet::kURL, false);
}

// May leave out partly filled when it returns false. Empty segments are kept, so "a..b" splits
// into three.
bool SplitSetting(std::string_view setting, SettingParts& out) {
  std::vector<std::string_view> segs;
  for (std::string_view s = setting;;) {
    size_t i = s.find('.');
    segs.push_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  if (segs.size() < 4 || segs[0] != "mlkem768x25519plus") return false;
  if (segs[1] == "native") {
    out.xor_mode = 0;
  } else if (segs[1] == "xorpub") {
    out.xor_mode = 1;
  } else if (segs[1] == "random") {
    out.xor_mode = 2;
  } else {
    return false;
  }
  // A view into setting, so the caller's text must outlive out.
  out.third = segs[2];
  size_t paddings = 0;
  for (size_t i = 3; i < segs.size(); ++i) {
    // Length decides, since "-" and digits are valid in base64url too. A 32-byte key takes 43
    // characters and "100-111-1111" takes 12; a padding segment of 20 or more would be read as a
    // key.
    if (segs[i].size() >= 20) {
      auto key = DecodeKeyText(segs[i]);
      if (!key) return false;
      out.keys.push_back(std::move(*key));
    } else {
      // Counts segments instead of testing for empty text, so an empty first segment still gets
      // its dot.
      if (paddings++) out.padding += '.';
      out.padding += segs[i];
    }
  }
  return true;
}

}  // namespace zelk::vless::encryption
