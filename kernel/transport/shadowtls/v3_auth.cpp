/*
 * Puts a password-keyed tag into a ClientHello's session ID and finds the user whose password
 * reproduces it. Both ends hash the same bytes: the hello with the filler where the tag sits. The
 * remaining functions turn the server random into a mask key and a chain's starting state, so both
 * ends must feed them identical input.
 */
#include "kernel/transport/shadowtls/v3_auth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

namespace zelk::shadowtls {
namespace {

// Handshake message offsets: type, 24-bit length, version and random come before the
// session ID length at 38; the 32-byte session ID takes 39-70.
constexpr size_t kMessageSessionID = 39;
constexpr size_t kMessageAfterSessionID = kMessageSessionID + kSessionIDLen;
// The same places inside a record frame.
constexpr size_t kFrameSessionIDLength = kHeaderLen + 38;
// 5 + 39 + 28 = 72: the tag takes frame bytes 72-75 and the rest of the hello starts at 76.
constexpr size_t kFrameTag = kHeaderLen + kMessageSessionID + 28;
constexpr size_t kFrameAfterSessionID = kHeaderLen + kMessageAfterSessionID;

}  // namespace

TLSSessionIDGeneratorFunc generateSessionID(std::string password) {
  return [password = std::move(password)](std::span<uint8_t> hello, std::span<uint8_t> sessionID) -> Result<void> {
    if (hello.size() < kMessageAfterSessionID || sessionID.size() < kSessionIDLen) {
      return Fail(Error("shadow-tls: unexpected ClientHello length"));
    }
    if (RAND_bytes(sessionID.data(), 28) != 1) return Fail(Error("shadow-tls: random source failed"));
    std::copy(kSessionIDFiller.begin(), kSessionIDFiller.end(), sessionID.begin() + 28);
    Hmac h(password);
    h.Write(hello.first(kMessageSessionID));
    // The ID is hashed from sessionID, not from hello, so that span must point into the hello for
    // the tag to be sent with it.
    h.Write(sessionID.first(kSessionIDLen));
    h.Write(hello.subspan(kMessageAfterSessionID));
    auto sum = h.Sum();
    std::copy_n(sum.begin(), kTagLen, sessionID.begin() + 28);
    return {};
  };
}

Result<const User*> verifyClientHello(std::span<const uint8_t> frame, const std::vector<User>& users) {
  if (frame.size() < kFrameAfterSessionID) return Fail(ErrUnexpectedEOF());
  if (frame[0] != kHandshake || frame[5] != kClientHello)
    return Fail(Error("shadow-tls: unexpected ClientHello record"));
  if (frame[kFrameSessionIDLength] != kSessionIDLen) return Fail(Error("shadow-tls: unexpected session ID length"));
  auto tag = frame.subspan(kFrameTag, kTagLen);
  for (const auto& user : users) {
    Hmac h(user.Password);
    // These 67 bytes are the generator's first 39 plus its 28 random ones: the writes are split
    // differently, but the HMAC input is the same.
    h.Write(frame.subspan(kHeaderLen, kFrameTag - kHeaderLen));
    h.Write(kSessionIDFiller);
    h.Write(frame.subspan(kFrameAfterSessionID));
    auto sum = h.Sum();
    // The pointer refers into users and is good only while that vector lives and is not
    // reallocated.
    if (std::equal(tag.begin(), tag.end(), sum.begin())) return &user;
  }
  return Fail(Error("shadow-tls: ClientHello HMAC mismatch"));
}

std::array<uint8_t, 32> kdf(std::string_view password, std::span<const uint8_t> serverRandom) {
  std::array<uint8_t, 32> key{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, password.data(), password.size());
  EVP_DigestUpdate(ctx, serverRandom.data(), serverRandom.size());
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx, key.data(), &n);
  EVP_MD_CTX_free(ctx);
  return key;
}

void hmacReset(Hmac& hmac, std::span<const uint8_t> serverRandom, uint8_t label) {
  hmac.Reset();
  hmac.Write(serverRandom);
  hmac.Write(std::span(&label, 1));
}

void Mask(std::span<uint8_t> payload, const std::array<uint8_t, 32>& key) {
  // Every call starts at key byte 0, so records are masked independently: payload byte 33 uses key
  // byte 1. A second pass with the same key restores the payload.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % key.size()];
}

}  // namespace zelk::shadowtls
