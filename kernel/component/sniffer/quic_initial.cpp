/*
 * Derives the keys of a client's QUIC Initial packets and opens such packets with OpenSSL. A
 * caller looks up the version row, derives the labels from it and the destination connection ID,
 * and hands them to OpenInitial with the largest packet number seen so far. OpenInitial removes
 * header protection, restores the full packet number, and then decrypts and authenticates. Nothing
 * is kept between calls, so the caller must track keys and packet numbers.
 */
#include "kernel/component/sniffer/quic_initial.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "kernel/component/sniffer/errors.h"

namespace zelk::sniffer {

namespace {

// Rows are filled by position: version, Initial type, Retry type, salt, label prefix. Type codes
// differ between rows (0 is Initial in the first and Retry in the second), so a packet type means
// nothing without its row.
constexpr QuicVersion kVersions[] = {
    {0x00000001,
     0,
     3,
     {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a},
     "quic"},
    {0x6b3343cf,
     1,
     0,
     {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
      0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9},
     "quicv2"},
    {0xff00001d,
     0,
     3,
     {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
      0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99},
     "quic"},
};

struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

// HKDF with SHA-256 in one of its two halves.
bool Hkdf(int mode, std::span<const uint8_t> salt, std::span<const uint8_t> keyMaterial, std::span<const uint8_t> info,
          std::span<uint8_t> out) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  // OpenSSL takes len as the room available and sets it to the bytes written; the last test
  // demands that out was filled completely.
  size_t len = out.size();
  return ctx && EVP_PKEY_derive_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_hkdf_mode(ctx.get(), mode) > 0 &&
         EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) > 0 &&
         (salt.empty() || EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) > 0) &&
         EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), keyMaterial.data(), static_cast<int>(keyMaterial.size())) > 0 &&
         (info.empty() || EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) > 0) &&
         EVP_PKEY_derive(ctx.get(), out.data(), &len) > 0 && len == out.size();
}

// HKDF-Expand-Label of TLS 1.3 (RFC 8446 section 7.1) with an empty context.
bool ExpandLabel(std::span<const uint8_t> secret, std::string_view label, std::span<uint8_t> out) {
  std::string full = "tls13 ";
  full += label;
  // Layout: two bytes of output length, one of label length, the label, and a zero for the empty
  // context. For "quic key" and a 16-byte key, the full label "tls13 quic key" has 14 characters,
  // so info is 00 10 0e, the label and 00, 18 bytes in all.
  uint8_t info[2 + 1 + 255 + 1];
  info[0] = static_cast<uint8_t>(out.size() >> 8);
  info[1] = static_cast<uint8_t>(out.size());
  info[2] = static_cast<uint8_t>(full.size());
  std::memcpy(info + 3, full.data(), full.size());
  info[3 + full.size()] = 0;
  return Hkdf(EVP_PKEY_HKDEF_MODE_EXPAND_ONLY, {}, secret, std::span(info, 4 + full.size()), out);
}

}  // namespace

// The pointer leads into a constant table and stays valid, so callers may keep it. An unknown
// version gives null.
const QuicVersion* FindQuicVersion(uint32_t version) {
  for (const auto& v : kVersions) {
    if (v.ver == version) return &v;
  }
  return nullptr;
}

std::optional<QuicLabels> DeriveClientInitial(const QuicVersion& version, std::span<const std::byte> destConnID) {
  std::array<uint8_t, 32> initial{}, client{};
  auto id = std::span(reinterpret_cast<const uint8_t*>(destConnID.data()), destConnID.size());
  // The salt and connection ID give the initial secret, that gives the client's secret, and this
  // in turn gives the three labels. The size of each output array sets how many bytes are
  // expanded. If one step fails, no labels are returned.
  if (!Hkdf(EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY, version.initialSalt, id, {}, initial)) return std::nullopt;
  if (!ExpandLabel(initial, "client in", client)) return std::nullopt;
  QuicLabels labels{};
  std::string prefix(version.labelPrefix);
  if (!ExpandLabel(client, prefix + " hp", labels.hp) || !ExpandLabel(client, prefix + " key", labels.key) ||
      !ExpandLabel(client, prefix + " iv", labels.iv)) {
    return std::nullopt;
  }
  return labels;
}

// Picks the number nearest to the expected one whose low bytes match. With largest 254 and a
// one-byte 2, 255 is expected and the candidate is 2; that is at most 255 - 128, so the result is
// 2 + 256 = 258. With largest 255 and 0xff, the candidate 511 exceeds 256 + 128 and becomes 255.
int64_t DecodePacketNumber(int64_t largest, uint64_t truncated, size_t pnLength) {
  const int64_t expected = largest + 1;
  const int64_t win = int64_t{1} << (pnLength * 8);
  const int64_t hwin = win / 2;
  const int64_t mask = win - 1;
  const int64_t candidate = (expected & ~mask) | static_cast<int64_t>(truncated);
  // The extra conditions keep the result below 2^62 here and from going negative in the next step.
  if (candidate <= expected - hwin && candidate < (int64_t{1} << 62) - win) return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

Result<OpenedPacket> OpenInitial(const QuicLabels& labels, int64_t largestPacketNumber,
                                 std::span<const std::byte> packet, size_t pnOffset, std::span<std::byte> scratch) {
  // Twenty bytes are four for the longest packet number plus the 16-byte sample. The result points
  // into scratch, which must outlive it; packet itself is not changed.
  if (packet.size() < pnOffset + 20 || scratch.size() < packet.size()) return Fail(ErrNotQUIC());
  auto* in = reinterpret_cast<const uint8_t*>(packet.data());
  auto* out = reinterpret_cast<uint8_t*>(scratch.data());

  // Header protection: mask = AES-ECB(hp, sample), the sample 4 bytes past the packet number.
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  uint8_t mask[32];
  int n = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, labels.hp.data(), nullptr) <= 0 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) <= 0 ||
      EVP_EncryptUpdate(ctx.get(), mask, &n, in + pnOffset + 4, 16) <= 0 || n != 16) {
    return Fail(ErrQUICDecryption());
  }
  // The length of the packet number is still masked, so four bytes are copied, its maximum. Any of
  // them beyond the real number are overwritten by the plaintext.
  std::memcpy(out, in, pnOffset + 4);
  out[0] ^= mask[0] & 0x0f;
  const size_t pnLength = (out[0] & 3) + 1;
  if (packet.size() < pnOffset + pnLength) return Fail(ErrNotQUIC());
  uint64_t truncated = 0;
  for (size_t i = 0; i < pnLength; ++i) {
    out[pnOffset + i] ^= mask[1 + i];
    truncated = truncated << 8 | out[pnOffset + i];
  }
  const int64_t pn = DecodePacketNumber(largestPacketNumber, truncated, pnLength);

  // The packet number is XORed as eight big-endian bytes onto the end of the IV, so number 2
  // changes only the last byte.
  std::array<uint8_t, 12> nonce = labels.iv;
  for (size_t i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(static_cast<uint64_t>(pn) >> (56 - 8 * i));

  const size_t headerLen = pnOffset + pnLength;
  const size_t sealedLen = packet.size() - headerLen;  // at least 16: the sample lies inside
  // The last 16 bytes are the tag. For 1200 bytes, pnOffset 18 and a two-byte number, the header
  // is 20, the sealed part 1180 and the ciphertext 1164.
  const size_t ctLen = sealedLen - 16;
  uint8_t tag[16];
  std::memcpy(tag, in + headerLen + ctLen, 16);
  int len = 0, final = 0;
  // The context is reset because it was set up for ECB above. The update without an output buffer
  // authenticates the header, taken from out because the tag covers its unmasked form. The tag
  // must be set before the final call, which verifies it; on a mismatch no plaintext is returned.
  if (EVP_CIPHER_CTX_reset(ctx.get()) <= 0 ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) <= 0 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, labels.key.data(), nonce.data()) <= 0 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, out, static_cast<int>(headerLen)) <= 0 ||
      EVP_DecryptUpdate(ctx.get(), out + headerLen, &len, in + headerLen, static_cast<int>(ctLen)) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) <= 0 ||
      EVP_DecryptFinal_ex(ctx.get(), out + headerLen + len, &final) <= 0) {
    return Fail(ErrQUICDecryption());
  }
  return OpenedPacket{std::span<const std::byte>(scratch.data() + headerLen, ctLen), pn};
}

}  // namespace zelk::sniffer
