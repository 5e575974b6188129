/*
 * Runs the TLS 1.3 chain of secrets over the HKDF helpers. A KeySchedule starts at the early
 * secret, from a PSK or zeros, and holds just one stage at a time: SetSharedSecret and then
 * DeriveMaster overwrite it. Secrets of a stage must therefore be derived before moving on. The
 * free functions turn such secrets into a record cipher, a Finished MAC, a binder, the next
 * traffic secret or exported keying material.
 */
#include "kernel/component/tls/engine/key_schedule.h"

namespace zelk::tls {

KeySchedule::KeySchedule(const EVP_MD* md) : md_(md), secret_(HkdfExtract(md, {}, {})) {}

KeySchedule::KeySchedule(const EVP_MD* md, ByteView psk) : md_(md), secret_(HkdfExtract(md, {}, psk)) {}

Bytes PskBinder(const KeySchedule& early, ByteView truncated_hash) {
  SecretBytes binder_key = early.Derive("res binder", Hash(early.Md(), {}));
  return FinishedMac(early.Md(), binder_key.View(), truncated_hash);
}

void KeySchedule::SetSharedSecret(ByteView shared) {
  // The old stage enters as the salt, expanded with the hash of an empty input; the shared secret
  // is the key material.
  SecretBytes derived = Derive("derived", Hash(md_, {}));
  secret_ = HkdfExtract(md_, derived.View(), shared);
}

void KeySchedule::DeriveMaster() {
  SecretBytes derived = Derive("derived", Hash(md_, {}));
  secret_ = HkdfExtract(md_, derived.View(), {});
}

SecretBytes KeySchedule::Derive(std::string_view label, ByteView transcript_hash) const {
  return HkdfExpandLabel(md_, secret_.View(), label, transcript_hash, static_cast<size_t>(EVP_MD_get_size(md_)));
}

Result<std::unique_ptr<RecordCipher>> TrafficCipher(const SuiteInfo& suite, ByteView secret, bool encrypt) {
  const EVP_MD* md = suite.md();
  SecretBytes key = HkdfExpandLabel(md, secret, "key", {}, suite.key_len);
  // RecordCipher::New takes 12 bytes for TLS 1.3 but 4 for TLS 1.2 GCM, so those older suites are
  // refused here.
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

SecretBytes ExportKeyingMaterial13(const EVP_MD* md, ByteView exporter_secret, std::string_view label, ByteView context,
                                   size_t length) {
  size_t hlen = static_cast<size_t>(EVP_MD_get_size(md));
  SecretBytes derived = HkdfExpandLabel(md, exporter_secret, label, Hash(md, {}), hlen);
  return HkdfExpandLabel(md, derived.View(), "exporter", Hash(md, context), length);
}

}  // namespace zelk::tls
