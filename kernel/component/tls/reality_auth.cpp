#include "kernel/component/tls/reality_auth.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <memory>

namespace zelk::tlsclient::reality {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

bool IsHelloWithSessionID(std::span<const uint8_t> m) {
  return m.size() > kSessionIDOffset + kSessionIDSize && m[0] == 1 && m[kSessionIDOffset - 1] == kSessionIDSize;
}

// The message with its session id zeroed: the additional data of the seal.
std::vector<uint8_t> AdditionalData(std::span<const uint8_t> m) {
  std::vector<uint8_t> aad(m.begin(), m.end());
  std::fill_n(aad.begin() + kSessionIDOffset, kSessionIDSize, 0);
  return aad;
}

}  // namespace

Result<AuthKey> DeriveAuthKey(std::span<const uint8_t> secret, Random random) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  if (!kdf) return Failf("hkdf: unavailable");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  char digest[] = "SHA256";
  char info[] = "REALITY";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(random.data()), 20),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, 7), OSSL_PARAM_construct_end()};
  AuthKey key{};
  if (!ctx || EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) != 1) return Failf("hkdf: derivation failed");
  return key;
}

std::array<uint8_t, 16> SessionIDPlaintext(uint64_t unixSeconds, std::span<const uint8_t, 8> shortID) {
  std::array<uint8_t, 16> p{};
  p[0] = kClientVersion[0];
  p[1] = kClientVersion[1];
  p[2] = kClientVersion[2];
  for (int i = 3; i < 8; ++i) p[static_cast<size_t>(i)] = static_cast<uint8_t>(unixSeconds >> (8 * (7 - i)));
  std::copy(shortID.begin(), shortID.end(), p.begin() + 8);
  return p;
}

Result<void> SealSessionID(const AuthKey& key, std::span<uint8_t> m, std::span<const uint8_t, 16> plaintext) {
  if (!IsHelloWithSessionID(m)) return Failf("REALITY: ClientHello without a 32-byte session id");
  const std::vector<uint8_t> aad = AdditionalData(m);
  const uint8_t* nonce = m.data() + 6 + 20;  // random[20:32]
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  uint8_t* out = m.data() + kSessionIDOffset;
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &len, plaintext.data(), 16) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + 16, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out + 16) != 1)
    return Failf("REALITY: sealing the session id failed");
  return {};
}

Result<std::array<uint8_t, 16>> OpenSessionID(const AuthKey& key, std::span<const uint8_t> m) {
  if (!IsHelloWithSessionID(m)) return Failf("REALITY: ClientHello without a 32-byte session id");
  const std::vector<uint8_t> aad = AdditionalData(m);
  const uint8_t* nonce = m.data() + 6 + 20;
  const uint8_t* sealed = m.data() + kSessionIDOffset;
  std::array<uint8_t, 16> plain{};
  std::array<uint8_t, 16> tag{};
  std::copy_n(sealed + 16, 16, tag.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed, 16) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Failf("REALITY: session id does not open");
  }
  return plain;
}

std::vector<uint8_t> CertificateMark(const AuthKey& key, std::span<const uint8_t> publicKey) {
  std::vector<uint8_t> mac(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), publicKey.data(), publicKey.size(), mac.data(), &len);
  mac.resize(len);
  return mac;
}

}  // namespace zelk::tlsclient::reality
