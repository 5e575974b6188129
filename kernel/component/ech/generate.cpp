/*
 * Makes an X25519 key pair, puts its public half into one ECHConfig with a random id, and encodes
 * that config twice: as a list for clients and as a bare record stored beside the private key.
 */
#include "kernel/component/ech/generate.h"

#include <openssl/rand.h>

#include "kernel/common/hpke/hpke.h"
#include "kernel/component/ech/echparser/echparser.h"

namespace zelk::ech {

Result<GeneratedECHKeys> GenerateECHKeys(std::string_view publicName) {
  // 255 is the most that the record's 1-byte name length can hold.
  if (publicName.empty() || publicName.size() > 255) {
    return Fail(Error("invalid ECH public name", ErrorKind::kInvalidArgument));
  }
  auto kp = hpke::GenerateKeyPair(hpke::kKemX25519HkdfSha256);
  if (!kp) return Fail(kp.error());
  echparser::ECHConfig c;
  c.Version = echparser::kVersion;
  if (RAND_bytes(&c.ConfigID, 1) != 1) return Fail(Error("ech: no random bytes"));
  c.KemID = hpke::kKemX25519HkdfSha256;
  c.PublicKey = kp->Public;
  c.SymmetricCipherSuite = {{hpke::kKdfHkdfSha256, hpke::kAeadAes128Gcm},
                            {hpke::kKdfHkdfSha256, hpke::kAeadChaCha20Poly1305}};
  c.PublicName.assign(publicName.begin(), publicName.end());
  auto record = echparser::MarshalECHConfig(c);
  if (!record) return Fail(record.error());
  GeneratedECHKeys out;
  auto list = echparser::MarshalECHConfigList(std::span(&c, 1));
  if (!list) return Fail(list.error());
  out.List = std::move(*list);
  ECHKeys keys(1);
  // These are the same record bytes as in List; both sides feed them into the HPKE info, so they
  // must match exactly.
  keys[0].Config = std::move(*record);
  keys[0].PrivateKey = kp->Private;
  out.KeysPEM = MarshalECHKeys(keys);
  return out;
}

}  // namespace zelk::ech
