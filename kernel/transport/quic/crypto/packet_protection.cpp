/*
 * Turns traffic secrets into packet keys and applies them to QUIC packets, in place, in the
 * caller's buffer. KeysFromSecret expands one secret into a payload cipher and a header mask for
 * one direction; DeriveInitialKeys gets its two secrets from a connection ID, and NextGeneration
 * chains the next secret from the current one. Sending encrypts the payload first and masks the
 * header last, because the mask is computed from ciphertext. Receiving runs backwards:
 * RemoveHeaderProtection must recover the packet number before OpenPayload can build the nonce.
 * The cipher contexts are reused and changed by every call, so one key object must not be used by
 * two threads at once.
 */
#include "kernel/transport/quic/crypto/packet_protection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "kernel/component/tls/engine/constants.h"

namespace zelk::quic::crypto {

namespace {

constexpr uint8_t kInitialSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t kInitialSaltV2[] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                      0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};
constexpr uint8_t kRetryKeyV1[] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                   0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr uint8_t kRetryNonceV1[] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
constexpr uint8_t kRetryKeyV2[] = {0x8f, 0xb4, 0xb0, 0x1b, 0x56, 0xac, 0x48, 0xe2,
                                   0x60, 0xfb, 0xcb, 0xce, 0xad, 0x7c, 0xcc, 0x92};
constexpr uint8_t kRetryNonceV2[] = {0xd8, 0x69, 0x69, 0xbc, 0x2d, 0x7c, 0x6d, 0x99, 0x90, 0xef, 0xb0, 0x4a};

// The prefix keeps keys of the two versions apart even for equal secrets: "key" becomes "quicv2
// key" for version 2 and "quic key" for anything else.
std::string Label(uint32_t version, std::string_view what) {
  return std::string(version == wire::kVersion2 ? "quicv2 " : "quic ") + std::string(what);
}

const EVP_CIPHER* AeadCipher(const tls::SuiteInfo& suite) {
  // Tested before the key length, since a ChaCha20 key also has 32 bytes and would otherwise
  // select AES-256.
  if (suite.chacha) return EVP_chacha20_poly1305();
  return suite.key_len == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
}

Error ProtectionFailure(std::string_view what) { return Error("quic: packet protection failed: " + std::string(what)); }

}  // namespace

Result<std::unique_ptr<PacketAead>> PacketAead::New(const tls::SuiteInfo& suite, ByteView key, ByteView iv) {
  // Checked before the copy below, which reads exactly 12 bytes, and before OpenSSL reads the key
  // through a bare pointer.
  if (iv.size() != 12 || key.size() != suite.key_len) return Fail(ProtectionFailure("key or iv size"));
  std::unique_ptr<PacketAead> a(new PacketAead());
  a->cipher_ = AeadCipher(suite);
  a->ctx_ = EVP_CIPHER_CTX_new();
  std::memcpy(a->iv_, iv.data(), 12);
  // Order matters: the IV length can be set only once the context has a cipher, and the key
  // follows. No nonce is given here because each packet brings its own. An early return frees the
  // context through the destructor, which accepts null.
  if (!a->ctx_ || EVP_CipherInit_ex(a->ctx_, a->cipher_, nullptr, nullptr, nullptr, 1) <= 0 ||
      EVP_CIPHER_CTX_ctrl(a->ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) <= 0 ||
      EVP_CipherInit_ex(a->ctx_, nullptr, nullptr, key.data(), nullptr, 1) <= 0) {
    return Fail(ProtectionFailure("cipher setup"));
  }
  return a;
}

PacketAead::~PacketAead() { EVP_CIPHER_CTX_free(ctx_); }

void PacketAead::Nonce(uint64_t pn, uint8_t out[12]) const {
  std::memcpy(out, iv_, 12);
  // XORs the packet number, big-endian, into the last 8 of the 12 bytes. Number 0x0102 changes
  // out[11] by 0x02 and out[10] by 0x01; the first four bytes keep the IV. A packet number must
  // therefore not be used twice with one key, or the nonce repeats.
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
}

bool PacketAead::Seal(uint64_t pn, ByteView header, std::span<uint8_t> payload, uint8_t tag[kAeadTagSize]) {
  uint8_t nonce[12];
  Nonce(pn, nonce);
  int len = 0;
  // The header goes in with a null output, which makes it authenticated but not encrypted. An
  // empty payload is skipped because its pointer may be null too, and OpenSSL would take that call
  // for more header data. The tag can be read only after the final step.
  return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1) > 0 &&
         EVP_CipherUpdate(ctx_, nullptr, &len, header.data(), static_cast<int>(header.size())) > 0 &&
         (payload.empty() ||
          EVP_CipherUpdate(ctx_, payload.data(), &len, payload.data(), static_cast<int>(payload.size())) > 0) &&
         EVP_CipherFinal_ex(ctx_, tag, &len) > 0 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, tag) > 0;
}

bool PacketAead::Open(uint64_t pn, ByteView header, std::span<uint8_t> payload, const uint8_t tag[kAeadTagSize]) {
  uint8_t nonce[12];
  Nonce(pn, nonce);
  uint8_t t[kAeadTagSize];
  // OpenSSL's control call takes a non-const pointer, so it is given a copy of the tag.
  std::memcpy(t, tag, kAeadTagSize);
  int len = 0;
  uint8_t end[16];
  // The expected tag must be set before the final step, which does the comparison. The payload has
  // been overwritten by then, so after false its bytes are unauthenticated and must not be used.
  return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0) > 0 &&
         EVP_CipherUpdate(ctx_, nullptr, &len, header.data(), static_cast<int>(header.size())) > 0 &&
         (payload.empty() ||
          EVP_CipherUpdate(ctx_, payload.data(), &len, payload.data(), static_cast<int>(payload.size())) > 0) &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, t) > 0 &&
         EVP_CipherFinal_ex(ctx_, end, &len) > 0;
}

Result<std::unique_ptr<HeaderProtection>> HeaderProtection::New(const tls::SuiteInfo& suite, ByteView hp_key) {
  if (hp_key.size() != suite.key_len || hp_key.size() > 32) return Fail(ProtectionFailure("header key size"));
  std::unique_ptr<HeaderProtection> h(new HeaderProtection());
  h->chacha_ = suite.chacha;
  h->ctx_ = EVP_CIPHER_CTX_new();
  std::memcpy(h->key_, hp_key.data(), hp_key.size());
  const EVP_CIPHER* c = suite.chacha ? EVP_chacha20() : hp_key.size() == 32 ? EVP_aes_256_ecb() : EVP_aes_128_ecb();
  // AES loads its key once, here. ChaCha20 gets none yet, because Mask sets key and IV together
  // for each sample. Padding is off so that one 16-byte block gives exactly 16 bytes.
  if (!h->ctx_ || EVP_EncryptInit_ex(h->ctx_, c, nullptr, h->chacha_ ? nullptr : h->key_, nullptr) <= 0 ||
      EVP_CIPHER_CTX_set_padding(h->ctx_, 0) <= 0) {
    return Fail(ProtectionFailure("header cipher setup"));
  }
  return h;
}

HeaderProtection::~HeaderProtection() {
  OPENSSL_cleanse(key_, sizeof(key_));
  EVP_CIPHER_CTX_free(ctx_);
}

bool HeaderProtection::Mask(const uint8_t sample[kSampleSize], uint8_t mask[5]) {
  int len = 0;
  if (chacha_) {
    // The sample is the block counter (4 bytes, little-endian) and the nonce, which is the
    // 16-byte IV OpenSSL's ChaCha20 takes (RFC 9001 section 5.4.4).
    static constexpr uint8_t kZeros[5] = {};
    return EVP_EncryptInit_ex(ctx_, nullptr, nullptr, key_, sample) > 0 &&
           EVP_EncryptUpdate(ctx_, mask, &len, kZeros, 5) > 0 && len == 5;
  }
  uint8_t block[16];
  // One block in, one block out, with no final step, so the context keeps its key for the next
  // packet. Five bytes suffice: one for the first header byte and up to four for the packet
  // number.
  if (EVP_EncryptUpdate(ctx_, block, &len, sample, 16) <= 0 || len != 16) return false;
  std::memcpy(mask, block, 5);
  return true;
}

Result<DirectionKeys> KeysFromSecret(const tls::SuiteInfo& suite, uint32_t version, ByteView secret) {
  const EVP_MD* md = suite.md();
  auto key = tls::HkdfExpandLabel(md, secret, Label(version, "key"), {}, suite.key_len);
  auto iv = tls::HkdfExpandLabel(md, secret, Label(version, "iv"), {}, 12);
  auto hp = tls::HkdfExpandLabel(md, secret, Label(version, "hp"), {}, suite.key_len);
  DirectionKeys k;
  // Only a pointer is kept, so the suite must outlive the keys. The secret below is a copy, which
  // NextGeneration needs later.
  k.suite = &suite;
  k.version = version;
  k.secret = SecretBytes(Bytes(secret.begin(), secret.end()));
  auto aead = PacketAead::New(suite, key.View(), iv.View());
  if (!aead) return Fail(aead.error());
  auto h = HeaderProtection::New(suite, hp.View());
  if (!h) return Fail(h.error());
  k.aead = std::move(*aead);
  k.hp = std::move(*h);
  return k;
}

Result<DirectionKeys> NextGeneration(const DirectionKeys& current) {
  const EVP_MD* md = current.suite->md();
  // The new key and IV come from the new secret, not the current one, so repeated calls form a
  // chain. The current keys stay unchanged and usable.
  auto next = tls::HkdfExpandLabel(md, current.secret.View(), Label(current.version, "ku"), {}, current.secret.Size());
  auto key = tls::HkdfExpandLabel(md, next.View(), Label(current.version, "key"), {}, current.suite->key_len);
  auto iv = tls::HkdfExpandLabel(md, next.View(), Label(current.version, "iv"), {}, 12);
  auto aead = PacketAead::New(*current.suite, key.View(), iv.View());
  if (!aead) return Fail(aead.error());
  DirectionKeys k;
  k.suite = current.suite;
  k.version = current.version;
  k.secret = std::move(next);
  k.aead = std::move(*aead);
  k.hp = current.hp;  // header protection keys do not change with a key update
  return k;
}

Result<InitialKeys> DeriveInitialKeys(uint32_t version, ByteView client_dcid) {
  const tls::SuiteInfo* suite = tls::LookupSuite(tls::kAes128GcmSha256);
  // The version must be checked first, since the salt choice below treats everything but version 2
  // as version 1.
  if (!suite || !wire::IsSupportedVersion(version)) return Fail(ProtectionFailure("initial keys for this version"));
  ByteView salt = version == wire::kVersion2 ? ByteView(kInitialSaltV2) : ByteView(kInitialSaltV1);
  const EVP_MD* md = suite->md();
  auto initial = tls::HkdfExtract(md, salt, client_dcid);
  // These two labels carry no version prefix; here the versions differ by salt, and the prefix
  // enters in KeysFromSecret.
  auto client = tls::HkdfExpandLabel(md, initial.View(), "client in", {}, 32);
  auto server = tls::HkdfExpandLabel(md, initial.View(), "server in", {}, 32);
  auto c = KeysFromSecret(*suite, version, client.View());
  if (!c) return Fail(c.error());
  auto s = KeysFromSecret(*suite, version, server.View());
  if (!s) return Fail(s.error());
  return InitialKeys{std::move(*c), std::move(*s)};
}

Result<void> SealPacket(Bytes& out, size_t packet_start, size_t pn_offset, size_t pn_len, uint64_t pn,
                        DirectionKeys& keys) {
  const size_t header_end = pn_offset + pn_len;
  // The mask sample starts 4 bytes after pn_offset, whatever the real number length. With 4 bytes
  // of number and payload, such as 1 and 3, the appended tag completes the sample.
  if (out.size() < header_end || out.size() - pn_offset < 4) return Fail(ProtectionFailure("packet too short"));
  const size_t payload_len = out.size() - header_end;
  // Grown before the pointer is taken, as resizing may move the buffer. Offsets count from the
  // start of out, so packets already ahead of packet_start stay untouched. If a later step fails,
  // the added bytes remain and the caller must cut out back.
  out.resize(out.size() + kAeadTagSize);
  uint8_t* p = out.data();
  ByteView header(p + packet_start, header_end - packet_start);
  if (!keys.aead->Seal(pn, header, {p + header_end, payload_len}, p + header_end + payload_len)) {
    return Fail(ProtectionFailure("seal"));
  }
  uint8_t mask[5];
  if (!keys.hp->Mask(p + pn_offset + 4, mask)) return Fail(ProtectionFailure("header mask"));
  // A long header has four masked low bits, a short one five. The top bit is never masked, so the
  // receiver can tell the two apart before unmasking.
  p[packet_start] ^= mask[0] & ((p[packet_start] & 0x80) ? 0x0f : 0x1f);
  for (size_t i = 0; i < pn_len; ++i) p[pn_offset + i] ^= mask[1 + i];
  return {};
}

Result<HeaderFields> RemoveHeaderProtection(std::span<uint8_t> packet, size_t pn_offset, int64_t largest_pn,
                                            HeaderProtection& hp) {
  // The number's length is still hidden here, so the sample position assumes the longest, 4 bytes.
  if (packet.size() < pn_offset + 4 + kSampleSize) return Fail(ProtectionFailure("packet too short for the sample"));
  uint8_t mask[5];
  if (!hp.Mask(packet.data() + pn_offset + 4, mask)) return Fail(ProtectionFailure("header mask"));
  HeaderFields h;
  const bool long_header = packet[0] & 0x80;
  packet[0] ^= mask[0] & (long_header ? 0x0f : 0x1f);
  h.first = packet[0];
  // Readable only after the first byte is unmasked: low bits 2 mean a 3-byte number, and only
  // those 3 bytes are unmasked below. As the packet is changed in place, a second call would
  // scramble it again.
  h.pn_len = (h.first & 3) + 1;
  uint64_t truncated = 0;
  for (size_t i = 0; i < h.pn_len; ++i) {
    packet[pn_offset + i] ^= mask[1 + i];
    truncated = truncated << 8 | packet[pn_offset + i];
  }
  h.pn = wire::DecodePacketNumber(largest_pn, truncated, h.pn_len);
  h.header_len = pn_offset + h.pn_len;
  return h;
}

// The packet must end with its own tag, so coalesced packets have to be split off beforehand, and
// its header must already be unmasked, since that is what the sender authenticated. The result is
// a view into the packet, not a copy.
Result<std::span<uint8_t>> OpenPayload(std::span<uint8_t> packet, const HeaderFields& h, PacketAead& aead) {
  if (packet.size() < h.header_len + kAeadTagSize) return Fail(ProtectionFailure("packet too short"));
  const size_t body = packet.size() - h.header_len - kAeadTagSize;
  auto payload = packet.subspan(h.header_len, body);
  if (!aead.Open(h.pn, packet.first(h.header_len), payload, packet.data() + h.header_len + body)) {
    return Fail(Error("quic: packet authentication failed"));
  }
  return payload;
}

Result<std::array<uint8_t, kAeadTagSize>> RetryIntegrityTag(uint32_t version, ByteView original_dcid,
                                                            ByteView retry_without_tag) {
  const tls::SuiteInfo* suite = tls::LookupSuite(tls::kAes128GcmSha256);
  const bool v2 = version == wire::kVersion2;
  auto aead = PacketAead::New(*suite, v2 ? ByteView(kRetryKeyV2) : ByteView(kRetryKeyV1),
                              ByteView(v2 ? kRetryNonceV2 : kRetryNonceV1));
  if (!aead) return Fail(aead.error());
  Bytes pseudo;
  pseudo.reserve(1 + original_dcid.size() + retry_without_tag.size());
  // The length byte marks where the connection ID ends. An 8-byte ID and 50 bytes of Retry packet
  // give 59 bytes, all authenticated as header with an empty payload, so the tag is the sole
  // output.
  pseudo.push_back(static_cast<uint8_t>(original_dcid.size()));
  pseudo.insert(pseudo.end(), original_dcid.begin(), original_dcid.end());
  pseudo.insert(pseudo.end(), retry_without_tag.begin(), retry_without_tag.end());
  std::array<uint8_t, kAeadTagSize> tag{};
  // The nonce is the fixed one: packet number 0 leaves it unchanged.
  if (!(*aead)->Seal(0, pseudo, {}, tag.data())) return Fail(ProtectionFailure("retry tag"));
  return tag;
}

bool RetryTagValid(uint32_t version, ByteView original_dcid, ByteView retry_packet) {
  // Keeps the subtraction below from wrapping around. A tag that cannot be computed also counts as
  // invalid.
  if (retry_packet.size() < kAeadTagSize) return false;
  auto tag = RetryIntegrityTag(version, original_dcid, retry_packet.first(retry_packet.size() - kAeadTagSize));
  return tag && tls::SecretEqual(*tag, retry_packet.last(kAeadTagSize));
}

}  // namespace zelk::quic::crypto
