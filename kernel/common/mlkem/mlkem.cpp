/*
 * Implements ML-KEM-768 key generation, encapsulation and decapsulation on top of the polynomial
 * and hash helpers in detail. The Pke functions form the inner encryption scheme; the public
 * functions wrap it with input checks, hashing and key layout. Encapsulation derives the
 * encryption randomness from the message and the key's hash, which lets decapsulation decrypt,
 * repeat the encryption and compare. That is why PkeEncrypt must be deterministic in its
 * arguments. Most secret intermediates sit in Wiped, so they are erased when their scope ends.
 */
#include "kernel/common/mlkem/mlkem.h"

#include <cstring>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "kernel/common/mlkem/hash.h"
#include "kernel/common/mlkem/poly.h"

namespace zelk::mlkem {
namespace {

using detail::Bytes;
using detail::Poly;

constexpr int kK = 3;
constexpr int kDu = 10;
constexpr int kDv = 4;
// 256 coefficients of 12 bits are 3072 bits, or 384 bytes.
constexpr std::size_t kPolyBytes = 384;               // one ByteEncode_12 polynomial
constexpr std::size_t kPkeKeySize = kK * kPolyBytes;  // dk_PKE and the t-hat part of ek
// A polynomial at d bits per coefficient takes 32 * d bytes, so c1 is 3 * 320 = 960 bytes. With
// 128 bytes for c2 that makes the 1088 of the ciphertext.
constexpr std::size_t kU = kK * 32 * kDu;             // c1
static_assert(kPkeKeySize + 32 == kEncapsulationKeySize);
static_assert(kU + 32 * kDv == kCiphertextSize);
static_assert(2 * kPkeKeySize + 32 + 64 == kDecapsulationKeySize);

using Vec = std::array<Poly, kK>;

// Wipes what it guards when the scope ends.
template <class T>
struct Wiped {
  // Value-initialised because u, v and w below are accumulated into without being set first. The
  // wipe covers only the bytes of the object itself, so T must not keep its secret on the heap.
  T value{};
  ~Wiped() { OPENSSL_cleanse(&value, sizeof(value)); }
};

void Random(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw std::runtime_error("mlkem: no random bytes");
  }
}

// PRF_2(s, n) into the binomial sampler.
Poly SampleNoise(std::span<const uint8_t, 32> seed, uint8_t n) {
  // Each of the 256 coefficients consumes four bits, hence 128 bytes. Under one seed every
  // polynomial needs its own n, or two of them would be equal.
  Wiped<std::array<uint8_t, 128>> buf;
  detail::Shake256({seed, Bytes(&n, 1)}, buf.value);
  return detail::SampleCBD2(buf.value);
}

// The matrix A-hat from rho; transposed gives A-hat^T.
std::array<Vec, kK> ExpandMatrix(std::span<const uint8_t, 32> rho, bool transposed) {
  std::array<Vec, kK> a;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      // The column index goes in first for the plain matrix. Entry [0][1] of the transposed form
      // is sampled from (0, 1), just as entry [1][0] of the plain one is, so both sides get the
      // same matrix from rho.
      a[i][j] = transposed ? detail::SampleNTT(rho, static_cast<uint8_t>(i), static_cast<uint8_t>(j))
                           : detail::SampleNTT(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
    }
  }
  return a;
}

// K-PKE.KeyGen(d): writes dk_PKE and ek_PKE.
void PkeKeyGen(std::span<const uint8_t, 32> d, uint8_t* dk_pke, uint8_t* ek) {
  Wiped<std::array<uint8_t, 64>> g;
  // The appended k ties the output to this parameter set: the same d with another k gives
  // unrelated keys.
  const uint8_t k = kK;
  detail::Sha3_512({d, Bytes(&k, 1)}, g.value);
  const std::span<const uint8_t, 32> rho(g.value.data(), 32);
  const std::span<const uint8_t, 32> sigma(g.value.data() + 32, 32);
  const auto a = ExpandMatrix(rho, false);
  Wiped<Vec> s, e;
  // The counter runs on across both vectors: 0 to 2 for s and 3 to 5 for e.
  uint8_t n = 0;
  for (auto& p : s.value) p = SampleNoise(sigma, n++);
  for (auto& p : e.value) p = SampleNoise(sigma, n++);
  for (auto& p : s.value) detail::NTT(p);
  for (auto& p : e.value) detail::NTT(p);
  for (int i = 0; i < kK; ++i) {
    // Starting from the error and adding the products gives t = A * s + e. All of it stays in the
    // NTT domain, and both keys are stored in that form, so later use needs no transform of them.
    Poly t = e.value[i];
    for (int j = 0; j < kK; ++j) detail::MultiplyAccumulateNTT(t, a[i][j], s.value[j]);
    detail::Encode(t, 12, ek + i * kPolyBytes);
    detail::Encode(s.value[i], 12, dk_pke + i * kPolyBytes);
  }
  std::memcpy(ek + kPkeKeySize, rho.data(), 32);
}

// K-PKE.Encrypt(ek, m, r) with t-hat already decoded.
void PkeEncrypt(const Vec& t, std::span<const uint8_t, 32> rho, std::span<const uint8_t, 32> m,
                std::span<const uint8_t, 32> r, uint8_t* ct) {
  const auto at = ExpandMatrix(rho, true);
  Wiped<Vec> y, e1;
  Wiped<Poly> e2, mu, v;
  // Numbers 0 to 2 go to y, 3 to 5 to e1 and 6 to e2. Decapsulation repeats this, so the order is
  // part of the scheme.
  uint8_t n = 0;
  for (auto& p : y.value) p = SampleNoise(r, n++);
  for (auto& p : e1.value) p = SampleNoise(r, n++);
  e2.value = SampleNoise(r, n);
  for (auto& p : y.value) detail::NTT(p);
  for (int i = 0; i < kK; ++i) {
    Wiped<Poly> u;
    for (int j = 0; j < kK; ++j) detail::MultiplyAccumulateNTT(u.value, at[i][j], y.value[j]);
    // The errors e1 and e2 were never transformed, so the products must leave the NTT domain
    // before they are added.
    detail::InverseNTT(u.value);
    u.value = detail::Add(u.value, e1.value[i]);
    detail::Encode(detail::Compress(u.value, kDu), kDu, ct + i * 32 * kDu);
  }
  for (int j = 0; j < kK; ++j) detail::MultiplyAccumulateNTT(v.value, t[j], y.value[j]);
  detail::InverseNTT(v.value);
  // Each message bit becomes a coefficient of either 0 or about q/2, far enough apart to survive
  // the small noise added around it.
  mu.value = detail::Decompress(detail::Decode(m.data(), 1), 1);
  v.value = detail::Add(detail::Add(v.value, e2.value), mu.value);
  detail::Encode(detail::Compress(v.value, kDv), kDv, ct + kU);
}

// K-PKE.Decrypt(dk_PKE, c) into the 32-byte message.
void PkeDecrypt(const uint8_t* dk_pke, const uint8_t* ct, uint8_t* m) {
  Wiped<Poly> w, s;
  for (int i = 0; i < kK; ++i) {
    Poly u = detail::Decompress(detail::Decode(ct + i * 32 * kDu, kDu), kDu);
    detail::NTT(u);
    s.value = detail::Decode(dk_pke + i * kPolyBytes, 12);
    detail::MultiplyAccumulateNTT(w.value, s.value, u);
  }
  detail::InverseNTT(w.value);
  const Poly v = detail::Decompress(detail::Decode(ct + kU, kDv), kDv);
  // What remains is the message polynomial plus small noise. Compressing to one bit rounds each
  // coefficient to the nearer of 0 and q/2, which recovers the bit.
  w.value = detail::Sub(v, w.value);
  detail::Encode(detail::Compress(w.value, 1), 1, m);
}

bool DecodeKey(std::span<const uint8_t> ek, Vec& t) {
  bool ok = true;
  // The &= does not short-circuit, so all three polynomials are decoded even after a failure. The
  // caller must not use t when the result is false.
  for (int i = 0; i < kK; ++i) ok &= detail::DecodeChecked12(ek.data() + i * kPolyBytes, t[i]);
  return ok;
}

Error InvalidEncapsulationKey() { return Error("mlkem: invalid encapsulation key", ErrorKind::kInvalidArgument); }

}  // namespace

KeyPair::~KeyPair() {
  if (!DecapsulationKey.empty()) OPENSSL_cleanse(DecapsulationKey.data(), DecapsulationKey.size());
}

KeyPair GenerateKey(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z) {
  KeyPair kp;
  kp.EncapsulationKey.resize(kEncapsulationKeySize);
  kp.DecapsulationKey.resize(kDecapsulationKeySize);
  uint8_t* dk = kp.DecapsulationKey.data();
  PkeKeyGen(d, dk, kp.EncapsulationKey.data());
  // The layout is dk_PKE at 0, the encapsulation key at 1152, its hash at 2336 and z at 2368,
  // ending at 2400. Decapsulate and EncapsulationKeyOf read from the same offsets.
  std::memcpy(dk + kPkeKeySize, kp.EncapsulationKey.data(), kEncapsulationKeySize);
  detail::Sha3_256({kp.EncapsulationKey}, std::span<uint8_t, 32>(dk + kPkeKeySize + kEncapsulationKeySize, 32));
  std::memcpy(dk + kPkeKeySize + kEncapsulationKeySize + 32, z.data(), 32);
  return kp;
}

KeyPair GenerateKeyFromSeed(std::span<const uint8_t, kSeedSize> seed) {
  return GenerateKey(seed.first<32>(), seed.last<32>());
}

KeyPair GenerateKey() {
  Wiped<std::array<uint8_t, kSeedSize>> seed;
  Random(seed.value);
  return GenerateKeyFromSeed(seed.value);
}

Result<Encapsulation> Encapsulate(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m) {
  // The size must be checked before DecodeKey and the fixed-offset subspan below, which read
  // without checking it.
  if (ek.size() != kEncapsulationKeySize) return Fail(InvalidEncapsulationKey());
  Vec t;
  if (!DecodeKey(ek, t)) return Fail(InvalidEncapsulationKey());
  std::array<uint8_t, 32> h;
  detail::Sha3_256({ek}, h);
  Wiped<std::array<uint8_t, 64>> g;  // K || r
  // Hashing m together with the key's hash binds the shared secret to this recipient. The first 32
  // bytes become the secret and the last 32 the encryption randomness.
  detail::Sha3_512({m, h}, g.value);
  Encapsulation out;
  out.Ciphertext.resize(kCiphertextSize);
  PkeEncrypt(t, ek.subspan<kPkeKeySize, 32>(), m, std::span<const uint8_t, 32>(g.value.data() + 32, 32),
             out.Ciphertext.data());
  std::memcpy(out.Secret.data(), g.value.data(), 32);
  return out;
}

Result<Encapsulation> Encapsulate(std::span<const uint8_t> ek) {
  Wiped<std::array<uint8_t, 32>> m;
  Random(m.value);
  return Encapsulate(ek, m.value);
}

Result<SharedSecret> Decapsulate(std::span<const uint8_t> dk, std::span<const uint8_t> ct) {
  if (dk.size() != kDecapsulationKeySize) {
    return Fail(Error("mlkem: invalid decapsulation key", ErrorKind::kInvalidArgument));
  }
  if (ct.size() != kCiphertextSize) {
    return Fail(Error("mlkem: invalid ciphertext", ErrorKind::kInvalidArgument));
  }
  const uint8_t* dk_pke = dk.data();
  const auto ek = dk.subspan<kPkeKeySize, kEncapsulationKeySize>();
  const auto h = dk.subspan<kPkeKeySize + kEncapsulationKeySize, 32>();
  const auto z = dk.subspan<kPkeKeySize + kEncapsulationKeySize + 32, 32>();
  std::array<uint8_t, 32> check;
  detail::Sha3_256({ek}, check);
  // The key's hash is not secret to its holder; comparing in constant time costs nothing.
  Vec t;
  // The stored hash catches a damaged encapsulation key. DecodeKey runs only when the hash
  // matches, and it also fills t for the re-encryption below.
  if (CRYPTO_memcmp(check.data(), h.data(), 32) != 0 || !DecodeKey(ek, t)) {
    return Fail(Error("mlkem: invalid decapsulation key", ErrorKind::kInvalidArgument));
  }

  Wiped<std::array<uint8_t, 32>> m;
  PkeDecrypt(dk_pke, ct.data(), m.value.data());
  Wiped<std::array<uint8_t, 64>> g;  // K' || r'
  detail::Sha3_512({m.value, h}, g.value);
  SharedSecret rejected;
  // Computed for each ciphertext, valid or not, so that the work done does not reveal which secret
  // is returned.
  detail::Shake256({z, ct}, rejected);
  std::vector<uint8_t> again(kCiphertextSize);
  PkeEncrypt(t, ek.subspan<kPkeKeySize, 32>(), m.value, std::span<const uint8_t, 32>(g.value.data() + 32, 32),
             again.data());

  // Select K' or the rejection secret by a mask, never by a branch on the comparison.
  uint8_t diff = 0;
  // The differences are gathered over the whole ciphertext with no early exit, so the time does
  // not depend on where a mismatch lies.
  for (std::size_t i = 0; i < kCiphertextSize; ++i) diff |= static_cast<uint8_t>(again[i] ^ ct[i]);
  // For diff 0 the subtraction wraps to 0xffffffff, the shift gives 0x00ffffff and the cast 0xff.
  // For diff 1 to 255 the subtraction gives at most 254, which shifts to 0.
  const uint8_t keep = static_cast<uint8_t>((static_cast<uint32_t>(diff) - 1) >> 8);  // 0xff when equal
  SharedSecret out;
  for (std::size_t i = 0; i < 32; ++i) {
    out[i] = static_cast<uint8_t>((g.value[i] & keep) | (rejected[i] & static_cast<uint8_t>(~keep)));
  }
  OPENSSL_cleanse(rejected.data(), rejected.size());
  return out;
}

std::span<const uint8_t> EncapsulationKeyOf(std::span<const uint8_t, kDecapsulationKeySize> dk) {
  // This is a view into the caller's buffer, valid only as long as that buffer is.
  return dk.subspan(kPkeKeySize, kEncapsulationKeySize);
}

}  // namespace zelk::mlkem
