// Ed25519 points of the configured key forms: libsodium's group arithmetic for scalars, and a
// decoder of our own for the public form, which (unlike libsodium's check) accepts every point
// of the curve, small-order ones and non-canonical encodings included.
#include <optional>

#include <openssl/bn.h>
#include <sodium.h>

#include "kernel/common/utils/hex.h"
#include "kernel/transport/sudoku/crypto/record.h"

namespace zelk::sudoku {
namespace {

// The group order L, little-endian.
constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

bool CanonicalScalar(const uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;  // equal to L
}

Result<Point> BaseTimes(const uint8_t* scalar) {
  Point p{};
  bool zero = true;
  for (int i = 0; i < 32; ++i) zero &= scalar[i] == 0;
  if (zero) {
    p[0] = 1;  // the identity (0, 1)
    return p;
  }
  if (sodium_init() < 0 || crypto_scalarmult_ed25519_base_noclamp(p.data(), scalar) != 0) {
    return Fail(Error("scalar multiplication failed"));
  }
  return p;
}

struct BnCtx {
  BN_CTX* ctx = BN_CTX_new();
  ~BnCtx() { BN_CTX_free(ctx); }
};
struct Bn {
  BIGNUM* v = BN_new();
  ~Bn() { BN_free(v); }
};

}  // namespace

Result<Point> RecoverPublicKey(std::string_view hexKey) {
  auto raw = utils::DecodeHex(hexKey);
  if (!raw) return Failf("invalid hex: {}", raw.error());
  if (raw->size() == 32) {
    if (!CanonicalScalar(raw->data())) return Failf("invalid scalar: {}", Error("non-canonical scalar"));
    return BaseTimes(raw->data());
  }
  if (raw->size() == 64) {
    if (!CanonicalScalar(raw->data())) return Failf("invalid scalar r: {}", Error("non-canonical scalar"));
    if (!CanonicalScalar(raw->data() + 32)) return Failf("invalid scalar k: {}", Error("non-canonical scalar"));
    uint8_t sum[32];
    if (sodium_init() < 0) return Fail(Error("sodium unavailable"));
    crypto_core_ed25519_scalar_add(sum, raw->data(), raw->data() + 32);
    return BaseTimes(sum);
  }
  return Fail(Error("invalid key length: must be 32 bytes (Master) or 64 bytes (Split)"));
}

std::string EncodePoint(const Point& p) { return utils::EncodeHex(p); }

std::optional<Point> DecodePoint(std::span<const uint8_t> encoded) {
  if (encoded.size() != 32) return std::nullopt;
  const bool sign = (encoded[31] & 0x80) != 0;
  uint8_t ybytes[32];
  std::copy(encoded.begin(), encoded.end(), ybytes);
  ybytes[31] &= 0x7F;
  BnCtx c;
  Bn p, y, d, u, v, w, e, t, one;
  BN_one(one.v);
  // p = 2^255 - 19
  BN_set_bit(p.v, 255);
  BN_sub_word(p.v, 19);
  BN_lebin2bn(ybytes, 32, y.v);
  BN_nnmod(y.v, y.v, p.v, c.ctx);  // a non-canonical y is read modulo p
  // d = -121665 / 121666 mod p
  Bn num, den;
  BN_set_word(num.v, 121665);
  BN_sub(num.v, p.v, num.v);
  BN_set_word(den.v, 121666);
  BN_mod_inverse(den.v, den.v, p.v, c.ctx);
  BN_mod_mul(d.v, num.v, den.v, p.v, c.ctx);
  // x^2 = (y^2 - 1) / (d y^2 + 1)
  BN_mod_sqr(t.v, y.v, p.v, c.ctx);
  BN_mod_sub(u.v, t.v, one.v, p.v, c.ctx);
  BN_mod_mul(v.v, d.v, t.v, p.v, c.ctx);
  BN_mod_add(v.v, v.v, one.v, p.v, c.ctx);
  if (BN_mod_inverse(v.v, v.v, p.v, c.ctx) == nullptr) return std::nullopt;
  BN_mod_mul(w.v, u.v, v.v, p.v, c.ctx);
  if (BN_is_zero(w.v)) {
    if (sign) return std::nullopt;  // x = 0 has no negative
  } else {
    // Euler's criterion: w is a square when w^((p-1)/2) = 1.
    BN_sub(e.v, p.v, one.v);
    BN_rshift1(e.v, e.v);
    BN_mod_exp(t.v, w.v, e.v, p.v, c.ctx);
    if (!BN_is_one(t.v)) return std::nullopt;
  }
  Point out{};
  BN_bn2lebinpad(y.v, out.data(), 32);
  if (sign) out[31] |= 0x80;
  return out;
}

}  // namespace zelk::sudoku
