/*
 * Turns a static key into the keys of each direction and uses them to seal and open control
 * packets. The New functions check lengths and names first, so the constructors can slice the key
 * without bounds checks. Wrap takes a nine-byte header, a packet id, a net time and a body, and
 * returns the wire packet; Unwrap reverses it and hands out the fields only after the tag matches.
 * Both work from the object's keys alone and keep no counters, so fresh packet ids and the replay
 * check are the caller's task.
 */
#include "kernel/transport/openvpn/control_crypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "kernel/transport/openvpn/static_key.h"
#include "kernel/transport/openvpn/wire.h"

namespace zelk::transport::openvpn {
namespace {

// The key is two halves of 128 bytes, one per direction. In each half the cipher key starts at 0
// and the HMAC key at 64.
constexpr size_t kHalf = 128, kHMACPart = 64, kTLSCryptKey = 32, kTLSCryptTag = 32;
constexpr size_t kAuthHeader = kControlHeaderSize + 8;  // header, packet id, net time

// HMAC over the concatenated parts.
Bytes Tag(const EVP_MD* md, const Bytes& key, std::initializer_list<std::span<const uint8_t>> parts) {
  // Part boundaries are not part of the tag, so sender and receiver must pass the same parts in
  // the same order.
  Bytes data;
  for (auto p : parts) data.insert(data.end(), p.begin(), p.end());
  Bytes out(EVP_MAX_MD_SIZE);
  // Stays 0 if HMAC fails, which makes the tag empty; the size checks in both Unwrap methods then
  // refuse the packet.
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

// AES-256-CTR from the counter block; the same both ways.
Bytes Ctr(const Bytes& key, std::span<const uint8_t> iv, std::span<const uint8_t> in) {
  Bytes out(in.size());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  const bool ok = c && EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) == 1 &&
                  EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_EncryptFinal_ex(c, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(c);
  // An empty result reports failure, so callers compare its length with the input or refuse an
  // empty one.
  if (!ok) out.clear();
  return out;
}

// Copies n bytes from offset at without a bounds check; the key length must have been checked
// before.
Bytes Slice(std::span<const uint8_t> key, size_t at, size_t n) {
  return Bytes(key.begin() + long(at), key.begin() + long(at + n));
}

}  // namespace

// Matches the exact upper-case spelling only, so TLSAuth::New normalises the name first; an
// unknown name gives null.
const EVP_MD* DigestByName(std::string_view name) {
  if (name == "MD5") return EVP_md5();
  if (name == "SHA1") return EVP_sha1();
  if (name == "SHA256") return EVP_sha256();
  if (name == "SHA384") return EVP_sha384();
  if (name == "SHA512") return EVP_sha512();
  return nullptr;
}

Result<std::shared_ptr<TLSAuth>> TLSAuth::New(std::span<const uint8_t> key, std::string_view direction,
                                              std::string_view auth) {
  if (key.size() != kStaticKeySize)
    return Failf("invalid tls-auth static key length {}, expected {}", key.size(), kStaticKeySize);
  if (direction != "" && direction != "0" && direction != "1")
    return Failf("invalid tls-auth key-direction \"{}\", expected '0', '1', or ''", direction);
  const std::string name = normalizeAuth(auth);
  const EVP_MD* md = DigestByName(name);
  if (!md) return Failf("tls-auth: {}", Errorf("unsupported openvpn auth \"{}\"", name));
  // The digest size serves as both tag length and HMAC key length: 20 for SHA1, while the 64 of
  // SHA512 use up the rest of the half exactly.
  const size_t t = static_cast<size_t>(EVP_MD_get_size(md));
  // Direction "1" with SHA256 sends with key bytes 192 to 223 and receives with 64 to 95; "0"
  // swaps them. With no direction both indices are 0, so one key serves both ways.
  const size_t send = direction == "1" ? 1 : 0, receive = direction == "0" ? 1 : 0;
  return std::make_shared<TLSAuth>(md, t, Slice(key, send * kHalf + kHMACPart, t),
                                   Slice(key, receive * kHalf + kHMACPart, t));
}

Result<Bytes> TLSAuth::Wrap(std::span<const uint8_t> header, uint32_t packetID, uint32_t netTime,
                            std::span<const uint8_t> plain) {
  if (header.size() != kControlHeaderSize)
    return Failf("invalid tls-auth header length {}, expected {}", header.size(), kControlHeaderSize);
  uint8_t ids[8];
  PutBE32(ids, packetID);
  PutBE32(ids + 4, netTime);
  // The tag covers the ids before the header, although the header goes first on the wire. Unwrap
  // must use this same order.
  const auto tag = Tag(static_cast<const EVP_MD*>(md_), encrypt_hmac_key_, {ids, header, plain});
  Bytes out(header.begin(), header.end());
  out.insert(out.end(), tag.begin(), tag.end());
  out.insert(out.end(), ids, ids + 8);
  out.insert(out.end(), plain.begin(), plain.end());
  return out;
}

Result<ControlCryptor::Unwrapped> TLSAuth::Unwrap(std::span<const uint8_t> p) {
  const size_t t = tag_size_;
  // At least one body byte is required: with a 20-byte tag the shortest packet is 20 + 17 + 1 = 38
  // bytes.
  if (p.size() < t + kAuthHeader + 1) return Fail(Error("tls-auth packet too short"));
  const auto header = p.first(kControlHeaderSize);
  const auto ids = p.subspan(kControlHeaderSize + t, 8);
  const auto body = p.subspan(kAuthHeader + t);
  const auto tag = Tag(static_cast<const EVP_MD*>(md_), decrypt_hmac_key_, {ids, header, body});
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of a forged tag was right.
  if (tag.size() != t || CRYPTO_memcmp(tag.data(), p.data() + kControlHeaderSize, t) != 0)
    return Fail(Error("tls-auth authentication failed"));
  return Unwrapped{Bytes(header.begin(), header.end()), BE32(ids.data()), BE32(ids.data() + 4),
                   Bytes(body.begin(), body.end())};
}

TLSCrypt::TLSCrypt(std::span<const uint8_t> key, bool client) {
  // The two ends must pass opposite values of client, or neither could open the other's packets.
  const size_t send = client ? 1 : 0, receive = client ? 0 : 1;
  encrypt_cipher_key_ = Slice(key, send * kHalf, kTLSCryptKey);
  encrypt_hmac_key_ = Slice(key, send * kHalf + kHMACPart, kTLSCryptKey);
  decrypt_cipher_key_ = Slice(key, receive * kHalf, kTLSCryptKey);
  decrypt_hmac_key_ = Slice(key, receive * kHalf + kHMACPart, kTLSCryptKey);
}

Result<std::shared_ptr<TLSCrypt>> TLSCrypt::New(std::span<const uint8_t> key, bool client) {
  if (key.size() != kStaticKeySize)
    return Failf("invalid tls-crypt static key length {}, expected {}", key.size(), kStaticKeySize);
  // The constructor is protected and out of reach of make_shared, hence the plain new.
  return std::shared_ptr<TLSCrypt>(new TLSCrypt(key, client));
}

Result<Bytes> TLSCrypt::Wrap(std::span<const uint8_t> header, uint32_t packetID, uint32_t netTime,
                             std::span<const uint8_t> plain) {
  if (header.size() != kControlHeaderSize)
    return Failf("invalid tls-crypt header length {}, expected {}", header.size(), kControlHeaderSize);
  Bytes out(header.begin(), header.end());
  out.resize(kAuthHeader);
  PutBE32(out.data() + kControlHeaderSize, packetID);
  PutBE32(out.data() + kControlHeaderSize + 4, netTime);
  // At this point out holds just the 17 clear bytes that the tag covers, so the tag must be
  // computed before anything more is appended.
  const auto tag = Tag(EVP_sha256(), encrypt_hmac_key_, {out, plain});
  out.insert(out.end(), tag.begin(), tag.end());
  // The first 16 tag bytes are the counter block. The receiver reads them from the packet, so no
  // separate IV is sent.
  const auto cipher = Ctr(encrypt_cipher_key_, std::span(tag).first(16), plain);
  if (cipher.size() != plain.size()) return Fail(Error("tls-crypt: cipher failed"));
  out.insert(out.end(), cipher.begin(), cipher.end());
  return out;
}

Result<ControlCryptor::Unwrapped> TLSCrypt::Unwrap(std::span<const uint8_t> p) {
  // The clear part and the tag take 17 + 32 = 49 bytes, and the body needs at least one more.
  if (p.size() <= kAuthHeader + kTLSCryptTag) return Fail(Error("tls-crypt packet too short"));
  const auto authed = p.first(kAuthHeader);
  const auto tag = p.subspan(kAuthHeader, kTLSCryptTag);
  // The tag covers the plain body, so decryption has to come before the check; the result stays
  // local until the tag matches.
  const auto plain = Ctr(decrypt_cipher_key_, tag.first(16), p.subspan(kAuthHeader + kTLSCryptTag));
  const auto want = Tag(EVP_sha256(), decrypt_hmac_key_, {authed, plain});
  // The length check ensured a body, so an empty plain can only mean that the cipher failed.
  if (plain.empty() || want.size() != kTLSCryptTag || CRYPTO_memcmp(want.data(), tag.data(), kTLSCryptTag) != 0)
    return Fail(Error("tls-crypt authentication failed"));
  return Unwrapped{Bytes(p.begin(), p.begin() + long(kControlHeaderSize)), BE32(p.data() + kControlHeaderSize),
                   BE32(p.data() + kControlHeaderSize + 4), plain};
}

Result<std::shared_ptr<TLSCryptV2>> TLSCryptV2::New(std::span<const uint8_t> clientKey,
                                                    std::span<const uint8_t> wrapped) {
  if (clientKey.size() != kStaticKeySize)
    return Failf("invalid tls-crypt-v2 key material length {}, expected {}", clientKey.size(), kStaticKeySize);
  // The wrapped key is kept as opaque bytes; being present is the only condition on it here.
  if (wrapped.empty()) return Fail(Error("missing wrapped tls-crypt-v2 client key"));
  return std::shared_ptr<TLSCryptV2>(new TLSCryptV2(clientKey, Bytes(wrapped.begin(), wrapped.end())));
}

}  // namespace zelk::transport::openvpn
