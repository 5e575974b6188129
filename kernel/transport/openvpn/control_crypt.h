// The protections of control packets by a static key shared with the server: tls-auth (an
// HMAC tag, the body in clear), tls-crypt (HMAC-SHA256 and AES-256-CTR over the body) and
// tls-crypt-v2 (tls-crypt under a per-client key whose server-wrapped copy the client sends
// with its first reset). Immutable once built; Wrap and Unwrap may run at once.
#pragma once

#include <memory>
#include <string_view>

#include "kernel/transport/openvpn/packet.h"

namespace zelk::transport::openvpn {

class TLSAuth final : public ControlCryptor {
 public:
  // keyDirection "", "0" or "1"; auth a digest name (normalised). Errors: "invalid tls-auth
  // static key length %d, expected %d", "invalid tls-auth key-direction %q, expected '0',
  // '1', or ''", "tls-auth: unsupported openvpn auth %q".
  static Result<std::shared_ptr<TLSAuth>> New(std::span<const uint8_t> staticKey, std::string_view keyDirection,
                                              std::string_view auth);
  size_t TagSize() const { return tag_size_; }
  Result<Bytes> Wrap(std::span<const uint8_t> header, uint32_t packetID, uint32_t netTime,
                     std::span<const uint8_t> plain) override;
  Result<Unwrapped> Unwrap(std::span<const uint8_t> packet) override;

  TLSAuth(const void* md, size_t tagSize, Bytes encrypt, Bytes decrypt)
      : md_(md), tag_size_(tagSize), encrypt_hmac_key_(std::move(encrypt)), decrypt_hmac_key_(std::move(decrypt)) {}

 private:
  const void* md_;  // the digest (an OpenSSL EVP_MD)
  size_t tag_size_;
  Bytes encrypt_hmac_key_, decrypt_hmac_key_;
};

class TLSCrypt : public ControlCryptor {
 public:
  // "invalid tls-crypt static key length %d, expected %d". The client sends with the key's
  // second half and receives with its first.
  static Result<std::shared_ptr<TLSCrypt>> New(std::span<const uint8_t> staticKey, bool client);
  Result<Bytes> Wrap(std::span<const uint8_t> header, uint32_t packetID, uint32_t netTime,
                     std::span<const uint8_t> plain) override;
  Result<Unwrapped> Unwrap(std::span<const uint8_t> packet) override;

 protected:
  TLSCrypt(std::span<const uint8_t> key, bool client);

 private:
  Bytes encrypt_cipher_key_, encrypt_hmac_key_, decrypt_cipher_key_, decrypt_hmac_key_;
};

class TLSCryptV2 final : public TLSCrypt {
 public:
  // "invalid tls-crypt-v2 key material length %d, expected %d", "missing wrapped tls-crypt-v2
  // client key".
  static Result<std::shared_ptr<TLSCryptV2>> New(std::span<const uint8_t> clientKey, std::span<const uint8_t> wrapped);
  // What follows the client's first reset (message id 0), unchanged.
  Bytes WrappedClientKey() const { return wrapped_client_key_; }

 private:
  TLSCryptV2(std::span<const uint8_t> key, Bytes wrapped)
      : TLSCrypt(key, true), wrapped_client_key_(std::move(wrapped)) {}
  Bytes wrapped_client_key_;
};

}  // namespace zelk::transport::openvpn
