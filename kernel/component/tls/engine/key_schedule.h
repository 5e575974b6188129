// The TLS 1.3 key schedule: early, handshake and master secrets, traffic secrets from the
// transcript, record ciphers from traffic secrets, and Finished MACs.
#pragma once

#include <memory>
#include <string_view>

#include "kernel/component/tls/engine/crypto.h"
#include "kernel/component/tls/engine/keyshare.h"

namespace zelk::tls {

class KeySchedule {
 public:
  explicit KeySchedule(const EVP_MD* md);
  // The early secret of a pre-shared key (resumption).
  KeySchedule(const EVP_MD* md, ByteView psk);
  // Mixes in the (EC)DHE secret: early -> handshake secret.
  void SetSharedSecret(ByteView shared);
  // handshake -> master secret.
  void DeriveMaster();
  // Derive-Secret of the current stage's secret.
  SecretBytes Derive(std::string_view label, ByteView transcript_hash) const;
  const EVP_MD* Md() const { return md_; }

 private:
  const EVP_MD* md_;
  SecretBytes secret_;
};

Result<std::unique_ptr<RecordCipher>> TrafficCipher(const SuiteInfo& suite, ByteView secret, bool encrypt);
// The next generation of a traffic secret (KeyUpdate).
SecretBytes NextTrafficSecret(const EVP_MD* md, ByteView secret);
// The binder of a PSK offered under this early secret's schedule over the hash of the hello
// truncated before its binders (RFC 8446 section 4.2.11.2).
Bytes PskBinder(const KeySchedule& early, ByteView truncated_hash);
// verify_data of a Finished message.
Bytes FinishedMac(const EVP_MD* md, ByteView base_secret, ByteView transcript_hash);
// RFC 8446 section 7.5 exporter over an exporter master secret.
SecretBytes ExportKeyingMaterial13(const EVP_MD* md, ByteView exporter_secret, std::string_view label, ByteView context,
                                   size_t length);

}  // namespace zelk::tls
