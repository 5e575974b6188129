/*
 * Derives TLS 1.3 secrets, keys and MACs with HKDF. KeySchedule holds one running secret:
 * SetSharedSecret moves it to the handshake stage, then DeriveMaster to the master stage. Each
 * call overwrites the secret before it, so whatever a stage must yield has to be taken with Derive
 * before the next call. The free functions turn derived secrets into record ciphers, updated
 * secrets, Finished MACs and exported keys.
 */
#include "kernel/common/tls/key_schedule.h"

namespace zelk::tls {

KeySchedule::KeySchedule(const EVP_MD* md) : md_(md), secret_(HkdfExtract(md, {}, {})) {}

void KeySchedule::SetSharedSecret(ByteView shared) {
  // The salt comes from the current secret, which chains this stage to the earlier one.
  SecretBytes derived = Derive("derived", Hash(md_, {}));
  secret_ = HkdfExtract(md_, derived.View(), shared);
}

void KeySchedule::DeriveMaster() {
  SecretBytes derived = Derive("derived", Hash(md_, {}));
  secret_ = HkdfExtract(md_, derived.View(), {});
}

SecretBytes KeySchedule::Derive(std::string_view label, ByteView transcript_hash) const {
  return HkdfExpandLabel(md_, secret_.View(), label, transcript_hash,
                         static_cast<size_t>(EVP_MD_get_size(md_)));
}

Result<std::unique_ptr<RecordCipher>> TrafficCipher(const SuiteInfo& suite, ByteView secret, bool encrypt) {
  const EVP_MD* md = suite.md();
  SecretBytes key = HkdfExpandLabel(md, secret, "key", {}, suite.key_len);
  SecretBytes iv = HkdfExpandLabel(md, secret, "iv", {}, 12);
  return RecordCipher::New(suite, key.View(), iv.View(), encrypt);
}

SecretBytes NextTrafficSecret(const EVP_MD* md, ByteView secret) {
  return HkdfExpandLabel(md, secret, "traffic upd", {}, static_cast<size_t>(EVP_MD_get_size(md)));
}

Bytes FinishedMac(const EVP_MD* md, ByteView base_secret, ByteView transcript_hash) {
  SecretBytes key = HkdfExpandLabel(md, base_secret, "finished", {}, static_cast<size_t>(EVP_MD_get_size(md)));
  return Hmac(md, key.View(), transcript_hash);
}

SecretBytes ExportKeyingMaterial13(const EVP_MD* md, ByteView exporter_secret, std::string_view label,
                                   ByteView context, size_t length) {
  size_t hlen = static_cast<size_t>(EVP_MD_get_size(md));
  // The label enters here at hash length; the hashed context and the requested length enter only
  // in the second expansion.
  SecretBytes derived = HkdfExpandLabel(md, exporter_secret, label, Hash(md, {}), hlen);
  return HkdfExpandLabel(md, derived.View(), "exporter", Hash(md, context), length);
}

}  // namespace zelk::tls
