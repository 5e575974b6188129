/*
 * Turns a method name and a key or password into a shared Cipher, and implements the wrappers that
 * put such a cipher around a connection. PickCipher brings the name to upper case, maps a common
 * spelling to its table name and looks it up in three fixed tables. AEAD and stream methods then
 * go through Build, which settles the key and calls the factory of the row, while the 2022 methods
 * settle their key in their own Method::New. The wrappers keep no state per connection: they hand
 * the shared method to the constructor of the wrapped connection.
 */
#include "kernel/transport/shadowsocks/core/cipher.h"

#include <map>
#include <string>

#include <openssl/evp.h>

#include "kernel/transport/shadowsocks/core/aead/aead.h"
#include "kernel/transport/shadowsocks/shadow2022/method.h"
#include "kernel/transport/shadowsocks/shadow2022/packet.h"
#include "kernel/transport/shadowsocks/shadow2022/stream.h"
#include "kernel/transport/shadowsocks/shadowaead/packet.h"
#include "kernel/transport/shadowsocks/shadowaead/stream.h"
#include "kernel/transport/shadowsocks/shadowstream/cipher.h"
#include "kernel/transport/shadowsocks/shadowstream/packet.h"
#include "kernel/transport/shadowsocks/shadowstream/stream.h"

namespace zelk::shadowsocks::core {
namespace {

template <class Method>
struct Entry {
  size_t key_size;
  // A plain function pointer, so one factory can serve several rows: AESGCM stands in the 16, 24
  // and 32 byte rows and gets a key that Build has already checked against the row.
  Result<std::shared_ptr<const Method>> (*make)(std::span<const std::byte>);
};

const std::map<std::string, Entry<shadowaead::Cipher>, std::less<>>& AeadTable() {
  using namespace shadowaead;
  // Built on the first call and shared afterwards; a function-local static is initialised once
  // even when threads race to it. Row names must be in upper case, since PickCipher searches after
  // UpperCase.
  static const std::map<std::string, Entry<shadowaead::Cipher>, std::less<>> t = {
      {"AEAD_AES_128_GCM", {16, AESGCM}},
      {"AEAD_AES_192_GCM", {24, AESGCM}},
      {"AEAD_AES_256_GCM", {32, AESGCM}},
      {"AEAD_CHACHA20_POLY1305", {32, Chacha20Poly1305}},
      {"AEAD_XCHACHA20_POLY1305", {32, XChacha20Poly1305}},
      {"AEAD_CHACHA8_POLY1305", {32, Chacha8Poly1305}},
      {"AEAD_XCHACHA8_POLY1305", {32, XChacha8Poly1305}},
      {"AEAD_AES_128_CCM", {16, AESCCM}},
      {"AEAD_AES_192_CCM", {24, AESCCM}},
      {"AEAD_AES_256_CCM", {32, AESCCM}},
      {"RABBIT128-POLY1305", {16, aead::Rabbit128Poly1305}},
      {"AES-128-GCM-SIV", {16, aead::AesGcmSiv}},
      {"AES-256-GCM-SIV", {32, aead::AesGcmSiv}},
      {"AEGIS-128L", {16, aead::Aegis128L}},
      {"AEGIS-256", {32, aead::Aegis256}},
      {"AEZ-384", {48, aead::Aez384}},
      {"DEOXYS-II-256-128", {32, aead::DeoxysII256}},
      {"LEA-128-GCM", {16, aead::LeaGcm}},
      {"LEA-192-GCM", {24, aead::LeaGcm}},
      {"LEA-256-GCM", {32, aead::LeaGcm}},
      {"ASCON128", {16, aead::Ascon128}},
      {"ASCON128A", {16, aead::Ascon128a}},
  };
  return t;
}

const std::map<std::string, Entry<shadowstream::Cipher>, std::less<>>& StreamTable() {
  using namespace shadowstream;
  static const std::map<std::string, Entry<shadowstream::Cipher>, std::less<>> t = {
      {"RC4-MD5", {16, RC4MD5}},      {"AES-128-CTR", {16, AESCTR}}, {"AES-192-CTR", {24, AESCTR}},
      {"AES-256-CTR", {32, AESCTR}},  {"AES-128-CFB", {16, AESCFB}}, {"AES-192-CFB", {24, AESCFB}},
      {"AES-256-CFB", {32, AESCFB}},  {"CHACHA20", {32, ChaCha20}},  {"CHACHA20-IETF", {32, Chacha20IETF}},
      {"XCHACHA20", {32, Xchacha20}},
  };
  return t;
}

struct Entry2022 {
  // The family alone does not name a method: kAesGcm appears with 16 and with 32 byte keys, so
  // both fields go to Method::New.
  shadow2022::Family family;
  size_t key_size;
};

const std::map<std::string, Entry2022, std::less<>>& Table2022() {
  using shadow2022::Family;
  static const std::map<std::string, Entry2022, std::less<>> t = {
      {"2022-BLAKE3-AES-128-GCM", {Family::kAesGcm, 16}},
      {"2022-BLAKE3-AES-256-GCM", {Family::kAesGcm, 32}},
      {"2022-BLAKE3-AES-128-CCM", {Family::kAesCcm, 16}},
      {"2022-BLAKE3-AES-256-CCM", {Family::kAesCcm, 32}},
      {"2022-BLAKE3-CHACHA20-POLY1305", {Family::kChacha20Poly1305, 32}},
      {"2022-BLAKE3-CHACHA8-POLY1305", {Family::kChacha8Poly1305, 32}},
  };
  return t;
}

const std::map<std::string, std::string, std::less<>>& Aliases() {
  // Each target must be a row of AeadTable, because PickCipher follows one alias and does not look
  // the result up here again. "aes-128-gcm" becomes AES-128-GCM, then AEAD_AES_128_GCM, which asks
  // for 16 bytes.
  static const std::map<std::string, std::string, std::less<>> t = {
      {"AES-128-GCM", "AEAD_AES_128_GCM"},
      {"AES-192-GCM", "AEAD_AES_192_GCM"},
      {"AES-256-GCM", "AEAD_AES_256_GCM"},
      {"AES-128-CCM", "AEAD_AES_128_CCM"},
      {"AES-192-CCM", "AEAD_AES_192_CCM"},
      {"AES-256-CCM", "AEAD_AES_256_CCM"},
      {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
      {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
      {"CHACHA8-IETF-POLY1305", "AEAD_CHACHA8_POLY1305"},
      {"XCHACHA8-IETF-POLY1305", "AEAD_XCHACHA8_POLY1305"},
  };
  return t;
}

// Upper-casing as far as it can reach a method name: ASCII letters, and the two non-ASCII
// letters whose upper case is ASCII (dotless i U+0131 and long s U+017F). Other text stays,
// and no name of the tables can match it.
std::string UpperCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Read as unsigned: where char is signed, a byte such as 0xC4 would be negative and never
    // equal the constants below.
    unsigned char c = s[i];
    // The length test comes first, so a lead byte at the very end of the name is copied as it is
    // instead of reading past the view. A matched pair gives one letter, hence the extra step of
    // i.
    if (i + 1 < s.size() && c == 0xC4 && uint8_t(s[i + 1]) == 0xB1) {
      out += 'I';
      ++i;
    } else if (i + 1 < s.size() && c == 0xC5 && uint8_t(s[i + 1]) == 0xBF) {
      out += 'S';
      ++i;
    } else {
      out += (c >= 'a' && c <= 'z') ? char(c - 32) : char(c);
    }
  }
  return out;
}

template <class Method, class Wrapper>
Result<CipherPtr> Build(const Entry<Method>& e, std::span<const std::byte> key, std::string_view password,
                        Error (*key_size_error)(size_t)) {
  // A given key wins over the password. A derived key has the right size by construction, so the
  // check below can fail for a given key alone.
  std::vector<std::byte> k = key.empty() ? Kdf(password, e.key_size) : std::vector<std::byte>(key.begin(), key.end());
  if (k.size() != e.key_size) return Fail(key_size_error(e.key_size));
  auto m = e.make(k);
  if (!m) return Fail(m.error());
  // The key is moved into the wrapper after the factory has read it; moving it earlier would hand
  // the factory an empty vector.
  return std::make_shared<Wrapper>(std::move(*m), std::move(k));
}

}  // namespace

packet::EnhancePacketConnPtr AeadCipher::PacketConn(netio::PacketConnPtr pc) const {
  return shadowaead::NewPacketConn(std::move(pc), method_);
}
netio::ConnPtr AeadCipher::StreamConn(netio::ConnPtr c) const { return shadowaead::NewConn(std::move(c), method_); }

packet::EnhancePacketConnPtr StreamCipher::PacketConn(netio::PacketConnPtr pc) const {
  return shadowstream::NewPacketConn(std::move(pc), method_);
}
netio::ConnPtr StreamCipher::StreamConn(netio::ConnPtr c) const { return shadowstream::NewConn(std::move(c), method_); }
// Defined here and not in the header, which merely forward-declares the method's class.
size_t StreamCipher::IVSize() const { return method_->IVSize(); }

packet::EnhancePacketConnPtr Aead2022Cipher::PacketConn(netio::PacketConnPtr pc) const {
  return shadow2022::NewClientPacketConn(std::move(pc), method_);
}
netio::ConnPtr Aead2022Cipher::StreamConn(netio::ConnPtr c) const {
  return shadow2022::NewClientConn(std::move(c), method_);
}
// The server side is no part of the Cipher interface, so a listener needs the concrete
// Aead2022Cipher to reach it; the AEAD and stream ciphers use one wrapper for both ends.
packet::EnhancePacketConnPtr Aead2022Cipher::ServerPacketConn(netio::PacketConnPtr pc) const {
  return shadow2022::NewServerPacketConn(std::move(pc), method_);
}
netio::ConnPtr Aead2022Cipher::ServerStreamConn(netio::ConnPtr c) const {
  return shadow2022::NewServerConn(std::move(c), method_);
}
std::span<const std::byte> Aead2022Cipher::Key() const { return method_->Key(); }

// Adds the EnhancePacketConn interface that callers expect and applies no cipher.
packet::EnhancePacketConnPtr DummyCipher::PacketConn(netio::PacketConnPtr pc) const {
  return packet::NewEnhancePacketConn(std::move(pc));
}

Result<CipherPtr> PickCipher(std::string_view method, std::span<const std::byte> key, std::string_view password) {
  std::string name = UpperCase(method);
  // Answered before any table, so the key and the password are ignored and no key size applies.
  if (name == "DUMMY") return std::make_shared<DummyCipher>();
  if (auto a = Aliases().find(name); a != Aliases().end()) name = a->second;
  if (auto e = AeadTable().find(name); e != AeadTable().end())
    return Build<shadowaead::Cipher, AeadCipher>(e->second, key, password, shadowaead::KeySizeError);
  if (auto e = Table2022().find(name); e != Table2022().end()) {
    // Build is not used here, because the password of these methods holds encoded keys and must
    // not go through Kdf.
    auto m = shadow2022::Method::New(e->second.family, e->second.key_size, key, password);
    if (!m) return Fail(m.error());
    return std::make_shared<Aead2022Cipher>(std::move(*m));
  }
  if (auto e = StreamTable().find(name); e != StreamTable().end())
    return Build<shadowstream::Cipher, StreamCipher>(e->second, key, password, shadowstream::KeySizeError);
  return Fail(Error("cipher not supported"));
}

// Appends 16-byte MD5 blocks until there are enough, then cuts the last one. For 24 bytes two
// rounds give 32 and 8 are dropped; for 48 bytes three rounds fit exactly. A shorter key is
// therefore a prefix of a longer one from the same password.
std::vector<std::byte> Kdf(std::string_view password, size_t key_len) {
  std::vector<std::byte> out;
  unsigned char prev[EVP_MAX_MD_SIZE];
  unsigned int prev_len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  while (out.size() < key_len) {
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    // In the first round prev_len is 0, so nothing of the uninitialised buffer is hashed and the
    // block is MD5 of the password alone.
    EVP_DigestUpdate(ctx, prev, prev_len);
    EVP_DigestUpdate(ctx, password.data(), password.size());
    EVP_DigestFinal_ex(ctx, prev, &prev_len);
    auto* p = reinterpret_cast<const std::byte*>(prev);
    out.insert(out.end(), p, p + prev_len);
  }
  EVP_MD_CTX_free(ctx);
  out.resize(key_len);
  return out;
}

}  // namespace zelk::shadowsocks::core
