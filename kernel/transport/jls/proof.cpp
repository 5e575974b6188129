/*
 * Makes and checks the 32-byte random that carries a user's proof. AuthData turns a hello message
 * into the bytes both sides can agree on, ProofCipher derives key and nonce from those bytes and
 * the user, and Seal and CheckFakeRandom are the two directions of that cipher. The Prove
 * functions run this chain to fill in a random, while ProvingUser runs it once per candidate to
 * find whose password opens one. No state outlives a call, so the proof depends only on the user,
 * the message and the seed.
 */
#include "kernel/transport/jls/proof.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "kernel/component/tls/engine/psk.h"

namespace zelk::jls {
namespace {

constexpr size_t kTagSize = 16;
constexpr uint8_t kDowngrade12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0x01};
constexpr uint8_t kDowngrade11[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0x00};
constexpr uint8_t kRetryTail[8] = {0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// SHA-256 over the text followed directly by the data, so the result changes with every hello even
// for the same user.
std::array<uint8_t, 32> Digest(const std::string& text, tls::ByteView data) {
  std::array<uint8_t, 32> out{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> c(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned int n = 0;
  if (c && EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr) == 1) {
    EVP_DigestUpdate(c.get(), text.data(), text.size());
    EVP_DigestUpdate(c.get(), data.data(), data.size());
    EVP_DigestFinal_ex(c.get(), out.data(), &n);
  }
  return out;
}

// AES-256-GCM keyed from the password, with a 32-byte nonce from the user name.
CipherCtx ProofCipher(const User& user, tls::ByteView authData, bool encrypt) {
  const auto key = Digest(user.Password, authData);
  const auto nonce = Digest(user.Username, authData);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // The cipher and direction are set first without a key, because the nonce length must be changed
  // from GCM's default of 12 bytes to 32 before the nonce is loaded. The -1 in the last call keeps
  // the direction already chosen.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), -1) != 1) {
    return CipherCtx(nullptr, &EVP_CIPHER_CTX_free);
  }
  return ctx;
}

// The tail must hold no more than eight bytes, since each comparison runs for the tail's length
// over an eight-byte constant.
bool Marker(std::span<const uint8_t> tail) {
  return std::equal(tail.begin(), tail.end(), kDowngrade12) || std::equal(tail.begin(), tail.end(), kDowngrade11) ||
         std::equal(tail.begin(), tail.end(), kRetryTail);
}

// GCM output is as long as its input, so a 16-byte seed fills bytes 0 to 15 and the tag goes into
// bytes 16 to 31. BuildFakeRandom checks the seed length beforehand.
Result<std::array<uint8_t, kRandomSize>> Seal(const User& user, tls::ByteView authData, std::span<const uint8_t> seed) {
  auto ctx = ProofCipher(user, authData, true);
  std::array<uint8_t, kRandomSize> out{};
  int n = 0;
  if (!ctx || EVP_EncryptUpdate(ctx.get(), out.data(), &n, seed.data(), static_cast<int>(seed.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kSeedSize) != 1) {
    return Fail(Error("jls: proof cipher failed"));
  }
  return out;
}

}  // namespace

Result<tls::Bytes> AuthData(tls::ByteView message, uint8_t type) {
  // The message needs at least 6 + 32 = 38 bytes, which also makes the header reads below and the
  // callers' later access to the random stay in range.
  if (message.size() <= kRandomOffset + kRandomSize - 1 || message[0] != type) {
    return Fail(Error("jls: invalid uTLS hello"));
  }
  // The length is big-endian and leaves out the four header bytes: 00 02 00 gives 512, so the
  // message must be 516 bytes.
  const size_t length = size_t{message[1]} << 16 | size_t{message[2]} << 8 | message[3];
  if (length + 4 != message.size()) return Fail(Error("jls: invalid uTLS hello"));
  tls::Bytes out(message.begin(), message.end());
  // The random cannot cover itself, so prover and checker both replace it with zeros before
  // hashing.
  std::fill_n(out.begin() + kRandomOffset, kRandomSize, uint8_t{0});
  if (type == kClientHelloType) tls::ZeroBinders(out);
  return out;
}

Result<std::array<uint8_t, kRandomSize>> BuildFakeRandom(const User& user, tls::ByteView authData,
                                                         std::span<const uint8_t> seed) {
  if (seed.size() != kSeedSize) return Fail(Error("jls: random seed must be 16 bytes"));
  std::array<uint8_t, kSeedSize> current{};
  std::copy(seed.begin(), seed.end(), current.begin());
  // Key and nonce are fixed for the given user and data, so sealing the same seed again would give
  // the same tail; only a new seed can leave the loop.
  for (;;) {
    auto random = Seal(user, authData, current);
    if (!random) return random;
    if (!Marker(std::span(*random).last(8))) return random;
    if (RAND_bytes(current.data(), static_cast<int>(current.size())) != 1) {
      return Fail(Error("jls: random source failed"));
    }
  }
}

bool CheckFakeRandom(const User& user, tls::ByteView authData, std::span<const uint8_t> random) {
  if (random.size() != kRandomSize) return false;
  auto ctx = ProofCipher(user, authData, false);
  uint8_t plain[kSeedSize + 16];
  uint8_t tag[kTagSize];
  std::memcpy(tag, random.data() + kSeedSize, kTagSize);
  int n = 0;
  // The tag is compared only in the final call, so the decrypted seed means nothing until that
  // succeeds; it is then dropped, as only the verdict matters.
  return ctx && EVP_DecryptUpdate(ctx.get(), plain, &n, random.data(), static_cast<int>(kSeedSize)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), plain + n, &n) == 1;
}

// The authentication data is computed once and shared by all tries. Users are tried in order, so
// with two matching entries the lower index wins.
std::optional<size_t> ProvingUser(std::span<const User> users, tls::ByteView clientHelloMessage) {
  auto auth = AuthData(clientHelloMessage, kClientHelloType);
  if (!auth) return std::nullopt;
  auto random = clientHelloMessage.subspan(kRandomOffset, kRandomSize);
  for (size_t i = 0; i < users.size(); ++i) {
    if (CheckFakeRandom(users[i], *auth, random)) return i;
  }
  return std::nullopt;
}

Result<tls::Bytes> ProveClientHello(const User& user, tls::ClientHello& hello) {
  auto message = tls::MarshalClientHello(hello);
  if (!message) return Fail(message.error());
  auto auth = AuthData(*message, kClientHelloType);
  if (!auth) return Fail(auth.error());
  // The random already in the hello serves as the seed, and it is overwritten only once the proof
  // has been built, so a failure leaves the hello unchanged.
  auto random = BuildFakeRandom(user, *auth, std::span(hello.random).first(kSeedSize));
  if (!random) return Fail(random.error());
  hello.random = *random;
  return auth;
}

Result<void> ProveClientHelloMessage(const User& user, std::span<uint8_t> message) {
  auto auth = AuthData(message, kClientHelloType);
  if (!auth) return Fail(auth.error());
  // AuthData has checked the size, so this slice is in range. Binders must be computed after this
  // call, because they cover the random it writes.
  auto random = BuildFakeRandom(user, *auth, message.subspan(kRandomOffset, kSeedSize));
  if (!random) return Fail(random.error());
  std::copy(random->begin(), random->end(), message.begin() + kRandomOffset);
  return {};
}

Result<void> ProveServerHello(const User& user, tls::ServerHello& sh) {
  // With the random zeroed before marshalling, the message already has the form AuthData would
  // give it, so it is used directly as authentication data.
  sh.random.fill(0);
  auto message = tls::MarshalServerHello(sh);
  if (!message) return Fail(message.error());
  std::array<uint8_t, kSeedSize> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) return Fail(Error("jls: random source failed"));
  auto random = BuildFakeRandom(user, *message, seed);
  if (!random) return Fail(random.error());
  sh.random = *random;
  return {};
}

}  // namespace zelk::jls
