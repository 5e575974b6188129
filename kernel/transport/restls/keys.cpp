/*
 * Proves knowledge of a shared password inside a ClientHello and turns the same password into
 * record keys. SealClientHello and ClientHelloProven both find the tag through ProofTagAt and
 * compute it through HelloTag, so they agree only while the hello bytes stay unchanged between
 * them. With both hello randoms and the cipher suite known, DeriveTrafficKeys makes a key and IV
 * for each direction, and NewRecordCipher picks one pair to build a cipher.
 */
#include "kernel/transport/restls/keys.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "kernel/common/utils/random.h"
#include "kernel/component/tls/engine/messages.h"
#include "kernel/transport/shadowtls/hmac.h"

namespace zelk::restls {
namespace {

constexpr std::string_view kHelloLabel = "restls hello";
// 32 - 16 = 16 bytes, so only the first 16 bytes of the HMAC travel in the hello.
constexpr size_t kProofLen = kSessionIDLen - kProofNonceLen;
// type, 24-bit length and legacy version come before a hello's random.
constexpr size_t kRandomAt = 6;

// The tag of a hello message whose tag bytes (at `tagAt`) read as zero.
std::array<uint8_t, shadowtls::Hmac::kSize> HelloTag(std::span<const uint8_t> message, size_t tagAt,
                                                     std::string_view password) {
  static constexpr std::array<uint8_t, kProofLen> kZero{};
  shadowtls::Hmac h(password);
  h.Write(std::as_bytes(std::span(kHelloLabel)));
  h.Write(message.first(tagAt));
  // The tag cannot cover itself: the sealer hashes before it exists and the checker after it was
  // written, so both feed zeros in its place.
  h.Write(kZero);
  h.Write(message.subspan(tagAt + kProofLen));
  return h.Sum();
}

// Where the proof tag of a hello message lies, if it has a full session ID.
std::optional<size_t> ProofTagAt(std::span<const uint8_t> message) {
  auto span = tls::SessionIdSpan(message);
  if (!span || span->second != kSessionIDLen) return std::nullopt;
  // With the usual ClientHello layout the session ID starts at 4 + 2 + 32 + 1 = 39, which puts the
  // tag at 55 to 70.
  return span->first + kProofNonceLen;
}

}  // namespace

std::function<Result<void>(std::span<uint8_t>, std::span<uint8_t>)> SealClientHello(std::string password) {
  return [password = std::move(password)](std::span<uint8_t> message, std::span<uint8_t> sessionID) -> Result<void> {
    auto tagAt = ProofTagAt(message);
    if (sessionID.size() != kSessionIDLen || !tagAt) {
      return Fail(Error("restls: the ClientHello has no 32-byte session ID"));
    }
    // The nonce must be written before HelloTag runs, because the tag covers it; this relies on
    // sessionID being a view into message.
    utils::RandomBytes(sessionID.data(), kProofNonceLen);
    auto tag = HelloTag(message, *tagAt, password);
    std::copy_n(tag.begin(), kProofLen, message.begin() + static_cast<std::ptrdiff_t>(*tagAt));
    return {};
  };
}

bool ClientHelloProven(std::span<const uint8_t> message, std::string_view password) {
  auto tagAt = ProofTagAt(message);
  if (!tagAt) return false;
  auto tag = HelloTag(message, *tagAt, password);
  return tls::SecretEqual(std::span(tag).first(kProofLen), message.subspan(*tagAt, kProofLen));
}

std::span<const uint8_t> HelloRandom(std::span<const uint8_t> message) {
  if (message.size() < kRandomAt + kHelloRandomLen) return {};
  return message.subspan(kRandomAt, kHelloRandomLen);
}

Result<std::shared_ptr<const TrafficKeys>> DeriveTrafficKeys(std::string_view password,
                                                             std::span<const uint8_t> clientRandom,
                                                             std::span<const uint8_t> serverRandom,
                                                             uint16_t cipherSuite) {
  const tls::SuiteInfo* suite = tls::LookupSuite(cipherSuite);
  if (!suite) return Failf("restls: cipher suite 0x{:04x} is not supported", cipherSuite);
  std::vector<uint8_t> salt(clientRandom.begin(), clientRandom.end());
  // Both ends must join the randoms in this order, client first, or their keys differ.
  salt.insert(salt.end(), serverRandom.begin(), serverRandom.end());
  const EVP_MD* md = EVP_sha256();
  tls::SecretBytes secret = tls::HkdfExtract(md, salt, tls::View(password));
  // TLS 1.3 suites and ChaCha20 use a full 12-byte IV; the other TLS 1.2 suites take a 4-byte
  // fixed part, completed by 8 bytes per record.
  const size_t ivLen = (suite->tls13 || suite->chacha) ? 12 : 4;
  auto keys = std::make_shared<TrafficKeys>();
  keys->suite = suite;
  keys->clientKey = tls::HkdfExpandLabel(md, secret.View(), "restls c key", {}, suite->key_len);
  keys->clientIV = tls::HkdfExpandLabel(md, secret.View(), "restls c iv", {}, ivLen);
  keys->serverKey = tls::HkdfExpandLabel(md, secret.View(), "restls s key", {}, suite->key_len);
  keys->serverIV = tls::HkdfExpandLabel(md, secret.View(), "restls s iv", {}, ivLen);
  return std::shared_ptr<const TrafficKeys>(std::move(keys));
}

Result<std::unique_ptr<tls::RecordCipher>> NewRecordCipher(const TrafficKeys& keys, bool clientToServer, bool encrypt) {
  // The direction is independent of encrypt: the sender and the receiver of one stream pass the
  // same clientToServer and opposite encrypt values.
  const auto& key = clientToServer ? keys.clientKey : keys.serverKey;
  const auto& iv = clientToServer ? keys.clientIV : keys.serverIV;
  return tls::RecordCipher::New(*keys.suite, key.View(), iv.View(), encrypt);
}

}  // namespace zelk::restls
